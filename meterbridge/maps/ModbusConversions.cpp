// Decoding and encoding of the register formats.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include <windows.h>

#include "meterbridge/maps/ModbusFormatter.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/TimeConversion.h"

namespace
{

// The date-time codes form one run with three codes per family, in the order UTC, LOCAL, DST. Both
// date-time functions and AlternateFormat get the family and variant from the distance to this
// first code.
constexpr uint32_t kFirstDateTime = ModbusFormat::DateTime4_UTC;
constexpr uint32_t kLastDateTime = ModbusFormat::DateTime6_MDYHMMS_DST;
// Unix time of 2000-01-01 00:00:00 UTC, the zero point of the kS2000 families.
constexpr int64_t kSeconds2000 = 946684800;
// Limits text both ways: decoding ignores registers past this count, and encoding throws for more
// than twice as many bytes.
constexpr uint32_t kMaxTextRegisters = 125;

enum Family
{
    kDateTime4,
    kDateTime3,
    kYmdhms,
    kIec870,
    kIec870Seconds,
    kMdyhms3,
    kMdyhms4,
    kS2000,
    kS2000Millis,
    kShmmdy,
    kSmhdmy,
    kYmdhms7,
    kMdydowhmsc,
    kMdyhmms,
};

int16_t Signed(uint16_t w)
{
    return static_cast<int16_t>(w);
}

// The cast drops the bits that the promoted shift leaves above 16: 0x1234 becomes 0x3412.
uint16_t Swap(uint16_t w)
{
    return uint16_t(w << 8 | w >> 8);
}

// Toward zero, held inside int64.
int64_t ToInt64(double v)
{
    // NaN and out-of-range values must be caught before the cast, which is undefined for them. The
    // bounds are 2^63 because a double can hold that exactly, but not INT64_MAX.
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 9223372036854775808.0) {
        return INT64_MAX;
    }
    if (v <= -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(v);
}

uint64_t ToUInt64(double v)
{
    if (std::isnan(v) || v <= 0) {
        return 0;
    }
    if (v >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    // The upper half is converted through a value below 2^63 and the top bit is added back.
    // Nothing is lost, since doubles of this size are whole multiples of 2048.
    if (v >= 9223372036854775808.0) {
        return static_cast<uint64_t>(v - 9223372036854775808.0) + (uint64_t(1) << 63);
    }
    return static_cast<uint64_t>(v);
}

int64_t Clamp(int64_t v, int64_t low, int64_t high)
{
    return v < low ? low : v > high ? high : v;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // Years are counted from March, so that a leap day is the last day of its year and January and
    // February belong to the year before. 1970-01-01 becomes year 1969, doy 306, doe 135080 in era
    // 4, and so day 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to get the floor.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil
{
    int64_t year, month, day, hour, minute, second, weekday; // weekday 0 Sunday
};

// Inverse of DaysFromCivil with the time of day added; it works for times before 1970 too.
Civil CivilFromSeconds(int64_t t)
{
    int64_t days = t / 86400;
    int64_t rest = t % 86400;
    // Moves a negative remainder into the day before: -1 becomes day -1 with 86399 seconds, which
    // is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    Civil c{};
    c.hour = rest / 3600;
    c.minute = rest / 60 % 60;
    c.second = rest % 60;
    // Adding 11 keeps the sum positive for days before 1970: day -1 gives 10 % 7 = 3, a Wednesday.
    c.weekday = ((days % 7) + 11) % 7; // 1970-01-01 was a Thursday
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The corrections take out the leap days before dividing by 365. On the last day of an era,
    // 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so 10 and 11 are January and February, and the year below goes
    // up by one for them.
    const int64_t mp = (5 * doy + 2) / 153;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = yoe + era * 400 + (c.month <= 2);
    return c;
}

// timegm: out-of-range fields carry into the next larger ones.
int64_t UtcFromFields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second)
{
    // Brings the month into 0 to 11 and moves the excess into the year: month 13 is January of the
    // next year, month 0 December of the one before. Days and smaller fields need no such step,
    // because they are simply added up.
    int64_t m0 = month - 1;
    int64_t carry = m0 / 12;
    m0 %= 12;
    if (m0 < 0) {
        m0 += 12;
        --carry;
    }
    const int64_t days = DaysFromCivil(year + carry, m0 + 1, 1) + day - 1;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// The foundation's conversion: normalised, -1 outside the years 1970 to 9999.
int64_t NormalisedUtc(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second)
{
    // A tm counts years from 1900 and months from 0, hence the two subtractions.
    std::tm fields{};
    fields.tm_year = int(year - 1900);
    fields.tm_mon = int(month - 1);
    fields.tm_mday = int(day);
    fields.tm_hour = int(hour);
    fields.tm_min = int(minute);
    fields.tm_sec = int(second);
    return TimeFromUtcFields(&fields);
}

// Seconds to add to a local time to get UTC, by the host's daylight state now.
int64_t LocalOffset(bool dstCode)
{
    TIME_ZONE_INFORMATION info{};
    const DWORD id = GetTimeZoneInformation(&info);
    // If the zone can't be read, local time is taken as UTC.
    if (id == TIME_ZONE_ID_INVALID) {
        return 0;
    }
    if (id == TIME_ZONE_ID_DAYLIGHT) {
        return int64_t(dstCode ? info.Bias + info.DaylightBias : info.Bias) * 60;
    }
    return int64_t(info.Bias + info.StandardBias) * 60;
}

// Two decimal digits from one byte, 0x59 giving 59. Nibbles above 9 are not refused: 0x1F gives
// 25.
int Bcd(uint32_t byte)
{
    return int((byte >> 4 & 0xF) * 10 + (byte & 0xF));
}

// Packs the lowest digits, the last one in the low nibble: 59 with 2 digits gives 0x59. Digits
// beyond the requested number are dropped.
uint16_t ToBcd(int64_t value, int digits)
{
    uint16_t out = 0;
    for (int i = 0; i < digits; ++i) {
        out = uint16_t(out | (value % 10) << (4 * i));
        value /= 10;
    }
    return out;
}

// What the shared code needs to know of a family; how its fields are packed is in the switches of
// DecodeDateTime and EncodeDateTime.
struct Family0
{
    Family family;
    // Also the result of EncodeDateTime, so it must match the number of words its case fills.
    int registers;
    int naWords; // registers the not-available test covers
    int millisWord; // a milliseconds register that only loses the fraction; -1 none
};

// Indexed by (format - kFirstDateTime) / 3, so the rows must stay in the order of the format
// codes. A new family needs its row here, at the position of its three codes.
const Family0 kFamilies[] = {
    {kDateTime4, 4, 3, 3},      {kDateTime3, 3, 3, -1}, {kYmdhms, 6, 6, -1}, {kIec870, 4, 4, -1},
    {kIec870Seconds, 4, 4, -1}, {kMdyhms3, 3, 3, -1},   {kMdyhms4, 4, 3, 3}, {kS2000, 2, 2, -1},
    {kS2000Millis, 3, 2, 2},    {kShmmdy, 4, 4, -1},    {kSmhdmy, 6, 6, -1}, {kYmdhms7, 7, 6, 6},
    {kMdydowhmsc, 8, 8, -1},    {kMdyhmms, 6, 6, -1},
};

// Puts Unix seconds in UTC, with any fraction, into record.number. False means no value and leaves
// the number as it was; Decode turns the result into hasValue.
bool DecodeDateTime(const uint16_t* w, XLKYR::ModbusDecodeRecord& record)
{
    const uint32_t code = record.format - kFirstDateTime;
    const Family0& f = kFamilies[code / 3];
    const uint32_t variant = code % 3; // 0 UTC, 1 LOCAL, 2 DST
    bool withFraction = true;
    if (record.checkNotAvailable != 0) {
        // Only the low 16 bits of the marker count, so -1 and 65535 both stand for 0xFFFF.
        const uint16_t na = uint16_t(ToInt64(record.notAvailableValue));
        bool all = true;
        for (int i = 0; i < f.naWords; ++i) {
            all = all && w[i] == na;
        }
        // Every covered register must hold the marker; a single match is still taken as data.
        if (all) {
            return false;
        }
        // A marker in the separate milliseconds register costs only the fraction, and the time
        // itself stays valid.
        withFraction = f.millisWord < 0 || w[f.millisWord] != na;
    }
    int64_t seconds = 0;
    double fraction = 0.0;
    bool normalised = false;
    switch (f.family) {
    case kDateTime4:
    case kDateTime3:
        normalised = true;
        // Two fields to a register, the year counted from 1900: 0x0C1F, 0x7C11, 0x2D1E is
        // 2024-12-31 17:45:30.
        seconds = NormalisedUtc(1900 + (w[1] >> 8), w[0] >> 8, w[0] & 0xFF, w[1] & 0xFF, w[2] >> 8, w[2] & 0xFF);
        if (f.family == kDateTime4) {
            fraction = (Signed(w[3]) % 1000) / 1000.0;
        }
        break;
    case kYmdhms:
    case kYmdhms7:
        normalised = true;
        seconds = NormalisedUtc(w[0], w[1], w[2], w[3], w[4], w[5]);
        if (f.family == kYmdhms7) {
            fraction = (Signed(w[6]) % 1000) / 1000.0;
        }
        break;
    case kSmhdmy:
        normalised = true;
        seconds = NormalisedUtc(w[5], w[4], w[3], w[2], w[1], w[0]);
        break;
    case kIec870:
    case kIec870Seconds:
        // The masks keep only the bits of each field, so others in the same byte can't change the
        // date: a day byte of 0x65 is day 5. The last register holds the milliseconds of the
        // minute: 30250 is 30 seconds and a fraction of 0.25.
        seconds = UtcFromFields(2000 + (w[0] & 0x7F), w[1] >> 8 & 0xF, w[1] & 0x1F, w[2] >> 8 & 0x1F, w[2] & 0x3F,
                                w[3] / 1000);
        if (f.family == kIec870) {
            fraction = (w[3] % 1000) / 1000.0;
        }
        break;
    case kMdyhms3:
    case kMdyhms4:
        // Here the low byte comes first in meaning: month, then day; year, then hour; minute, then
        // second.
        seconds = UtcFromFields(2000 + (w[1] & 0xFF), w[0] & 0xFF, w[0] >> 8, w[1] >> 8, w[2] & 0xFF, w[2] >> 8);
        if (f.family == kMdyhms4) {
            fraction = (w[3] % 1000) / 1000.0;
        }
        break;
    case kS2000:
    case kS2000Millis:
        normalised = true; // no -1 test
        // An unsigned 32-bit count, high word first: 0x0001, 0x0000 is 65536 seconds after the
        // start of 2000. It is widened before the addition, so the sum can't wrap.
        seconds = int64_t(uint32_t(w[0]) << 16 | w[1]) + kSeconds2000;
        if (f.family == kS2000Millis) {
            fraction = (w[2] & 0x3FF) / 1000.0;
        }
        break;
    case kShmmdy:
        // All fields are BCD. Only the low byte of the year register is read, so 0x2024 and 0x0024
        // both mean 2024.
        seconds = UtcFromFields(2000 + Bcd(w[3] & 0xFF), Bcd(w[2] >> 8), Bcd(w[2] & 0xFF), Bcd(w[1] >> 8),
                                Bcd(w[1] & 0xFF), Bcd(w[0] >> 8));
        break;
    case kMdydowhmsc:
        // w[3], the weekday, is skipped, since the date already fixes it. w[7] counts hundredths
        // of a second.
        seconds = UtcFromFields(2000 + w[2], w[0], w[1], w[4], w[5], w[6]);
        fraction = w[7] / 100.0;
        break;
    case kMdyhmms:
        // Seconds and milliseconds share the last register: 59999 is 59.999 seconds.
        seconds = UtcFromFields(w[2], w[0], w[1], w[3], w[4], w[5] / 1000);
        fraction = (w[5] % 1000) / 1000.0;
        break;
    }
    if (!normalised && seconds == -1) {
        return false;
    }
    double value = double(seconds) + (withFraction ? fraction : 0.0);
    // The fields were read as if they were UTC; the offset corrects that for LOCAL and DST codes.
    // EncodeDateTime subtracts the same offset.
    if (variant != 0) {
        value += double(LocalOffset(variant == 2));
    }
    record.number = value;
    return true;
}

// Takes Unix seconds in UTC and returns the number of registers filled, or 0 for NaN and infinity.
// The packing in each case must mirror the one in DecodeDateTime.
uint32_t EncodeDateTime(uint32_t format, double value, uint16_t* w)
{
    if (!std::isfinite(value)) {
        return 0;
    }
    const uint32_t code = format - kFirstDateTime;
    const Family0& f = kFamilies[code / 3];
    const uint32_t variant = code % 3;
    if (variant != 0) {
        value -= double(LocalOffset(variant == 2));
    }
    // Whole milliseconds, rounded so that 0.89 gives 890; years 0 to 9999.
    const double bounded = value < -62135596800.0 ? -62135596800.0 : value > 253402300799.0 ? 253402300799.0 : value;
    // Bounding the value first keeps the product near 2.5e14 at most, well inside int64.
    const int64_t totalMs = std::llround(bounded * 1000.0);
    int64_t seconds = totalMs / 1000;
    int64_t ms = totalMs % 1000;
    // Keeps the milliseconds in 0 to 999 for times before 1970: -1500 ms becomes second -2 and 500
    // ms.
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const Civil c = CivilFromSeconds(seconds);
    const int64_t yy = c.year - 2000;
    switch (f.family) {
    case kDateTime4:
    case kDateTime3:
        w[0] = uint16_t(c.month << 8 | c.day);
        w[1] = uint16_t((c.year - 1900) << 8 | c.hour);
        w[2] = uint16_t(c.minute << 8 | c.second);
        if (f.family == kDateTime4) {
            w[3] = uint16_t(ms);
        }
        break;
    case kYmdhms:
    case kYmdhms7:
        w[0] = uint16_t(c.year);
        w[1] = uint16_t(c.month);
        w[2] = uint16_t(c.day);
        w[3] = uint16_t(c.hour);
        w[4] = uint16_t(c.minute);
        w[5] = uint16_t(c.second);
        if (f.family == kYmdhms7) {
            w[6] = uint16_t(ms);
        }
        break;
    case kSmhdmy:
        w[0] = uint16_t(c.second);
        w[1] = uint16_t(c.minute);
        w[2] = uint16_t(c.hour);
        w[3] = uint16_t(c.day);
        w[4] = uint16_t(c.month);
        w[5] = uint16_t(c.year);
        break;
    case kIec870:
    case kIec870Seconds:
        w[0] = uint16_t(yy);
        w[1] = uint16_t(c.month << 8 | c.day);
        w[2] = uint16_t(c.hour << 8 | c.minute);
        // At most 59999, so the milliseconds of a minute fit in 16 bits.
        w[3] = uint16_t(c.second * 1000 + (f.family == kIec870 ? ms : 0));
        break;
    case kMdyhms3:
    case kMdyhms4:
        w[0] = uint16_t(c.day << 8 | (c.month & 0xFF));
        w[1] = uint16_t(c.hour << 8 | (yy & 0xFF));
        w[2] = uint16_t(c.second << 8 | c.minute);
        if (f.family == kMdyhms4) {
            w[3] = uint16_t(ms);
        }
        break;
    case kS2000:
    case kS2000Millis: {
        // A time before 2000 is written as count 0, and one past the 32-bit range as the largest
        // count.
        const uint32_t count = uint32_t(Clamp(seconds - kSeconds2000, 0, UINT32_MAX));
        w[0] = uint16_t(count >> 16);
        w[1] = uint16_t(count);
        if (f.family == kS2000Millis) {
            w[2] = uint16_t(ms);
        }
        break;
    }
    case kShmmdy:
        w[0] = uint16_t(ToBcd(c.second, 2) << 8);
        w[1] = uint16_t(ToBcd(c.hour, 2) << 8 | ToBcd(c.minute, 2));
        w[2] = uint16_t(ToBcd(c.month, 2) << 8 | ToBcd(c.day, 2));
        // All four digits of the year are written, 2024 as 0x2024, though decoding uses only the
        // last two.
        w[3] = ToBcd(c.year, 4);
        break;
    case kMdydowhmsc:
        w[0] = uint16_t(c.month);
        w[1] = uint16_t(c.day);
        w[2] = uint16_t(yy);
        // The register counts from Sunday as 1, while Civil counts it as 0.
        w[3] = uint16_t(c.weekday + 1);
        w[4] = uint16_t(c.hour);
        w[5] = uint16_t(c.minute);
        w[6] = uint16_t(c.second);
        // Hundredths, cut off and not rounded: 899 ms gives 89.
        w[7] = uint16_t(ms / 10);
        break;
    case kMdyhmms:
        w[0] = uint16_t(c.month);
        w[1] = uint16_t(c.day);
        w[2] = uint16_t(c.year);
        w[3] = uint16_t(c.hour);
        w[4] = uint16_t(c.minute);
        w[5] = uint16_t(c.second * 1000 + ms);
        break;
    }
    return uint32_t(f.registers);
}

// Copying the bytes reinterprets the bit pattern without breaking the aliasing rules, as a pointer
// cast would.
float FloatOf(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

double DoubleOf(uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// The first argument is the most significant word; callers reverse the arguments for the opposite
// word order.
uint64_t Join(uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    return uint64_t(a) << 48 | uint64_t(b) << 32 | uint64_t(c) << 16 | d;
}

// Base-10000 digits, least significant first: the unsigned or signed sum.
int64_t M10K(const uint16_t* digits, int n, bool isSigned)
{
    // In the signed form each register carries its own sign: -2345 and -1 give -1 * 10000 - 2345 =
    // -12345. Digits above 9999 are not refused here, but four registers of any content still fit
    // in int64.
    int64_t sum = 0;
    for (int i = n - 1; i >= 0; --i) {
        sum = sum * 10000 + (isSigned ? Signed(digits[i]) : digits[i]);
    }
    return sum;
}

void PutM10K(int64_t value, uint16_t* digits, int n)
{
    // Inverse of M10K: -12345 gives -2345 (0xF6D7), then -1.
    for (int i = 0; i < n; ++i) {
        digits[i] = uint16_t(value % 10000); // truncating: signed digits keep the sign
        value /= 10000;
    }
}

void Split32(uint32_t v, bool highFirst, uint16_t* w)
{
    w[highFirst ? 0 : 1] = uint16_t(v >> 16);
    w[highFirst ? 1 : 0] = uint16_t(v);
}

// The loop runs from the most significant word down; highFirst decides only where each word lands.
void Split64(uint64_t v, bool highFirst, uint16_t* w)
{
    for (int i = 0; i < 4; ++i) {
        w[highFirst ? i : 3 - i] = uint16_t(v >> (48 - 16 * i));
    }
}

// Two bytes from each register, in the order the format sets. False when there are no registers,
// so the byte removal below always has at least two bytes to work on.
bool DecodeText(const uint16_t* words, uint16_t count, XLKYR::ModbusDecodeRecord& record)
{
    const uint32_t n = count < kMaxTextRegisters ? count : kMaxTextRegisters;
    if (n == 0) {
        return false;
    }
    const bool highFirst = record.format == ModbusFormat::ASCII || record.format == ModbusFormat::U16_12_ARRAY;
    std::string bytes;
    bytes.reserve(2 * n);
    for (uint32_t i = 0; i < n; ++i) {
        const char high = char(words[i] >> 8);
        const char low = char(words[i] & 0xFF);
        bytes += highFirst ? high : low;
        bytes += highFirst ? low : high;
    }
    // These two masks cut one byte from an end of the whole text, not from each register: 0x4142,
    // 0x4344 in high-first order is "ABCD", and 0x00FF leaves "BCD".
    if (record.mask == 0x00FF) {
        bytes.erase(0, 1);
    } else if (record.mask == 0xFF00) {
        bytes.pop_back();
    }
    record.text = QOString(bytes.data(), bytes.size());
    // Marks the result as text; Decode has set the kind to 0, which stays for numbers.
    record.valueKind = 1;
    return true;
}

// Packed registers hold four digits, so 0x1234 is 1234. Unpacked ones hold one digit in the low
// nibble of each byte, so 0x0102 is 12. The sum is a double, so long numbers lose precision
// instead of overflowing.
double Bcd(const uint16_t* words, uint16_t count, bool packed)
{
    double value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (packed) {
            for (int shift = 12; shift >= 0; shift -= 4) {
                value = value * 10 + ((words[i] >> shift) & 0xF);
            }
        } else {
            value = value * 10 + ((words[i] >> 8) & 0xF);
            value = value * 10 + (words[i] & 0xF);
        }
    }
    return value;
}

// The modulo-10000 formats 14 to 21: base-10000 digits in registers.
struct M10KLayout
{
    int digits;
    bool leastFirst;
    bool isSigned;
    int64_t limit;
};

// Relies on the numbering of the formats: 64-bit before 48-bit, least significant first before the
// reverse, and odd codes signed. The limit bounds the magnitude: beyond it Decode gives no value
// and Encode clamps.
M10KLayout M10KLayoutOf(uint32_t format)
{
    const bool wide = format < ModbusFormat::U48_M10k_21_65;
    return {wide ? 4 : 3,
            format < ModbusFormat::U64_M10k_87_21 ||
                (format >= ModbusFormat::U48_M10k_21_65 && format < ModbusFormat::U48_M10k_65_21),
            format % 2 == 1, wide ? 9999999999999998 : 999999999999};
}

} // namespace

namespace XLKYR
{

uint32_t ModbusFormatter::RegisterCountOf(const ModbusRegisterSpec& registers) const
{
    return RegistersForFormat(registers.format);
}

// False means an unknown format. True means the format was handled, but there is a value only if
// hasValue is set as well. Only text and BCD look at count; the other formats read a fixed number
// of registers, which w must hold.
bool ModbusFormatter::Decode(const uint16_t* w, uint16_t count, ModbusDecodeRecord& record) const
{
    const uint32_t format = record.format;
    record.hasValue = false;
    record.valueKind = 0;
    // Also keeps DecodeDateTime from indexing past the end of kFamilies.
    if (format > kLastDateTime) {
        return false;
    }
    if (format >= kFirstDateTime) {
        record.hasValue = DecodeDateTime(w, record);
        return true;
    }
    if (format >= ModbusFormat::ASCII && format <= ModbusFormat::U16_12_ARRAY) {
        record.hasValue = DecodeText(w, count, record);
        return true;
    }
    const uint16_t mask16 = uint16_t(record.mask);
    const int64_t na = ToInt64(record.notAvailableValue);
    bool check = record.checkNotAvailable != 0;
    uint32_t raw = 0; // what the not-available test compares
    bool raw16 = false;
    double value = 0;
    switch (format) {
    case ModbusFormat::U16_21:
    case ModbusFormat::MaskedBool:
    case ModbusFormat::InvertedMaskedBool:
        // All three give the masked number as it stands; no shift or inversion takes place here.
        raw = w[0] & mask16;
        raw16 = true;
        value = raw;
        break;
    case ModbusFormat::S16_21:
        raw = w[0] & mask16;
        raw16 = true;
        // The sign is taken after masking: 0xFFFF under mask 0x00FF is 255, not -1.
        value = Signed(uint16_t(raw));
        break;
    case ModbusFormat::U16_12:
    case ModbusFormat::S16_12:
        // The mask applies to the swapped value, not to the register as received.
        raw = Swap(w[0]) & mask16;
        raw16 = true;
        value = format == ModbusFormat::U16_12 ? double(raw) : double(Signed(uint16_t(raw)));
        break;
    case ModbusFormat::U32_4321:
    case ModbusFormat::S32_4321:
    case ModbusFormat::U32_2143:
    case ModbusFormat::S32_2143:
        raw = (format < ModbusFormat::U32_2143 ? uint32_t(w[0]) << 16 | w[1] : uint32_t(w[1]) << 16 | w[0]) &
              record.mask;
        // Even codes are unsigned and odd ones signed, here and in the cases below that test
        // format % 2.
        value = (format % 2 == 0) ? double(raw) : double(static_cast<int32_t>(raw));
        break;
    case ModbusFormat::U32_M10k_4321:
    case ModbusFormat::S32_M10k_4321:
    case ModbusFormat::U32_M10k_2143:
    case ModbusFormat::S32_M10k_2143: {
        const uint16_t high = format < ModbusFormat::U32_M10k_2143 ? w[0] : w[1];
        const uint16_t low = format < ModbusFormat::U32_M10k_2143 ? w[1] : w[0];
        // High part times 10000 plus low part: 12 and 3456 give 123456. When signed, both
        // registers carry a sign.
        const int64_t combined = format % 2 == 0 ? int64_t(high) * 10000 + low
                                                 : int64_t(Signed(high)) * 10000 + Signed(low);
        raw = uint32_t(combined);
        value = double(combined);
        break;
    }
    case ModbusFormat::F32_4321:
    case ModbusFormat::F32_2143:
    case ModbusFormat::PF32: {
        raw = uint32_t(w[1]) << 16 | w[0];
        const uint32_t bits = format == ModbusFormat::F32_2143 ? raw : uint32_t(w[0]) << 16 | w[1];
        const float f = FloatOf(bits);
        // NaN is reported as no value, whatever the not-available setting.
        if (std::isnan(f)) {
            return true;
        }
        value = f;
        if (format == ModbusFormat::PF32) {
            // Folds magnitudes from 1 to 2 back below 1 and keeps the sign: -1.2 becomes -0.8 and
            // 1.2 becomes 0.8. Other values pass unchanged.
            if (value >= -2 && value < -1) {
                value = -2 - value;
            } else if (value > 1 && value <= 2) {
                value = 2 - value;
            }
        }
        break;
    }
    case ModbusFormat::U64_M10k_21_87:
    case ModbusFormat::S64_M10k_21_87:
    case ModbusFormat::U64_M10k_87_21:
    case ModbusFormat::S64_M10k_87_21:
    case ModbusFormat::U48_M10k_21_65:
    case ModbusFormat::S48_M10k_21_65:
    case ModbusFormat::U48_M10k_65_21:
    case ModbusFormat::S48_M10k_65_21: {
        const M10KLayout layout = M10KLayoutOf(format);
        const int n = layout.digits;
        uint16_t digits[4];
        for (int i = 0; i < n; ++i) {
            // Brings either register order to least significant first, the order M10K expects.
            digits[i] = layout.leastFirst ? w[i] : w[n - 1 - i];
        }
        const int64_t v = M10K(digits, n, layout.isSigned);
        if (v > layout.limit || v < -layout.limit) {
            return true;
        }
        // raw is not set for this format, so the test must be off; otherwise a marker of 0 would
        // match every reading.
        check = false;
        value = double(v);
        break;
    }
    case ModbusFormat::U64_87_21:
    case ModbusFormat::S64_87_21:
    case ModbusFormat::U64_21_87:
    case ModbusFormat::S64_21_87: {
        const uint64_t v = format < ModbusFormat::U64_21_87 ? Join(w[0], w[1], w[2], w[3])
                                                            : Join(w[3], w[2], w[1], w[0]);
        // A double holds whole numbers exactly only up to 2^53, so larger counts are rounded.
        value = format % 2 == 0 ? double(v) : double(static_cast<int64_t>(v));
        check = false;
        break;
    }
    case ModbusFormat::U48_65_21:
    case ModbusFormat::S48_65_21:
    case ModbusFormat::U48_21_65:
    case ModbusFormat::S48_21_65: {
        const bool highFirst = format < ModbusFormat::U48_21_65;
        const uint16_t top = highFirst ? w[0] : w[2];
        const uint16_t mid = w[1];
        const uint16_t bottom = highFirst ? w[2] : w[0];
        // Only the top register carries the sign; the other two are added as unsigned. Three
        // registers of 0xFFFF give -4294967296 + 4294967295 = -1.
        const int64_t high = format % 2 == 0 ? int64_t(top) : int64_t(Signed(top));
        value = double(high * 4294967296LL + int64_t(mid) * 65536 + bottom);
        check = false;
        break;
    }
    case ModbusFormat::S16_1_15:
        raw = w[0] & mask16;
        raw16 = true;
        // The top bit is the sign and the rest the magnitude, not two's complement: 0x8005 is -5.
        value = (raw & 0x8000) != 0 ? -double(raw & 0x7FFF) : double(raw & 0x7FFF);
        break;
    case ModbusFormat::PF_Nexus: {
        const uint32_t x = w[0] & mask16;
        check = false;
        if (x >= 4000) {
            return true;
        }
        // Four ranges of 1000 with alternating sign: 950 gives -0.95, 1050 gives 0.95, 2950 gives
        // -0.95 and 3050 gives 0.95. From 4000 on there is no value.
        value = x < 1000 ? -double(x) / 1000 : x < 3000 ? (2000.0 - x) / 1000 : (4000.0 - x) / 1000;
        break;
    }
    case ModbusFormat::BCD:
    case ModbusFormat::PackedBCD:
        check = false;
        value = Bcd(w, count, format == ModbusFormat::PackedBCD);
        break;
    case ModbusFormat::F64_87_21:
    case ModbusFormat::F64_12_78:
        check = false;
        value = DoubleOf(format == ModbusFormat::F64_87_21 ? Join(w[0], w[1], w[2], w[3])
                                                           : Join(w[3], w[2], w[1], w[0]));
        break;
    case ModbusFormat::PF_ALT: {
        raw = w[0] & mask16;
        raw16 = true;
        // 950 gives -95 and 1050 gives 95; 0 and everything from 2000 on give 0, which still
        // counts as a value.
        value = raw == 0 || raw >= 2000 ? 0.0 : raw < 1000 ? -0.1 * raw : 0.1 * (2000.0 - raw);
        break;
    }
    default:
        return false;
    }
    // Compares bit patterns, not the decoded number, at the width of the format. A marker of -1
    // thus matches 0xFFFF in one register and 0xFFFFFFFF in two.
    if (check && (raw16 ? raw == uint16_t(na) : raw == uint32_t(na))) {
        return true;
    }
    record.hasValue = true;
    record.number = value;
    return true;
}

// Returns the number of registers encoded, 0 when nothing can be written: empty text, a value that
// is not finite, or a format without an encoding. Text that doesn't fit the rules throws instead.
uint32_t ModbusFormatter::Encode(const ModbusRegisterSpec& registers, uint16_t* w) const
{
    const uint32_t format = registers.format;
    if (format >= ModbusFormat::ASCII && format <= ModbusFormat::U16_12_ARRAY) {
        const uint32_t length = registers.text.Length();
        if (length == 0) {
            return 0;
        }
        // Each register takes two bytes, so an odd length has no complete last register.
        if (length % 2 != 0) {
            throw QOXmsg("Multiple register write request contains odd number of bytes: " +
                         QOString(std::to_string(length)));
        }
        if (length > 2 * kMaxTextRegisters) {
            throw QOXmsg("Multiple register write request exceeds maximum number of registers allowed");
        }
        const bool highFirst = format == ModbusFormat::ASCII || format == ModbusFormat::U16_12_ARRAY;
        // Read as unsigned, because a negative char would spread its sign bits over the other half
        // of the register.
        const auto* bytes = reinterpret_cast<const uint8_t*>(registers.text.Data());
        // The shorter of text and register count wins, so longer text is cut off. The registers
        // left over are zeroed, and the result counts only those filled from the text.
        const uint32_t n = length / 2 < registers.count ? length / 2 : registers.count;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t first = bytes[2 * i];
            const uint8_t second = bytes[2 * i + 1];
            w[i] = highFirst ? uint16_t(first << 8 | second) : uint16_t(second << 8 | first);
        }
        for (uint32_t i = n; i < registers.count; ++i) {
            w[i] = 0;
        }
        return n;
    }
    const double v = registers.value;
    if (!std::isfinite(v)) {
        return 0;
    }
    if (format >= kFirstDateTime && format <= kLastDateTime) {
        return EncodeDateTime(format, v, w);
    }
    const int64_t i64 = ToInt64(v);
    switch (format) {
    case ModbusFormat::U16_21:
    case ModbusFormat::S16_21:
    case ModbusFormat::MaskedBool:
    case ModbusFormat::InvertedMaskedBool:
        // The low 16 bits are kept without clamping: -1 gives 0xFFFF and 70000 gives 4464. The
        // two-register formats clamp instead.
        w[0] = uint16_t(i64);
        return 1;
    case ModbusFormat::U16_12:
    case ModbusFormat::S16_12:
        w[0] = Swap(uint16_t(i64));
        return 1;
    case ModbusFormat::U32_4321:
    case ModbusFormat::U32_2143:
        Split32(uint32_t(Clamp(i64, 0, UINT32_MAX)), format == ModbusFormat::U32_4321, w);
        return 2;
    case ModbusFormat::S32_4321:
    case ModbusFormat::S32_2143:
        Split32(uint32_t(Clamp(i64, INT32_MIN, INT32_MAX)), format == ModbusFormat::S32_4321, w);
        return 2;
    case ModbusFormat::U32_M10k_4321:
    case ModbusFormat::S32_M10k_4321:
    case ModbusFormat::U32_M10k_2143:
    case ModbusFormat::S32_M10k_2143: {
        // The bounds are the largest that still give a quotient of one register: 65535 * 10000 +
        // 9999 unsigned, and -32768 * 10000 - 9999 to 32767 * 10000 + 9999 signed.
        const int64_t s = format % 2 == 0 ? Clamp(i64, 0, 655359999) : Clamp(i64, -327689999, 327679999);
        const uint16_t quotient = uint16_t(s / 10000);
        // Division truncates, so the remainder has the sign of the value: -12345 splits into -1
        // and -2345, which Decode adds up again.
        const uint16_t remainder = uint16_t(s % 10000);
        w[0] = format < ModbusFormat::U32_M10k_2143 ? quotient : remainder;
        w[1] = format < ModbusFormat::U32_M10k_2143 ? remainder : quotient;
        return 2;
    }
    case ModbusFormat::F32_4321:
    case ModbusFormat::F32_2143: {
        // A finite double beyond the float range is held at the largest float, since converting it
        // directly is undefined.
        const float f = float(v > FLT_MAX ? FLT_MAX : v < -FLT_MAX ? -FLT_MAX : v);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        Split32(bits, format == ModbusFormat::F32_4321, w);
        return 2;
    }
    case ModbusFormat::U64_M10k_21_87:
    case ModbusFormat::S64_M10k_21_87:
    case ModbusFormat::U64_M10k_87_21:
    case ModbusFormat::S64_M10k_87_21:
    case ModbusFormat::U48_M10k_21_65:
    case ModbusFormat::S48_M10k_21_65:
    case ModbusFormat::U48_M10k_65_21:
    case ModbusFormat::S48_M10k_65_21: {
        const M10KLayout layout = M10KLayoutOf(format);
        const int n = layout.digits;
        const int64_t s = Clamp(i64, layout.isSigned ? -layout.limit : 0, layout.limit);
        uint16_t digits[4];
        PutM10K(s, digits, n);
        for (int i = 0; i < n; ++i) {
            w[i] = layout.leastFirst ? digits[i] : digits[n - 1 - i];
        }
        return uint32_t(n);
    }
    case ModbusFormat::U64_87_21:
    case ModbusFormat::U64_21_87:
        // Converts from v, because i64 already stops at INT64_MAX and would lose the upper half of
        // the unsigned range.
        Split64(ToUInt64(v), format == ModbusFormat::U64_87_21, w);
        return 4;
    case ModbusFormat::S64_87_21:
    case ModbusFormat::S64_21_87:
        Split64(uint64_t(i64), format == ModbusFormat::S64_87_21, w);
        return 4;
    case ModbusFormat::U48_65_21:
    case ModbusFormat::S48_65_21:
    case ModbusFormat::U48_21_65:
    case ModbusFormat::S48_21_65: {
        // Keeps the low 48 bits in two's complement, which Decode reads back through the sign of
        // the top register.
        const uint64_t bits = uint64_t(i64);
        const bool highFirst = format < ModbusFormat::U48_21_65;
        w[highFirst ? 0 : 2] = uint16_t(bits >> 32);
        w[1] = uint16_t(bits >> 16);
        w[highFirst ? 2 : 0] = uint16_t(bits);
        return 3;
    }
    case ModbusFormat::F64_87_21:
    case ModbusFormat::F64_12_78: {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        Split64(bits, format == ModbusFormat::F64_87_21, w);
        return 4;
    }
    // S16_1_15, the BCD formats and the PF formats can be decoded but not encoded, so they end
    // here with 0.
    default:
        return 0;
    }
}

// Turns a LOCAL date-time code into the DST code that follows it. UTC and DST codes, and all other
// formats, come back unchanged.
uint32_t ModbusFormatter::AlternateFormat(uint32_t format, bool daylightSaving) const
{
    if (daylightSaving && format >= kFirstDateTime && format <= kLastDateTime && (format - kFirstDateTime) % 3 == 1) {
        return format + 1;
    }
    return format;
}

ModbusFormatter* GetModbusFormatter()
{
    // One instance shared by all callers, created on the first call; callers must not delete it.
    static ModbusFormatter formatter;
    return &formatter;
}

} // namespace XLKYR
