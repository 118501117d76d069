#include "messaging/IPCSRR.h"

#include "messaging/IPCPostOffice.h"
#include "messaging/Mailbox.h"
#include "messaging/SocketMgr.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/Environment.h"

namespace
{

CriticalSectionDR& ServiceLock()
{
    static CriticalSectionDR lock;
    return lock;
}

// Made before main, so the first GetInstance never races its construction.
const bool g_lockMade = (ServiceLock(), true);

IPCSRR* g_service = nullptr;

} // namespace

IPCSRR::~IPCSRR()
{
    CriticalSectionDR::Acquire guard(ServiceLock());
    if (g_service == this) {
        g_service = nullptr;
    }
}

void IPCSRR::Release() noexcept
{
    {
        // Every release decides under the lock, so GetInstance never counts a service
        // whose last holder is letting go; the count cannot reach 0 inside this block.
        CriticalSectionDR::Acquire guard(ServiceLock());
        if (RefCount() > 1) {
            RefBase::Release();
            return;
        }
        if (g_service == this) {
            g_service = nullptr;
        }
    }
    // The last holder: nobody else can reach the service any more. It is destroyed
    // outside the lock, since the post office closes connections on the way.
    RefBase::Release();
}

IRefPtr<IPCSRR> IPCSRR::GetInstance()
{
    CriticalSectionDR::Acquire guard(ServiceLock());
    if (g_service == nullptr || g_service->RefCount() == 0) {
        g_service = new SocketSRR;
    }
    return IRefPtr<IPCSRR>(g_service);
}

IRefPtr<IPCSRR> IPCSRR::Existing()
{
    CriticalSectionDR::Acquire guard(ServiceLock());
    if (g_service == nullptr || g_service->RefCount() == 0) {
        return nullptr;
    }
    return IRefPtr<IPCSRR>(g_service);
}

SocketSRR::SocketSRR() : sockets_(SocketMgr::Instance()), postOffice_(std::make_unique<SocketPostOffice>())
{
    SRR::Initialize(GetComputerNameText(), GetCurrentProcessId());
}

SocketSRR::~SocketSRR()
{
    postOffice_.reset();
}

IPCPostOffice& SocketSRR::PostOffice()
{
    return *postOffice_;
}
