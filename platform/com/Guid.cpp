/*
 * Converts GUIDs to and from the braced text form, with upper-case hex digits on output and either
 * case on input. The COM functions at the end wrap GuidToText and GuidFromText and turn their
 * results into lengths or HRESULTs.
 */
#include "com/guid.h"

#include <cstdio>
#include <cstring>

namespace
{

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads exactly the given number of digits, shifting 4 bits for each: "1F" gives 1 * 16 + 15 = 31.
// p moves on only if all were valid.
bool ReadHex(const char*& p, int digits, uint64_t& out)
{
    out = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = HexDigit(p[i]);
        if (d < 0) {
            return false;
        }
        out = out << 4 | static_cast<uint64_t>(d);
    }
    p += digits;
    return true;
}

} // namespace

std::string GuidToText(REFGUID g)
{
    // The text has 38 characters and a NUL, so 39 bytes are used.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

bool GuidFromText(const char* text, GUID* guid)
{
    // 32 digits, 4 dashes and 2 braces make 38; checking this first keeps the reads below inside
    // the text. The target is written only after the whole text has been accepted.
    if (text == nullptr || guid == nullptr || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}') {
        return false;
    }
    const char* p = text + 1;
    uint64_t v = 0;
    GUID g{};
    if (!ReadHex(p, 8, v) || *p++ != '-') {
        return false;
    }
    g.Data1 = static_cast<DWORD>(v);
    if (!ReadHex(p, 4, v) || *p++ != '-') {
        return false;
    }
    g.Data2 = static_cast<WORD>(v);
    if (!ReadHex(p, 4, v) || *p++ != '-') {
        return false;
    }
    g.Data3 = static_cast<WORD>(v);
    for (int i = 0; i < 8; ++i) {
        // The last dash comes after the second of the eight bytes.
        if (i == 2 && *p++ != '-') {
            return false;
        }
        if (!ReadHex(p, 2, v)) {
            return false;
        }
        g.Data4[i] = static_cast<BYTE>(v);
    }
    *guid = g;
    return true;
}

// Returns the characters written including the NUL, 39, or 0 with nothing written if the buffer is
// null or too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    const std::string text = GuidToText(rguid);
    if (lpsz == nullptr || cchMax < static_cast<int>(text.size()) + 1) {
        return 0;
    }
    std::memcpy(lpsz, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size()) + 1;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (pclsid == nullptr) {
        return E_INVALIDARG;
    }
    return GuidFromText(lpsz, pclsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid)
{
    if (lpiid == nullptr) {
        return E_INVALIDARG;
    }
    // Badly formed text gives E_INVALIDARG here, but CO_E_CLASSSTRING from CLSIDFromString.
    return GuidFromText(lpsz, lpiid) ? S_OK : E_INVALIDARG;
}
