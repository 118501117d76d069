/*
 * Runs a translator plug-in from the host's side. Both constructors end with three non-null entry
 * points or throw. Process and ProcessRaw go into the plug-in, which comes back through Callback
 * into Answer; there the packet is recorded and the next script step picks the reply. The records
 * and the script carry over from one call to the next.
 */
#include "PluginHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace plughost
{

PluginHost::PluginHost(const std::string& path)
{
    // RTLD_NOW makes an unresolved symbol fail here and not in a later call; RTLD_LOCAL keeps the
    // symbols away from libraries loaded afterwards.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char* text = dlerror();
        throw std::runtime_error(text != nullptr ? text : "dlopen failed");
    }
    init_ = reinterpret_cast<BoolFunction>(dlsym(library_, "Init"));
    terminate_ = reinterpret_cast<BoolFunction>(dlsym(library_, "Terminate"));
    process_ = reinterpret_cast<ProcessFunction>(dlsym(library_, "Process"));
    if (init_ == nullptr || terminate_ == nullptr || process_ == nullptr) {
        // The destructor does not run when a constructor throws, so the handle is closed here.
        dlclose(library_);
        throw std::runtime_error("the library lacks Init, Process or Terminate");
    }
}

PluginHost::PluginHost(const EntryPoints& entries)
    : init_(entries.init), terminate_(entries.terminate), process_(entries.process)
{
    if (init_ == nullptr || terminate_ == nullptr || process_ == nullptr) {
        throw std::invalid_argument("an entry point is missing");
    }
}

PluginHost::~PluginHost()
{
    if (library_ != nullptr) {
        dlclose(library_);
    }
}

bool PluginHost::Init()
{
    return init_();
}

bool PluginHost::Terminate()
{
    return terminate_();
}

void* PluginHost::Symbol(const char* name) const
{
    return library_ != nullptr ? dlsym(library_, name) : nullptr;
}

PluginHost::Result PluginHost::Process(const Bytes& request, uint32_t capacity, bool withBuffer, bool withLength)
{
    Result result;
    // The fill lets a caller tell bytes the plug-in wrote from bytes it left alone.
    result.response.assign(capacity, 0xEE);
    result.length = capacity;
    result.ok = process_(this, request.data(), static_cast<int32_t>(request.size()),
                         withBuffer ? result.response.data() : nullptr, withLength ? &result.length : nullptr,
                         &PluginHost::Callback);
    return result;
}

bool PluginHost::ProcessRaw(const uint8_t* request, int32_t length, uint8_t* response, uint32_t* responseLength)
{
    return process_(this, request, length, response, responseLength, &PluginHost::Callback);
}

bool PluginHost::ProcessWith(void* context, const uint8_t* request, int32_t length, uint8_t* response,
                             uint32_t* responseLength, HostFunction callback)
{
    return process_(context, request, length, response, responseLength, callback);
}

// The context must be the `this` that Process and ProcessRaw pass.
void PluginHost::Callback(void* context, const uint8_t* packet, uint32_t length, uint8_t* reply, uint32_t* replyLength)
{
    static_cast<PluginHost*>(context)->Answer(packet, length, reply, replyLength);
}

void PluginHost::Answer(const uint8_t* packet, uint32_t length, uint8_t* reply, uint32_t* replyLength)
{
    packets.emplace_back(packet, packet + length);
    // The length holds the room on entry and the reply's size on return. It is read first and then
    // zeroed, so a plain early return means silence.
    const uint32_t capacity = *replyLength;
    capacities.push_back(capacity);
    *replyLength = 0;
    const std::optional<HostHeader> request = HostHeader::Read(packet, length);
    if (!request) {
        return;
    }
    device.requests.push_back(request->payload);
    // A copy, because pop_front would leave a reference dangling.
    const ScriptStep step = device.script.empty() ? ScriptStep::Normal() : device.script.front();
    if (!device.script.empty()) {
        device.script.pop_front();
    }
    // Starting from the request echoes its address, ids and flags.
    HostHeader answer = *request;
    answer.status = 0;
    switch (step.kind) {
    case ScriptStep::Answer:
        answer.payload = (answerer != nullptr ? answerer : &device)->Answer(request->payload);
        if (answer.payload.empty()) {
            return;
        }
        break;
    case ScriptStep::Exception:
        // Function 0x03 with code 2 gives 83 02.
        answer.payload = {static_cast<uint8_t>(request->payload.empty() ? 0x80 : request->payload[0] | 0x80),
                          static_cast<uint8_t>(step.value)};
        break;
    case ScriptStep::HostStatus:
        answer.status = step.value;
        answer.payload.clear();
        break;
    case ScriptStep::Silence:
        return;
    // Claims one byte more than the room and writes nothing.
    case ScriptStep::Oversize:
        *replyLength = capacity + 1;
        return;
    }
    // Bit 0: no reply wanted (a broadcast has it too).
    if ((request->flags & 0x01) != 0 || reply == nullptr) {
        return;
    }
    const Bytes bytes = answer.Write();
    // A long reply is cut, not refused: 36 bytes into 32 leave the header without its payload, and
    // no room at all looks like silence.
    const uint32_t written = static_cast<uint32_t>(std::min<size_t>(bytes.size(), capacity));
    std::memcpy(reply, bytes.data(), written);
    *replyLength = written;
}

} // namespace plughost
