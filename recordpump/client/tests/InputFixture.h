// Register inputs over a node manager whose requests stay where they are queued, so a
// test delivers the results and the request messages itself, on the manual clock.
#pragma once

#include <suite.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SystemLogCapture.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "qodl/QODiagnostic.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/client/RegisterInput.h"
#include "testing/ManualClock.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/TimeConversion.h"

namespace inputs
{

// Nothing leaves such a request: Send is empty, and a test plays the node by calling Answer.
// GetRequestId returns 0 for each one, so tests tell requests apart by their pointers.
class HeldRequest : public KYRRequest
{
public:
    explicit HeldRequest(const QOString& node) : node_(node) {}
    RegisteredMemoryBlob* GetBlob() override { return &blob_; }
    QOString GetNodeName() override { return node_; }
    bool CanQueue() override { return false; }
    void Send() override {}
    bool IsChanged() override { return false; }
    void MarkChanged() override {}
    void ClearChanged() override {}
    uint32_t GetRequestId() override { return 0; }
    void Cancel() override {}
    void AddToProgram(IRStatement*) override {}
    void RemoveFromProgram(IRStatement*) override {}

    // Delivers the result to every statement on the handle with the method.
    int Answer(uint32_t handle, uint32_t method, PICType* result)
    {
        // The statements are copied under the request's lock and answered after it is released, so
        // handlers run without this lock and may change the request's list during the loop. The
        // copy holds plain pointers, so a statement has to live until its turn.
        std::vector<IRStatement*> statements;
        {
            CriticalSectionDR::Acquire guard(GetLock());
            statements = CopyStatements();
        }
        int delivered = 0;
        for (IRStatement* statement : statements) {
            // Handle and method must both match, and each matching statement gets the same result
            // object. A return of 0 means nothing was waiting for this answer.
            if (statement->Handle() == handle && statement->Method() == method) {
                statement->Deliver(handle, method, statement->Argument(), result);
                ++delivered;
            }
        }
        return delivered;
    }

private:
    QOString node_;
    RegisteredMemoryBlob blob_;
};

class HeldManager : public NodeManager
{
public:
    explicit HeldManager(const QOString& node) : NodeManager(node), poll_(new HeldRequest(node)) {}
    void Start() override {}
    void NotifyTreeDirty() override {}
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override { return new HeldRequest(nodeName_); }
    TreeRetrievalThread* NewTreeRetrieval() override { return nullptr; }
    QOString GetSiteName() override { return "S1"; }
    void Stop() override
    {
        // The base stops first, while GetLockOwner still has the polling request to return; the
        // reset then drops the reference held here.
        NodeManager::Stop();
        poll_.Reset();
    }
    HeldRequest* Poll() { return static_cast<HeldRequest*>(poll_.Get()); }
    // The requests queued to the node, oldest first.
    std::vector<KYRRequest*> Queued()
    {
        std::vector<KYRRequest*> queued;
        // The queue is read under the field lock, but the pointers returned carry no reference, so
        // they are good only while the queue or another holder keeps the requests.
        CriticalSectionDR::Acquire guard(FieldLock());
        for (const KYRRequestRef& request : fields_.pending) {
            queued.push_back(request.Get());
        }
        return queued;
    }

private:
    IRefPtr<KYRRequest> poll_;
};

// One counter for the whole test program, since it is inline. SetUp does not set it back to 0, so
// only differences mean something.
inline int g_managersMade = 0;

inline NodeManager* MakeHeldManager(const QOString& node)
{
    ++g_managersMade;
    return new HeldManager(node);
}

// Installed as the finder of RegisterInput, so an input on N1 gets the same manager that the
// fixture keeps in node_.
inline NodeManager::Reference FindOrMakeHeldManager(const QOString& node)
{
    return NodeManager::Lookup(node, &MakeHeldManager);
}

// Values copied out of a message, so they can be checked after it is gone. Request and seconds
// keep their defaults unless the message is a RegisterInput::Message, and status unless it is a
// RequestFailed.
struct Heard
{
    std::string name;
    KYRRequest* request = nullptr;
    double seconds = 0.0;
    uint32_t status = 0;
};

// Records what an input posts.
class Listener : public PTView
{
public:
    void Update(PTModel*, PTModel::Message* message) override
    {
        Heard heard{message->Name()};
        if (auto* m = dynamic_cast<RegisterInput::Message*>(message)) {
            heard.request = m->Request();
            heard.seconds = m->Seconds();
        }
        if (auto* failed = dynamic_cast<RegisterInput::RequestFailed*>(message)) {
            heard.status = failed->Status();
        }
        // Stored before OnMessage runs, so a message whose OnMessage throws is still on record.
        heard_.push_back(heard);
        OnMessage(message);
    }
    virtual void OnMessage(PTModel::Message*) {}
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const Heard& h : heard_) {
            names.push_back(h.name);
        }
        return names;
    }
    std::vector<Heard> heard_;
};

class InputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        RegisterClientDiagnostics("");
        GetClientSubsystemDiagnostics().SetLocal(&diag_);
        ResetClientShutdownForTesting();
        ResetTickSecondsForTesting();
        TickSeconds();
        clock_.Advance(1000); // the seconds clock starts at 0, which the estimate reads as none
        // Position results are dropped once the count reaches 100, so the tests start from an
        // empty queue.
        NodeManager::SetReceiveQueueCountForTesting(0);
        RegisterInput::SetManagerFinder(&FindOrMakeHeldManager);
        node_ = NodeManager::Lookup("N1", &MakeHeldManager);
    }
    void TearDown() override
    {
        RegisterInput::SetAllWatchFlags(7, false);
        // diag_ dies with the fixture, so the shared diagnostics must let go of it here.
        GetClientSubsystemDiagnostics().SetLocal(nullptr);
        node_.Reset();
        RegisterInput::SetManagerFinder(nullptr);
        NodeManager::SetReceiveQueueCountForTesting(-1);
    }
    HeldManager* Node() { return static_cast<HeldManager*>(node_.Get()); }
    HeldRequest* Poll() { return Node()->Poll(); }
    static HeldRequest* Held(KYRRequest* request) { return static_cast<HeldRequest*>(request); }

    // Values are built in the fixture's blob and no test deletes them; they stay usable until the
    // fixture goes.
    UnsignedType* Unsigned(uint32_t value) { return new (&blob_) UnsignedType(value, &blob_); }
    BooleanType* Boolean(uint32_t value) { return new (&blob_) BooleanType(value, &blob_); }
    ExceptionType* Exception(uint32_t code) { return new (&blob_) ExceptionType(code, *Unsigned(0), &blob_); }
    std::vector<SystemLogEntry> Entries() const { return log_.Entries(); }

    // Registered after the capture, the suite's system log would replace it.
    struct Components
    {
        Components() { RegisterSuiteComponents(); }
    } components_;
    testing::ManualClock clock_;
    SystemLogCapture log_;
    std::ostringstream diag_;
    RegisteredMemoryBlob blob_;
    NodeManager::Reference node_;
};

} // namespace inputs
