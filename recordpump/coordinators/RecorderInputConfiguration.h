// Telling the data source what a log module records before anything is downloaded:
// the recorded inputs are traced to their sources, inputs whose sources lie on the
// same nodes form one group, and each group becomes one data stream with its recorder
// configuration, its recorder inputs and a data coordinator started from the position
// and time the data source has stored. The log module coordinator derives from this
// and supplies the coordinator side through the protected hooks.
#pragma once

#include <suite.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "CompleteHandleDictionary.h"
#include "Traversal.h"
#include "kyr/base/CompleteObjectHandle.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class LogSchema;
class ObjList;
struct RequestedObjects;

// The per-register columns handed to the log schema: n rows of eight parallel arrays,
// which the array owns.
class RegisterInfoArray
{
public:
    explicit RegisterInfoArray(uint32_t count);
    ~RegisterInfoArray();
    RegisterInfoArray(const RegisterInfoArray&) = delete;
    RegisterInfoArray& operator=(const RegisterInfoArray&) = delete;

    // QOXmsg "Out of bounds." for a row at or past the count.
    void SetRow(uint32_t row, const QOString& node, uint32_t handle, const QOString& label, const QOString& name,
                uint32_t classId, const QOString& sourceName, const QOString& hostName, const QOString& sourceAlias);

    uint32_t Count() const noexcept { return count_; }
    // Null for an array of no rows.
    const BSTR* NodeNames() const noexcept { return Column(nodeNames_); }
    const uint32_t* Handles() const noexcept { return Column(handles_); }
    const BSTR* Labels() const noexcept { return Column(labels_); }
    const BSTR* Names() const noexcept { return Column(names_); }
    const uint32_t* ClassIds() const noexcept { return Column(classIds_); }
    const BSTR* SourceNames() const noexcept { return Column(sourceNames_); }
    const BSTR* HostNames() const noexcept { return Column(hostNames_); }
    const BSTR* SourceAliases() const noexcept { return Column(sourceAliases_); }

private:
    template <class T>
    static const T* Column(const std::vector<T>& column) noexcept
    {
        return column.empty() ? nullptr : column.data();
    }
    static void Set(std::vector<BSTR>& column, uint32_t row, const QOString& text);

    uint32_t count_;
    std::vector<BSTR> nodeNames_;
    std::vector<uint32_t> handles_;
    std::vector<BSTR> labels_;
    std::vector<BSTR> names_;
    std::vector<uint32_t> classIds_;
    std::vector<BSTR> sourceNames_;
    std::vector<BSTR> hostNames_;
    std::vector<BSTR> sourceAliases_;
};

class RecorderInputConfiguration
{
public:
    // The inputs that become one data stream.
    class InputGroup
    {
    public:
        InputGroup(const QOString& streamName, const QOStringSet& nodes);

        // -1 made, 1 waiting for objects, 2 ready, 3 waiting for the extra registers'
        // objects, 4 write the inputs, 5 done; 0 while one call advances it.
        int32_t state = -1;
        // The group key, also the stream's data coordinator's name.
        QOString streamName;
        QOStringSet nodes;
        // Indexes into the pending inputs; also the columns the stream takes.
        Uint32Set inputIndexes;
        // Registers the data source asked about.
        std::vector<CompleteObjectHandle> extraRegisters;
    };
    using GroupRef = RefPtr<InputGroup>;

    // One configuration under way.
    class PendingInfo
    {
    public:
        // Starts with the group "" of the module's own node.
        explicit PendingInfo(const QOString& node);

        Traversal::ItemCache items;
        QOString moduleLabel;
        QOString logLabel;
        // The recorded inputs, node names filled in.
        std::vector<CompleteObjectHandle> inputs;
        // Indexes of the inputs placed in a group.
        Uint32Set resolved;
        // Groups not yet finished, by stream name.
        QOStringDictionary<GroupRef> groups;
    };
    using PendingRef = RefPtr<PendingInfo>;

    RecorderInputConfiguration();
    virtual ~RecorderInputConfiguration();

    // The other node names of the set, sorted bytewise and joined with ","; "" for none.
    static QOString MakeGroupKey(const QOString& ownNode, const QOStringSet& nodes);

    // One pass with a node's tree (null while it has none) and its requested handles
    // (null for none). Exceptions of the resolve and advance steps go to the caller.
    void ProcessPending(const ObjList* objects, const QOString& node, const RequestedObjects* requested);

    // Under the node lock: a new configuration for the recorded inputs (empty node
    // names become the module's node) replaces the pending one.
    void StartPending(const QOString& moduleLabel, const QOString& logLabel,
                      const std::vector<CompleteObjectHandle>& inputs);
    // Under the node lock: the pending configuration becomes empty.
    void DropPending();
    // A counted copy, taken under the node lock; empty when none is under way.
    PendingRef GetPending();

protected:
    // A holder of no array when the module is dirty or a row cannot be filled (then
    // the log's data coordinators are dropped).
    RefPtr<RegisterInfoArray> BuildRegisterInfoArray(const std::vector<CompleteObjectHandle>& list,
                                                     const Uint32Set* indexes, PendingInfo& pending, bool required);
    // False after a failure, which marks the module dirty and suspends the coordinator.
    bool WriteRecorderConfig(InputGroup& group, const RegisterInfoArray& array);
    // Starts the stream from the stored position and time; polls it while the
    // configuration is still the current one.
    void WriteRecorderInputs(const PendingRef& pending, InputGroup& group, const RegisterInfoArray& array);
    void AdvanceGroup(const PendingRef& pending, const GroupRef& group, const CompleteHandleDictionary& missing,
                      const QOString& node, const ObjList* objects, const RequestedObjects* requested);
    void FinishPending(const PendingRef& pending, const CompleteHandleDictionary& missing);

    // What the log module coordinator supplies.
    // The node lock of the module's node.
    virtual const CriticalSectionDR& ConfigurationLock() = 0;
    virtual QOString ConfigurationNode() = 0;
    virtual uint32_t ConfigurationModuleHandle() = 0;
    virtual uint32_t ConfigurationLogHandle() = 0;
    // The own tree coordinator's log schema; raises when there is none.
    virtual LogSchema& ConfigurationSchema() = 0;
    virtual bool ConfigurationIsDirty() = 0;
    virtual bool ConfigurationIsActive() = 0;
    virtual void ConfigurationMarkDirty() = 0;
    // Asks the node for the module again.
    virtual void ConfigurationRestore() = 0;
    virtual void ConfigurationRequestMissing(const CompleteHandleDictionary& missing) = 0;
    virtual void ConfigurationSuspendFor(const QOString& text) = 0;
    // The pending configuration completed: the log counts as configured.
    virtual void ConfigurationCompleted() = 0;
    // Drops the log register's data coordinators.
    virtual void DropStreams() = 0;
    // The stream's data coordinator (made when absent) started with the columns and
    // the stored position and time.
    virtual void StartStream(const QOString& stream, const Uint32Set& columns, std::optional<uint32_t> position,
                             std::optional<double> time) = 0;
    virtual void PollStream(const QOString& stream) = 0;

private:
    void ResolveInputs(PendingInfo& pending, const QOString& node, const ObjList* objects,
                       const RequestedObjects* requested, CompleteHandleDictionary& missing,
                       std::vector<GroupRef>& passGroups);
    // Inside a handler only.
    static QOString CurrentReason(bool systemText);
    // Marks the module dirty and suspends the coordinator with the reason.
    void WriteFailed(const InputGroup& group, const QOString& reason);

    PendingRef pending_;
};
