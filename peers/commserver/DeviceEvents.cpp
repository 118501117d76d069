/*
 * Keeps the last known state of devices and writes an event when that state changes. Reached and
 * Lost find the device's row in the network directory and hand it to Note, which compares and
 * stores the state under lock_ and writes after letting it go.
 */
#include "DeviceEvents.h"

#include <iostream>

#include "network/NOM.h"
#include "tools/utils/SystemLog.h"

namespace commserver
{

namespace
{

template <class Key>
bool Find(const Key& key, NOMDevice& device)
{
    try {
        return NOM::Instance()->FindDevice(key, device);
    } catch (...) {
        // No directory: no device to speak of.
        return false;
    }
}

} // namespace

DeviceEvents& DeviceEvents::Instance()
{
    // Allocated and not deleted, so threads still running while the process exits find a live
    // object.
    static DeviceEvents* const events = new DeviceEvents;
    return *events;
}

void DeviceEvents::Reached(const std::string& name)
{
    NOMDevice device;
    if (Find(QOString(name), device)) {
        Note(device, true, {});
    }
}

void DeviceEvents::Reached(uint16_t deviceId)
{
    // Every good answer comes here: one already on line needs no look-up in the directory.
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = online_.find(int32_t(deviceId));
        if (it != online_.end() && it->second) {
            return;
        }
    }
    // The look-up runs without lock_, so Note compares the state again.
    NOMDevice device;
    if (Find(int32_t(deviceId), device)) {
        Note(device, true, {});
    }
}

void DeviceEvents::Lost(const std::string& name, const std::string& why)
{
    NOMDevice device;
    if (Find(QOString(name), device)) {
        Note(device, false, why);
    }
}

void DeviceEvents::Lost(uint16_t deviceId, const std::string& why)
{
    NOMDevice device;
    if (Find(int32_t(deviceId), device)) {
        Note(device, false, why);
    }
}

void DeviceEvents::Note(const NOMDevice& device, bool online, const std::string& why)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // With no entry yet, Lost counts as a change and is written, while Reached just stores
        // true; after that, a repeated state returns early.
        const auto it = online_.find(device.ID);
        // Only a change is an event, and a first answer is none.
        const bool change = it == online_.end() ? !online : it->second != online;
        online_[device.ID] = online;
        if (!change) {
            return;
        }
    }
    const std::string name(device.Name.View());
    const std::string text = online ? "Device " + name + " is on line" : "Device " + name + " is off line: " + why;
    std::cout << text << std::endl;
    // The text goes in as an argument, so a percent sign in a device's name is not read as a
    // format.
    WriteSystemLog(online ? device.OnlineEventPriority : device.OfflineEventPriority, device.Name, LogEventCode::Common,
                   SLMessage("%s", text.c_str()), QOString(), QOString());
}

} // namespace commserver
