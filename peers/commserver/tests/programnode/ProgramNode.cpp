// program_node <node name> <cycle ms>: a software node that answers the programs other
// nodes send it, as the server's own node does, from a small object framework: handle
// 5 answers 500 plus the method, handle 7 counts its calls. It files and answers on a
// queue-driven thread, runs the due programs once a cycle, and ends when its standard
// input ends.
#include <com.h>
#include <suite.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kyr/typescpp/PICNumeric.h"
#include "messaging/nmm_included.h"
#include "messaging/nmm_mesg.h"
#include "nodes/complpgm.h"
#include "nodes/mssngr.h"
#include "nodes/nodalpgm.h"
#include "tools/utils/Lockable.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/QueueDrivenThread.h"
#include "tools/utils/Win32Sync.h"

namespace
{

constexpr uint32_t kFixed = 5;
constexpr uint32_t kCounter = 7;

std::atomic<uint32_t> g_counted{0};

// The result is built in the argument's own arena, so nothing here frees it. Method 21 on handle 5
// answers 521; the first call on handle 7 answers 1, whatever the method. Another handle throws.
PICType* Invoke(uint32_t handle, uint32_t method, PICType* argument)
{
    RegisteredMemoryBlob* arena = argument->Blob();
    switch (handle) {
    case kFixed:
        return new (arena) UnsignedType(500 + method, arena);
    case kCounter:
        return new (arena) UnsignedType(++g_counted, arena);
    default:
        throw QOXmsg("Invalid object ");
    }
}

bool NeverDue(uint32_t, uint32_t, PICType*)
{
    return false;
}

uint32_t BufferSize()
{
    return 65536;
}

const ObjectFrameworkHooks kFramework = {Invoke, NeverDue, BufferSize};

// Wraps a function as a unit of work for the queue. A clone copies the function but refers to the
// same target, so the target must outlive every unit. Acquire and Release take and drop the
// target's hold.
class Unit : public InvokableObject
{
public:
    Unit(Lockable& target, std::function<void()> work) : target_(target), work_(std::move(work)) {}
    InvokableObject* Clone() const override { return new Unit(target_, work_); }
    void Invoke() override { work_(); }
    LONG Acquire() override { return target_.TakeHold(); }
    void Release() override { target_.DropHold(); }

private:
    Lockable& target_;
    std::function<void()> work_;
};

class ProgramNode : public NodalProgramManager, public Lockable
{
public:
    explicit ProgramNode(const QOString& name) : NodalProgramManager(name) {}

    void Start()
    {
        NodeMessenger::CheckLocalNode(NodeName(), 5000);
        ownAddress_ = NodeMessenger::AddressOfNode(NodeName());
        // Must be set before the handler is installed, because HandleRequest is static and reaches
        // the node only through this pointer.
        node_ = this;
        {
            CriticalSectionDR::Acquire guard(NodeMessenger::RouterLock());
            NodeMessenger::SetServerHandler(&ProgramNode::HandleRequest);
        }
        worker_.Resume();
        CloseHandle(NodeMessenger::Instance(NodeName()));
    }

    void Stop() { worker_.Stop(); }

    // Notes the sender's session and address for the reply, then queues the program for filing. If
    // a known sender's session has changed, say from 7 to 9, a DestroyAllMine request is queued
    // ahead of the new program at the same priority. A sender's first message queues no such
    // request.
    static void HandleRequest(const QOString& fromNode, VSIN_Message* message)
    {
        const PIC_Message* pic = message->GetPIC_Message();
        if (pic == nullptr) {
            std::fputs("\nThere is no PIC message in the request ...", stderr);
            return;
        }
        ProgramNode& node = *node_;
        bool restarted = false;
        {
            std::lock_guard<std::mutex> guard(node.lock_);
            auto known = node.senders_.find(fromNode.Data());
            const Sender now{message->Header()->sessionId, message->Header()->source.GetValue()};
            // Compared before the entry is overwritten below; afterwards the two sessions would
            // always be equal.
            restarted = known != node.senders_.end() && known->second.session != now.session;
            node.senders_[fromNode.Data()] = now;
        }
        if (restarted) {
            PIC_Message drop;
            drop.SetActions(PIC_MessageImpl::Request | PIC_MessageImpl::DestroyAllMine);
            node.Queue(30, new CompleteProgram(fromNode, drop));
        }
        node.Queue(30, new CompleteProgram(fromNode, *pic));
    }

    // Addresses the reply with the session and address last recorded by HandleRequest, so a sender
    // that restarted in between gets it under its new session. The lock covers just the copy, not
    // the sending.
    void PostMessage(const QOString& nodeName, PIC_Message* reply) override
    {
        Sender to;
        {
            std::lock_guard<std::mutex> guard(lock_);
            to = senders_[nodeName.Data()];
        }
        VSIN_Header header(0, 0, AddressFromValue(ownAddress_), AddressFromValue(to.address), VSIN_Password());
        header.sessionId = to.session;
        // Shared because std::function needs a copyable capture and Unit::Clone copies the
        // function; the message lives until the last copy is gone.
        auto message = std::make_shared<VSIN_Message>(header, PIC_MessageIncluded(*reply));
        const VSIN_Address destination = AddressFromValue(to.address);
        // A reply with frequency 1 is queued at 40 and others at 20, on either side of the 30 used
        // for filing programs.
        Enqueue(reply->GetFrequency() == 1 ? 40 : 20,
                [message, destination] { NodeMessenger::Send(destination, message.get()); });
    }

    // Busy from 20 queued units on: 19 is not busy, 20 is.
    bool IsBusy() override { return worker_.QueuedCount() >= 20; }

private:
    struct Sender
    {
        uint32_t session = 0;
        uint32_t address = 0;
    };

    void Queue(uint16_t priority, CompleteProgram* program)
    {
        Enqueue(priority, [this, program] { FileProgram(program); });
    }

    void Enqueue(uint16_t priority, std::function<void()> work)
    {
        auto* unit = new Unit(*this, std::move(work));
        // A refused unit is still ours and is deleted here; an accepted one belongs to the queue.
        if (!worker_.Enqueue(priority, unit)) {
            delete unit;
        }
    }

    static inline ProgramNode* node_ = nullptr;
    uint32_t ownAddress_ = 0;
    QueueDrivenThread worker_;
    std::mutex lock_;
    std::map<std::string, Sender> senders_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: program_node <node name> <cycle ms>\n", stderr);
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    InstallObjectFrameworkHooks(&kFramework);
    const DWORD cycle = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    // Never deleted: the process leaves through _Exit while the router may still call the handler,
    // which uses this node.
    auto* node = new ProgramNode(argv[1]);
    try {
        node->Start();
    } catch (const QOXmsg& failure) {
        std::fprintf(stderr, "program_node: %s\n", failure.Text().Data());
        return 1;
    }
    Win32::Event stop(Win32::Event::ManualReset);
    std::thread cycles([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The wait is also the cycle's timer: each time-out runs the due programs, and setting the
        // event ends the loop without waiting out the cycle.
        while (!stop.Wait(cycle)) {
            node->RunDuePrograms();
        }
        CoUninitialize();
    });
    while (std::getchar() != EOF) {
    }
    // The cycle thread is joined before the worker stops, so no due program is still running when
    // the queue is shut down.
    stop.Set();
    cycles.join();
    node->Stop();
    // _Exit does not flush the standard streams, so that is done first.
    std::fflush(nullptr);
    // The router runs until the process ends.
    std::_Exit(0);
}
