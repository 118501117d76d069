// Arbitrary bytes as a connection string (settings and tree files hold them): only the
// parser's own E_FAIL may come out, and the items read, written again with braces,
// read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <com.h>

#include "ado/ConnectionString.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_connection_string: %s\n", what);
        std::abort();
    }
}

std::string Braced(const std::string& value)
{
    std::string out = "{";
    for (const char c : value) {
        out += c;
        if (c == '}') {
            out += '}';
        }
    }
    return out + "}";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Ado::ConnectionString parsed;
    try {
        parsed = Ado::ConnectionString::Parse(text);
    } catch (const _com_error& e) {
        Check(e.Error() == E_FAIL, "a refusal other than E_FAIL");
        Check(std::strncmp(e.Description(), "Connection string: item ", 24) == 0, "a refusal without its item");
        return 0;
    }
    std::string written;
    for (const Ado::ConnectionItem& item : parsed.Items()) {
        Check(!item.key.empty(), "an empty key");
        Check(item.key.find_first_of(";=") == std::string::npos, "a key holding a separator");
        const char first = item.key.front();
        const char last = item.key.back();
        Check(first != ' ' && first != '\t' && first != '\r' && first != '\n', "a key with leading blanks");
        Check(last != ' ' && last != '\t' && last != '\r' && last != '\n', "a key with trailing blanks");
        const std::string* found = parsed.Find(item.key);
        Check(found != nullptr, "a key that Find misses");
        written += item.key + "=" + Braced(item.value) + ";";
    }
    if (!parsed.Items().empty()) {
        Check(parsed.Find(parsed.Items().back().key) == &parsed.Items().back().value, "the last item does not win");
    }
    const Ado::ConnectionString again = Ado::ConnectionString::Parse(written);
    Check(again.Items().size() == parsed.Items().size(), "written items read back to another count");
    for (size_t i = 0; i < again.Items().size(); ++i) {
        Check(again.Items()[i].key == parsed.Items()[i].key, "a key reads back changed");
        Check(again.Items()[i].value == parsed.Items()[i].value, "a value reads back changed");
    }
    return 0;
}
