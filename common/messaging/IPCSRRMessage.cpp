/*
 * Turns an SRR message into the header and data that cross to another process, and back again. The
 * sender builds a buffer and the receiver parses it. A received frame must pass
 * IsCompleteSRRMessage first, since ParseSRRMessage and SRRMessageDataLength are not told how many
 * bytes they may read. The functions keep no state between calls except this computer's name,
 * which is cached on first use.
 */
#include "messaging/IPCSRRMessage.h"

#include <cstring>

#include <windows.h>

#include "tools/utils/Environment.h"

namespace
{

constexpr char kMagic[4] = {'S', 'R', 'R', '\0'};

// Writes at most 15 bytes and no terminator, so the field must be zeroed beforehand. A
// 20-character name travels as its first 15.
void CopyName(char (&field)[16], const char* name, size_t length)
{
    std::memcpy(field, name, length < 15 ? length : 15);
}

} // namespace

std::unique_ptr<char[]> BuildSRRMessage(const SRRMessage& message, const TaskAddress* sender, uint32_t& totalLength)
{
    SRRMessageHeader header;
    // Unused name bytes and the reserved tail are sent too, so they must not carry leftover stack
    // contents.
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    if (sender != nullptr) {
        CopyName(header.computerName, sender->computerName, strnlen(sender->computerName, 16));
        header.processId = sender->processId;
    } else {
        // The name is read once: it does not change while the process runs.
        static const QOString computer = GetComputerNameText();
        CopyName(header.computerName, computer.Data(), strnlen(computer.Data(), computer.Length()));
        header.processId = GetCurrentProcessId();
    }
    header.length = message.length;
    header.userWord = message.userWord;
    header.sendType = static_cast<uint16_t>(message.sendType);

    totalLength = kSRRHeaderLength + message.length;
    std::unique_ptr<char[]> buffer(new char[totalLength]);
    std::memcpy(buffer.get(), &header, sizeof header);
    if (message.length != 0) {
        std::memcpy(buffer.get() + kSRRHeaderLength, message.data, message.length);
    }
    return buffer;
}

void ParseSRRMessage(const char* buffer, TaskAddress* sender, SRRMessage& message)
{
    SRRMessageHeader header;
    std::memcpy(&header, buffer, sizeof header);
    // Checked before the first assignment, so a refused message is left unchanged.
    if (header.length > message.capacity || (header.length != 0 && message.data == nullptr)) {
        throw SRRErrorExc("SRR message longer than its buffer", -1);
    }
    message.sendType = header.sendType;
    message.length = header.length;
    message.userWord = header.userWord;
    if (sender != nullptr) {
        // The name is the peer's claim: it is cut to the field whatever it says.
        std::memset(sender->computerName, 0, sizeof sender->computerName);
        std::memcpy(sender->computerName, header.computerName, strnlen(header.computerName, 15));
        sender->processId = header.processId;
    }
    if (header.length != 0) {
        std::memcpy(message.data, buffer + kSRRHeaderLength, header.length);
    }
}

bool IsSRRMessage(const char* buffer)
{
    return std::memcmp(buffer, kMagic, sizeof kMagic) == 0;
}

bool IsSRRMessage(const char* frame, size_t frameLength)
{
    return frame != nullptr && frameLength >= sizeof kMagic && IsSRRMessage(frame);
}

bool IsCompleteSRRMessage(const char* frame, size_t frameLength)
{
    if (frameLength < kSRRHeaderLength || !IsSRRMessage(frame, frameLength)) {
        return false;
    }
    // The size test above keeps this subtraction from wrapping. A 74-byte frame may claim up to 10
    // data bytes; surplus bytes are accepted.
    return SRRMessageDataLength(frame) <= frameLength - kSRRHeaderLength;
}

uint32_t SRRMessageDataLength(const char* buffer)
{
    uint32_t length;
    // Copied out because a char buffer need not be aligned for a 32-bit read.
    std::memcpy(&length, buffer + offsetof(SRRMessageHeader, length), sizeof length);
    return length;
}
