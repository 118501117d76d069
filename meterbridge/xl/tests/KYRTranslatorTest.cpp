/*
 * Runs host messages through a TreeTranslator subclass and checks the replies left on the
 * transaction. Translate wraps a message body in a host transaction, calls Process and returns the
 * first response with pointers into it. The subclass plays the device side: its switches are set
 * before Process runs, steer the overrides during it, and its counters are read afterwards.
 * Nothing resets those counters, so each run needs a new translator. The program tests cover
 * action bits, result order and failures; the message tests cover other bodies and calls that end
 * in an exception.
 */
#include "meterbridge/xl/KYRTranslator.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "messaging/nmm_included.h"
#include "support/FixtureTree.h"
#include "support/HostPackets.h"
#include "support/ScriptedHost.h"

namespace
{

using hostpackets::Bytes;
using hostpackets::Call;
using hostpackets::ScriptedHost;

// Handles for the two failing kinds of statement: kNoResult makes ExecuteInvocation return null,
// kMappedFailure makes TranslateInvocation throw. One program can so mix both with good reads.
constexpr uint32_t kNoResult = 0x777;
constexpr uint32_t kMappedFailure = 0x778;

using hostpackets::EmptySerial;

// Reads need one cycle each: the first translation of a statement queues a request,
// the second finds it done.
class FixtureTranslator : public XLKYR::TreeTranslator
{
public:
    FixtureTranslator() : tree_(fixturetree::MakeTree()) {}

    // One sub-transaction stands for one translation cycle, which is how the tests count cycles.
    void CreateSubTransaction(IRefPtr<XL::Transaction>& sub, const IRefPtr<XL::Transaction>& origin) override
    {
        ++cycles;
        sub = new EmptySerial(origin.Get());
    }
    // The response itself is ignored and failWith decides the outcome, so a device failure needs
    // no scripted answer.
    void AcceptSubResponse(XL::Request*, XL::Response*) override
    {
        if (failWith != XL::ResponseOkay) {
            SetErrorStatus(failWith);
        }
    }
    // Ready once the call count has passed notReadyCycles: with 0 the first call tests 1 > 0 and
    // succeeds, with 1 it tests 1 > 1 and fails, while a second call would pass.
    bool RefreshCache(const IRefPtr<XL::Transaction>&, IRefPtr<XL::Transaction>&) override
    {
        ++refreshes;
        return refreshes > notReadyCycles;
    }
    bool TranslateRead(uint32_t handle, uint32_t, PICType*, const IRefPtr<XL::Transaction>&,
                       IRefPtr<XL::Transaction>& sub) override
    {
        // Recorded before the early return, so the list also shows statements that need no device.
        reads.push_back(handle);
        if (!readsNeedDevice) {
            return true;
        }
        // The queued request gives the cycle something to send, and with it an answer that reaches
        // AcceptSubResponse.
        sub->AddRequest(IRefPtr<XL::Request>(new XL::Request()));
        return true;
    }
    // Handles other than kNoResult go on to the base class, so their values are the real
    // translator's work on the fixture tree.
    PICType* ExecuteInvocation(uint32_t handle, uint32_t method, PICType* argument) override
    {
        if (handle == kNoResult) {
            return nullptr;
        }
        return TreeTranslator::ExecuteInvocation(handle, method, argument);
    }
    PICType* TranslateInvocation(uint32_t handle, uint32_t, PICType*) override
    {
        if (handle == kMappedFailure) {
            // The code and text given here must reach the statement's result unchanged.
            throw XLKYR::MappedKYRException(4, "Illegal Data Address");
        }
        return nullptr;
    }
    IRefPtr<TranslationTree> GetTree() override { return tree_; }

    int cycles = 0;
    int refreshes = 0;
    int notReadyCycles = 0;
    bool readsNeedDevice = false;
    XL::ResponseStatus failWith = XL::ResponseOkay;
    std::vector<uint32_t> reads;

private:
    IRefPtr<TranslationTree> tree_;
};

// The raw pointers are borrowed from response, which is held here so that they outlive Translate.
// Both are null without a KYR response; pic alone is null when the body is not a program message.
struct Outcome
{
    IRefPtr<XLKYR::KYRResponse> response;
    NodeMessage* body = nullptr;
    PIC_Message* pic = nullptr;
};

// Runs one message to completion and picks out its reply. The transaction goes back through keep,
// so a caller can still write the response to a stream. An exception from Process passes through
// to the caller, with keep already set.
Outcome Translate(FixtureTranslator& translator, const NodeMessage& body, IRefPtr<LegacyDLITransaction>* keep)
{
    ScriptedHost host;
    *keep = hostpackets::HostTransaction(host, body);
    translator.Process(IRefPtr<XL::Transaction>(keep->Get()));
    Outcome outcome;
    // The cast gives null both for an absent response and for one of another type, so tests assert
    // on response or pic before they look further.
    outcome.response = dynamic_cast<XLKYR::KYRResponse*>((*keep)->GetResponse(0));
    if (outcome.response) {
        outcome.body = outcome.response->message->Body();
        if (PIC_MessageIncluded* included = outcome.body->AsPIC_MessageIncluded()) {
            outcome.pic = included->GetPIC_Message();
        }
    }
    return outcome;
}

// The actions value is a set of bits: in these tests 0x01 marks a request, 0x04 asks for execution
// and 0x10 for an echo. A successful reply comes back with 0x01 cleared, so 0x07 becomes 0x06.
PIC_MessageIncluded Program(uint16_t actions, const std::vector<Call>& calls)
{
    return hostpackets::ProgramBody(actions, hostpackets::ProgramBytes(calls));
}

// Without the execute bit the statement is not translated and the result is empty, yet the status
// is Good. One cycle is counted all the same.
TEST(ProgramTranslatorTest, ARequestWithoutExecuteIsAnsweredAtOnce)
{
    FixtureTranslator translator;
    IRefPtr<LegacyDLITransaction> keep;
    const Outcome outcome = Translate(translator, Program(0x01, {{fixturetree::kRegister, 1}}), &keep);
    ASSERT_NE(outcome.pic, nullptr);
    EXPECT_EQ(outcome.pic->GetActions(), 0x00);
    EXPECT_EQ(outcome.pic->GetResultLength(), 0u);
    EXPECT_EQ(outcome.pic->GetStatus(), PIC_MessageImpl::Good);
    EXPECT_EQ(outcome.response->status, XL::ResponseOkay);
    EXPECT_TRUE(translator.reads.empty());
    EXPECT_EQ(translator.cycles, 1);
}

TEST(ProgramTranslatorTest, AnEchoSendsTheProgramBack)
{
    FixtureTranslator translator;
    IRefPtr<LegacyDLITransaction> keep;
    const Bytes program = hostpackets::ProgramBytes({{fixturetree::kRegister, 1}});
    const Outcome outcome = Translate(translator, hostpackets::ProgramBody(0x11, program), &keep);
    ASSERT_NE(outcome.pic, nullptr);
    EXPECT_EQ(outcome.pic->GetActions(), 0x10);
    EXPECT_EQ(Bytes(outcome.pic->GetResult(), outcome.pic->GetResult() + outcome.pic->GetResultLength()), program);
    // On the wire the echoed bytes travel in the program field.
    std::ostringstream out;
    keep->WriteResponse(out);
    const std::string text = out.str();
    IRefPtr<VSINMessage> reply = hostpackets::ReadReply(hostpackets::ReadInfo(Bytes(text.begin(), text.end())));
    PIC_Message* wire = reply->Body()->GetPIC_Message();
    EXPECT_EQ(Bytes(wire->GetProgram(), wire->GetProgram() + wire->GetProgramLength()), program);
}

// The reply loses the execute bit too, 0x05 to 0x00, which sets a refused program apart from an
// executed one with its 0x04.
TEST(ProgramTranslatorTest, AnExecutedProgramWithoutStatementsIsABadProgram)
{
    FixtureTranslator translator;
    IRefPtr<LegacyDLITransaction> keep;
    const Outcome outcome = Translate(translator, Program(0x05, {}), &keep);
    ASSERT_NE(outcome.pic, nullptr);
    EXPECT_EQ(outcome.pic->GetActions(), 0x00);
    EXPECT_EQ(outcome.pic->GetStatus(), PIC_MessageImpl::BadProgram);
    EXPECT_EQ(outcome.pic->GetResultLength(), 0u);
    EXPECT_EQ(outcome.response->status, XL::ResponseBadPacket);
}

// Two failures stand between two good statements to show that a failure fills its own slot and
// neither stops nor shifts the later ones. The overall status stays Good, so a client has to look
// at the individual results.
TEST(ProgramTranslatorTest, EveryStatementGetsAResultInProgramOrder)
{
    FixtureTranslator translator;
    translator.readsNeedDevice = true;
    IRefPtr<LegacyDLITransaction> keep;
    const Outcome outcome = Translate(
        translator,
        Program(0x07, {{fixturetree::kRegister, 1}, {kNoResult, 21}, {kMappedFailure, 21}, {fixturetree::kModule, 2}}),
        &keep);
    ASSERT_NE(outcome.pic, nullptr);
    EXPECT_EQ(outcome.pic->GetActions(), 0x06);
    EXPECT_EQ(outcome.pic->GetStatus(), PIC_MessageImpl::Good);
    EXPECT_EQ(outcome.pic->GetPID(), 0x0304);
    EXPECT_EQ(outcome.pic->GetFrequency(), 3);
    EXPECT_EQ(outcome.pic->GetPriority(), 4);
    EXPECT_EQ(translator.reads.size(), 4u) << "each statement is translated once";
    // Four device reads in two cycles, not one cycle per statement, show that statements share a
    // cycle's requests.
    EXPECT_EQ(translator.cycles, 2);

    RegisteredMemoryBlob* arena = nullptr;
    PICType* decoded = hostpackets::DecodeResults(*outcome.pic, arena);
    // DecodeResults hands the arena over through its reference argument. The unique_ptr deletes it
    // when the test ends, after the last use of the decoded results.
    std::unique_ptr<RegisteredMemoryBlob> owner(arena);
    auto* results = dynamic_cast<PICTypeContainer*>(decoded);
    ASSERT_NE(results, nullptr);
    ASSERT_EQ(results->Count(), 4u);
    EXPECT_EQ(dynamic_cast<NumericType*>(results->At(0))->AsUnsigned(), 23u);
    // The null result of kNoResult turns into code 3 with a general text, while the mapped failure
    // below keeps the code and text it was thrown with.
    auto* unknown = dynamic_cast<ExceptionType*>(results->At(1));
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->Code()->AsUnsigned(), 3u);
    QOString text;
    EXPECT_EQ(unknown->Message()->ToString(text, 0, -1, true), "Unknown error");
    auto* mapped = dynamic_cast<ExceptionType*>(results->At(2));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->Code()->AsUnsigned(), 4u);
    EXPECT_EQ(mapped->Message()->ToString(text, 0, -1, true), "Illegal Data Address");
    EXPECT_NE(dynamic_cast<CharArrayBase*>(results->At(3)), nullptr);
}

// The server's node polling sends its program as a polled program.
TEST(ProgramTranslatorTest, APolledProgramIsRunAsAProgramRequest)
{
    FixtureTranslator translator;
    IRefPtr<LegacyDLITransaction> keep;
    const PIC_MessageIncluded program = Program(0x05, {{fixturetree::kRegister, 1}});
    // Built from the inner message of a plain program, so the reply must match a direct request:
    // actions 0x05 become 0x04 and the register reads 23.
    const PollPIC_Message polled(VSIN_Address(), 3, 4, 0, 0, *program.GetPIC_Message());
    const Outcome outcome = Translate(translator, polled, &keep);
    ASSERT_NE(outcome.pic, nullptr);
    EXPECT_EQ(outcome.pic->GetActions(), 0x04);
    EXPECT_EQ(outcome.pic->GetStatus(), PIC_MessageImpl::Good);
    EXPECT_EQ(outcome.pic->GetPID(), 0x0304);
    EXPECT_EQ(translator.reads, std::vector<uint32_t>{fixturetree::kRegister});
    RegisteredMemoryBlob* arena = nullptr;
    PICType* decoded = hostpackets::DecodeResults(*outcome.pic, arena);
    std::unique_ptr<RegisteredMemoryBlob> owner(arena);
    auto* results = dynamic_cast<PICTypeContainer*>(decoded);
    ASSERT_NE(results, nullptr);
    ASSERT_EQ(results->Count(), 1u);
    EXPECT_EQ(dynamic_cast<NumericType*>(results->At(0))->AsUnsigned(), 23u);
}

TEST(ProgramTranslatorTest, TheReplyHeaderIsSwappedNakableAndNoRequest)
{
    FixtureTranslator translator;
    IRefPtr<LegacyDLITransaction> keep;
    const Outcome outcome = Translate(translator, Program(0x05, {{fixturetree::kRegister, 1}}), &keep);
    ASSERT_TRUE(outcome.response);
    const VSIN_Header& header = outcome.response->message->header;
    // The reply leaves node 20 for node 5, the reverse of the request's path.
    EXPECT_EQ(header.source.GetNode(), 20u);
    EXPECT_EQ(header.destination.GetNode(), 5u);
    // This compares the whole flag value, so a request flag carried over from the incoming header
    // would fail here.
    EXPECT_EQ(header.flags, VSIN_Header::Nakable);
    EXPECT_EQ(header.messageId, 0x0102);
    EXPECT_EQ(header.sessionId, 0x11223344u);
}

TEST(ProgramTranslatorTest, AProgramIsDecodedButNotTranslatedWhileTheCacheIsNotReady)
{
    FixtureTranslator translator;
    // The first refresh reports not ready and a second would succeed, so an empty reads list shows
    // that no later cycle reached the statement.
    translator.notReadyCycles = 1;
    translator.readsNeedDevice = true;
    IRefPtr<LegacyDLITransaction> keep;
    const Outcome outcome = Translate(translator, Program(0x05, {{fixturetree::kRegister, 1}}), &keep);
    // Cycle 1: refresh not ready, nothing added, so translation ends there and the
    // decoded program is executed from the tree.
    EXPECT_TRUE(translator.reads.empty());
    ASSERT_NE(outcome.pic, nullptr);
    EXPECT_EQ(outcome.pic->GetActions(), 0x04);
}

// The status is both the failure to inject and the one expected on the response; pic is the status
// expected inside the program message.
struct FailureCase
{
    const char* name;
    XL::ResponseStatus status;
    uint8_t pic;
};

class DeviceFailureTest : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(DeviceFailureTest, ADeviceFailureAnswersWithoutResults)
{
    FixtureTranslator translator;
    // The failure takes effect in AcceptSubResponse, so the reads have to queue requests for it to
    // happen at all.
    translator.readsNeedDevice = true;
    translator.failWith = GetParam().status;
    IRefPtr<LegacyDLITransaction> keep;
    const Outcome outcome = Translate(translator,
                                      Program(0x05, {{fixturetree::kRegister, 1}, {fixturetree::kModule, 1}}), &keep);
    ASSERT_NE(outcome.pic, nullptr);
    EXPECT_EQ(outcome.pic->GetActions(), 0x00);
    EXPECT_EQ(outcome.pic->GetStatus(), GetParam().pic);
    EXPECT_EQ(outcome.pic->GetResultLength(), 0u);
    EXPECT_EQ(outcome.response->status, GetParam().status);
    EXPECT_EQ(translator.reads.size(), 2u) << "the second statement joined the first cycle";
}

// BadPacket and None both become BadProgram inside the message, but the response keeps the
// injected status, so they stay distinct there. The names become test name suffixes and must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DeviceFailureTest,
    ::testing::Values(FailureCase{"Timeout", XL::ResponseTimeout, PIC_MessageImpl::Timeout},
                      FailureCase{"BadPacket", XL::ResponseBadPacket, PIC_MessageImpl::BadProgram},
                      FailureCase{"NotConnected", XL::ResponseSiteNotConnected, PIC_MessageImpl::SiteNotConnected},
                      FailureCase{"NotResponding", XL::ResponseSiteNotResponding, PIC_MessageImpl::SiteNotResponding},
                      FailureCase{"None", XL::ResponseNone, PIC_MessageImpl::BadProgram}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(MessageTypeTest, AChannelMessageComesBackAsItCame)
{
    FixtureTranslator translator;
    IRefPtr<LegacyDLITransaction> keep;
    const Outcome outcome = Translate(translator, XLUseChannelMessage(), &keep);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.body->GetIncludedType(), 24);
    EXPECT_EQ(outcome.response->status, XL::ResponseOkay);
    EXPECT_EQ(outcome.response->message->header.flags, VSIN_Header::Nakable);
    EXPECT_EQ(outcome.response->message->header.destination.GetNode(), 5u);
}

// The reply keeps the message type but carries a zero-length password, and its status is a failure
// even though a body is sent.
TEST(MessageTypeTest, APasswordChangeIsAnsweredWithAnEmptyPassword)
{
    FixtureTranslator translator;
    IRefPtr<LegacyDLITransaction> keep;
    const Outcome outcome = Translate(translator, ChangePasswordMessage(), &keep);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.body->GetIncludedType(), 31);
    auto* password = dynamic_cast<ChangePasswordMessage*>(outcome.body);
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->GetPassword().GetLength(), 0u);
    EXPECT_EQ(outcome.response->status, XL::ResponseBadPacket);
}

TEST(MessageTypeTest, ASystemResponseIsSentBackAsABadPacket)
{
    FixtureTranslator translator;
    IRefPtr<LegacyDLITransaction> keep;
    const Outcome outcome = Translate(translator, SystemResponse(), &keep);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.body->GetIncludedType(), 255);
    EXPECT_EQ(outcome.response->status, XL::ResponseBadPacket);
    // A rejected body still gets a turned-round header, with node 20 as the source.
    EXPECT_EQ(outcome.response->message->header.source.GetNode(), 20u);
}

// These bodies get no reply: Process throws, and the text tells the causes apart. Actions 0x04
// lack the request bit, and the two bytes 0x01, 0x02 do not decode as a program.
TEST(MessageTypeTest, TimeRequestsAndMalformedProgramsEndTheCall)
{
    const struct
    {
        std::unique_ptr<NodeMessage> body;
        const char* text;
    } table[] = {
        {std::make_unique<TimeMessageIncluded>(), "Response not applicable"},
        {std::make_unique<PIC_MessageIncluded>(Program(0x04, {{1, 1}})), "Not a request"},
        {std::make_unique<PIC_MessageIncluded>(hostpackets::ProgramBody(0x05, {0x01, 0x02})), "Invalid KYR Program"},
    };
    for (const auto& row : table) {
        FixtureTranslator translator;
        IRefPtr<LegacyDLITransaction> keep;
        try {
            Translate(translator, *row.body, &keep);
            // Reached when nothing was thrown; ADD_FAILURE records that and lets the remaining
            // rows run.
            ADD_FAILURE() << row.text;
        } catch (const QOXmsg& failure) {
            EXPECT_EQ(failure.Text(), row.text);
        }
    }
}

TEST(MessageTypeTest, TheTreeTranslatorNeedsATree)
{
    class Treeless : public FixtureTranslator
    {
    public:
        IRefPtr<TranslationTree> GetTree() override { return nullptr; }
    };
    Treeless translator;
    RegisteredMemoryBlob blob;
    try {
        // The argument is constructed in the blob, so the test does not delete it.
        translator.InvokeMethod(1, 1, new (&blob) VoidType(&blob));
        FAIL();
    } catch (const QOXmsg& failure) {
        EXPECT_EQ(failure.Text(), "No tree");
    }
}

} // namespace
