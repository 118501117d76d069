#include "nodes/kyrpgm.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picstmt.h"
#include "messaging/nmm_mesg.h"
#include "network/MessagePasser.h"
#include "network/NOM.h"
#include "nodes/methodnames.h"
#include "nodes/mssngr.h"
#include "tools/utils/BitVector.h"
#include "tools/utils/CreatedThread.h"
#include "tools/utils/Environment.h"
#include "tools/utils/SynchronizationMessagesDC.h"
#include "tools/utils/SystemLog.h"
#include "tools/utils/UnsignedPool.h"
#include "tools/utils/VantoroDirectories.h"
#include "tools/utils/qodl/DiagStream.h"
#include "tools/utils/qodl/QODiagnostic.h"
#include "tools/utils/qodl/qodl.h"

std::atomic<uint32_t> ClientProgramPriority{4};

namespace
{

constexpr uint32_t kPidBits = 65536;
constexpr const char* kPidLimitVariable = "QEL_APPPIC_PID_LIMIT";

class ReaperThread;

// The process-wide half of the layer. Made once and never destroyed: the reaper and
// the router may still use it while the process exits.
struct Layer
{
    std::atomic<bool> initialized{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> terminated{false};
    bool terminateAtExit = false;
    KYRProgram::ErrorReport report = nullptr;

    CriticalSectionDR layerLock;
    QOString ownName;
    uint32_t ownAddress = 0;

    std::unique_ptr<KYRPrograms> live;
    std::unique_ptr<KYRPrograms> retired;
    std::atomic<uint32_t> liveCount{0};
    // Which program holds which pid, so a reply finds its program without a walk of the
    // live set. Changed under the holder's own lock; this lock is always taken last.
    CriticalSectionDR holdersLock;
    std::unordered_map<uint16_t, KYRProgram*> holders;
    std::unique_ptr<EventDC> reaperEvent;
    std::unique_ptr<ReaperThread> reaper;

    std::unique_ptr<CriticalSectionDR> pidLock;
    std::unique_ptr<UnsignedPool> pool;
    uint16_t limit = 65535;
    std::unique_ptr<BitVector> awaiting;
    std::unique_ptr<BitVector> freed;

    CriticalSectionDR groupLock;
    QODiagnosticExt* group = nullptr;
    std::atomic<bool> optionsRegistered{false};
};

Layer& TheLayer()
{
    static Layer* layer = new Layer;
    return *layer;
}

void HoldPid(uint16_t pid, KYRProgram* program)
{
    if (pid == 0) {
        return;
    }
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(layer.holdersLock);
    layer.holders[pid] = program;
}

void ReleasePid(uint16_t pid, const KYRProgram* program)
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(layer.holdersLock);
    const auto it = layer.holders.find(pid);
    if (it != layer.holders.end() && it->second == program) {
        layer.holders.erase(it);
    }
}

KYRProgram* HolderOf(uint16_t pid)
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(layer.holdersLock);
    const auto it = layer.holders.find(pid);
    return it != layer.holders.end() ? it->second : nullptr;
}

void UpdateLiveCount(Layer& layer)
{
    layer.liveCount = layer.live->Entries();
    NodeMessenger::SetDiscardThreshold(2 * layer.liveCount);
}

void LogLine(int priority, const SLMessage& message)
{
    WriteSystemLog(priority, KYRProgram::LocalNodeName(), LogEventCode::Common, message, "", "");
}

// Writes one trace to the group when the switch allows it.
class Trace
{
public:
    explicit Trace(bool on) : stream_(on ? std::make_unique<DiagStream>(KYRProgram::DiagnosticGroup()) : nullptr) {}
    explicit operator bool() const { return stream_ != nullptr; }
    std::ostream& operator*() { return *stream_; }

private:
    std::unique_ptr<DiagStream> stream_;
};

bool GroupEnabledAndOn(const char* key)
{
    QODiagnosticExt* group = KYRProgram::DiagnosticGroup();
    return group != nullptr && group->IsEnabled() && KYRProgram::SwitchOn(key);
}

bool PidTracing()
{
    return GroupEnabledAndOn("show_pid_changes");
}

class ReaperThread : public CreatedThread
{
public:
    ReaperThread() : CreatedThread(0) {}
    ~ReaperThread() override { Wait(); }

protected:
    DWORD Main() override
    {
        Layer& layer = TheLayer();
        try {
            for (;;) {
                if (layer.stop) {
                    return 1;
                }
                Sleep(500);
                WaitForSingleObject(layer.reaperEvent->Handle(), INFINITE);
                if (layer.stop) {
                    return 1;
                }
                {
                    CriticalSectionDR::Acquire live(*layer.live);
                    CriticalSectionDR::Acquire retired(*layer.retired);
                    if (layer.stop) {
                        return 1;
                    }
                    for (KYRProgram* program : layer.retired->Elements()) {
                        layer.live->Remove(program);
                        UpdateLiveCount(layer);
                        delete program;
                    }
                    layer.retired->Clear();
                }
                layer.reaperEvent->Reset();
            }
        } catch (...) {
            return 1;
        }
    }
};

uint16_t ReadPidLimit(const QOString& nodeName)
{
    const QOString text = GetEnvString(kPidLimitVariable);
    if (text.IsEmpty() && std::getenv(kPidLimitVariable) == nullptr) {
        return 65535;
    }
    const std::string digits(text.View());
    bool valid = !digits.empty() && digits.size() <= 5 &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    const unsigned long value = valid ? std::stoul(digits) : 0;
    if (!valid || value == 0 || value > 65535) {
        WriteSystemLog(
            LogPriority::Error, nodeName, LogEventCode::Common,
            SLMessage("Environment '%s' refused the value '%s'; using 65535", kPidLimitVariable, text.Data()), "", "");
        return 65535;
    }
    return static_cast<uint16_t>(value);
}

void TerminateAtExit()
{
    KYRProgram::Terminate();
}

QOString Decimal(uint64_t value)
{
    return QOString(std::to_string(value).c_str());
}

// The readable form of a run-time type name.
std::string TypeNameOf(const std::type_info& type)
{
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable != nullptr ? readable : type.name();
    std::free(readable);
    return name;
}

void PrintStatementLine(std::ostream& os, const ClientStatement& statement)
{
    const QOString name = MethodName(statement.Method());
    os << "\t0x" << std::hex << statement.Handle() << std::dec << " ";
    if (name.IsEmpty()) {
        os << statement.Method();
    } else {
        os << name.Data();
    }
    os << " ";
    PrintValueToStream(os, statement.Argument());
    os << "\n";
}

} // namespace

// ---------------------------------------------------------------------------------------

PICMessageDC::~PICMessageDC() = default;

ProgramAttributes::ProgramAttributes() = default;

ProgramAttributes::ProgramAttributes(uint32_t frequency) : Frequency(frequency)
{
}

ProgramAttributes::ProgramAttributes(uint32_t priority, uint32_t frequency, uint32_t services, uint32_t word4,
                                     uint32_t word5, uint32_t programPriority, uint32_t programFrequency,
                                     uint32_t word8, const char* user, const char* password)
    : Priority(priority), Frequency(frequency), Services(services), Word4(word4), Word5(word5),
      ProgramPriority(programPriority), ProgramFrequency(programFrequency), Word8(word8)
{
    SetFirstText(user);
    SetSecondText(password);
}

ProgramAttributes::ProgramAttributes(const ProgramAttributes& other)
{
    *this = other;
}

ProgramAttributes& ProgramAttributes::operator=(const ProgramAttributes& other)
{
    if (this != &other) {
        Priority = other.Priority;
        Frequency = other.Frequency;
        Services = other.Services;
        Word4 = other.Word4;
        Word5 = other.Word5;
        ProgramPriority = other.ProgramPriority;
        ProgramFrequency = other.ProgramFrequency;
        Word8 = other.Word8;
        SetFirstText(other.User());
        SetSecondText(other.Password());
    }
    return *this;
}

ProgramAttributes::~ProgramAttributes() = default;

void ProgramAttributes::SetFirstText(const char* user)
{
    user_ = user != nullptr ? std::make_unique<QOString>(user) : nullptr;
}

void ProgramAttributes::SetSecondText(const char* password)
{
    password_ = password != nullptr ? std::make_unique<QOString>(password) : nullptr;
}

// ---------------------------------------------------------------------------------------

ClientStatement::Xmsg::~Xmsg() = default;
ClientStatement::NotValidKYRHandle::~NotValidKYRHandle() = default;

ClientStatement::ClientStatement(uint32_t handle, uint32_t method, const PICType* argument, PICType* preset)
    : handle_(handle), method_(method), preset_(preset)
{
    if (handle == 0xffffffffu) {
        ThrowInvalidHandle();
    }
    arena_ = std::make_unique<RegisteredMemoryBlob>(512);
    argument_ = argument != nullptr ? argument->CopyToBlob(arena_.get()) : new (arena_.get()) VoidType(arena_.get());
}

ClientStatement::~ClientStatement() = default;

void ClientStatement::ThrowInvalidHandle()
{
    throw NotValidKYRHandle();
}

uint32_t ClientStatement::EncodedLength() const
{
    RegisteredMemoryBlob scratch;
    auto* invocation = new (&scratch) MethodInvocation(method_, argument_->CopyToBlob(&scratch), &scratch);
    auto* statement = new (&scratch) Statement(handle_, invocation, &scratch);
    return EncodedValueLength(*statement, 1024);
}

// ---------------------------------------------------------------------------------------

KYRProgram::Xmsg::~Xmsg() = default;
KYRProgram::StatementAddedTwice::~StatementAddedTwice() = default;
KYRProgram::NoSuchStatement::~NoSuchStatement() = default;
KYRProgram::NoSuchProgram::~NoSuchProgram() = default;
KYRProgram::AlreadyInitialized::~AlreadyInitialized() = default;
KYRProgram::InvalidPassword::~InvalidPassword() = default;

KYRProgram::InvalidFreeOfPID::InvalidFreeOfPID(uint16_t pid)
    : Xmsg(QOString("\nNode layer reported an unsolicited free for pid: ") + Decimal(pid))
{
}

KYRProgram::InvalidFreeOfPID::~InvalidFreeOfPID() = default;

namespace
{

QOString StrangeResultsText(KYRProgram* program, uint32_t count, const PICTypeContainer* container)
{
    std::ostringstream text;
    if (container != nullptr) {
        text << "Received results with " << count << " statements:<\n";
        PrintValueToStream(text, container);
        text << "\n>";
    } else {
        text << "\nParse error on response  ";
    }
    text << "\n for program";
    program->Print(text);
    program->PrintStatements(text);
    return StreamToString(text);
}

} // namespace

KYRProgram::StrangeResults::StrangeResults(KYRProgram* program, uint32_t count, const PICTypeContainer* container)
    : Xmsg(StrangeResultsText(program, count, container))
{
}

KYRProgram::StrangeResults::~StrangeResults() = default;

KYRProgram::KYRProgram(const QOString& nodeName)
    : attributes_(std::make_unique<ProgramAttributes>()), nodeName_(nodeName),
      lock_(std::make_unique<CriticalSectionDR>()), arena_(std::make_unique<RegisteredMemoryBlob>(1024))
{
}

KYRProgram::~KYRProgram()
{
    try {
        CancelOnNode();
    } catch (...) {
        // A program going away cannot report a failed cancellation.
    }
    CriticalSectionDR::Acquire guard(*lock_);
    if (current_) {
        ReleasePid(current_->GetPID(), this);
    }
}

uint16_t KYRProgram::CurrentPid() const
{
    CriticalSectionDR::Acquire guard(*lock_);
    return current_ ? current_->GetPID() : 0;
}

uint16_t KYRProgram::CurrentActions() const
{
    CriticalSectionDR::Acquire guard(*lock_);
    return current_ ? current_->GetActions() : 0;
}

void KYRProgram::AddStatement(ClientStatement* statement)
{
    CriticalSectionDR::Acquire guard(*lock_);
    if (!statements_) {
        statements_ = std::make_unique<std::vector<ClientStatement*>>();
    }
    if (std::find(statements_->begin(), statements_->end(), statement) != statements_->end()) {
        throw StatementAddedTwice();
    }
    Deactivate();
    statements_->push_back(statement);
    ++statementCount_;
}

void KYRProgram::RemoveStatement(ClientStatement* statement)
{
    CriticalSectionDR::Acquire guard(*lock_);
    auto it = statements_ ? std::find(statements_->begin(), statements_->end(), statement)
                          : std::vector<ClientStatement*>::iterator();
    if (!statements_ || it == statements_->end()) {
        throw NoSuchStatement();
    }
    statements_->erase(it);
    if (--statementCount_ == 0) {
        statements_.reset();
    }
    Deactivate();
}

void KYRProgram::Deactivate()
{
    if (inactive_.exchange(1) == 0) {
        CancelOnNode();
    }
}

void KYRProgram::Send(const ProgramAttributes& attributes)
{
    CriticalSectionDR::Acquire guard(*lock_);
    if (attributes.Frequency == 1 || !IsActive()) {
        Transmit(attributes);
    }
}

void KYRProgram::SetAttributes(const ProgramAttributes& attributes)
{
    CriticalSectionDR::Acquire guard(*lock_);
    *attributes_ = attributes;
}

ProgramAttributes KYRProgram::Attributes() const
{
    CriticalSectionDR::Acquire guard(*lock_);
    return *attributes_;
}

void KYRProgram::ReportBroken(const QOString& text)
{
    if (TheLayer().report != nullptr) {
        TheLayer().report(text);
    }
}

void KYRProgram::Transmit(const ProgramAttributes& attributes)
{
    CriticalSectionDR::Acquire guard(*lock_);
    CancelOnNode();
    try {
        uint16_t actions = PIC_MessageImpl::Request | PIC_MessageImpl::Create;
        if ((attributes.ProgramFrequency & 0xFF) == 1) {
            actions |= PIC_MessageImpl::Execute | PIC_MessageImpl::Destroy;
        }
        if (!statements_ || statements_->empty()) {
            CancelOnNode();
            ReceiveError(this, PIC_MessageImpl::BadProgram, actions);
            return;
        }
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        BuildProgram(bytes, length);
        std::unique_ptr<uint8_t, decltype(&std::free)> encoded(bytes, &std::free);
        const uint16_t pid = AllocatePid();
        if (current_) {
            // A cancellation that met a broken connection left the old pid here.
            ReleasePid(current_->GetPID(), this);
        }
        current_ = std::make_unique<PICMessageDC>();
        current_->SetPID(pid);
        HoldPid(pid, this);
        current_->SetActions(actions);
        if ((actions & PIC_MessageImpl::Destroy) != 0) {
            WaitForFreePid(pid);
        }
        current_->SetFrequency(static_cast<uint8_t>(attributes.ProgramFrequency & 0xFF));
        current_->SetPriority(static_cast<uint8_t>(attributes.ProgramPriority & 0xFF));
        current_->SetProgram(encoded.get(), length);
        awaiting_ = true;
        unsent_ = false;
        try {
            SendToNode(nodeName_, *current_, attributes, attributes.User(), attributes.Password());
        } catch (...) {
            inactive_ = 0;
            *attributes_ = attributes;
            throw;
        }
        inactive_ = 0;
        *attributes_ = attributes;
    } catch (const MessagePasser::BrokenConnection& broken) {
        // The router fails the program once it has seen the break, so its owner hears
        // of it and sends again.
        unsent_ = true;
        ReportBroken(broken.Text());
    } catch (const NodeMessenger::InvalidPassword& invalid) {
        throw KYRProgram::InvalidPassword(invalid.Text());
    } catch (const QOXmsg&) {
        throw;
    } catch (...) {
        throw QOXmsg("Unknown Exception in kyrpgm");
    }
}

void KYRProgram::BuildProgram(uint8_t*& bytes, uint32_t& length)
{
    CriticalSectionDR::Acquire guard(*lock_);
    RegisteredMemoryBlob scratch;
    auto* program = new (&scratch) Program(&scratch);
    uint32_t built = 0;
    if (statements_) {
        for (ClientStatement* statement : *statements_) {
            auto* invocation = new (&scratch)
                MethodInvocation(statement->Method(), statement->Argument()->CopyToBlob(&scratch), &scratch);
            program->Append(new (&scratch) Statement(statement->Handle(), invocation, &scratch));
            ++built;
        }
    }
    bytes = nullptr;
    length = 0;
    const bool show = SwitchOn("show_programs_sent");
    if (show) {
        DiagStream trace(DiagnosticGroup());
        Print(trace);
        PrintStatements(trace);
    }
    EncodeValue(*program, bytes, length, 0);
    if (show) {
        DiagStream trace(DiagnosticGroup());
        PrintBytes(trace, bytes, length);
    }
    RegisteredMemoryBlob* arena = &scratch;
    uint32_t decoded = 0;
    try {
        auto* again = dynamic_cast<Program*>(DecodeValue(bytes, length, arena));
        decoded = again != nullptr ? again->Count() : 0;
    } catch (...) {
        std::free(bytes);
        bytes = nullptr;
        length = 0;
        throw;
    }
    if (decoded != built) {
        std::free(bytes);
        bytes = nullptr;
        length = 0;
        throw QOXmsg(QOString("\nexpected ") + Decimal(built) + " , got " + Decimal(decoded));
    }
}

void KYRProgram::CancelOnNode()
{
    CriticalSectionDR::Acquire guard(*lock_);
    if (!current_) {
        return;
    }
    if ((current_->GetActions() & PIC_MessageImpl::Destroy) == 0 && current_->GetPID() != 0) {
        current_->SetActions(PIC_MessageImpl::Request | PIC_MessageImpl::Destroy);
        current_->SetFrequency(3);
        current_->SetPriority(0);
        current_->SetProgram(nullptr, 0);
        WaitForFreePid(current_->GetPID());
        try {
            SendToNode(nodeName_, *current_, ProgramAttributes(0), attributes_->User(), attributes_->Password());
        } catch (const MessagePasser::BrokenConnection& broken) {
            ReportBroken(broken.Text());
            return;
        }
    }
    ReleasePid(current_->GetPID(), this);
    current_.reset();
}

void KYRProgram::SendToNode(const QOString& nodeName, const PIC_Message& pic, const ProgramAttributes& attributes,
                            const char* user, const char* password)
{
    if (SwitchOn("show_pic_messages")) {
        DiagStream trace(DiagnosticGroup());
        pic.Print(trace, true);
    }
    const VSIN_Address destination = AddressFromValue(NodeMessenger::AddressOfNode(nodeName));
    const VSIN_Address source = AddressFromValue(LocalNodeAddress());
    std::unique_ptr<VSIN_Password> secret;
    try {
        secret = std::make_unique<VSIN_Password>(user, password);
    } catch (const QOXmsg& failure) {
        throw NodeMessenger::InvalidPassword(failure.Text());
    }
    VSIN_Header header(0, VSIN_Header::Request, source, destination, *secret);
    header.sessionId = SessionId;
    PollPIC_Message payload(destination, static_cast<uint8_t>(attributes.Frequency),
                            static_cast<uint8_t>(attributes.Priority), 0, 0, pic);
    if (attributes.Services == 0) {
        payload.SetSleep();
    } else if (attributes.Services == 1) {
        payload.SetAwaken();
    }
    VSIN_Message message(header, payload);
    message.Header()->flags |= VSIN_Header::Nakable;
    NodeMessenger::Send(destination, &message);
}

// ---------------------------------------------------------------------------------------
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
        for (KYRProgram* holder = pid != 0 ? HolderOf(pid) : nullptr; holder != nullptr && holder != tried;
             holder = HolderOf(pid)) {
            tried = holder;
            if (layer.live->Contains(holder) && holder->AcceptReply(pic, pid, frees)) {
                accepted = true;
                break;
            }
        }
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
    if ((current_ ? current_->GetPID() : 0) != pid) {
        return false;
    }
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
    CriticalSectionDR::Acquire guard(*lock_);
    if (!IsActive()) {
        return;
    }
    const uint16_t sent = current_ ? current_->GetActions() : 0;
    if ((reply.GetActions() & PIC_MessageImpl::Execute) != 0) {
        if (reply.GetResultLength() > 0) {
            try {
                ParseResults(reply.GetResultLength(), reply.GetResult());
            } catch (const StrangeResults&) {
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
        if (container->Count() != statementCount_) {
            throw StrangeResults(this, container->Count(), container);
        }
        ReceiveStarted();
        size_t i = 0;
        std::vector<ClientStatement*> statements = statements_ ? *statements_ : std::vector<ClientStatement*>();
        container->ForEach([&](PICType* element) {
            ClientStatement* statement = statements[i++];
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
            if (!program->awaiting_ || (unsentOnly && !program->unsent_)) {
                continue;
            }
            program->awaiting_ = false;
            program->unsent_ = false;
            if (!program->IsActive() || !program->current_ || program->current_->GetPID() == 0) {
                continue;
            }
            PIC_Message failure;
            failure.SetPID(program->current_->GetPID());
            failure.SetActions(static_cast<uint16_t>(program->current_->GetActions() & ~PIC_MessageImpl::Execute));
            failure.SetStatus(PIC_MessageImpl::Nack);
            failures.push_back(failure);
        }
    }
    // Delivered as replies are, outside the programs' locks.
    for (const PIC_Message& failure : failures) {
        DispatchReply(failure);
    }
}

// ---------------------------------------------------------------------------------------
// The program layer.

void KYRProgram::Initialize(uint32_t connectArgument, const QOString& nodeName, ErrorReport report,
                            bool terminateAtExit)
{
    Layer& layer = TheLayer();
    if (layer.initialized) {
        throw AlreadyInitialized();
    }
    layer.terminateAtExit = terminateAtExit;
    layer.report = report;
    {
        CriticalSectionDR::Acquire guard(layer.layerLock);
        layer.ownName = nodeName;
    }
    NodeMessenger::CheckLocalNode(nodeName, connectArgument);
    const uint32_t address = NodeMessenger::AddressOfNode(nodeName);
    {
        CriticalSectionDR::Acquire guard(layer.layerLock);
        layer.ownAddress = address;
    }
    NodeMessenger::SetResponseHandler(&KYRProgram::HandleResponse);
    layer.initialized = true;
    CreateLayerObjects(nodeName);
    CloseHandle(NodeMessenger::Instance(nodeName));
    if (terminateAtExit) {
        std::atexit(TerminateAtExit);
    }
}

void KYRProgram::CreateLayerObjects(const QOString& nodeName)
{
    Layer& layer = TheLayer();
    layer.live = std::make_unique<KYRPrograms>();
    layer.retired = std::make_unique<KYRPrograms>();
    layer.reaperEvent = std::make_unique<EventDC>(true, false);
    layer.pidLock = std::make_unique<CriticalSectionDR>();

    NOMSoftwareNode record;
    bool found = false;
    try {
        NOM* nom = NOM::Instance();
        nom->Refresh(false);
        found = nom->FindSoftwareNode(nodeName, record);
    } catch (...) {
        throw QOXmsg(QOString("An error occurred while obtaining the client diagnostic service ") + nodeName +
                     " from the NOM database.");
    }
    try {
        const QOString file = VantoroDirectories::Instance().GetDirectoryC() + "/" + nodeName + ".dbg";
        if (found && record.DiagnosticPort != 0) {
            qodl_init("some-bogus-app", Decimal(static_cast<uint32_t>(record.DiagnosticPort)), file, true, false);
        } else {
            qodl_init_local("some-bogus-app", true, file, false);
        }
    } catch (...) {
        // The debug log is a convenience; the layer runs without it.
    }
    {
        CriticalSectionDR::Acquire guard(layer.groupLock);
        if (layer.group == nullptr) {
            layer.group = new QODiagnosticExt("apppic", &KYRProgram::DiagnosticCommand);
        }
    }
    layer.limit = ReadPidLimit(nodeName);
    if (layer.limit != 65535) {
        WriteSystemLog(LogPriority::Diagnostic, nodeName, LogEventCode::Common,
                       SLMessage("Environment '%s' set to '%i' ", kPidLimitVariable, static_cast<int>(layer.limit)), "",
                       "");
    }
    // One above the limit: the pool never hands out its own maximum.
    layer.pool = std::make_unique<UnsignedPool>(1, static_cast<uint32_t>(layer.limit) + 1);
    layer.awaiting = std::make_unique<BitVector>(kPidBits);
    layer.freed = std::make_unique<BitVector>(kPidBits);
    layer.reaper = std::make_unique<ReaperThread>();
    layer.reaper->Resume();
}

void KYRProgram::Terminate()
{
    Layer& layer = TheLayer();
    if (!layer.initialized || layer.terminated.exchange(true)) {
        return;
    }
    layer.stop = true;
    layer.reaperEvent->Set();
    layer.reaper->Wait();
    {
        CriticalSectionDR::Acquire guard(*layer.live);
        layer.live->Clear();
        layer.liveCount = 0;
    }
    if (MessagePasser* connection = NodeMessenger::Connection()) {
        try {
            connection->Disconnect(INFINITE);
        } catch (...) {
            // Shutting down: nothing is left to tell.
        }
    }
}

QOString KYRProgram::LocalNodeName()
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(layer.layerLock);
    return layer.ownName;
}

uint32_t KYRProgram::LocalNodeAddress()
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(layer.layerLock);
    return layer.ownAddress;
}

uint16_t KYRProgram::PidLimit()
{
    return TheLayer().limit;
}

uint16_t KYRProgram::AllocatePid()
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(*layer.pidLock);
    for (;;) {
        try {
            const uint32_t pid = layer.pool->Allocate();
            if (pid > layer.limit) {
                layer.pool->Free(pid);
                throw UnsignedPool::NoBitsAvail(1, layer.limit);
            }
            if (Trace trace{PidTracing()}) {
                *trace << "Allocated-pid: " << pid;
            }
            return static_cast<uint16_t>(pid);
        } catch (const UnsignedPool::NoBitsAvail& exhausted) {
            if (Trace trace{PidTracing()}) {
                *trace << "Caught : " << exhausted.Text().Data()
                       << " while allocating a pid\nattempting cleaning up and retrying";
            }
            const uint32_t n = BitVectorCount(*layer.freed);
            if (n == 0) {
                LogLine(LogPriority::Error, SLMessage("There are no available program ids to allocate"));
                throw;
            }
            uint32_t done = 0;
            for (uint32_t pid = 0; pid < kPidBits && done < n; ++pid) {
                if (layer.freed->Test(pid)) {
                    layer.freed->Clear(pid);
                    if (layer.pool->IsAllocated(pid)) {
                        layer.pool->Free(pid);
                    }
                    ++done;
                }
            }
            if (Trace trace{PidTracing()}) {
                *trace << "Cleaned up unused pids";
            }
            if (n < 100) {
                LogLine(n < 10 ? LogPriority::Error : LogPriority::Warning,
                        SLMessage("Reclaimed '%i' unused program ids for re-use", static_cast<int>(n)));
            }
        }
    }
}

void KYRProgram::WaitForFreePid(uint16_t pid)
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(*layer.pidLock);
    if (Trace trace{PidTracing()}) {
        *trace << "Waiting-for-free-of-pid: " << pid;
    }
    layer.awaiting->Set(pid);
}

void KYRProgram::FreePid(uint16_t pid)
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(*layer.pidLock);
    if (!layer.awaiting->Test(pid)) {
        if (Trace trace{PidTracing()}) {
            *trace << "Invalid-free pid: " << pid;
        }
        throw InvalidFreeOfPID(pid);
    }
    if (Trace trace{PidTracing()}) {
        *trace << "Free pid: " << pid;
    }
    layer.awaiting->Clear(pid);
    layer.freed->Set(pid);
}

KYRProgram* KYRProgram::Register()
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(*layer.live);
    layer.live->Insert(this);
    UpdateLiveCount(layer);
    return this;
}

void KYRProgram::Unregister(KYRProgram* program)
{
    if (program == nullptr) {
        return;
    }
    program->CancelOnNode();
    Layer& layer = TheLayer();
    {
        CriticalSectionDR::Acquire guard(*layer.retired);
        if (layer.retired->Contains(program)) {
            throw NoSuchProgram();
        }
        layer.retired->Insert(program);
    }
    layer.reaperEvent->Set();
}

uint32_t KYRProgram::LiveCount()
{
    return TheLayer().liveCount;
}

bool KYRProgram::IsLive(const KYRProgram* program)
{
    Layer& layer = TheLayer();
    if (!layer.live) {
        return false;
    }
    CriticalSectionDR::Acquire guard(*layer.live);
    return layer.live->Contains(const_cast<KYRProgram*>(program));
}

// ---------------------------------------------------------------------------------------
// Diagnostics.

void KYRProgram::Print(std::ostream& os) const
{
    os << "KYRProgram: < Type: " << TypeNameOf(typeid(*this)).c_str()
       << "\n\tAddress: " << static_cast<const void*>(this) << "\n\tNode: " << nodeName_.Data();
    const std::ios_base::fmtflags saved = os.flags();
    const ProgramAttributes attributes = Attributes();
    os << std::hex << "\n\tpid: " << CurrentPid() << "\n\tFrequency: " << attributes.Frequency
       << "\n\tPriority: " << attributes.Priority << "\n\tServices: " << attributes.Services << ">\n\t\n";
    os.flags(saved);
}

void KYRProgram::PrintStatements(std::ostream& os) const
{
    CriticalSectionDR::Acquire guard(*lock_);
    os << "\n{\n";
    if (statements_) {
        for (const ClientStatement* statement : *statements_) {
            PrintStatementLine(os, *statement);
        }
    }
    os << "\n}\n"
       << "\n";
}

void KYRProgram::PrintAll(std::ostream& os)
{
    Layer& layer = TheLayer();
    if (!layer.live) {
        return;
    }
    CriticalSectionDR::Acquire guard(*layer.live);
    for (const KYRProgram* program : layer.live->Elements()) {
        program->Print(os);
    }
}

void KYRProgram::PrintBytes(std::ostream& os, const uint8_t* bytes, uint32_t length)
{
    const std::ios_base::fmtflags saved = os.flags();
    os << "\nKYRProgram containing " << std::dec << length << "bytes:" << std::hex;
    for (uint32_t i = 0; i < length; ++i) {
        if (i % 8 == 0) {
            os << "\n";
        }
        os << static_cast<unsigned>(bytes[i]);
    }
    os.flags(saved);
}

void KYRProgram::LogDiscarded(VSIN_Message* message)
{
    if (message == nullptr || !SwitchOn("log_discards")) {
        return;
    }
    DiagStream trace(DiagnosticGroup());
    message->Print(trace, VSIN_Message::PrintEnable | VSIN_Message::PrintAllPrograms | VSIN_Message::PrintDump);
}

QODiagnosticExt* KYRProgram::DiagnosticGroup()
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(layer.groupLock);
    return layer.group;
}

bool KYRProgram::SwitchOn(const char* key)
{
    QODiagnosticExt* group = DiagnosticGroup();
    if (group == nullptr) {
        return false;
    }
    auto option = std::dynamic_pointer_cast<BooleanDiagnosticOption>(group->FindOption(key));
    return option && option->IsOn();
}

bool KYRProgram::DiagnosticCommand(DiagCommand& command)
{
    Layer& layer = TheLayer();
    QODiagnosticExt* group = DiagnosticGroup();
    if (group == nullptr) {
        return false;
    }
    if (!layer.optionsRegistered.exchange(true)) {
        group->AddOption("show_programs_sent", std::make_shared<BooleanDiagnosticOption>("Show programs sent"));
        group->AddOption("log_discards", std::make_shared<BooleanDiagnosticOption>("Show discarded programs"));
        group->AddOption("show_pic_messages", std::make_shared<BooleanDiagnosticOption>("Show pic messages"));
        group->AddOption("show_pid_changes", std::make_shared<BooleanDiagnosticOption>("Show pid allocates and frees"));
        group->AddOption("show_mssngr_transactions",
                         std::make_shared<BooleanDiagnosticOption>("Show mssngr transactions"));
        group->AddOption("show",
                         std::make_shared<GetInfoOption>("Show program information",
                                                         [](std::ostream& os, const QOString&) { PrintAll(os); }));
        group->AddOption("display", std::make_shared<GetInfoOption>(
                                        "Display the contents of a program", [](std::ostream& os, const QOString& arg) {
                                            const uintptr_t address = std::strtoull(arg.Data(), nullptr, 0);
                                            Layer& l = TheLayer();
                                            bool shown = false;
                                            if (l.live) {
                                                CriticalSectionDR::Acquire guard(*l.live);
                                                for (const KYRProgram* program : l.live->Elements()) {
                                                    if (reinterpret_cast<uintptr_t>(program) == address) {
                                                        program->PrintStatements(os);
                                                        shown = true;
                                                        break;
                                                    }
                                                }
                                            }
                                            if (!shown) {
                                                os << "#No program at address "
                                                   << reinterpret_cast<const void*>(address);
                                            }
                                            os << "\n";
                                        }));
    }
    return group->Execute(command);
}
