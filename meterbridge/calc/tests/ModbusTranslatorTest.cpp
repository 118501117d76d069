// The Modbus translator's first and second pass on an in-memory tree and map: the
// requests queued per method, the responses filed by register specification, the
// values scaled back, and the texts of refused writes and device exceptions.
#include <gtest/gtest.h>
#include <suite.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "meterbridge/calc/CalculationModules.h"
#include "meterbridge/devices/CacheSaveThread.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/maps/PluginOutput.h"
#include "meterbridge/xl/ModbusTranslator.h"
#include "support/FixtureTree.h"
#include "testing/DebugOutputCapture.h"
#include "testing/ManualClock.h"
#include "testing/TestInstallation.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

using XLKYR::ModbusTranslator;

// Each test uses devices of its own: the translation data outlives the translator.
uint32_t NextDeviceId()
{
    // The counter is not synchronised, so ids are to be taken on the test thread.
    static uint32_t next = 70000;
    return next++;
}

// Both loads hand back what the device data already holds, so no file is read and a test can edit
// the tree and the map in place between calls.
class LocalTranslator : public ModbusTranslator
{
public:
    explicit LocalTranslator(uint32_t deviceId) : ModbusTranslator(deviceId) {}

    IRefPtr<TranslationTree> LoadTree(uint32_t) override { return DeviceData()->tree; }
    IRefPtr<TranslationMap> LoadMap(uint32_t) override { return DeviceData()->map; }
};

// The caller gets a raw pointer and passes it to Add. Tests go on changing the entry through this
// pointer after it has been added, and the translator sees those changes.
TranslationInfo* Entry(uint32_t handle, const char* address, uint32_t format = 0, const char* type = "RW")
{
    auto* entry = new ModbusInfo();
    entry->KYRHandle = handle;
    entry->ModbusAddress = address;
    entry->Format = format;
    entry->RequestType = type;
    return entry;
}

class ModbusTranslatorTest : public ::testing::Test
{
protected:
    ModbusTranslatorTest() : translator_(new LocalTranslator(NextDeviceId())), origin_(new XL::Transaction())
    {
        RegisterCalculationModules();
        // The data belongs to the device id and not to this translator object. A test that builds
        // a second translator for the same id finds this tree and map again, but none of the
        // responses filed with the first.
        DeviceTranslationData* data = translator_->DeviceData();
        data->tree = fixturetree::MakeTree();
        data->map = IRefPtr<TranslationMap>(new TranslationMap());
        data->map->transactionConfig = IRefPtr<TransactionConfig>(new TransactionConfig());
    }

    void Add(TranslationInfo* entry)
    {
        TranslationMapWriter writer(translator_->DeviceData()->map);
        writer.Insert(entry->KYRHandle, entry);
    }

    // Tests take a new sub-transaction for each round, because a write closes the one it was
    // queued in.
    IRefPtr<XL::Transaction> NewSub()
    {
        IRefPtr<XL::Transaction> sub;
        translator_->CreateSubTransaction(sub, origin_);
        return sub;
    }

    // The first pass of one method on the handle into sub.
    bool Queue(uint32_t handle, uint32_t method, PICType* argument, IRefPtr<XL::Transaction>& sub)
    {
        TranslationInfo* entry = translator_->FindTranslationInfo(handle);
        KYRObj* object = translator_->FindTreeObject(handle);
        // True means the statement has queued what it needs. False asks for another round: the
        // caller answers the requests in sub and calls again with a new sub-transaction and the
        // same argument.
        return translator_->TranslateRegisterAccess(entry, object, method, argument, origin_, sub);
    }

    // Every request of sub answered with the words, filed with the translator.
    void Answer(const IRefPtr<XL::Transaction>& sub, std::vector<uint16_t> words)
    {
        for (uint32_t i = 0; i < sub->RequestCount(); ++i) {
            auto* request = dynamic_cast<XLKYR::ModbusRequest*>(sub->GetRequest(i));
            ASSERT_NE(request, nullptr);
            // Short lists are padded with zeros to what the request decodes, so Answer(sub, {})
            // answers with zero words and CreateDecodedResponse does not read past the vector. The
            // list never shrinks between requests.
            words.resize(std::max<size_t>(words.size(), request->DecodedWords()));
            IRefPtr<XLKYR::ModbusResponse> response = request->CreateDecodedResponse(words.data());
            response->status = XL::ResponseOkay;
            translator_->HandleSubResponse(request, response.Get());
        }
    }

    void AnswerStatus(const IRefPtr<XL::Transaction>& sub, uint16_t code)
    {
        auto* request = dynamic_cast<XLKYR::ModbusRequest*>(sub->GetRequest(0));
        ASSERT_NE(request, nullptr);
        IRefPtr<XLKYR::ModbusResponse> response = request->CreateStatusResponse(code);
        // The exchange itself succeeded, so the status is okay; the device's refusal travels in
        // the code given to the response.
        response->status = XL::ResponseOkay;
        translator_->HandleSubResponse(request, response.Get());
    }

    // Values are constructed inside the fixture's blob and share its lifetime. Tests do not delete
    // them.
    PICType* Void() { return new (&blob_) VoidType(&blob_); }
    PICType* Number(double value) { return new (&blob_) Float64Type(&blob_, value); }

    // One read of the handle answered with the words.
    PICType* Read(uint32_t handle, std::vector<uint16_t> words)
    {
        IRefPtr<XL::Transaction> sub = NewSub();
        EXPECT_TRUE(Queue(handle, 21, Void(), sub));
        EXPECT_EQ(sub->RequestCount(), 1u);
        Answer(sub, std::move(words));
        // This is the second pass. It finds the filed response by repeating the handle, method and
        // argument of the first pass, and turns the words into a value.
        return translator_->TranslateInvocation(handle, 21, Void());
    }

    static std::string Printed(const PICType* value)
    {
        if (value == nullptr) {
            return "(null)";
        }
        QOString text;
        value->ToString(text, 0, -1, true);
        return std::string(text.View());
    }

    static std::string MessageOf(const PICType* value)
    {
        auto* failure = dynamic_cast<const ExceptionType*>(value);
        if (failure == nullptr || failure->Message() == nullptr) {
            return "(no message)";
        }
        return Printed(failure->Message());
    }

    // Zero stands for "not an exception". A test that expects a code such as 3 therefore also
    // checks that the result is an ExceptionType.
    static uint32_t CodeOf(const PICType* value)
    {
        auto* failure = dynamic_cast<const ExceptionType*>(value);
        return failure != nullptr && failure->Code() != nullptr ? failure->Code()->AsUnsigned() : 0;
    }

    RegisteredMemoryBlob blob_{4096};
    IRefPtr<LocalTranslator> translator_;
    IRefPtr<XL::Transaction> origin_;
};

// ---------------------------------------------------------------------------------------
// Scaling

struct ScaleCase
{
    const char* name;
    // Switches on the linear mapping of the Modbus range onto the KYR range, which also clamps:
    // with 0..4095 onto 4..20, a raw 5000 reads as 20 and a written 30 becomes 4095.
    bool limits;
    double modbusMin, modbusMax, kyrMin, kyrMax;
    // Switches on the three constants below. Reading computes (raw - offset) * multiplier / scale,
    // and writing undoes it.
    bool scaling;
    double scale, multiplier, offset;
    double raw;
    double read; // NaN: the constants cannot be used
    double write; // the KYR value written back
    // The raw register value expected for write. It need not equal raw, since the two directions
    // are checked with independent numbers.
    double written;
};

void PrintTo(const ScaleCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScaleTest : public ModbusTranslatorTest, public ::testing::WithParamInterface<ScaleCase>
{
};

TEST_P(ScaleTest, ReadsAndWritesThroughTheEntrysConstants)
{
    const ScaleCase& c = GetParam();
    ModbusInfo entry;
    entry.limitsGiven = c.limits;
    entry.ModbusMin = c.modbusMin;
    entry.ModbusMax = c.modbusMax;
    entry.KYRMin = c.kyrMin;
    entry.KYRMax = c.kyrMax;
    entry.scalingGiven = c.scaling;
    entry.Scale = c.scale;
    entry.Multiplier = c.multiplier;
    entry.Offset = c.offset;
    PICType* read = translator_->ScaleValue(entry, &blob_, c.raw);
    // NaN marks the unusable case and has to be tested with isnan, because it compares unequal
    // even to itself.
    if (std::isnan(c.read)) {
        EXPECT_EQ(CodeOf(read), 3u);
        EXPECT_EQ(Printed(dynamic_cast<ExceptionType*>(read)->Value()),
                  "Min and max scaling constants cannot be equal");
        // The two directions report the same bad constants differently: a read returns an
        // exception value that can be answered to the client, a write throws.
        EXPECT_THROW(translator_->UnscaleValue(entry, c.write), XLKYR::MappedKYRException);
        return;
    }
    auto* number = dynamic_cast<Float64Type*>(read);
    ASSERT_NE(number, nullptr) << Printed(read);
    EXPECT_NEAR(number->AsDouble(), c.read, 1e-9);
    EXPECT_NEAR(translator_->UnscaleValue(entry, c.write), c.written, 1e-9);
}

const double kUnusable = std::nan("");

// In OffsetAndMultiplier a raw 30 reads as (30 - 10) * 3 / 2 = 30. With both groups the limits
// come first on a read: 50 maps to 5, and the offset 5 leaves 0. A write goes the other way: 20 +
// 5 = 25 is clamped to 10, which is 100 in the register.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleTest,
    ::testing::Values(ScaleCase{"LimitTop", true, 0, 4095, 4, 20, false, 1, 1, 0, 4095, 20, 12, 2047.5},
                      ScaleCase{"LimitClampedAbove", true, 0, 4095, 4, 20, false, 1, 1, 0, 5000, 20, 30, 4095},
                      ScaleCase{"LimitBottom", true, 0, 4095, 4, 20, false, 1, 1, 0, 0, 4, 2, 0},
                      ScaleCase{"DivisorTen", false, 0, 0, 0, 0, true, 10, 1, 0, 1234, 123.4, 123.4, 1234},
                      ScaleCase{"OffsetAndMultiplier", false, 0, 0, 0, 0, true, 2, 3, 10, 30, 30, 30, 30},
                      ScaleCase{"BothGroupsClampAfterUndoing", true, 0, 100, 0, 10, true, 1, 1, 5, 50, 0, 20, 100},
                      ScaleCase{"OnlyKYRMaxSet", true, 0, 0, 0, 20, false, 1, 1, 0, 7, kUnusable, 1, 0}),
    [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

TEST_F(ModbusTranslatorTest, AZeroDivisorFailsTheReadAndAZeroMultiplierTheWrite)
{
    ModbusInfo entry;
    entry.scalingGiven = true;
    entry.Scale = 0;
    PICType* read = translator_->ScaleValue(entry, &blob_, 5);
    EXPECT_EQ(Printed(dynamic_cast<ExceptionType*>(read)->Value()), "Divisor constant cannot be zero");
    // The multiplier becomes the divisor when a value is converted for writing, so zero is refused
    // there. The scale is set back to 1 first so that it cannot be the cause.
    entry.Scale = 1;
    entry.Multiplier = 0;
    try {
        translator_->UnscaleValue(entry, 1);
        ADD_FAILURE() << "no throw";
    } catch (const XLKYR::MappedKYRException& failure) {
        EXPECT_EQ(failure.Code(), 3u);
        EXPECT_EQ(std::string(failure.Text().View()), "Multiplier attribute can not be zero for writing requests.");
    }
}

TEST_F(ModbusTranslatorTest, AReferenceScalesWithTheReferencedRegistersValue)
{
    // The tree register "Volts" holds 12.5; handle 0x7777 is in neither cache nor tree.
    ModbusInfo entry;
    entry.scalingGiven = true;
    // The divisor is taken from another register and not from the entry: 25 / 12.5 gives 2.
    entry.ScaleReference = fixturetree::kRegister;
    auto* number = dynamic_cast<Float64Type*>(translator_->ScaleValue(entry, &blob_, 25));
    ASSERT_NE(number, nullptr);
    EXPECT_DOUBLE_EQ(number->AsDouble(), 2.0);
    // A reference that cannot be resolved throws even on a read, unlike bad constants, which come
    // back as an exception value.
    entry.ScaleReference = 0x7777;
    try {
        translator_->ScaleValue(entry, &blob_, 25);
        ADD_FAILURE() << "no throw";
    } catch (const XLKYR::MappedKYRException& failure) {
        EXPECT_EQ(failure.Code(), 5u);
        EXPECT_EQ(std::string(failure.Text().View()), "Bad register reference (not available)");
    }
}

TEST_F(ModbusTranslatorTest, StringRegisterTextsArePaddedOrCutToTheirRegisters)
{
    ModbusInfo entry;
    // Four registers hold eight bytes. "ab" is filled up with six zero bytes and a text of ten
    // characters loses its last two.
    entry.NumberOfRegisters = 4;
    KYRObj* object = translator_->FindTreeObject(fixturetree::kEmptyString);
    QOString out;
    ASSERT_TRUE(translator_->ToRegisterText(entry, object, MakeStringValue(&blob_, "ab"), out));
    // The expected text is built with an explicit length, because a plain literal would stop at
    // its first zero byte and hide the padding.
    EXPECT_EQ(std::string(out.Data(), out.Length()), std::string("ab\0\0\0\0\0\0", 8));
    ASSERT_TRUE(translator_->ToRegisterText(entry, object, MakeStringValue(&blob_, "abcdefghij"), out));
    EXPECT_EQ(std::string(out.Data(), out.Length()), "abcdefgh");
    // A register that is not a string register is refused with false, so the caller can handle the
    // value in another way.
    EXPECT_FALSE(translator_->ToRegisterText(entry, translator_->FindTreeObject(fixturetree::kRegister),
                                             MakeStringValue(&blob_, "ab"), out));
}

// ---------------------------------------------------------------------------------------
// Reads

TEST_F(ModbusTranslatorTest, ANumericReadIsScaledFromTheFiledResponse)
{
    TranslationInfo* entry = Entry(fixturetree::kHolding0, "400001");
    entry->scalingGiven = true;
    // A divisor of 10 turns the register word 1234 into 123.4.
    entry->Scale = 10;
    Add(entry);
    auto* number = dynamic_cast<Float64Type*>(Read(fixturetree::kHolding0, {1234}));
    ASSERT_NE(number, nullptr);
    EXPECT_DOUBLE_EQ(number->AsDouble(), 123.4);
}

TEST_F(ModbusTranslatorTest, OnlyReadableEntriesWithAVoidArgumentQueueReads)
{
    Add(Entry(fixturetree::kHolding0, "400001", 0, "W"));
    Add(Entry(fixturetree::kHolding1, "400002", 0, "R"));
    IRefPtr<XL::Transaction> sub = NewSub();
    // Queue still returns true although nothing is queued: there is no request to wait for, and
    // the outcome is decided in the second pass.
    EXPECT_TRUE(Queue(fixturetree::kHolding0, 21, Void(), sub));
    EXPECT_TRUE(Queue(fixturetree::kHolding1, 21, Number(1), sub));
    EXPECT_EQ(sub->RequestCount(), 0u);
    EXPECT_EQ(translator_->TranslateInvocation(fixturetree::kHolding0, 21, Void()), nullptr)
        << "no response: the mapped translator answers";
    // The entry is readable, but a read takes no argument. This is an error of the statement,
    // answered with code 3, while the write-only entry above leaves the answer to others.
    PICType* refused = translator_->TranslateInvocation(fixturetree::kHolding1, 21, Number(1));
    EXPECT_EQ(CodeOf(refused), 3u);
}

TEST_F(ModbusTranslatorTest, TwoReadsOfOneRegisterFileTheFirstResponse)
{
    Add(Entry(fixturetree::kHolding0, "400001"));
    IRefPtr<XL::Transaction> sub = NewSub();
    Queue(fixturetree::kHolding0, 21, Void(), sub);
    Queue(fixturetree::kHolding0, 21, Void(), sub);
    ASSERT_EQ(sub->RequestCount(), 2u);
    // The two requests are answered with different words, so the printed 7 shows that the second
    // response neither replaced the first nor was kept beside it.
    for (uint16_t i = 0; i < 2; ++i) {
        auto* request = dynamic_cast<XLKYR::ModbusRequest*>(sub->GetRequest(i));
        const uint16_t word = i == 0 ? 7 : 8;
        IRefPtr<XLKYR::ModbusResponse> response = request->CreateDecodedResponse(&word);
        response->status = XL::ResponseOkay;
        translator_->HandleSubResponse(request, response.Get());
    }
    EXPECT_EQ(translator_->PendingResponseCount(), 1u);
    EXPECT_EQ(Printed(translator_->TranslateInvocation(fixturetree::kHolding0, 21, Void())), "7");
}

struct ExceptionCase
{
    uint16_t modbus;
    uint32_t code;
    const char* text;
};

void PrintTo(const ExceptionCase& c, std::ostream* os)
{
    *os << c.modbus;
}

class ExceptionTest : public ModbusTranslatorTest, public ::testing::WithParamInterface<ExceptionCase>
{
};

TEST_P(ExceptionTest, ADeviceExceptionBecomesTheStatementsException)
{
    Add(Entry(fixturetree::kHolding0, "400001"));
    IRefPtr<XL::Transaction> sub = NewSub();
    Queue(fixturetree::kHolding0, 21, Void(), sub);
    // The code reaches the translator as a response, so the exception must survive filing and
    // lookup before the second pass can report it.
    AnswerStatus(sub, GetParam().modbus);
    PICType* result = translator_->TranslateInvocation(fixturetree::kHolding0, 21, Void());
    EXPECT_EQ(CodeOf(result), GetParam().code);
    EXPECT_EQ(MessageOf(result), GetParam().text);
}

// Codes 1 and 2 become exception 4, the other rows exception 5. Codes 9 and 300 share the text for
// unknown exceptions, while 256 has one of its own.
INSTANTIATE_TEST_SUITE_P(
    Codes, ExceptionTest,
    ::testing::Values(ExceptionCase{1, 4, "Illegal Function"}, ExceptionCase{2, 4, "Illegal Data Address"},
                      ExceptionCase{3, 5, "Illegal Data Value"}, ExceptionCase{11, 5, "No Response From Target Device"},
                      ExceptionCase{9, 5, "Unknown Modbus Exception"}, ExceptionCase{256, 5, "Not Available"},
                      ExceptionCase{300, 5, "Unknown Modbus Exception"}),
    [](const ::testing::TestParamInfo<ExceptionCase>& info) { return "Code" + std::to_string(info.param.modbus); });

TEST_F(ModbusTranslatorTest, MaskedBooleansMatchTheirPattern)
{
    // Handle 0x13 is a boolean register of the fixture tree.
    TranslationInfo* entry = Entry(fixturetree::kBoolOff, "400003", 38);
    // The word is masked and then compared with the pattern: 0x0004 & 0x0004 equals the pattern
    // and reads as 1, whereas 0x0000 does not and reads as 0.
    entry->Mask = 0x0004;
    entry->MatchPattern = 0x0004;
    Add(entry);
    EXPECT_EQ(Printed(Read(fixturetree::kBoolOff, {0x0004})), "1");
    // A second translator for the same device keeps the map but starts without filed responses.
    // With the old one the second read would find the first response again and print 1.
    translator_ = IRefPtr<LocalTranslator>(new LocalTranslator(translator_->DeviceID()));
    EXPECT_EQ(Printed(Read(fixturetree::kBoolOff, {0x0000})), "0");
}

// ---------------------------------------------------------------------------------------
// Writes

TEST_F(ModbusTranslatorTest, AWriteOutsideTheBoundsQueuesNothingAndReportsTheRange)
{
    Add(Entry(fixturetree::kBounded, "400004"));
    IRefPtr<XL::Transaction> sub = NewSub();
    // The range is checked before a request is made. True with an empty sub-transaction means
    // there is nothing to send, and the second pass has to be given the same value to report the
    // error.
    EXPECT_TRUE(Queue(fixturetree::kBounded, 22, Number(150), sub));
    EXPECT_EQ(sub->RequestCount(), 0u);
    PICType* result = translator_->TranslateInvocation(fixturetree::kBounded, 22, Number(150));
    EXPECT_EQ(CodeOf(result), 3u);
    EXPECT_EQ(MessageOf(result),
              "Bounded value 150.00 is invalid. The values must be in the range from 0.50 to 100.00.");
}

TEST_F(ModbusTranslatorTest, AWriteStartsInAnEmptySubTransactionAndClosesIt)
{
    Add(Entry(fixturetree::kHolding0, "400001"));
    Add(Entry(fixturetree::kHolding1, "400002"));
    IRefPtr<XL::Transaction> sub = NewSub();
    // The read occupies the sub-transaction before the write arrives.
    Queue(fixturetree::kHolding1, 21, Void(), sub);
    // The write does not join other requests. It closes the busy sub-transaction without adding to
    // it, so the count stays 1, and asks for another round.
    EXPECT_FALSE(Queue(fixturetree::kHolding0, 22, Number(5), sub));
    EXPECT_TRUE(sub->IsClosed());
    EXPECT_EQ(sub->RequestCount(), 1u);
    IRefPtr<XL::Transaction> next = NewSub();
    // In an empty sub-transaction the write is queued at once and closes it behind itself, which
    // keeps later requests out.
    EXPECT_TRUE(Queue(fixturetree::kHolding0, 22, Number(5), next));
    EXPECT_TRUE(next->IsClosed());
    ASSERT_EQ(next->RequestCount(), 1u);
    auto* request = dynamic_cast<XLKYR::ModbusRequest*>(next->GetRequest(0));
    IRefPtr<XLKYR::ModbusResponse> response = request->CreateValueResponse(1.0);
    response->status = XL::ResponseOkay;
    translator_->HandleSubResponse(request, response.Get());
    EXPECT_EQ(Printed(translator_->TranslateInvocation(fixturetree::kHolding0, 22, Number(5))), "1");
}

TEST_F(ModbusTranslatorTest, MaskedBooleanWritesReadTheRegisterFirst)
{
    TranslationInfo* entry = Entry(fixturetree::kBoolOff, "400003", 38);
    entry->Mask = 0x0010;
    Add(entry);
    IRefPtr<XL::Transaction> sub = NewSub();
    // One bit cannot be written alone, so the first round queues a read of the whole register and
    // returns false.
    EXPECT_FALSE(Queue(fixturetree::kBoolOff, 22, Number(1), sub));
    ASSERT_EQ(sub->RequestCount(), 1u);
    Answer(sub, {0x1203});
    IRefPtr<XL::Transaction> next = NewSub();
    EXPECT_TRUE(Queue(fixturetree::kBoolOff, 22, Number(1), next));
    ASSERT_EQ(next->RequestCount(), 1u);
    auto* write = dynamic_cast<XLKYR::ModbusRequest*>(next->GetRequest(0));
    EXPECT_TRUE(write->IsWrite());
    // The other bits are kept from the word read: 0x1203 | 0x0010 is 0x1213. A write of the bare
    // bit would clear them.
    EXPECT_DOUBLE_EQ(write->registers.value, double(0x1213));
    EXPECT_EQ(ModbusTranslator::ConvertMaskedBooleanWriteValue(*entry, 0), 0u);
    // A boolean accepts 0 and 1; any other number throws and is not cut down to a bit.
    EXPECT_THROW(ModbusTranslator::ConvertMaskedBooleanWriteValue(*entry, 2), QOXmsg);
}

TEST_F(ModbusTranslatorTest, ResetValueListsTakePasswordWordsAndStopAt125)
{
    uint16_t words[ModbusTranslator::kMaxResetWords];
    uint32_t count = 0;
    // The empty field between the commas is skipped and does not become a zero, so three words
    // result. PASS is replaced by a password word, here 0xFFFF.
    translator_->ParseResetValues("1,PASS,,3", count, words);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(words[0], 1);
    EXPECT_EQ(words[1], 0xFFFF);
    EXPECT_EQ(words[2], 3);
    std::string many;
    // The list has 130 numbers for an array of fixed size. Parsing stops at 125 words, so the last
    // one stored is number 124, and the remaining five are dropped without an error.
    for (int i = 0; i < 130; ++i) {
        many += std::to_string(i) + ",";
    }
    translator_->ParseResetValues(QOString(many), count, words);
    EXPECT_EQ(count, 125u);
    EXPECT_EQ(words[124], 124);
}

class ResetTest : public ModbusTranslatorTest
{
protected:
    // A "CW" reset of kHolding0 with check register 400011 expecting 9, run round by
    // round with every check read answering word; the check reads' addresses.
    std::vector<std::string> RunReset(uint16_t word)
    {
        TranslationInfo* entry = Entry(fixturetree::kHolding0, "400010", 36, "CW");
        entry->WriteValueText = "1,2";
        entry->CheckRegister = 400011;
        entry->CheckRegValue = 9;
        Add(entry);
        // The device state is registered before the translator is created again, so the new
        // translator is built with the state already in place. The entry added above stays, as it
        // belongs to the device's map.
        DeviceStateRegistry::FindOrInsert(translator_->DeviceID(),
                                          [] { return std::make_unique<ModbusDeviceState>(); });
        translator_ = IRefPtr<LocalTranslator>(new LocalTranslator(translator_->DeviceID()));
        std::vector<std::string> checked;
        bool done = false;
        // Each round is one first pass whose requests are answered before the next. The limit of
        // 20 turns a reset that never finishes into a failed check and not an endless loop.
        for (int round = 0; round < 20 && !done; ++round) {
            IRefPtr<XL::Transaction> sub = NewSub();
            done = Queue(fixturetree::kHolding0, 22, Number(1), sub);
            for (uint32_t i = 0; i < sub->RequestCount(); ++i) {
                auto* request = dynamic_cast<XLKYR::ModbusRequest*>(sub->GetRequest(i));
                if (request->IsWrite()) {
                    // The words of a reset may include password words, so its writes have to be
                    // marked as secret.
                    EXPECT_TRUE(request->secretWords);
                } else {
                    checked.emplace_back(request->registers.address.View());
                }
                // Writes are acknowledged, while each read gets the same word. Whether the check
                // matches 9 is thus decided by the argument alone.
                IRefPtr<XLKYR::ModbusResponse> response = request->IsWrite() ? request->CreateValueResponse(1.0)
                                                                             : request->CreateDecodedResponse(&word);
                response->status = XL::ResponseOkay;
                translator_->HandleSubResponse(request, response.Get());
            }
        }
        EXPECT_TRUE(done);
        return checked;
    }
};

TEST_F(ResetTest, AResetWhoseCheckNeverMatchesFailsAfterFiveReads)
{
    // The word 1 never equals the expected 9. The check register is read five times, then the
    // rounds end and the second pass reports the failure with code 3.
    EXPECT_EQ(RunReset(1).size(), 5u);
    PICType* result = translator_->TranslateInvocation(fixturetree::kHolding0, 22, Number(1));
    EXPECT_EQ(CodeOf(result), 3u);
    EXPECT_EQ(MessageOf(result),
              "Failure to execute reset or invalid password used in reset.  Please check the device instructions.");
}

TEST_F(ResetTest, AResetWhoseCheckMatchesAtOnceSucceedsAfterOneRead)
{
    // A match on the first check ends the reset without further reads. Comparing the whole list
    // also proves that the read went to the check register and not to the reset register.
    EXPECT_EQ(RunReset(9), (std::vector<std::string>{"400011"}));
    EXPECT_EQ(Printed(translator_->TranslateInvocation(fixturetree::kHolding0, 22, Number(1))), "1");
}

// ---------------------------------------------------------------------------------------
// Unknown registers and setup files

TEST_F(ModbusTranslatorTest, AnUnknownRegisterGetsItsObjectsAndEntryOnce)
{
    uint32_t handle = 0;
    uint32_t count = 0;
    // Both numbers are derived from 17: the handle is 0x100000 + 17 = 0x100011 and the address
    // 400000 + 17 = 400017. The manager and the module take the two handles just below 0x100000.
    ASSERT_TRUE(translator_->GetOrAddUnknownRegister(17, handle, count));
    EXPECT_EQ(handle, 0x100011u);
    EXPECT_EQ(count, 1u);
    KYRObj* manager = translator_->FindTreeObject(0xFFFFE);
    KYRObj* module = translator_->FindTreeObject(0xFFFFF);
    KYRObj* reg = translator_->FindTreeObject(0x100011);
    ASSERT_NE(manager, nullptr);
    ASSERT_NE(module, nullptr);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(std::string(manager->name.View()), "Unkn Registers");
    EXPECT_EQ(std::string(module->name.View()), "Unkn Registers");
    EXPECT_EQ(std::string(reg->name.View()), "Unkn Reg 400017");
    TranslationInfo* entry = translator_->FindTranslationInfo(0x100011);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Format, 0u);
    // All sixteen bits pass the mask, so an unknown register shows its raw word.
    EXPECT_EQ(entry->Mask, 0xFFFFu);
    EXPECT_EQ(std::string(entry->ModbusAddress.View()), "400017");
    uint32_t again = 0;
    // A second request for the same register returns the existing handle, so repeated reads do not
    // make the tree and the map grow.
    ASSERT_TRUE(translator_->GetOrAddUnknownRegister(17, again, count));
    EXPECT_EQ(again, handle);
}

TEST(SetupName, OnlyPlainFileNamesAreAccepted)
{
    for (const char* good : {"Meter 1", "a.b", "MAIN-FEED_2"}) {
        EXPECT_TRUE(XLKYR::IsSafeSetupName(good)) << good;
    }
    // Path separators, a drive colon, a leading dot, double dots and control characters are
    // refused, since the name becomes part of a file path.
    for (const char* bad : {"", ".hidden", "a/b", "a\\b", "..", "x..y", "c:d", "tab\there"}) {
        EXPECT_FALSE(XLKYR::IsSafeSetupName(bad)) << bad;
    }
    // The length is given explicitly. From the literal alone the name would end at the zero byte
    // and look like a plain "a".
    EXPECT_FALSE(XLKYR::IsSafeSetupName(QOString("a\0b", 3)));
}

TEST(SetupFile, CreatingEmptiesTheFileAndMakesAMissingFolder)
{
    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       ("qel-setup-" +
                                        std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                                        std::to_string(NextDeviceId()));
    // Whatever an earlier run left under this name is cleared, because the first check needs the
    // file to be missing.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    // The root exists but its "setup" folder does not, so creating the file has to create the
    // folder too.
    const QOString folder((root / "setup").string() + "/");
    // A missing file, here even in a missing folder, gives time 0 and no exception.
    EXPECT_EQ(XLKYR::GetFileWriteTime(folder, "Meter.dat"), 0.0);
    const double created = XLKYR::CreateEmptyFile(folder, "Meter.dat");
    // The time is in seconds since 1970, so 1.5e9, a moment in 2017, is a lower bound that smaller
    // or differently scaled values would miss.
    EXPECT_GT(created, 1.5e9);
    EXPECT_DOUBLE_EQ(XLKYR::GetFileWriteTime(folder, "Meter.dat"), created);
    {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the file is emptied.
        std::ofstream(root / "setup" / "Meter.dat") << "old contents";
    }
    XLKYR::CreateEmptyFile(folder, "Meter.dat");
    EXPECT_EQ(std::filesystem::file_size(root / "setup" / "Meter.dat"), 0u);
    std::filesystem::remove_all(root);
}

// ---------------------------------------------------------------------------------------
// The value cache

class CacheRefreshTest : public ModbusTranslatorTest
{
protected:
    CacheRefreshTest()
    {
        Add(Entry(fixturetree::kHolding0, "400001"));
        Add(Entry(fixturetree::kHolding1, "400002"));
        cache_ = IRefPtr<XLKYR::Cache>(new XLKYR::Cache());
        cache_->lowSpeedInterval = 30000;
        cache_->highSpeedInterval = 10000;
        // clock_ is a member and already in place when this body runs, so GetTickCount follows the
        // manual clock. Both deadlines lie ahead, which means neither cycle is due until a test
        // advances the clock or moves a deadline.
        cache_->lowSpeedDeadline = GetTickCount() + 30000;
        cache_->highSpeedDeadline = GetTickCount() + 10000;
        translator_->DeviceData()->cache = cache_;
    }

    XLKYR::CacheValue& Cached(uint32_t handle, uint32_t flags, bool withValue)
    {
        cache_->Lock();
        // The value stays fresh for 5000 milliseconds; tests make it stale by advancing the clock
        // by 5001.
        cache_->AddHandle(handle, flags, 5000);
        XLKYR::CacheValue* value = cache_->Find(handle);
        if (withValue) {
            RegisteredMemoryBlob scratch(256);
            cache_->SetValue(handle, value, new (&scratch) Float64Type(&scratch, 1.0), GetTickCount());
        } else {
            // An entry without a value counts as due for reading, even though the cycle deadlines
            // have not passed.
            value->value = nullptr;
        }
        // A refresh walks the scan list, so the handle has to be in it besides being in the cache.
        cache_->scanList.push_back(handle);
        cache_->Unlock();
        return *value;
    }

    testing::ManualClock clock_;
    IRefPtr<XLKYR::Cache> cache_;
};

// Each completed cycle's period is the time since the one before; the first only
// starts the clock, and a cycle that did not complete changes nothing.
TEST(CacheStatisticsTest, ACompletedCycleAddsItsPeriodToBothSums)
{
    testing::ManualClock clock;
    IRefPtr<XLKYR::Cache> cache(new XLKYR::Cache());
    const XLKYR::RefreshStatistics& r = cache->refreshStatistics;
    // 116444736000000000 is the distance from 1601 to 1970 in 100-nanosecond units, and dividing
    // by 1e7 gives seconds.
    const double start = (testing::ManualClock::kDefaultStartUtc - 116444736000000000ull) / 1e7;

    cache->highCycleCompleted = 1;
    XLKYR::MappedTranslator::UpdateCacheStatistics(*cache);
    EXPECT_EQ(r.highSpeed.lastTime, start);
    EXPECT_EQ(r.highSpeed.periodCount, 0u);
    EXPECT_EQ(r.lowSpeed.lastTime, 0.0) << "the low-speed cycle did not complete";
    // The update consumes the flag, so calling it again without a new completed cycle changes
    // nothing. The doubled call further down relies on this.
    EXPECT_EQ(cache->highCycleCompleted, 0);

    clock.Advance(5000);
    cache->highCycleCompleted = 1;
    cache->lowCycleCompleted = 1;
    XLKYR::MappedTranslator::UpdateCacheStatistics(*cache);
    clock.Advance(7000);
    cache->highCycleCompleted = 1;
    XLKYR::MappedTranslator::UpdateCacheStatistics(*cache);
    XLKYR::MappedTranslator::UpdateCacheStatistics(*cache);

    // The three high-speed cycles lie at 0, 5 and 12 seconds, which makes two periods, 5 and 7,
    // with the sum 12. The low-speed cycle completed once, at 5 seconds, so it has a time but no
    // period yet.
    EXPECT_EQ(r.highSpeed.lastTime, start + 12);
    EXPECT_EQ(r.highSpeed.lastPeriod, 7);
    EXPECT_EQ(r.highSpeed.periodSum, 12);
    EXPECT_EQ(r.highSpeed.periodCount, 2u);
    EXPECT_EQ(r.highSpeed.hourPeriodSum, 12);
    EXPECT_EQ(r.highSpeed.hourPeriodCount, 2u);
    EXPECT_EQ(r.lowSpeed.lastTime, start + 5);
    EXPECT_EQ(r.lowSpeed.periodCount, 0u);
}

TEST_F(CacheRefreshTest, AFreshValueMarkedForTheCacheIsReadWithoutARequest)
{
    Cached(fixturetree::kHolding0, 0x04, true);
    IRefPtr<XL::Transaction> sub = NewSub();
    EXPECT_TRUE(translator_->TranslateRead(fixturetree::kHolding0, 21, Void(), origin_, sub));
    EXPECT_EQ(sub->RequestCount(), 0u);
    // One millisecond past the 5000 the entry allows, the same read no longer accepts the cached
    // value and queues a request.
    clock_.Advance(5001);
    EXPECT_TRUE(translator_->TranslateRead(fixturetree::kHolding0, 21, Void(), origin_, sub));
    EXPECT_EQ(sub->RequestCount(), 1u) << "stale: read again";
}

TEST_F(CacheRefreshTest, AWriteMakesBothCyclesDueAndTheValueStale)
{
    XLKYR::CacheValue& value = Cached(fixturetree::kHolding0, 0x04, true);
    IRefPtr<XL::Transaction> sub = NewSub();
    // The first pass of a write already invalidates: the device may change other registers in
    // response, so both cycles become due now and the entry's tick is set to 0.
    translator_->TranslateRead(fixturetree::kHolding0, 22, Number(3), origin_, sub);
    EXPECT_EQ(value.ticks, 0u);
    EXPECT_EQ(cache_->lowSpeedDeadline, GetTickCount());
    EXPECT_EQ(cache_->highSpeedDeadline, GetTickCount());
    EXPECT_FALSE(translator_->IsCacheFresh(fixturetree::kHolding0)) << "update tick 0 is never fresh";
}

TEST_F(CacheRefreshTest, ARefreshQueuesWhatIsDueAndFilesTheValuesThatComeBack)
{
    // Without a value the entry is due at once, so this refresh queues a request although both
    // deadlines lie ahead.
    Cached(fixturetree::kHolding0, 0, false);
    IRefPtr<XL::Transaction> sub = NewSub();
    EXPECT_TRUE(translator_->RefreshCache(origin_, sub));
    ASSERT_EQ(sub->RequestCount(), 1u);
    auto* request = dynamic_cast<XLKYR::ModbusRequest*>(sub->GetRequest(0));
    const uint16_t word = 77;
    IRefPtr<XLKYR::ModbusResponse> response = request->CreateDecodedResponse(&word);
    response->status = XL::ResponseOkay;
    // The response is stored in the sub-transaction itself, since HandleSubResponses walks that
    // and takes no single response.
    sub->SetResponse(0, IRefPtr<XL::Response>(response.Get()));
    translator_->HandleSubResponses(sub, origin_);
    cache_->Lock();
    XLKYR::CacheValue* value = cache_->Find(fixturetree::kHolding0);
    const std::string printed = Printed(value->value);
    const uint32_t flags = value->flags;
    const size_t pending = cache_->pendingList.size();
    cache_->Unlock();
    EXPECT_EQ(printed, "77");
    // A filed value clears the 0x80 flag and leaves the pending list. If either stayed behind, the
    // handle would still count as being on its way.
    EXPECT_EQ(flags & 0x80, 0u);
    EXPECT_EQ(pending, 0u);
}

TEST_F(CacheRefreshTest, ACycleIsDueAcrossTheTickCountersWrap)
{
    Cached(fixturetree::kHolding0, 0x10 | 0x08, true);
    IRefPtr<XL::Transaction> sub = NewSub();
    EXPECT_TRUE(translator_->RefreshCache(origin_, sub));
    // The value is present and the deadline has not come, so the cycle is skipped as a whole and
    // its deadline is not pushed back.
    EXPECT_EQ(sub->RequestCount(), 0u) << "nothing due: the deadline stays";
    EXPECT_EQ(cache_->lowSpeedDeadline, GetTickCount() + 30000);
    // A deadline taken just before the counter wrapped is behind now, not ahead.
    cache_->lowSpeedDeadline = 0xFFFFFF00u;
    // 0xFFFFFF00 lies 256 ticks before the 32-bit counter wraps. The difference to the current
    // tick, taken modulo 2^32, is small and positive, so the deadline counts as passed; comparing
    // the two numbers directly would put it far in the future.
    EXPECT_TRUE(translator_->RefreshCache(origin_, sub));
    EXPECT_EQ(sub->RequestCount(), 1u);
    EXPECT_EQ(cache_->lowSpeedDeadline, GetTickCount() + 30000);
    // Completing the cycle sets the flag from which the refresh statistics are later computed.
    EXPECT_EQ(cache_->lowCycleCompleted, 1u);
}

TEST_F(CacheRefreshTest, ABusySubTransactionIsClosedForTheRefresh)
{
    Cached(fixturetree::kHolding0, 0, false);
    IRefPtr<XL::Transaction> sub = NewSub();
    // An unrelated read is already queued. The refresh does not mix its requests with it but
    // closes the sub-transaction and leaves the count at 1.
    XLKYR::ModbusTranslator::RequireModbusTransaction(sub).AddReadRequest("400009", 0, 1, 0xFFFF);
    EXPECT_TRUE(translator_->RefreshCache(origin_, sub));
    EXPECT_TRUE(sub->IsClosed());
    EXPECT_EQ(sub->RequestCount(), 1u);
}

TEST_F(CacheRefreshTest, AScanHandleWithoutEntryEndsTheCall)
{
    // The scan list names a handle for which the cache has no entry. The message prints it in
    // decimal: 0x4242 is 16962.
    cache_->scanList.push_back(0x4242);
    IRefPtr<XL::Transaction> sub = NewSub();
    try {
        translator_->RefreshCache(origin_, sub);
        ADD_FAILURE() << "no throw";
    } catch (const QOXmsg& failure) {
        EXPECT_EQ(std::string(failure.Text().View()),
                  "Cache error for device " + std::to_string(translator_->DeviceID()) +
                      ". Cache order container references a handle has no cache value: 16962");
    }
}

TEST_F(ModbusTranslatorTest, AnIdleDeviceGetsOneRegisterRead)
{
    Add(Entry(fixturetree::kHolding0, "400001"));
    Add(Entry(fixturetree::kHolding1, "400002"));
    testing::ManualClock clock;
    // The last response is stamped after the manual clock was created, so the idle time is
    // measured on a single clock.
    translator_->DeviceData()->lastResponseTick = GetTickCount();
    IRefPtr<XL::Transaction> sub = NewSub();
    translator_->TranslateNullRequest(origin_, sub);
    EXPECT_EQ(sub->RequestCount(), 0u);
    // After a little more than a minute without a response the null request queues one read,
    // although the map has two readable entries.
    clock.Advance(60001);
    translator_->TranslateNullRequest(origin_, sub);
    EXPECT_EQ(sub->RequestCount(), 1u);
}

// ---------------------------------------------------------------------------------------
// Exclusions and security levels

struct ExclusionCase
{
    const char* name;
    int kind; // 0 number, 1 text, 2 no cached value
    double number;
    const char* text;
    bool excluded;
};

void PrintTo(const ExclusionCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExclusionTest : public CacheRefreshTest, public ::testing::WithParamInterface<ExclusionCase>
{
};

TEST_P(ExclusionTest, TheConfigurationValueSwitchesTheHandleOff)
{
    const ExclusionCase& c = GetParam();
    constexpr uint32_t kConfig = 0x500;
    // kHolding1 now depends on the value of register 0x500. The exclusion is decided from the
    // cached value, so the kind of row decides whether and how 0x500 is cached.
    translator_->DeviceData()->map->expandedExclusions.Insert(fixturetree::kHolding1, kConfig);
    if (c.kind != 2) {
        cache_->Lock();
        cache_->AddHandle(kConfig, 0, 0);
        RegisteredMemoryBlob scratch(256);
        PICType* value = c.kind == 0 ? static_cast<PICType*>(new (&scratch) Float64Type(&scratch, c.number))
                                     : MakeStringValue(&scratch, c.text);
        cache_->SetValue(kConfig, cache_->Find(kConfig), value, GetTickCount());
        cache_->Unlock();
    }
    EXPECT_EQ(translator_->IsHandleExcluded(fixturetree::kHolding1, &blob_), c.excluded);
    PICType* result = translator_->ExecuteInvocation(fixturetree::kHolding1, 3, Void());
    // Code 9 is the answer for an excluded handle. Comparing the two conditions also checks that
    // the other rows do not give it.
    EXPECT_EQ(CodeOf(result) == 9, c.excluded) << Printed(result);
    // An output list loses the excluded handle altogether, so three handles become two.
    PICType* outputs = translator_->FilterExcludedHandles(
        1003, MakeUnsignedArray({fixturetree::kHolding0, fixturetree::kHolding1, fixturetree::kRegister}, &blob_));
    EXPECT_EQ(Printed(outputs), c.excluded ? Printed(MakeUnsignedArray({0x100, 0x10}, &blob_))
                                           : Printed(MakeUnsignedArray({0x100, 0x101, 0x10}, &blob_)));
    // An input list keeps its length and the excluded handle becomes 0, because the place of an
    // input in the list has a meaning of its own.
    auto* inputs = dynamic_cast<PICStrucArray<ExtendedHandleType>*>(translator_->FilterExcludedHandles(
        1000,
        MakeExtendedHandleArray(
            {CompleteObjectHandle(fixturetree::kHolding0), CompleteObjectHandle(fixturetree::kHolding1)}, &blob_)));
    ASSERT_NE(inputs, nullptr);
    ASSERT_EQ(inputs->Count(), 2u);
    EXPECT_EQ(inputs->At(1)->Handle()->AsUnsigned(), c.excluded ? 0u : fixturetree::kHolding1);
}

// A number is cut to an integer first, so 0.7 counts as 0 and excludes. A text excludes only when
// it is exactly "0"; "00" does not. A value not yet known leaves the handle in use.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExclusionTest,
    ::testing::Values(ExclusionCase{"Fraction", 0, 0.7, "", true}, ExclusionCase{"One", 0, 1.0, "", false},
                      ExclusionCase{"TextZero", 1, 0, "0", true}, ExclusionCase{"TextDoubleZero", 1, 0, "00", false},
                      ExclusionCase{"NoValueYet", 2, 0, "", false}),
    [](const ::testing::TestParamInfo<ExclusionCase>& info) { return std::string(info.param.name); });

TEST_F(ModbusTranslatorTest, WritableRegistersShowLevel32ForWrites)
{
    Add(Entry(fixturetree::kSecured, "400020", 0, "RW"));
    Add(Entry(fixturetree::kRegister, "400021", 0, "R"));
    // The argument 22 is the method asked about, here the write. An entry with type "R" gives
    // null, so the answer is left to the layers behind.
    PICType* one = translator_->TranslateInvocation(fixturetree::kSecured, 129, new (&blob_) UnsignedType(22, &blob_));
    EXPECT_EQ(Printed(one), "32");
    EXPECT_EQ(translator_->TranslateInvocation(fixturetree::kRegister, 129, new (&blob_) UnsignedType(22, &blob_)),
              nullptr);
    auto* all = dynamic_cast<PICStrucArray<MethodSecurityType>*>(
        translator_->TranslateInvocation(fixturetree::kSecured, 130, Void()));
    ASSERT_NE(all, nullptr);
    // Without this flag a list that lacks the write method would pass, as the comparison in the
    // loop would never run.
    bool sawWrite = false;
    for (uint32_t i = 0; i < all->Count(); ++i) {
        if (all->At(static_cast<int32_t>(i))->First()->AsUnsigned() == 22) {
            sawWrite = true;
            EXPECT_EQ(all->At(static_cast<int32_t>(i))->Second()->AsUnsigned(), 32u);
        }
    }
    EXPECT_TRUE(sawWrite);
    EXPECT_EQ(translator_->TranslateInvocation(fixturetree::kRegister, 130, Void()), nullptr);
}

TEST_F(ModbusTranslatorTest, EventsGoToTheEventLogRegisterOfTheLogBuffer)
{
    // No recorder serves the register yet: the log buffer names it.
    RegisterSuiteComponents();
    testing::TestInstallation installation(testing::TestInstallation::Document(""));
    try {
        translator_->RecordLogEntry(5, 2, 0x100, 0x101, "12.5", "Over voltage", 1, 0, 1, 1.6e9);
        ADD_FAILURE() << "no throw";
    } catch (const QOXmsg& failure) {
        // The failure names the protocol, the device and the register, which proves where the
        // event was sent without needing a recorder to receive it.
        EXPECT_EQ(std::string(failure.Text().View()),
                  "Unknown log register: MODRTU." + std::to_string(translator_->DeviceID()) + ".0x00001000");
    }
}

TEST_F(ModbusTranslatorTest, ACommandWriteSendsTheUpperWordsFirstThenTheLowestRegisterAlone)
{
    TranslationInfo* entry = Entry(fixturetree::kHolding0, "400030", 0, "CW");
    entry->NumberOfRegisters = 3;
    Add(entry);
    // The three words are 2, 3 and 4 from the highest to the lowest, chosen to differ so that a
    // wrong order shows. The sum fits a double exactly.
    const double value = 2.0 * 4294967296.0 + 3.0 * 65536.0 + 4.0;
    auto words = [](const XLKYR::ModbusRequest& request) {
        std::vector<uint16_t> out(request.registers.count);
        // The request keeps its words as raw bytes. The copy is limited to the shorter of both
        // sizes, so a text that is too short leaves zeros and a failed comparison.
        std::memcpy(out.data(), request.registers.text.Data(),
                    std::min<size_t>(out.size() * 2, request.registers.text.Length()));
        return out;
    };
    IRefPtr<XL::Transaction> first = NewSub();
    // The first round writes the upper registers from address 400031, with 3 before 2, and returns
    // false because the command is not complete yet.
    EXPECT_FALSE(Queue(fixturetree::kHolding0, 22, Number(value), first));
    EXPECT_TRUE(first->IsClosed());
    ASSERT_EQ(first->RequestCount(), 1u);
    auto* upper = dynamic_cast<XLKYR::ModbusRequest*>(first->GetRequest(0));
    EXPECT_EQ(std::string(upper->registers.address.View()), "400031");
    EXPECT_EQ(words(*upper), (std::vector<uint16_t>{3, 2}));
    EXPECT_TRUE(upper->secretWords);
    Answer(first, {});

    IRefPtr<XL::Transaction> second = NewSub();
    // The lowest register, 400030, is written alone and only after the first write was answered.
    // The caller must repeat the same value, since the translator takes the remaining word from
    // it.
    EXPECT_TRUE(Queue(fixturetree::kHolding0, 22, Number(value), second));
    ASSERT_EQ(second->RequestCount(), 1u);
    auto* lowest = dynamic_cast<XLKYR::ModbusRequest*>(second->GetRequest(0));
    EXPECT_EQ(std::string(lowest->registers.address.View()), "400030");
    EXPECT_EQ(words(*lowest), (std::vector<uint16_t>{4}));
    EXPECT_TRUE(lowest->secretWords);

    // The entry already in the map is changed through the pointer. A command value over six
    // registers is refused with an exception and not cut.
    entry->NumberOfRegisters = 6;
    IRefPtr<XL::Transaction> refused = NewSub();
    EXPECT_THROW(Queue(fixturetree::kHolding0, 22, Number(value), refused), QOXmsg);
}

// Loads that hand out prepared objects of the test's choosing.
class ReloadingTranslator : public ModbusTranslator
{
public:
    explicit ReloadingTranslator(uint32_t deviceId) : ModbusTranslator(deviceId) {}

    // Each load returns whatever the test last put into the members, so replacing or clearing them
    // imitates a changed or missing file.
    IRefPtr<TranslationTree> LoadTree(uint32_t) override { return tree; }
    IRefPtr<TranslationMap> LoadMap(uint32_t) override { return map; }

    IRefPtr<TranslationTree> tree;
    IRefPtr<TranslationMap> map;
};

TEST(MapAndTreeRefresh, ANewMapIsTracedAndSwappedInWhileAnOlderOneKeepsTheStamp)
{
    IRefPtr<ReloadingTranslator> translator(new ReloadingTranslator(NextDeviceId()));
    DeviceTranslationData* data = translator->DeviceData();
    data->setupStamp = 2.0e9; // later than both files: no setup file is made
    translator->tree = fixturetree::MakeTree();
    translator->tree->SetFileTime(1.0e9);
    translator->map = IRefPtr<TranslationMap>(new TranslationMap());
    // Tracing is a setting of the map, so the trace line expected below shows that the new map's
    // setting is in force when the update is announced.
    translator->map->EnableTracing = true;
    translator->map->fileTime = 1.5e9;
    {
        testing::DebugOutputCapture capture;
        EXPECT_TRUE(translator->RefreshMapAndTree());
        const std::vector<std::string> lines = capture.Lines();
        const std::string wanted = "[Device:" + std::to_string(translator->DeviceID()) +
                                   "] Updating map and tree information.";
        bool found = false;
        for (const std::string& line : lines) {
            found = found || line.find(wanted) != std::string::npos;
        }
        EXPECT_TRUE(found) << wanted;
    }
    EXPECT_EQ(data->map.Get(), translator->map.Get());
    EXPECT_EQ(data->tree.Get(), translator->tree.Get());
    // Swapping in is not enough: the new map must also have been prepared before it is used.
    EXPECT_TRUE(data->map->Prepared());
    EXPECT_EQ(data->setupStamp, 2.0e9);
    // The translator compares the objects it is given with those in use, so repeated refreshes
    // cost no rebuild.
    EXPECT_FALSE(translator->RefreshMapAndTree()) << "the same objects: nothing to do";

    translator->map = IRefPtr<TranslationMap>();
    EXPECT_THROW(translator->RefreshMapAndTree(), QOXmsg);
    // Map and tree are now both missing, and the message names the tree, so the tree is checked
    // first.
    translator->tree = IRefPtr<TranslationTree>();
    try {
        translator->RefreshMapAndTree();
        ADD_FAILURE() << "no throw";
    } catch (const QOXmsg& failure) {
        EXPECT_EQ(std::string(failure.Text().View()), "Tree missing");
    }
    // Both loads are checked before anything is replaced. A failed refresh leaves the device
    // working with its former map and tree.
    EXPECT_NE(data->map.Get(), nullptr) << "a missing file changes nothing";
    translator->GetTrace().enabled = false;
}

} // namespace

namespace
{

// ---------------------------------------------------------------------------------------
// Records of a data recorder the plug-in computes

namespace recorder
{

constexpr uint32_t kModule = 0x300;
constexpr uint32_t kLog = 0x301;
constexpr uint32_t kDepth = 0x302;
constexpr uint32_t kConfig = 0x500;

struct FilterCase
{
    const char* name;
    uint32_t moduleClass;
    bool computed; // the module is among the map's calculation handles
    bool records; // the log answers a record list
    bool filtered;
};

void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace recorder

class RecorderFilterTest : public CacheRefreshTest, public ::testing::WithParamInterface<recorder::FilterCase>
{
protected:
    // A recorder with inputs kHolding0, kHolding1, kRegister; kHolding1 switched off.
    void SetUpRecorder(uint32_t moduleClass, bool computed)
    {
        IRefPtr<TranslationTree> tree = translator_->DeviceData()->tree;
        TranslationTreeWriter writer(tree);
        auto* module = new ModuleObj(recorder::kModule, moduleClass, fixturetree::kManager, "Recorder");
        // The order of the inputs matters: value i of a log record belongs to input i, so the
        // excluded kHolding1 owns the second value of a record.
        module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>(std::vector<CompleteObjectHandle>{
            CompleteObjectHandle(fixturetree::kHolding0), CompleteObjectHandle(fixturetree::kHolding1),
            CompleteObjectHandle(fixturetree::kRegister)});
        ASSERT_TRUE(writer.Insert(module, true));
        ASSERT_TRUE(writer.Insert(new LogRegisterObj(recorder::kLog, 30, recorder::kModule, "Records"), true));
        if (computed) {
            translator_->DeviceData()->map->calcHandles.push_back(recorder::kModule);
        }
        translator_->DeviceData()->map->expandedExclusions.Insert(fixturetree::kHolding1, recorder::kConfig);
        cache_->Lock();
        cache_->AddHandle(recorder::kConfig, 0, 0);
        RegisteredMemoryBlob scratch(256);
        // A cached 0 in the configuration register is what switches kHolding1 off.
        cache_->SetValue(recorder::kConfig, cache_->Find(recorder::kConfig), new (&scratch) Float64Type(&scratch, 0),
                         GetTickCount());
        cache_->Unlock();
    }

    // Record n holds the values n + 0.1 ... n + 0.count.
    PICStrucArray<LogRecordType>* Records(std::initializer_list<std::pair<uint32_t, int>> shapes)
    {
        auto* list = new (&blob_) PICStrucArray<LogRecordType>(&blob_);
        for (auto [number, count] : shapes) {
            auto* record = new (&blob_) LogRecordType(&blob_);
            record->SetRecordNumber(number);
            // Record times follow the record numbers, so a filtered copy that mixed up its records
            // would show it in the time as well.
            record->SetTimeValue(*Number(1.6e9 + number));
            for (int i = 1; i <= count; ++i) {
                record->Values()->Append(Number(number + i / 10.0));
            }
            list->Append(record);
        }
        return list;
    }
};

TEST_P(RecorderFilterTest, OnlyAComputedRecordersRecordsLoseTheExcludedInputsValues)
{
    const recorder::FilterCase& c = GetParam();
    SetUpRecorder(c.moduleClass, c.computed);
    PICType* records = c.records ? static_cast<PICType*>(Records({{4, 3}, {5, 3}})) : Number(7);
    PICType* result = translator_->FilterRecorderRecords(recorder::kLog, records, &blob_);
    if (!c.filtered) {
        // The pointer itself is compared: when nothing is to be filtered, the caller gets its own
        // object back and no copy.
        EXPECT_EQ(result, records);
        return;
    }
    ASSERT_NE(result, records);
    auto* list = dynamic_cast<PICStrucArray<LogRecordType>*>(result);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count(), 2u);
    for (uint32_t r = 0; r < 2; ++r) {
        LogRecordType* record = list->At(static_cast<int32_t>(r));
        EXPECT_EQ(record->RecordNumber(), 4 + r);
        EXPECT_DOUBLE_EQ(record->TimeValue()->AsDouble(), 1.6e9 + 4 + r);
        ASSERT_EQ(record->Values()->Count(), 2u);
        // Of the values 4.1, 4.2 and 4.3 the middle one belongs to the excluded input and is gone.
        // Number and time of the record are carried over unchanged.
        EXPECT_DOUBLE_EQ(dynamic_cast<NumericType*>(record->Values()->At(0))->AsDouble(), 4 + r + 0.1) << "a";
        EXPECT_DOUBLE_EQ(dynamic_cast<NumericType*>(record->Values()->At(1))->AsDouble(), 4 + r + 0.3) << "c";
    }
}

// Three conditions must hold together: module class 537, the module among the calculation handles,
// and a result that is a record list. Each of the last three rows breaks one of them.
INSTANTIATE_TEST_SUITE_P(Cases, RecorderFilterTest,
                         ::testing::Values(recorder::FilterCase{"Computed", 537, true, true, true},
                                           recorder::FilterCase{"NotComputed", 537, false, true, false},
                                           recorder::FilterCase{"OtherModuleClass", 520, true, true, false},
                                           recorder::FilterCase{"NotARecordList", 537, true, false, false}),
                         [](const ::testing::TestParamInfo<recorder::FilterCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(RecorderFilterTest, ALogReadThroughTheLogBufferIsFiltered)
{
    RegisterSuiteComponents();
    testing::TestInstallation installation(testing::TestInstallation::Document(""));
    // Saving is suspended while the test uses the process-wide log buffer, and is allowed again
    // before the first check of the result.
    XLKYR::StopLogBufferSaves();
    SetUpRecorder(537, true);
    {
        IRefPtr<TranslationTree> tree = translator_->DeviceData()->tree;
        KYRObj* object = nullptr;
        ASSERT_TRUE(tree->Find(recorder::kModule, object));
        auto* module = static_cast<ModuleObj*>(object);
        TranslationTreeWriter writer(tree);
        auto* depth = new BoundedObj(recorder::kDepth, 24, recorder::kModule, "Depth");
        depth->SetValueText(new QOString("10u"));
        ASSERT_TRUE(writer.Insert(depth, false));
        module->inputClasses = std::make_unique<InputClassesList>();
        module->inputClasses->Append({0, 3, 1, 23});
    }
    LogBuffer* buffer = LogBuffer::Instance();
    const QOString protocol = translator_->ProtocolName();
    // The values 1, 2 and 3 belong to the inputs in their order. Reading back 1 and 3 shows that
    // the filter is also applied when the log buffer answers the read.
    ASSERT_TRUE(buffer->Append(protocol, translator_->DeviceID(), recorder::kLog, translator_->DeviceData()->tree, 0, 0,
                               0, 1.6e9, {Number(1), Number(2), Number(3)}));
    auto* list = dynamic_cast<PICStrucArray<LogRecordType>*>(
        translator_->TranslateInvocation(recorder::kLog, 21, new (&blob_) RangeType(0, 10, &blob_)));
    // The cleanup stands before the assertions, because a failed ASSERT leaves the test and would
    // otherwise hand the record and the suspended saves on to later tests.
    buffer->CleanupRecorder(translator_->DeviceID(), recorder::kLog);
    XLKYR::AllowLogBufferSavesForTesting();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count(), 1u);
    ASSERT_EQ(list->At(0)->Values()->Count(), 2u);
    EXPECT_DOUBLE_EQ(dynamic_cast<NumericType*>(list->At(0)->Values()->At(0))->AsDouble(), 1.0);
    EXPECT_DOUBLE_EQ(dynamic_cast<NumericType*>(list->At(0)->Values()->At(1))->AsDouble(), 3.0);
}

TEST_F(RecorderFilterTest, ValuesBeyondTheInputsAndMissingValuesAreSkipped)
{
    SetUpRecorder(537, true);
    // The first record has fewer values than the recorder has inputs and keeps its single one. In
    // the second 2.2 belongs to the excluded input and 2.4 and 2.5 to no input, which leaves 2.1
    // and 2.3.
    auto* list = dynamic_cast<PICStrucArray<LogRecordType>*>(
        translator_->FilterRecorderRecords(recorder::kLog, Records({{1, 1}, {2, 5}}), &blob_));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count(), 2u);
    EXPECT_EQ(list->At(0)->Values()->Count(), 1u) << "a alone";
    ASSERT_EQ(list->At(1)->Values()->Count(), 2u) << "a and c; the fourth and fifth have no input";
    EXPECT_DOUBLE_EQ(dynamic_cast<NumericType*>(list->At(1)->Values()->At(1))->AsDouble(), 2.3);
}

TEST_F(RecorderFilterTest, ARegisterOutsideARecorderKeepsItsRecords)
{
    SetUpRecorder(537, true);
    PICType* records = Records({{1, 3}});
    // The recorder is set up, but this log belongs to another module, so its records pass
    // untouched. A handle unknown to the tree is treated the same way and does not throw.
    EXPECT_EQ(translator_->FilterRecorderRecords(fixturetree::kLog, records, &blob_), records);
    EXPECT_EQ(translator_->FilterRecorderRecords(0x7777, records, &blob_), records);
}

// ---------------------------------------------------------------------------------------
// Registers owned by a calculation module

class AnsweringModule : public HYPP_ModuleBase
{
public:
    struct Call
    {
        uint32_t handle;
        uint32_t method;
        bool fromClient;
        bool cacheLocked;
        // Comparison member by member lets a test compare the whole list of calls at once,
        // including their order and number.
        bool operator==(const Call&) const = default;
    };

    void Evaluate() override {}
    PICType* OnRegisterWrite(uint32_t handle, uint32_t method, PICType* value, bool fromClient) override
    {
        // The translator holds the cache's lock: another thread cannot take it.
        bool locked = false;
        // Without a cache the probe is skipped and the call is recorded as not locked. The restore
        // test leaves the cache unset and expects exactly that.
        if (cache) {
            // The probe needs a thread of its own, since the calling thread may own the lock and
            // could enter it again. If the probe does get the lock, it must release it on the same
            // thread.
            std::thread probe([&] {
                locked = !cache->TryLock();
                if (!locked) {
                    cache->Unlock();
                }
            });
            probe.join();
        }
        calls.push_back({handle, method, fromClient, locked});
        if (method != 22 || !takesWrites) {
            return nullptr;
        }
        // The answer is created in the blob of the written value, so it lives as long as the
        // argument.
        return new (value->Blob()) BooleanType(1, value->Blob());
    }
    bool ReadSetup(IRefPtr<TranslationTree>) override { return true; }
    bool ValidateConfiguration(IRefPtr<TranslationTree>) override { return true; }

    bool takesWrites = true;
    std::vector<Call> calls;
};

TEST_F(CacheRefreshTest, TheEntrysModuleAnswersWhatTheEntryItselfDoesNot)
{
    Cached(fixturetree::kHolding0, 0x04, true);
    IRefPtr<AnsweringModule> module(new AnsweringModule());
    module->cache = cache_;
    cache_->Lock();
    // The hook is a raw pointer and keeps nothing alive. The test holds the module and clears the
    // hook, under the lock, before the module goes.
    cache_->Find(fixturetree::kHolding0)->writeHook = module.Get();
    cache_->Unlock();
    // The cached 1.0 answers the read, so the module is not asked at all. Both kinds of answer
    // print as 1, which is why the list of calls is checked as well.
    EXPECT_EQ(Printed(translator_->ExecuteInvocation(fixturetree::kHolding0, 21, Void())), "1") << "from the entry";
    EXPECT_TRUE(module->calls.empty());
    EXPECT_EQ(Printed(translator_->ExecuteInvocation(fixturetree::kHolding0, 22, Number(5))), "1");
    // The module gives nothing for 1031: the translator's own answer follows.
    EXPECT_EQ(Printed(translator_->ExecuteInvocation(fixturetree::kHolding0, 1031, Void())), "1");
    using Call = AnsweringModule::Call;
    EXPECT_EQ(module->calls, (std::vector<Call>{{fixturetree::kHolding0, 22, true, true},
                                                {fixturetree::kHolding0, 1031, true, true}}));
    cache_->Lock();
    cache_->Find(fixturetree::kHolding0)->writeHook = nullptr;
    cache_->Unlock();
}

TEST_F(CacheRefreshTest, ARestoredValueIsOfferedToTheEntrysModuleBeforeItIsStored)
{
    RegisterSuiteComponents();
    testing::TestInstallation installation(testing::TestInstallation::Document(""));
    // Saves of restored values run inline.
    XLKYR::CacheSaveThread::Stop();
    // Protocol and device id are the same for each cache made here, so a later one finds the file
    // the first one saved. The handle has to be marked persistent to be part of that file.
    auto makeCache = [this] {
        IRefPtr<XLKYR::Cache> cache(new XLKYR::Cache());
        cache->protocolName = translator_->ProtocolName();
        cache->deviceId = translator_->DeviceID();
        cache->tree = translator_->DeviceData()->tree;
        cache->Lock();
        cache->AddHandle(fixturetree::kHolding0, XLKYR::Cache::kPersistent, 0);
        cache->Unlock();
        return cache;
    };
    IRefPtr<XLKYR::Cache> saved = makeCache();
    saved->Lock();
    XLKYR::CacheValue* entry = saved->Find(fixturetree::kHolding0);
    // The value is put into the entry directly, in the entry's own blob, so saving is the only
    // path under test.
    entry->value = new (entry->blob.get()) Float64Type(entry->blob.get(), 4.0);
    saved->Unlock();
    saved->Save();

    for (bool takes : {true, false}) {
        IRefPtr<XLKYR::Cache> restored = makeCache();
        IRefPtr<AnsweringModule> module(new AnsweringModule());
        module->takesWrites = takes;
        restored->Lock();
        restored->Find(fixturetree::kHolding0)->writeHook = module.Get();
        restored->Unlock();
        translator_->DeviceData()->cache = restored;
        translator_->LoadCacheFile();
        using Call = AnsweringModule::Call;
        // A restored value is offered as a write that does not come from a client, so the module
        // can tell the two apart.
        EXPECT_EQ(module->calls, (std::vector<Call>{{fixturetree::kHolding0, 22, false, false}})) << takes;
        restored->Lock();
        XLKYR::CacheValue* value = restored->Find(fixturetree::kHolding0);
        const std::string printed = Printed(value->value);
        value->writeHook = nullptr;
        restored->Unlock();
        // If the module takes the value, the cache does not store the 4 as well. If it declines,
        // the 4 is restored as usual.
        EXPECT_EQ(printed == "4", !takes) << printed;
    }
    // The fixture's cache goes back into the device data, as the restored one was put there for
    // the loop.
    translator_->DeviceData()->cache = cache_;
    XLKYR::CacheSaveThread::AllowRestartForTesting();
}

// ---------------------------------------------------------------------------------------
// Reset words of the installation

TEST(ResetWordsSetting, PassTokensTakeTheInstallationsWordsInTurn)
{
    RegisterSuiteComponents();
    testing::TestInstallation installation(
        testing::TestInstallation::Document("<meterbridge resetPasswordWords=\"1234,zz,10000,abcd\"/>"));
    IRefPtr<LocalTranslator> translator(new LocalTranslator(NextDeviceId()));
    EXPECT_EQ(ModbusTranslator::ConfiguredResetWords(), (std::vector<uint16_t>{0x1234, 0xABCD}))
        << "a token that is no hex word, or above FFFF, is skipped";
    uint16_t words[ModbusTranslator::kMaxResetWords];
    uint32_t count = 0;
    // The parser fetches its password word through the same running list that is asked directly
    // below, so the first word is used up here.
    translator->ParseResetValues("7,PASS,9", count, words);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(words[1], 0x1234);
    EXPECT_EQ(translator->NextResetValue(1), 0xABCD);
    // The same argument gives a different result than the call before, because the translator
    // remembers its position. The -1 also moves the position back to the start.
    EXPECT_EQ(translator->NextResetValue(1), -1) << "past the last word the list ends and starts over";
    EXPECT_EQ(translator->NextResetValue(0), 0x1234);
}

TEST(ResetWordsSetting, WithoutTheSettingAPassTokenIsFFFF)
{
    RegisterSuiteComponents();
    testing::TestInstallation installation(testing::TestInstallation::Document(""));
    IRefPtr<LocalTranslator> translator(new LocalTranslator(NextDeviceId()));
    // Without configured words the list behaves as if it held the single word 0xFFFF, so the next
    // call already reports its end.
    EXPECT_EQ(translator->NextResetValue(0), 0xFFFF);
    EXPECT_EQ(translator->NextResetValue(1), -1);
}

// ---------------------------------------------------------------------------------------
// Answers the mapped translator makes itself

TEST_F(CacheRefreshTest, MethodTwentyGivesTheCachedTimeElseTheCurrentTime)
{
    const double now = double(clock_.UtcFileTime() - 116444736000000000ull) / 1e7;
    // This register has no cached value, so the answer is the current time and not the 12.5 that
    // the tree holds for it.
    auto* current = dynamic_cast<Float64Type*>(translator_->ExecuteInvocation(fixturetree::kRegister, 20, Void()));
    ASSERT_NE(current, nullptr) << "not the tree's value";
    EXPECT_DOUBLE_EQ(current->AsDouble(), now);
    XLKYR::CacheValue& cached = Cached(fixturetree::kHolding0, 0, true);
    cache_->Lock();
    // The time is set apart from the value under the lock, so that it differs clearly from the
    // clock's current time.
    cached.time = 1.5e9;
    cache_->Unlock();
    EXPECT_EQ(Printed(translator_->ExecuteInvocation(fixturetree::kHolding0, 20, Void())), Printed(Number(1.5e9)));
    TranslationInfo* entry = translator_->FindTranslationInfo(fixturetree::kHolding0);
    entry->readTimeGiven = true;
    // Once the entry says that its time is read from the device, the cache must not answer: null
    // lets the request go out.
    auto* fromDevice = dynamic_cast<Float64Type*>(translator_->ReadCacheEntry(fixturetree::kHolding0, 20, Void(), 0));
    EXPECT_EQ(fromDevice, nullptr) << "the time comes from the device";
}

TEST_F(CacheRefreshTest, ADynamicLabelCarriesTheDeviceLabelAndTheDeviceName)
{
    constexpr uint32_t kLabel = 0x600;
    XLKYR::CacheValue& label = Cached(kLabel, 0, true);
    cache_->Lock();
    RegisteredMemoryBlob scratch(256);
    cache_->SetValue(kLabel, &label, MakeStringValue(&scratch, "Feeder"), GetTickCount());
    cache_->Unlock();
    TranslationInfo* entry = Entry(fixturetree::kRegister, "400040", 0, "R");
    entry->dynamicLabel = IRefPtr<XLKYR::DynamicLabel>(new XLKYR::DynamicLabel());
    entry->dynamicLabel->SetDeviceLabelHandle(kLabel);
    // The format has two placeholders that are filled at different stages: $DL with the text
    // cached for the label handle, and the device name around it later.
    entry->dynamicLabel->SetActiveFormat("!!DeviceName!! Volts ($DL)");
    Add(entry);
    // The device is not in the directory: the placeholder's default name.
    EXPECT_EQ(Printed(translator_->ExecuteInvocation(fixturetree::kRegister, 4, Void())),
              Printed(MakeStringValue(&blob_, "DeviceName Volts (Feeder)")));
    // At this lower level only $DL has been replaced. ExecuteInvocation adds the device name, so
    // callers of ReadDynamicLabel still see that placeholder.
    EXPECT_EQ(Printed(translator_->ReadDynamicLabel(fixturetree::kRegister, Void())),
              Printed(MakeStringValue(&blob_, "!!DeviceName!! Volts (Feeder)")));
    EXPECT_EQ(translator_->ReadDynamicLabel(fixturetree::kHolding1, Void()), nullptr) << "no label in use";
}

// ---------------------------------------------------------------------------------------
// Write results of text and register-array registers

struct WriteResultCase
{
    const char* name;
    uint32_t format;
    uint32_t registers;
    uint16_t exception; // 0: the write is echoed
    const char* result;
};

void PrintTo(const WriteResultCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriteResultTest : public ModbusTranslatorTest, public ::testing::WithParamInterface<WriteResultCase>
{
};

TEST_P(WriteResultTest, TheWritesResponseAnswersTheSameWriteInTheSecondPass)
{
    const WriteResultCase& c = GetParam();
    TranslationInfo* entry = Entry(fixturetree::kEmptyString, "400050", c.format);
    entry->NumberOfRegisters = c.registers;
    // This word list is used for the register-array rows. The text rows write the value passed in
    // the statement.
    entry->WriteValueText = "1,2";
    Add(entry);
    PICType* value = MakeStringValue(&blob_, "ab");
    IRefPtr<XL::Transaction> sub = NewSub();
    EXPECT_TRUE(Queue(fixturetree::kEmptyString, 22, value, sub));
    ASSERT_EQ(sub->RequestCount(), 1u);
    auto* request = dynamic_cast<XLKYR::ModbusRequest*>(sub->GetRequest(0));
    ASSERT_TRUE(request->IsWrite());
    // Null before the response is filed means "no answer yet" and must not be taken for a refused
    // write.
    EXPECT_EQ(translator_->TranslateInvocation(fixturetree::kEmptyString, 22, value), nullptr) << "not answered yet";
    IRefPtr<XLKYR::ModbusResponse> response = c.exception != 0 ? request->CreateStatusResponse(c.exception)
                                                               : request->CreateValueResponse(1.0);
    response->status = XL::ResponseOkay;
    translator_->HandleSubResponse(request, response.Get());
    PICType* result = translator_->TranslateInvocation(fixturetree::kEmptyString, 22, value);
    EXPECT_EQ(c.exception != 0 ? MessageOf(result) : Printed(result), c.result);
    // The same write with another text tells how responses are filed. For format 34 the text is
    // part of the key, so "xy" finds nothing; for the array format the entry's own list "1,2" is
    // the key and the argument plays no part.
    EXPECT_EQ(Printed(translator_->TranslateInvocation(fixturetree::kEmptyString, 22, MakeStringValue(&blob_, "xy"))),
              c.format == 34 ? "(null)" : Printed(result))
        << "a text write is found by its text; an array write by its word list";
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteResultTest,
                         ::testing::Values(WriteResultCase{"Text", 34, 2, 0, "1"},
                                           WriteResultCase{"TextRefused", 34, 2, 2, "Illegal Data Address"},
                                           WriteResultCase{"RegisterArray", 36, 2, 0, "1"}),
                         [](const ::testing::TestParamInfo<WriteResultCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------
// Register values for the device translators

TEST_F(CacheRefreshTest, ARegistersValueComesFromTheCacheElseFromTheTree)
{
    // The cached 1.0 is preferred over the tree. Only a register without a cached value falls back
    // to the tree's, and a module or an unknown handle gives null.
    Cached(fixturetree::kHolding0, 0, true);
    EXPECT_EQ(Printed(translator_->FindRegisterObject(fixturetree::kHolding0, &blob_)), "1") << "cached";
    EXPECT_EQ(Printed(translator_->FindRegisterObject(fixturetree::kRegister, &blob_)), "12.5") << "the tree's";
    EXPECT_EQ(translator_->FindRegisterObject(fixturetree::kModule, &blob_), nullptr) << "no register";
    EXPECT_EQ(translator_->FindRegisterObject(0x7777, &blob_), nullptr);
}

struct ZeroCase
{
    const char* name;
    uint32_t handle;
    bool zero;
};

void PrintTo(const ZeroCase& c, std::ostream* os)
{
    *os << c.name;
}

class TreeZeroTest : public ModbusTranslatorTest, public ::testing::WithParamInterface<ZeroCase>
{
};

TEST_P(TreeZeroTest, OnlyANumericZeroOrTheTextZeroIsZero)
{
    // The question is answered with false and not with an error when there is no value, when the
    // handle is a module, or when it does not exist.
    EXPECT_EQ(translator_->IsTreeValueZero(GetParam().handle, &blob_), GetParam().zero);
}

INSTANTIATE_TEST_SUITE_P(Cases, TreeZeroTest,
                         ::testing::Values(ZeroCase{"NumericZero", fixturetree::kHolding0, true},
                                           ZeroCase{"Numeric", fixturetree::kRegister, false},
                                           ZeroCase{"BooleanOff", fixturetree::kBoolOff, true},
                                           ZeroCase{"BooleanOn", fixturetree::kBoolOn, false},
                                           ZeroCase{"NoValue", fixturetree::kEmptyString, false},
                                           ZeroCase{"Module", fixturetree::kModule, false},
                                           ZeroCase{"Missing", 0x7777, false}),
                         [](const ::testing::TestParamInfo<ZeroCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Calculation modules at device preparation

TEST(ModuleBuild, AHandleWithoutAModuleFailsThePreparationButLeavesTheNewCache)
{
    IRefPtr<ReloadingTranslator> translator(new ReloadingTranslator(NextDeviceId()));
    DeviceTranslationData* data = translator->DeviceData();
    data->setupStamp = 2.0e9;
    translator->tree = fixturetree::MakeTree();
    translator->map = IRefPtr<TranslationMap>(new TranslationMap());
    translator->map->transactionConfig = IRefPtr<TransactionConfig>(new TransactionConfig());
    // A numeric register is no calculation module.
    translator->map->calcHandles.push_back(fixturetree::kRegister);
    IRefPtr<XL::Transaction> origin(new XL::Transaction());
    try {
        // Beginning the transaction loads the new map and tree, creates the cache and then builds
        // the modules, in that order. The failure comes from the last step.
        translator->BeginTransaction(origin);
        ADD_FAILURE() << "no throw";
    } catch (const QOXmsg& failure) {
        EXPECT_EQ(std::string(failure.Text().View()),
                  "Invalid translation map or tree file. Create module or sequencer failed.");
    }
    // The work done before the failure is kept: the cache exists and belongs to the new tree. A
    // later refresh therefore sees the same objects and does not load them again.
    EXPECT_TRUE(data->cache);
    EXPECT_EQ(data->cache->tree.Get(), translator->tree.Get());
    EXPECT_FALSE(translator->RefreshMapAndTree()) << "the new map and tree stay in place";
}

// ---------------------------------------------------------------------------------------
// Methods the mapped translator answers before the tree

struct SpecialCase
{
    const char* name;
    uint32_t handle;
    uint32_t method;
    const char* printed;
};

void PrintTo(const SpecialCase& c, std::ostream* os)
{
    *os << c.name;
}

class SpecialMethodTest : public ModbusTranslatorTest, public ::testing::WithParamInterface<SpecialCase>
{
};

TEST_P(SpecialMethodTest, TheSetupStampAndFixedAnswersComeBeforeTheTrees)
{
    // The stamp has a fraction on purpose: the counters show it cut to 1234 and not rounded to
    // 1235.
    translator_->DeviceData()->setupStamp = 1234.9;
    EXPECT_EQ(Printed(translator_->ExecuteInvocation(GetParam().handle, GetParam().method, Void())),
              GetParam().printed);
}

// The rows mix the sources of an answer: the stamp for the first three, fixed values such as
// 4294967295, the largest 32-bit number, for others, and the tree itself for the array's rollover.
INSTANTIATE_TEST_SUITE_P(Cases, SpecialMethodTest,
                         ::testing::Values(SpecialCase{"HandleTwoValueIsTheStamp", 2, 21, "1234"},
                                           SpecialCase{"ModuleSetupCounter", fixturetree::kModule, 80, "1234"},
                                           SpecialCase{"ManagerAggregateCounter", fixturetree::kManager, 100, "1234"},
                                           SpecialCase{"LogRollover", fixturetree::kLog, 37, "4294967295"},
                                           SpecialCase{"ArrayRolloverFromTheTree", fixturetree::kArray, 37, "2"},
                                           SpecialCase{"ModuleState", fixturetree::kModule, 1031, "1"},
                                           SpecialCase{"AlarmCountRollover", fixturetree::kEventLog, 560, "0"}),
                         [](const ::testing::TestParamInfo<SpecialCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ModbusTranslatorTest, ANegativeStampReadsAsZeroAndAChangedSetupCountTouchesTheFile)
{
    // The counters are unsigned, so a negative stamp is shown as 0 and does not wrap to a huge
    // number.
    translator_->DeviceData()->setupStamp = -1.0;
    EXPECT_EQ(Printed(translator_->TranslateSpecialMethod(fixturetree::kModule, 80, Void())), "0");
    ModbusDeviceState* state = DeviceStateRegistry::FindOrInsert(translator_->DeviceID(),
                                                                 [] { return std::make_unique<ModbusDeviceState>(); });
    // The second translator is created once the device state exists, and the count is raised after
    // that, so the translator meets a change when it answers.
    IRefPtr<LocalTranslator> translator(new LocalTranslator(translator_->DeviceID()));
    state->setupChangeCount.store(3);
    // Re-creating the setup file needs the device's name from a directory this test lacks.
    EXPECT_ANY_THROW(translator->TranslateSpecialMethod(fixturetree::kModule, 80, Void()));
    // The count is stored before the file is touched. Although that step throws, the same change
    // is not acted on a second time.
    EXPECT_EQ(translator->DeviceData()->setupChangeCount, 3u) << "the new count is kept";
}

TEST_F(ModbusTranslatorTest, TheMapsEnumerationAnswersTheEnumerationTexts)
{
    TranslationInfo* entry = Entry(fixturetree::kEnum, "400060");
    entry->enumeration = IRefPtr<EnumerationInfo>(new EnumerationInfo("Modes"));
    entry->enumeration->AddOption(0, "Off");
    // The values 0 and 4 leave a gap between them, so the options are pairs of value and text and
    // not a plain numbered list.
    entry->enumeration->AddOption(4, "On");
    Add(entry);
    EXPECT_EQ(Printed(translator_->ExecuteInvocation(fixturetree::kEnum, 520, Void())),
              Printed(entry->enumeration->GetOptionTexts(&blob_)));
    // InvokeMethod asks the tree alone. The difference proves that the map's enumeration was not
    // merely equal to the tree's by chance.
    EXPECT_NE(Printed(translator_->ExecuteInvocation(fixturetree::kEnum, 520, Void())),
              Printed(translator_->InvokeMethod(fixturetree::kEnum, 520, Void())))
        << "not the tree's options";
    // Without an enumeration from the map the answer is null, which leaves the question to the
    // tree.
    EXPECT_EQ(translator_->ReadEnumerationTexts(fixturetree::kHolding0, Void()), nullptr);
}

// ---------------------------------------------------------------------------------------
// Address lookups for the device translators

class AddressLookupTest : public CacheRefreshTest
{
protected:
    static constexpr uint32_t kOrdinal = 0x700;
    static constexpr uint32_t kSwitch = 0x701;

    AddressLookupTest()
    {
        // 400010: kHolding1 while the ordinal is 1, kRegister while it is 2.
        // 400011: kBounded, switched off; 400012: kBoolOff, uncontrolled.
        auto configured = [](uint32_t handle, uint32_t ordinal) {
            TranslationInfo* entry = Entry(handle, "400010");
            // The entry is active only while the register kOrdinal holds a value listed in
            // configValues. This lets two entries share one address, as long as their ordinals
            // differ.
            entry->ConfigValueHandle = kOrdinal;
            entry->configValues = IRefPtr<ConfigValueInfo>(new ConfigValueInfo("Modes"));
            entry->configValues->AddValue(ordinal, "x");
            return entry;
        };
        Add(configured(fixturetree::kHolding1, 1));
        Add(configured(fixturetree::kRegister, 2));
        Add(Entry(fixturetree::kBounded, "400011"));
        Add(Entry(fixturetree::kBoolOff, "400012"));
        translator_->DeviceData()->map->expandedExclusions.Insert(fixturetree::kBounded, kSwitch);
        // The switches are put into the cache, as lookups decide by cached values. Ordinal 2
        // selects kRegister, and the 0 in kSwitch turns kBounded off.
        Set(kOrdinal, 2);
        Set(kSwitch, 0);
    }

    void Set(uint32_t handle, double value)
    {
        cache_->Lock();
        // Tests call Set repeatedly for the same handle, so adding a handle that already exists
        // must be harmless.
        cache_->AddHandle(handle, 0, 0);
        RegisteredMemoryBlob scratch(256);
        cache_->SetValue(handle, cache_->Find(handle), new (&scratch) Float64Type(&scratch, value), GetTickCount());
        cache_->Unlock();
    }

    // The handle found, or 0.
    uint32_t Find(const char* address, bool ignoreControls)
    {
        uint32_t handle = 0;
        // Zero stands for "not found", so it cannot be the handle of an entry looked up here.
        return translator_->FindHandleForAddress(address, handle, ignoreControls) ? handle : 0;
    }
};

TEST_F(AddressLookupTest, AControlledAddressIsTheEntryItsConfigurationSelects)
{
    EXPECT_FALSE(translator_->IsAddressUncontrolled("400010"));
    EXPECT_EQ(Find("400010", false), fixturetree::kRegister) << "ordinal 2";
    Set(kOrdinal, 1);
    EXPECT_EQ(Find("400010", false), fixturetree::kHolding1) << "ordinal 1";
    // An ordinal that no entry lists selects none of them. The lookup fails and does not fall back
    // to the first entry of the address.
    Set(kOrdinal, 3);
    EXPECT_EQ(Find("400010", false), 0u) << "no entry has a value for ordinal 3";
}

TEST_F(AddressLookupTest, AnExcludedEntryIsNotActiveButStaysInTheAddressDictionary)
{
    EXPECT_FALSE(translator_->IsAddressUncontrolled("400011"));
    EXPECT_EQ(Find("400011", false), 0u);
    // Ignoring the controls looks into the plain address dictionary, where the excluded entry is
    // still present. Changing the switch afterwards makes it active without rebuilding the map.
    EXPECT_EQ(Find("400011", true), fixturetree::kBounded) << "controls ignored";
    Set(kSwitch, 1);
    EXPECT_EQ(Find("400011", false), fixturetree::kBounded) << "switched on";
}

TEST_F(AddressLookupTest, AnUncontrolledAddressIsLookedUpDirectly)
{
    EXPECT_TRUE(translator_->IsAddressUncontrolled("400012"));
    EXPECT_EQ(Find("400012", false), fixturetree::kBoolOff);
    // An address unknown to the map has no controls either, so it counts as uncontrolled. This
    // answer alone does not prove that an entry exists; the lookup has to be made as well.
    EXPECT_TRUE(translator_->IsAddressUncontrolled("400099"));
    EXPECT_EQ(Find("400099", false), 0u);
    uint32_t handle = 0;
    EXPECT_FALSE(translator_->FindActiveEntryForAddress("400099", handle));
}

// ---------------------------------------------------------------------------------------
// The calculation modules' library, reached only through the hooks it lends

struct HookCall
{
    // One record serves both hooks. A build call fills the device and the map, an offer fills the
    // module and the call's details, and the rest stays null or 0.
    uint32_t deviceId;
    const void* map;
    const void* module;
    uint32_t handle;
    uint32_t method;
    bool fromClient;
    bool operator==(const HookCall&) const = default;
};

std::vector<HookCall>& HookCalls()
{
    // The hooks are lambdas without captures, so they reach their list through this function. It
    // is shared by the tests and therefore cleared whenever new recording hooks are made.
    static std::vector<HookCall> calls;
    return calls;
}

XLKYR::CalculationHooks RecordingHooks()
{
    HookCalls().clear();
    XLKYR::CalculationHooks hooks;
    hooks.buildModules = [](uint32_t deviceId, const IRefPtr<TranslationMap>& map, const IRefPtr<XLKYR::Cache>&,
                            const IRefPtr<TranslationTree>&) {
        // Only the address of the map is noted, for comparison. The record does not keep the map
        // alive.
        HookCalls().push_back({deviceId, map.Get(), nullptr, 0, 0, false});
    };
    hooks.offerToModule = [](HYPP_ModuleBase* module, uint32_t handle, uint32_t method, PICType*,
                             bool fromClient) -> PICType* {
        HookCalls().push_back({0, nullptr, module, handle, method, fromClient});
        return nullptr;
    };
    return hooks;
}

// Gives the process the modules' own hooks back.
class CalculationHooksTest : public CacheRefreshTest
{
protected:
    // The hooks are process-wide, so they are registered again even when a test fails; otherwise
    // later tests would run without calculation modules.
    ~CalculationHooksTest() override { RegisterCalculationModules(); }
};

TEST_F(CalculationHooksTest, TheDevicesModulesAreBuiltThroughTheHook)
{
    XLKYR::MappedTranslator::SetCalculationHooks(RecordingHooks());
    translator_->BuildCalculationModules();
    const void* map = translator_->DeviceData()->map.Get();
    // One call with the device's id and its current map is expected, which also rules out a second
    // build.
    EXPECT_EQ(HookCalls(), (std::vector<HookCall>{{translator_->DeviceID(), map, nullptr, 0, 0, false}}));
}

TEST_F(CalculationHooksTest, WithoutHooksOnlyAMapWithoutModulesIsServed)
{
    XLKYR::MappedTranslator::SetCalculationHooks(XLKYR::CalculationHooks());
    EXPECT_NO_THROW(translator_->BuildCalculationModules());
    // A single calculation handle is enough to need the library. Without the hook the preparation
    // fails with the same message as a failed build and does not silently leave the modules out.
    translator_->DeviceData()->map->calcHandles.push_back(fixturetree::kHolding0);
    try {
        translator_->BuildCalculationModules();
        ADD_FAILURE() << "no failure";
    } catch (const QOXmsg& failure) {
        EXPECT_EQ(std::string(failure.Text().View()),
                  "Invalid translation map or tree file. Create module or sequencer failed.");
    }
}

TEST_F(CalculationHooksTest, AnEntrysModuleIsAskedThroughTheHook)
{
    XLKYR::MappedTranslator::SetCalculationHooks(RecordingHooks());
    Cached(fixturetree::kHolding0, 0x04, true);
    // The address of a local number poses as a module. It must never be dereferenced, so the test
    // also proves that the translator reaches the module through the hook alone.
    int owner = 0;
    auto* module = reinterpret_cast<HYPP_ModuleBase*>(&owner);
    cache_->Lock();
    cache_->Find(fixturetree::kHolding0)->writeHook = module;
    cache_->Unlock();
    // The module takes nothing: the translator's own answer follows.
    const std::string answer = Printed(translator_->ExecuteInvocation(fixturetree::kHolding0, 22, Number(5)));
    EXPECT_EQ(HookCalls(), (std::vector<HookCall>{{0, nullptr, module, fixturetree::kHolding0, 22, true}}));

    // Without the hook the entry's owner is never reached.
    XLKYR::MappedTranslator::SetCalculationHooks(XLKYR::CalculationHooks());
    // The hook's null and the missing hook lead to the same answer, the translator's own. The
    // write hook still points at the local number here, and nothing may follow it.
    EXPECT_EQ(Printed(translator_->ExecuteInvocation(fixturetree::kHolding0, 22, Number(5))), answer);
    cache_->Lock();
    // The entry must not keep the address of a local variable that is about to go out of scope.
    cache_->Find(fixturetree::kHolding0)->writeHook = nullptr;
    cache_->Unlock();
}

} // namespace
