// The process's SRR transport between processes: a counted singleton that owns the
// post office through which socket targets are sent to. Whoever needs socket SRR to
// work keeps a pointer from IPCSRR::GetInstance.
#pragma once

#include <memory>

#include "tools/utils/RefBase.h"

class IPCPostOffice;
class SocketPostOffice;
class SocketMgr;

class IPCSRR : public RefBase
{
public:
    // The live service, made when there is none (or the stored one is being destroyed).
    static IRefPtr<IPCSRR> GetInstance();
    // The live service or none; never makes one.
    static IRefPtr<IPCSRR> Existing();

    IPCSRR(const IPCSRR&) = delete;
    IPCSRR& operator=(const IPCSRR&) = delete;
    ~IPCSRR() override;

    // The last release first forgets the service under the service lock, so it is
    // never handed out again while it is being destroyed.
    void Release() noexcept override;

    virtual IPCPostOffice& PostOffice() = 0;

protected:
    IPCSRR() = default;
};

// The socket implementation: keeps the sockets library started and owns one
// SocketPostOffice.
class SocketSRR : public IPCSRR
{
public:
    SocketSRR();
    ~SocketSRR() override;

    IPCPostOffice& PostOffice() override;

private:
    IRefPtr<SocketMgr> sockets_;
    std::unique_ptr<SocketPostOffice> postOffice_;
};
