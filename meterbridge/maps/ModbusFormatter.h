// Register formats by their map-file names, and how many registers each takes.
#pragma once

#include <cstdint>

#include "meterbridge/maps/ModbusNumbers.h"
#include "meterbridge/maps/ModbusRegisterSpec.h"
#include "tools/utils/QOString.h"

namespace XLKYR
{

// The fields of a map entry the format parsers set.
struct FormatTarget
{
    uint32_t Format = 0;
    uint32_t Mask = 0xFFFFFFFF;
    uint32_t KYRHandle = 0;
    bool readTimeGiven = false;
    uint32_t ReadTime = 0;
};

// What Decode is given and gives back.
struct ModbusDecodeRecord
{
    uint32_t format = 0;
    uint8_t checkNotAvailable = 0;
    // Compared after truncation to an integer of the format's raw width.
    double notAvailableValue = 0.0;
    uint32_t mask = 0xFFFFFFFF;
    bool hasValue = false;
    uint32_t valueKind = 0; // 0 number, 1 text
    double number = 0.0;
    QOString text;
};

class ModbusFormatter
{
public:
    static constexpr uint32_t kDeviceSpecific = ModbusFormat::Device_Specific;

    virtual ~ModbusFormatter();

    // Exact names; a date-time code also makes the entry its own read-time reference.
    virtual bool ParseFormatName(const QOString& name, FormatTarget& entry) const;
    // Family names; mode 0 daylight saving, 1 local standard, 2 UTC, others keep the format.
    virtual bool ParseDateTimeFormatName(const QOString& family, int32_t mode, FormatTarget& entry) const;
    virtual uint32_t RegisterCountOf(const ModbusRegisterSpec& registers) const;
    // 1 for a code not in the tables.
    virtual uint32_t RegistersForFormat(uint32_t format) const;
    // words holds the registers the format takes (count of them for codes 32 to 37).
    // False only for a code it does not know; hasValue tells whether a value came out.
    virtual bool Decode(const uint16_t* words, uint16_t count, ModbusDecodeRecord& record) const;
    // words holds the larger of the request's count and the format's registers. Returns
    // the registers written; 0 for a code it cannot encode, a non-finite number or an
    // empty text. Texts write at most count registers and zero the rest; refused
    // texts throw QOXmsg.
    virtual uint32_t Encode(const ModbusRegisterSpec& registers, uint16_t* words) const;
    // With daylight saving, a LOCAL date-time code becomes its DST code.
    virtual uint32_t AlternateFormat(uint32_t format, bool daylightSaving) const;
};

// The process-wide converter; it holds no state.
ModbusFormatter* GetModbusFormatter();

// The enumeration name of a format code for traces; codes without one in decimal.
QOString GetModbusFormatEnumName(uint32_t format);

} // namespace XLKYR
