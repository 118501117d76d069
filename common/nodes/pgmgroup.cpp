/*
 * Carries one operation to a node as a set of programs and tracks which are still outstanding.
 * NewProgram registers a program and enters it in the table, SendProgram sends it, and the
 * finished and error callbacks take it out again and report to the node. Once Close has been
 * called and the table is empty, the node's GroupComplete decides whether the group deletes
 * itself. Failed programs with several communicators are gathered and, for RetrieveObjects, handed
 * back for a retry. The group's own lock guards the table and flags, and is released before the
 * group is deleted.
 */
#include "nodes/pgmgroup.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "kyr/typescpp/PICStructures.h"
#include "nodes/linkpilot.h"
#include "nodes/nodecomm.h"
#include "qodl/DiagStream.h"
#include "qodl/QODiagnostic.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/SystemLog.h"

namespace
{
// The poll and program parts of the attributes, fixed at the first send of the run.
struct FirstSend
{
    std::mutex lock;
    std::optional<ProgramAttributes> parts;
};

FirstSend& TheFirstSend()
{
    static FirstSend first;
    return first;
}

// The priority is read just once, so later changes to ClientProgramPriority have no effect on
// programs sent afterwards. Returned by value, because SendProgram goes on to set the security
// texts for its own send.
ProgramAttributes FixedParts()
{
    FirstSend& first = TheFirstSend();
    std::lock_guard<std::mutex> guard(first.lock);
    if (!first.parts) {
        first.parts.emplace(0, 1, 2, 0, 2, ClientProgramPriority.load(), 1, 2, nullptr, nullptr);
    }
    return *first.parts;
}

// No window to show a box in: the text goes to the system log and the debug log.
void ReportCallbackFailure(const char* callback, const QOString& text)
{
    const QOString line = QOString("EXCEPTION ProgramGroup::") + callback + "::" + text;
    WriteSystemLog(LogPriority::Critical, QOString("ProgramGroup"), LogEventCode::Common, SLMessage("%s", line.Data()),
                   QOString(), QOString());
    DiagStream trace(LinkPilotDiagnostics());
    trace << line.Data() << "\n";
}

// Ends an exception from a callback body in the logs instead of passing it to whoever called back.
// The rest of the body is skipped, including any completion and unregistering that would have
// followed.
template <class F>
void Guarded(const char* callback, F body)
{
    try {
        body();
    } catch (const QOXmsg& e) {
        ReportCallbackFailure(callback, e.Text());
    } catch (...) {
        ReportCallbackFailure(callback, QOString("Uncaught exception in callback"));
    }
}

// Just NoSuchProgram is swallowed, as a program may have been retired by another path; other
// exceptions pass through.
void UnregisterQuietly(KYRProgram* program)
{
    try {
        KYRProgram::Unregister(program);
    } catch (const KYRProgram::NoSuchProgram&) {
        // Already retired.
    }
}
} // namespace

namespace ProgramGroupTesting
{
void ForgetFirstSend()
{
    FirstSend& first = TheFirstSend();
    std::lock_guard<std::mutex> guard(first.lock);
    first.parts.reset();
}
} // namespace ProgramGroupTesting

ProgramGroup::ProgramGroup(NodeCommunicator* node, uint32_t purpose, const QOString& taskId)
    : node_(node), purpose_(purpose), taskId_(taskId), arena_(std::make_unique<RegisteredMemoryBlob>(1024))
{
    programs_.reserve(11);
}

ProgramGroup::~ProgramGroup()
{
    decltype(programs_) taken;
    {
        CriticalSectionDR::Acquire guard(*this);
        // The table is emptied under the lock but the programs are unregistered outside it, so a
        // callback waiting for the lock is not held up meanwhile and finds no entry.
        taken.swap(programs_);
        closedWith_ = 0;
    }
    for (auto& entry : taken) {
        UnregisterQuietly(entry.first);
    }
    CriticalSectionDR::Acquire guard(*this);
    // Order matters: the failed list and the handle map hold plain pointers to communicators that
    // owned_ deletes, and the results point to failures copied into the arena, so the arena goes
    // last.
    failed_.reset();
    communicators_.clear();
    owned_.clear();
    results_.clear();
    arena_.reset();
}

// The group keeps a plain pointer and lets go of the program through Unregister, not by deleting
// it.
KYRProgram* ProgramGroup::NewProgram()
{
    auto* program = new ObjectKYRProgram<ProgramGroup>(node_->NodeName(), this);
    program->Register();
    CriticalSectionDR::Acquire guard(*this);
    programs_.emplace_back(program, nullptr);
    // Counts programs made and is not lowered when one finishes or is dropped empty; Close and
    // ReportProgress rely on that.
    ++totalPrograms_;
    return program;
}

void ProgramGroup::AddCommunicatorToProgram(KYRProgram* program, KyrCommunicator* c)
{
    CriticalSectionDR::Acquire guard(*this);
    for (auto& [p, list] : programs_) {
        if (p != program) {
            continue;
        }
        if (!list) {
            list = std::make_unique<std::vector<KyrCommunicator*>>();
        }
        // Collapses repeats in a row, as when one communicator adds several statements: A, A, B, A
        // is kept as A, B, A. The length matters later, since callback_program_error treats a list
        // of fewer than two differently.
        if (list->empty() || list->back() != c) {
            list->push_back(c);
        }
        return;
    }
}

// Takes ownership of the communicator. Registering the same one again must not add a second owner,
// which would delete it twice. A different one with the same handle replaces the map entry, but
// both stay owned until the group goes.
void ProgramGroup::RegisterCommunicator(KyrCommunicator* c)
{
    CriticalSectionDR::Acquire guard(*this);
    communicators_[c->Object()->handle] = c;
    const bool owned = std::any_of(owned_.begin(), owned_.end(), [c](const auto& o) { return o.get() == c; });
    if (!owned) {
        owned_.emplace_back(c);
    }
}

void ProgramGroup::RecordResult(uint32_t handle, uint32_t method, ExceptionType* failure)
{
    CriticalSectionDR::Acquire guard(*this);
    auto& slot = results_[handle];
    if (!slot) {
        slot = std::make_unique<KyrMethodResults>(11);
    }
    // A failure is copied into the arena so that it lasts as long as the group, and it overwrites
    // an earlier entry. A success is stored as null with emplace, which leaves an existing entry
    // alone: a method that failed and then succeeded stays failed.
    if (failure != nullptr) {
        (*slot)[method] = dynamic_cast<ExceptionType*>(failure->CopyToBlob(arena_.get()));
    } else {
        slot->emplace(method, nullptr);
    }
}

// Sends the current program and gives the caller a fresh one in its place. An empty program is
// kept and filled further.
void ProgramGroup::FlushIfNotEmpty(KYRProgram** current)
{
    if (*current != nullptr && (*current)->StatementCount() != 0) {
        SendProgram(*current);
        *current = NewProgram();
    }
}

void ProgramGroup::AfterAdding(KYRProgram** current, int32_t statementLimit, uint32_t index)
{
    // Index 0 marks the last item, so callers count down to it: the program is sent however full
    // it is and no new one is made. *current then refers to a program already sent.
    if (index == 0) {
        SendProgram(*current);
    } else if (static_cast<int64_t>((*current)->StatementCount()) >= statementLimit) {
        FlushIfNotEmpty(current);
    }
}

void ProgramGroup::SendProgram(KYRProgram* program)
{
    ProgramAttributes attributes = FixedParts();
    if (program->StatementCount() == 0) {
        // Nothing to send, so no callback will take the program out. Forget tells whether this
        // call removed it, and just the remover unregisters it.
        if (Forget(program)) {
            UnregisterQuietly(program);
        }
        return;
    }
    // The reply may complete and delete the group before Send returns.
    NodeCommunicator* node = node_;
    node->OnProgramSendStarted();
    // Held until Send is over, because the attributes are given pointers into its texts.
    const NodeSecurityRef security = node->GetSecurityInfo();
    if (security) {
        attributes.SetFirstText(security->User().Data());
        attributes.SetSecondText(security->Password().Data());
    }
    try {
        program->Send(attributes);
    } catch (...) {
        // Keeps the started and finished notices paired when Send throws.
        node->OnProgramSendFinished();
        throw;
    }
    node->OnProgramSendFinished();
}

void ProgramGroup::Close()
{
    uint32_t outstanding = 0;
    uint32_t total = 0;
    {
        CriticalSectionDR::Acquire guard(*this);
        // closed_ is set under the same lock that guards removal from the table, so one side
        // completes the group: if the last callback came first, it saw closed_ false and the count
        // here is 0; if it comes later, it sees closed_ true and completes the group itself.
        closedWith_ = static_cast<uint32_t>(programs_.size());
        closed_ = true;
        // A retry on its way keeps the group open: its programs are still to come.
        outstanding = retryPending_ ? 1 : closedWith_;
        total = totalPrograms_;
    }
    // Without programs no callback will ever arrive, so the node gets its started and finished
    // notices from here, at 100 percent.
    if (total == 0) {
        float percent = 100.0f;
        QOString taskId = taskId_;
        node_->OnProgramReceiveStarted();
        node_->OnProgramReceiveFinished(percent, taskId);
    }
    if (outstanding == 0 && node_->GroupComplete(this)) {
        delete this;
    }
}

void ProgramGroup::Print(std::ostream& os)
{
    CriticalSectionDR::Acquire guard(*this);
    os << "Addr: " << static_cast<const void*>(this) << "\tPurpose: " << purpose_ << "\tTaskId: " << taskId_.Data()
       << "\n\tTotal programs: " << totalPrograms_ << "\n";
    for (const auto& entry : programs_) {
        os << "KYRProgram Addr: " << static_cast<const void*>(entry.first) << "\n";
    }
}

// The caller must hold the lock, also while it uses the iterator.
ProgramGroup::ProgramTable::iterator ProgramGroup::Find(KYRProgram* program)
{
    return std::find_if(programs_.begin(), programs_.end(),
                        [program](const auto& entry) { return entry.first == program; });
}

bool ProgramGroup::Forget(KYRProgram* program)
{
    CriticalSectionDR::Acquire guard(*this);
    auto it = Find(program);
    if (it == programs_.end()) {
        return false;
    }
    programs_.erase(it);
    return true;
}

// Lifts the flag that keeps Close and the callbacks from completing the group while a retry is on
// its way.
void ProgramGroup::ResendStarted()
{
    CriticalSectionDR::Acquire guard(*this);
    retryPending_ = false;
}

uint32_t ProgramGroup::Outstanding()
{
    CriticalSectionDR::Acquire guard(*this);
    return static_cast<uint32_t>(programs_.size());
}

// Null means nothing was recorded for the handle; within a record, a null entry means that the
// method succeeded.
const KyrMethodResults* ProgramGroup::ResultsFor(uint32_t handle) const
{
    auto it = results_.find(handle);
    return it != results_.end() ? it->second.get() : nullptr;
}

KyrCommunicator* ProgramGroup::CommunicatorFor(uint32_t handle) const
{
    auto it = communicators_.find(handle);
    return it != communicators_.end() ? it->second : nullptr;
}

bool ProgramGroup::AnyException() const
{
    for (const auto& [handle, methods] : results_) {
        for (const auto& [method, failure] : *methods) {
            if (failure != nullptr) {
                return true;
            }
        }
    }
    return false;
}

// Unsigned 32-bit arithmetic; failed communicators count three times.
void ProgramGroup::ReportProgress(uint32_t outstanding)
{
    const uint32_t failed = failed_ ? static_cast<uint32_t>(failed_->size()) : 0;
    const uint32_t whole = totalPrograms_ + 3u * failed;
    // With 4 programs and 1 outstanding this gives 300 / 4 = 75. With 2 failed communicators the
    // whole is 4 + 6 = 10 and the same state gives 30, leaving room for the retry. The zero tests
    // avoid a division by zero.
    const uint32_t percent = totalPrograms_ == 0 || whole == 0 ? 0u : (totalPrograms_ - outstanding) * 100u / whole;
    float value = static_cast<float>(percent);
    QOString taskId = taskId_;
    node_->OnProgramReceiveFinished(value, taskId);
}

// Called with the lock held. The callers drop the list as soon as this returns.
void ProgramGroup::HandFailedList()
{
    if (purpose_ == RetrieveObjects) {
        // Set before StartRetry, so that the empty table is not taken for the end of the group.
        retryPending_ = true;
        node_->StartRetry(this, *failed_);
    } else {
        node_->OnCommunicationsError(1, 0);
    }
}

void ProgramGroup::callback_program_started(KYRProgram*)
{
    Guarded("callback_program_started", [this] {
        CriticalSectionDR::Acquire guard(*this);
        node_->OnProgramReceiveStarted();
    });
}

void ProgramGroup::callback_program_finished(KYRProgram* program)
{
    Guarded("callback_program_finished", [this, program] {
        bool complete = false;
        bool found = false;
        // Once the lock is left a cancellation may delete the group: only the node and
        // the group's address are used after it.
        NodeCommunicator* const node = node_;
        {
            CriticalSectionDR::Acquire guard(*this);
            auto it = Find(program);
            found = it != programs_.end();
            // Out of the table at once: a Close between this and a later removal would
            // count the program as outstanding and the group would never complete.
            if (found) {
                programs_.erase(it);
            }
            const uint32_t outstanding = static_cast<uint32_t>(programs_.size());
            // With failed communicators waiting the group is not completed here; the hand-over
            // below decides what follows. Progress is reported before the list is dropped, so that
            // it still counts them.
            complete = closed_ && outstanding == 0 && !failed_ && !retryPending_;
            ReportProgress(outstanding);
            if (outstanding == 0 && failed_) {
                try {
                    HandFailedList();
                } catch (...) {
                    failed_.reset();
                    throw;
                }
                failed_.reset();
            }
        }
        // Outside the lock, since deleting the group destroys the lock as well. What follows uses
        // just the local flag and the program pointer.
        if (complete && node->GroupComplete(this)) {
            delete this;
        }
        if (found) {
            UnregisterQuietly(program);
        }
    });
}

void ProgramGroup::callback_program_error(KYRProgram* program, uint8_t status, uint16_t actions)
{
    Guarded("callback_program_error", [this, program, status, actions] {
        bool complete = false;
        bool known = false;
        NodeCommunicator* const node = node_;
        {
            CriticalSectionDR::Acquire guard(*this);
            std::unique_ptr<std::vector<KyrCommunicator*>> list;
            auto it = Find(program);
            if (it != programs_.end()) {
                // Moved out first, because erasing the entry would destroy the list.
                list = std::move(it->second);
                programs_.erase(it);
                known = true;
            }
            // Three cases. A status other than 1 is reported to the node as it came. Status 1 with
            // fewer than two communicators cannot be narrowed down by a retry, so it is reported,
            // and the group may go on to complete if the node tolerates bad programs. Status 1
            // with two or more puts the communicators on the failed list.
            if (status != 1) {
                node_->OnCommunicationsError(status, actions);
            } else if (!list || list->size() < 2) {
                node_->OnCommunicationsError(1, actions);
                if (node_->TolerateBadProgram()) {
                    ReportProgress(static_cast<uint32_t>(programs_.size()));
                    complete = closed_ && programs_.empty() && (!failed_ || failed_->empty()) && !retryPending_;
                }
            } else {
                if (!failed_) {
                    failed_ = std::make_unique<std::vector<KyrCommunicator*>>();
                }
                failed_->insert(failed_->end(), list->begin(), list->end());
            }
            // Handed over once the last program is gone, in one go: programs with 3 and 2
            // communicators that both failed give a single list of 5. Unlike HandFailedList, this
            // passes on the status and actions received.
            if (programs_.empty() && failed_) {
                try {
                    if (purpose_ == RetrieveObjects) {
                        retryPending_ = true;
                        node_->StartRetry(this, *failed_);
                    } else {
                        node_->OnCommunicationsError(status, actions);
                    }
                } catch (...) {
                    failed_.reset();
                    throw;
                }
                failed_.reset();
            }
        }
        if (complete && node->GroupComplete(this)) {
            delete this;
        }
        if (known) {
            UnregisterQuietly(program);
        }
    });
}
