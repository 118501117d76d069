// The text form of typed values: the member printer every multi-line print goes
// through, the stream operator, and the functions that make text values in a blob.
#pragma once

#include <cstddef>
#include <ostream>

#include "kyr/typescpp/PICType.h"
#include "kyr/typescpp/picarry.h"

// Composite values print with their structure name and braces: every value whose
// structure name is neither "noname" nor "string".
bool IsCompositeValue(const PICType& value);

// Writes the value at the indentation (which begins with a newline); a null value
// writes nothing. Adds show-base to the stream's flags.
void PrintValue(std::ostream& os, const PICType* value, const char* indent);

// PrintValue with "\n\t"; the stream's flags are as before afterwards.
std::ostream& operator<<(std::ostream& os, const PICType& value);
// Exactly operator<<; a null value prints nothing.
std::ostream& PrintValueToStream(std::ostream& os, const PICType* value);

// A Char08Array holding the text and a counted terminating zero.
Char08Array* MakeStringValue(RegisteredMemoryBlob* blob, const QOString& text);
// The string and its terminating zero copied into the blob.
char* DuplicateStringInBlob(RegisteredMemoryBlob* blob, const char* text);

// An indentation one tab deeper; indentation strings hold at most 255 characters.
class PICIndent
{
public:
    explicit PICIndent(const char* indent);
    const char* c_str() const noexcept { return text_; }
    operator const char*() const noexcept { return text_; }

private:
    static constexpr size_t kMax = 255;
    char text_[kMax + 1];
};
