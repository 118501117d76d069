/*
 * Routes incoming replies to the program that holds their pid and turns them into statement
 * results or errors. HandleResponse filters the messages, DispatchReply finds the holder,
 * AcceptReply confirms the pid and gives it up if asked, and ProcessReply chooses between results
 * and an error. FailUnanswered sends made-up refusals down the same path. Locks are taken in the
 * order live set, program, pid state. Exceptions from delivery end in DispatchReply, which logs
 * them.
 */
#include <sstream>
#include <vector>

#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/ValueReader.h"
#include "messaging/nmm_mesg.h"
#include "nodes/kyrpgmLayer.h"
#include "qodl/DiagStream.h"
#include "qodl/QODiagnostic.h"

using namespace kyrpgm;

// Replies.

void KYRProgram::HandleResponse(const QOString&, VSIN_Message* message)
{
    if (message == nullptr || message->Header() == nullptr || message->Header()->messageId != 0) {
        return;
    }
    const PIC_Message* pic = message->GetPIC_Message();
    if (pic == nullptr) {
        return;
    }
    if ((message->Header()->flags & VSIN_Header::Naked) != 0) {
        // A refused message is turned into a reply on a copy. With Execute cleared, ProcessReply
        // goes by the status and does not try to parse results.
        PIC_Message refused(*pic);
        refused.SetActions(static_cast<uint16_t>(refused.GetActions() & ~PIC_MessageImpl::Execute));
        refused.SetStatus(PIC_MessageImpl::Nack);
        DispatchReply(refused);
        return;
    }
    DispatchReply(*pic);
}

void KYRProgram::DispatchReply(const PIC_Message& pic)
{
    Layer& layer = TheLayer();
    if (SwitchOn("show_pic_messages")) {
        DiagStream trace(DiagnosticGroup());
        pic.Print(trace, true);
    }
    const bool frees = (pic.GetActions() & PIC_MessageImpl::Destroy) != 0;
    const uint16_t pid = pic.GetPID();
    try {
        if (!layer.live) {
            return;
        }
        // The live lock keeps the holder from being deleted; only live programs take
        // replies. A holder that let the pid go meanwhile may have handed it on.
        CriticalSectionDR::Acquire guard(*layer.live);
        bool accepted = false;
        KYRProgram* tried = nullptr;
        // A holder can change its pid between the lookup and AcceptReply, so a refusal leads to a
        // new lookup. If A refuses and the map now names B, B is tried; if it still names A, the
        // loop ends.
        for (KYRProgram* holder = pid != 0 ? HolderOf(pid) : nullptr; holder != nullptr && holder != tried;
             holder = HolderOf(pid)) {
            tried = holder;
            if (layer.live->Contains(holder) && holder->AcceptReply(pic, pid, frees)) {
                accepted = true;
                break;
            }
        }
        // With no program to take the reply, the pid must still be freed here, or it would stay
        // marked as awaiting and never be reused.
        if (!accepted && frees) {
            FreePid(pid);
        }
    } catch (const InvalidFreeOfPID& invalid) {
        // A peer's stray free is logged and dropped: it must not end the process.
        std::ostringstream printed;
        pic.Print(printed, true);
        LogLine(LogPriority::Critical, SLMessage("Caught Exception KYRProgram::InvalidFreeOfPID: %s  -- aborting. %s",
                                                 invalid.Text().Data(), StreamToString(printed).Data()));
    } catch (const QOXmsg& failure) {
        LogLine(LogPriority::Critical, SLMessage("Caught '%s' when processing response - PID=%d", failure.Text().Data(),
                                                 static_cast<int>(pid)));
    } catch (...) {
        LogLine(LogPriority::Critical,
                SLMessage("Caught unknown exception when processing response - PID=%d", static_cast<int>(pid)));
    }
}

bool KYRProgram::AcceptReply(const PIC_Message& pic, uint16_t pid, bool frees)
{
    CriticalSectionDR::Acquire guard(*lock_);
    // Checked again under the program's lock, because the lookup in the map was made without it.
    if ((current_ ? current_->GetPID() : 0) != pid) {
        return false;
    }
    // The pid is given up before the reply is processed, so it is not lost if processing throws,
    // and callbacks see a program that no longer waits.
    if (frees) {
        FreePid(pid);
        ReleasePid(pid, this);
        current_->SetPID(0);
        awaiting_ = false;
    }
    const PIC_Message reply(pic);
    ProcessReply(reply);
    return true;
}

void KYRProgram::ProcessReply(const PIC_Message& reply)
{
    // AcceptReply already holds this lock, and ParseResults takes it once more, so it has to be
    // re-entrant.
    CriticalSectionDR::Acquire guard(*lock_);
    // An inactive program gets no callbacks, though its pid has been freed by now if the reply
    // asked for it.
    if (!IsActive()) {
        return;
    }
    const uint16_t sent = current_ ? current_->GetActions() : 0;
    // Execute with result bytes is parsed; Execute without them is reported as an error with the
    // reply's status. Without Execute only a non-zero status is reported, so a plain
    // acknowledgement passes silently.
    if ((reply.GetActions() & PIC_MessageImpl::Execute) != 0) {
        if (reply.GetResultLength() > 0) {
            try {
                ParseResults(reply.GetResultLength(), reply.GetResult());
            } catch (const StrangeResults&) {
                // The program is told first, then the exception goes on so that DispatchReply can
                // log it.
                ReceiveError(this, PIC_MessageImpl::BadProgram, sent);
                throw;
            }
        } else {
            ReceiveError(this, reply.GetStatus(), sent);
        }
    } else if (reply.GetStatus() != 0) {
        ReceiveError(this, reply.GetStatus(), sent);
    }
}

void KYRProgram::ParseResults(uint32_t length, const uint8_t* bytes)
{
    RegisteredMemoryBlob scratch;
    CriticalSectionDR::Acquire guard(*lock_);
    PICTypeContainer* container = nullptr;
    try {
        RegisteredMemoryBlob* arena = &scratch;
        container = dynamic_cast<PICTypeContainer*>(DecodeValue(bytes, length, arena));
        if (container == nullptr) {
            return;
        }
        // Results belong to statements by position, so the counts must agree before anything is
        // delivered. Two results for three statements throw here, before ReceiveStarted.
        if (container->Count() != statementCount_) {
            throw StrangeResults(this, container->Count(), container);
        }
        ReceiveStarted();
        size_t i = 0;
        // A copy of the pointers, so a callback that changes the program's list does not disturb
        // the walk.
        std::vector<ClientStatement*> statements = statements_ ? *statements_ : std::vector<ClientStatement*>();
        container->ForEach([&](PICType* element) {
            ClientStatement* statement = statements[i++];
            // The index has already moved on, so a null element leaves its own statement without a
            // delivery and does not shift the others.
            if (element != nullptr) {
                statement->Deliver(statement->Handle(), statement->Method(), statement->Argument(), element);
            }
        });
        ReceiveFinished();
        lastResults_ = time(nullptr);
    } catch (const PICType::Exceptions&) {
        // A member of the wrong class fails as the decoding did.
        throw StrangeResults(this, container != nullptr ? container->Count() : 0, container);
    } catch (PICErrors) {
        // The container is still null if the decoding itself threw, and the count is then given as
        // 0.
        throw StrangeResults(this, container != nullptr ? container->Count() : 0, container);
    }
}

void KYRProgram::FailUnanswered(bool unsentOnly)
{
    Layer& layer = TheLayer();
    if (!layer.live) {
        return;
    }
    std::vector<PIC_Message> failures;
    {
        CriticalSectionDR::Acquire guard(*layer.live);
        for (KYRProgram* program : layer.live->Elements()) {
            CriticalSectionDR::Acquire own(*program->lock_);
            // With unsentOnly, a program whose message did go out is skipped and keeps waiting.
            if (!program->awaiting_ || (unsentOnly && !program->unsent_)) {
                continue;
            }
            // Cleared under the program's lock, so a second call does not fail the same request
            // again.
            program->awaiting_ = false;
            program->unsent_ = false;
            if (!program->IsActive() || !program->current_ || program->current_->GetPID() == 0) {
                continue;
            }
            PIC_Message failure;
            failure.SetPID(program->current_->GetPID());
            // The other action bits stay, so a request with Destroy also gets its pid freed when
            // the failure is dispatched.
            failure.SetActions(static_cast<uint16_t>(program->current_->GetActions() & ~PIC_MessageImpl::Execute));
            failure.SetStatus(PIC_MessageImpl::Nack);
            failures.push_back(failure);
        }
    }
    // Delivered as replies are, outside the programs' locks.
    for (const PIC_Message& failure : failures) {
        // The failure carries only the pid. If the program has changed pid since the locks were
        // released, AcceptReply refuses it.
        DispatchReply(failure);
    }
}
