// A request to the server's own node: its statements run against the own objects
// on the request manager's thread, then the results are handed over as a remote
// answer would be (start, results in order, end).
#pragma once

#include <memory>

#include "KYRRequest.h"

class LocalKYRRequest : public KYRRequest
{
public:
    // A polling request's view lock is its request lock (the node manager's field
    // lock), so a delivery and a manager holding its field lock never wait for each
    // other.
    explicit LocalKYRRequest(const QOString& nodeName, bool polling = false);

    CriticalSectionDR* GetLock() override;
    ~LocalKYRRequest() override;

    RegisteredMemoryBlob* GetBlob() override;
    QOString GetNodeName() override;
    bool CanQueue() override { return true; }
    // Every statement runs before the first delivery. A program failure of a method
    // stops the run and fails the request with (0, its code); other exceptions pass.
    void Send() override;
    bool IsChanged() override { return false; }
    void MarkChanged() override {}
    void ClearChanged() override {}
    uint32_t GetRequestId() override { return 0; }
    void Cancel() override {}
    void AddToProgram(IRStatement*) override {}
    void RemoveFromProgram(IRStatement*) override {}

private:
    bool polling_;
    QOString nodeName_;
    std::unique_ptr<RegisteredMemoryBlob> blob_;
};
