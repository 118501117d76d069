// Records the system-log entries written while the object lives, in place of the
// system-log server.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SystemLogEntry
{
    int32_t priority;
    std::string source;
    int32_t eventCode;
    std::string text;
    std::string computer;
    std::string target;
};

class SystemLogCapture
{
public:
    SystemLogCapture();
    ~SystemLogCapture();
    SystemLogCapture(const SystemLogCapture&) = delete;
    SystemLogCapture& operator=(const SystemLogCapture&) = delete;

    std::vector<SystemLogEntry> Entries() const;
    void Clear();

    struct Shared
    {
        mutable std::mutex lock;
        std::vector<SystemLogEntry> entries;
    };

private:
    std::shared_ptr<Shared> shared_;
    unsigned long cookie_;
};
