// Date arithmetic and the SQL rewrite shared by the providers.
#include <cmath>
#include <cstdio>

#include "platform/ado/Provider.h"

namespace Ado::Provider
{

namespace
{

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11. The formula then gives the days before the
    // month: for April (153 * 1 + 2) / 5 = 31, the length of March.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. For z = 0 it gets era 4, yoe 369 and doy 306, so mp is 10: January
// 1 of the March-based year 1969, which the last step turns into 1970.
void CivilFromDays(int64_t z, int& year, int& month, int& day)
{
    z += 719468;
    // The subtraction makes the division round down for negative days too, so doe stays within 0
    // to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (m <= 2 ? 1 : 0));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

// Day 0 of a DATE value, -25569 days from 1970-01-01.
const int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);

// Bytes from 0x80 up count as well, so a name with UTF-8 letters stays one word in RewriteIsNull.
bool IsIdentChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

int DaysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year, 1900 is not.
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) {
        return 29;
    }
    return days[m - 1];
}

// Checks its own bounds and writes out only when all n characters are digits.
bool Digits(std::string_view s, size_t pos, size_t n, int& out)
{
    if (pos + n > s.size()) {
        return false;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

} // namespace

double DateFromFields(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kEpochOffset;
    // 1899-12-29 06:00 has days -1 and fraction 0.25, and becomes -1.25, not -0.75.
    const double fraction = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / 86400000.0;
    // Before 1899-12-30 the whole days count down while the time of day still counts up.
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

DateFields FieldsFromDate(double date)
{
    // Truncating toward zero undoes that sign rule: -1.25 splits into day -1 and 0.25, again
    // 06:00.
    double whole = std::trunc(date);
    double fraction = std::fabs(date - whole);
    auto ms = static_cast<int64_t>(std::llround(fraction * 86400000.0));
    if (ms >= 86400000) {
        ms -= 86400000;
        whole += date < 0 ? -1.0 : 1.0;
    }
    DateFields f{};
    CivilFromDays(static_cast<int64_t>(whole) + kEpochOffset, f.year, f.month, f.day);
    f.hour = static_cast<int>(ms / 3600000);
    f.minute = static_cast<int>(ms / 60000 % 60);
    f.second = static_cast<int>(ms / 1000 % 60);
    f.millisecond = static_cast<int>(ms % 1000);
    return f;
}

// Takes "YYYY-MM-DD", alone or followed by a space, "hh:mm:ss" and an optional fraction. date is
// written only on success, so callers can fall back to the plain text.
bool ParseDateText(std::string_view s, double& date)
{
    int y = 0;
    int mo = 0;
    int d = 0;
    int h = 0;
    int mi = 0;
    int sec = 0;
    int ms = 0;
    // The length test has to come before s[4] and s[7] are read.
    if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
        !Digits(s, 8, 2, d)) {
        return false;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) {
        return false;
    }
    if (s.size() > 10) {
        // A time without seconds, as in "2024-01-02 10:30", is refused, and so is a "T" in place
        // of the space.
        if (s.size() < 19 || s[10] != ' ' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
            s[16] != ':' || !Digits(s, 17, 2, sec) || h > 23 || mi > 59 || sec > 59) {
            return false;
        }
        if (s.size() > 19) {
            if (s[19] != '.' || s.size() == 20) {
                return false;
            }
            // Milliseconds from the first three digits; further digits only have to be digits.
            int scale = 100;
            // ".5" gives 500 ms and ".1239" gives 123: scale reaches 0 after three digits, so
            // nothing is rounded up.
            for (size_t i = 20; i < s.size(); ++i) {
                if (s[i] < '0' || s[i] > '9') {
                    return false;
                }
                if (scale > 0) {
                    ms += (s[i] - '0') * scale;
                    scale /= 10;
                }
            }
        }
    }
    date = DateFromFields(y, mo, d, h, mi, sec, ms);
    return true;
}

// The time is written even at midnight: 2.0 gives "1900-01-01 00:00:00.000".
std::string DateText(double date)
{
    const DateFields f = FieldsFromDate(date);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month, f.day, f.hour, f.minute,
                  f.second, f.millisecond);
    return buf;
}

namespace
{

// Length of the quoted text or comment starting at i, 0 when none starts there.
size_t SkipQuotedOrComment(std::string_view sql, size_t i)
{
    const size_t n = sql.size();
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
        const char close = c == '[' ? ']' : c;
        size_t j = i + 1;
        while (j < n) {
            if (sql[j] == close) {
                // A doubled quote stays inside the text, so 'it''s' is skipped as one piece of 7
                // characters. Brackets have no such rule here and end at the first "]".
                if (close != ']' && j + 1 < n && sql[j + 1] == close) {
                    j += 2;
                    continue;
                }
                break;
            }
            ++j;
        }
        // Unclosed text reaches to the end of the SQL.
        return (j < n ? j + 1 : n) - i;
    }
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
        const size_t j = sql.find('\n', i);
        return (j == std::string_view::npos ? n : j) - i;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
        const size_t j = sql.find("*/", i + 2);
        return (j == std::string_view::npos ? n : j + 2) - i;
    }
    return 0;
}

} // namespace

// "SELECT '?', a FROM t WHERE b = ? -- ?" counts 1, since quoted text and comments are skipped
// whole.
size_t CountParameterMarkers(std::string_view sql)
{
    size_t count = 0;
    size_t i = 0;
    while (i < sql.size()) {
        const size_t skip = SkipQuotedOrComment(sql, i);
        if (skip > 0) {
            i += skip;
            continue;
        }
        count += sql[i] == '?' ? 1 : 0;
        ++i;
    }
    return count;
}

// SQLite has no two-argument ISNULL function but offers IFNULL for it. Only a call is replaced, so
// the operator in "a ISNULL" and anything quoted or commented stay as they are.
std::string RewriteIsNull(std::string_view sql)
{
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    const size_t n = sql.size();
    while (i < n) {
        const char c = sql[i];
        const size_t skip = SkipQuotedOrComment(sql, i);
        if (skip > 0) {
            out.append(sql.substr(i, skip));
            i += skip;
        } else if (IsIdentChar(c)) {
            size_t j = i;
            // Takes the whole word, so that "MYISNULL(" does not match by its ending.
            while (j < n && IsIdentChar(sql[j])) {
                ++j;
            }
            const std::string_view word = sql.substr(i, j - i);
            size_t k = j;
            while (k < n && (sql[k] == ' ' || sql[k] == '\t' || sql[k] == '\r' || sql[k] == '\n')) {
                ++k;
            }
            // A name after a dot belongs to something else and is left alone.
            const bool qualified = i > 0 && sql[i - 1] == '.';
            if (!qualified && KeyEquals(word, "ISNULL") && k < n && sql[k] == '(') {
                out.append("IFNULL(");
                // Continues just inside the parenthesis, so nested calls are rewritten too:
                // "ISNULL(ISNULL (a,b),0)" becomes "IFNULL(IFNULL(a,b),0)".
                i = k + 1;
            } else {
                out.append(word);
                i = j;
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// A missing or empty Provider means ODBC, as in ADO itself. SQLite gets no user or password, and
// any other name raises an error.
std::unique_ptr<Session> Open(const ConnectionString& cs, const std::string& user, const std::string& password,
                              long timeoutSeconds)
{
    const std::string* provider = cs.Find("Provider");
    if (provider == nullptr || provider->empty() || KeyEquals(*provider, "MSDASQL") ||
        KeyEquals(*provider, "MSDASQL.1") || KeyEquals(*provider, "ODBC")) {
        return OpenOdbc(cs, user, password, timeoutSeconds);
    }
    if (KeyEquals(*provider, "SQLite")) {
        return OpenSqlite(cs, timeoutSeconds);
    }
    RaiseError(kProviderNotFound, "Provider cannot be found. It may not be properly installed.");
}

} // namespace Ado::Provider
