/*
 * Tests the cycle loop in Translator::Process and the bookkeeping of Transaction. For the loop,
 * RuleTranslator lets a lambda decide what each offered request adds to the current
 * sub-transaction, while EmptySerial keeps the host link silent. A cycle creates a
 * sub-transaction, offers the open requests and then a null request, and passes what was added to
 * AcceptSubResponse; a cycle that adds nothing ends the loop. The transaction tests use no
 * translator and look at closing, response slots and the chain of origins.
 */
#include "meterbridge/xl/XLTransaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "meterbridge/xl/dli.h"
#include "support/HostPackets.h"
#include "support/ScriptedHost.h"

namespace
{

using hostpackets::ScriptedHost;

// Builds a request with an empty program from the inside out: program body, node message, then
// request header, which the transaction reads back from a stream. The header's defaults supply the
// device ID 20 and translator ID 7 that tests below expect. The transaction receives the host's
// address, so callers declare the host first and it is destroyed last.
IRefPtr<LegacyDLITransaction> MakeHostTransaction(ScriptedHost& host)
{
    const hostpackets::Bytes bytes = hostpackets::HeaderBytes(
        hostpackets::RequestInfo(hostpackets::VsinBytes(hostpackets::ProgramBody(0x05, {}))));
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    return IRefPtr<LegacyDLITransaction>(new LegacyDLITransaction(in, &host, &ScriptedHost::Callback, 64));
}

// A sub-transaction without packets: the host link runs it and sends nothing.
class EmptySerial : public XL::SerialTransaction
{
public:
    using XL::SerialTransaction::SerialTransaction;
    bool BuildPacket(uint32_t, uint8_t*&, uint32_t&) override { return false; }
    void DecodeResponse(uint32_t, XL::ResponseStatus, const uint8_t*, uint32_t) override {}
    // With no packets there is nothing to build or decode, yet the requests added still reach
    // AcceptSubResponse, which is how the tests count them.
    uint32_t PacketCount() override { return 0; }
    bool IsSerializable() override { return true; }
    bool IsBroadcast() override { return false; }
    bool IsReplyless(uint32_t) override { return false; }
    uint16_t BroadcastDeviceID() override { return 0; }
};

// Each request the test's rule sees is recorded with its cycle.
class RuleTranslator : public XL::Translator
{
public:
    using Rule = std::function<void(RuleTranslator&, XL::Request*, XL::Transaction&)>;

    explicit RuleTranslator(Rule rule) : rule_(std::move(rule)) {}

    void CreateSubTransaction(IRefPtr<XL::Transaction>& sub, const IRefPtr<XL::Transaction>& origin) override
    {
        // Counted before any request is offered, so the cycles recorded in seen start at 1.
        ++cycles;
        sub = new EmptySerial(origin.Get());
    }
    void TranslateRequest(XL::Request* request, const IRefPtr<XL::Transaction>&, IRefPtr<XL::Transaction>& sub) override
    {
        // Recorded before the rule runs, so the entry is there whatever the rule does. A null
        // pointer marks the end of the requests in a cycle.
        seen.emplace_back(cycles, request);
        rule_(*this, request, *sub);
    }
    // The tests look at the number of these pointers and do not follow them, since the requests
    // belong to sub-transactions that may be gone once Process returns.
    void AcceptSubResponse(XL::Request* request, XL::Response*) override { accepted.push_back(request); }
    void GetResponse(IRefPtr<XL::Response>& response, XL::Request*) override { response = new XL::Response(); }

    int cycles = 0;
    std::vector<std::pair<int, XL::Request*>> seen;
    std::vector<XL::Request*> accepted;

private:
    Rule rule_;
};

TEST(CycleLoopTest, NothingAddedEndsTranslationWithoutAnEngine)
{
    ScriptedHost host;
    IRefPtr<LegacyDLITransaction> origin = MakeHostTransaction(host);
    IRefPtr<RuleTranslator> translator(new RuleTranslator(
        [](RuleTranslator& self, XL::Request* request, XL::Transaction&) { self.MarkRequestHandled(request); }));
    // The reference count lives in the object, so this second pointer shares ownership with
    // origin, which can still be examined afterwards.
    EXPECT_TRUE(translator->Process(IRefPtr<XL::Transaction>(origin.Get())));
    EXPECT_EQ(translator->cycles, 1);
    EXPECT_TRUE(translator->accepted.empty());
    ASSERT_EQ(translator->seen.size(), 2u) << "the request, then the null request";
    EXPECT_EQ(translator->seen[1].second, nullptr);
    EXPECT_NE(origin->GetResponse(0), nullptr) << "every request gets its response";
}

TEST(CycleLoopTest, AClosedSubTransactionLeavesTheNextRequestForTheNextCycle)
{
    ScriptedHost host;
    IRefPtr<LegacyDLITransaction> origin = MakeHostTransaction(host);
    IRefPtr<XL::Request> second(new XL::Request());
    origin->AddRequest(second);
    IRefPtr<RuleTranslator> translator(
        new RuleTranslator([](RuleTranslator& self, XL::Request* request, XL::Transaction& sub) {
            self.MarkRequestHandled(request);
            // The null request must add nothing here, or the loop would not come to an end.
            if (request != nullptr) {
                // The request has to be added before closing, because MarkClosed has no effect on
                // an empty transaction.
                sub.AddRequest(IRefPtr<XL::Request>(new XL::Request()));
                sub.MarkClosed();
            }
        }));
    translator->Process(IRefPtr<XL::Transaction>(origin.Get()));
    ASSERT_EQ(translator->seen.size(), 3u);
    // Cycle 1 offers the host's own request and closes, cycle 2 offers the second and closes, and
    // cycle 3 has just the null request left. Closing also skips the null request in the first two
    // cycles. Two requests were added in all, so two are accepted.
    EXPECT_EQ(translator->seen[0], std::make_pair(1, origin->GetRequest(0)));
    EXPECT_EQ(translator->seen[1], std::make_pair(2, second.Get()));
    EXPECT_EQ(translator->seen[2], std::make_pair(3, static_cast<XL::Request*>(nullptr)));
    EXPECT_EQ(translator->cycles, 3);
    EXPECT_EQ(translator->accepted.size(), 2u);
}

TEST(CycleLoopTest, ATranslatorThatNeverSettlesFailsAfter10000Cycles)
{
    ScriptedHost host;
    IRefPtr<LegacyDLITransaction> origin = MakeHostTransaction(host);
    IRefPtr<RuleTranslator> translator(
        new RuleTranslator([](RuleTranslator& self, XL::Request* request, XL::Transaction& sub) {
            if (request != nullptr) {
                self.MarkRequestHandled(request);
            } else {
                // The host's request is handled in cycle 1, but the null request adds one more in
                // every cycle, so no cycle stays empty.
                sub.AddRequest(IRefPtr<XL::Request>(new XL::Request()));
            }
        }));
    try {
        translator->Process(IRefPtr<XL::Transaction>(origin.Get()));
        FAIL() << "no exception";
    } catch (const QOXmsg& failure) {
        EXPECT_EQ(failure.Text(), "Too many translated requests for device with ID: 20");
    }
    EXPECT_EQ(translator->cycles, 10000);
    // One request per cycle was accepted, including that of cycle 10000, so the limit strikes
    // after the last cycle has run.
    EXPECT_EQ(translator->accepted.size(), 10000u);
}

TEST(TransactionTest, NullRequestsAreIgnoredAndAnEmptyTransactionStaysOpen)
{
    IRefPtr<XL::Transaction> transaction(new XL::Transaction());
    transaction->AddRequest(nullptr);
    EXPECT_EQ(transaction->RequestCount(), 0u);
    EXPECT_EQ(transaction->ResponseCount(), 0u);
    transaction->MarkClosed();
    EXPECT_FALSE(transaction->IsClosed());
    transaction->AddRequest(IRefPtr<XL::Request>(new XL::Request()));
    // Adding a request also makes its response slot, which holds null until SetResponse fills it.
    EXPECT_EQ(transaction->ResponseCount(), 1u);
    EXPECT_EQ(transaction->GetResponse(0), nullptr);
    // Reading past the end gives null, whereas SetResponse past the end throws.
    EXPECT_EQ(transaction->GetRequest(1), nullptr);
    transaction->MarkClosed();
    EXPECT_TRUE(transaction->IsClosed());
}

TEST(TransactionTest, ResponsesReplaceOneAnotherAndAreRefusedPastTheEnd)
{
    IRefPtr<XL::Transaction> transaction(new XL::Transaction());
    transaction->AddRequest(IRefPtr<XL::Request>(new XL::Request()));
    IRefPtr<XL::Response> first(new XL::Response());
    IRefPtr<XL::Response> second(new XL::Response());
    transaction->SetResponse(0, first);
    // One reference is the local pointer and the other the transaction's slot. Replacing the
    // response gives up the second.
    EXPECT_EQ(first->RefCount(), 2u);
    transaction->SetResponse(0, second);
    EXPECT_EQ(first->RefCount(), 1u);
    EXPECT_EQ(transaction->GetResponse(0), second.Get());
    // Nothing has set this status: a new response starts as a bad packet, so one that is left
    // unfilled does not pass for a success.
    EXPECT_EQ(second->status, XL::ResponseBadPacket);
    try {
        transaction->SetResponse(1, first);
        FAIL();
    } catch (const QOXmsg& failure) {
        EXPECT_EQ(failure.Text(), "Response index out of range");
    }
}

TEST(TransactionTest, TheOriginOfAThreeDeepChainIsTheHostTransaction)
{
    ScriptedHost host;
    IRefPtr<LegacyDLITransaction> root = MakeHostTransaction(host);
    IRefPtr<XL::Transaction> middle(new XL::Transaction(root.Get()));
    IRefPtr<XL::Transaction> deepest(new XL::Transaction(middle.Get()));
    // The search goes through the middle transaction to the one without an origin of its own. The
    // root reports itself, so device queries work the same at any depth.
    EXPECT_EQ(deepest->Origin().Get(), root.Get());
    EXPECT_EQ(root->Origin().Get(), root.Get());
    EXPECT_EQ(deepest->DeviceID(), 20);
    EXPECT_EQ(deepest->TranslatorID(), 7);
}

TEST(TransactionTest, WithoutAnOriginTheDeviceQueriesFail)
{
    IRefPtr<XL::Transaction> lone(new XL::Transaction());
    const std::pair<std::function<void()>, const char*> table[] = {
        {[&] { lone->DeviceID(); }, "Device ID unavailable"},
        {[&] { lone->DeviceType(); }, "Device Type unavailable"},
        {[&] { lone->TranslatorID(); }, "TranslatorID unavailable"},
        {[&] { lone->TranslatorName(); }, "TranslatorName unavailable"},
    };
    for (const auto& [call, text] : table) {
        try {
            call();
            // ADD_FAILURE lets the loop go on, so one query that fails to throw does not hide the
            // remaining rows.
            ADD_FAILURE() << text;
        } catch (const QOXmsg& failure) {
            EXPECT_EQ(failure.Text(), text);
        }
    }
}

} // namespace
