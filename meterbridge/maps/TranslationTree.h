// The object tree of one device as the translators present it: the device's managers,
// modules and registers by handle, guarded by the tree's re-entrant lock.
#pragma once

#include <cstdint>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "meterbridge/maps/ReentrantReadersWriters.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

// Wraps the list in a new holder, which owns it.
RefPtr<ObjList> MakeObjListRef(ObjList* list);

// Identifies one load of a tree or map: two loads never share one.
class TranslatorIdentity
{
public:
    TranslatorIdentity();
    uint32_t Identity() const noexcept { return identity_; }

protected:
    void Renew();

private:
    uint32_t identity_;
};

// Reads the list without locking; the holder is shared.
class TreeReader
{
public:
    explicit TreeReader(const RefPtr<ObjList>& holder);
    virtual ~TreeReader();
    TreeReader(const TreeReader&) = delete;
    TreeReader& operator=(const TreeReader&) = delete;

    // Leaves object untouched when the handle is absent.
    virtual bool Find(uint32_t handle, KYRObj*& object);
    virtual bool Contains(uint32_t handle);
    virtual uint32_t Count();
    virtual const QOString& Name();

    const RefPtr<ObjList>& Holder() const noexcept { return holder_; }

protected:
    ObjList& List() const { return *holder_; }

private:
    RefPtr<ObjList> holder_;
};

class TranslationTree : public RefBase, public TreeReader, public TranslatorIdentity
{
public:
    // A new, empty tree with its own list.
    TranslationTree();
    // Shares the list with every other tree on the holder, but not the lock.
    explicit TranslationTree(const RefPtr<ObjList>& holder);
    // Takes ownership of the list.
    explicit TranslationTree(ObjList* list);
    ~TranslationTree() override;

    // Each holds the read lock for the call.
    bool Find(uint32_t handle, KYRObj*& object) override;
    bool Contains(uint32_t handle) override;
    uint32_t Count() override;
    const QOString& Name() override;

    // Seconds since 1970: the write time of the file the tree was read from.
    double FileTime() const noexcept { return fileTime_; }
    void SetFileTime(double seconds) noexcept { fileTime_ = seconds; }

    ReentrantReadersWriters& Lock() noexcept { return lock_; }

private:
    double fileTime_ = 0.0;
    ReentrantReadersWriters lock_;
};

// Holds the tree's read lock for its life. The caller keeps the tree alive.
class TranslationTreeReader : public TreeReader
{
public:
    explicit TranslationTreeReader(const IRefPtr<TranslationTree>& tree);
    ~TranslationTreeReader() override;

private:
    ReentrantReadersWriters* lock_;
};

// Holds the tree's write lock for its life. The caller keeps the tree alive.
class TranslationTreeWriter : public TreeReader
{
public:
    explicit TranslationTreeWriter(const IRefPtr<TranslationTree>& tree);
    ~TranslationTreeWriter() override;

    // Adds the object and lists it with its parent module, among the outputs or the
    // setups. False for null or a handle already in the tree (the caller keeps the
    // object); otherwise the list owns it, also when a parent failure throws.
    bool Insert(KYRObj* object, bool asOutput);

private:
    ReentrantReadersWriters* lock_;
};

// The module's outputs or setups, made empty when missing.
std::vector<uint32_t>& GetHandleList(ModuleObj* module, bool outputs);

// Walks every object of a tree and holds its read lock until destroyed.
class TreeIterator
{
public:
    explicit TreeIterator(const IRefPtr<TranslationTree>& tree);
    ~TreeIterator();
    TreeIterator(const TreeIterator&) = delete;
    TreeIterator& operator=(const TreeIterator&) = delete;

    bool AtEnd() const noexcept { return position_ == end_; }
    uint32_t Handle() const { return position_->first; }
    KYRObj* Object() const { return position_->second.get(); }
    void Next()
    {
        if (!AtEnd()) {
            ++position_;
        }
    }

private:
    IRefPtr<TranslationTree> tree_;
    ObjList::const_iterator position_;
    ObjList::const_iterator end_;
};

inline TreeIterator OpenTreeIterator(const IRefPtr<TranslationTree>& tree)
{
    return TreeIterator(tree);
}
