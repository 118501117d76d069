// Log schemas shared by data source: one component per name while referenced.
#include "recordpump/coordinators/LogSchema.h"

#include "recordpump/coordinators/CoordinatorHooks.h"
#include "recordpump/coordinators/PollingControl.h"
#include "recordpump/node/LamHooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LAMInteropStub.h"

namespace
{

// SetUp registers FakeSchema under this class id and the prog id below; one test passes the id's
// text form in place of the prog id.
constexpr CLSID kFakeClsid = {0x7A11C0DE, 0x0001, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x54, 0x53, 0x01}};
constexpr const char* kFakeProgId = "QELTest.RecordingLogSchema";

// Shared by all FakeSchema objects and atomic, because the thread test makes and destroys
// components on several threads at once. SetUp clears the other three but not g_live, which has to
// fall back to 0 through the destructors.
std::atomic<int> g_live{0};
std::atomic<int> g_connects{0};
std::atomic<int> g_opens{0};
std::atomic<bool> g_down{false};

// Records Connect and Open; a data source named "bad" fails to open, one named "later"
// while g_down is set.
class FakeSchema : public LAMInteropStub
{
public:
    FakeSchema() { ++g_live; }
    ~FakeSchema() override { --g_live; }

    // The attempt is counted before the checks, so failed opens show in g_opens too. Without an
    // earlier Connect it returns E_UNEXPECTED, so a lookup that opened first would fail here.
    HRESULT Open(const char* dataSource) override
    {
        ++g_opens;
        if (!connected_) {
            return E_UNEXPECTED;
        }
        if (std::string(dataSource) == "bad" || (std::string(dataSource) == "later" && g_down)) {
            // The tests read this text back twice: as the description of the _com_error that
            // Lookup throws, and as the reason LookupOpenedLater fills in.
            error_ = "cannot open";
            return E_FAIL;
        }
        return S_OK;
    }
    HRESULT Connect(const char*) override
    {
        ++g_connects;
        connected_ = true;
        return S_OK;
    }

private:
    bool connected_ = false;
};

class LogSchemaTest : public ::testing::Test
{
protected:
    // Clearing the counters here lets the tests compare against absolute numbers, whichever test
    // ran before.
    void SetUp() override
    {
        cookie_ = ComPlatform::RegisterClass(kFakeClsid, kFakeProgId, ComPlatform::FactoryOf<FakeSchema>());
        LogSchemaReference::SetProgIdForTesting(kFakeProgId);
        g_connects = 0;
        g_opens = 0;
        g_down = false;
    }
    // The locals of a test body are gone by now, so a schema still cached or a component still
    // alive means a reference was not released.
    void TearDown() override
    {
        LogSchemaReference::SetProgIdForTesting(kLAMInteropProgId);
        ComPlatform::RevokeClass(cookie_);
        EXPECT_EQ(LogSchemaReference::CachedForTesting(), 0u);
        EXPECT_EQ(g_live, 0);
    }

    DWORD cookie_ = 0;
};

TEST_F(LogSchemaTest, OneComponentPerNameWhileReferenced)
{
    {
        const IRefPtr<LogSchemaReference> first = LogSchemaReference::Lookup("Data Source=data/a.db");
        const IRefPtr<LogSchemaReference> second = LogSchemaReference::Lookup("Data Source=data/a.db");
        EXPECT_EQ(first, second);
        EXPECT_EQ(&first->Schema(), &second->Schema());
        // Two handles share one object: the count is 2 while one component was made, connected and
        // opened.
        EXPECT_EQ(first->Count(), 2u);
        EXPECT_EQ(g_live, 1);
        EXPECT_EQ(g_connects, 1);
        EXPECT_EQ(g_opens, 1);
        EXPECT_EQ(first->Schema().DataSourceName(), "Data Source=data/a.db");

        const IRefPtr<LogSchemaReference> other = LogSchemaReference::Lookup("Data Source=data/b.db");
        EXPECT_NE(other, first);
        EXPECT_EQ(LogSchemaReference::CachedForTesting(), 2u);
    }
    // Leaving the scope released first, second and other. The last release of a name removes it
    // from the cache and destroys its component.
    EXPECT_EQ(LogSchemaReference::CachedForTesting(), 0u);
    EXPECT_EQ(g_live, 0);

    // After the last release a lookup makes a fresh one, connected and opened again.
    const IRefPtr<LogSchemaReference> third = LogSchemaReference::Lookup("Data Source=data/a.db");
    // One connect and one open each for a.db and b.db inside the scope, plus one for the fresh
    // a.db, make 3.
    EXPECT_EQ(g_connects, 3);
    EXPECT_EQ(g_opens, 3);
}

TEST_F(LogSchemaTest, AFailedOpenRaisesTheComponentsErrorAndCachesNothing)
{
    // Caught by hand because both the error code and the description are checked.
    try {
        LogSchemaReference::Lookup("bad");
        FAIL() << "no error";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_FAIL);
        EXPECT_STREQ(e.Description(), "cannot open");
    }
    // The component made for the failed lookup is destroyed again and leaves no entry behind.
    EXPECT_EQ(LogSchemaReference::CachedForTesting(), 0u);
    EXPECT_EQ(g_live, 0);
    EXPECT_THROW(LogSchemaReference::Lookup("bad"), _com_error);
    EXPECT_EQ(g_opens, 2) << "the next lookup tries again";
}

TEST_F(LogSchemaTest, ADataSourceThatCannotOpenAtStartUpIsKeptAndOpenedByItsNextUse)
{
    g_down = true;
    QOString reason;
    const IRefPtr<LogSchemaReference> schema = LogSchemaReference::LookupOpenedLater("later", reason);
    ASSERT_TRUE(schema);
    EXPECT_EQ(reason, "cannot open");
    EXPECT_FALSE(schema->HasInterfaceObject());
    EXPECT_EQ(LogSchemaReference::CachedForTesting(), 1u);
    // A plain lookup tries again and still fails as it does for a data source never opened.
    EXPECT_THROW(LogSchemaReference::Lookup("later"), _com_error);
    // LookupOpenedLater tried once and the plain Lookup once; asking HasInterfaceObject or the
    // cache size opened nothing.
    EXPECT_EQ(g_opens, 2);

    g_down = false;
    // Asking for the interface is the use that opens the kept schema, which makes the third open.
    EXPECT_NE(schema->Schema().Interface(), nullptr);
    EXPECT_TRUE(schema->HasInterfaceObject());
    EXPECT_EQ(g_opens, 3);
    // Open once: later uses and lookups do not open it again.
    schema->Schema().Interface();
    EXPECT_EQ(LogSchemaReference::Lookup("later"), schema);
    EXPECT_EQ(LogSchemaReference::LookupOpenedLater("later", reason), schema);
    // The variable still held "cannot open" from the first call, so an empty text shows that a
    // successful call clears it.
    EXPECT_TRUE(reason.IsEmpty());
    EXPECT_EQ(g_opens, 3);
    // Three opens but one connect: the connected component was kept across the failed opens.
    EXPECT_EQ(g_connects, 1);
}

TEST_F(LogSchemaTest, TheComponentMayBeNamedByItsClassId)
{
    LogSchemaReference::SetProgIdForTesting(GuidToText(kFakeClsid).c_str());
    const IRefPtr<LogSchemaReference> schema = LogSchemaReference::Lookup("x");
    EXPECT_NE(schema->Schema().Interface(), nullptr);
    // The lookup below uses a new name, since "x" is still held and would come from the cache
    // without creating a component.
    LogSchemaReference::SetProgIdForTesting("QELTest.NoSuchClass");
    EXPECT_THROW(LogSchemaReference::Lookup("y"), _com_error);
}

TEST_F(LogSchemaTest, LookupsAndReleasesFromSeveralThreadsDestroyEachOnce)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 400; ++i) {
                // Thread 0 starts with "one", thread 1 with "two", and each alternates. Last
                // releases of a name therefore meet lookups of the same name in other threads.
                const QOString name = (i + t) % 2 == 0 ? "one" : "two";
                IRefPtr<LogSchemaReference> held = LogSchemaReference::Lookup(name);
                IRefPtr<LogSchemaReference> copy = held;
                // From here copy alone carries this iteration's reference, and its end may be the
                // last release.
                held = nullptr;
                EXPECT_EQ(copy->Schema().DataSourceName(), name);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(LogSchemaReference::CachedForTesting(), 0u);
    EXPECT_EQ(g_live, 0);
}

TEST_F(LogSchemaTest, TheInstalledHooksReachTheSchemasAndThePollingControl)
{
    // The installed hooks outlive the test, so the previous set is kept and put back at the end.
    const LAM::CoordinatorHooks saved = LAM::InstalledCoordinatorHooks();
    InstallCoordinatorHooks();
    {
        const IRefPtr<LAM::ILogSchema> schema = LAM::LookupLogSchema("Data Source=data/a.db");
        ASSERT_TRUE(schema);
        EXPECT_TRUE(schema->HasInterfaceObject());
        EXPECT_EQ(schema->DataSourceText(), "Data Source=data/a.db");
        // The lookup through the hook and the direct one must give the same object, so both share
        // one cache.
        EXPECT_EQ(IRefPtr<LAM::ILogSchema>(LogSchemaReference::Lookup("Data Source=data/a.db")), schema);
        EXPECT_THROW(LAM::LookupLogSchema("bad"), _com_error);
    }
    ResetPollingControlForTesting();
    ResetPollingControlDefinitionForTesting();
    SetPollingControlDirectoryForTesting("/nonexistent/qel-server");
    // No control exists after the reset; the update below creates it, and it is the PollingControl
    // singleton.
    EXPECT_FALSE(CurrentPollingControl());
    EXPECT_FALSE(LAM::CheckPollingDefinition()) << "no file";
    EXPECT_TRUE(LAM::UpdatePollingControl(true, false, RefPtr<NOMDeviceMap>(new NOMDeviceMap())));
    const IRefPtr<IPollingControl> control = CurrentPollingControl();
    ASSERT_TRUE(control);
    EXPECT_EQ(control.Get(), PollingControl::GetInstance().Get());
    EXPECT_EQ(control->GetPollingInterval("A"), 0);

    LAM::SetCoordinatorHooks(saved);
    SetPollingControlSource(nullptr);
    SetPollingControlDirectoryForTesting("");
    ResetPollingControlForTesting();
}

} // namespace
