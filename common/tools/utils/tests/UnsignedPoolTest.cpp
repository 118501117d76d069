/*
 * Checks a pool of numbers kept as a bit vector, and the bit functions under it. A set bit marks a
 * number as unavailable: Allocate takes the lowest clear bit, lengthens the vector when none is
 * left and throws once the numbers run out, while Free clears the bit again. Bits below the pool's
 * minimum are set from the start, so they are not handed out but do count in BitVectorCount.
 */
#include "tools/utils/UnsignedPool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::string TextOf(const QOXmsg& e)
{
    return std::string(e.Text().View());
}

TEST(UnsignedPoolTest, SmallPoolGrowsBy128AndThenRunsOut)
{
    UnsignedPool pool(1, 10);
    EXPECT_EQ(pool.Bits().Length(), 4u);
    EXPECT_TRUE(pool.Bits().Test(0));
    for (uint32_t expected = 1; expected <= 3; ++expected) {
        EXPECT_EQ(pool.Allocate(), expected);
        EXPECT_EQ(pool.Bits().Length(), 4u);
    }
    // No clear bit is left among the first four, so the vector grows by 128 to 132 bits. That
    // passes the maximum, so 10 itself can still be handed out.
    for (uint32_t expected = 4; expected <= 10; ++expected) {
        EXPECT_EQ(pool.Allocate(), expected);
        EXPECT_EQ(pool.Bits().Length(), 132u);
    }
    try {
        pool.Allocate();
        FAIL() << "no exception";
    } catch (const UnsignedPool::NoBitsAvail& e) {
        // Exception texts print numbers in hexadecimal: a is 10.
        EXPECT_EQ(TextOf(e), "UnsignedPool::NoBitsAvail:  min: 1 max: a");
    }
    // Nothing changed: every number is still in use, the next call fails the same way.
    EXPECT_EQ(BitVectorCount(pool.Bits()), 11u);
    EXPECT_THROW(pool.Allocate(), UnsignedPool::Xmsg);
    for (uint32_t n = 1; n <= 10; ++n) {
        EXPECT_TRUE(pool.IsAllocated(n)) << n;
    }
}

TEST(UnsignedPoolTest, GrowthLandsOnTheMaximumWhichIsNeverHandedOut)
{
    UnsignedPool pool(1, 1000);
    EXPECT_EQ(pool.Allocate(), 1u);
    EXPECT_EQ(pool.Allocate(), 2u);
    EXPECT_EQ(pool.Allocate(), 3u);
    EXPECT_EQ(pool.Allocate(), 4u);
    // A length of 1000 covers bits 0 to 999, so number 1000 has no bit of its own.
    EXPECT_EQ(pool.Bits().Length(), 1000u);
    for (uint32_t expected = 5; expected <= 999; ++expected) {
        ASSERT_EQ(pool.Allocate(), expected);
    }
    EXPECT_THROW(pool.Allocate(), UnsignedPool::NoBitsAvail);
    EXPECT_FALSE(pool.IsAllocated(1000));
    EXPECT_EQ(pool.Bits().Length(), 1000u);
}

TEST(UnsignedPoolTest, FreedNumberIsHandedOutAgainFirst)
{
    UnsignedPool pool(1, 10);
    for (int i = 0; i < 5; ++i) {
        pool.Allocate();
    }
    pool.Free(2);
    EXPECT_FALSE(pool.IsAllocated(2));
    EXPECT_EQ(pool.Allocate(), 2u);
    // The order of freeing does not matter: the lowest clear bit wins, so 3 comes before 4, and
    // then 6 because 5 is still in use.
    pool.Free(4);
    pool.Free(3);
    EXPECT_EQ(pool.Allocate(), 3u);
    EXPECT_EQ(pool.Allocate(), 4u);
    EXPECT_EQ(pool.Allocate(), 6u);
}

TEST(UnsignedPoolTest, FreeRefusesNumbersNotInUse)
{
    struct Case
    {
        uint32_t number;
        const char* text;
    } const cases[] = {
        {2, "UnsignedPool::NoSuchBitAllocated bit: 2 min: 1 max: a"}, // freed twice
        {0, "UnsignedPool::NoSuchBitAllocated bit: 0 min: 1 max: a"}, // below the minimum
        {11, "UnsignedPool::NoSuchBitAllocated bit: b min: 1 max: a"}, // above the maximum
        {9, "UnsignedPool::NoSuchBitAllocated bit: 9 min: 1 max: a"}, // never handed out
        {0xFFFFFFFFu, "UnsignedPool::NoSuchBitAllocated bit: ffffffff min: 1 max: a"},
    };
    // Numbers 1 and 3 stay in use. Bit 0 is set as well, so a set bit alone is not enough for
    // Free; 9 lies past the four bits held so far.
    UnsignedPool pool(1, 10);
    pool.Allocate();
    pool.Allocate();
    pool.Allocate();
    pool.Free(2);
    for (const Case& c : cases) {
        try {
            pool.Free(c.number);
            ADD_FAILURE() << "no exception for " << c.number;
        } catch (const UnsignedPool::NoSuchBitAllocated& e) {
            EXPECT_EQ(TextOf(e), c.text);
        }
    }
    // The pool is unchanged.
    EXPECT_TRUE(pool.IsAllocated(1));
    EXPECT_TRUE(pool.IsAllocated(3));
    EXPECT_TRUE(pool.Bits().Test(0));
    EXPECT_EQ(BitVectorCount(pool.Bits()), 3u);
}

TEST(UnsignedPoolTest, FreshPoolHasNothingAllocated)
{
    UnsignedPool pool(5, 0xFFFF);
    EXPECT_FALSE(pool.IsAllocated(5));
    EXPECT_THROW(pool.Free(5), UnsignedPool::NoSuchBitAllocated);
    EXPECT_EQ(pool.Bits().Length(), 5u);
    EXPECT_EQ(BitVectorCount(pool.Bits()), 5u);
    EXPECT_EQ(pool.Allocate(), 5u);
    EXPECT_EQ(pool.Bits().Length(), 0xFFFFu);
}

TEST(UnsignedPoolTest, ExceptionsDeriveFromQOXmsg)
{
    UnsignedPool pool(3, 3);
    EXPECT_EQ(pool.Bits().Length(), 4u);
    EXPECT_EQ(pool.Allocate(), 3u);
    try {
        pool.Allocate();
        FAIL();
    } catch (const QOXmsg& e) {
        EXPECT_EQ(TextOf(e), "UnsignedPool::NoBitsAvail:  min: 3 max: 3");
    }
}

BitVector Filled(uint32_t length, uint32_t set)
{
    BitVector v(length);
    for (uint32_t i = 0; i < set; ++i) {
        v.Set(i);
    }
    return v;
}

TEST(BitVectorTest, FirstClear)
{
    // -1 means that no bit below the length is clear. The lengths fall on and around byte and
    // 64-bit boundaries; with 130 bits set, the answer lies in byte 16 at bit 2.
    struct Case
    {
        uint32_t length;
        uint32_t set; // bits 0 .. set - 1
        int64_t expected;
    } const cases[] = {
        {12, 11, 11}, {12, 12, -1}, {0, 0, -1},   {1, 0, 0},       {1, 1, -1},     {8, 8, -1},
        {9, 8, 8},    {64, 63, 63}, {65, 64, 64}, {200, 130, 130}, {200, 200, -1}, {72, 71, 71},
    };
    for (const Case& c : cases) {
        BitVector v = Filled(c.length, c.set);
        EXPECT_EQ(BitVectorFirstClear(v.Bytes(), v.Length()), c.expected) << c.length << "/" << c.set;
        EXPECT_EQ(BitVectorCount(v), c.set);
    }
    // Bits past the length do not count even when the byte holds them set.
    const uint8_t bytes[] = {0xFF, 0x0F};
    EXPECT_EQ(BitVectorFirstClear(bytes, 12), -1);
    EXPECT_EQ(BitVectorFirstClear(bytes, 13), 12);
    const uint8_t holes[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF};
    // 0xEF lacks bit 4, so the clear bit is 9 * 8 + 4 = 76; with length 76 it lies just outside.
    EXPECT_EQ(BitVectorFirstClear(holes, 80), 76);
    EXPECT_EQ(BitVectorFirstClear(holes, 76), -1);
}

TEST(BitVectorTest, ResizeClearsTheAddedBits)
{
    BitVector v(12);
    // Set the whole storage, including the four unused high bits of byte 1.
    v.Bytes()[0] = 0xFF;
    v.Bytes()[1] = 0xFF;
    EXPECT_EQ(BitVectorCount(v), 12u);
    BitVectorResize(v, 20);
    EXPECT_EQ(v.Length(), 20u);
    EXPECT_EQ(v.ByteCount(), 3u);
    // Bits 12 to 15 come into range with the new length, so their old ones must be cleared.
    EXPECT_EQ(v.Bytes()[1], 0x0F);
    EXPECT_EQ(v.Bytes()[2], 0x00);
    for (uint32_t i = 12; i < 20; ++i) {
        EXPECT_FALSE(v.Test(i)) << i;
    }
    EXPECT_EQ(BitVectorFirstClear(v.Bytes(), v.Length()), 12);

    // The steps build on each other: after shrinking to 5, growth to 16 must not bring back bits 5
    // to 15, and nothing survives length 0.
    struct Step
    {
        uint32_t length;
        uint32_t bytes;
        uint32_t count;
    } const steps[] = {{5, 1, 5}, {16, 2, 5}, {0, 0, 0}, {3, 1, 0}, {0xFFFFFu, 0x20000u, 0}};
    for (const Step& s : steps) {
        BitVectorResize(v, s.length);
        EXPECT_EQ(v.Length(), s.length);
        EXPECT_EQ(v.ByteCount(), s.bytes);
        EXPECT_EQ(BitVectorCount(v), s.count) << s.length;
    }
}

TEST(BitVectorTest, BitAtGivesByteAndMask)
{
    BitVector v(20);
    struct Case
    {
        uint32_t index;
        uint32_t byte;
        uint8_t mask;
    } const cases[] = {{0, 0, 0x01}, {7, 0, 0x80}, {8, 1, 0x01}, {13, 1, 0x20}, {19, 2, 0x08}};
    // Index 13 is byte 13 / 8 = 1 with mask 1 << 5 = 0x20.
    for (const Case& c : cases) {
        BitVectorBit bit = BitVectorBitAt(v, c.index);
        EXPECT_EQ(bit.byte, v.Bytes() + c.byte);
        EXPECT_EQ(bit.mask, c.mask);
    }
}

TEST(BitVectorDeathTest, BitAtPastTheLengthIsFatal)
{
    BitVector v(12);
    // Bit 12 would fit in the second storage byte, but the length decides. EXPECT_EXIT runs the
    // call in a child process, since it ends the process with code 1.
    EXPECT_EXIT(BitVectorBitAt(v, 12), testing::ExitedWithCode(1), "QEL RogueWave Fatal Error: ");
    BitVector empty;
    EXPECT_EXIT(empty.Test(0), testing::ExitedWithCode(1), "QEL RogueWave Fatal Error: ");
}

} // namespace
