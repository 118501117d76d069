/*
 * Holds the file and byte-level helpers for the binary device files. ReplaceFile has a callback
 * write a temporary file and then renames it over the target, while ReadWholeFile loads a file
 * only when its size lies within the caller's limits. The CRC and the double conversions work on
 * plain buffers and keep no state.
 */
#include "meterbridge/devices/DeviceFiles.h"

#include <atomic>
#include <cstdio>
#include <cstring>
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
    // The thread id and a process-wide counter keep two concurrent writers of the same path apart:
    // the third call, made on thread 1234 for a.bin, writes a.bin.1234.2.tmp.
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
        // A throwing writer must not leave its partial temporary file behind, so it is removed
        // before the exception goes on.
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
    // Empty input skips the loop and yields the initial value 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

void PutDouble(uint8_t* at, double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    // Lowest byte first: 1.0 has the bits 0x3FF0000000000000 and is stored as 00 00 00 00 00 00 F0
    // 3F.
    for (int i = 0; i < 8; ++i) {
        at[i] = uint8_t(bits >> (8 * i));
    }
}

double GetDouble(const uint8_t* at)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits |= uint64_t(at[i]) << (8 * i);
    }
    double value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

ReadResult ReadWholeFile(const std::string& path, size_t minimum, size_t maximum, std::string& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return ReadResult::CannotOpen;
    }
    ReadResult result = ReadResult::Read;
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
    }
    // Both limits are inclusive and are checked before the buffer grows. A failed seek or tell
    // leaves size at -1 and also ends as BadSize, with bytes untouched.
    if (size < 0 || size_t(size) < minimum || size_t(size) > maximum) {
        result = ReadResult::BadSize;
    } else {
        bytes.assign(size_t(size), '\0');
        std::rewind(file);
        if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            result = ReadResult::ShortRead;
        }
    }
    std::fclose(file);
    return result;
}

} // namespace devices_detail
