// The tree-watch check-out of one node's tree, against the tree-watch stand-in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ClientTesting.h"
#include "TreeWatchPeer.h"
#include "kyr/objects/TimedObjListPtr.h"
#include "recordpump/client/PersistentNodeManager.h"

namespace
{

using namespace clienttest;

// One row of the table test: a state word and the code expected for it.
struct StateWord
{
    const char* word;
    uint32_t code;
};

class StateCodes : public ::testing::TestWithParam<StateWord>
{
};

TEST_P(StateCodes, FollowTheTable)
{
    // The match is exact and case-sensitive: "clean" gives 2 but "Clean" gives 0, the code shared
    // by every word outside the table, the empty one included.
    EXPECT_EQ(ArbwatchStateCode(GetParam().word), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Words, StateCodes,
                         ::testing::Values(StateWord{"offline", 1}, StateWord{"clean", 2}, StateWord{"dirty", 3},
                                           StateWord{"not_responding", 4}, StateWord{"Clean", 0},
                                           StateWord{"online", 0}, StateWord{"", 0}),
                         [](const ::testing::TestParamInfo<StateWord>& info) {
                             // The word doubles as the test's name. GoogleTest does not accept an
                             // empty name, so the empty word is given one.
                             return info.param.word[0] != '\0' ? std::string(info.param.word) : std::string("empty");
                         });

// Counts the objects in the proxy's current list while the guard holds its lock. A null list
// counts as 0, so 0 alone does not tell an empty tree from a missing one.
size_t Entries(const NodeRef& proxy)
{
    const TimedKyrObjListPtrWithSave list = proxy->ObjectList();
    const GuardedKYRObjListPtr guard = list.Lock();
    return guard.Get() != nullptr ? guard.Get()->Entries() : 0;
}

TEST(CheckOut, EachOperationAgainstTheTreeWatch)
{
    InChild([] {
        ClientScenario scenario;
        scenario.Start();
        treewatch::TreeWatchPeer peer;
        scenario.UseTreeWatchPort(peer.Start(0));
        // The node starts with an empty list and then gets the device tree; release() hands over
        // the ownership. The full count is the yardstick for whether later steps replaced the
        // tree.
        const NodeRef proxy = MakeNodeRef(new Node(kDevice, new ObjList));
        proxy->ReplaceTree(DeviceTree().release());
        const size_t full = Entries(proxy);
        ASSERT_GT(full, 0u);
        PersistentNodeManager holder(kOwnNode, proxy);
        EXPECT_TRUE(holder.TreeCookie().IsEmpty());

        // Refused: the holder is named, the cache and the state code stay.
        peer.SetNode(kDevice, treewatch::NodeRecord{"offline", "VALIDATE.B", 4, ""});
        // 99 is none of the state codes (0 to 4), so finding it afterwards proves that the call
        // left the variable alone.
        uint32_t state = 99;
        QOString holderName;
        EXPECT_EQ(holder.RetrieveTreeViaArbwatch(state, holderName), 0u);
        EXPECT_EQ(std::string(holderName.View()), "VALIDATE.B");
        EXPECT_EQ(state, 99u);
        EXPECT_EQ(Entries(proxy), full);
        EXPECT_EQ(holder.PutTreeOnlineViaArbwatch(), 0u) << "another client holds it";

        // Granted, dirty and without tree text: an empty tree and code 3.
        peer.SetNode(kDevice, treewatch::NodeRecord{"dirty", "", 5, ""});
        // The record is dirty with cookie 5 and no text. The check-out succeeds, the proxy's tree
        // is replaced by an empty one and the holder remembers cookie 5, which the next step
        // relies on.
        EXPECT_EQ(holder.RetrieveTreeViaArbwatch(state, holderName), 1u);
        EXPECT_EQ(state, 3u);
        EXPECT_EQ(Entries(proxy), 0u);
        EXPECT_EQ(std::string(holder.TreeCookie().View()), "5");
        // The grant itself turns the record to offline and enters this computer's node as its
        // holder.
        EXPECT_EQ(peer.Node(kDevice).state, "offline");
        EXPECT_EQ(peer.Node(kDevice).holder, kOwnNode);

        // The cookie matches the proxy's tree: checked out without transfer.
        peer.SetNode(kDevice, treewatch::NodeRecord{"clean", "", 5, "not to be read"});
        // The full tree goes back into the proxy while the holder still remembers cookie 5, the
        // same as in the new record. Had the text been fetched, the entry count would no longer
        // equal the full one.
        proxy->ReplaceTree(DeviceTree().release());
        state = 99;
        EXPECT_EQ(holder.RetrieveTreeViaArbwatch(state, holderName), 1u);
        // Without a transfer the state code is not reported either, although the record says
        // clean.
        EXPECT_EQ(state, 99u);
        EXPECT_EQ(Entries(proxy), full);
        const std::string last = peer.Requests().back();
        // The request ends right after the 86400 line. A check-out that wants the tree has a
        // "retrieve" line there, so both checks together show that none was asked for.
        EXPECT_NE(last.find("offline\nRECORDPUMP.LOCAL\nMETER-20\n86400\n."), std::string::npos) << last;
        EXPECT_EQ(last.find("retrieve"), std::string::npos) << last;

        // Written back: the tree watch holds the proxy's tree and a new cookie.
        EXPECT_EQ(holder.WriteTreeViaArbwatch(), 1u);
        // Read once after the write, so that state, text and cookie are all compared from the same
        // record.
        const treewatch::NodeRecord written = peer.Node(kDevice);
        EXPECT_EQ(written.state, "clean");
        EXPECT_NE(written.tree.find("Power Meter Manager"), std::string::npos) << written.tree;
        EXPECT_EQ(std::string(holder.TreeCookie().View()), std::to_string(written.cookie));
        // The write gave the record another cookie, and the holder took it over. With the old 5
        // the holder's next check-out would no longer match.
        EXPECT_NE(written.cookie, 5u);
        EXPECT_EQ(holder.PutTreeOnlineViaArbwatch(), 1u);
    });
}

TEST(CheckOut, AnUnknownNodeFailsTheConstruction)
{
    InChild([] {
        ClientScenario scenario;
        scenario.Start();
        const NodeRef proxy = MakeNodeRef(new Node(kUnknownNode, new ObjList));
        // The exception comes from the constructor, so the temporary never exists and no check-out
        // is tried.
        EXPECT_THROW(PersistentNodeManager(kOwnNode, proxy), QOXmsg);
    });
}

} // namespace
