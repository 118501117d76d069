// VariantChangeType: every conversion goes through one of three intermediate forms,
// a 64-bit integer, a double or a text, with range checks on the way out.
#include "com/variantchange.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "com/safearray.h"
#include "com/unknown.h"

namespace
{

bool IsInteger(VARTYPE vt)
{
    switch (vt) {
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return true;
    default:
        return false;
    }
}

bool IsReal(VARTYPE vt)
{
    return vt == VT_R4 || vt == VT_R8 || vt == VT_DATE;
}

// VT_UI8 is not handled and would come back as 0, so callers read ullVal themselves. True is -1,
// the automation value, so it converts to VT_I4 as -1 and overflows VT_UI1.
int64_t IntegerOf(const VARIANT& v)
{
    switch (v.vt) {
    case VT_I2:
        return v.iVal;
    case VT_I4:
    case VT_INT:
        return v.lVal;
    case VT_I8:
        return v.llVal;
    case VT_UI1:
        return v.bVal;
    case VT_UI2:
        return v.uiVal;
    case VT_UI4:
    case VT_UINT:
        return v.ulVal;
    case VT_BOOL:
        return v.boolVal != 0 ? -1 : 0;
    default:
        return 0;
    }
}

double RealOf(const VARIANT& v)
{
    switch (v.vt) {
    case VT_R4:
        return v.fltVal;
    case VT_R8:
        return v.dblVal;
    case VT_DATE:
        return v.date;
    case VT_UI8:
        return static_cast<double>(v.ullVal);
    default:
        return static_cast<double>(IntegerOf(v));
    }
}

// The lower limit is signed and the upper unsigned, so that one pair of types can express both
// INT64_MIN and UINT64_MAX.
bool IntegerRange(VARTYPE vt, int64_t& lo, uint64_t& hi)
{
    switch (vt) {
    case VT_I2:
        lo = INT16_MIN;
        hi = INT16_MAX;
        return true;
    case VT_I4:
    case VT_INT:
        lo = INT32_MIN;
        hi = INT32_MAX;
        return true;
    case VT_I8:
        lo = INT64_MIN;
        hi = INT64_MAX;
        return true;
    case VT_UI1:
        lo = 0;
        hi = UINT8_MAX;
        return true;
    case VT_UI2:
        lo = 0;
        hi = UINT16_MAX;
        return true;
    case VT_UI4:
    case VT_UINT:
        lo = 0;
        hi = UINT32_MAX;
        return true;
    case VT_UI8:
        lo = 0;
        hi = UINT64_MAX;
        return true;
    default:
        return false;
    }
}

// Expects the same value in both forms, already checked against IntegerRange; signed targets take
// sv and unsigned ones uv.
void StoreInteger(VARIANT& out, VARTYPE vt, int64_t sv, uint64_t uv)
{
    out.vt = vt;
    switch (vt) {
    case VT_I2:
        out.iVal = static_cast<SHORT>(sv);
        break;
    case VT_I4:
    case VT_INT:
        out.lVal = static_cast<LONG>(sv);
        break;
    case VT_I8:
        out.llVal = sv;
        break;
    case VT_UI1:
        out.bVal = static_cast<BYTE>(uv);
        break;
    case VT_UI2:
        out.uiVal = static_cast<USHORT>(uv);
        break;
    case VT_UI4:
    case VT_UINT:
        out.ulVal = static_cast<ULONG>(uv);
        break;
    case VT_UI8:
        out.ullVal = uv;
        break;
    default:
        break;
    }
}

// A signed value, or (negative false, uv) for VT_UI8 above INT64_MAX.
HRESULT ToIntegerFromSigned(VARIANT& out, VARTYPE vt, int64_t v)
{
    int64_t lo = 0;
    uint64_t hi = 0;
    IntegerRange(vt, lo, hi);
    // The v > 0 test keeps a negative value from turning into a huge unsigned one: -5 passes for
    // VT_I2, being above -32768, and fails for VT_UI1 on lo. 300 fails for VT_UI1 on hi.
    if (v < lo || (v > 0 && static_cast<uint64_t>(v) > hi)) {
        return DISP_E_OVERFLOW;
    }
    StoreInteger(out, vt, v, static_cast<uint64_t>(v));
    return S_OK;
}

// Needed for values above INT64_MAX, which ToIntegerFromSigned cannot take. The lower limit plays
// no part, as v cannot be negative.
HRESULT ToIntegerFromUnsigned(VARIANT& out, VARTYPE vt, uint64_t v)
{
    int64_t lo = 0;
    uint64_t hi = 0;
    IntegerRange(vt, lo, hi);
    if (v > hi) {
        return DISP_E_OVERFLOW;
    }
    StoreInteger(out, vt, static_cast<int64_t>(v), v);
    return S_OK;
}

// Rounds first, then takes the signed or unsigned path by the sign of the result: in the default
// rounding mode 2.5 becomes 2 and 3.5 becomes 4.
HRESULT ToIntegerFromReal(VARIANT& out, VARTYPE vt, double d)
{
    if (!std::isfinite(d)) {
        return DISP_E_OVERFLOW;
    }
    // Half to even, as the automation conversions round.
    const double r = std::nearbyint(d);
    // The bounds are -2^63 and 2^64, both exact as doubles; outside them the casts below would be
    // undefined. The target's narrower range is checked afterwards.
    if (r < -9223372036854775808.0 || r >= 18446744073709551616.0) {
        return DISP_E_OVERFLOW;
    }
    // -0.3 rounds to -0.0, which is not below zero, so it becomes 0 even for unsigned targets.
    if (r < 0) {
        return ToIntegerFromSigned(out, vt, static_cast<int64_t>(r));
    }
    return ToIntegerFromUnsigned(out, vt, static_cast<uint64_t>(r));
}

HRESULT ToReal(VARIANT& out, VARTYPE vt, double d)
{
    if (vt == VT_R4) {
        // A finite value too large for a float is an overflow instead of turning into infinity;
        // infinities and NaN pass through.
        if (std::isfinite(d) && std::fabs(d) > 3.402823466e38) {
            return DISP_E_OVERFLOW;
        }
        out.vt = VT_R4;
        out.fltVal = static_cast<float>(d);
        return S_OK;
    }
    out.vt = vt;
    // Serves VT_R8 and VT_DATE alike, relying on date and dblVal sharing storage in the variant.
    out.dblVal = d;
    return S_OK;
}

std::string_view Trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Only a is folded, and only its ASCII letters, so b must be given in lower case.
bool EqualsNoCase(std::string_view a, const char* b)
{
    if (a.size() != std::strlen(b)) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != b[i]) {
            return false;
        }
    }
    return true;
}

// Days from 1970-01-01 of a Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the end. 1970-01-01 falls in year
    // 1969: era 4, year 369 of the era, day 306 of the year, day 135080 of the era, and 4 * 146097
    // + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted to round down, and yoe stays
    // within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil. Day 0 becomes day 135080 of era 4, which gives year 369, day 306 and
// month index 10, hence January 1; January and February then move to the next calendar year, 1970.
void CivilFromDays(int64_t z, int& year, unsigned& month, unsigned& day)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the year; without this,
    // days late in the era would land in a later year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

// Day zero of a VT_DATE, 25569 days before 1970-01-01.
const int64_t kDateEpoch = DaysFromCivil(1899, 12, 30);

// "YYYY-MM-DD[ HH:MM:SS]"
bool ParseDate(std::string_view s, double& date)
{
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    char tail = 0;
    const std::string text(s);
    // The %c catches text after the seconds by raising the count to 7. Only a bare date (3 fields)
    // or a date with full time (6) passes, so "2024-01-05 10:30" with 5 is refused.
    const int n = std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &se, &tail);
    if (!(n == 3 || n == 6) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) {
        return false;
    }
    // sscanf also stops at 3 when junk follows the day, and it accepts one-digit fields as in
    // 2024-1-5; the length of ten rules out both.
    if (n == 3 && text.size() != 10) {
        return false;
    }
    int cy = 0;
    unsigned cm = 0;
    unsigned cd = 0;
    const int64_t days = DaysFromCivil(y, mo, d);
    // A day past the end of its month rolls over on the way back: 2023-04-31 returns as May 1 and
    // is refused.
    CivilFromDays(days, cy, cm, cd);
    if (cm != mo || cd != d) {
        return false;
    }
    const double whole = static_cast<double>(days - kDateEpoch);
    // Before day zero the time still counts forward but carries the sign of the day: 1899-12-29
    // 06:00:00 is -1.25, not -0.75.
    const double fraction = (h * 3600.0 + mi * 60.0 + se) / 86400.0;
    date = whole >= 0 ? whole + fraction : whole - fraction;
    return true;
}

std::string DateText(double date)
{
    // The day is cut toward zero and the time read as a magnitude, matching ParseDate: -1.25 gives
    // day -1 and 21600 seconds, so 1899-12-29 06:00:00.
    double whole = std::trunc(date);
    auto seconds = static_cast<int64_t>(std::llround(std::fabs(date - whole) * 86400.0));
    if (seconds >= 86400) {
        seconds -= 86400;
        whole += date < 0 ? -1.0 : 1.0;
    }
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    CivilFromDays(static_cast<int64_t>(whole) + kDateEpoch, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", y, m, d, static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return buf;
}

// out must own nothing yet, since its old contents are overwritten, not freed.
HRESULT NewText(VARIANT& out, const std::string& text)
{
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (b == nullptr) {
        return E_OUTOFMEMORY;
    }
    out.vt = VT_BSTR;
    out.bstrVal = b;
    return S_OK;
}

HRESULT ToText(VARIANT& out, const VARIANT& src, USHORT flags)
{
    char buf[64];
    switch (src.vt) {
    case VT_EMPTY:
        return NewText(out, "");
    case VT_BOOL:
        if ((flags & VARIANT_ALPHABOOL) != 0) {
            return NewText(out, src.boolVal != 0 ? "True" : "False");
        }
        return NewText(out, src.boolVal != 0 ? "-1" : "0");
    case VT_R4:
        // Seven significant digits hide the noise of widening, so 0.1f prints as 0.1.
        std::snprintf(buf, sizeof buf, "%.7G", static_cast<double>(src.fltVal));
        return NewText(out, buf);
    case VT_R8: {
        // The shortest text that reads back to the same double, so that values written
        // into documents survive a reload.
        const auto written = std::to_chars(buf, buf + sizeof buf, src.dblVal);
        // std::to_chars writes a small e in exponents; this gives 1E+20, in line with the %G used
        // for VT_R4.
        for (char* p = buf; p != written.ptr; ++p) {
            *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        }
        return NewText(out, std::string(buf, written.ptr));
    }
    case VT_DATE:
        return NewText(out, DateText(src.date));
    case VT_UI8:
        return NewText(out, std::to_string(src.ullVal));
    default:
        if (IsInteger(src.vt)) {
            return NewText(out, std::to_string(IntegerOf(src)));
        }
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT FromText(VARIANT& out, std::string_view raw, VARTYPE vt)
{
    const std::string_view s = Trimmed(raw);
    // Text other than true or false goes on to be read as a number, so "2" is true and "abc" a
    // type mismatch.
    if (vt == VT_BOOL) {
        if (EqualsNoCase(s, "true")) {
            out.vt = VT_BOOL;
            out.boolVal = VARIANT_TRUE;
            return S_OK;
        }
        if (EqualsNoCase(s, "false")) {
            out.vt = VT_BOOL;
            out.boolVal = VARIANT_FALSE;
            return S_OK;
        }
    }
    // Text that is not a date may still be a day number: "1.5" becomes noon on 1899-12-31.
    if (vt == VT_DATE) {
        double date = 0.0;
        if (ParseDate(s, date)) {
            out.vt = VT_DATE;
            out.date = date;
            return S_OK;
        }
    }
    if (s.empty()) {
        return DISP_E_TYPEMISMATCH;
    }
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    // std::from_chars accepts a minus sign but no plus.
    if (*begin == '+') {
        ++begin;
    }
    if (IsInteger(vt)) {
        // Exact for whole numbers of any width; anything else goes through double.
        int64_t sv = 0;
        // Signed is tried first, then unsigned for values above INT64_MAX, so
        // "18446744073709551615" reaches VT_UI8 without loss. "2.5" stops at the point, matches
        // neither and is rounded to 2 further down.
        auto [p, ec] = std::from_chars(begin, end, sv);
        if (ec == std::errc() && p == end) {
            return ToIntegerFromSigned(out, vt, sv);
        }
        uint64_t uv = 0;
        auto [q, ec2] = std::from_chars(begin, end, uv);
        if (ec2 == std::errc() && q == end) {
            return ToIntegerFromUnsigned(out, vt, uv);
        }
        if (ec == std::errc::result_out_of_range || ec2 == std::errc::result_out_of_range) {
            return DISP_E_OVERFLOW;
        }
    }
    double d = 0.0;
    auto [p, ec] = std::from_chars(begin, end, d);
    if (ec == std::errc::result_out_of_range) {
        return DISP_E_OVERFLOW;
    }
    // std::from_chars reads "inf" and "nan" as numbers; here they count as bad text.
    if (ec != std::errc() || p != end || !std::isfinite(d)) {
        return DISP_E_TYPEMISMATCH;
    }
    if (IsInteger(vt)) {
        return ToIntegerFromReal(out, vt, d);
    }
    if (vt == VT_BOOL) {
        out.vt = VT_BOOL;
        out.boolVal = d != 0.0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    return ToReal(out, vt, d);
}

// Array types are missing here, so VariantChangeType takes them only when source and target types
// match and the value is just copied.
bool IsTarget(VARTYPE vt)
{
    return vt == VT_EMPTY || vt == VT_NULL || vt == VT_BOOL || vt == VT_BSTR || IsInteger(vt) || IsReal(vt) ||
           vt == VT_UNKNOWN || vt == VT_DISPATCH;
}

// Expects an initialised out. The order of the tests matters: the numeric paths at the end rely on
// null, array, interface, text and empty sources having been dealt with.
HRESULT Convert(VARIANT& out, const VARIANT& src, USHORT flags, VARTYPE vt)
{
    if (src.vt == vt) {
        return VariantCopy(&out, &src);
    }
    // Stands ahead of the VT_NULL test, so a null can still be turned into VT_EMPTY.
    if (vt == VT_EMPTY) {
        out.vt = VT_EMPTY;
        return S_OK;
    }
    if (src.vt == VT_NULL || vt == VT_NULL) {
        return DISP_E_TYPEMISMATCH;
    }
    if ((src.vt & VT_ARRAY) != 0 || (vt & VT_ARRAY) != 0) {
        return DISP_E_TYPEMISMATCH;
    }
    if (src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH || vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if ((src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) || (vt != VT_UNKNOWN && vt != VT_DISPATCH)) {
            return DISP_E_TYPEMISMATCH;
        }
        if (src.punkVal == nullptr) {
            out.vt = vt;
            out.punkVal = nullptr;
            return S_OK;
        }
        void* p = nullptr;
        const HRESULT hr = src.punkVal->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p);
        if (FAILED(hr)) {
            // A missing interface is reported as a type mismatch; other failures pass through
            // unchanged.
            return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
        }
        out.vt = vt;
        out.punkVal = static_cast<IUnknown*>(p);
        return S_OK;
    }
    if (vt == VT_BSTR) {
        return ToText(out, src, flags);
    }
    if (src.vt == VT_BSTR) {
        // SysStringLen gives 0 for a null string, which is thus treated as empty text.
        return FromText(out, std::string_view(src.bstrVal != nullptr ? src.bstrVal : "", SysStringLen(src.bstrVal)),
                        vt);
    }
    if (src.vt == VT_EMPTY) {
        if (vt == VT_BOOL) {
            out.vt = VT_BOOL;
            out.boolVal = VARIANT_FALSE;
            return S_OK;
        }
        if (IsInteger(vt)) {
            return ToIntegerFromSigned(out, vt, 0);
        }
        return ToReal(out, vt, 0.0);
    }
    if (vt == VT_BOOL) {
        out.vt = VT_BOOL;
        out.boolVal = RealOf(src) != 0.0 || (src.vt == VT_UI8 && src.ullVal != 0) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    if (IsInteger(vt)) {
        if (IsReal(src.vt)) {
            return ToIntegerFromReal(out, vt, RealOf(src));
        }
        if (src.vt == VT_UI8) {
            return ToIntegerFromUnsigned(out, vt, src.ullVal);
        }
        return ToIntegerFromSigned(out, vt, IntegerOf(src));
    }
    return ToReal(out, vt, RealOf(src));
}

} // namespace

HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt)
{
    if (pvargDest == nullptr || pvarSrc == nullptr) {
        return E_INVALIDARG;
    }
    if (!IsTarget(vt) && vt != pvarSrc->vt) {
        return DISP_E_BADVARTYPE;
    }
    // Built aside, so a failed conversion leaves the destination untouched.
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = Convert(result, *pvarSrc, wFlags, vt);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    // The source may be the destination: clear it only once the result stands.
    const HRESULT cleared = VariantClear(pvargDest);
    // The destination could not be emptied, for instance because its array is locked, so the new
    // value is dropped.
    if (FAILED(cleared)) {
        VariantClear(&result);
        return cleared;
    }
    *pvargDest = result;
    return S_OK;
}
