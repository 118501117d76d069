// A host of the translator plug-in for tests: loads the shared library with dlopen,
// calls its exports, and answers its callback from a scripted Modbus device,
// recording every packet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostHeader.h"
#include "ScriptedModbusDevice.h"

namespace plughost
{

class PluginHost
{
public:
    using BoolFunction = bool (*)();
    using HostCallback = void (*)(void*, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    using ProcessFunction = bool (*)(void*, const uint8_t*, int32_t, uint8_t*, uint32_t*, HostCallback);

    // The entry points of a plug-in linked into the program itself.
    struct EntryPoints
    {
        BoolFunction init;
        BoolFunction terminate;
        ProcessFunction process;
    };

    // Throws std::runtime_error with the loader's text when the library does not
    // load or lacks an export.
    explicit PluginHost(const std::string& path);
    // Throws std::invalid_argument when an entry point is null.
    explicit PluginHost(const EntryPoints& entries);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    bool Init();
    bool Terminate();

    struct Result
    {
        bool ok = false;
        // The response length after the call (the capacity when unchanged).
        uint32_t length = 0;
        Bytes response;
    };
    // Null buffer or length when asked; the response holds the whole buffer.
    Result Process(const Bytes& request, uint32_t capacity, bool withBuffer = true, bool withLength = true);
    // The raw form, for requests no host would send.
    bool ProcessRaw(const uint8_t* request, int32_t length, uint8_t* response, uint32_t* responseLength);

    // The same with a host of the caller's: its context and callback, not the
    // scripted device (nothing is recorded).
    using HostFunction = void (*)(void*, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    bool ProcessWith(void* context, const uint8_t* request, int32_t length, uint8_t* response, uint32_t* responseLength,
                     HostFunction callback);

    // Finds a symbol the library exports, or null.
    void* Symbol(const char* name) const;

    ScriptedModbusDevice device;
    // Answers the requests the script lets through; the device's bank when null.
    ModbusAnswerer* answerer = nullptr;
    // Every packet the plug-in sent, byte for byte.
    std::vector<Bytes> packets;
    std::vector<uint32_t> capacities;

private:
    static void Callback(void* context, const uint8_t* packet, uint32_t length, uint8_t* reply, uint32_t* replyLength);
    void Answer(const uint8_t* packet, uint32_t length, uint8_t* reply, uint32_t* replyLength);

    void* library_ = nullptr;
    BoolFunction init_ = nullptr;
    BoolFunction terminate_ = nullptr;
    ProcessFunction process_ = nullptr;
};

} // namespace plughost
