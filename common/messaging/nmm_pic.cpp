/*
 * Encodes and decodes PIC messages, whose action flags decide which optional fields are present.
 * PIC_MessageImpl holds the fields, and its ComputeLength, Write and Read test the same flag
 * predicates, so they have to change together. PIC_Message forwards to it and keeps its own copy
 * of the length, renewed after a read and after a change of flags, program or result.
 */
#include "messaging/nmm_pic.h"

#include <iomanip>

#include "messaging/nmm_base.h"

namespace
{

// Size of a length field itself: 0x7FFF still takes 2 bytes, 0x8000 takes 4. It has to agree with
// the form WriteLength produces.
uint32_t LengthForm(uint32_t n)
{
    return n < 0x8000 ? 2 : 4;
}

const char* StatusName(uint8_t status)
{
    // Indexed by the status value, so the order follows the Status enum and the bound of 8 must
    // grow with the table.
    static const char* const names[] = {
        "Good",           "BadProgram", "Timeout", "InvalidPId", "SiteNotResponding", "SiteNotConnected",
        "DeviceDisabled", "Nack"};
    return status < 8 ? names[status] : nullptr;
}

void ReadRequiredByte(std::istream& is, uint8_t& value)
{
    if (!ReadByte(is, value)) {
        throw UnderflowStream();
    }
}

} // namespace

// Shared with the system response's printer.
void PrintPicStatus(std::ostream& os, uint8_t status)
{
    if (const char* name = StatusName(status)) {
        os << name;
    } else {
        // The cast prints the byte as a character: status 65 gives "Unknown(A)".
        os << "Unknown(" << static_cast<char>(status) << ")";
    }
}

PIC_MessageImpl::~PIC_MessageImpl() = default;

// Adds up what Write would emit. A request to create and execute (flags 7) with a 10-byte program
// takes 2 for flags, 2 for PID, 2 for frequency and priority, 2 for the length and 10 for the
// bytes: 18.
void PIC_MessageImpl::ComputeLength()
{
    uint32_t n = 2;
    if (IsReply()) {
        n += 1;
    }
    n += 2;
    if (HasFrequency()) {
        n += 2;
    }
    if (HasProgram()) {
        n += LengthForm(programLength) + programLength;
    }
    if (HasResult()) {
        n += LengthForm(resultLength) + resultLength;
    }
    length = n;
}

void PIC_MessageImpl::Write(std::ostream& os) const
{
    WriteBigEndian16(os, actions);
    if (IsReply()) {
        os.put(static_cast<char>(status));
    }
    WriteBigEndian16(os, pid);
    if (HasFrequency()) {
        os.put(static_cast<char>(frequency));
        os.put(static_cast<char>(priority));
    }
    // Both lengths go out before either body. An executed echo reply (flags 0x14) has both:
    // program length, result length, program, result. A length of 0 is still written, just with no
    // bytes after it.
    if (HasProgram()) {
        WriteLength(os, programLength);
    }
    if (HasResult()) {
        WriteLength(os, resultLength);
    }
    if (HasProgram() && programLength != 0) {
        os.write(reinterpret_cast<const char*>(program.data()), programLength);
    }
    if (HasResult() && resultLength != 0) {
        os.write(reinterpret_cast<const char*>(result.data()), resultLength);
    }
}

void PIC_MessageImpl::Read(std::istream& is)
{
    // Fields the flags do not announce stay 0.
    *this = PIC_MessageImpl();
    // The flags come first because the tests below depend on them.
    ReadBigEndian16(is, actions);
    if (IsReply()) {
        ReadRequiredByte(is, status);
    }
    ReadBigEndian16(is, pid);
    if (HasFrequency()) {
        ReadRequiredByte(is, frequency);
        ReadRequiredByte(is, priority);
    }
    if (HasProgram()) {
        ReadLength(is, programLength);
    }
    if (HasResult()) {
        ReadLength(is, resultLength);
    }
    // After the reset above, a length is nonzero only if its flag announced it, so the flags need
    // no second test.
    if (programLength != 0) {
        ReadByteRun(is, programLength, program);
    }
    if (resultLength != 0) {
        ReadByteRun(is, resultLength, result);
    }
    ComputeLength();
}

void PIC_MessageImpl::Print(std::ostream& os, bool dump) const
{
    // std::dec is needed because a carrier has left the stream in hex by now; frequency and
    // priority rely on it as well.
    os << "\nPID: " << std::dec << pid;
    if (HasFrequency()) {
        os << "  FREQ: " << static_cast<unsigned>(frequency) << "  PRIORITY: " << static_cast<unsigned>(priority);
    }
    if (IsReply()) {
        os << "  STATUS: ";
        PrintPicStatus(os, status);
    }
    os << "  ACTIONS: ";
    // Entry n names flag bit n, from Request at bit 0 to DestroyAllMine at bit 6; higher bits
    // print nothing.
    static const char* const words[] = {" request|", " create",  " execute",         " destroy",
                                        " echo",     " replace", " destroy all mine"};
    for (int bit = 0; bit < 7; ++bit) {
        if ((actions & (1u << bit)) != 0) {
            os << words[bit];
        }
    }
    // The dump goes by the stored lengths, not the flags, so it can show bytes that Write would
    // leave out.
    if (dump) {
        if (programLength != 0) {
            os << "\nprog: ";
            WriteHexBytes(os, program.data(), static_cast<int32_t>(programLength));
        }
        if (resultLength != 0) {
            os << "\nres: ";
            WriteHexBytes(os, result.data(), static_cast<int32_t>(resultLength));
        }
    }
}

// ---------------------------------------------------------------------------------------

PIC_Message::PIC_Message() = default;
PIC_Message::PIC_Message(const PIC_Message& other) = default;
PIC_Message& PIC_Message::operator=(const PIC_Message& other) = default;
PIC_Message::~PIC_Message() = default;

// Brings both copies of the length up to date; setters that affect the encoded size must end with
// it.
void PIC_Message::Refresh()
{
    impl_.ComputeLength();
    length_ = impl_.length;
}

void PIC_Message::Read(std::istream& is)
{
    impl_.Read(is);
    length_ = impl_.length;
}

void PIC_Message::Write(std::ostream& os) const
{
    impl_.Write(os);
}

void PIC_Message::Print(std::ostream& os, bool dump) const
{
    impl_.Print(os, dump);
}

// The bytes are copied, and with a count of 0 the pointer is not used. It must not point into this
// message's own program, which is cleared before the copy. The flags stay as they are, so the
// program counts towards the length only if they announce it.
void PIC_Message::SetProgram(const uint8_t* bytes, uint32_t count)
{
    impl_.program.clear();
    if (count != 0) {
        impl_.program.assign(bytes, bytes + count);
    }
    impl_.programLength = count;
    Refresh();
}

void PIC_Message::SetResult(const uint8_t* bytes, uint32_t count)
{
    impl_.result.clear();
    if (count != 0) {
        impl_.result.assign(bytes, bytes + count);
    }
    impl_.resultLength = count;
    Refresh();
}

// The flags are kept, so a message that announces a program still encodes a length of 0 for it.
void PIC_Message::ClearBuffers()
{
    impl_.program = {};
    impl_.result = {};
    impl_.programLength = 0;
    impl_.resultLength = 0;
    Refresh();
}

int32_t PIC_Message::ChangeActions(uint16_t actions)
{
    const uint16_t kept = impl_.actions & (PIC_MessageImpl::Request | PIC_MessageImpl::Echo);
    // The mask drops Request and Echo, so the comparison sees only the other flags, and kept puts
    // those two back. Flags 5 with argument 14 compare as 4 and become 15, which adds the
    // frequency and priority bytes.
    const uint16_t current = impl_.actions & 0xFFEE;
    if (current == 4 && actions == 14) {
        impl_.actions = static_cast<uint16_t>(kept | 14);
    } else if (current == 14 && actions == 4) {
        impl_.actions = static_cast<uint16_t>(kept | 4);
    } else {
        return -1;
    }
    Refresh();
    return 1;
}

void PIC_Message::SetActions(uint16_t actions)
{
    // Accepts any flags. Stored program and result bytes stay even if the new flags no longer
    // announce them; only the encoded length changes.
    impl_.actions = actions;
    Refresh();
}
