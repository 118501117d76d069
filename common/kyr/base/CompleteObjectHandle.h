// An object named across the network: its handle within its node's tree and the
// node's name, plus the hash set the system keeps such handles in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <unordered_set>

#include "tools/utils/QOString.h"

class PICType;

class CompleteObjectHandle
{
public:
    CompleteObjectHandle();
    explicit CompleteObjectHandle(uint32_t handle);
    CompleteObjectHandle(uint32_t handle, QOString node);
    CompleteObjectHandle(const CompleteObjectHandle& other);
    // From a handle value (an UnsignedType or an ExtendedHandleType); built with
    // the typed values, beside MakeHandleValue.
    explicit CompleteObjectHandle(const PICType& handleValue);
    CompleteObjectHandle& operator=(const CompleteObjectHandle& other);

    // "0x" and lower-case hexadecimal digits (0 alone for 0), then "@" and the
    // node when one is given; the stream's flags are restored.
    virtual std::ostream& Write(std::ostream& stream) const;
    // Reads what Write prints, with the stream's own base settings (a stream whose
    // base flags are cleared takes the base from the number's prefix).
    virtual std::istream& Read(std::istream& stream);
    virtual ~CompleteObjectHandle();

    void SetNode(QOString node);
    uint32_t Hash() const noexcept;

    bool operator==(const CompleteObjectHandle& other) const noexcept;
    bool operator!=(const CompleteObjectHandle& other) const noexcept { return !(*this == other); }

    uint32_t handle;
    // Empty when no node is given (the local or an implied node).
    QOString node;
};

struct CompleteObjectHandleHash
{
    size_t operator()(const CompleteObjectHandle& h) const noexcept { return h.Hash(); }
};

// A set of complete handles; names compare case-sensitively.
class CompleteHandleSet
{
public:
    using Storage = std::unordered_set<CompleteObjectHandle, CompleteObjectHandleHash>;
    using const_iterator = Storage::const_iterator;

    CompleteHandleSet() = default;
    CompleteHandleSet(const CompleteHandleSet&) = default;
    CompleteHandleSet& operator=(const CompleteHandleSet&) = default;
    virtual ~CompleteHandleSet() = default;

    // False when the handle was already a member.
    bool Insert(const CompleteObjectHandle& h) { return m_set.insert(h).second; }
    bool Contains(const CompleteObjectHandle& h) const { return m_set.count(h) != 0; }
    size_t Entries() const noexcept { return m_set.size(); }
    bool IsEmpty() const noexcept { return m_set.empty(); }

    const_iterator begin() const noexcept { return m_set.begin(); }
    const_iterator end() const noexcept { return m_set.end(); }

private:
    Storage m_set;
};
