// The record position of every recorder, kept in "log_position.dat" in the logs folder
// so that positions continue after a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <windows.h>

#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/maps/PluginOutput.h"
#include "tools/utils/QOString.h"

class LogBuffer::LogPosition
{
public:
    static constexpr uint32_t kMagic = 0x3CEB762F;
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kMaximumFileSize = 8000000;

    // Reads the file of the folder (which ends in "/").
    explicit LogPosition(const QOString& folder);
    ~LogPosition();
    LogPosition(const LogPosition&) = delete;
    LogPosition& operator=(const LogPosition&) = delete;

    void SetPosition(uint64_t key, uint32_t position);
    // 0 when absent.
    uint32_t GetPosition(uint64_t key);
    // Nothing when the table is empty.
    void WritePositionFile();
    void ReadPositionFile();
    // A whole file's bytes; false (with its trace line) when they are refused.
    bool ProcessBody(const uint8_t* buffer, size_t length);

    QOString FilePath() const;
    size_t Entries();

    // Created disabled.
    Diagnostic::Trace trace{"LOGPOS"};

private:
    void Report(const char* text);

    QOString folder_;
    // The keys in insertion order, which the file keeps.
    std::unordered_map<uint64_t, size_t> index_;
    std::vector<std::pair<uint64_t, uint32_t>> positions_;
    CRITICAL_SECTION lock_;
};
