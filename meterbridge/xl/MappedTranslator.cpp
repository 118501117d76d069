/*
 * Serves one mapped device: it keeps the map, tree and cache in data_ up to date, decides which
 * device reads are needed, and answers methods from the cache, the map and the tree.
 * BeginTransaction rebuilds the cache when map or tree changed. TranslateRead and RefreshCache
 * then queue handles and request reads, references first; HandleSubResponses turns the answers
 * into cache values, and ExecuteInvocation reads them back. Handles pass from refreshQueue through
 * pendingList into the cache, with kQueued marking those still waiting. The setup stamp in data_
 * is renewed when the setup changes.
 */
#include "meterbridge/xl/MappedTranslator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include <windows.h>

#include "kyr/base/ClassTables.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "meterbridge/maps/ModbusAddress.h"
#include "meterbridge/maps/PluginOutput.h"
#include "meterbridge/xl/Cache.h"
#include "meterbridge/xl/DeviceHooks.h"
#include "network/NOM.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/TimeConversion.h"
#include "tools/utils/VantoroDirectories.h"

namespace XLKYR
{

namespace
{

// Bits of CacheValue::flags as this code tests them. kFreshFromCache and kNoAgeRefresh let a fresh
// value satisfy a read request; kNoAgeRefresh also keeps age alone from queueing the entry in
// RefreshCache. kLowSpeed and kHighSpeed tie an entry to the two deadlines, and kNotFast makes
// ReadCacheFast pass over it unless kFreshFromCache is set too. kQueued is the one bit this code
// sets and clears itself.
constexpr uint32_t kSetupRegister = 0x01;
constexpr uint32_t kFreshFromCache = 0x04;
constexpr uint32_t kNoAgeRefresh = 0x08;
constexpr uint32_t kLowSpeed = 0x10;
constexpr uint32_t kHighSpeed = 0x20;
constexpr uint32_t kNotFast = 0x40;
constexpr uint32_t kQueued = 0x80;
constexpr uint32_t kIdlePollMs = 60000;
constexpr size_t kScratch = 4096;

QOString Decimal(uint64_t number)
{
    return QOString(std::to_string(number));
}

double SecondsNow()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return SecondsFromFileTime(now);
}

// The channel all mapped translators share, named once with the plug-in's file name.
Diagnostic::Trace& SharedTrace()
{
    // The trace and the lock are allocated and not deleted, so tracing during static destruction
    // still finds them. The first test of named avoids the lock on later calls; the second, under
    // the lock, keeps a thread that waited from writing the name again. The release store
    // publishes the finished name to the acquire load.
    static Diagnostic::Trace* trace = new Diagnostic::Trace("");
    static std::atomic<bool> named{false};
    static CriticalSectionDR* lock = new CriticalSectionDR();
    if (!named.load(std::memory_order_acquire)) {
        CriticalSectionDR::Acquire guard(*lock);
        if (!named.load(std::memory_order_relaxed)) {
            trace->name = GetDllName();
            named.store(true, std::memory_order_release);
        }
    }
    return *trace;
}

bool IsFresh(const CacheValue& entry, uint32_t now)
{
    // Unsigned subtraction gives the right age across the wrap of the tick counter: with ticks
    // 0xFFFFFFF0 and now 0x10 the age is 32 ms. An age equal to the interval still counts as
    // fresh.
    return now - entry.ticks <= entry.refreshInterval;
}

QOString PrintedText(const PICType& value)
{
    QOString text;
    value.ToString(text, 0, -1, true);
    if (text.Length() > 8192) {
        text = text.SubString(0, 8192);
    }
    return text;
}

bool IsCharArray(const PICType* value)
{
    return dynamic_cast<const CharArrayBase*>(value) != nullptr;
}

CalculationHooks& Hooks()
{
    static CalculationHooks hooks;
    return hooks;
}

// Holds the cache's lock for a scope.
class CacheHold
{
public:
    explicit CacheHold(Cache& cache) : cache_(cache) { cache_.Lock(); }
    ~CacheHold() { cache_.Unlock(); }
    CacheHold(const CacheHold&) = delete;
    CacheHold& operator=(const CacheHold&) = delete;

private:
    Cache& cache_;
};

} // namespace

// A missing file or an unreadable time gives 0.0, which RefreshMapAndTree takes as older than the
// tree and map files, so a setup file is then created.
double GetFileWriteTime(const QOString& directory, const QOString& name)
{
    const QOString path = directory + name;
    HANDLE file = CreateFileA(path.Data(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 0.0;
    }
    FILETIME written{};
    const bool ok = GetFileTime(file, nullptr, nullptr, &written) != 0;
    CloseHandle(file);
    return ok ? SecondsFromFileTime(written) : 0.0;
}

// CREATE_ALWAYS also empties an existing file, so the call serves both to create the file and to
// renew its stamp. If the first try fails, the folder is made and a second follows;
// CreateDirectoryA adds one level, so the parent must exist. If that fails too, the clock supplies
// the stamp and the caller gets a usable time either way.
double CreateEmptyFile(const QOString& directory, const QOString& name)
{
    const QOString path = directory + name;
    auto create = [&path] {
        return CreateFileA(path.Data(), 0, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE file = create();
    if (file == INVALID_HANDLE_VALUE) {
        CreateDirectoryA(directory.Data(), nullptr);
        file = create();
    }
    if (file == INVALID_HANDLE_VALUE) {
        return SecondsNow();
    }
    FILETIME written{};
    const double seconds = GetFileTime(file, nullptr, nullptr, &written) != 0 ? SecondsFromFileTime(written)
                                                                              : SecondsNow();
    CloseHandle(file);
    return seconds;
}

// Keeps a device name to a single file name below the setup folder: separators, a colon, control
// characters, a leading dot and two dots in a row are refused. "Feeder 1.2" passes, "Feeder..2"
// and "A/B" do not. Bytes are compared as unsigned, since a signed char above 0x7F would count as
// less than 0x20 and be refused.
bool IsSafeSetupName(const QOString& name)
{
    if (name.IsEmpty() || name[0] == '.') {
        return false;
    }
    const std::string_view text = name.View();
    if (text.find("..") != std::string_view::npos) {
        return false;
    }
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == ':') {
            return false;
        }
    }
    return true;
}

MappedTranslator::MappedTranslator(uint32_t deviceId) : deviceId_(deviceId), data_(GetDeviceTranslationData(deviceId))
{
}

MappedTranslator::~MappedTranslator() = default;

Diagnostic::Trace& MappedTranslator::GetTrace()
{
    return SharedTrace();
}

void MappedTranslator::TraceDevice(const QOString& text)
{
    Diagnostic::Trace& trace = GetTrace();
    if (trace.enabled) {
        trace.Print(trace.name, "[Device:" + Decimal(deviceId_) + "] " + text);
    }
}

void MappedTranslator::TraceNumber(const QOString& text, uint32_t number)
{
    if (GetTrace().enabled) {
        TraceDevice(text + Decimal(number));
    }
}

void MappedTranslator::TraceIf(bool condition, const QOString& text)
{
    if (condition) {
        TraceDevice(text);
    }
}

QOXmsg MappedTranslator::MakeDeviceError(const QOString& text)
{
    TraceDevice(text);
    return QOXmsg(text);
}

QOString MappedTranslator::CacheErrorText(uint32_t deviceId, const QOString& text)
{
    return "Cache error for device " + Decimal(deviceId) + ". " + text;
}

IRefPtr<TranslationTree> MappedTranslator::GetTree()
{
    return data_->tree;
}

IRefPtr<TranslationMap> MappedTranslator::GetMap()
{
    return data_->map;
}

void MappedTranslator::BeginTransaction(const IRefPtr<XL::Transaction>& transaction)
{
    // The order matters: the cache is built from the new tree and map, the modules are built on
    // that cache, and the saved values are loaded into it last. With neither map nor tree changed,
    // the existing cache and its values carry on.
    if (RefreshMapAndTree()) {
        RebuildCache();
        try {
            BuildCalculationModules();
        } catch (...) {
            // The new cache is in place already; without this the device would run on
            // empty values until its files change.
            LoadCacheFile();
            throw;
        }
        LoadCacheFile();
    }
    KYRProgramTranslator::BeginTransaction(transaction);
}

bool MappedTranslator::RefreshMapAndTree()
{
    // Both are loaded and checked before data_ is touched, so a missing one leaves the previous
    // pair in use.
    IRefPtr<TranslationTree> tree = LoadTree(deviceId_);
    if (!tree) {
        throw QOXmsg("Tree missing");
    }
    IRefPtr<TranslationMap> map = LoadMap(deviceId_);
    if (!map) {
        throw QOXmsg("Translation map missing");
    }
    // Identity, not content, tells a change: the loaders have to hand back the same object as long
    // as nothing changed, or the cache would be rebuilt in each transaction.
    const bool treeChanged = tree.Get() != data_->tree.Get();
    const bool mapChanged = map.Get() != data_->map.Get();
    if (mapChanged) {
        GetTrace().enabled = map->EnableTracing;
        map->SetName(ProtocolName());
    }
    if (!treeChanged && !mapChanged) {
        return false;
    }
    TraceDevice("Updating map and tree information.");
    map->Prepare(tree);
    data_->tree = tree;
    data_->map = map;
    // A negative stamp means that none has been taken yet. With a file time of 500, a tree from
    // 400 leaves the stamp alone, while a map from 600 touches the setup file and moves the stamp
    // to the time of the touch.
    if (data_->setupStamp < 0.0 && TakeStampFromFile()) {
        data_->setupStamp = GetFileWriteTime(SetupDirectory(), SetupFileName());
    }
    if (tree->FileTime() > data_->setupStamp || map->fileTime > data_->setupStamp) {
        data_->setupStamp = TouchSetupFile();
    }
    return true;
}

void MappedTranslator::RebuildCache()
{
    IRefPtr<Cache> cache = BuildDeviceCache(data_->tree, data_->map);
    if (cache) {
        cache->tree = data_->tree;
        cache->protocolName = ProtocolName();
        cache->deviceId = deviceId_;
    }
    data_->cache = cache;
    if (GetTrace().enabled) {
        TraceDevice("Initialized cache with " + Decimal(cache ? cache->Entries() : 0) + " items.");
    }
}

void MappedTranslator::LoadCacheFile()
{
    // The initializer runs once per process, on the first load, so the hook has to be set through
    // SetCalculationHooks before the first BeginTransaction that loads a cache.
    static const bool offered = [] {
        Cache::writeOffer = Hooks().offerToModule;
        return true;
    }();
    (void)offered;
    IRefPtr<Cache> cache = data_->cache;
    if (cache) {
        cache->Load();
    }
}

void MappedTranslator::BuildCalculationModules()
{
    if (Hooks().buildModules != nullptr) {
        Hooks().buildModules(deviceId_, data_->map, data_->cache, data_->tree);
    } else if (!data_->map->calcHandles.empty()) {
        // As if the module could not be made: the device does not run without it.
        throw QOXmsg("Invalid translation map or tree file. Create module or sequencer failed.");
    }
}

void MappedTranslator::SetCalculationHooks(const CalculationHooks& hooks)
{
    Hooks() = hooks;
}

QOString MappedTranslator::DeviceName()
{
    NOM* nom = NOM::Instance();
    nom->Refresh(false);
    NOMDevice record;
    if (!nom->FindDevice(static_cast<int32_t>(deviceId_), record)) {
        nom->Refresh(true);
        if (!nom->FindDevice(static_cast<int32_t>(deviceId_), record)) {
            throw QOXmsg("Unknown device. ID=" + Decimal(deviceId_));
        }
    }
    return record.Name;
}

QOString MappedTranslator::SetupDirectory()
{
    return VantoroDirectories::Instance().GetDirectoryA() + "/translators/setup/";
}

QOString MappedTranslator::SetupFileName()
{
    const QOString name = DeviceName();
    if (!IsSafeSetupName(name)) {
        throw QOXmsg("Invalid device name for a setup file: device with ID = " + Decimal(deviceId_) + ".");
    }
    return name + ".dat";
}

double MappedTranslator::TouchSetupFile()
{
    const QOString name = SetupFileName();
    const QOString directory = SetupDirectory();
    // The installation folder exists; its translators folder may not yet.
    CreateDirectoryA((VantoroDirectories::Instance().GetDirectoryA() + "/translators").Data(), nullptr);
    return CreateEmptyFile(directory, name);
}

// ---------------------------------------------------------------------------------------
// Read side

bool MappedTranslator::TranslateRead(uint32_t handle, uint32_t method, PICType* argument,
                                     const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub)
{
    KYRObj* object = FindTreeObject(handle);
    // Unknown handles count as finished: there is nothing to fetch, and ExecuteInvocation gives
    // the answer or the error.
    if (object == nullptr) {
        return true;
    }
    TranslationInfo* entry = FindTranslationInfo(handle);
    if (entry == nullptr) {
        return true;
    }
    if ((method == Method::KYR_read_label || method == Method::KYR_read_label_system_name) && entry->dynamicLabel &&
        entry->dynamicLabel->InUse()) {
        return RequestDynamicLabelReads(*entry->dynamicLabel, argument, origin, sub);
    }
    IRefPtr<Cache> cache = data_->cache;
    if (method == Method::Register_write_value) {
        if (cache) {
            CacheHold hold(*cache);
            if (CacheValue* value = cache->Find(handle)) {
                const uint32_t now = GetTickCount();
                // A write makes cached values doubtful, so both speed groups fall due as soon as
                // the tick counter moves on, and tick 0 keeps this entry from counting as fresh.
                cache->highSpeedDeadline = now;
                cache->lowSpeedDeadline = now;
                value->ticks = 0;
            }
        }
        return TranslateRegisterAccess(entry, object, method, argument, origin, sub);
    }
    if (method == Method::Register_read_value) {
        if (cache) {
            CacheHold hold(*cache);
            CacheValue* value = cache->Find(handle);
            // RefreshCache marks its handles kQueued before it calls in here and adds them to
            // pendingList itself, so they are not listed twice.
            if (value != nullptr && (value->flags & kQueued) == 0) {
                // A fresh value answers without device traffic, but just for entries with one of
                // the two flags; others are read again on request.
                if (value->ticks != 0 && IsFresh(*value, GetTickCount()) &&
                    (value->flags & (kNoAgeRefresh | kFreshFromCache)) != 0) {
                    return true;
                }
                value->flags |= kQueued;
                cache->workPending = 1;
                cache->pendingList.push_back(handle);
            }
        }
        // Handles the entry needs besides its own registers: scaling constants, limits and
        // configuration. Zero means none. A label handle equal to the entry's own is replaced by
        // 0, since requesting it would lead straight back to the same entry.
        const uint32_t references[] = {entry->ScaleReference,
                                       entry->MultiplierReference,
                                       entry->OffsetReference,
                                       entry->ModbusMinReference,
                                       entry->ModbusMaxReference,
                                       entry->KYRMinReference,
                                       entry->KYRMaxReference,
                                       entry->ConfigValueHandle,
                                       entry->ConfigLabelHandle != handle ? entry->ConfigLabelHandle : 0u};
        bool all = true;
        for (uint32_t reference : references) {
            if (reference != 0) {
                // The call stands before && all, so the remaining references are still requested
                // after one is unfinished, and one cycle can fetch several.
                all = RequestReferenceRead(reference, 21, argument, origin, sub) && all;
            }
        }
        if (!all) {
            // Closing sends the references off before the entry's own registers are asked for. The
            // statement stays unfinished, and a later pass goes on to those registers once the
            // references are there.
            sub->MarkClosed();
            return false;
        }
    }
    return TranslateRegisterAccess(entry, object, method, argument, origin, sub);
}

bool MappedTranslator::RequestReferenceRead(uint32_t handle, uint32_t method, PICType* argument,
                                            const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub)
{
    if (IsCacheFresh(handle)) {
        return true;
    }
    const bool result = TranslateRead(handle, method, argument, origin, sub);
    if (IRefPtr<Cache> cache = data_->cache) {
        CacheHold hold(*cache);
        if (CacheValue* value = cache->Find(handle)) {
            value->flags |= kQueued;
        }
    }
    return result;
}

bool MappedTranslator::RequestDynamicLabelReads(DynamicLabel& label, PICType* argument,
                                                const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub)
{
    bool result = true;
    auto has = [&label](const char* token) {
        return label.ActiveFormat.text.Contains(token) || label.InactiveFormat.text.Contains(token);
    };
    if (has("$EV")) {
        result = RequestReferenceRead(label.EnumOrdinalHandle, 21, argument, origin, sub);
    }
    if (result && has("$DL")) {
        result = RequestReferenceRead(label.DeviceLabelHandle, 21, argument, origin, sub);
    }
    return result;
}

bool MappedTranslator::IsCacheFresh(uint32_t handle)
{
    IRefPtr<Cache> cache = data_->cache;
    if (!cache) {
        return false;
    }
    CacheHold hold(*cache);
    CacheValue* value = cache->Find(handle);
    // Tick 0 means "refresh", whatever the clock says.
    return value != nullptr && value->ticks != 0 && IsFresh(*value, GetTickCount());
}

// Queues the cache entries that are due and requests them one by one. refreshQueue outlives the
// call: when sub closes or a read is unfinished, the method returns false and the next call
// carries on with the front entry instead of scanning again. True means that there is no cache,
// that nothing is due, that the queue was drained or that sub already held requests and was
// closed.
bool MappedTranslator::RefreshCache(const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub)
{
    IRefPtr<Cache> cache = data_->cache;
    if (!cache) {
        return true;
    }
    // Requests already in sub go out before refresh reads are added. The true result does not let
    // statements through, because TranslateMessageRequest also stops on a closed sub.
    if (sub->RequestCount() != 0) {
        sub->MarkClosed();
        return true;
    }
    const uint32_t now = GetTickCount();
    bool lowDue = false;
    bool highDue = false;
    {
        CacheHold hold(*cache);
        // Differences, so that a deadline beyond the tick counter's wrap is still ahead.
        lowDue = static_cast<int32_t>(now - cache->lowSpeedDeadline) > 0;
        highDue = static_cast<int32_t>(now - cache->highSpeedDeadline) > 0;
        if (cache->refreshQueue.empty()) {
            for (uint32_t handle : cache->scanList) {
                CacheValue* value = cache->Find(handle);
                if (value == nullptr) {
                    throw QOXmsg(CacheErrorText(
                        deviceId_, "Cache order container references a handle has no cache value: " + Decimal(handle)));
                }
                // Four reasons to queue: no value yet, a due low-speed entry, a due high-speed
                // entry that has users, or a value that is too old or marked with tick 0, unless
                // kNoAgeRefresh is set. With an interval of 5000 ms, a value read 6000 ms ago is
                // queued for its age, one read 5000 ms ago is not.
                const bool queue = value->value == nullptr || (lowDue && (value->flags & kLowSpeed) != 0) ||
                                   (highDue && (value->flags & kHighSpeed) != 0 && value->userCount != 0) ||
                                   ((value->ticks == 0 || !IsFresh(*value, now)) &&
                                    (value->flags & kNoAgeRefresh) == 0);
                if (queue) {
                    value->flags |= kQueued;
                    cache->workPending = 1;
                    cache->refreshQueue.push_back(handle);
                }
            }
        }
        if (cache->refreshQueue.empty()) {
            return true;
        }
    }
    for (;;) {
        uint32_t handle = 0;
        {
            CacheHold hold(*cache);
            if (cache->refreshQueue.empty()) {
                break;
            }
            // The handle is copied and the lock let go, because TranslateRead takes the cache's
            // lock itself.
            handle = cache->refreshQueue.front();
        }
        if (!TranslateRead(handle, 21, nullptr, origin, sub)) {
            return false;
        }
        {
            CacheHold hold(*cache);
            // Removed after the read is finished, so an interrupted entry is taken up again. The
            // front is compared first, since the queue could have changed while the lock was free.
            if (!cache->refreshQueue.empty() && cache->refreshQueue.front() == handle) {
                cache->refreshQueue.erase(cache->refreshQueue.begin());
            }
            cache->pendingList.push_back(handle);
        }
        if (sub->IsClosed()) {
            return false;
        }
    }
    CacheHold hold(*cache);
    // The deadlines move when the queue has been drained, counted from the start of this call: now
    // 10000 and an interval of 2000 give 12000. The completed marks are picked up by
    // UpdateCacheStatistics.
    if (lowDue) {
        cache->lowSpeedDeadline = now + cache->lowSpeedInterval;
        cache->lowCycleCompleted = 1;
    }
    if (highDue) {
        cache->highSpeedDeadline = now + cache->highSpeedInterval;
        cache->highCycleCompleted = 1;
    }
    return true;
}

void MappedTranslator::TranslateNullRequest(const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub)
{
    // Idle work is done when nothing waits to be sent or answered. If the refresh asks for nothing
    // and the last good response is more than 60000 ms old, one read is requested all the same.
    if (sub->RequestCount() == 0 && PendingResponseCount() == 0) {
        RefreshCache(origin, sub);
        if (sub->RequestCount() == 0 && GetTickCount() - data_->lastResponseTick > kIdlePollMs) {
            PollIdleDevice(origin, sub);
        }
    }
    MarkRequestHandled(nullptr);
}

void MappedTranslator::PollIdleDevice(const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub)
{
    IRefPtr<TranslationMap> map = data_->map;
    if (!map) {
        return;
    }
    ReadHold hold(map->Lock());
    // Entries are tried in map order until one of them puts a request into sub; those without a
    // tree object or with an address that does not parse are passed over.
    for (const auto& slot : map->Entries()) {
        TranslationInfo* entry = slot.value;
        KYRObj* object = FindTreeObject(slot.key);
        ModbusAddress address;
        if (object == nullptr || !ParseModbusAddress(entry->ModbusAddress.Data(), address)) {
            continue;
        }
        TranslateRegisterAccess(entry, object, 21, nullptr, origin, sub);
        if (sub->RequestCount() != 0) {
            return;
        }
    }
}

void MappedTranslator::AcceptSubResponse(XL::Request* request, XL::Response* response)
{
    if (response == nullptr) {
        return;
    }
    // The response is processed whatever its status, but the idle clock moves on success alone. Of
    // several failures the first is kept, so a timeout followed by another error is reported as
    // the timeout, and it stops further translation in this transaction.
    HandleSubResponse(request, response);
    if (response->status == XL::ResponseOkay) {
        if (IsConfigWrite(request)) {
            // A successful configuration write counts as a setup change, so the setup counter that
            // TranslateSpecialMethod reports has to move.
            data_->setupStamp = TouchSetupFile();
        }
        data_->lastResponseTick = GetTickCount();
    } else if (ErrorStatus() == XL::ResponseOkay) {
        SetErrorStatus(response->status);
    }
}

// Moves finished reads into the cache. The pending handles are copied so that TranslateInvocation
// runs without the cache's lock, and the entry is looked up again afterwards, because it may have
// changed while the lock was free.
void MappedTranslator::HandleSubResponses(const IRefPtr<XL::Transaction>& sub, const IRefPtr<XL::Transaction>& origin)
{
    KYRProgramTranslator::HandleSubResponses(sub, origin);
    IRefPtr<Cache> cache = data_->cache;
    if (!cache) {
        return;
    }
    std::vector<uint32_t> pending;
    {
        CacheHold hold(*cache);
        if (cache->workPending == 0) {
            return;
        }
        if (cache->refreshQueue.empty()) {
            cache->workPending = 0;
        }
        pending = cache->pendingList;
    }
    if (cache->workPending == 0) {
        UpdateCacheStatistics(*cache);
    }
    const uint32_t now = GetTickCount();
    for (uint32_t handle : pending) {
        {
            CacheHold hold(*cache);
            CacheValue* value = cache->Find(handle);
            // kQueued is cleared when a value is stored, so a handle that is listed twice and gave
            // a result the first time is not evaluated again.
            if (value == nullptr || (value->flags & kQueued) == 0) {
                continue;
            }
        }
        RegisteredMemoryBlob scratch(kScratch);
        VoidType* empty = new (&scratch) VoidType(&scratch);
        PICType* result = TranslateInvocation(handle, 21, empty);
        if (result == nullptr) {
            continue;
        }
        CacheHold hold(*cache);
        if (CacheValue* value = cache->Find(handle)) {
            value->flags &= ~kQueued;
            // The flag is cleared whatever SetValue returns; a true result renews the setup stamp
            // if the entry is a setup register.
            if (cache->SetValue(handle, value, result, now) && (value->flags & kSetupRegister) != 0) {
                data_->setupStamp = TouchSetupFile();
            }
        }
    }
    CacheHold hold(*cache);
    cache->pendingList.clear();
    cache->pendingList.reserve(11);
}

void MappedTranslator::UpdateCacheStatistics(Cache& cache)
{
    const double now = SecondsNow();
    CacheHold hold(cache);
    // The first completion only starts the clock: a period needs two ends.
    const auto complete = [now](uint8_t& completed, RefreshCycleStatistics& cycle) {
        if (completed == 0) {
            return;
        }
        completed = 0;
        if (cycle.lastTime != 0.0) {
            // With completions at 100, 160 and 225 seconds, the first sets lastTime and the others
            // add periods of 60 and 65, so periodSum grows by 125 and periodCount by 2.
            const double period = now - cycle.lastTime;
            cycle.lastPeriod = period;
            cycle.periodSum += period;
            ++cycle.periodCount;
            cycle.hourPeriodSum += period;
            ++cycle.hourPeriodCount;
        }
        cycle.lastTime = now;
    };
    complete(cache.highCycleCompleted, cache.refreshStatistics.highSpeed);
    complete(cache.lowCycleCompleted, cache.refreshStatistics.lowSpeed);
}

// Answers a method from the cache entry of a handle, or returns null to pass it on to the next
// source. mask names flags that make an entry unsuitable, unless kFreshFromCache is set; 0 accepts
// entries whatever their flags. An entry's own answers are made in the argument's arena, so they
// stay valid after the lock is released.
PICType* MappedTranslator::ReadCacheEntry(uint32_t handle, uint32_t method, PICType* argument, uint32_t mask)
{
    IRefPtr<Cache> cache = data_->cache;
    if (!cache || argument == nullptr) {
        return nullptr;
    }
    RegisteredMemoryBlob* blob = argument->Blob();
    TranslationInfo* entry = method == Method::Register_read_time ? FindTranslationInfo(handle) : nullptr;
    CacheHold hold(*cache);
    CacheValue* value = cache->Find(handle);
    if (value == nullptr) {
        return nullptr;
    }
    if (mask != 0 && (value->flags & kFreshFromCache) == 0 && (value->flags & mask) != 0) {
        return nullptr;
    }
    switch (method) {
    case Method::Register_read_value:
        // A copy, since the stored value may be replaced once the lock is free.
        return value->value != nullptr ? value->value->CopyToBlob(blob) : nullptr;
    case Method::Register_read_time:
        if (value->time == 0.0 || (entry != nullptr && entry->readTimeGiven)) {
            return nullptr;
        }
        return new (blob) Float64Type(blob, value->time);
    case Method::Register_read_staletime:
        if (value->ticks == 0) {
            return nullptr;
        }
        // Integer division drops the part of a second: 2999 ms gives 2.0.
        return new (blob) Float64Type(blob, static_cast<double>((GetTickCount() - value->ticks) / 1000));
    default:
        // The module that owns the entry answers the rest, writes included, under the
        // cache's lock like its evaluation.
        return value->writeHook != nullptr && Hooks().offerToModule != nullptr
                   ? Hooks().offerToModule(value->writeHook, handle, method, argument, true)
                   : nullptr;
    }
}

PICType* MappedTranslator::ReadCacheFast(uint32_t handle, uint32_t method, PICType* argument)
{
    return ReadCacheEntry(handle, method, argument, kNotFast);
}

PICType* MappedTranslator::ReadValue(uint32_t handle, uint32_t method, PICType* argument)
{
    // Mask 0 takes kNotFast entries too, unlike ReadCacheFast, so the translator is asked just
    // when the cache has no answer.
    PICType* value = ReadCacheEntry(handle, method, argument, 0);
    return value != nullptr ? value : TranslateInvocation(handle, method, argument);
}

// ---------------------------------------------------------------------------------------
// Invocation side

PICType* MappedTranslator::ExecuteInvocation(uint32_t handle, uint32_t method, PICType* argument)
{
    // The sources are asked in the order cache, translator, special methods, tree; null means no
    // answer from that source. Excluded handles get exception code 9 before the first is asked.
    // What comes out passes through FinishResult, which fills in the device name of labels, and
    // FilterExcludedHandles, which hides excluded handles in module lists.
    RegisteredMemoryBlob* blob = argument->Blob();
    if (IsHandleExcluded(handle, blob)) {
        return new (blob) ExceptionType(9, *new (blob) VoidType(blob), blob);
    }
    PICType* result = ReadCacheFast(handle, method, argument);
    if (result == nullptr) {
        result = TranslateInvocation(handle, method, argument);
    }
    if (result == nullptr) {
        result = TranslateSpecialMethod(handle, method, argument);
    }
    if (result == nullptr) {
        result = InvokeMethod(handle, method, argument);
    }
    result = FinishResult(result, handle, method, argument, deviceId_);
    return FilterExcludedHandles(method, result);
}

PICType* MappedTranslator::TranslateInvocation(uint32_t handle, uint32_t method, PICType* argument)
{
    RegisteredMemoryBlob* blob = argument->Blob();
    switch (method) {
    case Method::Register_read_time:
        return new (blob) Float64Type(blob, SecondsNow());
    case Method::Module_write_state:
        return new (blob) BooleanType(1, blob);
    case Method::EventLogReg_read_alarm_count_rollover:
        return new (blob) UnsignedType(0, blob);
    case Method::EventLogReg_read_alarms:
        return new (blob) PICStrucArray<AlarmType>(blob);
    default:
        break;
    }
    if (method == Method::ArrayReg_read_rollover || method == Method::LogReg_read_position ||
        method == Method::Register_read_value) {
        IRefPtr<TranslationTree> tree = GetTree();
        const DeviceHooks& logs = GetDeviceHooks();
        // isLogRegister stands for the whole set of log hooks: readLogPosition and readLogs are
        // called without a test of their own, so whoever installs the first has to install those
        // too.
        if (tree && logs.isLogRegister != nullptr && logs.isLogRegister(handle, tree)) {
            if (method == Method::ArrayReg_read_rollover) {
                return new (blob) UnsignedType(0xFFFFFFFFu, blob);
            }
            if (method == Method::LogReg_read_position) {
                return logs.readLogPosition(ProtocolName(), deviceId_, handle, tree, argument);
            }
            PICType* records = logs.readLogs(ProtocolName(), deviceId_, handle, tree, argument);
            return FilterRecorderRecords(handle, records, blob);
        }
    }
    if (method == Method::KYR_read_label || method == Method::KYR_read_label_system_name) {
        return ReadDynamicLabel(handle, argument);
    }
    if (method == Method::KYR_read_all_security_levels) {
        TranslationInfo* entry = FindTranslationInfo(handle);
        // Null leaves the answer to the tree. For an entry whose RequestType contains W, the
        // tree's own list is copied with the level of Register_write_value replaced by 32; the
        // other methods keep theirs.
        if (entry == nullptr || !entry->RequestType.Contains("W")) {
            return nullptr;
        }
        auto* levels = dynamic_cast<PICStrucArray<MethodSecurityType>*>(InvokeMethod(handle, 130, argument));
        if (levels == nullptr) {
            return nullptr;
        }
        auto* result = new (blob) PICStrucArray<MethodSecurityType>(blob);
        for (PICType* element : *levels->List()) {
            const MethodSecurityType* item = PICDowncast<MethodSecurityType>(element);
            const uint32_t securedMethod = item->First()->AsUnsigned();
            const uint32_t level = securedMethod == Method::Register_write_value ? 32 : item->Second()->AsUnsigned();
            result->Append(new (blob) MethodSecurityType(new (blob) UnsignedType(securedMethod, blob),
                                                         new (blob) UnsignedType(level, blob), blob));
        }
        return result;
    }
    if (method == Method::KYR_read_security_level) {
        auto* wanted = dynamic_cast<UnsignedType*>(argument);
        TranslationInfo* entry = FindTranslationInfo(handle);
        if (wanted != nullptr && wanted->AsUnsigned() == 22 && entry != nullptr && entry->RequestType.Contains("W")) {
            return new (blob) UnsignedType(32, blob);
        }
        return nullptr;
    }
    if (handle == 2 && method == Method::Register_read_value) {
        return TranslateSpecialMethod(2, 100, argument);
    }
    return nullptr;
}

// Applies to records whose parent module has the class below, has inputs and is listed in
// calcHandles; others come back unchanged, null included. Values are matched to inputs by
// position: with inputs A, B, C and B excluded, the values 1, 2, 3 become 1, 3. The source records
// stay as they are, and the filtered copy is built in the arena.
PICType* MappedTranslator::FilterRecorderRecords(uint32_t handle, PICType* records, RegisteredMemoryBlob* arena)
{
    constexpr uint32_t kDataRecorderModule = 537;
    auto* list = dynamic_cast<PICStrucArray<LogRecordType>*>(records);
    KYRObj* object = list != nullptr ? FindTreeObject(handle) : nullptr;
    auto* recorder = object != nullptr ? dynamic_cast<ModuleObj*>(FindTreeObject(object->parent)) : nullptr;
    if (recorder == nullptr || recorder->classId != kDataRecorderModule || !recorder->inputs) {
        return records;
    }
    IRefPtr<TranslationMap> map = data_->map;
    if (!map ||
        std::find(map->calcHandles.begin(), map->calcHandles.end(), recorder->handle) == map->calcHandles.end()) {
        return records;
    }
    // Exclusions read the cache, so they are settled once, not per record.
    const std::vector<CompleteObjectHandle>& inputs = *recorder->inputs;
    std::vector<bool> excluded(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        excluded[i] = IsHandleExcluded(inputs[i].handle, arena);
    }
    auto* filtered = new (arena) PICStrucArray<LogRecordType>(arena);
    for (PICType* element : *list->List()) {
        const LogRecordType* record = PICDowncast<LogRecordType>(element);
        auto* copy = new (arena) LogRecordType(arena);
        copy->SetRecordNumber(record->RecordNumber());
        if (record->TimeValue() != nullptr) {
            copy->SetTimeValue(*record->TimeValue());
        }
        if (const PICTypeContainer* values = record->Values()) {
            size_t i = 0;
            for (const PICType* value : *values) {
                if (i >= inputs.size()) {
                    break;
                }
                // The index moves on for excluded values too, which keeps later values matched to
                // their inputs; values beyond the last input are dropped by the test above.
                if (!excluded[i++]) {
                    copy->Values()->AppendCopy(*value);
                }
            }
        }
        filtered->Append(copy);
    }
    return filtered;
}

PICType* MappedTranslator::TranslateSpecialMethod(uint32_t handle, uint32_t method, PICType* argument)
{
    if (method == Method::ENReg_read_enumerations) {
        return ReadEnumerationTexts(handle, argument);
    }
    if (method == Method::Manager_read_aggregate_setup_counter || method == Method::Module_read_setup_counter) {
        // The counter is the setup stamp in whole seconds, so 1234.75 reads as 1234 and a stamp
        // not yet taken as 0. A changed SetupChangeCount touches the setup file first, so that
        // this very read already shows the new stamp.
        const uint32_t count = SetupChangeCount();
        if (count != data_->setupChangeCount) {
            data_->setupChangeCount = count;
            data_->setupStamp = TouchSetupFile();
        }
        RegisteredMemoryBlob* blob = argument->Blob();
        const double stamp = data_->setupStamp < 0.0 ? 0.0 : data_->setupStamp;
        return new (blob) UnsignedType(static_cast<uint32_t>(stamp), blob);
    }
    return nullptr;
}

PICType* MappedTranslator::ReadEnumerationTexts(uint32_t handle, PICType* argument)
{
    TranslationInfo* entry = FindTranslationInfo(handle);
    if (entry == nullptr || !entry->enumeration) {
        return nullptr;
    }
    return entry->enumeration->GetOptionTexts(argument->Blob());
}

PICType* MappedTranslator::ReadDynamicLabel(uint32_t handle, PICType* argument)
{
    TranslationInfo* entry = FindTranslationInfo(handle);
    if (entry == nullptr || !entry->dynamicLabel || !entry->dynamicLabel->InUse()) {
        return nullptr;
    }
    DynamicLabel& label = *entry->dynamicLabel;
    auto has = [&label](const char* token) {
        return label.ActiveFormat.text.Contains(token) || label.InactiveFormat.text.Contains(token);
    };
    // Values that cannot be read leave ordinal 0 and an empty device label, and the label is still
    // formatted with them. If FormatLabel returns false, null lets the tree's label stand.
    uint32_t ordinal = 0;
    if (has("$EV")) {
        if (auto* number = dynamic_cast<NumericType*>(ReadValue(label.EnumOrdinalHandle, 21, argument))) {
            ordinal = number->AsUnsigned();
        }
    }
    QOString deviceLabel;
    if (has("$DL")) {
        if (PICType* value = ReadValue(label.DeviceLabelHandle, 21, argument)) {
            deviceLabel = PrintedText(*value);
        }
    }
    QOString out;
    if (!label.FormatLabel(ordinal, deviceLabel, out)) {
        return nullptr;
    }
    return MakeStringValue(argument->Blob(), out);
}

void MappedTranslator::RecordLogEntry(uint32_t priority, uint32_t type, uint32_t cause, uint32_t alarm,
                                      const QOString& valueText, const QOString& eventText, uint32_t extra1,
                                      uint32_t extra2, uint32_t extra3, double time)
{
    constexpr uint32_t kEventLog = 0x1000;
    const auto append = GetDeviceHooks().appendLogRecord;
    if (append == nullptr) {
        // Without the log buffer the device keeps no event log.
        return;
    }
    RegisteredMemoryBlob scratch(kScratch);
    auto* event = new (&scratch)
        EventType(new (&scratch) UnsignedType(priority, &scratch), new (&scratch) UnsignedType(type, &scratch),
                  new (&scratch) UnsignedType(cause, &scratch), MakeStringValue(&scratch, valueText),
                  new (&scratch) UnsignedType(alarm, &scratch), MakeStringValue(&scratch, eventText), &scratch);
    // extra1 gives the low and extra2 the high 32 bits: 5 and 1 make 4294967301. The cast before
    // the shift matters, as a 32-bit value cannot be shifted by 32.
    const uint64_t recordId = uint64_t(extra1) | (uint64_t(extra2) << 32);
    append(ProtocolName(), deviceId_, kEventLog, GetTree(), event, recordId, extra3, time);
}

PICType* MappedTranslator::FinishResult(PICType* result, uint32_t, uint32_t method, PICType* argument,
                                        uint32_t deviceId)
{
    // The first placeholder in a label is replaced, by the display name for KYR_read_label and by
    // the plain name for the system name. If the device is not found or the lookup throws,
    // "DeviceName" is put in, so a label query does not fail because of it. With a device named
    // M1, "!!DeviceName!! Main" read as system name becomes "M1 Main".
    if ((method != Method::KYR_read_label && method != Method::KYR_read_label_system_name) || !IsCharArray(result)) {
        return result;
    }
    QOString text = PrintedText(*result);
    static const char kPlaceholder[] = "!!DeviceName!!";
    const size_t at = text.View().find(kPlaceholder);
    if (at == std::string_view::npos) {
        return result;
    }
    QOString replacement = "DeviceName";
    try {
        NOM* nom = NOM::Instance();
        nom->Refresh(false);
        NOMDevice record;
        if (nom->FindDevice(static_cast<int32_t>(deviceId), record)) {
            replacement = method == Method::KYR_read_label ? record.DisplayName : record.Name;
        }
    } catch (...) {
        // The placeholder's default name stands.
    }
    text.Replace(static_cast<uint32_t>(at), sizeof(kPlaceholder) - 1, replacement);
    return MakeStringValue(argument->Blob(), text);
}

// A handle is excluded while the register that controls it reads zero. Without a map, an exclusion
// entry or a cached value it is not excluded. Numbers lose their fraction, so 0.4 counts as zero;
// a text must be exactly "0". The cache is asked directly, because ExecuteInvocation calls this
// method itself and could recurse.
bool MappedTranslator::IsHandleExcluded(uint32_t handle, RegisteredMemoryBlob* arena)
{
    IRefPtr<TranslationMap> map = data_->map;
    if (!map) {
        return false;
    }
    uint32_t configHandle = 0;
    {
        ReadHold hold(map->Lock());
        const uint32_t* found = map->expandedExclusions.Find(handle);
        if (found == nullptr || *found == 0) {
            return false;
        }
        configHandle = *found;
    }
    VoidType* empty = new (arena) VoidType(arena);
    PICType* value = ReadCacheEntry(configHandle, 21, empty, 0);
    if (auto* number = dynamic_cast<NumericType*>(value)) {
        return static_cast<uint32_t>(number->AsDouble()) == 0;
    }
    if (IsCharArray(value)) {
        return PrintedText(*value) == "0";
    }
    return false;
}

// Output and setup lists lose their excluded handles, while input lists keep the place and get 0
// in it, so that later inputs do not shift: with 11 excluded, 10, 11, 12 becomes 10, 12 as outputs
// and 10, 0, 12 as inputs.
PICType* MappedTranslator::FilterExcludedHandles(uint32_t method, PICType* result)
{
    if (result == nullptr) {
        return result;
    }
    RegisteredMemoryBlob* blob = result->Blob();
    if (method == Method::Module_read_output_handles || method == Method::Module_read_setup_handles) {
        auto* handles = dynamic_cast<Uint32Array*>(result);
        if (handles == nullptr) {
            return result;
        }
        std::vector<uint32_t> kept;
        for (uint32_t i = 0; i < handles->Count(); ++i) {
            const auto handle = static_cast<uint32_t>(handles->ElementAsDouble(i));
            if (!IsHandleExcluded(handle, blob)) {
                kept.push_back(handle);
            }
        }
        return MakeUnsignedArray(kept, blob);
    }
    if (method == Method::Module_read_input_handles) {
        auto* inputs = dynamic_cast<PICStrucArray<ExtendedHandleType>*>(result);
        if (inputs == nullptr) {
            return result;
        }
        std::vector<CompleteObjectHandle> rebuilt;
        for (PICType* element : *inputs->List()) {
            const ExtendedHandleType* input = PICDowncast<ExtendedHandleType>(element);
            const uint32_t handle = input->Handle() != nullptr ? input->Handle()->AsUnsigned() : 0;
            rebuilt.emplace_back(IsHandleExcluded(handle, blob) ? 0u : handle);
        }
        return MakeExtendedHandleArray(rebuilt, blob);
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Address lookups

bool MappedTranslator::LookupAddress(const QOString& address, uint32_t& handle)
{
    IRefPtr<TranslationMap> map = data_->map;
    if (!map) {
        return false;
    }
    RefPtr<AddressDictionary> addresses = map->GetAddressDictionary(true);
    const unsigned long* found = addresses ? addresses->Find(address) : nullptr;
    if (found == nullptr) {
        return false;
    }
    handle = static_cast<uint32_t>(*found);
    return true;
}

// Uncontrolled means that the address has no entry in GetControlledAddressCounts; without a map or
// counts the answer is true, which sends FindHandleForAddress to the plain dictionary.
bool MappedTranslator::IsAddressUncontrolled(const QOString& address)
{
    IRefPtr<TranslationMap> map = data_->map;
    if (!map) {
        return true;
    }
    RefPtr<AddressDictionary> counts = map->GetControlledAddressCounts();
    return !counts || counts->Find(address) == nullptr;
}

bool MappedTranslator::FindActiveEntryForAddress(const QOString& address, uint32_t& handle)
{
    IRefPtr<TranslationMap> map = data_->map;
    if (!map) {
        return false;
    }
    RegisteredMemoryBlob scratch(kScratch);
    ReadHold hold(map->Lock());
    for (const auto& slot : map->Entries()) {
        TranslationInfo* entry = slot.value;
        // Several entries can share one address. The first that is not excluded and whose
        // configuration register, if it has one, holds a value found in its configValues is taken:
        // with the register reading 2, an entry that has 1 is passed over and one that has 2
        // matches. A configuration register that cannot be read as a number throws from
        // ReadReferenceNumber.
        if (entry->ModbusAddress != address || IsHandleExcluded(entry->KYRHandle, &scratch)) {
            continue;
        }
        if (entry->ConfigValueHandle != 0) {
            const auto ordinal = static_cast<uint32_t>(ReadReferenceNumber(entry->ConfigValueHandle));
            if (!entry->configValues || !entry->configValues->HasValue(ordinal)) {
                continue;
            }
        }
        handle = entry->KYRHandle;
        return true;
    }
    return false;
}

bool MappedTranslator::FindHandleForAddress(const QOString& address, uint32_t& handle, bool ignoreControls)
{
    if (!ignoreControls && !IsAddressUncontrolled(address)) {
        return FindActiveEntryForAddress(address, handle);
    }
    return LookupAddress(address, handle);
}

// ---------------------------------------------------------------------------------------
// Scaling and references

TranslationInfo* MappedTranslator::FindTranslationInfo(uint32_t handle)
{
    IRefPtr<TranslationMap> map = data_->map;
    TranslationInfo* entry = nullptr;
    if (!map || !map->Find(handle, entry)) {
        return nullptr;
    }
    return entry;
}

KYRObj* MappedTranslator::FindTreeObject(uint32_t handle)
{
    IRefPtr<TranslationTree> tree = data_->tree;
    KYRObj* object = nullptr;
    if (!tree || !tree->Find(handle, object)) {
        return nullptr;
    }
    return object;
}

PICType* MappedTranslator::ReadHandleValue(uint32_t handle, PICType* argument)
{
    if (PICType* value = ReadCacheEntry(handle, 21, argument, 0)) {
        return value;
    }
    if (auto* reg = dynamic_cast<RegisterObj*>(FindTreeObject(handle))) {
        return reg->MakeValue(argument->Blob());
    }
    return nullptr;
}

// Reads a register for use as a constant, or throws a MappedKYRException, which RunStatement turns
// into the statement's result. A text is read up to the first character that no longer fits, so
// "12.5 V" gives 12.5 while "V12" throws. A failure value hands on its own code, or 3 without one;
// a missing value gives code 5.
double MappedTranslator::ReadReferenceNumber(uint32_t handle)
{
    RegisteredMemoryBlob scratch(kScratch);
    VoidType* empty = new (&scratch) VoidType(&scratch);
    PICType* value = ReadHandleValue(handle, empty);
    if (auto* number = dynamic_cast<NumericType*>(value)) {
        return number->AsDouble();
    }
    if (IsCharArray(value)) {
        std::istringstream stream(std::string(PrintedText(*value).View()));
        double parsed = 0.0;
        stream >> parsed;
        if (stream.fail()) {
            throw MappedKYRException(3, "Bad register reference (cannot convert string to numeric)");
        }
        return parsed;
    }
    if (auto* failure = dynamic_cast<ExceptionType*>(value)) {
        const QOString detail = failure->Message() != nullptr ? PrintedText(*failure->Message()) : QOString();
        const uint32_t code = failure->Code() != nullptr ? failure->Code()->AsUnsigned() : 3;
        throw MappedKYRException(code, "Bad register reference (" + detail + ")");
    }
    if (value == nullptr) {
        throw MappedKYRException(5, "Bad register reference (not available)");
    }
    throw MappedKYRException(3, "Bad register reference (cannot convert " + value->TypeName() + " to numeric)");
}

// A nonzero reference handle wins over the fixed number, and costs a register read that can throw.
double MappedTranslator::Constant(double number, uint32_t reference)
{
    return reference != 0 ? ReadReferenceNumber(reference) : number;
}

// False when either range has no width, as the slope in ScaleValue and UnscaleValue would then
// divide by zero or be zero.
bool MappedTranslator::Limits(const TranslationInfo& entry, double& a, double& b, double& c, double& d)
{
    a = Constant(entry.ModbusMin, entry.ModbusMinReference);
    b = Constant(entry.ModbusMax, entry.ModbusMaxReference);
    c = Constant(entry.KYRMin, entry.KYRMinReference);
    d = Constant(entry.KYRMax, entry.KYRMaxReference);
    return d != c && b != a;
}

// From register to value: limits first, then scaling, the reverse of UnscaleValue. Bad constants
// give an ExceptionType as the result, but an unreadable reference still throws from Constant.
PICType* MappedTranslator::ScaleValue(const TranslationInfo& entry, RegisteredMemoryBlob* arena, double x)
{
    auto failure = [arena](const char* text) -> PICType* {
        return new (arena) ExceptionType(3, *MakeStringValue(arena, text), arena);
    };
    if (entry.limitsGiven) {
        double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
        if (!Limits(entry, a, b, c, d)) {
            return failure("Min and max scaling constants cannot be equal");
        }
        if (x < a) {
            x = a;
        } else if (x > b) {
            x = b;
        }
        // A straight line through (c, a) and (d, b), solved for the value. With registers 400 to
        // 2000 for values 0 to 100, m is 16 and 1200 gives (1200 - 400) / 16 = 50; 2500 was held
        // at 2000 above and gives 100.
        const double m = (b - a) / (d - c);
        x = (x - (a - m * c)) / m;
    }
    if (entry.scalingGiven) {
        const double s = Constant(entry.Scale, entry.ScaleReference);
        if (s == 0.0) {
            return failure("Divisor constant cannot be zero");
        }
        const double k = Constant(entry.Multiplier, entry.MultiplierReference);
        const double o = Constant(entry.Offset, entry.OffsetReference);
        // With offset 5, multiplier 1 and divisor 10, 1205 becomes (1205 - 5) * 1 / 10 = 120.
        x = (x - o) * k / s;
    }
    return new (arena) Float64Type(arena, x);
}

// Inverse of ScaleValue for writing, so the steps run backwards: scaling is undone first, then the
// value is held within c to d and put on the line. With offset 5, multiplier 1 and divisor 10, 120
// gives 1205; with registers 400 to 2000 for values 0 to 100, 50 gives 16 * 50 + 400 = 1200. The
// multiplier is what gets divided by here, hence its zero test. Errors throw, since a plain double
// cannot carry them.
double MappedTranslator::UnscaleValue(const TranslationInfo& entry, double x)
{
    double y = x;
    if (entry.scalingGiven) {
        const double k = Constant(entry.Multiplier, entry.MultiplierReference);
        if (k == 0.0) {
            throw MappedKYRException(3, "Multiplier attribute can not be zero for writing requests.");
        }
        const double s = Constant(entry.Scale, entry.ScaleReference);
        const double o = Constant(entry.Offset, entry.OffsetReference);
        y = s * x / k + o;
    }
    if (entry.limitsGiven) {
        double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
        if (!Limits(entry, a, b, c, d)) {
            throw MappedKYRException(3, "Min and max scaling constants cannot be equal");
        }
        if (y < c) {
            y = c;
        } else if (y > d) {
            y = d;
        }
        const double m = (b - a) / (d - c);
        return m * y + (a - m * c);
    }
    return y;
}

// out is set just when the result is true. With an enumeration, a text is looked up as an ordinal
// and a number passes as it is; without one, a value that is not numeric is accepted for class 26
// alone, where the entry's WriteValue takes its place. The number then goes through UnscaleValue,
// ordinals included, which can throw.
bool MappedTranslator::ToRegisterNumber(const TranslationInfo& entry, const KYRObj* object, PICType* value, double& out)
{
    double n = 0.0;
    auto* number = dynamic_cast<NumericType*>(value);
    if (entry.enumeration) {
        if (IsCharArray(value)) {
            uint32_t ordinal = 0;
            if (!entry.enumeration->FindOrdinal(PrintedText(*value), ordinal)) {
                return false;
            }
            n = ordinal;
        } else if (number != nullptr) {
            n = number->AsDouble();
        } else {
            return false;
        }
    } else if (number != nullptr) {
        n = number->AsDouble();
    } else if (object != nullptr && object->classId == 26) {
        n = entry.WriteValue;
    } else {
        return false;
    }
    out = UnscaleValue(entry, n);
    return true;
}

// A register takes two bytes, so the text is cut or filled with zero bytes to exactly twice
// NumberOfRegisters: with 4 registers, "ABC" becomes 8 bytes, five of them zero, and a text of 10
// characters loses two. The limit of 10240 registers bounds the buffer at 20480 bytes.
bool MappedTranslator::ToRegisterText(const TranslationInfo& entry, const KYRObj* object, PICType* value, QOString& out)
{
    if (object == nullptr || object->classId != 47 || entry.NumberOfRegisters == 0) {
        return false;
    }
    if (entry.NumberOfRegisters > 10240) {
        throw QOXmsg("Invalid value of NumberOfRegisters map attribute.");
    }
    const QOString text = value != nullptr ? PrintedText(*value) : QOString();
    std::string buffer(2u * entry.NumberOfRegisters, '\0');
    buffer.replace(0, std::min<size_t>(buffer.size(), text.Length()), text.Data(),
                   std::min<size_t>(buffer.size(), text.Length()));
    out = QOString(buffer.data(), buffer.size());
    return true;
}

// Yields a value rather than an object: the same lookup as ReadHandleValue, for callers that have
// an arena but no argument.
PICType* MappedTranslator::FindRegisterObject(uint32_t handle, RegisteredMemoryBlob* arena)
{
    VoidType* empty = new (arena) VoidType(arena);
    if (PICType* value = ReadCacheEntry(handle, 21, empty, 0)) {
        return value;
    }
    if (auto* reg = dynamic_cast<RegisterObj*>(FindTreeObject(handle))) {
        return reg->MakeValue(arena);
    }
    return nullptr;
}

// Asks the tree through Dispatch and passes by the cache, so a cached value of the same register
// has no say. An unknown handle, or a value that is neither number nor text, counts as not zero. A
// text has to be exactly "0": "0.0" as text does not count, while the number 0.0 does.
bool MappedTranslator::IsTreeValueZero(uint32_t handle, RegisteredMemoryBlob* arena)
{
    IRefPtr<TranslationTree> tree = data_->tree;
    if (!tree) {
        return false;
    }
    VoidType* empty = new (arena) VoidType(arena);
    PICType* value = nullptr;
    {
        TranslationTreeReader reader(tree);
        KYRObj* object = nullptr;
        if (!reader.Find(handle, object) || object == nullptr) {
            return false;
        }
        value = Dispatch(tree, handle, 21, empty);
    }
    if (auto* number = dynamic_cast<NumericType*>(value)) {
        return number->AsDouble() == 0.0;
    }
    return IsCharArray(value) && PrintedText(*value) == "0";
}

} // namespace XLKYR
