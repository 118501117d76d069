// The nibble-stream reader: turns received bytes back into typed values in an arena, a
// Program when the stream starts with PROGRAM_KEY, otherwise the container of a
// results stream. Every decoding has its own state, so threads decode at once.
#pragma once

#include <cstdint>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICType.h"
#include "kyr/typescpp/ValueWriteBuffer.h"

// What the scanner read: the token number and, by token, its number (length, count,
// handle or method) and for a length the address of the value's bytes in the input.
struct ValueToken
{
    int32_t number;
    uint32_t value;
    const uint8_t* address;
};

// The next token of the input in the record's scanner mode (scanState 0 to 5); 0 at the
// end of the input. Throws the scanner's PICErrors; never reads past the end.
int32_t ScanToken(ValueWriteBuffer& input, ValueToken& token);

// Decodes the whole stream into the arena; 0 with the result set, or the status of a
// parse that gave up. Scanner and parser failures are thrown as bare PICErrors, member
// checks as PICType::Exceptions; values built before a failure stay in the arena.
int32_t DecodeStream(const uint8_t* bytes, uint32_t count, PICType*& result, RegisteredMemoryBlob* arena);

// DecodeStream into the referenced arena, or into a new one stored into the reference
// when it holds null; such an arena is destroyed again (and the reference reset) when
// decoding fails. A status other than 0 throws PICType::ParseError.
PICType* DecodeValue(const uint8_t* bytes, uint32_t count, RegisteredMemoryBlob*& arena);

// Up to 4 big-endian bytes (0 for none); more throw 8.
uint32_t ReadUnsignedBytes(uint32_t length, const uint8_t* address);
// The same, sign-extended from the first byte.
int32_t ReadSignedBytes(uint32_t length, const uint8_t* address);
// Length 4: the low word, the high word by its sign; length 8: high, then low; other
// lengths throw 22.
FixedPoint ReadFixedPointBytes(uint32_t length, const uint8_t* address);
// A big-endian float (length 4) or double (length 8); other lengths throw 21.
double ReadFloatBytes(uint32_t length, const uint8_t* address);

[[noreturn]] void ThrowSyntaxError();

// Reads YYDEBUG: a first character "Y" or "y" turns the step trace on standard output
// on, anything else off. Runs by itself before the first decoding; calling it again
// reads the variable again.
void InitializeValueReader();
bool ValueReaderTraceOn();
