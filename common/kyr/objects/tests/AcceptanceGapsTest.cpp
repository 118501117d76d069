// A register without a value text answers with the "not available" exception; its wire
// form is what other nodes compare against.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/ValueWriter.h"

namespace
{

std::vector<uint8_t> Encoded(const PICType& value)
{
    uint8_t* block = nullptr;
    uint32_t length = 0;
    EncodeValue(value, block, length, 0);
    std::vector<uint8_t> bytes(block, block + length);
    std::free(block);
    return bytes;
}

TEST(RegisterValueGaps, NoValueTextIsCodeFiveWithVoidAndAnEmptyMessage)
{
    RegisteredMemoryBlob arena;
    RegisterObj reg(0x30, 23, 5, "R");
    const auto* none = dynamic_cast<const ExceptionType*>(reg.MakeValue(&arena));
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(5u, none->Code()->AsUnsigned());
    EXPECT_NE(nullptr, dynamic_cast<const VoidType*>(none->Value()));
    const auto* message = dynamic_cast<const Char08Array*>(none->Message());
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(0u, message->Count());

    const std::vector<uint8_t> expected = {0x77, 0x61, 0x05, 0xF8, 0xFA, 0x00, 0xF3};
    EXPECT_EQ(expected, Encoded(*none));

    // The same value made directly, as the calculation modules make "not available".
    const auto* direct = new (&arena) ExceptionType(5, *new (&arena) VoidType(&arena), &arena);
    EXPECT_TRUE(none->Equals(*direct));
}

} // namespace
