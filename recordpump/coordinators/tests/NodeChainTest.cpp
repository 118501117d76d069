// A node coordinator's chain down to the data source: an event log controller
// restored from a clean tree writes its recorder configuration and inputs, gets its
// one stream and counts as configured until its node's tree turns dirty.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "LAMInteropStub.h"
#include "NodeFixture.h"
#include "recordpump/coordinators/AutoNodeCoordinator.h"
#include "recordpump/coordinators/DataCoordinator.h"
#include "recordpump/coordinators/LogRegisterCoordinator.h"

namespace nodetest
{
namespace
{

constexpr CLSID kChainClsid = {0x7A11C0DE, 0x0031, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x54, 0x53, 0x31}};
constexpr const char* kChainProgId = "QELTest.NodeChainLogSchema";

// Record of the schema calls, shared by stub and tests. The class factory creates the stub, so a
// test holds no pointer to it and reads the calls here.
struct Writes
{
    std::mutex lock;
    std::vector<std::string> calls;
};

Writes& Written()
{
    // Allocated once and not deleted, so a schema object that outlives the tests can still add to
    // it during process exit.
    static Writes* const writes = new Writes;
    return *writes;
}

// Takes every configuration and answers no stored position.
class ConfiguringSchema : public LAMInteropStub
{
public:
    // Not recorded, which is why the test below expects only config and inputs entries.
    HRESULT WriteNodeInfo(const char*, const char*, uint32_t, const char*, uint32_t, uint32_t, IUnknown*, const char*,
                          const char*, const char*, const char*, const char*, const char*, const char*,
                          int32_t* status) override
    {
        *status = 0;
        return S_OK;
    }
    // Sets every output: a zero count and two null arrays, so the caller gets nothing to read or
    // free. For log 0x220 with an empty stream the entry reads "config METER-7 544 '' 0", the
    // handle in decimal.
    HRESULT WriteRecorderConfig(const char* node, uint32_t log, const char* stream, int32_t count, const BSTR*,
                                const uint32_t*, const BSTR*, const BSTR*, const uint32_t*, const BSTR*, const BSTR*,
                                int32_t* extra, uint32_t** handles, BSTR** nodes, const BSTR*) override
    {
        Add("config " + std::string(node) + " " + std::to_string(log) + " '" + stream + "' " + std::to_string(count));
        *extra = 0;
        *handles = nullptr;
        *nodes = nullptr;
        return S_OK;
    }
    HRESULT WriteRecorderInputs(const char* node, uint32_t log, uint32_t module, const char* label, const char* stream,
                                int32_t count, const BSTR*, const uint32_t*, const BSTR*, const BSTR*, const uint32_t*,
                                const BSTR*, const BSTR*, VARIANT* position, VARIANT* time, const BSTR*) override
    {
        Add("inputs " + std::string(node) + " " + std::to_string(log) + " " + std::to_string(module) + " " + label +
            " '" + stream + "' " + std::to_string(count));
        // VariantInit leaves both as VT_EMPTY, which is how the stub says that no position or time
        // is stored.
        VariantInit(position);
        VariantInit(time);
        return S_OK;
    }

private:
    static void Add(const std::string& call)
    {
        const std::lock_guard<std::mutex> hold(Written().lock);
        Written().calls.push_back(call);
    }
};

class NodeChainTest : public NodeTest
{
protected:
    void SetUp() override
    {
        // The base fixture goes first because the lookup below needs its node_ and because tree_
        // is replaced afterwards.
        NodeTest::SetUp();
        {
            // The record outlives each test, so it is emptied here; older entries would break the
            // exact comparisons.
            const std::lock_guard<std::mutex> hold(Written().lock);
            Written().calls.clear();
        }
        // Class and prog id are in place before the lookup, so whenever the reference creates its
        // schema object it gets the stub.
        cookie_ = ComPlatform::RegisterClass(kChainClsid, kChainProgId, ComPlatform::FactoryOf<ConfiguringSchema>());
        LogSchemaReference::SetProgIdForTesting(kChainProgId);
        schema_ = LogSchemaReference::Lookup("Data Source=data/chain.db");
        tree_ = KYRTreeCoordinatorReference::Lookup(schema_, node_);
    }
    void TearDown() override
    {
        ComPlatform::RevokeClass(cookie_);
        NodeTest::TearDown();
    }

    // A copy taken under the lock, so a test can compare it without holding up a writing thread.
    static std::vector<std::string> Calls()
    {
        const std::lock_guard<std::mutex> hold(Written().lock);
        return Written().calls;
    }

private:
    DWORD cookie_ = 0;
};

TEST_F(NodeChainTest, AControllerIsConfiguredWithTheDataSourceUntilItsTreeTurnsDirty)
{
    ModuleObj* controller = tree.AddController(kController, kEventLog);
    controller->SetLabel(new QOString("Events"));
    const IRefPtr<AutoNodeCoordinator> node(new AutoNodeCoordinator(tree_));
    // The view is added and the node linked before the tree is posted, since an unlinked
    // coordinator ignores a clean tree.
    tree_->AddView(node.Get());
    node->Link();
    PostClean(tree.objects.get());

    // 544 is the log 0x220 and 288 the controller 0x120. The configuration comes before the
    // inputs, which carry the label set above.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"config METER-7 544 '' 0", "inputs METER-7 544 288 Events '' 0"}));
    const IRefPtr<LogRegisterCoordinator> log = node->FindLogRegisterCoordinator(kEventLog);
    ASSERT_TRUE(log);
    std::vector<IRefPtr<DataCoordinator>> streams;
    log->CollectDataCoordinators(streams);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(std::string(streams[0]->GetName().Data()), "");
    EXPECT_TRUE(log->IsConfigured()) << "the configuration completed";

    PostClean(tree.objects.get());
    EXPECT_EQ(Calls().size(), 2u) << "a clean module is not configured again";

    // Dirty takes away both the configured state and the stream; the clean tree after it brings
    // the calls from 2 to 4.
    PostDirty();
    EXPECT_FALSE(log->IsConfigured());
    streams.clear();
    log->CollectDataCoordinators(streams);
    EXPECT_TRUE(streams.empty()) << "marking dirty drops the stream";

    PostClean(tree.objects.get());
    EXPECT_EQ(Calls().size(), 4u) << "the next clean tree configures it again";
    EXPECT_TRUE(log->IsConfigured());
    node->Unlink();
}

} // namespace
} // namespace nodetest
