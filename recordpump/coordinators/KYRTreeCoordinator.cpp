/*
 * Keeps one shared coordinator per data source and node, and writes the node's descriptive data to
 * the log schema. Lookup finds or makes the coordinator and attaches it to the node manager as a
 * view. From then on ReceiveMessage passes the manager's tree messages to this object's own views,
 * writing the node info first when a clean tree arrives. The written marker, guarded by the node
 * lock, stops repeated writes until a dirty tree clears it. Results of the write reach the views
 * as NodeSwapout or InsertionError messages.
 */
#include "KYRTreeCoordinator.h"

#include <com.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICCompat.h"
#include "kyr/typescpp/PICType.h"
#include "nodes/nodeutil.h"
#include "recordpump/node/KyrSubsystem.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/SystemLog.h"

const char KYRTreeCoordinator::kNodeSwapout[] = "KYRTreeCoordinator::NodeSwapout";
const char KYRTreeCoordinator::kInsertionError[] = "KYRTreeCoordinator::InsertionError";

namespace
{

constexpr uint32_t kFactoryModuleHandle = 3;
// The factory registers after the fourth setup one, each only when listed.
constexpr std::array<uint32_t, 4> kFactoryRegisters = {4989, 4933, 4934, 4935};

// Guards g_cache and the step from finding an entry to counting it, so Lookup cannot return a
// coordinator whose last reference is just going.
std::mutex g_cacheLock;
// Does not count: the last release removes its entry.
std::unordered_map<std::string, KYRTreeCoordinator*> g_cache;

// Data-source name and node name joined by a character neither can hold.
std::string CacheKey(const QOString& dataSource, const QOString& node)
{
    // The separator keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise both give
    // "abc". It is added with push_back because appending it as a C string would add nothing.
    std::string key(dataSource.Data());
    key.push_back('\0');
    key.append(node.Data());
    return key;
}

void LogWarning(const char* format, const QOString& text)
{
    WriteSystemLog(LogPriority::Warning, KyrSubsystemNodeName(), LogEventCode::Storage, SLMessage(format, text.Data()),
                   "RECORDPUMP", "");
}

// The local time zone, or none when the object lacks the interface.
IClockDefinitionPtr DefaultTimeZone()
{
    // The false makes the smart pointer take over the reference it is given instead of adding
    // another, which would never be released.
    return IClockDefinitionPtr(
        static_cast<IClockDefinition*>(CreateRunningInstance(CLSID_LocalTimeZone, IClockDefinition::kIID)), false);
}

// A factory value as the log schema takes it: fixed point, three decimals.
QOString FactoryText(const PICType* value)
{
    QOString text;
    if (value != nullptr) {
        value->ToString(text, PIC_FIXED, 3, true);
    }
    return text;
}

const char* OrNull(const QOString& text, bool present)
{
    // Null tells the schema that a value is absent, while a present value with empty text goes as
    // "". The pointer is into text, which must outlive its use.
    return present ? text.Data() : nullptr;
}

} // namespace

const char* KYRTreeCoordinator::NodeSwapout::Name() const
{
    return kNodeSwapout;
}

const char* KYRTreeCoordinator::InsertionError::Name() const
{
    return kInsertionError;
}

KYRTreeCoordinator::KYRTreeCoordinator(const IRefPtr<LogSchemaReference>& schema, const NodeManager::Reference& node,
                                       const std::string& key)
    : schema_(schema), node_(node), key_(key)
{
}

KYRTreeCoordinator::~KYRTreeCoordinator()
{
    // Waits for a delivery in progress on another thread.
    node_->RemoveView(this);
}

void KYRTreeCoordinator::AddRef() noexcept
{
    count_.Add();
}

void KYRTreeCoordinator::Release() noexcept
{
    // The destruction takes the node manager's lock: after the cache lock.
    if (count_.Release(g_cacheLock, [this] { g_cache.erase(key_); })) {
        delete this;
    }
}

NodeManager::Reference KYRTreeCoordinator::GetNodeManager()
{
    return node_;
}

IRefPtr<LogSchemaReference> KYRTreeCoordinator::GetLogSchema()
{
    return schema_;
}

QOString KYRTreeCoordinator::GetNodeName()
{
    return node_->GetNodeName();
}

double KYRTreeCoordinator::GetAverageUpdateInterval()
{
    const CriticalSectionDR::Acquire node(NodeLock());
    return node_->GetAverageUpdateInterval();
}

void KYRTreeCoordinator::SetNodeInfoWritten(uint32_t marker)
{
    const CriticalSectionDR::Acquire node(NodeLock());
    nodeInfoWritten_ = marker;
}

// Nonzero also covers a clean tree that arrived without objects, where nothing was written.
bool KYRTreeCoordinator::IsNodeInfoWritten()
{
    const CriticalSectionDR::Acquire node(NodeLock());
    return nodeInfoWritten_ != 0;
}

// This is the manager's FieldLock(); Lookup guards the view list with the manager's GetLock()
// instead.
CriticalSectionDR& KYRTreeCoordinator::NodeLock()
{
    return node_->FieldLock();
}

void KYRTreeCoordinator::ReceiveMessage(PTModel* model, PTModel::Message* message)
{
    if (IsShutdownRequested() || model != static_cast<PTModel*>(node_.Get())) {
        return;
    }
    // A view may let go of its last reference while it handles the message; one that
    // is being destroyed elsewhere gets nothing more.
    if (!count_.AddUnlessGone()) {
        return;
    }
    // self takes its own count, so the Release after it gives back only the one from
    // AddUnlessGone. The object then lives at least until self leaves scope, and nothing may touch
    // it afterwards.
    const IRefPtr<KYRTreeCoordinator> self(this);
    Release();

    const char* name = message->Name();
    if (name == NodeManager::kRefresh) {
        Notify(message);
    } else if (name == NodeManager::kCleanTree) {
        // Written before the views are told, so they handle the tree after the node info has been
        // attempted.
        WriteNodeInfo(static_cast<NodeManager::CleanTree*>(message)->Objects());
        Notify(message);
    } else if (name == NodeManager::kDirtyTree) {
        // The marker is cleared before the new request, so the clean tree that answers it is not
        // skipped as already written.
        SetNodeInfoWritten(0);
        node_->RequestObjects(nullptr);
        Notify(message);
    }
}

void KYRTreeCoordinator::WriteNodeInfo(const ObjList* objects)
{
    {
        // The lock covers only the check of the marker; the reading and the schema call below run
        // without it, so a slow write does not hold up the node.
        const CriticalSectionDR::Acquire node(NodeLock());
        if (nodeInfoWritten_ != 0) {
            return;
        }
        if (objects == nullptr) {
            // Marked as done although nothing was written; the next dirty tree clears it again.
            nodeInfoWritten_ = 1;
            return;
        }
    }
    const QOString nodeName = GetNodeName();
    // Owns the values that MakeValue builds, so it must outlive the pointers in factory, which are
    // read until the schema call.
    RegisteredMemoryBlob arena;
    Uint32Set missing;

    // Fourth factory setup register, then 4989, 4933, 4934, 4935.
    std::array<const PICType*, 5> factory{};
    const ModuleObj* factoryModule = dynamic_cast<const ModuleObj*>(objects->Find(kFactoryModuleHandle));
    if (factoryModule != nullptr) {
        // A missing setup list is an error, while an empty one is allowed and leaves all five
        // values null.
        if (!factoryModule->setups) {
            throw QOXmsg("Factory module setup handles missing");
        }
        const std::vector<uint32_t>& setups = *factoryModule->setups;
        const auto fetch = [&](uint32_t handle) -> const PICType* {
            const RegisterObj* reg = dynamic_cast<const RegisterObj*>(objects->Find(handle));
            if (reg == nullptr) {
                // Collected in a set, so a handle that is both the fourth setup and one of the
                // fixed registers is reported once.
                missing.Insert(handle);
                return nullptr;
            }
            return reg->MakeValue(&arena);
        };
        // The fourth setup is used only if the list is long enough and the entry is not 0.
        if (setups.size() > 3 && setups[3] != 0) {
            factory[0] = fetch(setups[3]);
        }
        // Slots are fixed by register, not by position in the list: setups 10, 11, 12, 4000, 4933
        // fill factory[0] from 4000 and factory[2] from 4933, and the other three stay null.
        for (size_t i = 0; i < kFactoryRegisters.size(); ++i) {
            if (std::find(setups.begin(), setups.end(), kFactoryRegisters[i]) != setups.end()) {
                factory[i + 1] = fetch(kFactoryRegisters[i]);
            }
        }
        for (const uint32_t handle : missing) {
            std::ostringstream text;
            CompleteObjectHandle(handle, nodeName).Write(text);
            LogWarning("%s does not exist", QOString(text.str().c_str()));
        }
    } else {
        LogWarning("Factory module on node %s does not exist", nodeName);
    }

    IClockDefinitionPtr timeZone;
    uint32_t clockSetupCount = 0;
    const uint32_t clockHandle = FindClockModuleHandle(*objects);
    // A handle of 0 means no clock module was found; that case uses the local time zone, as do
    // settings without transitions.
    const ModuleObj* clock = clockHandle != 0 ? dynamic_cast<const ModuleObj*>(objects->Find(clockHandle)) : nullptr;
    if (clock != nullptr) {
        clockSetupCount = clock->setupCount;
        try {
            const ClockModuleSettings settings = GetClockModuleOffsets(*clock);
            timeZone = settings.transitions.empty() ? DefaultTimeZone() : CheckClockModule(settings);
        } catch (...) {
            timeZone = nullptr;
            // Warns once per setup count: after a failure at count 7, another tree with count 7 is
            // silent and one with count 8 warns again. The node info is still written, with a null
            // time zone.
            if (clockSetupCount != lastClockSetupCount_) {
                LogWarning("Unrecognized (Clock Module) timezone settings on %s", nodeName);
            }
        }
    } else {
        timeZone = DefaultTimeZone();
    }
    // Stored on every path, with 0 when there is no clock module, so bad settings that return
    // after an absence are reported again.
    lastClockSetupCount_ = clockSetupCount;

    const QOString phaseLabels = GetPhaseLabels(*objects);
    const QOString voltsMode = GetVoltsMode(*objects);

    try {
        // Declared outside the loop because the schema call receives pointers into these texts.
        std::array<QOString, 5> texts;
        for (size_t i = 0; i < factory.size(); ++i) {
            texts[i] = FactoryText(factory[i]);
        }
        ILAMInterop* schema = schema_ ? schema_->Schema().Interface() : nullptr;
        if (schema == nullptr) {
            // Thrown into the handler below, so a missing schema is reported to the views like a
            // failed write.
            throw _com_error(E_POINTER);
        }
        int32_t status = 0;
        const HRESULT hr = schema->WriteNodeInfo(
            nodeName.Data(), node_->GetDeviceType().Data(), node_->GetDeviceTypeHandle(),
            node_->GetSerialNumber().Data(), node_->GetSerialNumberHandle(),
            static_cast<uint32_t>(node_->GetAggregateSetupCount()), timeZone.GetInterfacePtr(),
            OrNull(texts[0], factory[0] != nullptr), OrNull(texts[1], factory[1] != nullptr),
            OrNull(texts[2], factory[2] != nullptr), OrNull(texts[3], factory[3] != nullptr),
            OrNull(texts[4], factory[4] != nullptr), OrNull(phaseLabels, !phaseLabels.IsEmpty()),
            OrNull(voltsMode, !voltsMode.IsEmpty()), &status);
        // The result is checked before status is looked at, because status means something only
        // after a successful call.
        schema_->Schema().Check(hr);
        if (status == 2) {
            NodeSwapout swapout(this);
            Notify(&swapout);
        }
        // Set last, so a failure on the way leaves the marker clear and the next clean tree tries
        // again.
        SetNodeInfoWritten(1);
    } catch (...) {
        // CaughtText reads the exception in flight, so it has to be called inside the handler.
        InsertionError error(this, CaughtText({.kinds = CaughtKinds::NotStructured}));
        Notify(&error);
    }
}

KYRTreeCoordinatorReference KYRTreeCoordinatorReference::Lookup(const IRefPtr<LogSchemaReference>& schema,
                                                                const NodeManager::Reference& node)
{
    if (!schema || !node) {
        throw QOXmsg("Tree coordinator without data source or node");
    }
    const QOString dataSource = schema->DataSourceText();
    const QOString nodeName = node->GetNodeName();
    const std::string key = CacheKey(dataSource, nodeName);
    KYRTreeCoordinatorReference result;
    bool made = false;
    {
        std::lock_guard<std::mutex> guard(g_cacheLock);
        // Indexing adds a null entry for a new key, and null is treated as absent. The reference
        // lets the new coordinator be stored without a second search.
        KYRTreeCoordinator*& entry = g_cache[key];
        if (entry == nullptr) {
            entry = new KYRTreeCoordinator(schema, node, key);
            made = true;
        }
        // Counted while the cache lock is still held, since the map itself keeps nothing alive.
        result = entry;
    }
    if (made) {
        {
            // Done by the caller that made the coordinator, and after the cache lock is released,
            // so the two locks are not nested here.
            const CriticalSectionDR::Acquire model(node->GetLock());
            if (!node->HasView(result.Get())) {
                node->AddView(result.Get());
            }
        }
        // Requested after the view is attached, so the answer reaches the new coordinator.
        node->RequestObjects(nullptr);
    }
    return result;
}

uint32_t KYRTreeCoordinatorReference::CachedForTesting()
{
    std::lock_guard<std::mutex> guard(g_cacheLock);
    return static_cast<uint32_t>(g_cache.size());
}
