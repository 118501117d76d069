// A node behind the fake connection that answers the programs sent to it from a tree.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "NodesTestSupport.h"
#include "TreeAnswers.h"

namespace nodestest
{

// A node behind the fake connection that answers every program sent to it from a
// tree; a gate, when closed, holds the sending thread until it is opened.
class ScriptedNode
{
public:
    ScriptedNode(FakePasser& fake, ObjList* tree) : fake_(fake), answers_(tree)
    {
        TreeAnswers::Install(&answers_);
        fake_.SetOnSend([this](const VSIN_Message& message) { Answer(message); });
    }
    ~ScriptedNode()
    {
        fake_.SetOnSend(nullptr);
        TreeAnswers::Install(nullptr);
        CloseHandle(gate_);
    }
    ScriptedNode(const ScriptedNode&) = delete;
    ScriptedNode& operator=(const ScriptedNode&) = delete;

    TreeAnswers& Answers() { return answers_; }
    // Programs are recorded but get no reply.
    std::atomic<bool> silent{false};
    // From this many answered programs on, senders wait at the gate.
    std::atomic<size_t> holdFrom{SIZE_MAX};
    void OpenGate() { SetEvent(gate_); }
    HANDLE Gate() const { return gate_; }

private:
    void Answer(const VSIN_Message& message)
    {
        const PIC_Message* pic = message.GetPIC_Message();
        if (pic == nullptr || (pic->GetActions() & PIC_MessageImpl::Execute) == 0 || pic->GetProgramLength() == 0) {
            return;
        }
        if (answers_.Programs().size() >= holdFrom.load()) {
            WaitForSingleObject(gate_, INFINITE);
        }
        const PIC_Message reply = answers_.AnswerProgram(QOString(kLocalNode), *pic);
        if (silent.load()) {
            return;
        }
        VSIN_Header header(0, VSIN_Header::Nakable, message.Header()->destination, message.Header()->source,
                           VSIN_Password());
        header.sessionId = message.Header()->sessionId;
        fake_.Inject(VSIN_Message(header, PIC_MessageIncluded(reply)));
    }

    FakePasser& fake_;
    TreeAnswers answers_;
    HANDLE gate_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
};

} // namespace nodestest
