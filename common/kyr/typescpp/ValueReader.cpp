/*
 * Decodes received bytes into typed values that live in an arena. DecodeValue supplies an arena
 * where the caller has none and calls DecodeStream, which locks the arena, runs ReadValueStream
 * and unifies some of the exceptions. The Read...Bytes functions turn the big-endian bytes of a
 * single value into numbers. The trace flag is the only changing state that decodings share; it is
 * read from the environment once before first use.
 */
#include "kyr/typescpp/ValueReader.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <mutex>
#include <vector>

#include <windows.h>

#include "kyr/typescpp/StreamReader.h"
#include "kyr/typescpp/ValueNibbleScanner.h"

using valuereader::Fail;

namespace
{

std::atomic<bool> g_trace{false};
std::once_flag g_initialized;

void EnsureInitialized()
{
    // A direct call of InitializeValueReader does not mark the once flag, so the first decoding or
    // trace query after it still reads the variable again.
    std::call_once(g_initialized, [] { InitializeValueReader(); });
}

} // namespace

int32_t DecodeStream(const uint8_t* bytes, uint32_t count, PICType*& result, RegisteredMemoryBlob* arena)
{
    EnsureInitialized();
    result = nullptr;
    // Every value of the stream goes into the arena; its lock is taken once.
    MemoryBlob::Hold hold(*arena);
    PICType* value = nullptr;
    int32_t status = 0;
    try {
        // The result is written only after this returns, so the caller sees null whenever an
        // exception leaves.
        status = valuereader::ReadValueStream(bytes, count, arena, g_trace.load(std::memory_order_relaxed), value);
    } catch (const PICType::Exceptions&) {
        // Listed ahead of the QOXmsg handler so that these pass unchanged. Bare PICErrors values
        // match neither handler and also pass through.
        throw;
    } catch (const QOXmsg& failure) {
        // A member check of a class outside the family still fails as the decoding.
        throw PICType::ParseError(failure.Text());
    }
    result = value;
    return status;
}

// On success with a null reference the caller receives the new arena and must keep it as long as
// the value, which lives inside it.
PICType* DecodeValue(const uint8_t* bytes, uint32_t count, RegisteredMemoryBlob*& arena)
{
    const bool own = arena == nullptr;
    if (own) {
        arena = new RegisteredMemoryBlob();
    }
    try {
        PICType* value = nullptr;
        const int32_t status = DecodeStream(bytes, count, value, arena);
        if (status != 0) {
            char* text = static_cast<char*>(arena->Allocate(512));
            std::snprintf(text, 512, "%d", status);
            throw PICType::ParseError(QOString(text));
        }
        return value;
    } catch (...) {
        // An arena passed in by the caller is kept, along with what was built in it. The lock
        // taken in DecodeStream is already released by unwinding when the delete runs.
        if (own) {
            delete arena;
            arena = nullptr;
        }
        throw;
    }
}

uint32_t ReadUnsignedBytes(uint32_t length, const uint8_t* address)
{
    if (length > 4) {
        Fail(PIC_ERR_VALUE_TOO_LONG);
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < length; ++i) {
        // Each step moves the earlier bytes up by eight bits: 01 02 gives 1, then 0x0102, which is
        // 258.
        value = (value << 8) | address[i];
    }
    return value;
}

int32_t ReadSignedBytes(uint32_t length, const uint8_t* address)
{
    if (length > 4) {
        Fail(PIC_ERR_VALUE_TOO_LONG);
    }
    // Returns before the sign test below, which reads the first byte.
    if (length == 0) {
        return 0;
    }
    // Starting from all ones extends the sign of short values: the single byte FE gives
    // 0xFFFFFFFE, which is -2. With four bytes the starting bits are shifted out completely.
    uint32_t value = (address[0] & 0x80u) != 0 ? 0xFFFFFFFFu : 0;
    for (uint32_t i = 0; i < length; ++i) {
        value = (value << 8) | address[i];
    }
    return static_cast<int32_t>(value);
}

FixedPoint ReadFixedPointBytes(uint32_t length, const uint8_t* address)
{
    if (length == 4) {
        const uint32_t low = ReadUnsignedBytes(4, address);
        // The high word repeats the sign of the low one, so 0xFFFFFFFE becomes the pair -1 and
        // 0xFFFFFFFE.
        return FixedPoint((low & 0x80000000u) != 0 ? -1 : 0, low);
    }
    if (length == 8) {
        const uint32_t high = ReadUnsignedBytes(4, address);
        return FixedPoint(static_cast<int32_t>(high), ReadUnsignedBytes(4, address + 4));
    }
    Fail(PIC_ERR_FIXED_LENGTH);
}

double ReadFloatBytes(uint32_t length, const uint8_t* address)
{
    if (length == 4) {
        return static_cast<double>(std::bit_cast<float>(ReadUnsignedBytes(4, address)));
    }
    if (length == 8) {
        // Held in 64 bits because shifting a 32-bit value by 32 is undefined.
        const uint64_t high = ReadUnsignedBytes(4, address);
        return std::bit_cast<double>((high << 32) | ReadUnsignedBytes(4, address + 4));
    }
    Fail(PIC_ERR_FLOAT_LENGTH);
}

void ThrowSyntaxError()
{
    throw PIC_ERR_SYNTAX;
}

void InitializeValueReader()
{
    bool on = false;
    // The size asked for first, so that a long value is still read.
    const DWORD needed = GetEnvironmentVariableA("YYDEBUG", nullptr, 0);
    // The size includes the terminating null, so 0 means the variable is not set and 1 that it is
    // empty; both leave the trace off.
    if (needed > 1) {
        std::vector<char> value(needed);
        if (GetEnvironmentVariableA("YYDEBUG", value.data(), needed) > 0) {
            on = value[0] == 'Y' || value[0] == 'y';
        }
    }
    // Relaxed order is enough, as no other data is published through this flag.
    g_trace.store(on, std::memory_order_relaxed);
}

bool ValueReaderTraceOn()
{
    EnsureInitialized();
    return g_trace.load(std::memory_order_relaxed);
}
