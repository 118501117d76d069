// The devices' off-line and on-line events, as the communications server writes them:
// to the system log with the priorities of the device's row (OfflineEventPriority,
// OnlineEventPriority), its name as the source, and as a line on standard output. A
// device goes off line with its first failure and comes on line again with its next
// answer; a device never seen off line writes nothing when it answers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class NOMDevice;

namespace commserver
{

class DeviceEvents
{
public:
    // One for the process: the natively connected devices and the translated ones.
    static DeviceEvents& Instance();

    // By the device's name or ID in the network directory; a name or ID that is no
    // device there (a software node) writes nothing.
    void Reached(const std::string& name);
    void Reached(uint16_t deviceId);
    void Lost(const std::string& name, const std::string& why);
    void Lost(uint16_t deviceId, const std::string& why);

private:
    void Note(const NOMDevice& device, bool online, const std::string& why);

    std::mutex lock_;
    std::map<int32_t, bool> online_; // by device ID, once seen
};

} // namespace commserver
