// Hash sets and dictionaries keyed by strings, 32-bit numbers or object identity, and
// the checked vector. Every container iterates in insertion order, so nothing the
// system prints or sends depends on addresses or bucket layout. None has a lock of
// its own: owners serialise their use.
#pragma once

#include "tools/utils/QOString.h"

#include <com.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace qo_detail
{

// Hash table of slots kept in insertion order, with chains through bucket heads.
// Removed slots are unlinked and compacted away when they dominate.
template <class Key, class Value, class Hasher>
class OrderedHashTable
{
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    struct Slot
    {
        Key key;
        Value value;
        uint32_t hash;
        uint32_t next;
        bool live;
    };

    explicit OrderedHashTable(uint32_t buckets = 11) { Rehash(buckets == 0 ? 1 : buckets); }

    uint32_t Entries() const noexcept { return m_live; }
    bool IsEmpty() const noexcept { return m_live == 0; }
    uint32_t Buckets() const noexcept { return static_cast<uint32_t>(m_heads.size()); }

    // Slot index of the first live entry with the key, or kNone.
    uint32_t Find(const Key& key) const
    {
        uint32_t h = Hasher::Hash(key);
        for (uint32_t i = m_heads[h % m_heads.size()]; i != kNone; i = m_slots[i].next) {
            const Slot& s = m_slots[i];
            if (s.hash == h && s.key == key) {
                return i;
            }
        }
        return kNone;
    }

    // Appends a new entry (for a multi table even when the key is present).
    uint32_t Add(const Key& key, Value value)
    {
        if (m_slots.size() >= kNone - 1) {
            throw std::length_error("hash container full");
        }
        uint32_t h = Hasher::Hash(key);
        uint32_t index = static_cast<uint32_t>(m_slots.size());
        m_slots.push_back(Slot{key, std::move(value), h, kNone, true});
        Link(index);
        ++m_live;
        if (m_live > 2 * m_heads.size()) {
            Rehash(static_cast<uint32_t>(m_heads.size() * 2 + 1));
        }
        return index;
    }

    // Finds the key, or appends it with a default value.
    uint32_t FindOrAdd(const Key& key)
    {
        uint32_t i = Find(key);
        return i != kNone ? i : Add(key, Value{});
    }

    // Removes the earliest entry with the key.
    bool Remove(const Key& key)
    {
        uint32_t h = Hasher::Hash(key);
        uint32_t* link = &m_heads[h % m_heads.size()];
        uint32_t found = kNone;
        uint32_t* foundLink = nullptr;
        for (uint32_t i = *link; i != kNone; link = &m_slots[i].next, i = *link) {
            const Slot& s = m_slots[i];
            // Chains are in insertion order for a key (appended at the tail).
            if (s.hash == h && s.key == key) {
                found = i;
                foundLink = link;
                break;
            }
        }
        if (found == kNone) {
            return false;
        }
        *foundLink = m_slots[found].next;
        m_slots[found].live = false;
        m_slots[found].key = Key{};
        m_slots[found].value = Value{};
        --m_live;
        if (m_slots.size() > 16 && m_live < m_slots.size() / 2) {
            Compact();
        }
        return true;
    }

    void Clear()
    {
        m_slots.clear();
        m_live = 0;
        std::fill(m_heads.begin(), m_heads.end(), kNone);
    }

    // Sets the bucket count (at least 1) and rehashes every entry.
    void Rehash(uint32_t buckets)
    {
        m_heads.assign(buckets == 0 ? 1 : buckets, kNone);
        for (uint32_t i = 0; i < m_slots.size(); ++i) {
            m_slots[i].next = kNone;
        }
        for (uint32_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i].live) {
                Link(i);
            }
        }
    }

    Slot& At(uint32_t i) { return m_slots[i]; }
    const Slot& At(uint32_t i) const { return m_slots[i]; }

    // Iteration over live slots, in insertion order.
    template <class S, class V>
    class Iter
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_const_t<V>;
        using difference_type = std::ptrdiff_t;
        using pointer = V*;
        using reference = V&;

        Iter(S* slots, size_t pos, size_t end) : m_slots(slots), m_pos(pos), m_end(end) { Skip(); }
        V& operator*() const { return m_slots[m_pos]; }
        V* operator->() const { return &m_slots[m_pos]; }
        Iter& operator++()
        {
            ++m_pos;
            Skip();
            return *this;
        }
        bool operator==(const Iter& o) const { return m_pos == o.m_pos; }
        bool operator!=(const Iter& o) const { return m_pos != o.m_pos; }

    private:
        void Skip()
        {
            while (m_pos < m_end && !m_slots[m_pos].live) {
                ++m_pos;
            }
        }
        S* m_slots;
        size_t m_pos;
        size_t m_end;
    };
    using iterator = Iter<Slot, Slot>;
    using const_iterator = Iter<const Slot, const Slot>;
    iterator begin() { return iterator(m_slots.data(), 0, m_slots.size()); }
    iterator end() { return iterator(m_slots.data(), m_slots.size(), m_slots.size()); }
    const_iterator begin() const { return const_iterator(m_slots.data(), 0, m_slots.size()); }
    const_iterator end() const { return const_iterator(m_slots.data(), m_slots.size(), m_slots.size()); }

private:
    void Link(uint32_t index)
    {
        // Append at the chain's tail so that equal keys keep their order.
        uint32_t* link = &m_heads[m_slots[index].hash % m_heads.size()];
        while (*link != kNone) {
            link = &m_slots[*link].next;
        }
        *link = index;
    }

    void Compact()
    {
        std::vector<Slot> kept;
        kept.reserve(m_live);
        for (Slot& s : m_slots) {
            if (s.live) {
                kept.push_back(std::move(s));
            }
        }
        m_slots = std::move(kept);
        Rehash(static_cast<uint32_t>(m_heads.size()));
    }

    std::vector<Slot> m_slots;
    std::vector<uint32_t> m_heads;
    uint32_t m_live = 0;
};

struct Empty
{
};

struct StringHasher
{
    static uint32_t Hash(const QOString& s) noexcept { return s.Hash(); }
};

struct Uint32Hasher
{
    static uint32_t Hash(uint32_t v) noexcept { return v ^ (v >> 3); }
};

// Hashes pointers by identity; order never depends on it.
struct PointerHasher
{
    template <class T>
    static uint32_t Hash(T* p) noexcept
    {
        auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
        return static_cast<uint32_t>(v ^ (v >> 32)) ^ static_cast<uint32_t>(v >> 4);
    }
};

// A set over OrderedHashTable: each key at most once (or, for a bag, any number of times).
template <class Key, class Hasher, bool kMulti = false>
class HashSetBase
{
    using Table = OrderedHashTable<Key, Empty, Hasher>;

public:
    explicit HashSetBase(uint32_t buckets = 11) : m_table(buckets) {}

    // Adds the element; a set ignores one already present. True when added.
    bool Insert(const Key& key)
    {
        if (!kMulti && m_table.Find(key) != Table::kNone) {
            return false;
        }
        m_table.Add(key, Empty{});
        return true;
    }
    // Removes one entry of the element; false when absent.
    bool Remove(const Key& key) { return m_table.Remove(key); }
    bool Contains(const Key& key) const { return m_table.Find(key) != Table::kNone; }
    uint32_t Entries() const noexcept { return m_table.Entries(); }
    bool IsEmpty() const noexcept { return m_table.IsEmpty(); }
    void Clear() { m_table.Clear(); }
    void Resize(uint32_t buckets) { m_table.Rehash(buckets); }
    uint32_t Buckets() const noexcept { return m_table.Buckets(); }

    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Key;
        using difference_type = std::ptrdiff_t;
        using pointer = const Key*;
        using reference = const Key&;

        explicit const_iterator(typename Table::const_iterator it) : m_it(it) {}
        const Key& operator*() const { return m_it->key; }
        const Key* operator->() const { return &m_it->key; }
        const_iterator& operator++()
        {
            ++m_it;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return m_it == o.m_it; }
        bool operator!=(const const_iterator& o) const { return m_it != o.m_it; }

    private:
        typename Table::const_iterator m_it;
    };
    const_iterator begin() const { return const_iterator(m_table.begin()); }
    const_iterator end() const { return const_iterator(m_table.end()); }

    // Elements in insertion order.
    std::vector<Key> Elements() const { return std::vector<Key>(begin(), end()); }

protected:
    Table m_table;
};

// A dictionary over OrderedHashTable.
template <class Key, class T, class Hasher>
class HashDictionaryBase
{
    using Table = OrderedHashTable<Key, T, Hasher>;

public:
    explicit HashDictionaryBase(uint32_t buckets = 11) : m_table(buckets) {}

    // Stores the value under the key, replacing the value of a present key.
    void Insert(const Key& key, T value)
    {
        uint32_t i = m_table.Find(key);
        if (i == Table::kNone) {
            m_table.Add(key, std::move(value));
        } else {
            m_table.At(i).value = std::move(value);
        }
    }
    // The key's value, or null when absent.
    T* Find(const Key& key)
    {
        uint32_t i = m_table.Find(key);
        return i == Table::kNone ? nullptr : &m_table.At(i).value;
    }
    const T* Find(const Key& key) const
    {
        uint32_t i = m_table.Find(key);
        return i == Table::kNone ? nullptr : &m_table.At(i).value;
    }
    // Copies the key's value into out; false, and out untouched, when absent.
    bool FindValue(const Key& key, T& out) const
    {
        const T* v = Find(key);
        if (v == nullptr) {
            return false;
        }
        out = *v;
        return true;
    }
    // The key's value slot, made with a default value when absent.
    T& FindOrInsert(const Key& key) { return m_table.At(m_table.FindOrAdd(key)).value; }
    T& operator[](const Key& key) { return FindOrInsert(key); }
    bool Contains(const Key& key) const { return m_table.Find(key) != Table::kNone; }
    bool Remove(const Key& key) { return m_table.Remove(key); }
    uint32_t Entries() const noexcept { return m_table.Entries(); }
    bool IsEmpty() const noexcept { return m_table.IsEmpty(); }
    void Clear() { m_table.Clear(); }
    void Resize(uint32_t buckets) { m_table.Rehash(buckets); }
    uint32_t Buckets() const noexcept { return m_table.Buckets(); }

    // Calls fn(key, value) for every entry in insertion order.
    template <class Fn>
    void ForEach(Fn&& fn) const
    {
        for (const auto& slot : m_table) {
            fn(slot.key, slot.value);
        }
    }
    template <class Fn>
    void ForEach(Fn&& fn)
    {
        for (auto& slot : m_table) {
            fn(static_cast<const Key&>(slot.key), slot.value);
        }
    }

    // Keys in insertion order.
    std::vector<Key> Keys() const
    {
        std::vector<Key> keys;
        keys.reserve(Entries());
        for (const auto& slot : m_table) {
            keys.push_back(slot.key);
        }
        return keys;
    }

    // Iteration over slots with .key and .value members.
    auto begin() { return m_table.begin(); }
    auto end() { return m_table.end(); }
    auto begin() const { return m_table.begin(); }
    auto end() const { return m_table.end(); }

private:
    Table m_table;
};

} // namespace qo_detail

// Set of strings (exact equality, QOString::Hash), 11 buckets at first.
class QOStringSet : public qo_detail::HashSetBase<QOString, qo_detail::StringHasher>
{
public:
    using HashSetBase::HashSetBase;
};

// Dictionary keyed by string.
template <class T>
class QOStringDictionary : public qo_detail::HashDictionaryBase<QOString, T, qo_detail::StringHasher>
{
public:
    using qo_detail::HashDictionaryBase<QOString, T, qo_detail::StringHasher>::HashDictionaryBase;
};

// Set of 32-bit numbers, hashed by v xor (v >> 3), 11 buckets at first.
class Uint32Set : public qo_detail::HashSetBase<uint32_t, qo_detail::Uint32Hasher>
{
public:
    using HashSetBase::HashSetBase;
};

// Dictionary keyed by a 32-bit number.
template <class T>
class Uint32Dictionary : public qo_detail::HashDictionaryBase<uint32_t, T, qo_detail::Uint32Hasher>
{
public:
    using qo_detail::HashDictionaryBase<uint32_t, T, qo_detail::Uint32Hasher>::HashDictionaryBase;
};

// Set of pointers compared by identity; the objects are never deleted by it.
template <class T>
class IdentitySet : public qo_detail::HashSetBase<T*, qo_detail::PointerHasher>
{
public:
    using qo_detail::HashSetBase<T*, qo_detail::PointerHasher>::HashSetBase;

    // Calls fn(element, arg) for every element in insertion order.
    template <class Fn, class Arg>
    void ForEach(Fn fn, Arg arg) const
    {
        for (T* p : *this) {
            fn(p, arg);
        }
    }
};

// Like IdentitySet, but a pointer may be held several times; Remove takes out one.
template <class T>
class IdentityBag : public qo_detail::HashSetBase<T*, qo_detail::PointerHasher, true>
{
public:
    using qo_detail::HashSetBase<T*, qo_detail::PointerHasher, true>::HashSetBase;

    // How many times the pointer is held.
    uint32_t Occurrences(T* p) const
    {
        uint32_t n = 0;
        for (T* q : *this) {
            n += (q == p);
        }
        return n;
    }

    template <class Fn, class Arg>
    void ForEach(Fn fn, Arg arg) const
    {
        for (T* p : *this) {
            fn(p, arg);
        }
    }
};

// Ordered vector by index; an index out of range is a fatal container error.
template <class T>
class Vector
{
public:
    Vector() { m_items.reserve(11); }
    Vector(std::initializer_list<T> items) : m_items(items) {}

    uint32_t Entries() const noexcept { return static_cast<uint32_t>(m_items.size()); }
    bool IsEmpty() const noexcept { return m_items.empty(); }
    void Append(T item) { m_items.push_back(std::move(item)); }
    void Clear() { m_items.clear(); }
    // Inserts before index (at most Entries()).
    void InsertAt(uint32_t index, T item)
    {
        if (index > m_items.size()) {
            ContainerFatalError("Vector: index out of range");
        }
        m_items.insert(m_items.begin() + index, std::move(item));
    }
    void RemoveAt(uint32_t index)
    {
        Check(index);
        m_items.erase(m_items.begin() + index);
    }
    T& operator[](uint32_t index)
    {
        Check(index);
        return m_items[index];
    }
    const T& operator[](uint32_t index) const
    {
        Check(index);
        return m_items[index];
    }
    auto begin() { return m_items.begin(); }
    auto end() { return m_items.end(); }
    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

private:
    void Check(uint32_t index) const
    {
        if (index >= m_items.size()) {
            ContainerFatalError("Vector: index out of range");
        }
    }
    std::vector<T> m_items;
};

// True when both hold the same count and equal strings at every index.
bool StringVectorsEqual(const Vector<QOString>& a, const Vector<QOString>& b);

// Growable array of COM variants that owns what they hold. Elements move bitwise;
// the capacity becomes 11 at the first growth, then doubles.
class VariantArray
{
public:
    VariantArray() = default;
    VariantArray(const VariantArray&) = delete;
    VariantArray& operator=(const VariantArray&) = delete;
    // Clears every element, last to first, then frees the storage.
    ~VariantArray();

    // Takes over the variant's value and leaves the caller's variant empty, so that
    // what it held is freed once, by the array.
    void Append(VARIANT& value);

    uint32_t Count() const noexcept { return m_count; }
    uint32_t Capacity() const noexcept { return m_capacity; }
    VARIANT* Elements() noexcept { return m_items; }
    const VARIANT* Elements() const noexcept { return m_items; }
    // An index at or past the count is a fatal container error.
    const VARIANT& operator[](uint32_t index) const;

private:
    VARIANT* m_items = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};
