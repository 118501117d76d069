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

} // namespace devices_detail
