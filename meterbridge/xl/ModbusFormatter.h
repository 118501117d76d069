// Register formats by their map-file names, and how many registers each takes.
#pragma once

#include <cstdint>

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

class ModbusFormatter
{
public:
    static constexpr uint32_t kDeviceSpecific = 1000;

    virtual ~ModbusFormatter();

    // Exact names; a date-time code also makes the entry its own read-time reference.
    virtual bool ParseFormatName(const QOString& name, FormatTarget& entry) const;
    // Family names; mode 0 daylight saving, 1 local standard, 2 UTC, others keep the format.
    virtual bool ParseDateTimeFormatName(const QOString& family, int32_t mode, FormatTarget& entry) const;
    // 1 for a code not in the tables.
    virtual uint32_t RegistersForFormat(uint32_t format) const;
};

// The enumeration name of a format code for traces; codes without one in decimal.
QOString GetModbusFormatEnumName(uint32_t format);

} // namespace XLKYR
