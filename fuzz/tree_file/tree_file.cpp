// Arbitrary bytes as a device's tree file, through the plug-in's loader: the XML tree
// form in either schema, a framework file and plain tree text. Only the loader's own
// message may come out; a list that comes back holds what it says.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include <com.h>
#include <msxml.h>

#include "kyr/objects/KYRObj.h"
#include "meterbridge/maps/XMLKYRTree.h"
#include "tools/utils/QOXmsg.h"

namespace
{

// The loader tells a framework file by its name: one file of each kind.
std::string TempPath(const char* suffix)
{
    return "/tmp/qel_fuzz_tree_file_" + std::to_string(getpid()) + suffix;
}

void LoadFrom(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    if (size != 0 && std::fwrite(data, 1, size, file) != size) {
        std::abort();
    }
    std::fclose(file);
    try {
        std::unique_ptr<ObjList> list(LoadXMLKYRTree(QOString(path.c_str())));
        if (list) {
            for (const auto& [handle, object] : *list) {
                if (object == nullptr || object->handle != handle) {
                    std::abort();
                }
            }
        }
    } catch (const QOXmsg&) {
    }
    std::remove(path.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = (CoInitializeEx(nullptr, COINIT_MULTITHREADED), true);
    (void)initialised;
    LoadFrom(TempPath(".xml"), data, size);
    LoadFrom(TempPath(".fwn"), data, size);
    return 0;
}
