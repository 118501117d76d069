// Reading the XML form of an object tree: the name-to-handler and class-to-factory
// tables a document walker drives, the record of elements seen in the object being
// read, and the reader's two failure messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <com.h>
#include <msxml.h>

#include "tools/utils/QOString.h"

class KYRObj;

// Reads one attribute or child element into the object being built. The node is
// borrowed: the walker keeps and releases it.
using XmlTagHandler = void (*)(KYRObj* object, IXMLDOMNode* node);
// A new default object of one class, owned by the caller.
using XmlClassFactory = KYRObj* (*)();

// A small hash dictionary keyed by BSTR, compared byte for byte; entries keep their
// insertion order.
template <typename Value>
class XmlNameMap
{
public:
    explicit XmlNameMap(size_t buckets) : buckets_(buckets == 0 ? 1 : buckets) {}
    XmlNameMap(const XmlNameMap&) = delete;
    XmlNameMap& operator=(const XmlNameMap&) = delete;
    ~XmlNameMap()
    {
        for (Entry& entry : entries_) {
            SysFreeString(entry.key);
        }
    }

    // The slot of the key, appended with a copy of the key when absent; a copy that
    // cannot be made raises E_OUTOFMEMORY.
    Value& Insert(BSTR key)
    {
        if (Value* found = Slot(key)) {
            return *found;
        }
        BSTR copy = SysAllocStringLen(key, SysStringLen(key));
        if (copy == nullptr) {
            throw _com_error(E_OUTOFMEMORY);
        }
        entries_.push_back(Entry{copy, Value{}});
        buckets_[Hash(copy) % buckets_.size()].push_back(entries_.size() - 1);
        return entries_.back().value;
    }

    // Null when the key is absent.
    const Value* Find(BSTR key) const { return const_cast<XmlNameMap*>(this)->Slot(key); }

    size_t Entries() const noexcept { return entries_.size(); }
    // The key of the entry at position i, in insertion order.
    BSTR KeyAt(size_t i) const { return entries_.at(i).key; }

private:
    struct Entry
    {
        BSTR key;
        Value value;
    };

    static uint32_t Hash(BSTR key) noexcept
    {
        const UINT length = SysStringLen(key);
        uint32_t hash = length * 2;
        for (UINT i = 0; i < length; ++i) {
            hash = ((hash << 5) | (hash >> 27)) ^ static_cast<unsigned char>(key[i]);
        }
        return hash;
    }

    static bool Same(BSTR a, BSTR b) noexcept
    {
        const UINT length = SysStringLen(a);
        if (length != SysStringLen(b)) {
            return false;
        }
        for (UINT i = 0; i < length; ++i) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    }

    Value* Slot(BSTR key)
    {
        for (size_t index : buckets_[Hash(key) % buckets_.size()]) {
            if (Same(entries_[index].key, key)) {
                return &entries_[index].value;
            }
        }
        return nullptr;
    }

    std::vector<Entry> entries_;
    std::vector<std::vector<size_t>> buckets_;
};

using XmlTagHandlerMap = XmlNameMap<XmlTagHandler>;
using XmlClassFactoryMap = XmlNameMap<XmlClassFactory>;

template <typename Value>
Value& XmlTagMapInsert(XmlNameMap<Value>& map, BSTR key)
{
    return map.Insert(key);
}

// The 37 handlers, in their fixed order.
std::unique_ptr<XmlTagHandlerMap> BuildXmlTagHandlerMap();
// The 12 factories.
std::unique_ptr<XmlClassFactoryMap> BuildXmlClassFactoryMap();
// The process-wide tables, built on first use and never freed.
const XmlTagHandlerMap& TheXmlTagHandlerMap();
const XmlClassFactoryMap& TheXmlClassFactoryMap();

// The seen bits of the object being read. One value for the whole process: documents
// are read by one thread at a time.
class XmlElementsSeen
{
public:
    static constexpr uint32_t Comment = 0x1;
    static constexpr uint32_t Descriptors = 0x2;
    static constexpr uint32_t SecurityLevels = 0x4;
    static constexpr uint32_t FirstClassBit = 0x8;
    static constexpr uint32_t LastBit = 0x2000000;

    // Before each object.
    static void Clear() noexcept;
    static uint32_t Bits() noexcept;
    // False when the bit was already set.
    static bool TestAndSet(uint32_t bit) noexcept;
    // The element name of a single bit; "Unknown" for any other value.
    static const char* ElementName(uint32_t bit) noexcept;
};

// Throws QOXmsg: the text, then " Handle: <decimal> (0x<hex>)." when the handle is not 0.
[[noreturn]] void ElementHandleText(const QOString& text, uint32_t handle);
// Throws QOXmsg "<element> is invalid element of <kind>." for the first seen bit, from
// 0x8 upwards, that admitted lacks.
[[noreturn]] void ThrowInvalidElement(const char* kindName, uint32_t admitted);
