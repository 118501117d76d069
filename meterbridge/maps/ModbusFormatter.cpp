/*
 * Turns the format names of a map file into codes and masks, tells how many registers a code takes
 * and gives codes their trace names. The parsers and the register lookup search constant tables,
 * so no state passes between calls. Plain names have a code each; date-time families are listed
 * with their UTC code, from which the local and daylight-saving codes follow by adding 1 or 2. A
 * parser writes to the entry only when it returns true.
 */
#include "meterbridge/maps/ModbusFormatter.h"

#include <cstring>
#include <iterator>
#include <string>

namespace
{

// One accepted spelling of a format; spellings may share a code, as U16-21 and UINT16 both give
// code 0.
struct FormatName
{
    const char* name;
    uint32_t code;
    // Set row by row, not derived from the width: S16-1-15 takes one register yet has the full
    // mask, while U16-21 has 0xFFFF.
    uint32_t mask;
};

constexpr uint32_t kAll = 0xFFFFFFFF;

// Matching is exact, so the order of rows has no effect while names stay unique.
const FormatName kNames[] = {
    {"U16-21", ModbusFormat::U16_21, 0xFFFF},
    {"UINT16", ModbusFormat::U16_21, 0xFFFF},
    {"PACKEDBOOL", ModbusFormat::U16_21, 0xFFFF},
    {"S16-21", ModbusFormat::S16_21, 0xFFFF},
    {"SINT16", ModbusFormat::S16_21, 0xFFFF},
    {"U16-12", ModbusFormat::U16_12, 0xFFFF},
    {"S16-12", ModbusFormat::S16_12, 0xFFFF},
    {"U32-4321", ModbusFormat::U32_4321, kAll},
    {"UINT32", ModbusFormat::U32_4321, kAll},
    {"S32-4321", ModbusFormat::S32_4321, kAll},
    {"SINT32", ModbusFormat::S32_4321, kAll},
    {"U32-2143", ModbusFormat::U32_2143, kAll},
    {"S32-2143", ModbusFormat::S32_2143, kAll},
    {"U32-M10K-4321", ModbusFormat::U32_M10k_4321, kAll},
    {"U32-MFP", ModbusFormat::U32_M10k_4321, kAll},
    {"S32-M10K-4321", ModbusFormat::S32_M10k_4321, kAll},
    {"S32-MFP", ModbusFormat::S32_M10k_4321, kAll},
    {"U32-M10K-2143", ModbusFormat::U32_M10k_2143, kAll},
    {"S32-M10K-2143", ModbusFormat::S32_M10k_2143, kAll},
    {"F32-4321", ModbusFormat::F32_4321, kAll},
    {"IEEEFLOAT", ModbusFormat::F32_4321, kAll},
    {"F32-2143", ModbusFormat::F32_2143, kAll},
    {"SWAPPEDFLOAT", ModbusFormat::F32_2143, kAll},
    {"U64-M10K-21-87", ModbusFormat::U64_M10k_21_87, kAll},
    {"S64-M10K-21-87", ModbusFormat::S64_M10k_21_87, kAll},
    {"U64-M10K-87-21", ModbusFormat::U64_M10k_87_21, kAll},
    {"S64-M10K-87-21", ModbusFormat::S64_M10k_87_21, kAll},
    {"U48-M10K-21-65", ModbusFormat::U48_M10k_21_65, kAll},
    {"S48-M10K-21-65", ModbusFormat::S48_M10k_21_65, kAll},
    {"U48-M10K-65-21", ModbusFormat::U48_M10k_65_21, kAll},
    {"S48-M10K-65-21", ModbusFormat::S48_M10k_65_21, kAll},
    {"U64-87-21", ModbusFormat::U64_87_21, kAll},
    {"S64-87-21", ModbusFormat::S64_87_21, kAll},
    {"U64-21-87", ModbusFormat::U64_21_87, kAll},
    {"S64-21-87", ModbusFormat::S64_21_87, kAll},
    {"U48-65-21", ModbusFormat::U48_65_21, kAll},
    {"S48-65-21", ModbusFormat::S48_65_21, kAll},
    {"U48-21-65", ModbusFormat::U48_21_65, kAll},
    {"S48-21-65", ModbusFormat::S48_21_65, kAll},
    {"S16-1-15", ModbusFormat::S16_1_15, kAll},
    {"PF-NEXUS", ModbusFormat::PF_Nexus, kAll},
    {"BCD", ModbusFormat::BCD, kAll},
    {"PACKEDBCD", ModbusFormat::PackedBCD, kAll},
    {"ASCII", ModbusFormat::ASCII, kAll},
    {"ASCII-REVERSE", ModbusFormat::ASCII_Reverse, kAll},
    {"U16-21-ARRAY", ModbusFormat::U16_21_ARRAY, kAll},
    {"U16-12-ARRAY", ModbusFormat::U16_12_ARRAY, kAll},
    {"MASKEDBOOL", ModbusFormat::MaskedBool, 0xFFFF},
    {"INVERTEDMASKEDBOOL", ModbusFormat::InvertedMaskedBool, 0xFFFF},
    {"F64-87-21", ModbusFormat::F64_87_21, kAll},
    {"F64-12-78", ModbusFormat::F64_12_78, kAll},
    {"PF32", ModbusFormat::PF32, kAll},
    {"PF_ALT", ModbusFormat::PF_ALT, kAll},
};

// Registers of codes 0..43.
const uint8_t kRegisters[44] = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 4, 4, 4, 3, 3, 3, 3,
                                4, 4, 4, 4, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 4, 2, 1};

// Relies on the UTC, LOCAL and DST codes of a family being consecutive in QEL_MODBUS_FORMAT_ROWS;
// other numbering would break both parsers and the register lookup.
struct DateTimeFamily
{
    const char* family;
    uint32_t utc; // LOCAL is utc + 1, DST utc + 2
    uint32_t registers;
    bool namedByCode; // "_UTC" and "_LOCAL" names parse through ParseFormatName
};

const DateTimeFamily kFamilies[] = {
    {"DATETIME4", ModbusFormat::DateTime4_UTC, 4, true},
    {"DATETIME3", ModbusFormat::DateTime3_UTC, 3, true},
    {"DATETIME_YMDHMS", ModbusFormat::DateTime_YMDhms_UTC, 6, true},
    {"DATETIME_IEC870", ModbusFormat::DateTime_IEC870_UTC, 4, true},
    {"DATETIME3_IEC870", ModbusFormat::DateTime3_IEC870_UTC, 4, true},
    {"DATETIME3_MDYHMS", ModbusFormat::DateTime3_MDYHMS_UTC, 3, true},
    {"DATETIME4_MDYHMS", ModbusFormat::DateTime4_MDYHMS_UTC, 4, true},
    {"DATETIME2_S2000", ModbusFormat::DateTime2_S2000_UTC, 2, false},
    {"DATETIME3_S2000", ModbusFormat::DateTime3_S2000_UTC, 3, false},
    {"DATETIME4_SHMMDY", ModbusFormat::DateTime4_SHMMDY_UTC, 4, false},
    {"DATETIME6_SMHDMY", ModbusFormat::DateTime6_SMHDMY_UTC, 6, false},
    {"DATETIME7_YMDHMS", ModbusFormat::DateTime7_YMDHMS_UTC, 7, false},
    {"DATETIME8_MDYDOWHMSC", ModbusFormat::DateTime8_MDYDOWHMSC_UTC, 8, false},
    {"DATETIME6_MDYHMMS", ModbusFormat::DateTime6_MDYHMMS_UTC, 6, false},
};

// Copies the handle as it is now, so KYRHandle must be set before the name is parsed.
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
        // One family can begin another's name: DATETIME3_IEC870_UTC also begins with DATETIME3,
        // but the rest is then _IEC870_UTC, which fails the test below, and the loop goes on to
        // the longer family.
        const QOString suffix = name.SubString(uint32_t(std::strlen(family.family)), name.Length());
        if (suffix == "_UTC" || suffix == "_LOCAL") {
            // DATETIME4_LOCAL gives 44 + 1 = 45; the DST code cannot be reached by this suffix.
            entry.Format = suffix == "_UTC" ? family.utc : family.utc + 1;
            SetDateTime(entry);
            return true;
        }
    }
    return false;
}

// The whole name must equal the family, and families that ParseFormatName skips count too.
// DATETIME3 gives 47 + 2 = 49 with mode 0, 48 with mode 1 and 47 with mode 2. With another mode
// the mask and read time are still set and the result is true.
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

// Expands the row list into a switch, so a new row needs no change here; two printed rows with the
// same code would not compile, since case labels must differ.
QOString GetModbusFormatEnumName(uint32_t format)
{
#define QEL_FORMAT_NAME(code, name)                                                                                    \
    case ModbusFormat::name:                                                                                           \
        return "MBF_" #name;
// Expands to nothing, so an unprinted code such as 46 reaches the default and comes out as "46".
#define QEL_FORMAT_UNPRINTED(code, name)
    switch (format) {
        QEL_MODBUS_FORMAT_ROWS(QEL_FORMAT_NAME, QEL_FORMAT_UNPRINTED)
    default:
        return QOString(std::to_string(format));
    }
#undef QEL_FORMAT_NAME
#undef QEL_FORMAT_UNPRINTED
}

uint32_t ModbusFormatter::RegistersForFormat(uint32_t format) const
{
    // The code itself is the index: 18 gives 3 registers, while 44 is past the end and goes on to
    // the families. Codes 32 to 37 give 1 here, although Decode takes their length from its count.
    if (format < std::size(kRegisters)) {
        return kRegisters[format];
    }
    for (const DateTimeFamily& family : kFamilies) {
        // Code 84 lies within 83 to 85 and so takes 6 registers.
        if (format >= family.utc && format <= family.utc + 2) {
            return family.registers;
        }
    }
    return 1;
}

} // namespace XLKYR
