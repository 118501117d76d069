#include "meterbridge/devices/DeviceFiles.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <windows.h>

#include "tools/utils/VantoroDirectories.h"

namespace devices_detail
{

std::string PluginFolder(const std::string& sub)
{
    std::string folder(VantoroDirectories::Instance().GetDirectoryA().View());
    folder += "/";
    folder += sub;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

bool ReplaceFile(const std::string& path, const std::function<bool(const std::string& temporary)>& writer)
{
    static std::atomic<uint32_t> serial{0};
    char suffix[48];
    std::snprintf(suffix, sizeof(suffix), ".%lu.%u.tmp", static_cast<unsigned long>(GetCurrentThreadId()),
                  serial.fetch_add(1));
    const std::string temporary = path + suffix;
    std::error_code error;
    bool written = false;
    try {
        written = writer(temporary);
    } catch (...) {
        std::filesystem::remove(temporary, error);
        throw;
    }
    if (written) {
        std::filesystem::rename(temporary, path, error);
        if (!error) {
            return true;
        }
    }
    std::filesystem::remove(temporary, error);
    return false;
}

uint16_t Crc16Modbus(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

} // namespace devices_detail
