/*
 * Builds a two-level map from node to object handle to wanted class id. Single requests, whole
 * sets and merges of other dictionaries all end in RecordHandle, which decides between the stored
 * and the new level. A node may have an entry whose table is still null, and the lookups differ in
 * how they treat it.
 */
#include "CompleteHandleDictionary.h"

void CompleteHandleDictionary::RecordHandle(uint32_t handle, const QOString& node, uint32_t level)
{
    NodeLevels& slot = FindOrAddNode(node);
    if (slot.IsNull()) {
        slot = NodeLevels(new Levels());
    }
    unsigned long& stored = slot->FindOrInsert(handle);
    // Nothing or "any object" gives way to anything; above that the highest class wins.
    if (stored < 2 || level > stored) {
        // With 1 stored, the levels 20, 1 and 64 in turn leave 20, 20 and 64.
        stored = level;
    }
}

void CompleteHandleDictionary::RecordRequest(const CompleteObjectHandle& handle, const QOString& defaultNode)
{
    RecordHandle(handle.handle, handle.node.IsEmpty() ? defaultNode : handle.node, 1);
}

void CompleteHandleDictionary::RecordAll(const CompleteHandleSet& handles, const QOString& defaultNode)
{
    for (const CompleteObjectHandle& handle : handles) {
        RecordRequest(handle, defaultNode);
    }
}

bool CompleteHandleDictionary::Contains(uint32_t handle, const QOString& node) const
{
    // FindOrAddNode can leave a null table under a node, so the entry and its table are both
    // tested.
    const NodeLevels* slot = nodes_.Find(node);
    return slot != nullptr && !slot->IsNull() && (*slot)->Contains(handle);
}

bool CompleteHandleDictionary::ContainsAnyNode(const QOStringSet& nodes) const
{
    for (const QOString& node : nodes) {
        // A node whose table is null counts as present here, unlike in Contains.
        if (nodes_.Contains(node)) {
            return true;
        }
    }
    return false;
}

bool CompleteHandleDictionary::FindNode(const QOString& node, NodeLevels& out) const
{
    return nodes_.FindValue(node, out);
}

void CompleteHandleDictionary::MergeNode(const Levels& levels, const QOString& node)
{
    levels.ForEach([&](uint32_t handle, unsigned long level) { RecordHandle(handle, node, uint32_t(level)); });
}

void CompleteHandleDictionary::Merge(const CompleteHandleDictionary& other)
{
    other.nodes_.ForEach([&](const QOString& node, const NodeLevels& levels) {
        if (levels.IsNull()) {
            // Adding the bare node keeps it visible to ContainsAnyNode although it has no handles
            // to merge.
            FindOrAddNode(node);
        } else {
            MergeNode(*levels, node);
        }
    });
}

CompleteHandleDictionary::NodeLevels& CompleteHandleDictionary::FindOrAddNode(const QOString& node)
{
    return nodes_.FindOrInsert(node);
}
