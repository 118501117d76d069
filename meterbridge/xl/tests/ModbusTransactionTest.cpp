/*
 * Checks how ModbusTransaction packs register requests into packets, decodes replies into
 * per-request responses, and writes trace lines. A test builds a Config, turns it into a fresh
 * transaction, adds requests, then compares the packets as hex text or feeds in a hand-written
 * reply and looks at each request's response. Packing rules are table-driven: a PackingCase holds
 * the steps to replay and the packets expected from them. Replies refer to packets by index, so
 * the requests must be added before anything is decoded. Refusals are compared by their exact
 * message text.
 */
#include "meterbridge/xl/ModbusTransaction.h"

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/DebugOutputCapture.h"
#include "tools/utils/QOXmsg.h"

namespace
{

using XL::ResponseStatus;
using XLKYR::ModbusResponse;
using XLKYR::ModbusTransaction;
using Bytes = std::vector<uint8_t>;
using Item = TransactionConfig::RegisterItem;

// The host's transaction: it names the device.
class HostTransaction : public XL::Transaction
{
public:
    HostTransaction() : XL::Transaction(nullptr) {}
    // The 7 comes back as the second field of the trace lines, as in "TXMOD:7:TX:", so changing it
    // breaks the Traces tests.
    uint16_t DeviceID() override { return 7; }
};

struct Config
{
    // Not explicit, and ordered so that short brace lists work: {10} sets just the register limit,
    // {0, true, true} turns on scattered reads.
    Config(uint16_t maxRegisters_ = 0, bool multiplePreset_ = true, bool scattered_ = false, uint32_t flags_ = 0,
           std::vector<Item> invalid_ = {}, std::vector<Item> blocks_ = {})
        : maxRegisters(maxRegisters_), multiplePreset(multiplePreset_), scattered(scattered_), flags(flags_),
          invalid(std::move(invalid_)), blocks(std::move(blocks_))
    {
    }

    // 0 sets no limit of its own, and a case below then reads 100 registers in one packet. With
    // 10, reads of 6 at offsets 0 and 6 stay apart because together they need 12, yet a single
    // request for 20 still goes out whole.
    uint16_t maxRegisters;
    // Chooses the write function: a one-register write uses 0x10 when true and 0x06 when false,
    // and a single coil then uses 0x05.
    bool multiplePreset;
    // When true, plain reads go out as function 0x64 with a list of single addresses instead of a
    // start and a count.
    bool scattered;
    // The trace tests pass 3 to get packet lines and a register dump, and 2 where they look at
    // received replies alone.
    uint32_t flags;
    // Offsets a read must not span. With {4, 5, 2}, reads at offsets 0 to 3 and 9 become two
    // packets, where otherwise one packet would cover 0 to 9.
    std::vector<Item> invalid;
    // Blocks that are read whole. With {100, 109, 10}, a request for any part of offsets 100 to
    // 109 produces a read of ten registers from offset 100.
    std::vector<Item> blocks;
};

IRefPtr<TransactionConfig> MakeConfig(const Config& c)
{
    IRefPtr<TransactionConfig> config(new TransactionConfig);
    config->MaxRequestRegisters = c.maxRegisters;
    config->MultiplePresetSupported = c.multiplePreset;
    config->ScatteredReadSupported = c.scattered;
    config->DiagnosticFlags = c.flags;
    config->invalidAddressRanges = c.invalid;
    config->datasetAddressBlocks = c.blocks;
    return config;
}

IRefPtr<ModbusTransaction> MakeTransaction(const Config& c = {})
{
    return IRefPtr<ModbusTransaction>(new ModbusTransaction(new HostTransaction, MakeConfig(c)));
}

// Pairs are lower case with one space between them and none at the end, so expected strings must
// be written the same way. A zero length gives an empty string without touching the pointer.
std::string Hex(const uint8_t* bytes, uint32_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint32_t i = 0; i < length; ++i) {
        if (i != 0) {
            text += ' ';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// BuildPacket hands over an array that the caller must release with delete[], which happens here
// once its bytes are copied to text. Building also emits the trace lines for sent packets, which
// the Traces tests rely on.
std::vector<std::string> Packets(ModbusTransaction& transaction)
{
    std::vector<std::string> packets;
    for (uint32_t i = 0; i < transaction.PacketCount(); ++i) {
        uint8_t* packet = nullptr;
        uint32_t length = 0;
        EXPECT_TRUE(transaction.BuildPacket(i, packet, length));
        packets.push_back(Hex(packet, length));
        delete[] packet;
    }
    return packets;
}

// Catches QOXmsg alone; another exception type escapes and fails the test. The fallback text lets
// a missing throw show up as an ordinary string mismatch.
std::string ThrownText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const QOXmsg& e) {
        return e.Text().Data();
    }
    return "(nothing thrown)";
}

// One request as a packing step: a read, a write of one value, or a file record.
struct Step
{
    // The value and format are used by 'W' steps alone, so the other kinds leave them at their
    // defaults.
    Step(char kind_, const char* address_, uint16_t count_, double value_ = 0, uint32_t format_ = 0)
        : kind(kind_), address(address_), count(count_), value(value_), format(format_)
    {
    }

    char kind; // 'R' read, 'C' contiguous-only read, 'W' write, 'F' file record
    const char* address;
    // Registers for reads and writes, or the record length for 'F', which goes out as the last two
    // bytes of its packet.
    uint16_t count;
    double value;
    uint32_t format;
};

struct PackingCase
{
    PackingCase(const char* name_, Config config_, std::vector<Step> steps_, std::vector<std::string> packets_,
                bool closed_ = false)
        : name(name_), config(std::move(config_)), steps(std::move(steps_)), packets(std::move(packets_)),
          closed(closed_)
    {
    }

    // Becomes part of the gtest test name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    Config config;
    std::vector<Step> steps;
    // Expected packets in index order. An empty list means that the requests were accepted but no
    // packet came of them, as for a word index past the end of its block.
    std::vector<std::string> packets;
    // Whether the transaction ends up closed, which in this table happens in the cases that
    // contain a write.
    bool closed;
};

// gtest finds this by argument-dependent lookup and prints the name on failure; without it the
// case would be shown as raw bytes.
void PrintTo(const PackingCase& c, std::ostream* os)
{
    *os << c.name;
}

class Packing : public ::testing::TestWithParam<PackingCase>
{
};

void Add(ModbusTransaction& transaction, const Step& step)
{
    switch (step.kind) {
    case 'R':
        transaction.AddReadRequest(step.address, 0, step.count, 0xFFFF);
        break;
    case 'C':
        // The true argument keeps the request out of scattered reads even when the configuration
        // allows them: offsets 0 to 1 and 99 then share one function 3 read of 0x64 registers, gap
        // included.
        transaction.AddRequest(
            IRefPtr<XL::Request>(transaction.CreateReadRequest(step.address, 0, step.count, 0xFFFF, false, 0)), true);
        break;
    case 'W':
        transaction.AddScaledWriteRequest(step.address, step.format, step.count, 0xFFFF, false, step.value);
        break;
    case 'F':
        // File 4 and record 1 are fixed; they appear as "00 04 00 01" in the expected packet.
        transaction.AddSpecialRequest(4, 1, step.count);
        break;
    }
}

TEST_P(Packing, BuildsThePackets)
{
    const PackingCase& c = GetParam();
    IRefPtr<ModbusTransaction> transaction = MakeTransaction(c.config);
    for (const Step& step : c.steps) {
        Add(*transaction, step);
    }
    EXPECT_EQ(Packets(*transaction), c.packets);
    EXPECT_EQ(transaction->IsClosed(), c.closed);
    // Requests are counted even when they share a packet or get none, so this compares with the
    // steps and not with the packets.
    EXPECT_EQ(transaction->RequestCount(), c.steps.size());
}

// A read packet is the function, a two-byte offset and a two-byte count, so "03 00 00 00 0a" reads
// ten holding registers from offset 0. In ClosedAtLimit the first read fills the limit of 10; the
// next one, at offset 4, is still served by that packet, but the one after it, at offset 2, gets a
// packet of its own although the first covers it. Different tables or parameter prefixes never
// share a packet in these cases.
const PackingCase kPackingCases[] = {
    {"OnePdu", {}, {{'R', "400001", 2}, {'R', "400003", 2}, {'R', "400010", 1}}, {"03 00 00 00 0a"}},
    {"InvalidRangeSplits",
     {0, true, false, 0, {{4, 5, 2}}},
     {{'R', "400001", 2}, {'R', "400003", 2}, {'R', "400010", 1}},
     {"03 00 00 00 04", "03 00 09 00 01"}},
    {"Limit10", {10}, {{'R', "400001", 6}, {'R', "400007", 6}}, {"03 00 00 00 06", "03 00 06 00 06"}},
    {"GrowsDownward", {}, {{'R', "400010", 1}, {'R', "400001", 2}}, {"03 00 00 00 0a"}},
    {"LimitDoesNotCutOneRequest",
     {10},
     {{'R', "400001", 20}, {'R', "400021", 1}},
     {"03 00 00 00 14", "03 00 14 00 01"}},
    {"ClosedAtLimit",
     {10},
     {{'R', "400001", 10}, {'R', "400005", 1}, {'R', "400003", 1}},
     {"03 00 00 00 0a", "03 00 02 00 01"}},
    {"TablesApart",
     {},
     {{'R', "000001", 3}, {'R', "100001", 1}, {'R', "300001", 1}, {'R', "400001", 1}},
     {"01 00 00 00 03", "02 00 00 00 01", "04 00 00 00 01", "03 00 00 00 01"}},
    {"ParametersApart", {}, {{'R', "3:400001", 1}, {'R', "400002", 1}}, {"03 00 00 00 01", "03 00 01 00 01"}},
    {"ContiguousOnlyWithScattered", {0, true, true}, {{'C', "400001", 2}, {'C', "400100", 1}}, {"03 00 00 00 64"}},
    {"ScatteredCoveredByPlainRead", {0, true, true}, {{'C', "400001", 4}, {'R', "400002", 2}}, {"03 00 00 00 04"}},
    {"WriteCloses",
     {},
     {{'R', "400001", 1}, {'W', "400002", 1, 7}},
     {"03 00 00 00 01", "10 00 01 00 01 02 00 07"},
     true},
    {"WriteWithoutMultiplePreset", {0, false}, {{'W', "400002", 1, 7}}, {"06 00 01 00 07"}, true},
    {"CoilWriteWithoutMultiplePreset", {0, false}, {{'W', "000003", 1, 1}}, {"05 00 02 ff 00"}, true},
    {"TwoRegisterWrite", {}, {{'W', "400002", 2, 65538, 4}}, {"10 00 01 00 02 04 00 01 00 02"}, true},
    {"DatasetWordIndex", {0, true, false, 0, {}, {{100, 109, 10}}}, {{'R', "400101p2", 1}}, {"03 00 64 00 0a"}},
    {"DatasetWordIndexPastBlock", {0, true, false, 0, {}, {{100, 109, 10}}}, {{'R', "400101p12", 1}}, {}},
    {"DatasetByRange",
     {0, true, false, 0, {}, {{100, 109, 10}}},
     {{'R', "400103", 2}, {'R', "400101", 1}},
     {"03 00 64 00 0a"}},
    {"DatasetWithoutBlock", {}, {{'R', "400101p2", 1}}, {}},
    {"FileRecord", {}, {{'F', "", 10}}, {"14 07 06 00 04 00 01 00 0a"}},
};

// Replaces gtest's default numeric suffix, so a failing case can be found in the table by name.
std::string PackingName(const ::testing::TestParamInfo<PackingCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Packing, ::testing::ValuesIn(kPackingCases), PackingName);

TEST(ModbusTransaction, ScatteredReadsShareAddressesAndRollOverAt100)
{
    IRefPtr<ModbusTransaction> transaction = MakeTransaction({0, true, true});
    transaction->AddReadRequest("400001", 0, 2, 0xFFFF);
    transaction->AddReadRequest("400100", 0, 1, 0xFFFF);
    transaction->AddReadRequest("400001", 0, 1, 0xFFFF);
    ASSERT_EQ(transaction->PacketCount(), 1u);
    // The transmission number is held in the table field of a scattered PDU. It is read back here
    // because the test does not fix its starting value.
    const uint8_t first = uint8_t(transaction->Message(0).pdu.table);
    const std::string tt = Hex(&first, 1);
    // Offsets 0, 1 and 99 are listed once each, as the third request reuses the first one's
    // address. The byte count 8 is two header bytes plus three addresses of two bytes.
    EXPECT_EQ(Packets(*transaction), std::vector<std::string>{"64 08 04 " + tt + " 00 00 00 01 00 63"});

    // Three addresses plus 98 make 101, one more than a scattered packet holds. The first 97 fill
    // packet 0, and the last, offset 200 + 97 = 297, opens packet 1.
    transaction->AddReadRequest("400201", 0, 98, 0xFFFF);
    ASSERT_EQ(transaction->PacketCount(), 2u);
    EXPECT_EQ(transaction->Message(0).pdu.count, 100);
    EXPECT_EQ(transaction->Message(1).pdu.count, 1);
    EXPECT_EQ(transaction->Message(1).values[0], 200 + 97);
    // The number is a single byte on the wire, so 255 is followed by 0.
    EXPECT_EQ(transaction->Message(1).pdu.table, (first + 1) % 256);
}

TEST(ModbusTransaction, ScatteredLimitFromTheConfiguration)
{
    IRefPtr<ModbusTransaction> transaction = MakeTransaction({3, true, true});
    // Unlike a contiguous read, one scattered request may be cut: its four addresses go out as
    // three and one.
    transaction->AddReadRequest("400011", 0, 4, 0xFFFF);
    ASSERT_EQ(transaction->PacketCount(), 2u);
    EXPECT_EQ(transaction->Message(0).pdu.count, 3);
    EXPECT_EQ(transaction->Message(1).pdu.count, 1);
}

TEST(ModbusTransaction, AddressPrefixesAndSuffixes)
{
    IRefPtr<ModbusTransaction> transaction = MakeTransaction();
    IRefPtr<XLKYR::ModbusRequest> request = transaction->CreateReadRequest("3:400001", 0, 1, 0xFFFF, false, 0);
    EXPECT_EQ(request->packetParameter, 3u);
    EXPECT_EQ(request->table, 4);
    EXPECT_EQ(request->offset, 0);
    // -1 marks an address without a "p" suffix, which keeps it distinct from word index 0.
    EXPECT_EQ(request->blockWordIndex, -1);
    transaction->AddRequest(IRefPtr<XL::Request>(request));
    EXPECT_EQ(transaction->PacketParameter(0), 3u);

    // Leading space, a plus sign and a capital P are all accepted. Register 400101 becomes offset
    // 100 because register numbers start at 1.
    request = transaction->CreateReadRequest(" +12:400101P2", 0, 1, 0xFFFF, false, 0);
    EXPECT_EQ(request->packetParameter, 12u);
    EXPECT_EQ(request->offset, 100);
    EXPECT_EQ(request->blockWordIndex, 2);

    // In turn: a prefix that is not a number, one above 32767, a negative one, one too large for
    // 32 bits, register 0, register 65537, a prefix without an address, and an empty string.
    const char* refused[] = {"x:400001", "32768:400001", "-1:400001", "99999999999:400001",
                             "400000",   "465537",       "3:",        ""};
    for (const char* address : refused) {
        EXPECT_EQ(ThrownText([&] { transaction->CreateReadRequest(address, 0, 1, 0xFFFF, false, 0); }),
                  std::string("Invalid Modbus Register Address '") + address + "'");
    }
    // The highest prefix and the highest register are both still valid, which pins the limits from
    // the accepted side.
    EXPECT_EQ(transaction->CreateReadRequest("32767:465536", 0, 1, 0xFFFF, false, 0)->offset, 65535);
}

TEST(ModbusTransaction, RefusedRequestsAndIndexes)
{
    IRefPtr<ModbusTransaction> transaction = MakeTransaction();
    EXPECT_EQ(ThrownText([&] { transaction->AddRequest(IRefPtr<XL::Request>(new XL::Request)); }),
              "Not a Modbus request");
    EXPECT_EQ(ThrownText([&] { transaction->AddScaledWriteRequest("400001", 30, 1, 0xFFFF, false, 1); }),
              "Unsupported Modbus conversion");
    // Neither refused request left anything behind in the transaction, so index 0 is still out of
    // range for the two calls that follow.
    EXPECT_EQ(transaction->PacketCount(), 0u);
    EXPECT_EQ(ThrownText([&] {
                  uint8_t* packet = nullptr;
                  uint32_t length = 0;
                  transaction->BuildPacket(0, packet, length);
              }),
              "Invalid Modbus transaction index");
    EXPECT_EQ(ThrownText([&] { transaction->DecodeResponse(0, XL::ResponseOkay, nullptr, 0); }),
              "Invalid Modbus transaction index");
    // A write to input registers has no function.
    transaction->AddScaledWriteRequest("300001", 0, 1, 0xFFFF, false, 1);
    // Deliberately stale outputs: they show that a failed build resets both, so a caller that
    // cleans up after the exception does not delete a leftover pointer. The fake address is never
    // dereferenced.
    uint8_t* packet = reinterpret_cast<uint8_t*>(1);
    uint32_t length = 99;
    EXPECT_EQ(ThrownText([&] { transaction->BuildPacket(0, packet, length); }), "Could not build Modbus packet");
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(length, 0u);
}

// Null both when the request has no response yet and when the response is of another type.
const ModbusResponse* ResponseOf(ModbusTransaction& transaction, uint32_t i)
{
    return dynamic_cast<const ModbusResponse*>(transaction.GetResponse(i));
}

void Decode(ModbusTransaction& transaction, uint32_t index, const Bytes& reply,
            ResponseStatus status = XL::ResponseOkay)
{
    // An empty reply is passed as a null pointer with length 0, the form a timeout takes in these
    // tests.
    transaction.DecodeResponse(index, status, reply.empty() ? nullptr : reply.data(), uint32_t(reply.size()));
}

TEST(DecodeResponse, ValuesFromTheReplyWords)
{
    IRefPtr<ModbusTransaction> transaction = MakeTransaction();
    transaction->AddReadRequest("400001", 0, 1, 0xFFFF);
    transaction->AddReadRequest("400002", 4, 2, 0xFFFFFFFF); // U32-4321
    // The last two arguments turn on the not-available check and give its marker, so a reply word
    // of 0xFFFF is reported as missing and not as 65535.
    transaction->AddRequest(IRefPtr<XL::Request>(transaction->CreateReadRequest("400004", 0, 1, 0xFFFF, true, 0xFFFF)));
    transaction->AddRequest(
        IRefPtr<XL::Request>(transaction->CreateReadRequest("400005", 34, 2, 0xFFFFFFFF, false, 0)));
    ASSERT_EQ(Packets(*transaction), std::vector<std::string>{"03 00 00 00 06"});
    // The four requests share offsets 0 to 5, hence 0x0C bytes. Word 0 is 0x002A = 42, words 1 and
    // 2 give 1 * 65536 + 2 = 65538, word 3 is the not-available marker, and words 4 and 5 hold
    // text.
    Decode(*transaction, 0, {0x03, 0x0C, 0x00, 0x2A, 0x00, 0x01, 0x00, 0x02, 0xFF, 0xFF, 'H', 'i', ' ', '\0'});
    const ModbusResponse* r0 = ResponseOf(*transaction, 0);
    const ModbusResponse* r1 = ResponseOf(*transaction, 1);
    const ModbusResponse* r2 = ResponseOf(*transaction, 2);
    const ModbusResponse* r3 = ResponseOf(*transaction, 3);
    ASSERT_TRUE(r0 && r1 && r2 && r3);
    EXPECT_EQ(r0->status, XL::ResponseOkay);
    EXPECT_EQ(r0->modbusStatus, 0);
    EXPECT_EQ(r0->number, 42);
    EXPECT_EQ(r1->number, 65538);
    EXPECT_EQ(r2->modbusStatus, ModbusResponse::kNotAvailable);
    EXPECT_EQ(r2->number, -1);
    EXPECT_EQ(r3->valueKind, 1u);
    // The raw text keeps all four bytes, while GetText drops the trailing space and NUL. The
    // explicit length is needed because the literal contains a NUL.
    EXPECT_EQ(std::string(r3->GetRawText().View()), std::string("Hi \0", 4));
    EXPECT_STREQ(r3->GetText().Data(), "Hi");
    // Text words are combined low byte first: 'H' is 0x48 and 'i' is 0x69, giving 0x6948 = 26952.
    EXPECT_EQ(r3->GetValue(0), double('H' | 'i' << 8));
    EXPECT_EQ(ThrownText([&] { r3->GetValue(2); }), "Bad index range");
}

TEST(DecodeResponse, FailuresAndExceptions)
{
    struct Case
    {
        const char* name;
        Bytes reply;
        ResponseStatus status;
        const char* thrown; // null: answered with modbusStatus and status
        // Failures are reported as -65536 plus the exception code: code 2 gives -65534, while a
        // timeout or an exception without a code gives -65536.
        int32_t modbusStatus;
        ResponseStatus responseStatus;
    };
    // 0x83 is function 3 with the high bit set, which marks an exception reply. A transport status
    // other than okay decides the outcome before the bytes do, so BadPacket is answered although
    // its reply holds a function code. CouldNotDecode announces five data bytes but carries two.
    const Case cases[] = {
        {"NoFunctionCode", {}, XL::ResponseOkay, "Invalid Modbus response - No Function Code", 0, XL::ResponseOkay},
        {"Exception", {0x83, 0x02}, XL::ResponseOkay, nullptr, -65534, XL::ResponseOkay},
        {"LoneException", {0x83}, XL::ResponseOkay, nullptr, -65536, XL::ResponseOkay},
        {"Timeout", {}, XL::ResponseTimeout, nullptr, -65536, XL::ResponseTimeout},
        {"BadPacket", {0x03}, XL::ResponseBadPacket, nullptr, -65536, XL::ResponseBadPacket},
        {"FunctionMismatch",
         {0x04, 0x02, 0x00, 0x01},
         XL::ResponseOkay,
         "Mismatched Modbus function class",
         0,
         XL::ResponseOkay},
        {"WriteReplyToRead",
         {0x10, 0x00, 0x00, 0x00, 0x01},
         XL::ResponseOkay,
         "Mismatched Modbus function class",
         0,
         XL::ResponseOkay},
        {"UnsupportedFunction",
         {0x07, 0x00},
         XL::ResponseOkay,
         "Modbus Function Code is not supported",
         0,
         XL::ResponseOkay},
        {"CouldNotDecode",
         {0x03, 0x05, 0x00, 0x01},
         XL::ResponseOkay,
         "Invalid Modbus response - Could not decode. Response: (4) 03 05 00 01 ",
         0,
         XL::ResponseOkay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of 2 forces the two reads into separate packets, so decoding packet 0 can show
        // what happens to the request in packet 1.
        IRefPtr<ModbusTransaction> transaction = MakeTransaction({2});
        transaction->AddReadRequest("400001", 0, 2, 0xFFFF);
        transaction->AddReadRequest("400011", 0, 1, 0xFFFF);
        ASSERT_EQ(transaction->PacketCount(), 2u);
        if (c.thrown != nullptr) {
            EXPECT_EQ(ThrownText([&] { Decode(*transaction, 0, c.reply, c.status); }), c.thrown);
            // A reply that throws leaves its request without a response.
            EXPECT_FALSE(transaction->GetResponse(0));
            continue;
        }
        Decode(*transaction, 0, c.reply, c.status);
        // Requests of packets not yet exchanged are answered too.
        for (uint32_t i = 0; i < 2; ++i) {
            const ModbusResponse* response = ResponseOf(*transaction, i);
            ASSERT_NE(response, nullptr) << i;
            EXPECT_EQ(response->modbusStatus, c.modbusStatus);
            EXPECT_EQ(response->status, c.responseStatus);
        }
    }
}

TEST(DecodeResponse, ReplyDumpBreaksLinesAfterEvery32Bytes)
{
    Bytes reply(70);
    for (size_t i = 0; i < reply.size(); ++i) {
        reply[i] = uint8_t(i);
    }
    const std::string dump = XLKYR::DumpModbusReply(reply.data(), uint32_t(reply.size())).Data();
    EXPECT_EQ(dump.substr(0, 20), "Response: (70) 00 01");
    // Each byte equals its index, so the text shows where lines break: after indexes 32 and 64.
    // The first line therefore holds 33 values and the next 32, and the newline takes the place of
    // the separating space.
    EXPECT_NE(dump.find(" 1f 20\n21 "), std::string::npos) << dump;
    EXPECT_NE(dump.find(" 3f 40\n41 "), std::string::npos) << dump;
    EXPECT_EQ(dump.substr(dump.size() - 3), "45 ");
}

TEST(DecodeResponse, WordsOutsideTheReplyOrThePduGetNoResponse)
{
    IRefPtr<ModbusTransaction> transaction = MakeTransaction({10});
    transaction->AddReadRequest("400001", 0, 10, 0xFFFF);
    transaction->AddReadRequest("400005", 0, 1, 0xFFFF);
    // It needs offsets 9 and 10 while the first packet ends at 9, so both words are read again in
    // a second packet.
    transaction->AddReadRequest("400010", 4, 2, 0xFFFFFFFF); // starts inside the first PDU, ends past it
    ASSERT_EQ(Packets(*transaction), (std::vector<std::string>{"03 00 00 00 0a", "03 00 09 00 02"}));
    // A short reply: four words of ten.
    Decode(*transaction, 0, {0x03, 0x08, 0, 1, 0, 2, 0, 3, 0, 4});
    // Request 0 needs ten words and request 1 needs the fifth, but just four arrived. Nothing is
    // filled in partially, and the same packet can be decoded again below.
    EXPECT_FALSE(transaction->GetResponse(0));
    EXPECT_FALSE(transaction->GetResponse(1));
    EXPECT_FALSE(transaction->GetResponse(2));
    Decode(*transaction, 0, {0x03, 0x14, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10});
    ASSERT_TRUE(ResponseOf(*transaction, 0));
    EXPECT_EQ(ResponseOf(*transaction, 1)->number, 5);
    // Word 9 did arrive in packet 0, but this request belongs to packet 1 and waits for that
    // reply.
    EXPECT_FALSE(transaction->GetResponse(2));
    Decode(*transaction, 1, {0x03, 0x04, 0, 1, 0, 2});
    EXPECT_EQ(ResponseOf(*transaction, 2)->number, 65538);
}

TEST(DecodeResponse, WriteEchoGivesOne)
{
    IRefPtr<ModbusTransaction> transaction = MakeTransaction({0, false});
    transaction->AddScaledWriteRequest("400002", 0, 1, 0xFFFF, false, 7);
    ASSERT_EQ(Packets(*transaction), std::vector<std::string>{"06 00 01 00 07"});
    Decode(*transaction, 0, {0x06, 0x00, 0x01, 0x00, 0x07});
    ASSERT_TRUE(ResponseOf(*transaction, 0));
    // A write reply merely confirms the write, so the response holds 1 for success and not the
    // written 7.
    EXPECT_EQ(ResponseOf(*transaction, 0)->number, 1.0);
    EXPECT_EQ(ResponseOf(*transaction, 0)->status, XL::ResponseOkay);
}

TEST(DecodeResponse, DatasetWordIndex)
{
    IRefPtr<ModbusTransaction> transaction = MakeTransaction({0, true, false, 0, {}, {{100, 109, 10}}});
    transaction->AddReadRequest("400101p2", 0, 1, 0xFFFF);
    transaction->AddReadRequest("400101p9", 4, 2, 0xFFFFFFFF); // word 10 is past the block
    // The reply covers the whole block: ten words, 20 bytes, with word i holding 100 + i. Suffix
    // p2 therefore gives 102, while p9 with two words would need word 10 and gets no response.
    Bytes reply{0x03, 20};
    for (uint8_t i = 0; i < 10; ++i) {
        reply.push_back(0);
        reply.push_back(uint8_t(100 + i));
    }
    ASSERT_EQ(transaction->PacketCount(), 1u);
    Decode(*transaction, 0, reply);
    ASSERT_TRUE(ResponseOf(*transaction, 0));
    EXPECT_EQ(ResponseOf(*transaction, 0)->number, 102);
    EXPECT_FALSE(transaction->GetResponse(1));
}

TEST(DecodeResponse, FileRecordAndCountMismatch)
{
    IRefPtr<ModbusTransaction> transaction = MakeTransaction();
    transaction->AddSpecialRequest(4, 1, 2);
    Decode(*transaction, 0, {0x14, 0x06, 0x05, 0x06, 0x41, 0x42, 0x43, 0x44});
    const ModbusResponse* response = ResponseOf(*transaction, 0);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, XL::ResponseOkay);
    // File record words are combined high byte first, so 0x43 0x44 gives 0x4344 = 17220, the
    // opposite of the text words above.
    EXPECT_EQ(response->GetValue(1), double(0x4344));

    transaction = MakeTransaction();
    transaction->AddSpecialRequest(4, 1, 2);
    // One register comes back where two were asked for. Unlike a short register read, this still
    // creates a response, with its status set to ResponseNone.
    Decode(*transaction, 0, {0x14, 0x04, 0x03, 0x06, 0x41, 0x42});
    ASSERT_TRUE(ResponseOf(*transaction, 0));
    EXPECT_EQ(ResponseOf(*transaction, 0)->status, XL::ResponseNone);
}

TEST(DecodeResponse, ScatteredRepliesSpreadOverTheirRequests)
{
    IRefPtr<ModbusTransaction> transaction = MakeTransaction({0, true, true});
    transaction->AddReadRequest("400001", 4, 2, 0xFFFFFFFF);
    transaction->AddReadRequest("400100", 0, 1, 0xFFFF);
    ASSERT_EQ(transaction->PacketCount(), 1u);
    const uint8_t tt = uint8_t(transaction->Message(0).pdu.table);
    EXPECT_EQ(ThrownText([&] {
                  // The cast keeps the wrong number within a byte, so it still differs from tt
                  // when tt is 255.
                  Decode(*transaction, 0, {0x64, 0x02, 0x04, uint8_t(tt + 1)});
              }),
              "Mismatched Modbus scattered read transmission number");
    // Only the first address arrives: no request is complete.
    Decode(*transaction, 0, {0x64, 0x04, 0x04, tt, 0x00, 0x01});
    EXPECT_FALSE(transaction->GetResponse(0));
    EXPECT_FALSE(transaction->GetResponse(1));
    // Values follow the order of the addresses in the packet: offsets 0 and 1 give 65538 for the
    // first request, and offset 99 gives 0x63 = 99 for the second.
    Decode(*transaction, 0, {0x64, 0x08, 0x04, tt, 0x00, 0x01, 0x00, 0x02, 0x00, 0x63});
    ASSERT_TRUE(ResponseOf(*transaction, 0));
    EXPECT_EQ(ResponseOf(*transaction, 0)->number, 65538);
    EXPECT_EQ(ResponseOf(*transaction, 1)->number, 99);
}

// Cuts each line at its last colon, so "TXMOD:7:RX:Unknown:83 09 :" plus the time ends at "83 09
// ". Suited to packet lines alone: a register dump has its time near the front and would lose its
// mask field instead.
std::vector<std::string> TxmodLines(const testing::DebugOutputCapture& capture)
{
    std::vector<std::string> lines;
    for (const std::string& line : capture.Lines()) {
        if (line.rfind("TXMOD:", 0) == 0) {
            // The local time at the end changes; keep what comes before it.
            lines.push_back(line.substr(0, line.find_last_of(':')));
        }
    }
    return lines;
}

TEST(Traces, PacketsAndRegisterDumps)
{
    // Must exist before the first packet is built, or the line for the sent packet is missed.
    testing::DebugOutputCapture capture;
    IRefPtr<ModbusTransaction> transaction = MakeTransaction({0, true, false, 3});
    transaction->AddRequest(IRefPtr<XL::Request>(transaction->CreateReadRequest("400001", 0, 2, 0x00FF, true, 0xFFFF)));
    // Called for its trace line; the returned text is not needed.
    Packets(*transaction);
    Decode(*transaction, 0, {0x03, 0x04, 0x12, 0x34, 0x00, 0x07});
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string time = "[0-9]{8}T[0-9]{6}";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("TXMOD:7:TX:03 00 00 00 02 :" + time + "\n"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("TXMOD:7:RX:03 04 12 34 00 07 :" + time + "\n"))) << lines[1];
    // Device, time, address, count, format, value, words, sequence, mask, not-available value.
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex("TXMOD:7:" + time + ":400001:2:MBF_U16_21:52:1234 0007::[0-9]{3}:00FFN/A=FFFF\n")))
        << lines[2];
}

TEST(Traces, StatusAndExceptionNames)
{
    testing::DebugOutputCapture capture;
    IRefPtr<ModbusTransaction> transaction = MakeTransaction({0, true, false, 2});
    transaction->AddReadRequest("400001", 0, 1, 0xFFFF);
    Decode(*transaction, 0, {}, XL::ResponseSiteNotResponding);
    transaction = MakeTransaction({0, true, false, 2});
    transaction->AddReadRequest("400001", 0, 1, 0xFFFF);
    // Exception code 0x0B has a name in the trace, while 0x09 below does not and is shown as
    // "Unknown". Both keep the reply bytes after the name.
    Decode(*transaction, 0, {0x83, 0x0B});
    transaction = MakeTransaction({0, true, false, 2});
    transaction->AddReadRequest("400001", 0, 1, 0xFFFF);
    Decode(*transaction, 0, {0x83, 0x09});
    EXPECT_EQ(TxmodLines(capture), (std::vector<std::string>{"TXMOD:7:RX:ResponseSiteNotResponding:",
                                                             "TXMOD:7:RX:MB_EC_GATEWAY_DEVICE_NO_RESP:83 0b ",
                                                             "TXMOD:7:RX:Unknown:83 09 "}));
}

TEST(Traces, CommandWriteWordsAreHidden)
{
    testing::DebugOutputCapture capture;
    IRefPtr<ModbusTransaction> transaction = MakeTransaction({0, true, false, 3});
    const uint16_t words[2] = {0x1234, 0xABCD};
    IRefPtr<XLKYR::ModbusRequest> request = transaction->CreateValueWriteRequest("400010", 36, words, 2, true);
    // Set before the packet is built, since that is when the trace line is written. The packet
    // still carries the real words; in the trace each word becomes "****" after the readable
    // header.
    request->secretWords = true;
    transaction->AddRequest(IRefPtr<XL::Request>(request));
    EXPECT_EQ(Packets(*transaction), std::vector<std::string>{"10 00 09 00 02 04 12 34 ab cd"});
    Decode(*transaction, 0, {0x10, 0x00, 0x09, 0x00, 0x02});
    EXPECT_EQ(TxmodLines(capture),
              (std::vector<std::string>{"TXMOD:7:TX:10 00 09 00 02 04 **** **** ", "TXMOD:7:RX:10 00 09 00 02 "}));
    // Goes through every captured line, including those that TxmodLines would leave out, so the
    // first word cannot slip through in another trace.
    for (const std::string& line : capture.Lines()) {
        EXPECT_EQ(line.find("12 34"), std::string::npos) << line;
    }
}

} // namespace
