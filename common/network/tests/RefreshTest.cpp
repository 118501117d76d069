// When the model refreshes, what it rebuilds, how failures set its status, and the
// ordering of last-update values.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "NetworkTestSupport.h"
#include "testing/ByteArrays.h"

namespace
{

using namespace nomtest;

// An unforced or forced refresh on another thread; -1 when it raised, -2 when it did
// not end within the bound.
int32_t RefreshElsewhere(NOM& nom, bool force)
{
    // The lambda writes here by reference. A Refresh that raises leaves the assignment undone, so
    // the starting -1 is what reports the raise.
    int32_t result = -1;
    if (!RunsOnAnotherThread([&] { result = nom.Refresh(force); })) {
        return -2;
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// CompareLastUpdate

_variant_t Bytes(std::initializer_list<unsigned char> bytes)
{
    // The string is built from a pair of iterators, so zero bytes count as data: Bytes({0, 1}) is
    // two bytes long, where a C string would have ended at the first.
    return testing::ByteArray(std::string(bytes.begin(), bytes.end()));
}

// A default _variant_t is VT_EMPTY, which is a different type from VT_NULL. The comparison is
// tested with both, so the null has to be made by hand.
_variant_t Null()
{
    _variant_t value;
    value.vt = VT_NULL;
    return value;
}

// One pair of values and the expected answer: 0 for equal, -1 for a newer first value, and 1 both
// for an older first value and for a pair that has no order.
struct CompareCase
{
    const char* name;
    _variant_t a;
    _variant_t b;
    int result;
};

TEST(CompareLastUpdateTest, OrdersRowVersionsAndNothingElse)
{
    // Byte arrays of one length are compared from the first byte on, as unsigned numbers. In
    // FirstNewer the third byte decides, 1 against 0, although the last byte is 0 against 0xFF. In
    // BytesUnsigned a signed comparison would read 0x80 as -128 and turn the answer round.
    // OtherLengths gives 1 in both directions, so arrays of different length have no order. Two
    // equal numbers or texts also give 1, because nothing but row versions can be found equal,
    // apart from two empties or two nulls.
    const CompareCase cases[] = {
        {"BothEmpty", _variant_t(), _variant_t(), 0},
        {"BothNull", Null(), Null(), 0},
        {"EmptyAndNull", _variant_t(), Null(), 1},
        {"NullAndBytes", Null(), Bytes({0, 1}), 1},
        {"BytesAndNull", Bytes({0, 1}), Null(), 1},
        {"EqualBytes", Bytes({0, 0, 0, 7}), Bytes({0, 0, 0, 7}), 0},
        {"FirstOlder", Bytes({0, 0, 0, 7}), Bytes({0, 0, 0, 8}), 1},
        {"FirstNewer", Bytes({0, 0, 1, 0}), Bytes({0, 0, 0, 0xFF}), -1},
        {"BytesUnsigned", Bytes({0x7F}), Bytes({0x80}), 1},
        {"OtherLengths", Bytes({0, 9}), Bytes({0, 0, 1}), 1},
        {"OtherLengthsReversed", Bytes({0, 0, 1}), Bytes({0, 9}), 1},
        {"EmptyArrays", Bytes({}), Bytes({}), 0},
        {"EqualNumbers", _variant_t(5L), _variant_t(5L), 1},
        {"EqualTexts", _variant_t("a"), _variant_t("a"), 1},
        {"NumberAndBytes", _variant_t(5L), Bytes({5}), 1},
    };
    for (const CompareCase& c : cases) {
        // The loop is a single test, so the case name in the message is what tells which row
        // failed.
        EXPECT_EQ(NOM::CompareLastUpdate(c.a, c.b), c.result) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// The refresh decision, the settings and the status

class RefreshTest : public NomTest
{
};

// The test moves the clock itself. At 29900 ms the refresh is not due; 100 ms more make 30000, the
// interval has passed, and the changed device is read. GetLastRefresh answers in seconds, hence
// 30.0.
TEST_P(RefreshTest, ATimedRefreshComesWhenTheIntervalHasPassedSinceTheLastLoadEnded)
{
    NOM& nom = Nom();
    const RefPtr<NOMDeviceMap> first = nom.GetDeviceMap();
    Execute("UPDATE Device SET Address = '99' WHERE ID = 20");
    Advance(29900);
    // Refresh returns 0 here as well as after the real load below, so the result cannot tell the
    // two apart. The identity of the map does.
    EXPECT_EQ(nom.Refresh(false), 0);
    EXPECT_TRUE(nom.GetDeviceMap() == first);
    Advance(100);
    EXPECT_EQ(nom.Refresh(false), 0);
    EXPECT_EQ(nom.GetLastRefresh(), 30.0);
    EXPECT_FALSE(nom.GetDeviceMap() == first);
    NOMDevice device;
    ASSERT_TRUE(nom.FindDevice(20, device));
    EXPECT_EQ(device.Address, "99");
    // The map a reader kept still holds the old record.
    ASSERT_NE(first->Find(20), nullptr);
    EXPECT_EQ(first->Find(20)->Address, "3");
}

// The generation is one number for the whole class. It must stay put when a due refresh finds
// nothing to do, and grow when a map is exchanged or the instance is dropped, so that a reader can
// tell from it whether an earlier answer still holds.
TEST_P(RefreshTest, TheGenerationMovesWithEveryExchangedMapAndOnlyThen)
{
    NOM& nom = Nom();
    const uint64_t loaded = NOM::Generation();
    EXPECT_NE(loaded, 0u);
    Advance(30000);
    EXPECT_EQ(nom.Refresh(false), 0);
    EXPECT_EQ(NOM::Generation(), loaded) << "nothing changed, nothing exchanged";
    // The three statements touch devices, sites and software nodes in turn, so the generation is
    // tied to more than one map.
    for (const char* change :
         {"UPDATE Device SET Address = '99' WHERE ID = 20", "UPDATE Gate SET ICMPTimeout = 700 WHERE ID = 2",
          "UPDATE SoftwareNode SET Name = 'HYP.B2' WHERE ID = 13"}) {
        SCOPED_TRACE(change);
        const uint64_t before = NOM::Generation();
        Execute(change);
        Advance(30000);
        EXPECT_EQ(nom.Refresh(false), 0);
        // Greater, not greater by one: the Gate update replaces both the site map and the device
        // map in one refresh.
        EXPECT_GT(NOM::Generation(), before);
    }
    const uint64_t last = NOM::Generation();
    // Generation is called on the class and not through nom, so it can still be read after the
    // reset.
    NOM::ResetForTests();
    EXPECT_GT(NOM::Generation(), last) << "answers of the old instance are stale";
}

// 4294967295 is 2^32 - 1, a 32-bit value with all bits set. The first load still takes place, a
// later unforced refresh leaves the maps alone, and a forced one reads the changed gate.
TEST_P(RefreshTest, WithAllBitsSetOnlyTheFirstAndForcedRefreshesLoad)
{
    Configure("refreshInterval=\"4294967295\"");
    NOM& nom = Nom();
    const RefPtr<NOMSiteMap> sites = nom.GetSiteMap();
    Execute("UPDATE Gate SET ICMPTimeout = 700 WHERE ID = 2");
    Advance(1000000000);
    EXPECT_EQ(nom.Refresh(false), 0);
    EXPECT_TRUE(nom.GetSiteMap() == sites);
    EXPECT_EQ(nom.Refresh(true), 0);
    EXPECT_FALSE(nom.GetSiteMap() == sites);
}

// The interval of 1000 ms makes a refresh due at each step of the loop, so the spy counts what the
// separate ten second limit on settings lets through, not what the refresh interval does.
TEST_P(RefreshTest, SettingsAreFetchedAtMostEveryTenSecondsUnlessForced)
{
    Configure("refreshInterval=\"1000\"");
    SystemInformationSpy spy;
    NOM& nom = Nom();
    EXPECT_EQ(spy.created, 1);
    for (int second = 1; second <= 10; ++second) {
        Advance(1000);
        nom.Refresh(false);
    }
    // The limit is exclusive: at exactly 10000 ms after the first fetch the settings are not read
    // again, at 11000 ms they are.
    EXPECT_EQ(spy.created, 1);
    Advance(1000);
    nom.Refresh(false);
    EXPECT_EQ(spy.created, 2);
    // A forced refresh fetches the settings although no time has passed since the last fetch.
    nom.Refresh(true);
    EXPECT_EQ(spy.created, 3);
    // 500 ms is short of the refresh interval as well as of the ten seconds.
    Advance(500);
    nom.Refresh(false);
    EXPECT_EQ(spy.created, 3) << "not due yet";
}

// The port is the base plus the node's ID: 7000 + 12 = 7012. It is worked out when the node is
// loaded and kept in the record, so a new base shows in a node once the software node map is
// rebuilt, not as soon as the setting is read.
TEST_P(RefreshTest, SoftwareNodesTakeTheirPortFromTheBaseAtLoadTime)
{
    Configure("diagnosticPortBase=\"7000\"");
    NOM& nom = Nom();
    NOMSoftwareNode node;
    ASSERT_TRUE(nom.FindSoftwareNode("RECORDPUMP.LOCAL", node));
    EXPECT_EQ(node.ID, 12);
    EXPECT_EQ(node.DiagnosticPort, 7012);
    // A node that was not loaded has the bare base as its port.
    EXPECT_EQ(NOMSoftwareNode().DiagnosticPort, 7000);
    Configure("diagnosticPortBase=\"7100\"");
    nom.Refresh(true);
    ASSERT_TRUE(nom.FindSoftwareNode("RECORDPUMP.LOCAL", node));
    EXPECT_EQ(node.DiagnosticPort, 7012) << "the software nodes did not change";
    // Renaming the node makes the forced refresh rebuild the map, and the new base comes in with
    // it: 7100 + 12 = 7112.
    Execute("UPDATE SoftwareNode SET Name = 'RECORDPUMP.HERE' WHERE ID = 12");
    nom.Refresh(true);
    ASSERT_TRUE(nom.FindSoftwareNode("RECORDPUMP.HERE", node));
    EXPECT_EQ(node.DiagnosticPort, 7112);
}

// Walks through the results of Refresh after a COM error. The very first load raises. Once a load
// has succeeded, the first failure returns 1, further calls return 3 while the failure lasts, the
// first success after it returns 2, and the one after that 0.
TEST_P(RefreshTest, ComErrorsSetTheStatusAndTheLastGoodMapsStay)
{
    // The connection string carries a password so that the checks below can prove that neither the
    // password nor the whole string gets into the error text.
    const std::string bad = "Provider=NoSuchProvider; Data Source=x; Password=hunter2-secret";
    Configure("", bad);
    const std::string text = XmsgText([&] { Nom(); });
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find(bad), std::string::npos) << text;
    // Nom() raised and gave no reference, but the instance was made and is fetched directly.
    NOM& nom = *NOM::Instance();
    EXPECT_EQ(nom.GetStatus(), 3);
    // A negative value means that no load has succeeded yet.
    EXPECT_LT(nom.GetLastRefresh(), 0.0);
    EXPECT_FALSE(nom.GetDeviceMap());
    // Never loaded: the next unforced refresh tries again at once, on any thread.
    EXPECT_FALSE(XmsgText([&] { nom.Refresh(false); }).empty());
    EXPECT_EQ(RefreshElsewhere(nom, false), -1);

    Configure("");
    // More than ten seconds have to pass before an unforced refresh fetches the settings again;
    // until then it would go on using the bad connection string. The refresh interval does not
    // matter yet, as nothing has been loaded.
    Advance(11000);
    EXPECT_EQ(nom.Refresh(false), 2);
    Advance(30000);
    EXPECT_EQ(nom.Refresh(false), 0);
    const RefPtr<NOMDeviceMap> devices = nom.GetDeviceMap();

    Configure("", bad);
    // 30000 ms satisfy both limits, so the refresh reads the bad settings and then tries to load
    // with them.
    Advance(30000);
    EXPECT_EQ(nom.Refresh(false), 1);
    NOMDevice device;
    EXPECT_TRUE(nom.FindDevice("METER-20", device));
    EXPECT_TRUE(nom.GetDeviceMap() == devices);
    EXPECT_EQ(nom.GetStatus(), 3);
    EXPECT_EQ(nom.Refresh(false), 3) << "not due: the status";
    Advance(30000);
    // This refresh is due and fails again. It returns 3 and not 1, since the failure is no longer
    // new.
    EXPECT_EQ(RefreshElsewhere(nom, false), 3);
    Configure("");
    Advance(30000);
    EXPECT_EQ(RefreshElsewhere(nom, false), 2);
    Advance(30000);
    EXPECT_EQ(nom.Refresh(false), 0);
}

// A null in a column that must hold text ends the load as a COM error. The data server map is not
// replaced, so the old name is still found.
TEST_P(RefreshTest, ANullMachineNameIsATypeMismatch)
{
    NOM& nom = Nom();
    Execute("UPDATE Machine SET Name = NULL WHERE ID = 2");
    EXPECT_EQ(nom.Refresh(true), 1);
    NOMDataServer server;
    ASSERT_TRUE(nom.FindDataServer(2, server));
    EXPECT_EQ(server.Name, "HOST-B");
    // Writing the name back changes the row once more, so the next refresh sees a new mark, reads
    // the machines again and reports the recovery with 2.
    Execute("UPDATE Machine SET Name = 'HOST-B' WHERE ID = 2");
    EXPECT_EQ(RefreshElsewhere(nom, true), 2);
}

class FirstLoadFailureTest : public NomTest
{
    // This statement is in the database before the first load, which is why Nom() itself fails in
    // the test below.
    std::string ExtraSql() const override { return "UPDATE Machine SET Name = NULL WHERE ID = 2"; }
};

TEST_P(FirstLoadFailureTest, RaisesTheComErrorsTextAndLeavesTheInstance)
{
    EXPECT_EQ(XmsgText([&] { Nom(); }), ComText(DISP_E_TYPEMISMATCH));
    // Set on the other thread, so the test can tell that the instance is there for threads other
    // than the one whose load failed.
    bool made = false;
    EXPECT_TRUE(RunsOnAnotherThread([&] { made = NOM::Instance() != nullptr; }));
    EXPECT_TRUE(made);
    Execute("UPDATE Machine SET Name = 'HOST-B' WHERE ID = 2");
    // The result is 2 and not 0 although this is the first load that succeeds: the failed attempt
    // had already set the status.
    EXPECT_EQ(NOM::Instance()->Refresh(false), 2);
}

// Errors that are not COM errors leave Refresh as they are. The status stays 0, and the last
// refresh stays at 0.0 although the clock stands at 5 s, so the failed attempt is not taken for a
// load.
TEST_P(RefreshTest, OtherExceptionsPassWithStatusAndLastRefreshUntouched)
{
    NOM& nom = Nom();
    Advance(5000);
    Execute("UPDATE Security SET Password = 'QELPW1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE DeviceID = 22");
    EXPECT_EQ(XmsgText([&] { nom.Refresh(true); }),
              "An error occurred updating the NOM Security map. Reason: A stored password could not be decrypted");
    EXPECT_EQ(nom.GetStatus(), 0);
    EXPECT_EQ(nom.GetLastRefresh(), 0.0);
    // The check kept its new mark and the row count is unchanged: no rebuild now.
    EXPECT_EQ(RefreshElsewhere(nom, true), 0);
    // The refresh that found nothing to rebuild counts as complete, so its time is recorded: 5000
    // ms on the clock, 5.0 here.
    EXPECT_EQ(nom.GetLastRefresh(), 5.0);
}

// A setting that cannot be read raises before the status or the last refresh is touched.
TEST_P(RefreshTest, AFailedSettingsFetchIsRaisedAndFetchedAgainNextTime)
{
    NOM& nom = Nom();
    Configure("refreshInterval=\"soon\"");
    Advance(30000);
    EXPECT_EQ(XmsgText([&] { nom.Refresh(false); }), "installation.xml: bad value of configuration/@refreshInterval");
    EXPECT_EQ(nom.GetStatus(), 0);
    EXPECT_EQ(nom.GetLastRefresh(), 0.0);
    Configure("refreshInterval=\"20000\"");
    // The clock has not moved since the failed call, so the failed fetch does not start a new ten
    // second wait. Running on another thread also shows that the raise left nothing locked, as the
    // call would otherwise return -2.
    EXPECT_EQ(RefreshElsewhere(nom, false), 0);
    EXPECT_EQ(nom.RefreshIntervalMs(), 20000u);
}

// One thread is stopped in the middle of a load, while it decrypts a password, and a second thread
// then asks for an unforced refresh. The second must come back without waiting for the first.
TEST_P(RefreshTest, AnUnforcedRefreshReturnsAtOnceWhileAnotherLoads)
{
    DecryptHold hold;
    ProtectionSpy spy(hold.Fault());
    NOM& nom = Nom();
    // The missing row changes the count of the Security table, so the forced refresh rebuilds that
    // map and gets to the decryption where it is held.
    Execute("DELETE FROM Security WHERE UnattendedOperationID = 7");
    // Armed after the first load, which decrypts passwords too and would otherwise be held on the
    // test's own thread.
    hold.Arm();
    int32_t loaded = -1;
    std::thread loader([&] {
        // COM is initialised per thread, so the loader has to do it for itself and undo it before
        // it ends.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        loaded = nom.Refresh(true);
        CoUninitialize();
    });
    ASSERT_TRUE(hold.WaitUntilHeld());
    // Makes the unforced refresh due. Without this it would return 0 for the plain reason that the
    // interval had not passed, and the test would prove nothing.
    Advance(60000);
    EXPECT_EQ(RefreshElsewhere(nom, false), 0);
    hold.Release();
    // The join also orders the loader's write to loaded before the read below.
    loader.join();
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(nom.GetSecurityMap()->RowsRead, 4);
}

INSTANTIATE_TEST_SUITE_P(Backends, RefreshTest, kBackends, BackendCaseName);
INSTANTIATE_TEST_SUITE_P(Backends, FirstLoadFailureTest, kBackends, BackendCaseName);

// ---------------------------------------------------------------------------------------
// Change checks: a mutation after the first load, and the maps the next refresh rebuilds.

constexpr unsigned DataServers = 1;
// Each map has a bit of its own, so a set of maps fits in one number and a failed comparison shows
// the whole set.
constexpr unsigned Sites = 2;
constexpr unsigned Channels = 4;
constexpr unsigned Devices = 8;
constexpr unsigned SoftwareNodes = 16;
constexpr unsigned Security = 32;
constexpr unsigned LogicalDevices = 64;
// The sum is 1 + 2 + 4 + 8 + 16 = 31. The maps in it are rebuilt whenever the data servers are;
// the security and logical device maps stay out of it.
constexpr unsigned kDataServerFollowers = DataServers | Sites | Channels | Devices | SoftwareNodes;

// One row of the table below: a change to the database and the exact set of maps the next refresh
// has to replace.
struct ChangeCase
{
    const char* name;
    const char* setup; // after the seed, before the first load
    // Empty when nothing is to be changed between the two refreshes.
    const char* change;
    unsigned rebuilt;
};

// googletest finds this by argument lookup and prints the case by its name instead of by its raw
// bytes.
void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << c.name;
}

// A later test replaces the start of the VALUES list in this text. The part "(5, 'SITE-B2', NULL,
// 4, 2" must stay letter for letter, or the search there finds nothing and the replace throws.
const char kPortRow[] = "INSERT INTO Port (ID, Name, Address, EntityClassID, GateID, ByteTimeout, PadByte, "
                        "NumPadByte, UseAcknaks, Baudrate, Enabled, ConnectAttempts, TransmitDelay, "
                        "TimesyncT6XXEnabled, TimesyncT610Enabled, TimesyncKYREnabled, ByteSize, StopBits, Parity) "
                        "VALUES (5, 'SITE-B2', NULL, 4, 2, 5, 0, 2, TRUE, NULL, TRUE, 10, 150, FALSE, FALSE, FALSE, "
                        "8, 1.0, NULL)";

// Inserts and updates show as a newer LastUpdate. A deleted row has none to raise the mark, so the
// row count has to give it away. The rows that expect 0 matter as much as the others: they change
// something none of the compared maps takes in, such as a data server without a machine or a
// source in another namespace.
const ChangeCase kChanges[] = {
    {"Idle", "", "", 0},
    {"EmptyTableAndEmptyMap", "DELETE FROM Channel", "", 0},
    {"MachineUpdated", "", "UPDATE Machine SET Name = 'HOST-B2' WHERE ID = 2", kDataServerFollowers},
    {"DataServerInserted", "",
     "INSERT INTO Machine (ID, Name) VALUES (4, 'HOST-D'); INSERT INTO DataServer (ID, Enabled) VALUES (4, TRUE)",
     kDataServerFollowers},
    {"DataServerDeleted", "", "DELETE FROM DataServer WHERE ID = 3", kDataServerFollowers},
    {"DataServerWithoutMachine", "", "INSERT INTO DataServer (ID, Enabled) VALUES (9, TRUE)", 0},
    {"GateUpdated", "", "UPDATE Gate SET ICMPTimeout = 700 WHERE ID = 2", Sites | Devices},
    {"PortInserted", "", kPortRow, Sites | Devices},
    {"PortDeleted", "", "DELETE FROM Device WHERE PortID = 2; DELETE FROM Port WHERE ID = 2", Sites | Devices},
    {"ChannelInserted", "", "INSERT INTO Channel (ID, EntityClassID, DataServerID, Enabled) VALUES (53, 5, 1, TRUE)",
     Channels},
    {"ChannelUpdated", "", "UPDATE Channel SET Address = 'COM9' WHERE ID = 50", Channels},
    {"ChannelDeleted", "", "DELETE FROM Channel WHERE ID = 50", Channels},
    {"DeviceUpdated", "", "UPDATE Device SET Address = '99' WHERE ID = 20", Devices},
    {"DeviceDeleted", "", "DELETE FROM Device WHERE ID = 21", Devices},
    {"DeviceWithoutSourceUpdated", "", "UPDATE Device SET Address = '99' WHERE ID = 23", 0},
    {"DeviceSourceUpdated", "", "UPDATE SRC_Source SET DisplayName = 'x' WHERE SourceID = 101", Devices},
    {"LogicalDeviceSourceUpdated", "", "UPDATE SRC_Source SET DisplayName = 'x' WHERE SourceID = 107", LogicalDevices},
    {"OtherNamespaceSourceUpdated", "", "UPDATE SRC_Source SET DisplayName = 'x' WHERE SourceID = 110", 0},
    {"TranslatorUpdated", "", "UPDATE Translator SET Name = 'Other' WHERE ID = 1", 0},
    {"SoftwareNodeInserted", "",
     "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (17, 'HYP.C', 3, 2)", SoftwareNodes},
    {"SoftwareNodeUpdated", "", "UPDATE SoftwareNode SET Name = 'HYP.B2' WHERE ID = 13", SoftwareNodes},
    {"SoftwareNodeDeleted", "", "DELETE FROM SoftwareNode WHERE ID = 14", SoftwareNodes},
    {"SecurityInserted", "",
     "INSERT INTO Security (DeviceID, UnattendedOperationID, ModuleNumber, Password) VALUES (21, 1, 'M5', NULL)",
     Security},
    {"SecurityUpdated", "", "UPDATE Security SET UnattendedOperationID = 5 WHERE UnattendedOperationID = 7", Security},
    {"SecurityDeleted", "", "DELETE FROM Security WHERE DeviceID = 22", Security},
    {"LogicalDeviceInserted", "",
     "INSERT INTO LogicalDevice (ID, Name, LogicalDeviceTypeID) VALUES (45, 'LD-45', 1); INSERT INTO SRC_Source "
     "(SourceID, NamespaceID, Name, DisplayName) VALUES (115, 1, 'LD-45', 'x')",
     LogicalDevices},
    {"LogicalDeviceUpdated", "", "UPDATE LogicalDevice SET LogicalDeviceTypeID = 2 WHERE ID = 40", LogicalDevices},
    {"LogicalDeviceDeleted", "", "DELETE FROM LogicalDevice WHERE ID = 41", LogicalDevices},
    {"SourceTypeUpdated", "", "UPDATE SRC_SourceType SET Name = 'Agg' WHERE SourceTypeID = 2", 0},
};

// The parameter is a pair of backend and change, so the class builds on NomEnvironment and starts
// the fixture itself instead of using NomTest, whose parameter is the backend alone.
class ChangeTest : public ::testing::TestWithParam<std::tuple<DatabaseBackend, ChangeCase>>, protected NomEnvironment
{
protected:
    void SetUp() override
    {
        QEL_NEED_BACKEND(std::get<0>(GetParam()));
        // The setup statement goes in with the fixture, so the first load already sees its effect
        // and it does not count as a change.
        StartFixture(std::get<0>(GetParam()), std::get<1>(GetParam()).setup);
    }
    void TearDown() override { StopFixture(); }
};

// The maps now published, for comparison by identity.
struct Published
{
    explicit Published(NOM& nom)
        : dataServers(nom.GetDataServerMap()), sites(nom.GetSiteMap()), channels(nom.GetChannelMap()),
          devices(nom.GetDeviceMap()), softwareNodes(nom.GetSoftwareNodeMap()), security(nom.GetSecurityMap()),
          logicalDevices(nom.GetLogicalDeviceMap())
    {
    }

    // Compares pointers, not contents: a map rebuilt with equal records still counts as rebuilt.
    // If sites and devices differ and the rest are the same, the result is 2 | 8 = 10.
    unsigned RebuiltSince(const Published& before) const
    {
        return (dataServers == before.dataServers ? 0u : DataServers) | (sites == before.sites ? 0u : Sites) |
               (channels == before.channels ? 0u : Channels) | (devices == before.devices ? 0u : Devices) |
               (softwareNodes == before.softwareNodes ? 0u : SoftwareNodes) |
               (security == before.security ? 0u : Security) |
               (logicalDevices == before.logicalDevices ? 0u : LogicalDevices);
    }

    // The references keep the old maps alive. If they were freed, a new map could be given the
    // same address and pass for the old one.
    RefPtr<NOMDataServerMap> dataServers;
    RefPtr<NOMSiteMap> sites;
    RefPtr<NOMChannelMap> channels;
    RefPtr<NOMDeviceMap> devices;
    RefPtr<NOMSoftwareNodeMap> softwareNodes;
    RefPtr<NOMSecurityMap> security;
    RefPtr<NOMLogicalDeviceMap> logicalDevices;
};

TEST_P(ChangeTest, TheNextRefreshRebuildsWhatChangedAndWhatDependsOnIt)
{
    const ChangeCase& c = std::get<1>(GetParam());
    NOM& nom = Nom();
    const Published before(nom);
    // The idle rows have no statement to run.
    if (*c.change != '\0') {
        Execute(c.change);
    }
    Advance(30000);
    EXPECT_EQ(nom.Refresh(false), 0);
    const Published after(nom);
    // The whole set is compared, so a map rebuilt without need fails the test just like one that
    // was left out.
    EXPECT_EQ(after.RebuiltSince(before), c.rebuilt);
    // Nothing changed since: the refresh after rebuilds nothing.
    Advance(30000);
    EXPECT_EQ(nom.Refresh(false), 0);
    // A second due refresh shows that the new marks and counts were taken over with the first.
    EXPECT_EQ(Published(nom).RebuiltSince(after), 0u);
}

// Combines every backend with every row of the table, so a new row needs no further code.
INSTANTIATE_TEST_SUITE_P(Mutations, ChangeTest, ::testing::Combine(kBackends, ::testing::ValuesIn(kChanges)),
                         [](const ::testing::TestParamInfo<std::tuple<DatabaseBackend, ChangeCase>>& info) {
                             // Test names must be unique within the suite, and a change occurs
                             // once per backend, so the backend goes in front.
                             return std::string(testing::BackendName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Rules that take several refreshes or a special starting state to show, and so do not fit a row
// of the table.
class ChangeRuleTest : public NomTest
{
};

// The check stores the new mark before the rows are read, and a failed load does not put the old
// one back. The second refresh therefore finds nothing new and returns 2 with the old map still in
// place. Deleting a device changes the count, the rows are read again, and the null that is still
// there fails the load once more.
TEST_P(ChangeRuleTest, AFailedLoadKeepsTheNewMarkSoOnlyACountChangeRebuilds)
{
    NOM& nom = Nom();
    const RefPtr<NOMDeviceMap> devices = nom.GetDeviceMap();
    Execute("UPDATE Device SET OfflineEventPriority = NULL WHERE ID = 20");
    EXPECT_EQ(nom.Refresh(true), 1);
    EXPECT_TRUE(nom.GetDeviceMap() == devices);
    EXPECT_EQ(nom.Refresh(true), 2);
    EXPECT_TRUE(nom.GetDeviceMap() == devices);
    NOMDevice device;
    ASSERT_TRUE(nom.FindDevice(20, device));
    // The value from before the update, since the row with the null never got into a published
    // map.
    EXPECT_EQ(device.OfflineEventPriority, 200);
    Execute("DELETE FROM Device WHERE ID = 26");
    EXPECT_EQ(nom.Refresh(true), 1) << "the count differs: the device rows are read again";
}

// The second source named METER-22 is counted by the check but adds no entry to the device map.
// The two numbers can never agree, so the devices are rebuilt on each refresh although the data is
// at rest.
TEST_P(ChangeRuleTest, AMapSmallerThanItsCountIsRebuiltAtEveryRefresh)
{
    Execute("INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (111, 1, 'METER-22', 'dup')");
    NOM& nom = Nom();
    const Published first(nom);
    nom.Refresh(true);
    const Published second(nom);
    EXPECT_EQ(second.RebuiltSince(first), unsigned{Devices});
    nom.Refresh(true);
    EXPECT_EQ(Published(nom).RebuiltSince(second), unsigned{Devices});
}

// The new port hangs on gate 3, which belongs to data server 9, and that server has no Machine
// row. The port is counted but does not enter the site map, so the sites are rebuilt at every
// refresh, and the devices with them.
TEST_P(ChangeRuleTest, APortWhoseDataServerHasNoMachineIsAbsentAndRebuildsSitesAlways)
{
    // The port row is the shared one with two values replaced: the name becomes SITE-X and the
    // gate 3 instead of 2.
    Execute("INSERT INTO Gate (ID, Name, EntityClassID, Enabled, DataServerID) VALUES (3, 'GATE-X', 7, TRUE, 9);"
            "INSERT INTO DataServer (ID, Enabled) VALUES (9, TRUE);" +
            std::string(kPortRow).replace(std::string(kPortRow).find("(5, 'SITE-B2', NULL, 4, 2"),
                                          std::string("(5, 'SITE-B2', NULL, 4, 2").size(), "(5, 'SITE-X', NULL, 4, 3"));
    NOM& nom = Nom();
    NOMSite site;
    EXPECT_FALSE(nom.FindSiteByName("SITE-X", site));
    EXPECT_EQ(nom.GetSiteMap()->Entries(), 3u);
    const Published first(nom);
    nom.Refresh(true);
    EXPECT_EQ(Published(nom).RebuiltSince(first), unsigned{Sites | Devices});
}

// CompareLastUpdate gives 1 for two equal numbers, as the EqualNumbers case above shows, so a mark
// of 5 looks changed each time it is compared with itself.
TEST_P(ChangeRuleTest, ALastUpdateDeliveredAsANumberRebuildsAtEveryRefresh)
{
    if (GetParam() == DatabaseBackend::PostgreSQL) {
        GTEST_SKIP() << "a bytea row version cannot hold a number";
    }
    Execute("UPDATE Channel SET LastUpdate = 5");
    NOM& nom = Nom();
    const Published first(nom);
    nom.Refresh(true);
    const Published second(nom);
    EXPECT_EQ(second.RebuiltSince(first), unsigned{Channels});
    nom.Refresh(true);
    EXPECT_EQ(Published(nom).RebuiltSince(second), unsigned{Channels});
}

TEST_P(ChangeRuleTest, WithOneMaxNullTheOtherColumnDecides)
{
    // Every DataServer.LastUpdate NULL: the data servers' mark is the machines' latest.
    Execute(GetParam() == DatabaseBackend::PostgreSQL
                ? "ALTER TABLE DataServer DISABLE TRIGGER DataServer_RowVersion; UPDATE DataServer SET LastUpdate = "
                  "NULL; ALTER TABLE DataServer ENABLE TRIGGER DataServer_RowVersion"
                : "UPDATE DataServer SET LastUpdate = NULL");
    NOM& nom = Nom();
    const Published first(nom);
    nom.Refresh(true);
    const Published idle(nom);
    // The idle refresh comes first to show that the null maximum is not itself taken for a change.
    // Only then does the machine update prove that the other column is being watched.
    EXPECT_EQ(idle.RebuiltSince(first), 0u);
    Execute("UPDATE Machine SET Name = 'HOST-C2' WHERE ID = 3");
    nom.Refresh(true);
    EXPECT_EQ(Published(nom).RebuiltSince(idle), kDataServerFollowers);
}

// The source map is fetched through a static method and is not part of Published, so it is
// compared on its own. It follows two things: its own table and the maps of the nodes.
TEST_P(ChangeRuleTest, SourcesLoadOnceWantedAndFollowTheirTableAndTheNodeMaps)
{
    NOM& nom = Nom();
    RefPtr<NOMSourceMap> sources;
    nom.Refresh(true);
    {
        const RefPtr<NOMSourceMap> none = NOM::GetSourceMap();
        ASSERT_TRUE(none);
        sources = none;
    }
    nom.Refresh(true);
    EXPECT_TRUE(NOM::GetSourceMap() == sources) << "nothing changed";

    // Source 110 lies in a namespace that none of the seven maps in Published follows, as the
    // table of changes shows, yet the source map has to take it in.
    Execute("UPDATE SRC_Source SET DisplayName = 'x' WHERE SourceID = 110");
    nom.Refresh(true);
    const RefPtr<NOMSourceMap> afterSource = NOM::GetSourceMap();
    EXPECT_FALSE(afterSource == sources);

    const Published before(nom);
    Execute("UPDATE Device SET Address = '99' WHERE ID = 20");
    nom.Refresh(true);
    EXPECT_EQ(Published(nom).RebuiltSince(before), unsigned{Devices});
    EXPECT_FALSE(NOM::GetSourceMap() == afterSource) << "rebuilt with the devices";
}

INSTANTIATE_TEST_SUITE_P(Backends, ChangeRuleTest, kBackends, BackendCaseName);

} // namespace
