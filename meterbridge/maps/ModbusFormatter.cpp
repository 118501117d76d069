#include "meterbridge/maps/ModbusFormatter.h"

#include <cstring>
#include <iterator>
#include <string>

namespace
{

struct FormatName
{
    const char* name;
    uint32_t code;
    uint32_t mask;
};

constexpr uint32_t kAll = 0xFFFFFFFF;

const FormatName kNames[] = {
    {"U16-21", 0, 0xFFFF},
    {"UINT16", 0, 0xFFFF},
    {"PACKEDBOOL", 0, 0xFFFF},
    {"S16-21", 1, 0xFFFF},
    {"SINT16", 1, 0xFFFF},
    {"U16-12", 2, 0xFFFF},
    {"S16-12", 3, 0xFFFF},
    {"U32-4321", 4, kAll},
    {"UINT32", 4, kAll},
    {"S32-4321", 5, kAll},
    {"SINT32", 5, kAll},
    {"U32-2143", 6, kAll},
    {"S32-2143", 7, kAll},
    {"U32-M10K-4321", 8, kAll},
    {"U32-MFP", 8, kAll},
    {"S32-M10K-4321", 9, kAll},
    {"S32-MFP", 9, kAll},
    {"U32-M10K-2143", 10, kAll},
    {"S32-M10K-2143", 11, kAll},
    {"F32-4321", 12, kAll},
    {"IEEEFLOAT", 12, kAll},
    {"F32-2143", 13, kAll},
    {"SWAPPEDFLOAT", 13, kAll},
    {"U64-M10K-21-87", 14, kAll},
    {"S64-M10K-21-87", 15, kAll},
    {"U64-M10K-87-21", 16, kAll},
    {"S64-M10K-87-21", 17, kAll},
    {"U48-M10K-21-65", 18, kAll},
    {"S48-M10K-21-65", 19, kAll},
    {"U48-M10K-65-21", 20, kAll},
    {"S48-M10K-65-21", 21, kAll},
    {"U64-87-21", 22, kAll},
    {"S64-87-21", 23, kAll},
    {"U64-21-87", 24, kAll},
    {"S64-21-87", 25, kAll},
    {"U48-65-21", 26, kAll},
    {"S48-65-21", 27, kAll},
    {"U48-21-65", 28, kAll},
    {"S48-21-65", 29, kAll},
    {"S16-1-15", 30, kAll},
    {"PF-NEXUS", 31, kAll},
    {"BCD", 32, kAll},
    {"PACKEDBCD", 33, kAll},
    {"ASCII", 34, kAll},
    {"ASCII-REVERSE", 35, kAll},
    {"U16-21-ARRAY", 36, kAll},
    {"U16-12-ARRAY", 37, kAll},
    {"MASKEDBOOL", 38, 0xFFFF},
    {"INVERTEDMASKEDBOOL", 39, 0xFFFF},
    {"F64-87-21", 40, kAll},
    {"F64-12-78", 41, kAll},
    {"PF32", 42, kAll},
    {"PF_ALT", 43, kAll},
};

// Registers of codes 0..43.
const uint8_t kRegisters[44] = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 4, 4, 4, 3, 3, 3, 3,
                                4, 4, 4, 4, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 4, 2, 1};

struct DateTimeFamily
{
    const char* family;
    uint32_t utc; // LOCAL is utc + 1, DST utc + 2
    uint32_t registers;
    bool namedByCode; // "_UTC" and "_LOCAL" names parse through ParseFormatName
};

const DateTimeFamily kFamilies[] = {
    {"DATETIME4", 44, 4, true},
    {"DATETIME3", 47, 3, true},
    {"DATETIME_YMDHMS", 50, 6, true},
    {"DATETIME_IEC870", 53, 4, true},
    {"DATETIME3_IEC870", 56, 4, true},
    {"DATETIME3_MDYHMS", 59, 3, true},
    {"DATETIME4_MDYHMS", 62, 4, true},
    {"DATETIME2_S2000", 65, 2, false},
    {"DATETIME3_S2000", 68, 3, false},
    {"DATETIME4_SHMMDY", 71, 4, false},
    {"DATETIME6_SMHDMY", 74, 6, false},
    {"DATETIME7_YMDHMS", 77, 7, false},
    {"DATETIME8_MDYDOWHMSC", 80, 8, false},
    {"DATETIME6_MDYHMMS", 83, 6, false},
};

// Codes 0..57; null where a code has no name.
const char* const kEnumNames[58] = {
    "MBF_U16_21",
    "MBF_S16_21",
    "MBF_U16_12",
    "MBF_S16_12",
    "MBF_U32_4321",
    "MBF_S32_4321",
    "MBF_U32_2143",
    "MBF_S32_2143",
    "MBF_U32_M10k_4321",
    "MBF_S32_M10k_4321",
    "MBF_U32_M10k_2143",
    "MBF_S32_M10k_2143",
    "MBF_F32_4321",
    "MBF_F32_2143",
    "MBF_U64_M10k_21_87",
    "MBF_S64_M10k_21_87",
    "MBF_U64_M10k_87_21",
    "MBF_S64_M10k_87_21",
    "MBF_U48_M10k_21_65",
    "MBF_S48_M10k_21_65",
    "MBF_U48_M10k_65_21",
    "MBF_S48_M10k_65_21",
    "MBF_U64_87_21",
    "MBF_S64_87_21",
    "MBF_U64_21_87",
    "MBF_S64_21_87",
    "MBF_U48_65_21",
    "MBF_S48_65_21",
    "MBF_U48_21_65",
    "MBF_S48_21_65",
    "MBF_S16_1_15",
    "MBF_PF_Nexus",
    "MBF_BCD",
    "MBF_PackedBCD",
    "MBF_ASCII",
    "MBF_ASCII_Reverse",
    "MBF_U16_21_ARRAY",
    "MBF_U16_12_ARRAY",
    "MBF_MaskedBool",
    "MBF_InvertedMaskedBool",
    "MBF_F64_87_21",
    "MBF_F64_12_78",
    "MBF_PF32",
    "MBF_PF_ALT",
    "MBF_DateTime4_UTC",
    "MBF_DateTime4_LOCAL",
    nullptr,
    "MBF_DateTime3_UTC",
    "MBF_DateTime3_LOCAL",
    nullptr,
    "MBF_DateTime_YMDhms_UTC",
    "MBF_DateTime_YMDhms_LOCAL",
    nullptr,
    "MBF_DateTime_IEC870_UTC",
    "MBF_DateTime_IEC870_LOCAL",
    nullptr,
    "MBF_DateTime3_IEC870_UTC",
    "MBF_DateTime3_IEC870_LOCAL",
};

void SetDateTime(XLKYR::FormatTarget& entry)
{
    entry.Mask = kAll;
    entry.readTimeGiven = true;
    entry.ReadTime = entry.KYRHandle;
}

} // namespace

namespace XLKYR
{

ModbusFormatter::~ModbusFormatter() = default;

bool ModbusFormatter::ParseFormatName(const QOString& name, FormatTarget& entry) const
{
    for (const FormatName& known : kNames) {
        if (name == known.name) {
            entry.Format = known.code;
            entry.Mask = known.mask;
            return true;
        }
    }
    for (const DateTimeFamily& family : kFamilies) {
        if (!family.namedByCode || !name.BeginsWith(family.family)) {
            continue;
        }
        const QOString suffix = name.SubString(uint32_t(std::strlen(family.family)), name.Length());
        if (suffix == "_UTC" || suffix == "_LOCAL") {
            entry.Format = suffix == "_UTC" ? family.utc : family.utc + 1;
            SetDateTime(entry);
            return true;
        }
    }
    return false;
}

bool ModbusFormatter::ParseDateTimeFormatName(const QOString& name, int32_t mode, FormatTarget& entry) const
{
    for (const DateTimeFamily& family : kFamilies) {
        if (name == family.family) {
            if (mode == 0) {
                entry.Format = family.utc + 2;
            } else if (mode == 1) {
                entry.Format = family.utc + 1;
            } else if (mode == 2) {
                entry.Format = family.utc;
            }
            SetDateTime(entry);
            return true;
        }
    }
    return false;
}

QOString GetModbusFormatEnumName(uint32_t format)
{
    if (format == ModbusFormatter::kDeviceSpecific) {
        return "MBF_Device_Specific";
    }
    if (format < std::size(kEnumNames) && kEnumNames[format] != nullptr) {
        return kEnumNames[format];
    }
    return QOString(std::to_string(format));
}

uint32_t ModbusFormatter::RegistersForFormat(uint32_t format) const
{
    if (format < std::size(kRegisters)) {
        return kRegisters[format];
    }
    for (const DateTimeFamily& family : kFamilies) {
        if (format >= family.utc && format <= family.utc + 2) {
            return family.registers;
        }
    }
    return 1;
}

} // namespace XLKYR
