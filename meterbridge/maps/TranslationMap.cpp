/*
 * Keeps a device's table of map entries, prepares it against a handle tree, merges extension maps
 * into it and builds address lookups from it. Prepare marks the control handles once, then spreads
 * the exclusions over module contents whenever the tree changes. Locks are taken in the order
 * prepareLock_, the re-entrant lock_ over the entries, then referencesLock_ over the cached
 * dictionaries and the trace; taking lock_ while holding referencesLock_ could deadlock.
 * TranslationMapWriter holds lock_ for its whole life, and its inserts drop the cached
 * dictionaries, which are built again on demand.
 */
#include "meterbridge/maps/TranslationMap.h"

#include <string>
#include <unordered_set>

#include "kyr/objects/KYRObj.h"
#include "meterbridge/maps/PluginOutput.h"
#include "tools/utils/QOXmsg.h"

namespace
{

// Also makes the mask suffix of address dictionary keys, so another number format here would
// change the keys that lookups must pass.
QOString Decimal(uint32_t value)
{
    return QOString(std::to_string(value));
}

// Leaves the section on every way out of a scope, including an exception. It keeps a reference, so
// the section must outlive it.
class CriticalSectionHeld
{
public:
    explicit CriticalSectionHeld(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    ~CriticalSectionHeld() { LeaveCriticalSection(&section_); }
    CriticalSectionHeld(const CriticalSectionHeld&) = delete;
    CriticalSectionHeld& operator=(const CriticalSectionHeld&) = delete;

private:
    CRITICAL_SECTION& section_;
};

} // namespace

TransactionConfig::TransactionConfig()
{
    // Reserves capacity only; both lists start empty.
    invalidAddressRanges.reserve(11);
    datasetAddressBlocks.reserve(11);
}

TransactionConfig::~TransactionConfig() = default;

TranslationInfo::TranslationInfo() : dynamicLabel(new XLKYR::DynamicLabel)
{
}

TranslationInfo::TranslationInfo(const TranslationInfo& other) = default;
TranslationInfo& TranslationInfo::operator=(const TranslationInfo& other) = default;
TranslationInfo::~TranslationInfo() = default;

ModbusInfo::~ModbusInfo() = default;

PluginInfo::PluginInfo() : rules(11)
{
}

TimeSyncValue::~TimeSyncValue() = default;
TimeSyncTimeValue::~TimeSyncTimeValue() = default;
TimeSyncConstantValue::~TimeSyncConstantValue() = default;

TimeSyncStep::TimeSyncStep() = default;

TimeSyncInfo::TimeSyncInfo()
{
    steps.reserve(11);
}

MapReader::~MapReader() = default;

bool MapReader::Find(uint32_t handle, TranslationInfo*& entry)
{
    TranslationInfo* const* found = entries_->Find(handle);
    if (found == nullptr) {
        return false;
    }
    entry = *found;
    return true;
}

bool MapReader::Contains(uint32_t handle)
{
    return entries_->Contains(handle);
}

uint32_t MapReader::Count()
{
    return entries_->Entries();
}

// MapReader gets the address of entries_ before that member is constructed, which is fine as long
// as the base constructor just stores it.
TranslationMap::TranslationMap() : MapReader(&entries_), transactionConfig(new TransactionConfig)
{
    InitializeCriticalSection(&prepareLock_);
    InitializeCriticalSection(&referencesLock_);
}

// Defined here because the header only forward-declares Diagnostic::Trace, and destroying trace_
// needs the complete type.
TranslationMap::~TranslationMap()
{
    entries_.ForEach([](uint32_t, TranslationInfo*& entry) {
        delete entry;
        entry = nullptr;
    });
    DeleteCriticalSection(&referencesLock_);
    DeleteCriticalSection(&prepareLock_);
}

bool TranslationMap::Find(uint32_t handle, TranslationInfo*& entry)
{
    // The hold ends with the call. A caller that goes on using the entry while a writer may
    // replace it needs its own hold on Lock().
    ReadHold hold(lock_);
    return MapReader::Find(handle, entry);
}

bool TranslationMap::Contains(uint32_t handle)
{
    ReadHold hold(lock_);
    return MapReader::Contains(handle);
}

uint32_t TranslationMap::Count()
{
    ReadHold hold(lock_);
    return MapReader::Count();
}

bool TranslationMap::DaylightSaving() const noexcept
{
    switch (DeviceTimeLocale) {
    case kLocaleLocal:
        return true;
    case kLocaleLocalNoDst:
    case kLocaleUtc:
        return false;
    // Covers kLocaleNotGiven (-1) and unlisted values: the time sync setting decides when the
    // locale does not.
    default:
        return TimeSyncWithDST;
    }
}

bool TranslationMap::Prepare(const IRefPtr<TranslationTree>& tree)
{
    // Held for the whole call, so a second caller waits for the first to finish and then finds the
    // work done.
    CriticalSectionHeld held(prepareLock_);
    // A null tree is no change. Prepare(null) on a new map marks the control handles and returns
    // true; a later call with a tree skips the marking and just expands the exclusions.
    const bool treeChanged = tree && tree->Identity() != preparedTreeIdentity_;
    if (prepared_ && !treeChanged) {
        return false;
    }
    Trace("Preparing map.");
    WriteHold hold(lock_);
    if (!prepared_) {
        Initialize();
    }
    UpdateTreeReferences(tree);
    Trace("Finished preparing map.");
    return true;
}

void TranslationMap::Initialize()
{
    Trace("Initializing map.");
    MarkControlHandles();
    prepared_ = true;
}

// Sets SetupReg on entries that other entries, named labels or exclusions refer to as their
// configuration. The flags change but the table does not, so marking inside the walk over entries_
// is possible.
void TranslationMap::MarkControlHandles()
{
    if (!AutoCacheControlHandles) {
        return;
    }
    Trace("Marking control handles as setup registers.");
    ReadHold hold(lock_);
    auto mark = [this](uint32_t handle) {
        // Handle 0 means no reference, and a handle without an entry is passed over.
        TranslationInfo* const* target = handle != 0 ? entries_.Find(handle) : nullptr;
        if (target != nullptr) {
            (*target)->SetupReg = true;
        }
    };
    uint32_t labelReferences = 0;
    uint32_t valueReferences = 0;
    uint32_t activeLabels = 0;
    entries_.ForEach([&](uint32_t, TranslationInfo* const& entry) {
        if (entry->ConfigLabelHandle != 0) {
            mark(entry->ConfigLabelHandle);
            // Counts references, not distinct targets: two entries naming the same label handle
            // add 2, even if that handle has no entry.
            ++labelReferences;
        }
        if (entry->ConfigValueHandle != 0) {
            mark(entry->ConfigValueHandle);
            ++valueReferences;
        }
        if (entry->dynamicLabel && entry->dynamicLabel->InUse()) {
            mark(entry->dynamicLabel->EnumOrdinalHandle);
            mark(entry->dynamicLabel->DeviceLabelHandle);
            ++activeLabels;
        }
    });
    uint32_t namedLabels = 0;
    configLabels.ForEach([&](const QOString&, const IRefPtr<ConfigLabelInfo>& label) {
        if (label) {
            mark(label->handle);
        }
        ++namedLabels;
    });
    uint32_t exclusionCount = 0;
    exclusions.ForEach([&](uint32_t, uint32_t configHandle) {
        mark(configHandle);
        ++exclusionCount;
    });
    Trace("Config label handle references: ", labelReferences);
    Trace("Config value handle references: ", valueReferences);
    Trace("Active dynamic labels: ", activeLabels);
    Trace("Named config label count: ", namedLabels);
    Trace("Handle exclusion count: ", exclusionCount);
}

void TranslationMap::UpdateTreeReferences(const IRefPtr<TranslationTree>& tree)
{
    if (!tree || tree->Identity() == preparedTreeIdentity_) {
        return;
    }
    Trace("Updating tree references.");
    ExpandExclusions(tree);
    // Recorded after the expansion succeeds. If that throws, the old identity stays and the next
    // Prepare with this tree tries again.
    preparedTreeIdentity_ = tree->Identity();
}

// Builds the list in a local table and moves it into place at the end, so an unknown handle leaves
// the previous list as it was. If module 10 is excluded with configuration handle 7 and lists its
// own children 11 and 12, the result maps 10, 11 and 12 to 7.
void TranslationMap::ExpandExclusions(const IRefPtr<TranslationTree>& tree)
{
    WriteHold hold(lock_);
    Trace("Adding tree handles to exclusion list.");
    const uint32_t buckets = expandedExclusions.Entries() == 0 ? 2 : expandedExclusions.Entries();
    HandleExclusions expanded(buckets);
    // A module listed under its own descendants would otherwise recurse without end.
    std::unordered_set<uint32_t> visited;
    auto expandModule = [&](auto& self, ModuleObj* module, uint32_t configHandle) -> void {
        if (!visited.insert(module->handle).second) {
            return;
        }
        for (bool outputs : {false, true}) {
            const std::unique_ptr<std::vector<uint32_t>>& list = outputs ? module->outputs : module->setups;
            if (!list) {
                continue;
            }
            const std::vector<uint32_t> handles = *list;
            for (uint32_t child : handles) {
                KYRObj* object = nullptr;
                if (!tree->Find(child, object)) {
                    continue;
                }
                // A listed object whose parent is another module is not added, but if it is a
                // module itself its contents are still searched.
                if (object->parent == module->handle) {
                    expanded.Insert(child, configHandle);
                }
                if (auto* childModule = dynamic_cast<ModuleObj*>(object)) {
                    self(self, childModule, configHandle);
                }
            }
        }
    };
    for (const auto& slot : exclusions) {
        KYRObj* object = nullptr;
        if (!tree->Find(slot.key, object)) {
            // A configured handle must exist in the tree, whereas a listed child that is missing
            // is skipped above.
            throw QOXmsg("Unknown handle " + Decimal(slot.key) + " present in HandleExclusionList.");
        }
        expanded.Insert(slot.key, slot.value);
        if (auto* module = dynamic_cast<ModuleObj*>(object)) {
            // Cleared for each excluded module, so a module reachable from two of them is searched
            // once for each configuration handle.
            visited.clear();
            expandModule(expandModule, module, slot.value);
        }
    }
    const uint32_t added = expanded.Entries();
    expandedExclusions = std::move(expanded);
    Trace("Added tree handles: ", added);
}

void TranslationMap::SetName(const QOString& name)
{
    WriteHold hold(lock_);
    CriticalSectionHeld held(referencesLock_);
    // "A1" gives "A1 TranslationMap". A trace that already exists is renamed below; otherwise the
    // name is used when the first trace line creates one.
    traceName_ = name.IsEmpty() ? QOString("TranslationMap") : name + " " + "TranslationMap";
    if (trace_) {
        trace_->name = traceName_;
    }
}

void TranslationMap::Combine(const IRefPtr<TranslationMap>& extension, const QOString& source)
{
    if (!extension) {
        throw QOXmsg("Null pointer");
    }
    WriteHold hold(lock_);
    extension->enumerations.ForEach([&](const QOString& name, const IRefPtr<EnumerationInfo>& enumeration) {
        if (enumerations.Contains(name)) {
            throw QOXmsg("Duplicate EnumInfo entry: " + name + " in " + source);
        }
        enumerations.Insert(name, enumeration);
    });
    extension->configLabels.ForEach([&](const QOString& name, const IRefPtr<ConfigLabelInfo>& label) {
        if (configLabels.Contains(name)) {
            throw QOXmsg("Duplicate ConfigLabelInfo entry: " + name + " in " + source);
        }
        configLabels.Insert(name, label);
    });
    {
        ReadHold extensionHold(extension->Lock());
        for (const auto& slot : extension->Entries()) {
            if (entries_.Contains(slot.key)) {
                throw QOXmsg("Found duplicate handle (" + Decimal(slot.key) + ") in " + source);
            }
            // Each map deletes its own entries, so the extension's entry is copied; sharing the
            // pointer would delete it twice.
            entries_.Insert(slot.key, new TranslationInfo(*slot.value));
        }
    }
    DropAddressDictionaries();
    // Repeated handles are skipped here, not refused as repeated entries are. The search covers
    // handles just appended, so a repeat within the extension is added once too.
    for (uint32_t handle : extension->calcHandles) {
        bool present = false;
        for (uint32_t own : calcHandles) {
            present = present || own == handle;
        }
        if (!present) {
            calcHandles.push_back(handle);
        }
    }
    auto mergeItems = [](std::vector<TransactionConfig::RegisterItem>& own,
                         const std::vector<TransactionConfig::RegisterItem>& theirs) {
        for (const auto& item : theirs) {
            bool present = false;
            for (const auto& mine : own) {
                // Equality looks at the first offset alone: with 100 to 110 already here, an
                // extension's 100 to 120 is dropped.
                present = present || mine == item;
            }
            if (!present) {
                own.push_back(item);
            }
        }
    };
    if (extension->transactionConfig && transactionConfig) {
        mergeItems(transactionConfig->datasetAddressBlocks, extension->transactionConfig->datasetAddressBlocks);
        mergeItems(transactionConfig->invalidAddressRanges, extension->transactionConfig->invalidAddressRanges);
    }
    for (const auto& slot : extension->exclusions) {
        if (exclusions.Contains(slot.key)) {
            throw QOXmsg("Invalid configuration for HandleExclusionList: duplicate entry for " + Decimal(slot.key) +
                         " in " + source);
        }
        exclusions.Insert(slot.key, slot.value);
    }
}

RefPtr<AddressDictionary> TranslationMap::GetAddressDictionary(bool plain)
{
    {
        CriticalSectionHeld held(referencesLock_);
        RefPtr<AddressDictionary>& cached = plain ? plainAddresses_ : maskedAddresses_;
        if (cached) {
            return cached;
        }
    }
    // referencesLock_ was released before this wait, which keeps the lock order. Another thread
    // may have built the dictionary meanwhile, hence the second look at the cache.
    WriteHold hold(lock_);
    {
        CriticalSectionHeld held(referencesLock_);
        RefPtr<AddressDictionary>& cached = plain ? plainAddresses_ : maskedAddresses_;
        if (cached) {
            return cached;
        }
    }
    RefPtr<AddressDictionary> built = BuildAddressDictionary(plain);
    CriticalSectionHeld held(referencesLock_);
    (plain ? plainAddresses_ : maskedAddresses_) = built;
    return built;
}

RefPtr<AddressDictionary> TranslationMap::BuildAddressDictionary(bool plain)
{
    ReadHold hold(lock_);
    RefPtr<AddressDictionary> dictionary(new AddressDictionary);
    // Every build counts all entries again, into new counts: readers may still hold the old.
    RefPtr<AddressDictionary> counts(new AddressDictionary);
    entries_.ForEach([&](uint32_t, TranslationInfo* const& entry) {
        if (expandedExclusions.Contains(entry->KYRHandle) || entry->ConfigValueHandle != 0) {
            // Counted by address without the mask, so two controlled entries on different bits of
            // one register both add to the same count.
            ++counts->FindOrInsert(entry->ModbusAddress);
        }
        QOString key = entry->ModbusAddress;
        // Only the low 16 bits matter. Mask 0x00FF at address "r5" gives the key "r5:255", while
        // 0xFFFF, the whole register, gives plain "r5".
        const uint32_t mask = entry->Mask & 0xFFFF;
        if (!plain && mask != 0xFFFF) {
            key += ":" + Decimal(mask);
        }
        dictionary->Insert(key, entry->KYRHandle);
    });
    CriticalSectionHeld held(referencesLock_);
    controlledCounts_ = counts;
    return dictionary;
}

RefPtr<AddressDictionary> TranslationMap::GetControlledAddressCounts()
{
    {
        CriticalSectionHeld held(referencesLock_);
        if (controlledCounts_) {
            return controlledCounts_;
        }
    }
    // Building the plain dictionary makes the counts.
    GetAddressDictionary(true);
    CriticalSectionHeld held(referencesLock_);
    return controlledCounts_;
}

// Clears the map's own references; a caller still holding a dictionary keeps the old contents.
void TranslationMap::DropAddressDictionaries()
{
    CriticalSectionHeld held(referencesLock_);
    maskedAddresses_.Reset();
    plainAddresses_.Reset();
}

void TranslationMap::Trace(const QOString& text)
{
    if (!EnableTracing) {
        return;
    }
    // Held through the print, so SetName cannot change the name midway.
    CriticalSectionHeld held(referencesLock_);
    if (!trace_) {
        trace_ = std::make_unique<Diagnostic::Trace>(traceName_);
        trace_->enabled = true;
    }
    trace_->Print(trace_->name, text);
}

void TranslationMap::Trace(const QOString& text, uint32_t number)
{
    // Tested here as well so that no text is built while tracing is off.
    if (EnableTracing) {
        Trace(text + Decimal(number));
    }
}

// The lock belongs to the constructing thread, so the writer must be destroyed on that same
// thread.
TranslationMapWriter::TranslationMapWriter(const IRefPtr<TranslationMap>& map) : MapReader(&map->entries_), map_(map)
{
    map_->lock_.AcquireForWrite();
}

TranslationMapWriter::~TranslationMapWriter()
{
    // map_ is destroyed after this body, so the reference to the map is still held during the
    // release.
    map_->lock_.ReleaseForWrite();
}

// The entry must not be null, since marking and dictionary building dereference each one.
// Replacing an entry invalidates pointers to the old one that Find gave out earlier.
void TranslationMapWriter::Insert(uint32_t handle, TranslationInfo* entry)
{
    TranslationInfo** present = map_->entries_.Find(handle);
    if (present != nullptr) {
        // Inserting the pointer already stored must not delete it.
        if (*present != entry) {
            delete *present;
        }
        *present = entry;
    } else {
        map_->entries_.Insert(handle, entry);
    }
    map_->DropAddressDictionaries();
}

// Changes the configured list only; expandedExclusions takes the handle in at the next expansion.
bool TranslationMapWriter::AddExclusion(uint32_t handle, uint32_t configHandle)
{
    if (map_->exclusions.Contains(handle)) {
        return false;
    }
    map_->exclusions.Insert(handle, configHandle);
    return true;
}
