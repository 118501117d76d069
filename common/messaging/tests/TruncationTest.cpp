// Every proper prefix of a valid message fails cleanly, announced lengths never turn
// into large allocations, and a real program survives the trip. This file holds the
// test program's counting operator new: it only records sizes and never fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>

#include "NodeMessageTestSupport.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picstmt.h"
#include "testing/StderrCapture.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

// Largest size asked of operator new since the last reset. Allocate only raises it, so a test that
// measures must set it to 0 first.
std::atomic<size_t> largestRequest{0};

void* Allocate(size_t size)
{
    // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
    // has stored one at least as large: with size 100 and seen 40, a rival 200 makes seen 200 and
    // stops it.
    size_t seen = largestRequest.load(std::memory_order_relaxed);
    while (size > seen && !largestRequest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, which would look like exhausted memory here, so an empty request
    // takes one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

} // namespace

void* operator new(size_t size)
{
    return Allocate(size);
}
void* operator new[](size_t size)
{
    return Allocate(size);
}
// Allocate reports failure by throwing, and an exception that leaves a noexcept function ends the
// program, so it is turned into null here.
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
// The delete forms all end in free because the new forms above get their memory from malloc; the
// sized ones have no use for the size.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

using namespace nmmtest;

namespace
{

const char* kHeader = "00 00 01 80 00 00 01 80 00 00 07 01 00 00 00";

struct ValidCase
{
    const char* name;
    Bytes payload;
    // Prefix lengths (of the whole message) that read successfully because the format
    // reads missing bytes as 0 there.
    std::vector<size_t> zeroReads;
};

// The announced length counts 4 bytes for the length field even when the field itself takes 2. The
// 16-byte poll payload gives 4 + 15 + 16 = 35, while the whole message is 33 bytes long.
Bytes MessageBytes(const Bytes& payload)
{
    const Bytes header = B(kHeader);
    const uint32_t length = static_cast<uint32_t>(4 + header.size() + payload.size());
    std::ostringstream os;
    WriteLength(os, length);
    return Cat({ToBytes(os.str()), header, payload});
}

std::vector<ValidCase> ValidCases()
{
    // The header ends at byte 17 of each message (2-byte length field, 15-byte header).
    return {
        {"poll", B("02 80 00 00 07 03 02 08 00 00 05 00 01 00 01 AB"), {}},
        {"poll 2-byte address", B("02 00 07 03 02 08 00 00 05 00 01 00 01 AB"), {}},
        {"pic request", B("01 00 00 07 00 05 03 02 00 0A 00 01 02 03 04 05 06 07 08 09"), {}},
        {"pic reply", B("01 00 00 06 00 00 05 03 02 00 04 A0 A1 A2 A3"), {}},
        {"pic echo reply", B("01 00 00 14 00 00 05 00 02 00 01 AA BB CC"), {}},
        {"time", B("01 10"), {}},
        {"channel", B("01 18"), {}},
        {"full time", B("01 11 00 00 00 01 00 00 07 D0"), {}},
        {"clear", B("01 12 80 00 00 05"), {}},
        {"clear 2-byte address", B("01 12 00 05"), {}},
        {"verbatim", B("01 01 00 00 00 03 AA BB CC"), {}},
        {"upgrade", B("01 02 00 00 00 01 FF"), {}},
        {"cttp", B("01 50 00 04 AA BB"), {}},
        {"password", B("01 1F 03 12 34"), {19}},
        {"response", B("01 FF 07 00"), {19, 20}},
        {"nested response", B("01 FF 00 FF 01 10"), {19, 20, 21, 22}},
        {"response nesting a poll", B("01 FF 00 FF 02 80 00 00 07 03 02 08 00 00 05 00 01 00 01 AB"), {19, 20, 21}},
    };
}

TEST(Truncation, EveryProperPrefixFailsCleanly)
{
    for (const ValidCase& c : ValidCases()) {
        const Bytes whole = MessageBytes(c.payload);
        VSIN_Message full;
        std::istringstream is(Str(whole));
        full.Read(is);
        Bytes expected = whole;
        // Both address forms can be read but the 4-byte one is written, so 00 07 comes back as 80
        // 00 00 07 and the expected bytes differ from the input.
        if (c.name == std::string("poll 2-byte address")) {
            expected = MessageBytes(B("02 80 00 00 07 03 02 08 00 00 05 00 01 00 01 AB"));
        } else if (c.name == std::string("clear 2-byte address")) {
            expected = MessageBytes(B("01 12 80 00 00 05"));
        }
        EXPECT_EQ(Hex(Written(full)), Hex(expected)) << c.name;

        // Prefix lengths count from the first byte of the length field: 0 is a stream with no
        // bytes, and 19 in the password case stops after 01 1F, just before the 03.
        for (size_t n = 0; n < whole.size(); ++n) {
            testing::StderrCapture quiet;
            std::istringstream prefix(Str(Bytes(whole.begin(), whole.begin() + static_cast<long>(n))));
            VSIN_Message m;
            const std::string outcome = Outcome([&] { m.Read(prefix); });
            const bool zeroRead = std::find(c.zeroReads.begin(), c.zeroReads.end(), n) != c.zeroReads.end();
            if (zeroRead) {
                EXPECT_EQ(outcome, "ok") << c.name << " prefix " << n;
                // After a short read that succeeds, the length must fit what was read, not what
                // was announced. The 2 makes up for the short length field, which counts as 4.
                EXPECT_EQ(m.GetLength(), Written(m).size() + 2) << c.name << " prefix " << n;
            } else {
                EXPECT_TRUE(outcome == "UnderflowStream" || outcome == "VSIN_MessageUndefined")
                    << c.name << " prefix " << n << ": " << outcome;
                // A failed read must not leave a partly filled payload behind in the message.
                EXPECT_EQ(m.Payload(), nullptr) << c.name << " prefix " << n;
            }
        }
    }
}

struct HugeCase
{
    const char* name;
    Bytes payload;
};

// Each payload announces a huge run but carries at most ten bytes of it. The reader has to run
// into the shortage without a single request above 1 MiB.
TEST(Truncation, AnnouncedLengthsDoNotAllocate)
{
    const HugeCase cases[] = {
        {"program 0x7FFFFFFF", B("01 00 00 05 00 01 FF FF FF FF 00 01 02 03 04 05 06 07 08 09")},
        {"result 0x7FFFFFFF", B("01 00 00 04 00 00 01 FF FF FF FF 00 01 02 03 04 05 06 07 08 09")},
        {"poll program", B("02 80 00 00 07 03 02 08 00 00 05 00 01 FF FF FF FF 00 01 02 03")},
        {"verbatim 4 GiB", B("01 01 FF FF FF FF 00 01 02 03 04 05 06 07 08 09")},
        {"upgrade 2 GiB", B("01 02 80 00 00 00 00 01 02 03")},
    };
    for (const HugeCase& c : cases) {
        const Bytes wire = MessageBytes(c.payload);
        // Reset after the wire bytes are built, so that only the stream and the read are measured.
        largestRequest = 0;
        std::istringstream is(Str(wire));
        VSIN_Message m;
        EXPECT_EQ(Outcome([&] { m.Read(is); }), "UnderflowStream") << c.name;
        EXPECT_LE(largestRequest.load(), size_t{1} << 20) << c.name;
        // Backs up the limit above: if these operators were not linked in, the value would stay 0
        // and the limit would hold without proving anything.
        EXPECT_GT(largestRequest.load(), 0u) << "the counting operator new is not in use";
    }
}

TEST(Truncation, LongRunsThatArriveAreReadWhole)
{
    // 200 KiB arrives in several growth steps and still reads back exactly.
    Bytes program(200 * 1024);
    // The low byte of i * 7 goes through all 256 values before it repeats, so a stretch left at
    // zero would show in the comparison.
    for (size_t i = 0; i < program.size(); ++i) {
        program[i] = static_cast<uint8_t>(i * 7);
    }
    PIC_Message pic;
    pic.SetActions(0x05);
    pic.SetProgram(program.data(), static_cast<uint32_t>(program.size()));
    const VSIN_Message m{VSIN_Header(), PollPIC_Message(VSIN_Address(3, 0, 0), 1, 1, 0, 0, pic)};
    const Bytes wire = Written(m);
    std::istringstream is(Str(wire));
    VSIN_Message back;
    back.Read(is);
    ASSERT_NE(back.GetPIC_Message(), nullptr);
    EXPECT_EQ(Bytes(back.GetPIC_Message()->GetProgram(), back.GetPIC_Message()->GetProgram() + program.size()),
              program);
    // This message is longer than 0x7FFF bytes, so its length field takes 4 bytes and the
    // announced length equals the size on the wire, without the 2 added for the short messages
    // above.
    EXPECT_EQ(back.GetLength(), wire.size());
}

TEST(ProgramRoundTrip, EncodedProgramCrossesTheMessage)
{
    // The program's nodes are placed in this blob, so it has to live until the final comparison
    // with the decoded value.
    RegisteredMemoryBlob blob;
    Program* program = new (&blob) Program(&blob);
    program->Append(new (&blob) Statement(
        0x2A, new (&blob) MethodInvocation(17, new (&blob) UnsignedType(0x12345678, &blob), &blob), &blob));
    uint8_t* encoded = nullptr;
    uint32_t length = 0;
    EncodeValue(*program, encoded, length, 0);
    ASSERT_NE(encoded, nullptr);

    PIC_Message pic;
    pic.SetActions(0x07);
    pic.SetPID(5);
    pic.SetFrequency(3);
    pic.SetPriority(2);
    pic.SetProgram(encoded, length);
    // The buffer is released before the message is built and written, so the test also depends on
    // SetProgram having taken its own copy. It is released with free, not delete.
    std::free(encoded);

    VSIN_Header header(0, VSIN_Header::Request | VSIN_Header::Nakable, VSIN_Address(1, 0, 1), VSIN_Address(7, 0, 0),
                       VSIN_Password(nullptr, "1234"));
    header.sessionId = SessionId;
    const VSIN_Message sent(header, PollPIC_Message(VSIN_Address(7, 0, 0), 0, 2, PollPIC_Message::AlterFreq, 0, pic));
    std::ostringstream os;
    sent.Write(os);

    std::istringstream is(os.str());
    VSIN_Message received;
    received.Read(is);
    EXPECT_EQ(received.GetHeader().sessionId, SessionId);
    EXPECT_EQ(received.GetPID(), 5);
    const PIC_Message* carried = received.GetPIC_Message();
    ASSERT_NE(carried, nullptr);
    // DecodeValue hands back the arena along with the value. The arena is deleted only after the
    // comparison, and decoded is not deleted separately.
    RegisteredMemoryBlob* arena = nullptr;
    PICType* decoded = DecodeValue(carried->GetProgram(), carried->GetProgramLength(), arena);
    ASSERT_NE(decoded, nullptr);
    EXPECT_TRUE(decoded->Equals(*program));
    delete arena;
}

} // namespace
