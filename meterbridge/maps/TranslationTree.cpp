/*
 * Gives locked and unlocked access to one list of objects keyed by handle. The base reader goes
 * straight to the shared list. The tree adds its read lock around each single lookup, while the
 * scoped reader and writer take that lock once when built, keep it until destroyed and use the
 * plain lookups in between. The writer also enters a new object's handle in its parent module, so
 * list and module change under one hold of the write lock.
 */
#include "meterbridge/maps/TranslationTree.h"

#include <atomic>

#include "tools/utils/QOXmsg.h"

namespace
{

// A tick count would give two loads within one millisecond the same identity.
uint32_t NextIdentity()
{
    // Atomic, so loads on different threads still draw different numbers. The increment comes
    // before the return, so the first identity is 1.
    static std::atomic<uint32_t> counter{0};
    return ++counter;
}

QOString Decimal(uint32_t value)
{
    return QOString(std::to_string(value));
}

} // namespace

RefPtr<ObjList> MakeObjListRef(ObjList* list)
{
    return RefPtr<ObjList>(list);
}

TranslatorIdentity::TranslatorIdentity() : identity_(NextIdentity())
{
}

void TranslatorIdentity::Renew()
{
    identity_ = NextIdentity();
}

TreeReader::TreeReader(const RefPtr<ObjList>& holder) : holder_(holder)
{
    // Checked once here so that List() can dereference the holder without a test.
    if (!holder_) {
        throw QOXmsg("Null pointer");
    }
}

TreeReader::~TreeReader() = default;

bool TreeReader::Find(uint32_t handle, KYRObj*& object)
{
    KYRObj* found = List().Find(handle);
    if (found == nullptr) {
        return false;
    }
    object = found;
    return true;
}

bool TreeReader::Contains(uint32_t handle)
{
    return List().Find(handle) != nullptr;
}

uint32_t TreeReader::Count()
{
    return uint32_t(List().Entries());
}

const QOString& TreeReader::Name()
{
    return List().TreeRevision();
}

TranslationTree::TranslationTree() : TreeReader(MakeObjListRef(new ObjList))
{
}

TranslationTree::TranslationTree(const RefPtr<ObjList>& holder) : TreeReader(holder)
{
}

TranslationTree::TranslationTree(ObjList* list) : TreeReader(MakeObjListRef(list))
{
}

TranslationTree::~TranslationTree() = default;

bool TranslationTree::Find(uint32_t handle, KYRObj*& object)
{
    ReadHold hold(lock_);
    return TreeReader::Find(handle, object);
}

bool TranslationTree::Contains(uint32_t handle)
{
    ReadHold hold(lock_);
    return TreeReader::Contains(handle);
}

uint32_t TranslationTree::Count()
{
    ReadHold hold(lock_);
    return TreeReader::Count();
}

const QOString& TranslationTree::Name()
{
    ReadHold hold(lock_);
    return TreeReader::Name();
}

// The base gets the tree's holder, not the tree, so lookups made through this object skip the
// per-call lock and rely on the one held for its life.
TranslationTreeReader::TranslationTreeReader(const IRefPtr<TranslationTree>& tree)
    : TreeReader(tree->Holder()), lock_(&tree->Lock())
{
    lock_->AcquireForRead();
}

TranslationTreeReader::~TranslationTreeReader()
{
    lock_->ReleaseForRead();
}

TranslationTreeWriter::TranslationTreeWriter(const IRefPtr<TranslationTree>& tree)
    : TreeReader(tree->Holder()), lock_(&tree->Lock())
{
    lock_->AcquireForWrite();
}

TranslationTreeWriter::~TranslationTreeWriter()
{
    lock_->ReleaseForWrite();
}

std::vector<uint32_t>& GetHandleList(ModuleObj* module, bool outputs)
{
    if (module == nullptr) {
        throw QOXmsg("Null ModuleObj passed to GetHandleList.");
    }
    // A reference to the module's own pointer, so a list made below is stored in the module and
    // found again by the next call.
    std::unique_ptr<std::vector<uint32_t>>& list = outputs ? module->outputs : module->setups;
    if (!list) {
        list = std::make_unique<std::vector<uint32_t>>();
        list->reserve(11);
    }
    return *list;
}

bool TranslationTreeWriter::Insert(KYRObj* object, bool asOutput)
{
    if (object == nullptr) {
        return false;
    }
    const uint32_t handle = object->handle;
    // Must come before the list takes the object: a false return leaves ownership with the caller.
    if (Contains(handle)) {
        return false;
    }
    List().Insert(handle, object);
    object->objectList = &List();

    KYRObj* parent = nullptr;
    ModuleObj* module = nullptr;
    // Find leaves parent null when the handle is absent, and the cast gives null for a parent that
    // is not a module, so both cases end in the exception below.
    if (Find(object->parent, parent)) {
        module = dynamic_cast<ModuleObj*>(parent);
    }
    if (module == nullptr) {
        throw QOXmsg("KYR object with handle " + Decimal(handle) + " references parent object with handle " +
                     Decimal(object->parent) + " not in TranslationTree.");
    }
    std::vector<uint32_t>& handles = GetHandleList(module, asOutput);
    // An object new to the tree can still have its handle listed by the parent. With 7 already in
    // the list, inserting object 7 throws rather than listing it twice.
    for (uint32_t listed : handles) {
        if (listed == handle) {
            throw QOXmsg("Parent object with handle " + Decimal(object->parent) +
                         " already references newly inserted object with handle " + Decimal(handle));
        }
    }
    handles.push_back(handle);
    return true;
}

TreeIterator::TreeIterator(const IRefPtr<TranslationTree>& tree) : tree_(tree)
{
    // Taken before the iterators are read, so that no writer can change the list between begin()
    // and the last step. The counted reference in tree_ keeps the lock alive until the destructor
    // has released it.
    tree_->Lock().AcquireForRead();
    const ObjList& list = *tree_->Holder();
    position_ = list.begin();
    end_ = list.end();
}

TreeIterator::~TreeIterator()
{
    tree_->Lock().ReleaseForRead();
}
