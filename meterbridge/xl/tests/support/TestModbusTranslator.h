// A Modbus device family for tests, made as the real families are: it keeps a device
// state of its own and sets the device clock by writing the time, high word first, to
// a holding register that the test chooses.
#pragma once

#include <cstdint>

#include "meterbridge/xl/ModbusTranslator.h"

namespace XLKYR
{

class TestModbusTranslator : public ModbusTranslator
{
public:
    explicit TestModbusTranslator(uint32_t deviceId);
    ~TestModbusTranslator() override;

    QOString ProtocolName() override { return "TEST"; }
    uint32_t DefaultTimeSyncInterval() override { return Interval(); }
    bool PerformTimeSync(const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub) override;
    bool TimeSyncSucceeded(XL::Request* request, XL::Response* response) override;
    bool TimeSyncWithDst() override;
    int32_t NextResetValue(uint16_t operation) override { return ModbusTranslator::NextResetValue(operation); }

    // What the tests set: the default interval and the clock register's address text.
    static uint32_t& Interval();
    static QOString& ClockRegister();
};

} // namespace XLKYR
