// Object handles of remote nodes grouped by node, each with the class id it is wanted
// as; recording a handle again keeps the more specific class.
#pragma once

#include <cstdint>

#include "kyr/base/CompleteObjectHandle.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class CompleteHandleDictionary
{
public:
    using Levels = Uint32Dictionary<unsigned long>;
    // Shared, so a reader keeps a node's handles while the dictionary goes on.
    using NodeLevels = RefPtr<Levels>;

    void RecordHandle(uint32_t handle, const QOString& node, uint32_t level);
    // Level 1 under the handle's node, or the default node when it names none.
    void RecordRequest(const CompleteObjectHandle& handle, const QOString& defaultNode);
    void RecordAll(const CompleteHandleSet& handles, const QOString& defaultNode);

    bool Contains(uint32_t handle, const QOString& node) const;
    bool ContainsAnyNode(const QOStringSet& nodes) const;
    // False, out untouched, when the node has no entry.
    bool FindNode(const QOString& node, NodeLevels& out) const;
    void MergeNode(const Levels& levels, const QOString& node);
    void Merge(const CompleteHandleDictionary& other);
    NodeLevels& FindOrAddNode(const QOString& node);

    uint32_t Entries() const noexcept { return nodes_.Entries(); }
    bool IsEmpty() const noexcept { return nodes_.IsEmpty(); }
    const QOStringDictionary<NodeLevels>& Nodes() const noexcept { return nodes_; }

private:
    QOStringDictionary<NodeLevels> nodes_;
};
