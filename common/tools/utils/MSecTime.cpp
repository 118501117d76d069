/*
 * Turns seconds since 1970 into local date and time texts in the user's format. The system clock
 * and OLE dates are first brought to that scale; formatting then reduces the value to whole
 * seconds, splits them into local calendar fields and joins these with the separators of the
 * shared settings. A value that cannot be split this way is shown as a marked plain number instead
 * of raising an error.
 */
#include "tools/utils/MSecTime.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <windows.h>

#include "tools/utils/InternationalSettings.h"
#include "tools/utils/TimeConversion.h"

namespace
{

// The whole seconds of a value; false when it has none in 64 bits.
bool WholeSeconds(double seconds, int64_t& whole)
{
    // Written as a negated test so that NaN fails too; the limit lies just under 2^63, which keeps
    // the cast below defined.
    if (!(std::fabs(seconds) < 9.2e18)) {
        return false;
    }
    whole = static_cast<int64_t>(std::trunc(seconds));
    return true;
}

QOString Unknown(double seconds)
{
    return "??" + DoubleToText(seconds, -1);
}

} // namespace

MSecTime::MSecTime()
{
    // The UTC clock: a local wall time read back through the C library can be an hour
    // off in the repeated hour.
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const int64_t value = static_cast<int64_t>((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    // FILETIME counts 100 ns ticks from 1601: the 1970 offset comes off, and 10000 ticks make a
    // millisecond, so 15000 ticks past 1970 give 1 ms.
    const int64_t ms = (value - 116444736000000000LL) / 10000;
    m_time = static_cast<double>(ms) / 1000.0;
}

MSecTime::~MSecTime() = default;

double MSecTime::FromDate(double date)
{
    // Worked out once: 1970-01-01 is day 25569, so date 25569.5 gives 43200 seconds.
    static const double epoch = [] {
        SYSTEMTIME st{};
        st.wYear = 1970;
        st.wMonth = 1;
        st.wDay = 1;
        double value = 0;
        SystemTimeToVariantTime(&st, &value);
        return value * 86400.0;
    }();
    return date * 86400.0 - epoch;
}

QOString MSecTime::FormatTime(int digits) const
{
    int64_t whole = 0;
    QOString suffix;
    if (digits != 0) {
        // Rounding the fraction may carry into the seconds: they come from the text.
        const QOString text = DoubleToText(m_time, digits);
        const char* begin = text.Data();
        const char* end = begin + text.Length();
        // Parsing stops at the point, so 59.9996 with 3 digits reads "60.000" and yields 60,
        // moving the minute on.
        if (std::from_chars(begin, end, whole).ec != std::errc()) {
            return Unknown(m_time);
        }
        QOString localized = text;
        LocalizeNumberText(localized, digits);
        // One more than digits takes in the decimal separator: 3 digits keep ".250" of
        // "1,234.250". Negative digits keep nothing, and the minimum stops the start position from
        // wrapping below zero.
        const uint32_t keep = digits < 0 ? 0
                                         : std::min<uint32_t>(static_cast<uint32_t>(digits) + 1, localized.Length());
        suffix = localized.SubString(localized.Length() - keep, keep);
    } else if (!WholeSeconds(m_time, whole)) {
        return Unknown(m_time);
    }
    const std::tm* t = LocalTimeOf(&whole);
    if (t == nullptr) {
        return Unknown(m_time);
    }
    const std::shared_ptr<const InternationalSettings> s = CurrentInternationalSettings();
    int hour = t->tm_hour;
    if (s->timeFormat == 0) {
        suffix += " ";
        // The designator is picked before the hour is reduced: 0 becomes 12 with the AM text, 12
        // stays 12 and 13 becomes 1 with the PM text.
        suffix += (hour < 12 ? s->amDesignator : s->pmDesignator).c_str();
        hour %= 12;
        if (hour == 0) {
            hour = 12;
        }
    }
    const char* separator = s->timeSeparator.c_str();
    return IntegerToText(hour, 2) + separator + IntegerToText(t->tm_min, 2) + separator + IntegerToText(t->tm_sec, 2) +
           suffix;
}

QOString MSecTime::FormatDate() const
{
    int64_t whole = 0;
    const std::tm* t = WholeSeconds(m_time, whole) ? LocalTimeOf(&whole) : nullptr;
    if (t == nullptr) {
        return Unknown(m_time);
    }
    const std::shared_ptr<const InternationalSettings> s = CurrentInternationalSettings();
    const QOString day = IntegerToText(t->tm_mday, 2);
    const QOString month = IntegerToText(t->tm_mon + 1, 2);
    const QOString year = IntegerToText(t->tm_year + 1900, 4);
    const char* separator = s->dateSeparator.c_str();
    switch (s->dateOrder) {
    case 2:
        return year + separator + month + separator + day;
    case 1:
        return day + separator + month + separator + year;
    // An order other than 1 or 2 also lands here, month first.
    default:
        return month + separator + day + separator + year;
    }
}

QOString MSecTime::Format(int digits) const
{
    return FormatDate() + " " + FormatTime(digits);
}
