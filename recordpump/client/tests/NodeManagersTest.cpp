// The managers of the own node and of the network's nodes: their factories, the
// tree watch told of dirty trees, the process-wide option and priority the first
// remote manager sets, and the directory's answers they keep across refreshes; each
// scenario in a process of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ClientTesting.h"
#include "TreeWatchPeer.h"
#include "network/NOM.h"
#include "qodl/QODiagnostic.h"
#include "recordpump/client/Arbwatch.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/LocalKYRRequest.h"
#include "recordpump/client/NodeManagers.h"
#include "recordpump/client/RemoteKYRRequest.h"
#include "testing/ScopedEnvironment.h"

namespace
{

using namespace clienttest;

size_t Containing(const treewatch::TreeWatchPeer& peer, const std::string& text)
{
    size_t n = 0;
    for (const std::string& request : peer.Requests()) {
        n += request.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The newline on each side of the name makes this match a whole name, so a node whose name merely
// begins with this one is not counted.
std::string DirtyRequest(const char* node)
{
    return std::string("dirty\n") + node + "\n.";
}

TEST(NodeManagers, FactoriesMakeTheManagerOfEachKind)
{
    InChild([] {
        ClientScenario scenario;
        scenario.Start();
        // No tree watch peer runs in this scenario, so the notice that a new remote manager of a
        // known node sends has to be switched off before the first lookup.
        testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
        const NodeManager::Reference local = NodeManager::FindLocal(kOwnNode);
        const NodeManager::Reference remote = NodeManager::FindRemote(kDevice);
        ASSERT_NE(dynamic_cast<LocalNodeManager*>(local.Get()), nullptr);
        ASSERT_NE(dynamic_cast<RemoteNodeManager*>(remote.Get()), nullptr);
        EXPECT_NE(dynamic_cast<LocalKYRRequest*>(local->GetLockOwner()), nullptr);
        EXPECT_NE(dynamic_cast<RemoteKYRRequest*>(remote->GetLockOwner()), nullptr);
        // A found manager is the one there, whichever factory is named.
        EXPECT_EQ(NodeManager::FindRemote(kOwnNode).Get(), local.Get());

        const KYRRequestRef fresh(remote->NewRequest());
        EXPECT_NE(dynamic_cast<RemoteKYRRequest*>(fresh.Get()), nullptr);
        EXPECT_NE(fresh.Get(), remote->GetLockOwner());
        EXPECT_EQ(std::string(fresh->GetNodeName().View()), kDevice);
        // The polling request's lock is the manager's field lock and its view lock.
        EXPECT_EQ(&remote->FieldLock(), remote->GetLockOwner()->GetLock());
        EXPECT_EQ(&local->FieldLock(), local->GetLockOwner()->GetLock());
        const KYRRequestRef localFresh(local->NewRequest());
        // A request that does not poll has a request lock of its own, distinct from the lock that
        // GetLock returns.
        EXPECT_NE(&localFresh->RequestLock(), localFresh->GetLock());
        EXPECT_NE(&fresh->RequestLock(), fresh->GetLock());
    });
}

TEST(NodeManagers, RemoteManagersTellTheTreeWatchOfDirtyTrees)
{
    InChild([] {
        ClientScenario scenario;
        scenario.Start();
        treewatch::TreeWatchPeer peer;
        scenario.UseTreeWatchPort(peer.Start(0));
        // Checked before a manager exists, so that the 3 found after the first lookup can be put
        // down to that lookup.
        ASSERT_EQ(ClientProgramPriority.load(), 4u);

        const NodeManager::Reference first = NodeManager::FindRemote(kDevice);
        EXPECT_EQ(Containing(peer, DirtyRequest(kDevice)), 1u) << "a new manager of a known node";
        EXPECT_EQ(ClientProgramPriority.load(), 3u);
        ASSERT_TRUE(ArbwatchOption());
        EXPECT_FALSE(ArbwatchOption()->IsOn()) << "the diagnostics are not active";
        // Holding the option keeps its address from being reused, so the comparison after the
        // second manager would notice a new registration.
        const std::shared_ptr<BooleanDiagnosticOption> option = ArbwatchOption();

        EXPECT_EQ(NodeManager::FindRemote(kDevice).Get(), first.Get());
        EXPECT_EQ(Containing(peer, DirtyRequest(kDevice)), 1u) << "no new manager";

        // The count goes from 1, the notice of the new manager, to 2 with this mark and update.
        // The update uses the mark up, so the next one without a new mark sends nothing.
        first->MarkTreeDirty();
        first->Update(false);
        EXPECT_EQ(Containing(peer, DirtyRequest(kDevice)), 2u) << "the update found the tree dirty";
        first->Update(false);
        EXPECT_EQ(Containing(peer, DirtyRequest(kDevice)), 2u);

        // Put back to 4 so that a second manager setting it to 3 would show.
        ClientProgramPriority = 4;
        const NodeManager::Reference second = NodeManager::FindRemote(kSecondDevice);
        EXPECT_EQ(Containing(peer, DirtyRequest(kSecondDevice)), 1u);
        EXPECT_EQ(ClientProgramPriority.load(), 4u) << "only the first manager sets it";
        EXPECT_EQ(ArbwatchOption(), option) << "registered once";

        const NodeManager::Reference unknown = NodeManager::FindRemote(kUnknownNode);
        // This text matches a notice for whatever node: two for the first device and one for the
        // second make 3, and a notice for the unknown node would make 4.
        EXPECT_EQ(Containing(peer, "dirty\n"), 3u) << "an unknown node is not marked";
    });
}

TEST(NodeManagers, NoTreeWatchWhenSwitchedOff)
{
    // The value counts, not the mere presence of the variable: 1 switches the notices off, 0
    // leaves them on.
    for (const char* value : {"1", "0"}) {
        SCOPED_TRACE(value);
        InChild([value] {
            ClientScenario scenario;
            scenario.Start();
            treewatch::TreeWatchPeer peer;
            scenario.UseTreeWatchPort(peer.Start(0));
            testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", value);
            const NodeManager::Reference manager = NodeManager::FindRemote(kDevice);
            manager->MarkTreeDirty();
            manager->Update(false);
            // With the watch on, one notice comes from the new manager and one from the update
            // that finds the marked tree, hence 2.
            EXPECT_EQ(Containing(peer, DirtyRequest(kDevice)), std::string(value) == "1" ? 0u : 2u);
        });
    }
}

TEST(NodeManagers, TracedDirtyNoticeWritesBothLines)
{
    InChild([] {
        ClientScenario scenario;
        scenario.Start();
        treewatch::TreeWatchPeer peer;
        scenario.UseTreeWatchPort(peer.Start(0));
        std::ostringstream diag;
        GetClientSubsystemDiagnostics().SetLocal(&diag);
        const NodeManager::Reference manager = NodeManager::FindRemote(kDevice);
        // The lookup has already sent a notice by now, but with neither the option nor the node's
        // watch flag set it writes no line.
        EXPECT_EQ(diag.str().find("dirty"), std::string::npos) << "not traced";
        ArbwatchOption()->SetValue(1);
        NodeManager::SetWatchFlags(kDevice, 1, true);
        manager->NotifyTreeDirty();
        const std::string text = diag.str();
        // Appended rather than added: gcc 12's bounds check misreads the operator+ chain at -O2.
        std::string settingLine = "Setting tree ";
        settingLine.append(kDevice).append(" dirty");
        std::string doneLine = "Tree ";
        doneLine.append(kDevice).append(" dirty");
        const size_t setting = text.find(settingLine);
        const size_t done = text.find(doneLine);
        EXPECT_NE(setting, std::string::npos) << text;
        EXPECT_NE(done, std::string::npos) << text;
        // The search is case-sensitive, so the lower-case "tree" of the first line cannot be taken
        // for the "Tree" of the second. The two positions therefore belong to different lines, and
        // their order is meaningful.
        EXPECT_LT(setting, done);
        // The stream is local to this lambda, so the diagnostics must let go of it before it is
        // destroyed. The checks above are EXPECTs, which do not return early and so cannot skip
        // this.
        GetClientSubsystemDiagnostics().SetLocal(nullptr);
    });
}

TEST(NodeManagers, UnreachableTreeWatchFailsTheLookupAndLeavesNoEntry)
{
    InChild([] {
        ClientScenario scenario;
        scenario.Start();
        treewatch::TreeWatchPeer peer;
        const uint16_t port = peer.Start(0);
        peer.Stop();
        scenario.UseTreeWatchPort(port);
        EXPECT_THROW(NodeManager::FindRemote(kDevice), QOXmsg);
        // Without a factory the lookup can only return a manager already registered, so an empty
        // result shows that the failed one was not left behind for later callers.
        EXPECT_FALSE(NodeManager::Lookup(kDevice, nullptr));
    });
}

// A remote manager whose answers from the directory the test can read.
class ProbedManager : public RemoteNodeManager
{
public:
    using RemoteNodeManager::IsNodeKnown;
    using RemoteNodeManager::RemoteNodeManager;
};

// Passed to Lookup as the factory, so that the manager registered for the node, the one the node
// passes work on, is of the type the test can probe.
NodeManager* MakeProbed(const QOString& node)
{
    return new ProbedManager(node);
}

struct DirectoryChange
{
    const char* name;
    const char* sql;
    const char* node;
    bool knownBefore;
    // Empty when the node is unknown at that point; the same holds for siteAfter.
    const char* siteBefore;
    bool knownAfter;
    const char* siteAfter;
};

// The added device and the moved one both end up on port 3, which is why both rows expect SITE-B1
// afterwards.
const DirectoryChange kDirectoryChanges[] = {
    {"DeviceAdded",
     "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority, "
     "OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum, "
     "OfflineTimeoutPeriod, OfflineDeviceDriverEnabled) VALUES (27, 'METER-27', 1, 1, 3, '14', TRUE, 0, 128, 1800, 3, "
     "3, 1, 30000, FALSE); INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (111, 1, "
     "'METER-27', 'Meter 27')",
     "METER-27", false, "", true, "SITE-B1"},
    {"DeviceRemoved", "DELETE FROM Device WHERE ID = 26", kSecondDevice, true, "SITE-A2", false, ""},
    {"DeviceMovedToAnotherSite", "UPDATE Device SET PortID = 3 WHERE ID = 20", kDevice, true, "SITE-A1", true,
     "SITE-B1"},
};

TEST(NodeManagers, ARefreshThatChangesTheDirectoryReachesTheAnswersOfTheNextPass)
{
    for (const DirectoryChange& change : kDirectoryChanges) {
        SCOPED_TRACE(change.name);
        InChild([&change] {
            ClientScenario scenario;
            scenario.Start();
            testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
            // The lookup comes before the change even for METER-27, which is not in the directory
            // yet: a manager can exist for an unknown node and must pick the node up when it
            // appears.
            const NodeManager::Reference reference = NodeManager::Lookup(change.node, MakeProbed);
            // The cast holds because this process has no earlier manager for the node; an existing
            // one would be returned whatever the factory.
            auto* manager = static_cast<ProbedManager*>(reference.Get());
            // A pass first, so that the answers are the ones kept from it.
            NodeManager::RunNodePass(true);
            ASSERT_EQ(manager->IsNodeKnown(), change.knownBefore);
            ASSERT_EQ(std::string(manager->GetSiteName().View()), change.siteBefore);
            ASSERT_EQ(manager->GetCommStatus() == RequestStatus::DoesNotExist, !change.knownBefore);

            scenario.Fixture().Execute(change.sql);
            // The order matters: the SQL changes only the database, the refresh brings the change
            // into the directory, and the pass after it renews the answers the manager has kept.
            NOM::Instance()->Refresh(true);
            NodeManager::RunNodePass(true);
            EXPECT_EQ(manager->IsNodeKnown(), change.knownAfter);
            EXPECT_EQ(std::string(manager->GetSiteName().View()), change.siteAfter);
            if (!change.knownAfter) {
                EXPECT_EQ(manager->GetCommStatus(), RequestStatus::DoesNotExist) << "the full pass saw it gone";
            }
        });
    }
}

} // namespace
