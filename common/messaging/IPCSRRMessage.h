// An SRR message as it travels to another process: a 64-byte header and the data,
// carried as the payload of one socket or pipe frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "messaging/Mailbox.h"

// Integers in the machine's (little-endian) byte order, copied without conversion.
struct SRRMessageHeader
{
    char magic[4]; // "SRR" and a NUL
    char computerName[16]; // at most 15 characters, the rest zero
    uint32_t processId;
    uint32_t length; // data bytes after the header
    uint32_t userWord;
    uint16_t sendType; // low 16 bits of SRRMessage::sendType
    char reserved[30];
};
static_assert(sizeof(SRRMessageHeader) == 64);
static_assert(offsetof(SRRMessageHeader, computerName) == 4);
static_assert(offsetof(SRRMessageHeader, processId) == 20);
static_assert(offsetof(SRRMessageHeader, length) == 24);
static_assert(offsetof(SRRMessageHeader, userWord) == 28);
static_assert(offsetof(SRRMessageHeader, sendType) == 32);
static_assert(offsetof(SRRMessageHeader, reserved) == 34);

constexpr uint32_t kSRRHeaderLength = 64;

// The header and the message's data in a new buffer of 64 + length bytes. The sender's
// computer name (cut to 15) and process id go in; with no sender, this computer's and
// this process's. The mailbox id never travels.
std::unique_ptr<char[]> BuildSRRMessage(const SRRMessage& message, const TaskAddress* sender, uint32_t& totalLength);

// Sets sendType, length and userWord, the sender's computer name and process id when
// asked (its mailbox id stays), and copies the data. The buffer must hold a whole
// message (see IsCompleteSRRMessage); the message's capacity must hold its length,
// else SRRErrorExc -1 and nothing is changed.
void ParseSRRMessage(const char* buffer, TaskAddress* sender, SRRMessage& message);

// True when the buffer begins with "SRR" and a NUL; the caller vouches for 4 bytes.
bool IsSRRMessage(const char* buffer);
// The same for a received frame: fewer than 4 bytes is no SRR message.
bool IsSRRMessage(const char* frame, size_t frameLength);
// Whether a received frame may be parsed: the magic, a whole header and every data
// byte the header claims.
bool IsCompleteSRRMessage(const char* frame, size_t frameLength);

// The header's data length (bytes 24-27); the buffer holds a whole header.
uint32_t SRRMessageDataLength(const char* buffer);
