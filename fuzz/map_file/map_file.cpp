// Arbitrary bytes as a device's map file, through the map reader into a fresh map.
// Only the readers' own messages (parse errors and the COM failures they turn into
// messages) may come out; a map that comes back holds an entry under each handle.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <com.h>
#include <msxml.h>

#include "meterbridge/maps/MapFile.h"
#include "tools/utils/QOXmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = (CoInitializeEx(nullptr, COINIT_MULTITHREADED), true);
    (void)initialised;
    const std::string path = "/tmp/qel_fuzz_map_file_" + std::to_string(getpid()) + ".xml";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    if (size != 0 && std::fwrite(data, 1, size, file) != size) {
        std::abort();
    }
    std::fclose(file);
    try {
        IRefPtr<TranslationMap> map = ReadMapFile(QOString(path.c_str()));
        ReadHold hold(map->Lock());
        for (const auto& slot : map->Entries()) {
            if (slot.value == nullptr || slot.value->KYRHandle != slot.key) {
                std::abort();
            }
        }
    } catch (const QOXmsg&) {
    }
    std::remove(path.c_str());
    return 0;
}
