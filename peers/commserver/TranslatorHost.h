// The communications server's host side of the translator plug-ins: frames for
// translated devices (devices whose type's translator row names a plug-in file) go
// to the plug-in's Process on a worker thread of the device, one call at a time per
// device; the plug-in's packets go to the device's Modbus TCP endpoint. Each plug-in
// file is loaded once and kept until this object ends: a worker may be inside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommServer.h"
#include "HostHeader.h"
#include "ModbusLink.h"

class NOMDevice;

namespace plughost
{
class PluginHost;
}

namespace commserver
{

class TranslatorHost
{
public:
    // The plug-in files are looked for in the program directory; allowRemote lets
    // endpoints other than this machine be reached.
    TranslatorHost(std::string programDirectory, bool allowRemote);
    ~TranslatorHost();
    TranslatorHost(const TranslatorHost&) = delete;
    TranslatorHost& operator=(const TranslatorHost&) = delete;

    // Loads the plug-in of every translated device of the directory (at start; later
    // ones are loaded with their first frame). Raises what the directory raises.
    void LoadPlugins();

    // The server's device handler: false when the destination is no translated device.
    bool Take(const CommServer::Frame& frame, uint32_t destination, CommServer::DeviceReply reply);

    // What the callback needs of a device.
    struct Route
    {
        uint16_t deviceId = 0;
        std::string endpoint; // the port's Address
        std::string unit; // the device's Address
        uint32_t timeoutMs = 0;
    };
    // Answers one packet of the plug-in (a whole host header and its PDU) into the
    // reply buffer; the route is the device's unless the packet names another that
    // `find` knows.
    void AnswerPacket(const Route& device, const std::function<std::optional<Route>(uint16_t)>& find,
                      const uint8_t* packet, uint32_t length, uint8_t* reply, uint32_t* replyLength);

private:
    struct Translator
    {
        int32_t id = 0;
        std::string name;
        std::string file; // upper-cased
        uint16_t protocol = 0;
    };
    struct Plugin
    {
        std::unique_ptr<plughost::PluginHost> host; // null when it did not load or Init failed
    };
    struct Job
    {
        CommServer::Frame frame;
        uint32_t destination = 0;
        CommServer::DeviceReply reply;
        Translator translator;
        Route route;
        Plugin* plugin = nullptr;
    };
    struct Worker
    {
        // A device's calls take turns, so one buffer of each kind serves them all.
        std::unique_ptr<uint8_t[]> response;
        plughost::Bytes request;
        std::thread thread;
        std::mutex lock;
        std::condition_variable wake;
        std::deque<Job> jobs;
        bool stop = false;
    };
    // What a device's frames need of the directory, as it was at generation (and the
    // translator table as loaded at loadedAt): looked up again once either moves.
    struct Known
    {
        uint64_t generation = 0;
        double loadedAt = 0;
        Translator translator;
        Route route;
        Plugin* plugin = nullptr;
    };
    struct Call
    {
        TranslatorHost* host;
        Route route;
    };

    void LoadTranslators();
    std::optional<Translator> TranslatorNamed(const std::string& name);
    Plugin* PluginFor(const std::string& file);
    void Run(Worker& worker);
    void Process(Worker& worker, Job& job);
    static void Callback(void* context, const uint8_t* packet, uint32_t length, uint8_t* reply, uint32_t* replyLength);
    std::optional<Route> RouteOf(uint16_t deviceId);
    static Route RouteOf(const NOMDevice& device);

    const std::string programDirectory_;
    ModbusLink link_;
    std::mutex lock_;
    std::vector<Translator> translators_;
    double loadedAt_ = -2.0;
    std::map<std::string, std::unique_ptr<Plugin>> plugins_;
    std::map<int32_t, std::unique_ptr<Worker>> workers_;
    std::map<int32_t, Known> known_;
};

} // namespace commserver
