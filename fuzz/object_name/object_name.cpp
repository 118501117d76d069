// Arbitrary bytes as an object's name ("<long name> <number>") and as a complete
// object handle ("0x<hex>@<node>") read from a stream. An accepted name formats back
// to a name that reads as the same module, and a handle read writes back to text
// that reads as the same handle.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "kyr/base/ClassTables.h"
#include "kyr/base/CompleteObjectHandle.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_object_name: %s\n", what);
        std::abort();
    }
}

void CheckName(const std::string& text)
{
    ObjectNameParts parts{};
    if (!ParseObjectName(text.c_str(), &parts)) {
        return;
    }
    Check(parts.moduleNumber != 0, "a name of module 0");
    ObjectNameBuffer formatted;
    Check(FormatModuleLongName(parts.classId, parts.moduleNumber, formatted), "an accepted name does not format");
    ObjectNameParts again{};
    Check(ParseObjectName(formatted, &again), "a formatted name is refused");
    Check(again.classId == parts.classId && again.moduleNumber == parts.moduleNumber,
          "a formatted name reads as another module");
}

void CheckHandle(const std::string& text, bool clearBase)
{
    std::istringstream in(text);
    if (clearBase) {
        in.unsetf(std::ios_base::basefield);
    }
    CompleteObjectHandle read;
    read.Read(in);
    if (in.fail()) {
        return;
    }
    std::ostringstream out;
    read.Write(out);
    std::istringstream back(out.str());
    back.unsetf(std::ios_base::basefield);
    CompleteObjectHandle again(7, "unchanged");
    again.Read(back);
    Check(!back.fail(), "a written handle does not read");
    Check(again == read, "a written handle reads as another handle");
    Check(again.Hash() == read.Hash(), "equal handles of other hashes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckName(text.substr(0, text.find('\0')));
    CheckHandle(text, false);
    CheckHandle(text, true);
    return 0;
}
