/*
 * Checks that the streams behind ScratchInput and ScratchOutput carry nothing from one use into
 * the next. The tests let a wrapper go out of scope with its stream failed, reformatted or filled,
 * then construct another and look for leftovers. The nesting test instead holds many wrappers
 * alive at once and checks that their contents stay apart.
 */
#include "meterbridge/xl/ScratchStream.h"

#include <cstring>
#include <iomanip>
#include <string>

#include <gtest/gtest.h>

namespace
{

std::string Text(const ScratchOutput& out)
{
    return std::string(reinterpret_cast<const char*>(out.Data()), out.Size());
}

TEST(ScratchStream, AKeptInputStartsCleanAfterAUseThatFailed)
{
    const uint8_t first[] = {1, 2};
    {
        ScratchInput in(first, sizeof first);
        char bytes[4];
        in.Stream().read(bytes, sizeof bytes);
        EXPECT_EQ(in.Stream().gcount(), 2);
        EXPECT_TRUE(in.Stream().fail());
        // The short read has left eofbit and failbit set. A mask of badbit alone matches neither,
        // so this call does not throw.
        in.Stream().exceptions(std::ios_base::badbit);
        in.Stream().setf(std::ios_base::hex, std::ios_base::basefield);
    }
    // With hex left over from the first use, "10" would read as 16. Extraction stops at the space,
    // so the read takes the space and the 7 and ends exactly at the last byte, which leaves the
    // stream good.
    const uint8_t second[] = {'1', '0', ' ', 7};
    ScratchInput in(second, sizeof second);
    int number = 0;
    in.Stream() >> number;
    EXPECT_EQ(number, 10) << "decimal again";
    char rest[2] = {};
    in.Stream().read(rest, 2);
    EXPECT_TRUE(in.Stream().good());
    EXPECT_EQ(rest[1], 7);
    EXPECT_EQ(in.Stream().exceptions(), std::ios_base::goodbit);
}

TEST(ScratchStream, NestedUsesHaveStreamsOfTheirOwnBeyondTheKeptOnes)
{
    const uint8_t bytes[] = {'a', 'b'};
    ScratchOutput outer;
    outer.Stream() << "outer";
    {
        ScratchOutput inner[6];
        // The last input starts one byte later, so 'b' is expected at index 5 alone.
        ScratchInput input[6] = {{bytes, 1}, {bytes, 1}, {bytes, 1}, {bytes, 1}, {bytes, 1}, {bytes + 1, 1}};
        for (size_t i = 0; i < 6; ++i) {
            inner[i].Stream() << i;
            EXPECT_NE(&inner[i].Stream(), &outer.Stream());
            EXPECT_EQ(input[i].Stream().get(), i == 5 ? 'b' : 'a');
        }
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(Text(inner[i]), std::to_string(i));
        }
    }
    outer.Stream() << '!';
    EXPECT_EQ(Text(outer), "outer!");
}

TEST(ScratchStream, AKeptOutputHoldsOnlyWhatItsOwnUseWrote)
{
    const std::string large(100000, 'x');
    {
        ScratchOutput out;
        out.Stream() << std::setw(8) << std::setfill('0') << 1;
        out.Stream().write(large.data(), static_cast<std::streamsize>(large.size()));
        out.Stream().put('y');
        EXPECT_EQ(out.Size(), 8 + large.size() + 1);
        EXPECT_EQ(Text(out).substr(0, 9), "00000001x");
        EXPECT_EQ(Text(out).back(), 'y');
    }
    ScratchOutput out;
    EXPECT_EQ(out.Size(), 0u);
    // The fill character is sticky while the width is not. A '0' kept from the first use would
    // give "005z" here.
    out.Stream() << std::setw(3) << 5 << 'z';
    EXPECT_EQ(Text(out), "  5z");
}

} // namespace
