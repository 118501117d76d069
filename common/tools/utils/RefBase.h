// Reference counting. RefBase keeps the count inside the shared object and IRefPtr
// is its holder; ReferenceCountBase keeps the count in a separate record that owns
// the object, held through ReferenceHandle. RefPtr and RefAry adapt plain objects and
// arrays to RefBase; MemArray is a single-owner buffer.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "tools/utils/QOString.h"

namespace refbase_detail
{
// Dereferencing an empty holder throws QOXmsg "Null pointer".
[[noreturn]] void ThrowEmptyHolder();
} // namespace refbase_detail

// A shared object that counts its holders and deletes itself when the last one lets
// go. Create it on the heap and hand it to an IRefPtr at once.
class RefBase
{
public:
    RefBase() noexcept : count_(0) {}
    // A copy is a new object: it starts uncounted.
    RefBase(const RefBase&) noexcept : count_(0) {}
    RefBase& operator=(const RefBase&) noexcept { return *this; }
    virtual ~RefBase();

    virtual void AddRef() noexcept;
    // The release that brings the count to 0 deletes the object.
    virtual void Release() noexcept;

    uint32_t RefCount() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> count_;
};

// Holder of a RefBase object (or of null): counts while it holds.
template <class T>
class IRefPtr
{
public:
    IRefPtr() noexcept : p_(nullptr) {}
    IRefPtr(std::nullptr_t) noexcept : p_(nullptr) {}
    IRefPtr(T* p) noexcept : p_(p)
    {
        if (p) {
            p->AddRef();
        }
    }
    IRefPtr(const IRefPtr& other) noexcept : IRefPtr(other.Get()) {}
    template <class U>
    requires std::convertible_to<U*, T*> IRefPtr(const IRefPtr<U>& other)
    noexcept : IRefPtr(static_cast<T*>(other.Get())) {}
    IRefPtr(IRefPtr&& other) noexcept : p_(other.p_.exchange(nullptr)) {}
    ~IRefPtr()
    {
        if (T* p = p_.load()) {
            p->Release();
        }
    }

    // The new object is counted before the exchange and the old one released after
    // it, so self-assignment is safe and concurrent assignments lose no count.
    IRefPtr& operator=(T* p) noexcept
    {
        if (p) {
            p->AddRef();
        }
        if (T* old = p_.exchange(p)) {
            old->Release();
        }
        return *this;
    }
    IRefPtr& operator=(const IRefPtr& other) noexcept { return *this = other.Get(); }
    template <class U>
    requires std::convertible_to<U*, T*> IRefPtr& operator=(const IRefPtr<U>& other) noexcept
    {
        return *this = static_cast<T*>(other.Get());
    }
    IRefPtr& operator=(IRefPtr&& other) noexcept
    {
        T* p = other.p_.exchange(nullptr);
        if (T* old = p_.exchange(p)) {
            old->Release();
        }
        return *this;
    }
    IRefPtr& operator=(std::nullptr_t) noexcept
    {
        Reset();
        return *this;
    }

    void Reset() noexcept
    {
        if (T* old = p_.exchange(nullptr)) {
            old->Release();
        }
    }

    T* Get() const noexcept { return p_.load(); }
    T* operator->() const
    {
        T* p = Get();
        if (!p) {
            refbase_detail::ThrowEmptyHolder();
        }
        return p;
    }
    T& operator*() const { return *operator->(); }
    bool IsNull() const noexcept { return Get() == nullptr; }
    explicit operator bool() const noexcept { return Get() != nullptr; }

    friend bool operator==(const IRefPtr& a, const IRefPtr& b) noexcept { return a.Get() == b.Get(); }
    friend bool operator==(const IRefPtr& a, const T* b) noexcept { return a.Get() == b; }
    friend bool operator==(const IRefPtr& a, std::nullptr_t) noexcept { return a.Get() == nullptr; }

private:
    std::atomic<T*> p_;
};

// The RefBase that owns one plain object (or none) and deletes it with itself.
template <class T>
class RefPtrAdapter : public RefBase
{
public:
    explicit RefPtrAdapter(T* object) noexcept : object_(object) {}
    RefPtrAdapter(const RefPtrAdapter&) = delete;
    RefPtrAdapter& operator=(const RefPtrAdapter&) = delete;
    ~RefPtrAdapter() override { delete object_; }

    T* Get() const noexcept { return object_; }

private:
    T* object_;
};

// Counted holder of a plain object through its adapter.
template <class T>
class RefPtr
{
public:
    using Adapter = RefPtrAdapter<T>;

    RefPtr() noexcept = default;
    RefPtr(std::nullptr_t) noexcept {}
    // Takes ownership of the object (null included) in a new adapter.
    explicit RefPtr(T* object) : holder_(new Adapter(object)) {}
    explicit RefPtr(Adapter* adapter) noexcept : holder_(adapter) {}

    // A text in a new holder; the empty text gives a null holder.
    static RefPtr Create(const QOString& text) requires std::same_as<T, QOString>
    {
        if (text.IsEmpty()) {
            return RefPtr();
        }
        return RefPtr(new QOString(text));
    }
    // The target takes the pointed-to text, or the empty text for null.
    static void Assign(QOString& target, const QOString* source) requires std::same_as<T, QOString>
    {
        target = source ? *source : QOString();
    }

    T* Get() const noexcept
    {
        Adapter* a = holder_.Get();
        return a ? a->Get() : nullptr;
    }
    T* operator->() const
    {
        T* p = Get();
        if (!p) {
            refbase_detail::ThrowEmptyHolder();
        }
        return p;
    }
    T& operator*() const { return *operator->(); }
    bool IsNull() const noexcept { return Get() == nullptr; }
    explicit operator bool() const noexcept { return Get() != nullptr; }

    Adapter* GetAdapter() const noexcept { return holder_.Get(); }
    void Reset() noexcept { holder_.Reset(); }

    friend bool operator==(const RefPtr& a, const RefPtr& b) noexcept { return a.GetAdapter() == b.GetAdapter(); }

private:
    IRefPtr<Adapter> holder_;
};

// The RefBase that owns an array allocated with new[] and frees it with itself.
template <class T>
class RefAryAdapter : public RefBase
{
public:
    explicit RefAryAdapter(T* array) noexcept : array_(array) {}
    RefAryAdapter(const RefAryAdapter&) = delete;
    RefAryAdapter& operator=(const RefAryAdapter&) = delete;
    ~RefAryAdapter() override { delete[] array_; }

    T* Get() const noexcept { return array_; }

private:
    T* array_;
};

// Counted holder of an array (text buffers, arrays of handles).
template <class T>
class RefAry
{
public:
    using Adapter = RefAryAdapter<T>;

    RefAry() noexcept = default;
    RefAry(std::nullptr_t) noexcept {}
    explicit RefAry(Adapter* adapter) noexcept : holder_(adapter) {}

    // Adopts the array (no copy) in a new adapter, counted once by the result.
    static RefAry Create(T* array) { return RefAry(new Adapter(array)); }

    T* Get() const noexcept
    {
        Adapter* a = holder_.Get();
        return a ? a->Get() : nullptr;
    }
    T& operator[](size_t index) const { return Get()[index]; }
    bool IsNull() const noexcept { return Get() == nullptr; }
    explicit operator bool() const noexcept { return Get() != nullptr; }

    Adapter* GetAdapter() const noexcept { return holder_.Get(); }
    void Reset() noexcept { holder_.Reset(); }

private:
    IRefPtr<Adapter> holder_;
};

// A count record, separate from the object it stands for. Destroy runs when the last
// counted reference lets go.
class ReferenceCountBase
{
public:
    ReferenceCountBase() noexcept : count_(0) {}
    ReferenceCountBase(const ReferenceCountBase&) = delete;
    ReferenceCountBase& operator=(const ReferenceCountBase&) = delete;
    virtual ~ReferenceCountBase();

    virtual void Destroy() = 0;

    // Counts one more reference; gives the new count.
    uint32_t AddReference() noexcept { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Drops one reference of a non-null record; at 0 the record's Destroy runs.
    static void Release(ReferenceCountBase* record);

    uint32_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> count_;
};

// Adds the object pointer (P) and its access type (Q).
template <class P, class Q = P>
class TReferenceCountBase : public ReferenceCountBase
{
public:
    explicit TReferenceCountBase(P object) noexcept : object_(object) {}

    Q Get() const noexcept { return object_; }

protected:
    P object_;
};

template <class T>
class TReferenceCount : public TReferenceCountBase<T*, T*>
{
public:
    explicit TReferenceCount(T* object) noexcept : TReferenceCountBase<T*, T*>(object) {}
};

template <class T>
class ReferenceHandle;

// The record that owns its object: deleting the record deletes the object, and the
// last release deletes the record. Subclasses may give Destroy more to do.
template <class T>
class ReferenceCount : public TReferenceCount<T>
{
public:
    explicit ReferenceCount(T* object) noexcept : TReferenceCount<T>(object) {}
    ~ReferenceCount() override
    {
        delete this->object_;
        this->object_ = nullptr;
    }

    void Destroy() override { delete this; }

    // A new record (count 0) for the object, stored in the holder, which then counts
    // one reference.
    static void Create(ReferenceHandle<T>& holder, T* object);
};

// A counted reference: the record and, beside it, the object.
template <class T>
class ReferenceHandle
{
public:
    ReferenceHandle() noexcept = default;
    // Counts one reference of the record when it is not null.
    ReferenceHandle(ReferenceCountBase* record, T* object) noexcept : record_(record), object_(object)
    {
        if (record_) {
            record_->AddReference();
        }
    }
    ReferenceHandle(const ReferenceHandle& other) noexcept : ReferenceHandle(other.record_, other.object_) {}
    ReferenceHandle(ReferenceHandle&& other) noexcept
        : record_(std::exchange(other.record_, nullptr)), object_(std::exchange(other.object_, nullptr))
    {
    }
    ~ReferenceHandle() { ReferenceCountBase::Release(record_); }

    ReferenceHandle& operator=(const ReferenceHandle& other)
    {
        ReferenceHandle copy(other);
        Swap(copy);
        return *this;
    }
    ReferenceHandle& operator=(ReferenceHandle&& other)
    {
        ReferenceHandle moved(std::move(other));
        Swap(moved);
        return *this;
    }

    void Reset()
    {
        ReferenceHandle empty;
        Swap(empty);
    }
    void Swap(ReferenceHandle& other) noexcept
    {
        std::swap(record_, other.record_);
        std::swap(object_, other.object_);
    }

    ReferenceCountBase* Record() const noexcept { return record_; }
    T* Get() const noexcept { return object_; }
    T* operator->() const
    {
        if (!object_) {
            refbase_detail::ThrowEmptyHolder();
        }
        return object_;
    }
    T& operator*() const { return *operator->(); }
    bool IsNull() const noexcept { return object_ == nullptr; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    ReferenceCountBase* record_ = nullptr;
    T* object_ = nullptr;
};

template <class T>
void ReferenceCount<T>::Create(ReferenceHandle<T>& holder, T* object)
{
    auto* record = new ReferenceCount<T>(object);
    holder = ReferenceHandle<T>(record, object);
}

// A buffer with one owner, freed with it; never counted or copied.
template <class T>
class MemArray
{
public:
    // n value-initialised elements; no buffer for 0.
    explicit MemArray(size_t n) : buffer_(n ? new T[n]() : nullptr) {}
    MemArray(const MemArray&) = delete;
    MemArray& operator=(const MemArray&) = delete;
    virtual ~MemArray() { delete[] buffer_; }

    T* Get() const noexcept { return buffer_; }
    T& operator[](size_t index) const { return buffer_[index]; }

private:
    T* buffer_;
};
