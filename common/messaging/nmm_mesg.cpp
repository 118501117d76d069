/*
 * Reads, writes, prints and copies the payloads of node messages. CreateNodeMessage takes the
 * service byte straight from the stream buffer, peeks at the type byte for service 1, builds a
 * matching empty object and lets its Read start again from the service byte. NodeMessage supplies
 * that byte and the default accessors, while PIC_Carrier adds an optional PIC message with a
 * cached total length. PIC_MessageIncluded and PollPIC_Message put their own head before the
 * carried part. In both, Write and Read go through the fields in the same order and begin with the
 * NodeMessage version, so a change to one needs the same change in the other.
 */
#include "messaging/nmm_mesg.h"

#include <iomanip>
#include <iostream>
#include <sstream>
#include <streambuf>

#include "messaging/nmm_included.h"

namespace
{

// Tags handed to ThrowWithDiagnostic: kBase marks failures raised by NodeMessage's own methods,
// kMesg those of the payload reader and the carriers.
constexpr const char* kBase = "nmm_base";
constexpr const char* kMesg = "nmm_mesg";

// One byte a payload reader needs; short input writes the diagnostic.
void ReadPayloadByte(std::istream& is, uint8_t& value, int line)
{
    // The line comes from the caller, because __LINE__ used here would name this helper and not
    // the field that ran short.
    if (!ReadByte(is, value)) {
        ThrowWithDiagnostic<UnderflowStream>(kMesg, line);
    }
}

// Gives back a byte already taken from a source that could not take it back, then
// the rest of the source.
class PrefixedBuffer : public std::streambuf
{
public:
    // The source is borrowed, not owned, and has to outlive this buffer.
    PrefixedBuffer(std::streambuf* source, char first) : source_(source), first_(first) {}

protected:
    // No get area is ever set, so each read arrives at these overrides. Peeking leaves pending_
    // alone, so the same byte can be looked at repeatedly.
    int_type underflow() override { return pending_ ? traits_type::to_int_type(first_) : source_->sgetc(); }

    // The inherited uflow would advance a get area that does not exist here, so consuming a byte
    // needs its own version. The prefix is given out once, then the source takes over.
    int_type uflow() override
    {
        if (pending_) {
            pending_ = false;
            return traits_type::to_int_type(first_);
        }
        return source_->sbumpc();
    }

    // Bulk reads take the prefix first: for n = 4 with the byte pending, s[0] is first_ and the
    // source is asked for 3 more at s + 1. A request for 0 bytes keeps the prefix pending.
    std::streamsize xsgetn(char* s, std::streamsize n) override
    {
        std::streamsize done = 0;
        if (pending_ && n > 0) {
            pending_ = false;
            s[0] = first_;
            done = 1;
        }
        return done + source_->sgetn(s + done, n - done);
    }

private:
    std::streambuf* source_;
    char first_;
    bool pending_ = true;
};

// Gives an empty object of the class for an included type; its Read fills it later. A new type
// needs a case here, otherwise CreateNodeMessage reports it as unknown and returns null.
std::unique_ptr<NodeMessage> MakeIncluded(int type)
{
    switch (type) {
    case NMm_PIC_Message:
        return std::make_unique<PIC_MessageIncluded>();
    case NMm_Verbatim:
        return std::make_unique<VerbatimIncluded>();
    case NMm_UpgradeBuffer:
        return std::make_unique<BufferIncluded>();
    case NMm_Time:
        return std::make_unique<TimeMessageIncluded>();
    case NMm_TimeFull:
        return std::make_unique<TimeMessageIncludedFull>();
    case NMm_ClearPIC_Messages:
        return std::make_unique<ClearPIC_Messages>();
    case NMm_XLUseChannel:
        return std::make_unique<XLUseChannelMessage>();
    case NMm_ChangePassword:
        return std::make_unique<ChangePasswordMessage>();
    case NMm_CTTP:
        return std::make_unique<CTTPIncluded>();
    case NMm_SystemResponse:
        return std::make_unique<SystemResponse>();
    default:
        return nullptr;
    }
}

// Lets the payload read itself from the service byte on, which has already been taken.
void ReadFromServiceByte(NodeMessage& payload, std::istream& is, char service)
{
    std::streambuf* source = is.rdbuf();
    // Stepping back can fail, for instance when the peek at the type byte made the source refill
    // its buffer. The wrapper below then replays the service byte, and the bytes after it still
    // come out of the same source.
    if (source->sputbackc(service) != std::streambuf::traits_type::eof()) {
        payload.Read(is);
        return;
    }
    // Declared before the stream that uses it, so it is destroyed after it. Both live only for
    // this call, so a payload must finish reading before Read returns.
    PrefixedBuffer prefixed(source, service);
    std::istream wrapped(&prefixed);
    payload.Read(wrapped);
}

} // namespace

std::unique_ptr<NodeMessage> CreateNodeMessage(std::istream& is)
{
    using traits = std::streambuf::traits_type;
    std::streambuf* source = is.rdbuf();
    // Working on the buffer directly skips the checks a stream makes before input, so the state is
    // tested here and eofbit is set by hand below.
    if (source == nullptr || !is.good()) {
        return nullptr;
    }
    const traits::int_type service = source->sbumpc();
    if (service == traits::eof()) {
        is.setstate(std::ios::eofbit);
        return nullptr;
    }
    std::unique_ptr<NodeMessage> payload;
    if (service == 1) {
        // Only a peek: the type byte stays in the source because the payload's Read takes it
        // again. The value is 0 to 255, or -1 when the input ends after the service byte, and that
        // case is reported like an unknown type.
        const traits::int_type peeked = source->sgetc();
        const int type = peeked == traits::eof() ? -1 : static_cast<int>(peeked);
        if (type >= 0) {
            payload = MakeIncluded(type);
        }
        if (!payload) {
            // The text is built apart so that number formatting left on std::cerr, such as hex,
            // cannot change it.
            std::ostringstream text;
            text << " NMm_Service = " << 1 << " NMm_MessageIncludedType = " << type;
            std::cerr << text.str();
            return nullptr;
        }
    } else if (service == 2) {
        payload = std::make_unique<PollPIC_Message>();
    } else {
        // Any other service gives null without a diagnostic. On this path and the one above, the
        // service byte has been consumed and is not put back.
        return nullptr;
    }
    ReadFromServiceByte(*payload, is, traits::to_char_type(service));
    return payload;
}

// ---------------------------------------------------------------------------------------

NodeMessage::~NodeMessage() = default;

// Copies the service byte alone, so a class with fields of its own has to override this or its
// clone would lose them.
std::unique_ptr<NodeMessage> NodeMessage::Clone() const
{
    return std::make_unique<NodeMessage>(service_);
}

void NodeMessage::Write(std::ostream& os) const
{
    os.put(static_cast<char>(service_));
}

void NodeMessage::Print(std::ostream&, bool) const
{
}

void NodeMessage::Read(std::istream& is)
{
    if (!ReadByte(is, service_)) {
        ThrowWithDiagnostic<UnderflowStream>(kBase, __LINE__);
    }
}

// The As... family is a type test without a cast: the base answers null, and a class overrides the
// one slot that is its own to return this.
XLUseChannelMessage* NodeMessage::AsXLUseChannelMessage()
{
    return nullptr;
}
TimeMessageIncluded* NodeMessage::AsTimeMessageIncluded()
{
    return nullptr;
}
TimeMessageIncludedFull* NodeMessage::AsTimeMessageIncludedFull()
{
    return nullptr;
}
ClearPIC_Messages* NodeMessage::AsClearPIC_Messages()
{
    return nullptr;
}
PIC_MessageIncluded* NodeMessage::AsPIC_MessageIncluded()
{
    return nullptr;
}
BufferIncluded* NodeMessage::AsBufferIncluded()
{
    return nullptr;
}
CTTPIncluded* NodeMessage::AsCTTPIncluded()
{
    return nullptr;
}
PollPIC_Message* NodeMessage::AsPollPIC_Message()
{
    return nullptr;
}
VerbatimIncluded* NodeMessage::AsVerbatimIncluded()
{
    return nullptr;
}

// The defaults from here on turn a call the payload does not support into an exception, so callers
// need not check the class first but must expect the throw.
void NodeMessage::ChangeActions(uint16_t)
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
void NodeMessage::SetActions(uint16_t)
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
void NodeMessage::SetStatus(uint8_t)
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
void NodeMessage::SetPID(uint16_t)
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
void NodeMessage::SetPriority(uint8_t)
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
void NodeMessage::SetFrequency(uint8_t)
{
    ThrowWithDiagnostic<NoPollPIC_Message>(kBase, __LINE__);
}
void NodeMessage::SetPollService(uint8_t)
{
    ThrowWithDiagnostic<NoPollPIC_Message>(kBase, __LINE__);
}
void NodeMessage::SetPollPriority(uint8_t)
{
    ThrowWithDiagnostic<NoPollPIC_Message>(kBase, __LINE__);
}
void NodeMessage::SetSleep()
{
    ThrowWithDiagnostic<NoPollPIC_Message>(kBase, __LINE__);
}
void NodeMessage::SetAwaken()
{
    ThrowWithDiagnostic<NoPollPIC_Message>(kBase, __LINE__);
}
void NodeMessage::ClearBuffers()
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
// Does nothing instead of throwing, so a payload that does not override it simply ignores the
// call.
void NodeMessage::SetCurrentTime()
{
}
// ThrowWithDiagnostic must not return: this and the getters below have no return statement after
// it.
uint8_t NodeMessage::GetIncludedType() const
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
PIC_Message* NodeMessage::GetPIC_Message() const
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
bool NodeMessage::IsSleep() const
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
bool NodeMessage::IsAwaken() const
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
uint16_t NodeMessage::GetPID() const
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
uint8_t NodeMessage::GetStatus() const
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
uint16_t NodeMessage::GetActions() const
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
uint8_t NodeMessage::GetPriority() const
{
    ThrowWithDiagnostic<NoPIC_MessageIncluded>(kBase, __LINE__);
}
uint8_t NodeMessage::GetFrequency() const
{
    ThrowWithDiagnostic<NoPollPIC_Message>(kBase, __LINE__);
}
uint8_t NodeMessage::GetPollPriority() const
{
    ThrowWithDiagnostic<NoPollPIC_Message>(kBase, __LINE__);
}
uint8_t NodeMessage::GetPollService() const
{
    ThrowWithDiagnostic<NoPollPIC_Message>(kBase, __LINE__);
}
uint32_t NodeMessage::GetLength() const
{
    return 1;
}

// ---------------------------------------------------------------------------------------

PIC_Carrier::PIC_Carrier(uint8_t service, uint32_t headLength)
    : NodeMessage(service), headLength_(headLength), length_(headLength)
{
}

// length_ has no value until ComputeLength runs in the body, which needs headLength_ and message_
// to be set already.
PIC_Carrier::PIC_Carrier(uint8_t service, uint32_t headLength, uint8_t type, const PIC_Message& message)
    : NodeMessage(service), headLength_(headLength), type_(type), message_(std::make_unique<PIC_Message>(message))
{
    ComputeLength();
}

// Makes a deep copy, so the two carriers never share a message. The cached length stays right
// because the copied message has the same size.
PIC_Carrier::PIC_Carrier(const PIC_Carrier& other)
    : NodeMessage(other), headLength_(other.headLength_), length_(other.length_), type_(other.type_)
{
    if (other.message_) {
        message_ = std::make_unique<PIC_Message>(*other.message_);
    }
}

PIC_Carrier::~PIC_Carrier() = default;

// length_ is a cache, so methods here that can change the size of the carried message end with
// this call. With a head of 2 and a five-byte message it becomes 7; without a message it is the
// head alone.
void PIC_Carrier::ComputeLength()
{
    length_ = headLength_ + (message_ ? message_->GetLength() : 0);
}

// The single check behind the forwarding accessors. It is const yet returns a mutable reference,
// which a const unique_ptr allows, so getters and setters can share it.
PIC_Message& PIC_Carrier::Required() const
{
    if (!message_) {
        ThrowWithDiagnostic<NoPIC_MessageIncluded>(kMesg, __LINE__);
    }
    return *message_;
}

// The type byte is written even without a message, which is why headLength_ includes it.
void PIC_Carrier::WriteCarried(std::ostream& os) const
{
    os.put(static_cast<char>(type_));
    if (message_) {
        message_->Write(os);
    }
}

void PIC_Carrier::PrintCarried(std::ostream& os, bool dump) const
{
    // std::hex stays set on the stream afterwards, while setw covers just the next value. The cast
    // is needed because a uint8_t would print as a character.
    os << " type: " << std::hex << std::setw(2) << static_cast<unsigned>(type_);
    if (message_) {
        message_->Print(os, dump);
    }
}

void PIC_Carrier::ReadCarried(std::istream& is)
{
    ReadPayloadByte(is, type_, __LINE__);
    // The old message goes first and the new one is moved in only after a full read, so a Read
    // that throws leaves no message instead of a half-filled one.
    message_.reset();
    auto message = std::make_unique<PIC_Message>();
    message->Read(is);
    message_ = std::move(message);
    ComputeLength();
}

// The carried message answers -1 when it refuses a change, but that result is dropped here, so the
// caller sees no difference. An accepted change adds or removes fields, hence the new length.
void PIC_Carrier::ChangeActions(uint16_t actions)
{
    Required().ChangeActions(actions);
    ComputeLength();
}

void PIC_Carrier::SetActions(uint16_t actions)
{
    Required().SetActions(actions);
    ComputeLength();
}

// Status, PID and priority have a fixed width and do not affect which fields are encoded, so these
// setters leave the length alone.
void PIC_Carrier::SetStatus(uint8_t status)
{
    Required().SetStatus(status);
}
void PIC_Carrier::SetPID(uint16_t pid)
{
    Required().SetPID(pid);
}
void PIC_Carrier::SetPriority(uint8_t priority)
{
    Required().SetPriority(priority);
}

void PIC_Carrier::ClearBuffers()
{
    Required().ClearBuffers();
    ComputeLength();
}

uint16_t PIC_Carrier::GetPID() const
{
    return Required().GetPID();
}
uint8_t PIC_Carrier::GetStatus() const
{
    return Required().GetStatus();
}
uint16_t PIC_Carrier::GetActions() const
{
    return Required().GetActions();
}
uint8_t PIC_Carrier::GetPriority() const
{
    return Required().GetPriority();
}

// ---------------------------------------------------------------------------------------

PIC_MessageIncluded::PIC_MessageIncluded() : PIC_Carrier(1, 2)
{
}

// The head of 2 is the service byte and the type byte, here type 0.
PIC_MessageIncluded::PIC_MessageIncluded(const PIC_Message& message) : PIC_Carrier(1, 2, 0, message)
{
}

PIC_MessageIncluded::PIC_MessageIncluded(const PIC_MessageIncluded& other) = default;

PIC_MessageIncluded::~PIC_MessageIncluded() = default;

std::unique_ptr<NodeMessage> PIC_MessageIncluded::Clone() const
{
    return std::make_unique<PIC_MessageIncluded>(*this);
}

void PIC_MessageIncluded::Write(std::ostream& os) const
{
    NodeMessage::Write(os);
    WriteCarried(os);
}

void PIC_MessageIncluded::Print(std::ostream& os, bool dump) const
{
    PrintCarried(os, dump);
}

void PIC_MessageIncluded::Read(std::istream& is)
{
    NodeMessage::Read(is);
    ReadCarried(is);
}

// ---------------------------------------------------------------------------------------

PollPIC_Message::PollPIC_Message() : PIC_Carrier(2, 9)
{
}

// The head of 9 is the service byte, the address, three poll bytes and the type byte, which leaves
// 4 bytes for the address.
PollPIC_Message::PollPIC_Message(const VSIN_Address& node, uint8_t frequency, uint8_t pollPriority, uint8_t pollService,
                                 uint8_t type, const PIC_Message& message)
    : PIC_Carrier(2, 9, type, message), node_(node), frequency_(frequency == 0 ? 3 : frequency),
      pollPriority_(pollPriority), pollService_(pollService)
{
}

// The rule that 0 becomes 3 applies to copies too: a default-constructed message has frequency 0,
// but its clone has 3.
PollPIC_Message::PollPIC_Message(const PollPIC_Message& other)
    : PIC_Carrier(other), node_(other.node_), frequency_(other.frequency_ == 0 ? 3 : other.frequency_),
      pollPriority_(other.pollPriority_), pollService_(other.pollService_)
{
}

PollPIC_Message::~PollPIC_Message() = default;

std::unique_ptr<NodeMessage> PollPIC_Message::Clone() const
{
    return std::make_unique<PollPIC_Message>(*this);
}

void PollPIC_Message::Write(std::ostream& os) const
{
    NodeMessage::Write(os);
    node_.Write(os);
    os.put(static_cast<char>(frequency_));
    os.put(static_cast<char>(pollPriority_));
    os.put(static_cast<char>(pollService_));
    WriteCarried(os);
}

void PollPIC_Message::Print(std::ostream& os, bool dump) const
{
    os << "\n***** Poll Message:\n"
       << "Node: ";
    node_.Print(os);
    os << " freq: " << std::hex << std::setw(2) << static_cast<unsigned>(frequency_) << " priority: " << std::hex
       << std::setw(2) << static_cast<unsigned>(pollPriority_) << " service: " << std::hex << std::setw(2)
       << static_cast<unsigned>(pollService_);
    if ((pollService_ & Sleep) != 0) {
        os << " Sleep ";
    }
    if ((pollService_ & Awaken) != 0) {
        os << " Awaken ";
    }
    if ((pollService_ & AlterFreq) != 0) {
        os << " AlterFreq";
    }
    PrintCarried(os, dump);
    os << "\n*****";
}

void PollPIC_Message::Read(std::istream& is)
{
    NodeMessage::Read(is);
    node_.Read(is);
    ReadPayloadByte(is, frequency_, __LINE__);
    // Input with frequency 0 is stored as 3, so writing the message out again gives 3 in that
    // place.
    if (frequency_ == 0) {
        frequency_ = 3;
    }
    ReadPayloadByte(is, pollPriority_, __LINE__);
    ReadPayloadByte(is, pollService_, __LINE__);
    ReadCarried(is);
}

void PollPIC_Message::SetFrequency(uint8_t frequency)
{
    // SetPollService replaces the whole byte, so calling it after this method can wipe the
    // AlterFreq bit.
    pollService_ |= AlterFreq;
    frequency_ = frequency == 0 ? 3 : frequency;
}

void PollPIC_Message::SetSleep()
{
    // Sets one bit and clears its opposite, since IsSleep and IsAwaken both answer false when both
    // are set. Other bits survive: 0x0C becomes 0x0A, with AlterFreq kept.
    pollService_ = static_cast<uint8_t>((pollService_ | Sleep) & ~Awaken);
}

void PollPIC_Message::SetAwaken()
{
    pollService_ = static_cast<uint8_t>((pollService_ | Awaken) & ~Sleep);
}
