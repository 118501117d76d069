// BSTR allocation: [32-bit byte count][bytes][NUL], the BSTR pointing at the bytes.
#include "com/bstr.h"

#include <cstdlib>
#include <cstring>

namespace
{

constexpr size_t kPrefix = sizeof(uint32_t);

uint32_t* PrefixOf(BSTR s)
{
    return reinterpret_cast<uint32_t*>(s - kPrefix);
}

} // namespace

BSTR SysAllocString(const OLECHAR* psz)
{
    if (psz == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(psz);
    // The prefix has 32 bits, so the cast below would cut a longer length.
    if (length > 0xFFFFFFFFu) {
        return nullptr;
    }
    return SysAllocStringLen(psz, static_cast<UINT>(length));
}

// The NUL is allocated but not counted: "abc" takes 4 + 3 + 1 = 8 bytes and stores 3. A null pch
// gives len zero bytes.
BSTR SysAllocStringLen(const OLECHAR* pch, UINT len)
{
    char* block = static_cast<char*>(std::malloc(kPrefix + size_t{len} + 1));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &len, kPrefix);
    BSTR s = block + kPrefix;
    if (pch != nullptr) {
        std::memcpy(s, pch, len);
    } else {
        std::memset(s, 0, len);
    }
    s[len] = '\0';
    return s;
}

void SysFreeString(BSTR bstrString)
{
    if (bstrString != nullptr) {
        // malloc returned the prefix address, so that is what must be freed, not the BSTR itself.
        std::free(PrefixOf(bstrString));
    }
}

UINT SysStringLen(BSTR pbstr)
{
    if (pbstr == nullptr) {
        return 0;
    }
    uint32_t length;
    // The stored count, unlike strlen, also covers text after an embedded NUL.
    std::memcpy(&length, PrefixOf(pbstr), kPrefix);
    return length;
}
