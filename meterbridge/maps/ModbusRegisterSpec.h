// Which registers a Modbus request concerns and how their values read or are written.
#pragma once

#include <cstdint>

#include "tools/utils/QOString.h"

// Plain data for one request, normally filled by the static functions below; fields that a kind of
// request does not use keep their defaults.
struct ModbusRegisterSpec
{
    // Must stay equal to ModbusFormat::U16_21_ARRAY, also 36; this header does not include that
    // list, so nothing here checks it.
    static constexpr uint32_t kArrayFormat = 36;

    QOString address;
    uint32_t format = 0;
    uint32_t mask = 0;
    // Stays -1.0 in specs that NumberWrite did not make.
    double value = -1.0;
    QOString text;
    // 1 for a read, 0 for a write.
    uint32_t read = 1;
    uint32_t fileRecord = 0;
    uint16_t count = 0;
    uint8_t checkNotAvailable = 0;
    uint32_t notAvailableValue = 0;
    uint16_t fileNumber = 0;
    uint32_t recordNumber = 0;
    double checkRegister = 0.0;
    double checkValue = 0.0;

    // Gives a read of zero registers with mask 0.
    ModbusRegisterSpec() = default;

    static ModbusRegisterSpec Read(const QOString& address, uint32_t format, uint32_t mask, uint16_t count,
                                   bool checkNotAvailable, uint32_t notAvailableValue);
    static ModbusRegisterSpec NumberWrite(const QOString& address, uint32_t format, uint32_t mask, double value,
                                          uint16_t count);
    static ModbusRegisterSpec TextWrite(const QOString& address, uint32_t format, const QOString& text, uint16_t count);
    static ModbusRegisterSpec FileRecordRead(uint16_t fileNumber, uint32_t recordNumber, uint16_t count);
    static ModbusRegisterSpec Check(double checkRegister, double checkValue);

    bool operator==(const ModbusRegisterSpec& other) const;
    bool operator!=(const ModbusRegisterSpec& other) const { return !(*this == other); }
};
