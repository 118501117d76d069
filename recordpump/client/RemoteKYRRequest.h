// A request to a node of the network: its statements are the statements of one
// program, sent through the node messenger and answered by the node.
#pragma once

#include <memory>

#include "KYRRequest.h"
#include "nodes/pgmgroup.h"

class RemoteKYRRequest : public KYRRequest
{
public:
    // A polling request shares its program's lock as its request lock (the node
    // manager's field lock), so a reply delivered under that lock never waits for a
    // manager that holds its field lock.
    explicit RemoteKYRRequest(const QOString& nodeName, bool polling = false);
    // Takes the statements out of the program and hands it to the program layer,
    // which deletes it.
    ~RemoteKYRRequest() override;

    CriticalSectionDR* GetLock() override;
    RegisteredMemoryBlob* GetBlob() override;
    QOString GetNodeName() override;
    bool CanQueue() override { return true; }
    // Registers the program again, withdraws an instance still active on the node and
    // sends it; a failure posts CannotSend and is logged once per change.
    void Send() override;
    bool IsChanged() override;
    void MarkChanged() override;
    void ClearChanged() override;
    // 0 before the first send.
    uint32_t GetRequestId() override;
    void Cancel() override;
    void AddToProgram(IRStatement* statement) override;
    void RemoveFromProgram(IRStatement* statement) override;

    void OnProgramStart(KYRProgram* program);
    void OnProgramEnd(KYRProgram* program);
    void OnProgramError(KYRProgram* program, uint8_t code, uint16_t detail);

    // The program's callbacks by the names the program template calls.
    void callback_program_started(KYRProgram* program) { OnProgramStart(program); }
    void callback_program_finished(KYRProgram* program) { OnProgramEnd(program); }
    void callback_program_error(KYRProgram* program, uint8_t code, uint16_t detail)
    {
        OnProgramError(program, code, detail);
    }

    KYRProgram* Program() const { return program_; }

private:
    int32_t changed_ = 1;
    // Handed to the program layer on destruction, never deleted here once registered.
    ObjectKYRProgram<RemoteKYRRequest>* program_;
    bool registered_ = false;
    // Set under the program's lock when the request goes: late callbacks do nothing.
    bool gone_ = false;
};
