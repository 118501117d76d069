/*
 * Keeps programs sent by other nodes, runs them and posts the replies. FileProgram takes a
 * request, files, replaces, runs or destroys according to its action flags, and posts one reply.
 * RunDuePrograms later runs filed programs by cycle and RunProgramsOnObject by object handle; both
 * use ExecuteProgram, which then posts the reply itself. programs_ owns the filed programs while
 * exceptionPrograms_ lists those of frequency 16 a second time, so both must change together under
 * the store's lock.
 */
#include "nodes/nodalpgm.h"

#include <vector>

#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/picstmt.h"
#include "tools/utils/Diagnostics.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

PICType* NoObject(uint32_t, uint32_t, PICType*)
{
    throw QOXmsg("Invalid object ");
}

bool NeverDue(uint32_t, uint32_t, PICType*)
{
    return false;
}

uint32_t DefaultReplyBufferSize()
{
    return 65536;
}

const ObjectFrameworkHooks kDefaultHooks = {NoObject, NeverDue, DefaultReplyBufferSize};
// Never null, since InstallObjectFrameworkHooks puts the defaults in place of null; the forwarding
// functions rely on that.
const ObjectFrameworkHooks* g_hooks = &kDefaultHooks;

bool ProgramTracing()
{
    // Tests one bit and not a minimum: level 5 traces, level 8 does not.
    return (CommonDiagnostics::Level() & 4) != 0;
}

} // namespace

ProgramFailure::ProgramFailure(uint8_t status, const QOString& text) : QOXmsg(text), status_(status)
{
}

ProgramFailure::~ProgramFailure() = default;

void InstallObjectFrameworkHooks(const ObjectFrameworkHooks* hooks)
{
    g_hooks = hooks != nullptr ? hooks : &kDefaultHooks;
}

PICType* InvokeOnObject(uint32_t handle, uint32_t method, PICType* argument)
{
    return g_hooks->InvokeOnObject(handle, method, argument);
}

bool AskObjectDue(uint32_t handle, uint32_t method, PICType* argument)
{
    return g_hooks->AskObjectDue(handle, method, argument);
}

uint32_t ReplyBufferSize()
{
    return g_hooks->ReplyBufferSize();
}

// ---------------------------------------------------------------------------------------

NodalProgramManager::QOMessage::QOMessage(const QOString& nodeName, const PIC_Message& message)
    : PIC_Message(message), nodeName_(nodeName)
{
}

NodalProgramManager::QOMessage::~QOMessage() = default;

NodalProgramManager::QOProgram::QOProgram(const QOString& nodeName, const PIC_Message& message)
    : QOMessage(nodeName, message), phaseSource_(reinterpret_cast<uintptr_t>(this))
{
    // An empty program is valid and leaves program_ null.
    if (GetProgramLength() == 0) {
        return;
    }
    RegisteredMemoryBlob* arena = nullptr;
    try {
        PICType* value = DecodeValue(GetProgram(), GetProgramLength(), arena);
        // The arena is taken over before the cast, because program_ points into it. A decoded
        // value of another type leaves program_ null.
        arena_.reset(arena);
        program_ = dynamic_cast<Program*>(value);
    } catch (...) {
        // Peer bytes that do not decode leave the program without statements.
        if (!arena_) {
            // Decoding may throw after it has created the arena. Once arena_ holds it, deleting it
            // here would free it twice.
            delete arena;
        }
        program_ = nullptr;
    }
}

NodalProgramManager::QOProgram::~QOProgram() = default;

// Spreads programs of equal frequency over different cycles by a phase from phaseSource_. For
// 0x1000 p is 0x1200, so frequency 0 or 4 is due on even cycles and frequency 3 on cycles 3, 7,
// 11. For 0x1008 p is 0x1209, which gives odd cycles and cycles 2, 6, 10.
bool NodalProgramManager::QOProgram::IsDue(uint32_t cycle)
{
    const auto a = static_cast<uint32_t>(phaseSource_);
    // Aligned addresses share their lowest bits, so higher ones are folded down to where the masks
    // below look.
    const uint32_t p = (a >> 3) ^ a;
    switch (GetFrequency()) {
    case 0:
    case 4:
        return ((cycle - 1 + p) & 1) != 0;
    case 3:
        return ((cycle + 1 + p) & 3) == 0;
    case 5:
        return true;
    // Ignores the cycle and asks the program itself.
    case 16:
        return IsChangeDue();
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------

NodalProgramManager::NodalProgramManager(const QOString& nodeName)
    : programs_(std::make_unique<ProgramList>(11)), exceptionPrograms_(std::make_unique<ProgramList>(11)),
      nodeName_(nodeName), lock_(std::make_unique<CriticalSectionDR>())
{
}

// The store owns what it filed; leaving them would lose them with the lists.
NodalProgramManager::~NodalProgramManager()
{
    // exceptionPrograms_ holds the same pointers, so it must not delete them again.
    programs_->ForEach([](const Key&, QOProgram* program) { delete program; });
}

void NodalProgramManager::Hook()
{
}

uint32_t NodalProgramManager::FiledCount() const
{
    CriticalSectionDR::Acquire guard(*lock_);
    return programs_->Entries();
}

uint32_t NodalProgramManager::ExceptionCount() const
{
    CriticalSectionDR::Acquire guard(*lock_);
    return exceptionPrograms_->Entries();
}

bool NodalProgramManager::IsFiled(uint16_t pid, const QOString& sender) const
{
    CriticalSectionDR::Acquire guard(*lock_);
    return programs_->Contains(Key{pid, sender});
}

// The caller holds the lock. Both lists drop the key before the delete, so neither keeps a dead
// pointer; an unknown key changes nothing.
void NodalProgramManager::Unfile(const Key& key)
{
    QOProgram* old = nullptr;
    if (programs_->FindValue(key, old)) {
        programs_->Remove(key);
        exceptionPrograms_->Remove(key);
        delete old;
    }
}

void NodalProgramManager::ExecuteProgram(QOProgram* program, PIC_Message* into)
{
    std::unique_ptr<PIC_Message> own;
    PIC_Message* reply = into;
    uint16_t done = 0;
    if (reply == nullptr) {
        if (ProgramTracing()) {
            CommonDiagnostics::Instance().Write()
                << "\nExecuting program " << program->GetPID() << "@" << program->NodeName().Data() << "\n";
        }
        own = std::make_unique<PIC_Message>();
        own->SetPID(program->GetPID());
        own->SetFrequency(program->GetFrequency());
        reply = own.get();
    } else {
        // Keeps the Create or Replace flag that FileProgram has already put into the reply.
        done = reply->GetActions();
    }
    const uint16_t flags = program->GetActions();
    if ((flags & PIC_MessageImpl::Execute) != 0) {
        // The flag reports success, while result and status go into the reply either way.
        if (program->Execute()) {
            done |= PIC_MessageImpl::Execute;
        }
        reply->SetResult(program->GetResult(), program->GetResultLength());
        // Cleared after the reply has received it, so the next run starts without an old result.
        program->SetResult(nullptr, 0);
        reply->SetStatus(program->GetStatus());
    }
    if ((flags & PIC_MessageImpl::Echo) != 0) {
        reply->SetProgram(program->GetProgram(), program->GetProgramLength());
        done |= PIC_MessageImpl::Echo;
    }
    reply->SetActions(done);
    if (own) {
        // The reply is destroyed when this method returns, so PostMessage must take what it needs
        // before then.
        PostMessage(program->NodeName(), reply);
    }
}

void NodalProgramManager::FileProgram(QOProgram* incoming)
{
    CriticalSectionDR::Acquire guard(*lock_);
    std::unique_ptr<QOProgram> program(incoming);
    // Copied out now, because the program is moved or deleted below while these are still needed
    // for the reply.
    const uint16_t pid = program->GetPID();
    const QOString sender = program->NodeName();
    const uint8_t frequency = program->GetFrequency();
    uint16_t flags = program->GetActions();
    if ((flags & (PIC_MessageImpl::Create | PIC_MessageImpl::Replace)) != 0) {
        // Creating or replacing a program also runs it once at once, so the reply carries a first
        // result.
        flags |= PIC_MessageImpl::Execute;
        program->SetActions(flags);
    }
    PIC_Message reply;
    uint16_t done = 0;
    const Key key{pid, sender};

    if ((flags & PIC_MessageImpl::DestroyAllMine) != 0) {
        // Keys are collected first, because Unfile changes the list that ForEach is walking.
        std::vector<Key> mine;
        programs_->ForEach([&](const Key& k, QOProgram*) {
            if (k.node == sender) {
                mine.push_back(k);
            }
        });
        for (const Key& k : mine) {
            Unfile(k);
        }
        done = PIC_MessageImpl::DestroyAllMine;
    } else {
        QOProgram* filed = nullptr;
        programs_->FindValue(key, filed);
        std::unique_ptr<QOProgram> target;
        QOProgram* targetPtr = nullptr;
        uint16_t fileFlag = 0;
        if ((flags & PIC_MessageImpl::Replace) != 0) {
            if (filed != nullptr) {
                Unfile(key);
                fileFlag = PIC_MessageImpl::Replace;
            } else {
                // Replacing a program that is not filed counts as creating it, and the reply says
                // Create.
                flags = static_cast<uint16_t>((flags & ~PIC_MessageImpl::Replace) | PIC_MessageImpl::Create);
                program->SetActions(flags);
                fileFlag = PIC_MessageImpl::Create;
            }
            target = std::move(program);
        } else if ((flags & PIC_MessageImpl::Create) != 0) {
            fileFlag = PIC_MessageImpl::Create;
            target = std::move(program);
        } else {
            // Without Create or Replace the request acts on the program already filed under its
            // key. If there is none, the reply goes out with no action done.
            program.reset();
            targetPtr = filed;
        }
        if (target) {
            targetPtr = target.get();
        }
        if (targetPtr != nullptr) {
            bool isFiled = target == nullptr;
            // A new program of frequency 1 is not filed: it runs below and is deleted with target.
            if (target && frequency != 1) {
                // Create may meet a program already filed under the same key; removing it first
                // keeps one program per key.
                Unfile(key);
                programs_->Insert(key, targetPtr);
                if (frequency == 16) {
                    exceptionPrograms_->Insert(key, targetPtr);
                }
                // The list owns the program from here on.
                target.release();
                isFiled = true;
                done |= fileFlag;
            }
            // What runs is what this request asks, also of a program filed earlier.
            const uint16_t filedFlags = targetPtr->GetActions();
            targetPtr->SetActions(flags);
            reply.SetActions(done);
            ExecuteProgram(targetPtr, &reply);
            done = reply.GetActions();
            if ((flags & PIC_MessageImpl::Destroy) == 0) {
                // Later cycles run the program with its own flags again. A request for Echo alone,
                // for example, does not stop the periodic execution.
                targetPtr->SetActions(filedFlags);
            }
            if ((flags & PIC_MessageImpl::Destroy) != 0) {
                const bool tracing = ProgramTracing();
                std::ostream& trace = CommonDiagnostics::Instance().Write();
                const bool listed = programs_->Remove(key);
                if (tracing) {
                    trace << "\nRemoving program " << pid << "@" << sender.Data() << " from program list.";
                    if (!listed && frequency != 1) {
                        trace << "\n  Program does not exist.";
                    }
                }
                const bool excepted = exceptionPrograms_->Remove(key);
                if (tracing) {
                    trace << "\nRemoving program " << pid << "@" << sender.Data() << " from exception program list.";
                    if (!excepted && pid != 0) {
                        trace << "\n  Program does not exist.";
                    }
                }
                // A filed program no longer belongs to target, so it is deleted directly, after
                // both lists have dropped it.
                if (isFiled) {
                    delete targetPtr;
                } else {
                    target.reset();
                }
                done |= PIC_MessageImpl::Destroy;
            }
        }
    }
    reply.SetActions(done);
    reply.SetPID(pid);
    reply.SetFrequency(frequency);
    PostMessage(sender, &reply);
}

void NodalProgramManager::RunDuePrograms()
{
    const bool busy = IsBusy();
    {
        CriticalSectionDR::Acquire guard(*lock_);
        // The list is copied before running, so ForEach is finished when programs execute; the
        // lock keeps the pointers alive.
        std::vector<QOProgram*> list;
        programs_->ForEach([&](const Key&, QOProgram* p) { list.push_back(p); });
        for (QOProgram* program : list) {
            if (!program->IsDue(cycle_)) {
                continue;
            }
            if (busy && program->GetFrequency() != 16) {
                break;
            }
            ExecuteProgram(program);
        }
    }
    // A busy pass leaves the cycle alone, so programs put off are due again on the next pass.
    // Wrapping to 0 keeps the rhythm, as 2 and 4 both divide 2^32.
    if (!busy) {
        ++cycle_;
    }
}

// Runs the frequency 16 programs that have a statement on this object, without asking IsDue or
// IsBusy.
void NodalProgramManager::RunProgramsOnObject(uint32_t handle)
{
    CriticalSectionDR::Acquire guard(*lock_);
    std::vector<QOProgram*> list;
    exceptionPrograms_->ForEach([&](const Key&, QOProgram* p) { list.push_back(p); });
    for (QOProgram* program : list) {
        Program* statements = program->DecodedProgram();
        if (statements == nullptr) {
            continue;
        }
        // A flag, so a program with several statements on the object still runs once.
        bool reads = false;
        statements->ForEach([&](PICType* element) {
            const auto* statement = dynamic_cast<const Statement*>(element);
            if (!reads && statement != nullptr && statement->Handle() == handle) {
                reads = true;
            }
        });
        if (reads) {
            ExecuteProgram(program);
        }
    }
}
