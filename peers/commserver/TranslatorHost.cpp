/*
 * Carries messages from nodes to translator plug-ins, and the plug-ins' packets to the meters.
 * Take resolves the device under lock_ and queues a job; the device's worker thread runs Process,
 * which puts a host header before the message and calls the plug-in. During that call the plug-in
 * comes back through Callback to AnswerPacket, which does the exchange over link_ and fills the
 * plug-in's buffer. The plug-in's final reply is encoded again and returned through the job's
 * reply object. lock_ guards the translator table, plug-ins, workers and cached look-ups, and is
 * not held while a plug-in processes a message.
 */
#include "TranslatorHost.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "DeviceEvents.h"
#include "HostHeader.h"
#include "PluginHost.h"
#include "messaging/nmm_mesg.h"
#include "network/NOM.h"
#include "network/NetMessage.h"
#include "tools/utils/QOXmsg.h"

namespace commserver
{

namespace
{

// A reply holds at most one node message of the largest length a header carries.
constexpr uint32_t kHeaderBytes = 32;
// 32 + 65535 = 65567 bytes for each worker's response buffer.
constexpr uint32_t kResponseCapacity = kHeaderBytes + 0xFFFF;

std::string Upper(std::string text)
{
    // The lambda takes an unsigned char because toupper is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// NULL becomes an empty text; for the DLL column that marks a translator without a plug-in file,
// which TranslatorNamed passes over.
std::string FieldText(const _variant_t& value)
{
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) {
        return {};
    }
    const _bstr_t text(value);
    return std::string(static_cast<const char*>(text), text.length());
}

int32_t FieldNumber(const _variant_t& value)
{
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) {
        return 0;
    }
    return static_cast<int32_t>(static_cast<long>(value));
}

// Reads bytes in place.
class ByteSource : public std::streambuf
{
public:
    // setg wants non-const pointers, but the bytes are just read. Nothing is copied, so they must
    // outlive the stream.
    ByteSource(const uint8_t* bytes, size_t length)
    {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes));
        setg(begin, begin, begin + length);
    }
};

// Accepts a decimal number from 0 to 255. The limit of three digits keeps stoi from throwing;
// "300" gets past it and is refused by the range check.
std::optional<uint8_t> UnitOf(const std::string& address)
{
    if (address.empty() || address.size() > 3 || address.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int unit = std::stoi(address);
    return unit <= 255 ? std::optional<uint8_t>(uint8_t(unit)) : std::nullopt;
}

} // namespace

TranslatorHost::TranslatorHost(std::string programDirectory, bool allowRemote)
    : programDirectory_(std::move(programDirectory)), link_(allowRemote)
{
}

// The order matters: all workers are told to stop, then all are joined, and only then are the
// plug-ins terminated, since a worker may still be inside one. Telling them all first lets them
// finish side by side. Jobs still queued are discarded.
TranslatorHost::~TranslatorHost()
{
    for (auto& [id, worker] : workers_) {
        {
            // Set under the worker's lock, so a worker that has just tested its condition and is
            // about to sleep cannot miss the wake-up.
            std::lock_guard guard(worker->lock);
            worker->stop = true;
        }
        worker->wake.notify_all();
    }
    for (auto& [id, worker] : workers_) {
        worker->thread.join();
    }
    workers_.clear();
    for (auto& [file, plugin] : plugins_) {
        if (plugin->host) {
            plugin->host->Terminate();
        }
    }
    plugins_.clear();
}

// Under lock_. The table is read again after every refresh of the network directory.
void TranslatorHost::LoadTranslators()
{
    NOM* nom = NOM::Instance();
    nom->Refresh(false);
    const double refreshed = nom->GetLastRefresh();
    if (refreshed == loadedAt_) {
        return;
    }
    // Built aside and moved in after the last row. If reading raises an error, the old table and
    // loadedAt_ stay as they were, and the next call reads again.
    std::vector<Translator> loaded;
    _RecordsetPtr rows = nom->OpenRecordset("SELECT ID, Name, DLL, ProtocolID FROM Translator");
    while (!rows->GetEndOfFile()) {
        FieldsPtr fields = rows->GetFields();
        Translator translator;
        translator.id = FieldNumber(fields->GetItem(0L)->GetValue());
        translator.name = FieldText(fields->GetItem(1L)->GetValue());
        // Upper-cased so that rows spelling one file differently share a single key in plugins_.
        translator.file = Upper(FieldText(fields->GetItem(2L)->GetValue()));
        translator.protocol = static_cast<uint16_t>(FieldNumber(fields->GetItem(3L)->GetValue()));
        loaded.push_back(std::move(translator));
        rows->MoveNext();
    }
    translators_ = std::move(loaded);
    loadedAt_ = refreshed;
}

// Under lock_. Names compare without regard to case, as the database does.
std::optional<TranslatorHost::Translator> TranslatorHost::TranslatorNamed(const std::string& name)
{
    // A name whose rows have no file gives nothing, so Take declines its devices. The result is a
    // copy and outlasts a reload of the table.
    const std::string wanted = Upper(name);
    for (const Translator& translator : translators_) {
        if (Upper(translator.name) == wanted && !translator.file.empty()) {
            return translator;
        }
    }
    return std::nullopt;
}

// Under lock_. Loaded once; a file that fails stays failed and its devices get Naks.
TranslatorHost::Plugin* TranslatorHost::PluginFor(const std::string& file)
{
    // The result is not null even after a failure: the entry then has no host, which Process
    // tests. Entries are held by pointer and kept until the destructor has joined the workers, so
    // jobs may use the result without lock_.
    std::unique_ptr<Plugin>& plugin = plugins_[file];
    if (plugin) {
        return plugin.get();
    }
    plugin = std::make_unique<Plugin>();
    namespace fs = std::filesystem;
    std::string path;
    // With an error code the iterator does not throw: a directory that cannot be read ends the
    // loop and is reported as no such file.
    std::error_code error;
    for (fs::directory_iterator it(programDirectory_, error), end; !error && it != end; it.increment(error)) {
        // File names compare in upper case, so a row naming "meter.dll" finds "Meter.DLL" on a
        // case-sensitive file system too.
        if (Upper(it->path().filename().string()) == file) {
            path = it->path().string();
            break;
        }
    }
    if (path.empty()) {
        std::cerr << "commserver: translator plug-in " << file << ": no such file in " << programDirectory_
                  << std::endl;
        return plugin.get();
    }
    // Loading points the standard streams at the plug-in's event log; the server's
    // own output goes on where it went.
    std::streambuf* out = std::cout.rdbuf();
    std::streambuf* err = std::cerr.rdbuf();
    std::string failure;
    try {
        auto host = std::make_unique<plughost::PluginHost>(path);
        // The host is kept only when Init succeeds; otherwise it is destroyed at the end of this
        // block, while the streams are still redirected.
        if (host->Init()) {
            plugin->host = std::move(host);
        } else {
            failure = "Init failed";
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Put back before the failure is reported, so that the message reaches the server's own
    // standard error.
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    if (!failure.empty()) {
        std::cerr << "commserver: translator plug-in " << path << ": " << failure << std::endl;
    }
    return plugin.get();
}

// Holds lock_ throughout, so a frame that arrives meanwhile waits in Take. Devices with the same
// plug-in file cause one load.
void TranslatorHost::LoadPlugins()
{
    std::lock_guard guard(lock_);
    LoadTranslators();
    RefPtr<NOMDeviceMap> devices = NOM::Instance()->GetDeviceMap();
    if (!devices) {
        return;
    }
    RefPtr<NOMDeviceMap::Iterator> it = devices->Iterate();
    while (it->Advance()) {
        if (const std::optional<Translator> translator = TranslatorNamed(
                std::string(it->GetRecord()->TranslatorName.View()))) {
            PluginFor(translator->file);
        }
    }
}

// Runs on worker threads without lock_, so it must not touch the members lock_ guards. What the
// directory raises passes through to Callback, which turns it into no route.
std::optional<TranslatorHost::Route> TranslatorHost::RouteOf(uint16_t deviceId)
{
    NOMDevice device;
    if (!NOM::Instance()->FindDevice(int32_t(deviceId), device)) {
        return std::nullopt;
    }
    return RouteOf(device);
}

TranslatorHost::Route TranslatorHost::RouteOf(const NOMDevice& device)
{
    Route route;
    route.deviceId = uint16_t(device.ID);
    route.unit = std::string(device.Address.View());
    // A zero or negative time-out becomes 0, which would otherwise turn into a huge unsigned
    // number.
    route.timeoutMs = device.ReceiveTimeout > 0 ? uint32_t(device.ReceiveTimeout) : 0;
    NOMSite site;
    // Without a site the endpoint stays empty; ParseEndpoint refuses it, and the exchange ends as
    // kHostNotConnected.
    if (NOM::Instance()->FindSite(device.PortID, site)) {
        route.endpoint = std::string(site.Address.View());
    }
    return route;
}

// Returns without waiting for the device: true means that the job is queued and any answer comes
// later through the reply object, from the worker's thread. False means nothing was queued, either
// because this is no translated device or because the directory failed.
bool TranslatorHost::Take(const CommServer::Frame& frame, uint32_t destination, CommServer::DeviceReply reply)
{
    // Software nodes have bit 30 set; a device's node number is its ID.
    if (((destination >> 30) & 1) != 0) {
        return false;
    }
    // Destination 7 is device 7, while 0x40000007 has bit 30 set and was turned away above.
    const int32_t deviceId = int32_t(destination & 0xFFFF);
    Job job;
    Worker* worker = nullptr;
    try {
        std::lock_guard guard(lock_);
        LoadTranslators();
        // Read before the look-ups, so that a change during them is seen next time.
        const uint64_t generation = NOM::Generation();
        auto known = known_.find(deviceId);
        // The cached look-up serves only while both marks are unchanged, which spares the
        // directory a search for each frame.
        if (known == known_.end() || known->second.generation != generation || known->second.loadedAt != loadedAt_) {
            NOMDevice device;
            if (!NOM::Instance()->FindDevice(deviceId, device)) {
                return false;
            }
            const std::optional<Translator> translator = TranslatorNamed(std::string(device.TranslatorName.View()));
            if (!translator) {
                return false;
            }
            // Replaces the cached entry; jobs already queued keep the translator and route they
            // were given.
            known = known_
                        .insert_or_assign(deviceId, Known{generation, loadedAt_, *translator, RouteOf(device),
                                                          PluginFor(translator->file)})
                        .first;
        }
        job.frame = frame;
        job.destination = destination;
        job.reply = std::move(reply);
        // Copied, because the worker reads the job without lock_ while a later frame may replace
        // the cached entry.
        job.translator = known->second.translator;
        job.route = known->second.route;
        job.plugin = known->second.plugin;
        std::unique_ptr<Worker>& slot = workers_[deviceId];
        // The worker is made with the device's first frame and lives until the destructor. Its
        // thread keeps a plain pointer, which stays good as the map holds the worker by pointer,
        // and the response buffer is in place before the thread starts.
        if (!slot) {
            slot = std::make_unique<Worker>();
            Worker* made = slot.get();
            made->response.reset(new uint8_t[kResponseCapacity]);
            made->thread = std::thread([this, made] { Run(*made); });
        }
        worker = slot.get();
    } catch (const QOXmsg& e) {
        // Standard error is this program's interface to whoever runs it.
        std::cerr << "commserver: network directory: " << e.Text() << std::endl;
        return false;
    } catch (const _com_error&) {
        std::cerr << "commserver: network directory unavailable" << std::endl;
        return false;
    }
    {
        // lock_ has been released by now, so the two locks are not held together.
        std::lock_guard guard(worker->lock);
        worker->jobs.push_back(std::move(job));
    }
    worker->wake.notify_one();
    return true;
}

void TranslatorHost::Run(Worker& worker)
{
    for (;;) {
        Job job;
        {
            std::unique_lock guard(worker.lock);
            worker.wake.wait(guard, [&] { return worker.stop || !worker.jobs.empty(); });
            // Stop comes before the queue: jobs still waiting are not processed.
            if (worker.stop) {
                return;
            }
            job = std::move(worker.jobs.front());
            worker.jobs.pop_front();
        }
        // Called without the worker's lock, so Take can queue further frames while the plug-in is
        // busy, perhaps for a whole meter time-out.
        Process(worker, job);
    }
}

void TranslatorHost::Process(Worker& worker, Job& job)
{
    // The plug-in file was not found, did not load or failed in Init, so the node gets its Nak at
    // once.
    if (job.plugin == nullptr || !job.plugin->host) {
        job.reply.nak();
        return;
    }
    plughost::HostHeader request;
    request.address = job.destination;
    request.protocolId = job.translator.protocol;
    request.translatorId = static_cast<uint16_t>(job.translator.id);
    request.deviceId = job.route.deviceId;
    // The header goes first with no payload; its last field, the payload's length
    // (low 16 bits), is then set and that much of the frame's message follows.
    const plughost::Bytes head = request.Write();
    // The worker's buffer is used again for each job and keeps its capacity; this is sound because
    // one thread alone runs the device's jobs.
    plughost::Bytes& bytes = worker.request;
    bytes.assign(head.begin(), head.end());
    const std::string& frame = *job.frame;
    const size_t payload = frame.size() - NetMessage::kHeaderLength;
    const auto length16 = static_cast<uint16_t>(payload);
    // Low byte first: a payload of 300 bytes, 0x012C, is written as 2C 01.
    bytes[bytes.size() - 2] = static_cast<uint8_t>(length16);
    bytes[bytes.size() - 1] = static_cast<uint8_t>(length16 >> 8);
    const auto* message = reinterpret_cast<const uint8_t*>(frame.data()) + NetMessage::kHeaderLength;
    // Copies length16 bytes, not the full size, so that the data agrees with the length in the
    // header.
    bytes.insert(bytes.end(), message, message + length16);
    uint8_t* const response = worker.response.get();
    uint32_t length = kResponseCapacity;
    // Lives on this stack, so the callback may use it only until ProcessWith returns.
    Call call{this, job.route};
    const bool ok = job.plugin->host->ProcessWith(&call, bytes.data(), int32_t(bytes.size()), response, &length,
                                                  &TranslatorHost::Callback);
    // A length beyond the buffer counts as no answer, so Read is not led past the end of the
    // response.
    const std::optional<plughost::HostHeader> answer = ok && length <= kResponseCapacity
                                                           ? plughost::HostHeader::Read(response, length)
                                                           : std::nullopt;
    // A failed exchange with the meter still brings the plug-in's reply, whose program
    // status tells the node why (time-out, not connected): it goes back as it is. Only
    // a failure without a reply message is a Nak.
    if (!answer || (answer->payload.empty() && answer->status != kHostGood)) {
        job.reply.nak();
        return;
    }
    // A good status without a message means there is nothing to send: the node gets neither an
    // answer nor a Nak.
    if (answer->payload.empty()) {
        return;
    }
    // The plug-in's payload is read as a message and encoded into a network frame; a QOXmsg raised
    // on the way, or a failed Encode, becomes a Nak.
    try {
        VSIN_Message message;
        ByteSource source(answer->payload.data(), answer->payload.size());
        std::istream in(&source);
        message.Read(in);
        NetMessage encoded(message);
        if (!encoded.Encode()) {
            job.reply.nak();
            return;
        }
        job.reply.answer(encoded.Frame(), encoded.FrameLength());
    } catch (const QOXmsg&) {
        job.reply.nak();
    }
}

// Static, so that it can be passed as a plain function pointer; the context is the Call that
// Process made. Errors in looking up another device are caught here, as they would otherwise pass
// up through the plug-in's code.
void TranslatorHost::Callback(void* context, const uint8_t* packet, uint32_t length, uint8_t* reply,
                              uint32_t* replyLength)
{
    auto* call = static_cast<Call*>(context);
    call->host->AnswerPacket(
        call->route,
        [host = call->host](uint16_t id) {
            try {
                return host->RouteOf(id);
            } catch (...) {
                // An id that cannot be looked up has no route.
                return std::optional<Route>();
            }
        },
        packet, length, reply, replyLength);
}

void TranslatorHost::AnswerPacket(const Route& device, const std::function<std::optional<Route>(uint16_t)>& find,
                                  const uint8_t* packet, uint32_t length, uint8_t* reply, uint32_t* replyLength)
{
    // The length is the buffer's capacity on entry and the bytes written on return. It is read
    // before being cleared, so that each early return leaves 0, meaning no reply.
    const uint32_t capacity = replyLength != nullptr ? *replyLength : 0;
    if (replyLength != nullptr) {
        *replyLength = 0;
    }
    // A reply that does not fit becomes the bad-packet status without the PDU; one
    // whose header does not fit either is no reply.
    auto write = [&](plughost::HostHeader header) {
        // The header is taken by value, so cutting it down leaves the caller's alone. With a
        // 32-byte header, a PDU of 90 and a capacity of 100, the 122 bytes do not fit and the
        // 32-byte header goes alone.
        plughost::Bytes bytes = header.Write();
        if (bytes.size() > capacity) {
            header.status = kHostBadPacket;
            header.payload.clear();
            bytes = header.Write();
        }
        if (reply != nullptr && replyLength != nullptr && bytes.size() <= capacity) {
            std::memcpy(reply, bytes.data(), bytes.size());
            *replyLength = uint32_t(bytes.size());
        }
    };
    const std::optional<plughost::HostHeader> request = packet != nullptr ? plughost::HostHeader::Read(packet, length)
                                                                          : std::nullopt;
    if (!request) {
        plughost::HostHeader bad;
        bad.status = kHostBadPacket;
        write(bad);
        return;
    }
    // The answer repeats the request's header fields; status and payload alone are replaced.
    plughost::HostHeader answer = *request;
    answer.payload.clear();
    std::optional<Route> route = device;
    if (request->deviceId != device.deviceId) {
        if (std::optional<Route> other = find(request->deviceId)) {
            route = other;
        }
    }
    // Flags 0x04 send to unit 0, the Modbus broadcast address that no unit answers; 0x01 sends to
    // the device's own unit without waiting; with neither bit set the answer is awaited.
    const bool broadcast = (request->flags & 0x04) != 0;
    const bool wantAnswer = (request->flags & 0x01) == 0 && !broadcast;
    const std::optional<uint8_t> unit = broadcast ? std::optional<uint8_t>(0) : UnitOf(route->unit);
    // An address that is no unit number ends here, before anything is sent and without an event
    // for the device.
    if (!unit) {
        answer.status = kHostBadPacket;
        write(answer);
        return;
    }
    // Blocks the worker for the exchange; devices that share the endpoint text take turns on its
    // connection.
    const ModbusLink::Result result = link_.Exchange(route->endpoint, *unit, request->payload, wantAnswer,
                                                     route->timeoutMs);
    // The reply length stays 0, and the device's state is left alone, as nothing was heard from
    // it.
    if (!wantAnswer) {
        return;
    }
    // The meter's answer or its silence is the device's state, as the plug-in reads it.
    if (result.status == kHostGood) {
        DeviceEvents::Instance().Reached(route->deviceId);
    } else if (result.status == kHostTimeout || result.status == kHostNotConnected) {
        // kHostBadPacket reaches neither branch: a PDU that cannot be sent or another unit's
        // answer changes nothing in this device's state.
        DeviceEvents::Instance().Lost(route->deviceId, result.status == kHostTimeout ? "it did not answer in time"
                                                                                     : "its site is not connected");
    }
    // A failure is written as well, with an empty PDU, so that the plug-in learns the reason from
    // the status.
    answer.status = result.status;
    answer.payload = result.pdu;
    write(answer);
}

} // namespace commserver
