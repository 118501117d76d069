/*
 * Turns a recorder's list of inputs into database entries and running streams, over as many passes
 * as the register information takes to arrive. StartPending stores the work, and each
 * ProcessPending call resolves what it can, sorts inputs into groups by the foreign nodes their
 * sources involve, and moves each group through numbered states. These are 1 waiting for
 * information, 2 writing the recorder configuration, 3 gathering the extra registers that write
 * returned, 4 writing those and starting the stream, and 5 done; 0 marks a group that a pass has
 * claimed. FinishPending then requests what is missing or closes the work. Shared state is guarded
 * by the configuration lock, which AdvanceGroup does not hold around its database writes.
 */
#include "RecorderInputConfiguration.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "LogSchema.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/node/KyrSubsystem.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/SystemLog.h"

namespace
{

// The returned registers' arrays, freed however the call ends.
struct ExtraRegisters
{
    // The strings must go before the array that holds them. Null pointers are fine for both free
    // functions, so a call that failed before filling anything is covered as well.
    ~ExtraRegisters()
    {
        if (nodes) {
            for (int32_t i = 0; i < count; ++i) {
                SysFreeString(nodes[i]);
            }
        }
        CoTaskMemFree(nodes);
        CoTaskMemFree(handles);
    }

    int32_t count = 0;
    uint32_t* handles = nullptr;
    BSTR* nodes = nullptr;
};

struct Variants
{
    // VariantClear in the destructor needs initialized variants, even when the database call never
    // fills them. Both start as VT_EMPTY, which WriteRecorderInputs reads as "nothing stored".
    Variants()
    {
        VariantInit(&position);
        VariantInit(&time);
    }
    ~Variants()
    {
        VariantClear(&position);
        VariantClear(&time);
    }

    VARIANT position;
    VARIANT time;
};

} // namespace

RegisterInfoArray::RegisterInfoArray(uint32_t count) : count_(count)
{
    if (count == 0) {
        return;
    }
    // Null entries let Set and the destructor free rows that were never filled, as SysFreeString
    // ignores null.
    for (auto* column : {&nodeNames_, &labels_, &names_, &sourceNames_, &hostNames_, &sourceAliases_}) {
        column->assign(count, nullptr);
    }
    handles_.assign(count, 0);
    classIds_.assign(count, 0);
}

RegisterInfoArray::~RegisterInfoArray()
{
    for (auto* column : {&nodeNames_, &labels_, &names_, &sourceNames_, &hostNames_, &sourceAliases_}) {
        for (BSTR text : *column) {
            SysFreeString(text);
        }
    }
}

// Frees the former string first, so a row can be set again without leaking; the column owns its
// strings until the destructor.
void RegisterInfoArray::Set(std::vector<BSTR>& column, uint32_t row, const QOString& text)
{
    SysFreeString(column[row]);
    column[row] = SysAllocString(text.Data());
}

void RegisterInfoArray::SetRow(uint32_t row, const QOString& node, uint32_t handle, const QOString& label,
                               const QOString& name, uint32_t classId, const QOString& sourceName,
                               const QOString& hostName, const QOString& sourceAlias)
{
    // Checked before any column is touched, so a bad row leaves the parallel columns unchanged.
    if (row >= count_) {
        throw QOXmsg("Out of bounds.");
    }
    Set(nodeNames_, row, node);
    handles_[row] = handle;
    Set(labels_, row, label);
    Set(names_, row, name);
    classIds_[row] = classId;
    Set(sourceNames_, row, sourceName);
    Set(hostNames_, row, hostName);
    Set(sourceAliases_, row, sourceAlias);
}

RecorderInputConfiguration::InputGroup::InputGroup(const QOString& streamName, const QOStringSet& nodes)
    : streamName(streamName), nodes(nodes)
{
}

RecorderInputConfiguration::PendingInfo::PendingInfo(const QOString& node)
{
    // The group with the empty key exists from the start, so the recorder's own stream is
    // configured even if no input resolves to it. MakeGroupKey gives the same empty key for
    // sources on the own node, which therefore join this group.
    QOStringSet own;
    own.Insert(node);
    auto* group = new InputGroup("", own);
    group->state = 1;
    groups.Insert("", GroupRef(group));
}

RecorderInputConfiguration::RecorderInputConfiguration() = default;
RecorderInputConfiguration::~RecorderInputConfiguration() = default;

// Builds the group's key, which also serves as its stream name, from the nodes other than the own
// one. Sorting makes it independent of the set's order: with own node A, {C, A, B} gives "B,C",
// {A} gives "", and both {B} and {A, B} give "B".
QOString RecorderInputConfiguration::MakeGroupKey(const QOString& ownNode, const QOStringSet& nodes)
{
    std::vector<std::string> names;
    for (const QOString& n : nodes) {
        if (n != ownNode) {
            names.emplace_back(n.View());
        }
    }
    std::sort(names.begin(), names.end());
    std::string key;
    for (const std::string& n : names) {
        if (!key.empty()) {
            key += ',';
        }
        key += n;
    }
    return QOString(key);
}

void RecorderInputConfiguration::StartPending(const QOString& moduleLabel, const QOString& logLabel,
                                              const std::vector<CompleteObjectHandle>& inputs)
{
    const QOString node = ConfigurationNode();
    auto* pending = new PendingInfo(node);
    pending->moduleLabel = moduleLabel;
    pending->logLabel = logLabel;
    pending->inputs = inputs;
    // The nodes are filled in before anything is looked up, because the item cache is keyed by the
    // complete handle.
    for (CompleteObjectHandle& input : pending->inputs) {
        if (input.node.IsEmpty()) {
            input.node = node;
        }
    }
    PendingRef fresh(pending);
    CriticalSectionDR::Acquire lock(ConfigurationLock());
    // A pass still working on the former object keeps its own reference; FinishPending notices
    // that the two differ.
    pending_ = fresh;
}

void RecorderInputConfiguration::DropPending()
{
    // Declared before the lock so that it is destroyed after it: if this is the last reference,
    // the pending data is freed outside the lock.
    PendingRef old;
    CriticalSectionDR::Acquire lock(ConfigurationLock());
    old = pending_;
    pending_ = PendingRef();
}

RecorderInputConfiguration::PendingRef RecorderInputConfiguration::GetPending()
{
    CriticalSectionDR::Acquire lock(ConfigurationLock());
    return pending_;
}

void RecorderInputConfiguration::ProcessPending(const ObjList* objects, const QOString& node,
                                                const RequestedObjects* requested)
{
    PendingRef pending = GetPending();
    if (!pending) {
        return;
    }
    CompleteHandleDictionary missing;
    std::vector<GroupRef> passGroups;
    // Must come first: it fills missing, by which AdvanceGroup decides whether a waiting group may
    // go on. passGroups is a separate list because AdvanceGroup removes finished groups from the
    // pending ones.
    ResolveInputs(*pending, node, objects, requested, missing, passGroups);
    for (const GroupRef& group : passGroups) {
        AdvanceGroup(pending, group, missing, node, objects, requested);
    }
    FinishPending(pending, missing);
}

namespace
{

// The register's item of the cache, made when absent, traversed afresh.
Traversal::SourceInfoRef TraverseRegister(const CompleteObjectHandle& handle, Traversal::ItemCache& items,
                                          const QOString& node, const ObjList* objects,
                                          const RequestedObjects* requested, CompleteHandleDictionary& missing)
{
    IRefPtr<Traversal::TraversableItem>& slot = items[handle];
    if (slot.IsNull()) {
        slot = new Traversal::Register(handle);
    }
    // Holds its own reference, since the traversal is handed the same cache and the slot should
    // not be relied on meanwhile. The visited set is new for each call, while the cache carries
    // over between passes.
    IRefPtr<Traversal::TraversableItem> item = slot;
    CompleteHandleSet visited;
    Traversal::Context context{node, objects, requested, &missing, &items, &visited};
    return item->Traverse(context, nullptr);
}

} // namespace

void RecorderInputConfiguration::ResolveInputs(PendingInfo& pending, const QOString& node, const ObjList* objects,
                                               const RequestedObjects* requested, CompleteHandleDictionary& missing,
                                               std::vector<GroupRef>& passGroups)
{
    CriticalSectionDR::Acquire lock(ConfigurationLock());
    const QOString own = ConfigurationNode();
    for (size_t i = pending.inputs.size(); i-- > 0;) {
        const CompleteObjectHandle& input = pending.inputs[i];
        if (input.handle == 0) {
            throw QOXmsg("Null Recorder input detected.");
        }
        const auto index = static_cast<uint32_t>(i);
        // An input is placed in a group once; later passes work on those still open.
        if (pending.resolved.Contains(index)) {
            continue;
        }
        Traversal::SourceInfoRef source = TraverseRegister(input, pending.items, node, objects, requested, missing);
        // No source yet: the input stays unresolved and is tried again in the next pass, while
        // whatever the traversal noted in missing is requested by FinishPending.
        if (!source) {
            continue;
        }
        const QOString key = MakeGroupKey(own, source->nodeNames);
        GroupRef* slot = pending.groups.Find(key);
        GroupRef group;
        if (slot) {
            group = *slot;
        } else {
            auto* made = new InputGroup(key, source->nodeNames);
            made->state = 1;
            group = GroupRef(made);
            pending.groups.Insert(key, group);
        }
        group->inputIndexes.Insert(index);
        pending.resolved.Insert(index);
    }
    // Copies the references under the lock, including groups left over from earlier passes.
    pending.groups.ForEach([&](const QOString&, const GroupRef& group) { passGroups.push_back(group); });
}

void RecorderInputConfiguration::AdvanceGroup(const PendingRef& pending, const GroupRef& group,
                                              const CompleteHandleDictionary& missing, const QOString& node,
                                              const ObjList* objects, const RequestedObjects* requested)
{
    int32_t s = 0;
    {
        // Reading the state and setting it to 0 under one lock claims the group: another pass that
        // comes along finds 0 and returns, so the same step is not done twice at once. Each way
        // out below stores a real state again.
        CriticalSectionDR::Acquire lock(ConfigurationLock());
        s = group->state;
        group->state = 0;
    }
    if (s == 0) {
        return;
    }
    // The step last begun. If it throws, this state is restored and a later pass repeats that step
    // instead of starting over.
    int32_t reached = s;
    try {
        // Separate tests rather than a switch, so one pass can go through several states. With
        // everything at hand and no extra registers, a group goes 1, 2, 4, 5; with information
        // missing on one of its nodes it stays at 1.
        if (s == 1) {
            if (!missing.ContainsAnyNode(group->nodes)) {
                s = 2;
            }
        }
        if (s == 2) {
            reached = 2;
            RefPtr<RegisterInfoArray> array = BuildRegisterInfoArray(pending->inputs, &group->inputIndexes, *pending,
                                                                     true);
            if (!array) {
                s = 5;
            } else if (WriteRecorderConfig(*group, *array)) {
                s = group->extraRegisters.empty() ? 4 : 3;
            } else {
                s = 5;
            }
        }
        if (s == 3) {
            reached = 3;
            // Kept apart from the pass's own missing entries, because these registers became known
            // only through the write in state 2. They are requested here, and the group stays at 3
            // until a later pass finds nothing lacking.
            CompleteHandleDictionary own;
            for (size_t i = group->extraRegisters.size(); i-- > 0;) {
                const CompleteObjectHandle extra = group->extraRegisters[i];
                if (extra.handle == 0) {
                    continue;
                }
                CriticalSectionDR::Acquire lock(ConfigurationLock());
                TraverseRegister(extra, pending->items, node, objects, requested, own);
            }
            if (own.IsEmpty()) {
                s = 4;
            } else {
                ConfigurationRequestMissing(own);
            }
        }
        if (s == 4) {
            reached = 4;
            // Without extra registers this is an array of zero rows, not a null one, so the inputs
            // are still written and the stream is started. The group ends at 5 whether or not that
            // works; failures are handled where they occur.
            RefPtr<RegisterInfoArray> array = BuildRegisterInfoArray(group->extraRegisters, nullptr, *pending, false);
            if (array) {
                WriteRecorderInputs(pending, *group, *array);
            }
            s = 5;
        }
    } catch (...) {
        CriticalSectionDR::Acquire lock(ConfigurationLock());
        group->state = reached;
        throw;
    }
    CriticalSectionDR::Acquire lock(ConfigurationLock());
    group->state = s;
    if (s == 5) {
        // Compares the object as well as the key, so that a different group stored under the same
        // name is not removed.
        GroupRef* slot = pending->groups.Find(group->streamName);
        if (slot && *slot == group) {
            pending->groups.Remove(group->streamName);
        }
    }
}

// Builds one row for each chosen list entry from the cached traversal items; without indexes,
// every entry is taken. Rows are packed: a list of four with indexes {1, 3} gives two rows, 0 and
// 1. The result is null when the configuration is dirty or an entry fails, and callers then write
// nothing.
RefPtr<RegisterInfoArray>
RecorderInputConfiguration::BuildRegisterInfoArray(const std::vector<CompleteObjectHandle>& list,
                                                   const Uint32Set* indexes, PendingInfo& pending, bool required)
{
    if (ConfigurationIsDirty()) {
        return RefPtr<RegisterInfoArray>();
    }
    const size_t n = list.size();
    const uint32_t m = indexes ? indexes->Entries() : static_cast<uint32_t>(n);
    RefPtr<RegisterInfoArray> array(new RegisterInfoArray(m));
    uint32_t row = 0;
    bool failed = false;
    for (size_t i = 0; i < n; ++i) {
        CriticalSectionDR::Acquire lock(ConfigurationLock());
        if (indexes && !indexes->Contains(static_cast<uint32_t>(i))) {
            continue;
        }
        const CompleteObjectHandle& entry = list[i];
        try {
            if (entry.handle == 0) {
                throw QOXmsg("Unexpected null Recorder input found.");
            }
            // Uses find rather than the index operator, which would add an empty item for an
            // unknown handle.
            auto it = pending.items.find(entry);
            auto* reg = it == pending.items.end() ? nullptr : dynamic_cast<Traversal::Register*>(it->second.Get());
            if (reg == nullptr) {
                throw QOXmsg("Required information for Recorder input is missing.");
            }
            const uint32_t classId = reg->ClassId();
            // Class id 0 is refused for the recorder's inputs, while the extra registers, passed
            // with required false, are written with it.
            if (required && classId == 0) {
                throw QOXmsg("Register " + Traversal::HandleText(entry) + " does not exist.");
            }
            array->SetRow(row++, entry.node, entry.handle, reg->Label(), reg->Name(), classId, reg->SourceName(),
                          reg->HostName(), reg->SourceAlias());
        } catch (const QOXmsg& e) {
            // Its own entry, naming the recorder, rather than ReportCaught's.
            const QOString module = Traversal::HandleText(
                CompleteObjectHandle(ConfigurationModuleHandle(), ConfigurationNode()));
            WriteSystemLog(LogPriority::Warning, KyrSubsystemNodeName(), LogEventCode::Configuration,
                           SLMessage("Unable to process records for Recorder %s. %s", module.Data(), e.Text().Data()),
                           "RECORDPUMP", "");
            // The loop goes on so that each bad entry gets its own warning; the streams are
            // dropped once, afterwards.
            failed = true;
        }
    }
    if (failed) {
        DropStreams();
        return RefPtr<RegisterInfoArray>();
    }
    return array;
}

// The reason of the exception being handled; a system exception gives its own text
// only where asked to.
QOString RecorderInputConfiguration::CurrentReason(bool systemText)
{
    return CaughtText({.kinds = systemText ? CaughtKinds::All : CaughtKinds::NotStructured});
}

void RecorderInputConfiguration::WriteFailed(const InputGroup& group, const QOString& reason)
{
    // For log handle 0x1A2B, stream "B" and own node A the text starts "0x1a2b(B)@A"; the own
    // stream, with its empty name, has no brackets.
    std::ostringstream text;
    text << "0x" << std::hex << ConfigurationLogHandle();
    if (!group.streamName.IsEmpty()) {
        text << "(" << group.streamName << ")";
    }
    text << "@" << ConfigurationNode() << " - failed to write config info to database because '" << reason << "'";
    ConfigurationMarkDirty();
    ConfigurationSuspendFor(QOString(text.str()));
}

bool RecorderInputConfiguration::WriteRecorderConfig(InputGroup& group, const RegisterInfoArray& array)
{
    try {
        LogSchema& schema = ConfigurationSchema();
        const QOString node = ConfigurationNode();
        // Declared ahead of the call so that the returned arrays are freed even when Check throws.
        ExtraRegisters extra;
        schema.Check(schema.Interface()->WriteRecorderConfig(
            node.Data(), ConfigurationLogHandle(), group.streamName.Data(), static_cast<int32_t>(array.Count()),
            array.NodeNames(), array.Handles(), array.Labels(), array.Names(), array.ClassIds(), array.SourceNames(),
            array.HostNames(), &extra.count, &extra.handles, &extra.nodes, array.SourceAliases()));
        if (extra.handles && extra.nodes) {
            // Appends the returned registers last to first. The list decides the next state in
            // AdvanceGroup: empty leads to 4, otherwise 3.
            for (int32_t i = extra.count; i-- > 0;) {
                group.extraRegisters.emplace_back(extra.handles[i], QOString(extra.nodes[i]));
            }
        }
        return true;
    } catch (...) {
        WriteFailed(group, CurrentReason(true));
        return false;
    }
}

void RecorderInputConfiguration::WriteRecorderInputs(const PendingRef& pending, InputGroup& group,
                                                     const RegisterInfoArray& array)
{
    try {
        LogSchema& schema = ConfigurationSchema();
        const QOString node = ConfigurationNode();
        Variants stored;
        schema.Check(schema.Interface()->WriteRecorderInputs(
            node.Data(), ConfigurationLogHandle(), ConfigurationModuleHandle(), pending->moduleLabel.Data(),
            group.streamName.Data(), static_cast<int32_t>(array.Count()), array.NodeNames(), array.Handles(),
            array.Labels(), array.Names(), array.ClassIds(), array.SourceNames(), array.HostNames(), &stored.position,
            &stored.time, array.SourceAliases()));
        std::optional<uint32_t> position;
        std::optional<double> time;
        // An empty variant leaves the optional without a value, so StartStream can tell "nothing
        // stored" from a stored 0. The converted variant holds a plain number and needs no
        // clearing.
        if (stored.position.vt != VT_EMPTY) {
            VARIANT converted;
            VariantInit(&converted);
            schema.Check(VariantChangeType(&converted, &stored.position, 0, VT_UI4));
            position = converted.ulVal;
        }
        if (stored.time.vt != VT_EMPTY) {
            VARIANT converted;
            VariantInit(&converted);
            schema.Check(VariantChangeType(&converted, &stored.time, 0, VT_R8));
            time = converted.dblVal;
        }
        StartStream(group.streamName, group.inputIndexes, position, time);
        CriticalSectionDR::Acquire lock(ConfigurationLock());
        // The pending work may have been replaced or dropped during the database call, which runs
        // without this lock; the stream is then not polled from here.
        if (pending_ == pending) {
            PollStream(group.streamName);
        }
    } catch (...) {
        // Also covers exceptions from starting or polling the stream. Nothing is thrown on, so the
        // caller goes on to state 5.
        WriteFailed(group, CurrentReason(false));
    }
}

void RecorderInputConfiguration::FinishPending(const PendingRef& pending, const CompleteHandleDictionary& missing)
{
    // Whatever is dropped goes after the lock is left.
    PendingRef dropped;
    bool replaced = false;
    {
        CriticalSectionDR::Acquire lock(ConfigurationLock());
        // Also true after DropPending, when pending_ is empty. Newer work is dropped too, and the
        // configuration is marked dirty and, if active, restored.
        if (!(pending_ == pending)) {
            replaced = true;
            dropped = pending_;
            // All three conditions are needed: a group waiting for extra registers keeps the work
            // open although missing is empty, and an unresolved input does so although no group is
            // left.
            pending_ = PendingRef();
        } else if (missing.IsEmpty() && pending->groups.IsEmpty() &&
                   pending->resolved.Entries() == static_cast<uint32_t>(pending->inputs.size())) {
            pending_ = PendingRef();
            ConfigurationCompleted();
        }
    }
    if (replaced) {
        ConfigurationMarkDirty();
        CriticalSectionDR::Acquire lock(ConfigurationLock());
        if (ConfigurationIsActive()) {
            ConfigurationRestore();
        }
        return;
    }
    // Done outside the lock. Extra registers are not among these; AdvanceGroup has already
    // requested them.
    if (!missing.IsEmpty()) {
        ConfigurationRequestMissing(missing);
    }
}
