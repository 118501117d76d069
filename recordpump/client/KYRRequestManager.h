// The one thread that sends every queued request, with the node's passwords put in
// just before the send.
#pragma once

#include <functional>

#include "KYRRequest.h"
#include "tools/utils/CreatedThread.h"

class SecurityRetriever;

class KYRRequestManager : public CreatedThread
{
public:
    // Starts the thread on first use; nothing when the request cannot be queued.
    static void Queue(KYRRequest* request);
    // The client's stop, after its shutdown event is set: takes the manager out under
    // the manager lock and, outside it, deletes it (which waits for the thread).
    static void Shutdown();

    // Tests: where the passwords come from; none restores the process's retriever.
    // The function may throw its text as the real one does.
    static void SetSecurityRetrieverSourceForTesting(std::function<SecurityRetriever*()> source);

    ~KYRRequestManager() override;

protected:
    DWORD Main() override;

private:
    KYRRequestManager();
    void SendQueued();
};
