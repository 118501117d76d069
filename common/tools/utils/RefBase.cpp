/*
 * Holds the non-template half of both counting schemes: an object that counts itself is deleted
 * directly, while a separate record leaves the clean-up to its Destroy.
 */
#include "tools/utils/RefBase.h"

#include "tools/utils/QOXmsg.h"

namespace refbase_detail
{

void ThrowEmptyHolder()
{
    throw QOXmsg(QOString("Null pointer"));
}

} // namespace refbase_detail

RefBase::~RefBase() = default;

void RefBase::AddRef() noexcept
{
    count_.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::Release() noexcept
{
    // acq_rel: every holder's last writes happen before the deleting thread's delete.
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

ReferenceCountBase::~ReferenceCountBase() = default;

void ReferenceCountBase::Release(ReferenceCountBase* record)
{
    if (record && record->count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        record->Destroy();
    }
}
