/*
 * Holds a list of client statements, encodes it into one PIC message and sends that to a node
 * under a program id, or cancels it there. Send decides whether anything must go out, and Transmit
 * cancels the former program, calls BuildProgram for the bytes, takes a pid and passes the message
 * to SendToNode. Changing the list goes through Deactivate, so the next Send transmits again. The
 * message last sent stays in current_, whose actions tell CancelOnNode whether the node still has
 * to be told. Methods take lock_ and call each other while holding it, so the lock has to be
 * re-entrant.
 */
#include "nodes/kyrpgm.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picstmt.h"
#include "messaging/nmm_mesg.h"
#include "network/MessagePasser.h"
#include "nodes/kyrpgmLayer.h"
#include "nodes/mssngr.h"
#include "qodl/DiagStream.h"
#include "qodl/QODiagnostic.h"

using namespace kyrpgm;

std::atomic<uint32_t> ClientProgramPriority{4};

PICMessageDC::~PICMessageDC() = default;

ProgramAttributes::ProgramAttributes() = default;

// Services, Word5 and Word8 keep their default of 2, so SendToNode asks for neither sleep nor
// awaken.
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

// The default member values are set first, then the assignment replaces them.
ProgramAttributes::ProgramAttributes(const ProgramAttributes& other)
{
    *this = other;
}

// Written out because the two texts sit in unique_ptrs, which cannot be copied; each object owns
// its own strings. A new field has to be added here too, or copies lose it without notice, and
// Transmit stores its attributes through this operator.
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

// A null container stands for a response that did not parse, and the count is then left out. The
// program is read only while the text is built, so the exception keeps no pointer to it.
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

// A new program starts inactive, with inactive_ at 1, so its first Send transmits whatever the
// frequency.
KYRProgram::KYRProgram(const QOString& nodeName)
    : attributes_(std::make_unique<ProgramAttributes>()), nodeName_(nodeName),
      lock_(std::make_unique<CriticalSectionDR>()), arena_(std::make_unique<RegisteredMemoryBlob>(1024))
{
}

// An exception leaving a destructor would end the process, hence the catch. A cancellation that
// failed leaves current_ set with its pid, which is released here. The guard is a local, so it
// lets go of the lock before the members, lock_ among them, are destroyed.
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

// The program stores the bare pointer and does not delete it, so the statement must stay alive
// until it is removed or the program is gone. Statements are compared by address: two equal ones
// may both be added, the same one may not.
void KYRProgram::AddStatement(ClientStatement* statement)
{
    CriticalSectionDR::Acquire guard(*lock_);
    if (!statements_) {
        statements_ = std::make_unique<std::vector<ClientStatement*>>();
    }
    if (std::find(statements_->begin(), statements_->end(), statement) != statements_->end()) {
        throw StatementAddedTwice();
    }
    // After the duplicate check, so a refused statement leaves a running program undisturbed.
    Deactivate();
    statements_->push_back(statement);
    ++statementCount_;
}

void KYRProgram::RemoveStatement(ClientStatement* statement)
{
    CriticalSectionDR::Acquire guard(*lock_);
    auto it = statements_ ? std::find(statements_->begin(), statements_->end(), statement)
                          : std::vector<ClientStatement*>::iterator();
    // The null test comes first because without a list the iterator belongs to no container and
    // must not be compared.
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
    // The exchange lets only the call that turns the program inactive cancel it. Adding three
    // statements to an active program cancels once: the first exchange returns 0, the next two
    // return 1.
    if (inactive_.exchange(1) == 0) {
        CancelOnNode();
    }
}

// Frequency 1 transmits every time. With any other value an active program is left running as it
// is, and the attributes passed in are ignored.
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

// Returns a copy made under the lock, so the caller can read it without holding the lock.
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

// A broken connection is reported through ReportBroken and not thrown, so a normal return does not
// prove that the message went out. Other failures reach the caller as a QOXmsg or one of its
// subclasses.
void KYRProgram::Transmit(const ProgramAttributes& attributes)
{
    CriticalSectionDR::Acquire guard(*lock_);
    CancelOnNode();
    try {
        uint16_t actions = PIC_MessageImpl::Request | PIC_MessageImpl::Create;
        // Only the low byte counts. With 1 the message also asks for execute and destroy, so
        // CancelOnNode later has nothing to send; with any other value the program stays on the
        // node until it is cancelled.
        if ((attributes.ProgramFrequency & 0xFF) == 1) {
            actions |= PIC_MessageImpl::Execute | PIC_MessageImpl::Destroy;
        }
        if (!statements_ || statements_->empty()) {
            CancelOnNode();
            // An empty program is answered on the caller's thread, inside this call and with the
            // lock held. No pid is taken and the attributes are not stored.
            ReceiveError(this, PIC_MessageImpl::BadProgram, actions);
            return;
        }
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        BuildProgram(bytes, length);
        // Frees the encoding on every way out, exceptions included. Building comes before
        // AllocatePid, so a program that cannot be encoded uses up no pid.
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
        // Set before the send, so that a program whose send meets a broken connection already
        // counts as waiting when FailUnanswered looks for those to fail.
        awaiting_ = true;
        unsent_ = false;
        try {
            SendToNode(nodeName_, *current_, attributes, attributes.User(), attributes.Password());
        } catch (...) {
            // A failed send also leaves the program active with the new attributes and current_ in
            // place, so a later cancellation uses this user and password and gives the pid back.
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
        // Turns exceptions of other types, such as std::bad_alloc, into a QOXmsg, so callers need
        // to catch only that family.
        throw QOXmsg("Unknown Exception in kyrpgm");
    }
}

// Encodes the statements in list order, then decodes the bytes again and compares the counts, so
// an encoding that loses statements is caught before it is sent. The tree is built in the scratch
// blob, apart from the program's own arena, and goes with it at return. On a failed check the
// bytes are freed and both outputs cleared, leaving the caller nothing to free.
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
    // Read once, so that a switch flipped meanwhile cannot give half a trace.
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
        // Anything that decodes to another type counts as 0 statements. With 3 built and 2
        // decoded, the error reads "expected 3 , got 2".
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

// Sends a destroy only for a program that was created without one; a one-shot program just gives
// its pid back. Without a current message it does nothing, so repeated calls do no harm.
void KYRProgram::CancelOnNode()
{
    CriticalSectionDR::Acquire guard(*lock_);
    if (!current_) {
        return;
    }
    if ((current_->GetActions() & PIC_MessageImpl::Destroy) == 0 && current_->GetPID() != 0) {
        // Reuses the message under the same pid, now without program bytes. Since the actions now
        // include destroy, a second call after a broken connection skips the send and only
        // releases the pid.
        current_->SetActions(PIC_MessageImpl::Request | PIC_MessageImpl::Destroy);
        current_->SetFrequency(3);
        current_->SetPriority(0);
        current_->SetProgram(nullptr, 0);
        WaitForFreePid(current_->GetPID());
        try {
            // The user and password are those held in attributes_, so they have to outlast the
            // send that created the program.
            SendToNode(nodeName_, *current_, ProgramAttributes(0), attributes_->User(), attributes_->Password());
        } catch (const MessagePasser::BrokenConnection& broken) {
            ReportBroken(broken.Text());
            // Returns with current_ and its pid still held; the next cancellation, Transmit or the
            // destructor releases them.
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
        // Gives a user or password that VSIN_Password rejects its own type, which Transmit turns
        // into KYRProgram::InvalidPassword.
        throw NodeMessenger::InvalidPassword(failure.Text());
    }
    VSIN_Header header(0, VSIN_Header::Request, source, destination, *secret);
    header.sessionId = SessionId;
    PollPIC_Message payload(destination, static_cast<uint8_t>(attributes.Frequency),
                            static_cast<uint8_t>(attributes.Priority), 0, 0, pic);
    // 0 asks for sleep and 1 for awaken; any other value, such as the default 2, sets neither.
    if (attributes.Services == 0) {
        payload.SetSleep();
    } else if (attributes.Services == 1) {
        payload.SetAwaken();
    }
    VSIN_Message message(header, payload);
    message.Header()->flags |= VSIN_Header::Nakable;
    NodeMessenger::Send(destination, &message);
}
