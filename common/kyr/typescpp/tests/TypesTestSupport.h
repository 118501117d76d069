// Shared helpers of the typed-value tests: a blob per test, encoding into a buffer,
// byte texts and exception texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/ValueWriteBuffer.h"
#include "tools/utils/MemoryBlob.h"

namespace typestest
{

class BlobTest : public ::testing::Test
{
protected:
    std::unique_ptr<RegisteredMemoryBlob> owner_ = std::make_unique<RegisteredMemoryBlob>();
    RegisteredMemoryBlob* blob_ = owner_.get();
};

// "62 12 34".
inline std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char cell[4];
    for (uint8_t b : bytes) {
        std::snprintf(cell, sizeof cell, "%02X", b);
        if (!text.empty()) {
            text += ' ';
        }
        text += cell;
    }
    return text;
}

// The value's WriteBinary into a buffer of the capacity.
inline std::vector<uint8_t> Encode(const PICType& value, size_t capacity = 4096)
{
    std::vector<uint8_t> area(capacity);
    ValueWriteBuffer buffer;
    InitValueWriteBuffer(buffer, area.data(), area.size());
    value.WriteBinary(buffer);
    EXPECT_FALSE(buffer.half) << "encoding ended in the middle of a byte";
    area.resize(buffer.Length());
    return area;
}

inline std::string EncodeHex(const PICType& value)
{
    return Hex(Encode(value));
}

// The text of the exception E that f throws; a failure when it throws nothing.
template <class E, class F>
std::string TextOf(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return std::string(e.Text().View());
    }
    ADD_FAILURE() << "no exception";
    return {};
}

// The PICErrors number that f throws, or 0.
template <class F>
int ErrorOf(F&& f)
{
    try {
        f();
    } catch (PICErrors error) {
        return error;
    }
    return 0;
}

// PrintIndented on a stream with the given std flags and precision.
inline std::string Printed(const PICType& value, std::ios_base::fmtflags flags, int precision,
                           const char* indent = "\n\t")
{
    std::ostringstream os;
    os.flags(flags);
    os.precision(precision);
    value.PrintIndented(os, indent);
    return os.str();
}

} // namespace typestest
