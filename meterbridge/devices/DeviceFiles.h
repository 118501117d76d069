// File helpers shared by the value cache, the log buffer and its recorders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace devices_detail
{

// The installation's base folder + "/" + sub (which ends in "/"), created when
// missing (a failure is left to the first file operation).
std::string PluginFolder(const std::string& sub);

// Writes the file through a temporary file in the same folder, renamed over the old
// one, so a crash in mid-write leaves the old file whole. The writer is given the
// temporary path; false when the writer or the rename failed.
bool ReplaceFile(const std::string& path, const std::function<bool(const std::string& temporary)>& writer);

// CRC-16/MODBUS: initial value 0xFFFF, reflected polynomial 0xA001.
uint16_t Crc16Modbus(const uint8_t* data, size_t length);

// Big-endian integers and little-endian doubles, as the binary files hold them.
inline void PutU32(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
}
inline uint32_t GetU32(const uint8_t* at)
{
    return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | uint32_t(at[3]);
}
inline void PutU16(uint8_t* at, uint16_t value)
{
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}
inline uint16_t GetU16(const uint8_t* at)
{
    return uint16_t((at[0] << 8) | at[1]);
}
void PutDouble(uint8_t* at, double value);
double GetDouble(const uint8_t* at);

// The whole file, or false when it cannot be opened, or its size is below minimum or
// above maximum (nothing larger is ever read into memory).
enum class ReadResult
{
    Read,
    CannotOpen,
    BadSize,
    ShortRead,
};
ReadResult ReadWholeFile(const std::string& path, size_t minimum, size_t maximum, std::string& bytes);

} // namespace devices_detail
