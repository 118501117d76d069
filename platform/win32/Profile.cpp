// The [intl] profile, the locale's number settings and GetNumberFormatA.
#include <windows.h>

#include "win32/InstallationSettings.h"

#include <cstring>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

using Win32Platform::InstallationSettings;

namespace
{

// Sections other than [intl], and a null section or key, count as missing, so callers fall back to
// their default. The section name matches in either case.
std::optional<std::string> IntlValue(LPCSTR app, LPCSTR key)
{
    if (app == nullptr || key == nullptr || strcasecmp(app, "intl") != 0) {
        return std::nullopt;
    }
    return InstallationSettings::Current()->Intl(key);
}

// Looks the type up in the table and asks the installation settings for its attribute; without one
// there, the fallback stands in. A type not in the table gives nullopt, which GetLocaleInfoA
// reports as bad flags.
std::optional<std::string> LocaleValue(LCTYPE type)
{
    struct Item
    {
        LCTYPE type;
        const char* attribute;
        const char* fallback;
    };
    static constexpr Item kItems[] = {
        {LOCALE_SDECIMAL, "decimal", "."},         {LOCALE_STHOUSAND, "thousands", ","},
        {LOCALE_ILZERO, "leadingZero", "1"},       {LOCALE_SGROUPING, "grouping", "3"},
        {LOCALE_INEGNUMBER, "negativeOrder", "1"}, {LOCALE_IDIGITS, "digits", "2"},
    };
    for (const Item& item : kItems) {
        if (item.type == type) {
            return InstallationSettings::Current()->Locale(item.attribute).value_or(item.fallback);
        }
    }
    return std::nullopt;
}

// The leading number of a text: blanks, then decimal digits (saturating).
long LeadingNumber(const std::string& text, bool& negative)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    // The sign is reported apart from the magnitude, and both callers turn a negative number into
    // 0. Text without digits gives 0.
    negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        ++i;
    }
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // A value up to 99999999 can take one more digit; a larger one sticks at 999999999, which
        // still fits a 32-bit long.
        value = value > 99999999 ? 999999999 : value * 10 + (text[i] - '0');
    }
    return value;
}

UINT LocaleNumber(LCTYPE type)
{
    bool negative = false;
    const long value = LeadingNumber(LocaleValue(type).value_or(""), negative);
    return negative ? 0 : static_cast<UINT>(value);
}

// Size 0 asks for the space needed, terminator included, and out is not touched. "1.50" needs 5; a
// size of 1 to 4 fails and writes nothing. Callers have ruled out a negative size.
int CopyOut(const std::string& text, LPSTR out, int size)
{
    const int needed = static_cast<int>(text.size()) + 1;
    if (size == 0) {
        return needed;
    }
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return needed;
}

// Adds one to a string of decimal digits; "99" becomes "100".
void Increment(std::string& digits)
{
    // Carries from the last digit: 9s turn to 0 until another digit takes the one. If they were
    // all 9, the text grows by a digit.
    for (size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return;
        }
        digits[i] = '0';
    }
    digits.insert(digits.begin(), '1');
}

// Grouping is read digit by digit, the first digit being the group nearest the decimal point, and
// the last one repeats. 1234567 with 3 gives 1,234,567 and with 32 gives 12,34,567. A 0 ends the
// grouping, so 30 gives 1234,567.
std::string Grouped(const std::string& digits, UINT grouping, const char* separator)
{
    std::vector<unsigned> sizes;
    for (const char c : std::to_string(grouping)) {
        sizes.push_back(static_cast<unsigned>(c - '0'));
    }
    std::string out = digits;
    size_t end = out.size();
    size_t index = 0;
    while (true) {
        const unsigned size = sizes[index];
        if (size == 0 || end <= size) {
            break;
        }
        end -= size;
        // Working from the right leaves the digits before end in place, so end needs no correction
        // for the separator's length.
        out.insert(end, separator);
        if (index + 1 < sizes.size()) {
            ++index;
        }
    }
    return out;
}

} // namespace

DWORD GetProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString, DWORD nSize)
{
    if (lpReturnedString == nullptr || nSize == 0) {
        return 0;
    }
    const std::string value = IntlValue(lpAppName, lpKeyName).value_or(lpDefault != nullptr ? lpDefault : "");
    // One byte is kept for the terminator, so a long value is cut; the count returned leaves the
    // terminator out.
    const size_t n = value.size() < nSize - 1 ? value.size() : nSize - 1;
    std::memcpy(lpReturnedString, value.data(), n);
    lpReturnedString[n] = '\0';
    return static_cast<DWORD>(n);
}

UINT GetProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault)
{
    const std::optional<std::string> value = IntlValue(lpAppName, lpKeyName);
    if (!value) {
        return static_cast<UINT>(nDefault);
    }
    bool negative = false;
    const long number = LeadingNumber(*value, negative);
    return negative ? 0 : static_cast<UINT>(number);
}

int GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData)
{
    (void)Locale;
    if (cchData < 0 || (cchData > 0 && lpLCData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The flag makes no difference to the answer here, and left in it would match no table entry.
    const std::optional<std::string> value = LocaleValue(LCType & ~LOCALE_NOUSEROVERRIDE);
    if (!value) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    return CopyOut(*value, lpLCData, cchData);
}

int GetNumberFormatA(LCID Locale, DWORD dwFlags, LPCSTR lpValue, const NUMBERFMTA* lpFormat, LPSTR lpNumberStr,
                     int cchNumber)
{
    (void)Locale;
    if (lpValue == nullptr || cchNumber < 0 || (cchNumber > 0 && lpNumberStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpFormat != nullptr && dwFlags != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    std::string decimal;
    std::string thousands;
    NUMBERFMTA format{};
    if (lpFormat != nullptr) {
        if (lpFormat->lpDecimalSep == nullptr || lpFormat->lpThousandSep == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        format = *lpFormat;
        decimal = lpFormat->lpDecimalSep;
        thousands = lpFormat->lpThousandSep;
    } else {
        format.NumDigits = LocaleNumber(LOCALE_IDIGITS);
        format.LeadingZero = LocaleNumber(LOCALE_ILZERO);
        format.Grouping = LocaleNumber(LOCALE_SGROUPING);
        format.NegativeOrder = LocaleNumber(LOCALE_INEGNUMBER);
        decimal = LocaleValue(LOCALE_SDECIMAL).value_or(".");
        thousands = LocaleValue(LOCALE_STHOUSAND).value_or(",");
    }
    // Settings from the locale pass through the same check as a caller's format, so a bad number
    // there fails the call too.
    if (format.NumDigits > 9 || format.LeadingZero > 1 || format.NegativeOrder > 4 || format.Grouping > 9999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    // "[-]digits[.digits]" and nothing else.
    const char* p = lpValue;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    std::string whole;
    while (*p >= '0' && *p <= '9') {
        whole.push_back(*p++);
    }
    std::string fraction;
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            fraction.push_back(*p++);
        }
        // A point must be followed by digits: "5." empties whole and so fails the check below, as
        // ".5" does.
        if (fraction.empty()) {
            whole.clear();
        }
    }
    if (whole.empty() || *p != '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    // Rounded half away from zero: the magnitude's digit after the last kept one.
    std::string digits = whole + fraction.substr(0, std::min<size_t>(fraction.size(), format.NumDigits));
    // digits now holds the whole part and exactly NumDigits decimals, without the point: 5 with
    // two decimals is 500. wholeLength remembers where the point goes.
    digits.append(format.NumDigits - (digits.size() - whole.size()), '0');
    size_t wholeLength = whole.size();
    // A carry may add a digit, which belongs to the whole part. For 9.99 with one decimal, 99
    // becomes 100, wholeLength goes from 1 to 2, and the result is 10.0.
    if (fraction.size() > format.NumDigits && fraction[format.NumDigits] >= '5') {
        const size_t before = digits.size();
        Increment(digits);
        wholeLength += digits.size() - before;
    }
    std::string integer = digits.substr(0, wholeLength);
    const std::string kept = digits.substr(wholeLength);
    const size_t firstNonZero = integer.find_first_not_of('0');
    integer = firstNonZero == std::string::npos ? "0" : integer.substr(firstNonZero);
    const bool zero = integer == "0" && kept.find_first_not_of('0') == std::string::npos;

    std::string number;
    // A whole part of 0 may be left out when decimals follow, so 0.5 can show as .50; without
    // decimals it stays, or nothing would be left.
    if (integer != "0" || format.LeadingZero != 0 || format.NumDigits == 0) {
        number = Grouped(integer, format.Grouping, thousands.c_str());
    }
    if (format.NumDigits > 0) {
        number += decimal + kept;
    }
    // A value that rounds to zero shows no sign.
    if (negative && !zero) {
        switch (format.NegativeOrder) {
        case 0:
            number = "(" + number + ")";
            break;
        case 1:
            number = "-" + number;
            break;
        case 2:
            number = "- " + number;
            break;
        case 3:
            number += "-";
            break;
        default:
            number += " -";
            break;
        }
    }
    return CopyOut(number, lpNumberStr, cchNumber);
}
