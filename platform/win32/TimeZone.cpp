// GetTimeZoneInformation from the zone's POSIX rule ("STD off[DST[off][,start,end]]").
#include <windows.h>

#include "Calendar.h"

#include "win32/platform_clock.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

using namespace Win32Platform;

namespace
{

// Zone files are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxZoneFile = 1u << 20;

// A default Zone is the failure value, as its id is INVALID. GetTimeZoneInformation tests the id
// for that alone; the id it returns is worked out by IdAt at each call.
struct Zone
{
    DWORD id = TIME_ZONE_ID_INVALID; // UNKNOWN without daylight saving, else STANDARD
    TIME_ZONE_INFORMATION info{};
};

class RuleParser
{
public:
    // Keeps a pointer into text, so the string must outlive the parser.
    explicit RuleParser(const std::string& text) : p_(text.c_str()) {}

    // The whole text as a rule; false when any of it cannot be read.
    bool Parse(Zone& zone)
    {
        // The id stays INVALID until a rule is accepted, so a failed parse leaves an invalid zone
        // even if info is partly filled.
        zone = Zone{};
        std::string stdName;
        long stdOffset = 0;
        if (!Name(stdName) || !Offset(stdOffset, 24)) {
            return false;
        }
        TIME_ZONE_INFORMATION& info = zone.info;
        // Bias is in whole minutes, so an offset with odd seconds cannot be shown.
        if (stdOffset % 60 != 0) {
            return false;
        }
        // POSIX offsets and Bias share a sign, positive to the west, so "EST5EDT" gives 18000
        // seconds and a Bias of 300.
        info.Bias = static_cast<LONG>(stdOffset / 60);
        Widen(stdName, info.StandardName);
        if (*p_ == '\0') {
            zone.id = TIME_ZONE_ID_UNKNOWN;
            return true;
        }
        std::string dstName;
        if (!Name(dstName)) {
            return false;
        }
        // Without an offset of its own, daylight time is one hour ahead of standard, which is 3600
        // less in this westward count: 18000 becomes 14400.
        long dstOffset = stdOffset - 3600;
        if (*p_ != ',' && *p_ != '\0' && !Offset(dstOffset, 24)) {
            return false;
        }
        if (dstOffset % 60 != 0) {
            return false;
        }
        Widen(dstName, info.DaylightName);
        SYSTEMTIME start{};
        SYSTEMTIME end{};
        bool julian = false;
        if (*p_ == '\0') {
            // The C library's default rules for a zone that names no dates.
            start = Rule(3, 2, 0, 7200);
            end = Rule(11, 1, 0, 7200);
        } else {
            // The order of the tests matters: p_ may step past the closing NUL when a comma is
            // missing, but the test that moved it also ends the parse before another read.
            if (*p_++ != ',' || !Date(start, julian) || *p_++ != ',' || !Date(end, julian) || *p_ != '\0') {
                return false;
            }
        }
        if (julian) {
            // Day-of-year rules have no Windows form: shown as a zone without
            // daylight saving.
            zone.id = TIME_ZONE_ID_UNKNOWN;
            return true;
        }
        info.StandardBias = 0;
        // For "EST5EDT" this is (14400 - 18000) / 60 = -60, relative to Bias. The rule's first
        // date starts daylight time and its second ends it, hence DaylightDate and StandardDate.
        info.DaylightBias = static_cast<LONG>((dstOffset - stdOffset) / 60);
        info.DaylightDate = start;
        info.StandardDate = end;
        zone.id = TIME_ZONE_ID_STANDARD;
        return true;
    }

private:
    static SYSTEMTIME Rule(unsigned month, unsigned week, unsigned weekday, long seconds)
    {
        // wYear stays 0, which marks a yearly rule: wDay then holds the week, 1 to 5 with 5 for
        // the last, and RuleSeconds turns it into a date.
        SYSTEMTIME st{};
        st.wMonth = static_cast<WORD>(month);
        st.wDay = static_cast<WORD>(week);
        st.wDayOfWeek = static_cast<WORD>(weekday);
        st.wHour = static_cast<WORD>(seconds / 3600);
        st.wMinute = static_cast<WORD>(seconds / 60 % 60);
        st.wSecond = static_cast<WORD>(seconds % 60);
        return st;
    }

    static void Widen(const std::string& name, WCHAR (&out)[32])
    {
        size_t i = 0;
        // Longer names are cut at 31 characters to leave room for the NUL. Name accepts ASCII
        // characters alone, so widening them one by one is exact.
        for (; i < name.size() && i < 31; ++i) {
            out[i] = static_cast<WCHAR>(static_cast<unsigned char>(name[i]));
        }
        out[i] = 0;
    }

    static bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    // Three or more letters, or "<...>" of letters, digits and signs.
    bool Name(std::string& name)
    {
        if (*p_ == '<') {
            const char* q = p_ + 1;
            while (IsAlpha(*q) || IsDigit(*q) || *q == '+' || *q == '-') {
                ++q;
            }
            // The brackets do not count toward the three characters: "<+03>" passes and gives
            // "+03".
            if (*q != '>' || q - p_ - 1 < 3) {
                return false;
            }
            name.assign(p_ + 1, q);
            p_ = q + 1;
            return true;
        }
        const char* q = p_;
        while (IsAlpha(*q)) {
            ++q;
        }
        // The name ends at the first non-letter, so "EST5" gives "EST" and leaves p_ at the 5.
        if (q - p_ < 3) {
            return false;
        }
        name.assign(p_, q);
        p_ = q;
        return true;
    }

    // Reads an unsigned decimal from 0 to max. On failure p_ may already have moved, so callers
    // give up the parse instead of trying another form.
    bool Number(long& value, long max)
    {
        if (!IsDigit(*p_)) {
            return false;
        }
        value = 0;
        while (IsDigit(*p_)) {
            value = value * 10 + (*p_++ - '0');
            // Testing after each digit keeps a long run of digits from overflowing value.
            if (value > max) {
                return false;
            }
        }
        return true;
    }

    // [+-]hh[:mm[:ss]] in seconds.
    bool Offset(long& seconds, long maxHours)
    {
        long sign = 1;
        if (*p_ == '+' || *p_ == '-') {
            sign = *p_++ == '-' ? -1 : 1;
        }
        long h = 0;
        long m = 0;
        long s = 0;
        if (!Number(h, maxHours)) {
            return false;
        }
        if (*p_ == ':') {
            ++p_;
            if (!Number(m, 59)) {
                return false;
            }
            if (*p_ == ':') {
                ++p_;
                if (!Number(s, 59)) {
                    return false;
                }
            }
        }
        // The sign covers all parts: "-3:30" gives -(10800 + 1800) = -12600.
        seconds = sign * (h * 3600 + m * 60 + s);
        return true;
    }

    // Mm.w.d[/time], or a day-of-year rule (Jn or n) that sets julian.
    bool Date(SYSTEMTIME& date, bool& julian)
    {
        // A date without "/time" changes at 02:00.
        long seconds = 7200;
        if (*p_ == 'M') {
            ++p_;
            long m = 0;
            long w = 0;
            long d = 0;
            // Week 5 stands for the last one in the month, and day 0 is Sunday, the same numbering
            // as wDayOfWeek.
            if (!Number(m, 12) || m < 1 || *p_++ != '.' || !Number(w, 5) || w < 1 || *p_++ != '.' || !Number(d, 6)) {
                return false;
            }
            // The comma operator steps over the slash before the offset is read. Up to 167 hours
            // are read here; the test below then refuses what lies outside the day.
            if (*p_ == '/' && (++p_, !Offset(seconds, 167))) {
                return false;
            }
            // Times outside the day have no Windows form.
            if (seconds < 0 || seconds >= 86400) {
                return false;
            }
            date = Rule(static_cast<unsigned>(m), static_cast<unsigned>(w), static_cast<unsigned>(d), seconds);
            return true;
        }
        long day = 0;
        const bool j = *p_ == 'J';
        if (j) {
            ++p_;
        }
        // "Jn" counts from 1, while plain "n" may be 0.
        if (!Number(day, 365) || (j && day < 1)) {
            return false;
        }
        if (*p_ == '/' && (++p_, !Offset(seconds, 167))) {
            return false;
        }
        // date is left unfilled, because Parse drops the dates once julian is set. The text is
        // still read to its end so that a malformed rule is refused.
        julian = true;
        return true;
    }

    const char* p_;
};

// The caller makes sure that four bytes exist at the given place. The uint8_t casts keep bytes of
// 0x80 and above from being sign-extended.
uint32_t BigEndian32(const std::string& data, size_t at)
{
    return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
           (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
}

// Length of a data block after its 44-byte header at offset, for 4- or 8-byte times;
// nullopt when the header is not one.
std::optional<uint64_t> BlockLength(const std::string& data, size_t offset, uint64_t timeSize)
{
    // The whole header must be present before the counts are read; the last one ends at byte 43.
    if (data.size() < offset + 44 || data.compare(offset, 4, "TZif") != 0) {
        return std::nullopt;
    }
    const uint64_t isut = BigEndian32(data, offset + 20);
    const uint64_t isstd = BigEndian32(data, offset + 24);
    const uint64_t leap = BigEndian32(data, offset + 28);
    const uint64_t times = BigEndian32(data, offset + 32);
    const uint64_t types = BigEndian32(data, offset + 36);
    const uint64_t chars = BigEndian32(data, offset + 40);
    // The 44 header bytes are included, so FooterOf can add two results to find the footer. One
    // type and 4 name bytes with no times give 44 + 6 + 4 = 54. 64-bit arithmetic keeps large
    // counts in a damaged file from wrapping.
    return 44 + times * (timeSize + 1) + types * 6 + chars + leap * (timeSize + 4) + isstd + isut;
}

// The POSIX rule at the end of a version 2 or later zone file.
std::optional<std::string> FooterOf(const std::string& data)
{
    const std::optional<uint64_t> first = BlockLength(data, 0, 4);
    // The first block has 4-byte times. Version 1 files carry no footer and hold a NUL in the
    // version byte, which is below '2'.
    if (!first || data[4] < '2' || *first > data.size()) {
        return std::nullopt;
    }
    const std::optional<uint64_t> second = BlockLength(data, static_cast<size_t>(*first), 8);
    // The check above ensured *first <= data.size(), so the subtraction cannot wrap.
    if (!second || *second > data.size() - *first) {
        return std::nullopt;
    }
    const size_t start = static_cast<size_t>(*first + *second);
    // The rule sits between two newlines. If nothing is between them the result is an empty
    // string, which RuleOfFile treats as unreadable.
    if (start >= data.size() || data[start] != '\n') {
        return std::nullopt;
    }
    const size_t end = data.find('\n', start + 1);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return data.substr(start + 1, end - start - 1);
}

std::string ZonePath(const std::string& name)
{
    if (!name.empty() && name.front() == '/') {
        return name;
    }
    char dir[4096];
    const DWORD n = GetEnvironmentVariableA("TZDIR", dir, sizeof dir);
    // A result of sizeof dir or more is the size needed, not a length, so a value that does not
    // fit is ignored like an unset one.
    std::string base = n > 0 && n < sizeof dir ? std::string(dir, n) : std::string("/usr/share/zoneinfo");
    return base + "/" + name;
}

// Missing and Unreadable are kept apart because ZoneOfFile may turn a missing file into UTC, while
// an unreadable one makes the zone invalid.
enum class FileRead
{
    Missing,
    Unreadable,
    Rule
};

FileRead RuleOfFile(const std::string& path, std::string& rule)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return FileRead::Missing;
    }
    std::string data;
    char buffer[8192];
    // The last, shorter read sets the stream's fail state but still delivers bytes, so gcount
    // decides whether there is something to append.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        data.append(buffer, static_cast<size_t>(in.gcount()));
        if (data.size() > kMaxZoneFile) {
            return FileRead::Unreadable;
        }
    }
    const std::optional<std::string> footer = FooterOf(data);
    if (!footer || footer->empty()) {
        return FileRead::Unreadable;
    }
    rule = *footer;
    return FileRead::Rule;
}

Zone Utc()
{
    Zone zone;
    zone.id = TIME_ZONE_ID_UNKNOWN;
    // Parsing a rule fills in the name "UTC" along with the zero bias.
    RuleParser("UTC0").Parse(zone);
    return zone;
}

Zone ZoneOfFile(const std::string& path, bool missingIsUtc)
{
    std::string rule;
    switch (RuleOfFile(path, rule)) {
    case FileRead::Missing:
        // As the C library: no zone file, UTC.
        return missingIsUtc ? Utc() : Zone{};
    case FileRead::Unreadable:
        return Zone{};
    case FileRead::Rule:
        break;
    }
    Zone zone;
    if (!RuleParser(rule).Parse(zone)) {
        return Zone{};
    }
    return zone;
}

Zone ZoneOf(const std::optional<std::string>& tz)
{
    // An unset TZ means the system's own zone, while an empty one means UTC, which is why
    // CurrentTz keeps the two apart.
    if (!tz) {
        return ZoneOfFile("/etc/localtime", true);
    }
    if (tz->empty()) {
        return Utc();
    }
    if (tz->front() == ':') {
        const std::string name = tz->substr(1);
        return name.empty() ? ZoneOfFile("/etc/localtime", true) : ZoneOfFile(ZonePath(name), true);
    }
    Zone zone;
    // A plain text is tried as a rule first. "EST5EDT" is accepted here; "Europe/Paris" stops at
    // the slash, where an offset is needed, and is then looked up as a file.
    if (RuleParser(*tz).Parse(zone)) {
        return zone;
    }
    // Neither a rule nor a zone file: a text that cannot be read.
    return ZoneOfFile(ZonePath(*tz), false);
}

std::optional<std::string> CurrentTz()
{
    char small[256];
    DWORD n = GetEnvironmentVariableA("TZ", small, sizeof small);
    if (n == 0) {
        // 0 stands for both unset and empty. GetEnvironmentVariableA sets ERROR_SUCCESS for an
        // empty value, so the last error is read before any other call can change it.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        return std::string();
    }
    if (n < sizeof small) {
        return std::string(small, n);
    }
    std::string value;
    // Repeats while the result is a needed size, as TZ may grow between calls. With 300
    // characters, n is 301, the buffer gets 301 bytes and the next call returns 300, which ends
    // the loop. If TZ grew to 400 meanwhile, n is 401 and the loop runs again.
    while (n >= value.size() + 1) {
        value.assign(n, '\0');
        n = GetEnvironmentVariableA("TZ", value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            return std::string();
        }
    }
    // Drops the byte that held the NUL.
    value.resize(n);
    return value;
}

// Remembers the zone read for one TZ text, so the zone file is read again only when that text
// changes. lock guards the other fields.
struct State
{
    std::mutex lock;
    // Needed beside key, because an empty optional is itself a valid key: TZ unset.
    bool cached = false;
    std::optional<std::string> key;
    Zone zone;
    bool overridden = false;
    TIME_ZONE_INFORMATION override{};
};

State& TheState()
{
    static State state;
    return state;
}

// Seconds since 1970 of a rule's wall time in the given year.
int64_t RuleSeconds(const SYSTEMTIME& rule, int64_t year)
{
    int64_t day = rule.wDay;
    if (rule.wYear == 0) {
        const unsigned length = Calendar::DaysInMonth(year, rule.wMonth);
        const unsigned first = Calendar::WeekdayFromDays(Calendar::DaysFromCivil(year, rule.wMonth, 1));
        // Finds the first such weekday, then adds weeks. For the second Sunday of March 2024 the
        // 1st is a Friday (5): 1 + (0 + 7 - 5) % 7 + 7 = 10.
        day = 1 + (rule.wDayOfWeek + 7 - first) % 7 + (int64_t(rule.wDay) - 1) * 7;
        // Week 5 may run past the month: the last Sunday of February 2024 first gives 32, then 25.
        while (day > length) {
            day -= 7;
        }
    } else {
        // A rule with a year names one fixed date, so wDay is a day of the month and the year
        // argument is replaced.
        year = rule.wYear;
    }
    return Calendar::DaysFromCivil(year, rule.wMonth, static_cast<unsigned>(day)) * Calendar::kSecondsPerDay +
           rule.wHour * 3600 + rule.wMinute * 60 + rule.wSecond;
}

bool ValidRule(const SYSTEMTIME& rule)
{
    // wDay is a week up to 5 in a yearly rule and a day up to 31 in a dated one. Checking the
    // month first keeps RuleSeconds from asking for a month that does not exist.
    return rule.wMonth >= 1 && rule.wMonth <= 12 && rule.wDayOfWeek <= 6 && rule.wDay >= 1 &&
           (rule.wYear != 0 || rule.wDay <= 5) && (rule.wYear == 0 || rule.wDay <= 31);
}

// STANDARD or DAYLIGHT at the UTC moment, UNKNOWN without daylight saving.
DWORD IdAt(const TIME_ZONE_INFORMATION& info, uint64_t utcFileTime)
{
    if (info.StandardDate.wMonth == 0) {
        return TIME_ZONE_ID_UNKNOWN;
    }
    if (!ValidRule(info.StandardDate) || !ValidRule(info.DaylightDate)) {
        return TIME_ZONE_ID_INVALID;
    }
    // Taken as signed seconds since 1970, so moments before that come out negative.
    const int64_t now = static_cast<int64_t>(utcFileTime / Calendar::kTicksPerSecond) -
                        static_cast<int64_t>(Calendar::kUnixEpochFileTime / Calendar::kTicksPerSecond);
    // Rounds down for negative values, so second -1 belongs to day -1.
    const int64_t day = now >= 0 ? now / 86400 : (now - 86399) / 86400;
    const int64_t year = Calendar::CivilFromDays(day).year;
    // UTC is local time plus bias, and each change is given in the wall time in force before it.
    // For "EST5EDT" daylight time starts at 02:00 + 300 minutes = 07:00 UTC and ends at 02:00 +
    // 240 minutes = 06:00 UTC.
    const int64_t start = RuleSeconds(info.DaylightDate, year) + (int64_t(info.Bias) + info.StandardBias) * 60;
    const int64_t end = RuleSeconds(info.StandardDate, year) + (int64_t(info.Bias) + info.DaylightBias) * 60;
    // When the start falls later in the year than the end, as in the southern hemisphere, daylight
    // time spans the new year and standard time is the stretch from end to start.
    const bool daylight = start < end ? (start <= now && now < end) : !(end <= now && now < start);
    return daylight ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

} // namespace

namespace Win32Platform
{

void SetTimeZoneInformationForTesting(const TIME_ZONE_INFORMATION* info)
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    // A null info lifts the override. The cached zone is left alone and serves again on the next
    // call.
    state.overridden = info != nullptr;
    if (info != nullptr) {
        state.override = *info;
    }
}

} // namespace Win32Platform

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation)
{
    if (lpTimeZoneInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    // Reading TZ must not disturb the caller's last error on success.
    const DWORD lastError = GetLastError();
    TIME_ZONE_INFORMATION info;
    {
        State& state = TheState();
        // CurrentTz takes the environment lock while this one is held, so code holding the
        // environment lock must not wait for this one.
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.overridden) {
            info = state.override;
        } else {
            std::optional<std::string> tz = CurrentTz();
            // A zone that could not be read is cached as well, so calls keep failing until TZ
            // changes.
            if (!state.cached || state.key != tz) {
                state.zone = ZoneOf(tz);
                state.key = std::move(tz);
                state.cached = true;
            }
            if (state.zone.id == TIME_ZONE_ID_INVALID) {
                SetLastError(ERROR_INVALID_DATA);
                return TIME_ZONE_ID_INVALID;
            }
            info = state.zone.info;
        }
    }
    // Worked out on every call, as the cached zone says nothing about the present moment. The
    // caller's structure is written only after this succeeds.
    const DWORD id = IdAt(info, CurrentClock().UtcFileTime());
    if (id == TIME_ZONE_ID_INVALID) {
        SetLastError(ERROR_INVALID_DATA);
        return id;
    }
    *lpTimeZoneInformation = info;
    SetLastError(lastError);
    return id;
}
