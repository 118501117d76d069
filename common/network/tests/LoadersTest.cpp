// What the loaders read from the fixture installation, their NULL rules, and the
// lookups, node groups and added operations over the loaded maps.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "NetworkTestSupport.h"
#include "network/NodeGroups.h"

namespace
{

using namespace nomtest;

class LoadTest : public NomTest
{
};

TEST_P(LoadTest, TheFirstInstanceLoadsEveryKindOfTheSeed)
{
    NOM& nom = Nom();
    // This first call also loads the model. The clock has not been moved yet, which is why the
    // last refresh is 0.0.
    EXPECT_EQ(nom.GetStatus(), 0);
    EXPECT_EQ(nom.GetLastRefresh(), 0.0);

    ASSERT_TRUE(nom.GetDataServerMap());
    EXPECT_EQ(nom.GetDataServerMap()->Entries(), 3u);
    NOMDataServer server;
    // The name is looked up in any letter case, while the record keeps its stored spelling. A
    // disabled server is still part of the map.
    ASSERT_TRUE(nom.FindDataServerByName("host-c", server));
    EXPECT_EQ(server.ID, 3);
    EXPECT_EQ(server.Name, "HOST-C");
    EXPECT_FALSE(server.Enabled);

    EXPECT_EQ(nom.GetSoftwareNodeMap()->Entries(), 5u);
    NOMSoftwareNode node;
    ASSERT_TRUE(nom.FindSoftwareNode("hyp.b", node));
    EXPECT_EQ(node.ID, 13);
    EXPECT_EQ(node.Type, "HYP");
    EXPECT_EQ(node.DataServerID, 2);
    EXPECT_EQ(node.MachineName, "HOST-B");
    ISystemInformationPtr information(kSystemInformationProgId);
    ASSERT_TRUE(information);
    // A software node has no port of its own in the data: it is the base plus the node ID, here
    // base + 13.
    EXPECT_EQ(node.DiagnosticPort, information->GetDiagnosticPortBase() + 13);

    EXPECT_EQ(nom.GetSiteMap()->Entries(), 3u);
    NOMSite site;
    ASSERT_TRUE(nom.FindSite(1, site));
    EXPECT_EQ(site.Name, "SITE-A1");
    EXPECT_EQ(site.GateID, 1);
    EXPECT_EQ(site.GateName, "GATE-A");
    EXPECT_EQ(site.GateAddress, "10.0.0.1");
    EXPECT_EQ(site.GateClassID, 7);
    EXPECT_EQ(site.ICMPTimeout, 2000);
    EXPECT_EQ(site.Address, "");
    EXPECT_EQ(site.EntityClassID, 4);
    EXPECT_EQ(site.ByteTimeout, 6);
    EXPECT_EQ(site.PadByte, 1);
    EXPECT_EQ(site.NumPadByte, 3);
    EXPECT_TRUE(site.UseAcknaks);
    EXPECT_EQ(site.Baudrate, "9600");
    EXPECT_TRUE(site.Enabled);
    EXPECT_EQ(site.ConnectAttempts, 11);
    EXPECT_EQ(site.TransmitDelay, 160);
    EXPECT_EQ(site.TimesyncIntervalT6XX, 3600);
    // -1 stands for a time sync that is switched off. The NULL rules below show that it depends on
    // the flag and not on the stored interval.
    EXPECT_EQ(site.TimesyncIntervalT610, -1);
    EXPECT_EQ(site.TimesyncIntervalKYR, 900);
    EXPECT_EQ(site.ByteSize, 7);
    // The value has a fraction, so it cannot be held as an integer.
    EXPECT_EQ(site.StopBits, 1.5);
    EXPECT_EQ(site.Parity, "");
    EXPECT_EQ(site.DataServerID, 1);
    // The last-update stamps are kept as variants holding a byte array.
    EXPECT_EQ(site.PortLastUpdate.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(site.GateLastUpdate.vt, VT_ARRAY | VT_UI1);
    ASSERT_TRUE(nom.FindSiteByName("site-b1", site));
    EXPECT_FALSE(site.Enabled) << "the gate is disabled";
    EXPECT_EQ(site.GateAddress, "");
    EXPECT_EQ(site.ICMPTimeout, 500);
    EXPECT_EQ(site.Baudrate, "19200");
    EXPECT_EQ(site.Parity, "EVEN");
    EXPECT_EQ(site.TimesyncIntervalT610, 600);
    EXPECT_EQ(site.StopBits, 2.0);
    ASSERT_TRUE(nom.FindSiteByName("SITE-A2", site));
    EXPECT_FALSE(site.Enabled);
    EXPECT_FALSE(site.UseAcknaks);

    // Holding the reference keeps this map alive while it is iterated, whatever the model does in
    // the meantime.
    const RefPtr<NOMDeviceMap> devices = nom.GetDeviceMap();
    std::set<int32_t> ids;
    const auto it = devices->Iterate();
    while (it->Advance()) {
        EXPECT_EQ(it->GetKey(), it->GetRecord()->ID);
        ids.insert(it->GetKey());
    }
    // The Device table also has rows 23 and 24. They are absent here because 23 has no source and
    // the source of 24 lies in another namespace; the failed lookups below check the same by name
    // and by ID.
    EXPECT_EQ(ids, (std::set<int32_t>{20, 21, 22, 25, 26, 30, 31}));
    NOMDevice device;
    ASSERT_TRUE(nom.FindDevice("meter-20", device));
    EXPECT_EQ(device.ID, 20);
    EXPECT_EQ(device.DisplayName, "Meter Twenty");
    EXPECT_EQ(device.Type, "ION7650");
    EXPECT_EQ(device.TranslatorName, "NativeKYR");
    EXPECT_EQ(device.DataServerID, 1);
    EXPECT_EQ(device.PortID, 1);
    EXPECT_EQ(device.Address, "3");
    EXPECT_EQ(device.OnlineEventPriority, 10);
    EXPECT_EQ(device.OfflineEventPriority, 200);
    EXPECT_EQ(device.AttemptIncrement, 5);
    EXPECT_EQ(device.MaxAttemptsMultiple, 4);
    EXPECT_EQ(device.EntityClassID, 2);
    EXPECT_EQ(device.ReceiveTimeout, 2500);
    EXPECT_TRUE(device.Enabled);
    EXPECT_EQ(device.OfflineAttemptNum, 2);
    EXPECT_EQ(device.OfflineTimeoutPeriod, 40000);
    EXPECT_EQ(device.SecurityModules, 3);
    EXPECT_TRUE(device.UsesFlashFile);
    EXPECT_EQ(device.UnsolicitedTickPeriod_ms, 0);
    EXPECT_TRUE(device.OfflineDeviceDriverEnabled);
    EXPECT_EQ(device.CustomProperty1, "c1");
    EXPECT_EQ(device.CustomProperty5, "c5");
    ASSERT_TRUE(nom.FindDevice(21, device));
    EXPECT_EQ(device.Address, "");
    EXPECT_FALSE(device.Enabled);
    EXPECT_EQ(device.CustomProperty2, "p2");
    EXPECT_EQ(device.CustomProperty3, "");
    EXPECT_EQ(device.CustomProperty4, "p4");
    EXPECT_EQ(device.UnsolicitedTickPeriod_ms, 250);
    EXPECT_EQ(device.TranslatorName, "MeterBridge");
    EXPECT_FALSE(nom.FindDevice("NOSOURCE-23", device));
    EXPECT_FALSE(nom.FindDevice("OTHERNS-24", device));
    EXPECT_FALSE(nom.FindDevice(23, device));

    // Names that differ only in case: one name entry, both records.
    ASSERT_TRUE(nom.FindDevice("meter-case", device));
    // Which of the two records the shared name leads to is not fixed, so either ID is accepted. A
    // lookup by ID still tells them apart.
    EXPECT_TRUE(device.ID == 30 || device.ID == 31) << device.ID;
    EXPECT_NE(devices->Find(30), nullptr);
    EXPECT_NE(devices->Find(31), nullptr);
}

TEST_P(LoadTest, ChannelsTakeTheirNullDefaults)
{
    const RefPtr<NOMChannelMap> channels = Nom().GetChannelMap();
    ASSERT_EQ(channels->Entries(), 3u);
    // Find gives a pointer into the map, so the reference in "channels" has to live as long as the
    // pointers are used.
    const NOMChannel* full = channels->Find(50);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->Address, "COM1");
    EXPECT_EQ(full->EntityClassID, 5);
    EXPECT_EQ(full->DataServerID, 1);
    EXPECT_EQ(full->ModemType, "Hayes");
    EXPECT_FALSE(full->RtsCts);
    EXPECT_TRUE(full->UseDTR);
    EXPECT_EQ(full->Constraints, "night");
    EXPECT_TRUE(full->Enabled);
    EXPECT_EQ(full->MaxConnections, 4);
    EXPECT_EQ(full->LastUpdate.vt, VT_ARRAY | VT_UI1);
    // Where text is missing it becomes empty, but the other defaults are not all zero: RtsCts is
    // true, UseDTR false and MaxConnections -1. Channel 50 has the opposite flags, so a fixed
    // value would not pass for both.
    const NOMChannel* nulls = channels->Find(51);
    ASSERT_NE(nulls, nullptr);
    EXPECT_EQ(nulls->Address, "");
    EXPECT_EQ(nulls->Constraints, "");
    EXPECT_EQ(nulls->ModemType, "");
    EXPECT_TRUE(nulls->RtsCts);
    EXPECT_FALSE(nulls->UseDTR);
    EXPECT_FALSE(nulls->Enabled);
    EXPECT_EQ(nulls->MaxConnections, -1);
    // A channel without a modem must still be loaded, with an empty modem type, and not be dropped
    // from the map.
    const NOMChannel* noModem = channels->Find(52);
    ASSERT_NE(noModem, nullptr);
    EXPECT_EQ(noModem->ModemType, "");
}

TEST_P(LoadTest, SecurityGroupsTheRowsOfADeviceAndDecryptsEveryRow)
{
    // The spy has to be in place before Nom(), since the first call does the loading and
    // decrypting that it counts.
    ProtectionSpy spy;
    NOM& nom = Nom();
    // One decryption object serves all five rows of the load.
    EXPECT_EQ(spy.created, 1);
    EXPECT_EQ(spy.decrypted, 5) << "the operation 7 row is decrypted too";
    const RefPtr<NOMSecurityMap> entries = nom.GetSecurityMap();
    // Five rows give two entries: three belong to device 20, one to device 22, and the operation 7
    // row is read but fills no field of either.
    EXPECT_EQ(entries->Entries(), 2u);
    EXPECT_EQ(entries->RowsRead, 5);

    NOMSecurity security;
    ASSERT_TRUE(nom.FindSecurity(20, security));
    EXPECT_EQ(security.DeviceID, 20);
    EXPECT_EQ(security.ModuleNumber1, "M1");
    EXPECT_EQ(security.Password1, "alpha");
    EXPECT_EQ(security.ModuleNumber2, "M2");
    EXPECT_EQ(security.Password2, "bravo");
    EXPECT_EQ(security.ModuleNumber3, "M3");
    EXPECT_EQ(security.Password3, "charlie");

    ASSERT_TRUE(nom.FindSecurity(22, security));
    EXPECT_EQ(security.DeviceID, 22);
    // The operation number picks the field and not the order of the rows. Device 22 has only an
    // operation 2 row, so fields 1 and 3 stay empty.
    EXPECT_EQ(security.ModuleNumber1, "");
    EXPECT_EQ(security.Password1, "");
    EXPECT_EQ(security.ModuleNumber2, "M12");
    EXPECT_EQ(security.Password2, "echo");
    EXPECT_EQ(security.ModuleNumber3, "");
    EXPECT_EQ(security.Password3, "");

    // A failed lookup must leave the caller's record as it was, which the preset module number
    // makes visible.
    NOMSecurity untouched;
    untouched.ModuleNumber1 = "keep";
    EXPECT_FALSE(nom.FindSecurity(21, untouched));
    EXPECT_EQ(untouched.ModuleNumber1, "keep");
}

TEST_P(LoadTest, ASecondRowOfTheSameOperationReplacesTheFirst)
{
    // Inserted before the first load. The NULL password must replace "echo" with an empty text, so
    // the later row wins as a whole and not only where it has a value.
    Execute("INSERT INTO Security (DeviceID, UnattendedOperationID, ModuleNumber, Password) VALUES (22, 2, 'M22', "
            "NULL)");
    NOM& nom = Nom();
    NOMSecurity security;
    ASSERT_TRUE(nom.FindSecurity(22, security));
    EXPECT_EQ(security.ModuleNumber2, "M22");
    EXPECT_EQ(security.Password2, "");
    // RowsRead counts rows and not entries: the replaced row still counts, 5 + 1 = 6.
    EXPECT_EQ(nom.GetSecurityMap()->RowsRead, 6);
}

TEST_P(LoadTest, SourcesAreKeyedByPlainOrQualifiedNameAndLinkedToTheirNode)
{
    NOMSource source;
    // Sources of the suite's namespace are keyed by the plain name, the others by
    // "namespace/name".
    ASSERT_TRUE(NOM::GetSourceEntry("METER-20", source));
    EXPECT_EQ(source.SourceID, 100);
    EXPECT_EQ(source.Namespace, "KYRSuite");
    EXPECT_EQ(source.Name, "METER-20");
    EXPECT_EQ(source.QualifiedName, "METER-20");
    EXPECT_EQ(source.DisplayName, "Meter Twenty");
    EXPECT_EQ(source.DeviceID, 20) << "a device and a logical device share the name";
    // 0 means that there is no link of this kind. At most one of the three IDs is set in the
    // entries checked here.
    EXPECT_EQ(source.SoftwareNodeID, 0);
    EXPECT_EQ(source.LogicalDeviceID, 0);

    ASSERT_TRUE(NOM::GetSourceEntry("RECORDPUMP.LOCAL", source));
    EXPECT_EQ(source.DeviceID, 0);
    EXPECT_EQ(source.SoftwareNodeID, 12);
    EXPECT_EQ(source.LogicalDeviceID, 0);
    // The name belongs to device 25 and also to a software node. The device is linked and the
    // software node ID stays 0.
    ASSERT_TRUE(NOM::GetSourceEntry("Meter-Shared", source));
    EXPECT_EQ(source.DeviceID, 25);
    EXPECT_EQ(source.SoftwareNodeID, 0);
    ASSERT_TRUE(NOM::GetSourceEntry("LD-40", source));
    EXPECT_EQ(source.LogicalDeviceID, 40);
    EXPECT_EQ(source.DeviceID, 0);

    ASSERT_TRUE(NOM::GetSourceEntry("Reports/N", source));
    EXPECT_EQ(source.SourceID, 110);
    EXPECT_EQ(source.DeviceID, 0);
    // There is a device named OTHERNS-24, ID 24, so a link made by name alone would give 24 here.
    ASSERT_TRUE(NOM::GetSourceEntry("Reports/OTHERNS-24", source));
    EXPECT_EQ(source.DeviceID, 0) << "only sources of the suite's namespace are linked";

    NOMSource untouched;
    untouched.Name = "keep";
    // The source N exists only in the Reports namespace, so its plain name is no key. The two
    // lookups after it differ from a real key in letter case alone.
    EXPECT_FALSE(NOM::GetSourceEntry("N", untouched));
    EXPECT_FALSE(NOM::GetSourceEntry("meter-20", untouched)) << "source keys compare exactly";
    EXPECT_FALSE(NOM::GetSourceEntry("reports/N", untouched));
    EXPECT_EQ(untouched.Name, "keep");
    EXPECT_EQ(NOM::GetSourceMap()->Entries(), 11u);
}

TEST_P(LoadTest, TheSuiteNamespaceIsKnownInAnyLetterCase)
{
    // Changed before the first load, so the comparison that links the devices and shortens the
    // keys sees the lower-case spelling.
    Execute("UPDATE SRC_Namespace SET Name = 'kyrsuite' WHERE NamespaceId = 1");
    NOMSource source;
    ASSERT_TRUE(NOM::GetSourceEntry("METER-21", source));
    EXPECT_EQ(source.Namespace, "kyrsuite");
    EXPECT_EQ(source.DeviceID, 21);
    // The namespace counts as the suite's own in this spelling too, so its name must not become
    // part of the key.
    EXPECT_FALSE(NOM::GetSourceEntry("kyrsuite/METER-21", source));
}

TEST_P(LoadTest, LogicalDevicesAreTheSuiteSourcesWithASourceType)
{
    // Adds two rows that must stay out, each for one reason: LD-43 has a source but a type without
    // a row, LD-44 has a valid type but no source. The count stays 3.
    Execute("INSERT INTO LogicalDevice (ID, Name, LogicalDeviceTypeID) VALUES (43, 'LD-43', 9);"
            "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (113, 1, 'LD-43', 'x');"
            "INSERT INTO LogicalDevice (ID, Name, LogicalDeviceTypeID) VALUES (44, 'LD-44', 1);");
    NOM& nom = Nom();
    const RefPtr<NOMLogicalDeviceMap> logical = nom.GetLogicalDeviceMap();
    EXPECT_EQ(logical->Entries(), 3u);
    NOMLogicalDevice device;
    ASSERT_TRUE(nom.FindLogicalDevice("ld-41", device));
    EXPECT_EQ(device.ID, 41);
    EXPECT_EQ(device.Name, "LD-41");
    EXPECT_EQ(device.DisplayName, "Logical 41");
    EXPECT_EQ(device.SourceTypeID, 2);
    EXPECT_EQ(device.SourceTypeName, "Aggregate");
    EXPECT_FALSE(nom.FindLogicalDevice("LD-43", device)) << "its type has no row";
    EXPECT_FALSE(nom.FindLogicalDevice("LD-44", device)) << "it has no source";
    // The check counts LD-43, the map lacks it: every refresh rebuilds.
    nom.Refresh(true);
    // The old map is still held in "logical", so its address cannot be used again and comparing
    // the two pointers is reliable.
    EXPECT_FALSE(nom.GetLogicalDeviceMap() == logical);
}

TEST_P(LoadTest, AnEmptySecurityTableMakesNoDecryptionObject)
{
    Execute("DELETE FROM Security");
    ProtectionSpy spy;
    NOM& nom = Nom();
    const RefPtr<NOMSecurityMap> entries = nom.GetSecurityMap();
    // An empty table gives a map without entries and not a null pointer, so callers need no
    // special case.
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->Entries(), 0u);
    EXPECT_EQ(entries->RowsRead, 0);
    EXPECT_EQ(spy.created, 0);
}

TEST_P(LoadTest, AFailedDecryptionKeepsThePreviousMapAndNamesNoSecret)
{
    NOM& nom = Nom();
    const RefPtr<NOMSecurityMap> before = nom.GetSecurityMap();
    // Changes the Security table, so the forced refresh reads it again and meets a password that
    // cannot be decrypted.
    Execute("UPDATE Security SET Password = 'QELPW1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE DeviceID = 22");
    const std::string text = XmsgText([&] { nom.Refresh(true); });
    EXPECT_EQ(text,
              "An error occurred updating the NOM Security map. Reason: A stored password could not be decrypted");
    // A new map takes the place of the old one only when it is complete, so after the failure the
    // very same object is still in use.
    EXPECT_TRUE(nom.GetSecurityMap() == before);
    // The error text may reach a log, so neither a password, nor the key, nor the prefix of a
    // stored value may appear in it.
    for (const char* secret : {"alpha", "bravo", "echo", fixture_->PasswordKey().c_str(), "QELPW1"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    NOMSecurity security;
    ASSERT_TRUE(nom.FindSecurity(22, security));
    EXPECT_EQ(security.Password2, "echo");
}

TEST_P(LoadTest, AnErrorWithoutDescriptionStillFailsTheSecurityLoad)
{
    // Stays false during the first load so that there is a good map to keep; the fault is switched
    // on only for the refresh.
    std::atomic<bool> fail{false};
    ProtectionSpy spy([&] {
        if (fail) {
            throw _com_error(E_FAIL, "");
        }
    });
    NOM& nom = Nom();
    const RefPtr<NOMSecurityMap> before = nom.GetSecurityMap();
    fail = true;
    // Without a change to the table the refresh would not have to load it again, and no decryption
    // would be there to fail.
    Execute("DELETE FROM Security WHERE UnattendedOperationID = 7");
    // An error with nothing to say must still count as a failure. A load that judged success by an
    // empty error text would put a half-read map in place here.
    EXPECT_EQ(XmsgText([&] { nom.Refresh(true); }),
              "An error occurred updating the NOM Security map. Reason: An unknown exception has occurred");
    EXPECT_TRUE(nom.GetSecurityMap() == before);
}

TEST_P(LoadTest, ADeviceIdOutOfTheAddressRangeFailsItsAddressWithTheLocksReleased)
{
    // The number part of an address has 16 bits and ends at 65535, so 70000 does not fit. The
    // source row is needed, since a device without one is not loaded.
    Execute("INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, "
            "OnlineEventPriority, OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, "
            "OfflineAttemptNum, OfflineTimeoutPeriod, OfflineDeviceDriverEnabled) VALUES (70000, 'BIG', 1, 1, 1, "
            "'1', TRUE, 0, 128, 1800, 3, 3, 1, 30000, FALSE);"
            "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (114, 1, 'BIG', 'Big');");
    NOM& nom = Nom();
    VSIN_Address address;
    EXPECT_THROW(nom.AddressOfNode("BIG", address), OverflowNodeHandle);
    // The exception comes before the caller's address is written.
    EXPECT_EQ(address.GetValue(), 0u);
    bool found = false;
    // The lookups run on another thread because a lock that this thread had kept might let the
    // same thread in again and hide the mistake. Found by name and not by address, BIG itself is
    // usable.
    EXPECT_TRUE(RunsOnAnotherThread([&] {
        NOMDevice device;
        VSIN_Address other;
        found = nom.FindDevice("BIG", device) && nom.AddressOfNode("HYP.B", other);
    }));
    EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(Backends, LoadTest, kBackends, BackendCaseName);

// ---------------------------------------------------------------------------------------
// NULL rules: a column set to NULL after the seed, and what the first load makes of it.

struct NullRule
{
    const char* name;
    // May hold several statements. It runs after the seed and before the first load.
    const char* sql;
    // Checks the loaded model; none: the load fails with a type mismatch.
    std::function<void(NOM&)> check;
};

// The test framework finds this by name and prints the rule's name; otherwise it would dump the
// bytes of the struct.
void PrintTo(const NullRule& rule, std::ostream* os)
{
    *os << rule.name;
}

NOMDevice Device(NOM& nom, int32_t id)
{
    NOMDevice device;
    // EXPECT and not ASSERT, which can only be used in functions that return nothing. When the
    // lookup fails, the caller gets a default record and its own check fails as well.
    EXPECT_TRUE(nom.FindDevice(id, device)) << id;
    return device;
}

NOMSite Site(NOM& nom, int32_t id)
{
    NOMSite site;
    EXPECT_TRUE(nom.FindSite(id, site)) << id;
    return site;
}

// A NULL has one of three results: an empty text, a default such as 2000 for the ICMP timeout or
// 9600 for the baud rate, or a failed load. A time sync interval is read only when its flag is
// set: flag FALSE with a NULL interval gives -1, flag TRUE with a NULL interval fails, and so does
// a NULL flag.
const NullRule kNullRules[] = {
    {"DeviceAddress", "UPDATE Device SET Address = NULL WHERE ID = 20",
     [](NOM& nom) { EXPECT_EQ(Device(nom, 20).Address, ""); }},
    {"DeviceCustomProperty3", "UPDATE Device SET CustomProperty3 = NULL WHERE ID = 20",
     [](NOM& nom) {
         // The neighbours 2 and 4 are checked too, so a NULL that shifted the later properties by
         // one would be noticed.
         const NOMDevice device = Device(nom, 20);
         EXPECT_EQ(device.CustomProperty3, "");
         EXPECT_EQ(device.CustomProperty2, "c2");
         EXPECT_EQ(device.CustomProperty4, "c4");
     }},
    {"DeviceCustomProperty1", "UPDATE Device SET CustomProperty1 = NULL WHERE ID = 20",
     [](NOM& nom) { EXPECT_EQ(Device(nom, 20).CustomProperty1, ""); }},
    {"DeviceId", "UPDATE Device SET ID = NULL WHERE ID = 20", nullptr},
    {"DeviceOfflineEventPriority", "UPDATE Device SET OfflineEventPriority = NULL WHERE ID = 20", nullptr},
    {"DeviceEnabled", "UPDATE Device SET Enabled = NULL WHERE ID = 20", nullptr},
    {"DeviceReceiveTimeout", "UPDATE Device SET ReceiveTimeout = NULL WHERE ID = 20", nullptr},
    {"DeviceOfflineDeviceDriverEnabled", "UPDATE Device SET OfflineDeviceDriverEnabled = NULL WHERE ID = 20", nullptr},
    {"DeviceTypeUsesFlashFile", "UPDATE DeviceType SET UsesFlashFile = NULL WHERE ID = 1", nullptr},
    {"DeviceTypeTickPeriod", "UPDATE DeviceType SET UnsolicitedTickPeriod_ms = NULL WHERE ID = 2", nullptr},
    {"TranslatorName", "UPDATE Translator SET Name = NULL WHERE ID = 2", nullptr},
    {"SourceDisplayName", "UPDATE SRC_Source SET DisplayName = NULL WHERE SourceID = 101", nullptr},
    {"PortAddress", "UPDATE Port SET Address = NULL WHERE ID = 3",
     [](NOM& nom) { EXPECT_EQ(Site(nom, 3).Address, ""); }},
    {"GateAddress", "UPDATE Gate SET Address = NULL WHERE ID = 1",
     [](NOM& nom) { EXPECT_EQ(Site(nom, 1).GateAddress, ""); }},
    {"GateIcmpTimeout", "UPDATE Gate SET ICMPTimeout = NULL WHERE ID = 2",
     [](NOM& nom) { EXPECT_EQ(Site(nom, 3).ICMPTimeout, 2000); }},
    {"PortBaudrate", "UPDATE Port SET Baudrate = NULL WHERE ID = 3",
     [](NOM& nom) { EXPECT_EQ(Site(nom, 3).Baudrate, "9600"); }},
    {"PortParity", "UPDATE Port SET Parity = NULL WHERE ID = 3", [](NOM& nom) { EXPECT_EQ(Site(nom, 3).Parity, ""); }},
    {"T610DisabledWithNullInterval",
     "UPDATE Port SET TimesyncIntervalT610 = NULL WHERE ID = 3; UPDATE Port SET "
     "TimesyncT610Enabled = FALSE WHERE ID = 3",
     [](NOM& nom) { EXPECT_EQ(Site(nom, 3).TimesyncIntervalT610, -1); }},
    {"T6XXDisabledWithAnInterval", "UPDATE Port SET TimesyncT6XXEnabled = FALSE WHERE ID = 1",
     [](NOM& nom) { EXPECT_EQ(Site(nom, 1).TimesyncIntervalT6XX, -1); }},
    {"T610EnabledWithNullInterval", "UPDATE Port SET TimesyncT610Enabled = TRUE WHERE ID = 1", nullptr},
    {"T610FlagNull", "UPDATE Port SET TimesyncT610Enabled = NULL WHERE ID = 1", nullptr},
    {"PortStopBits", "UPDATE Port SET StopBits = NULL WHERE ID = 2", nullptr},
    {"PortByteSize", "UPDATE Port SET ByteSize = NULL WHERE ID = 2", nullptr},
    {"PortName", "UPDATE Port SET Name = NULL WHERE ID = 2", nullptr},
    {"GateEnabled", "UPDATE Gate SET Enabled = NULL WHERE ID = 2", nullptr},
    {"MachineName", "UPDATE Machine SET Name = NULL WHERE ID = 3", nullptr},
    {"DataServerEnabled", "UPDATE DataServer SET Enabled = NULL WHERE ID = 3", nullptr},
    {"SoftwareNodeType", "UPDATE SoftwareNodeType SET Type = NULL WHERE ID = 3", nullptr},
    {"ChannelEnabled", "UPDATE Channel SET Enabled = NULL WHERE ID = 51", nullptr},
    {"ChannelEntityClass", "UPDATE Channel SET EntityClassID = NULL WHERE ID = 51", nullptr},
    {"LogicalDeviceSourceType", "UPDATE SRC_SourceType SET Name = NULL WHERE SourceTypeID = 2", nullptr},
};

class NullRuleTest : public ::testing::TestWithParam<std::tuple<DatabaseBackend, NullRule>>, protected NomEnvironment
{
protected:
    void SetUp() override
    {
        QEL_NEED_BACKEND(std::get<0>(GetParam()));
        // The rule's statement goes in with the fixture, because it must be in the data before the
        // first load and not before a refresh.
        StartFixture(std::get<0>(GetParam()), std::get<1>(GetParam()).sql);
    }
    void TearDown() override { StopFixture(); }
};

TEST_P(NullRuleTest, TheFirstLoadAppliesTheColumnsNullRule)
{
    const NullRule& rule = std::get<1>(GetParam());
    // A rule written with nullptr has an empty function, which tests as false and means that the
    // load itself has to fail.
    if (rule.check) {
        rule.check(Nom());
    } else {
        // Nom() throws the suite's exception, whose text must be the system's own message for a
        // type mismatch.
        EXPECT_EQ(XmsgText([&] { Nom(); }), ComText(DISP_E_TYPEMISMATCH));
    }
}

INSTANTIATE_TEST_SUITE_P(Columns, NullRuleTest, ::testing::Combine(kBackends, ::testing::ValuesIn(kNullRules)),
                         [](const ::testing::TestParamInfo<std::tuple<DatabaseBackend, NullRule>>& info) {
                             // Joins backend and rule, as in <backend>_PortParity, so a rule has
                             // its own test name on each backend.
                             return std::string(testing::BackendName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------------------
// Lookups

class LookupTest : public NomTest
{
};

struct AddressCase
{
    const char* name;
    const char* node;
    bool found;
    // The device or software node ID.
    uint32_t number;
    // The ID of the data server the node belongs to.
    uint32_t group;
    // 1 marks a software node and 0 a device. Both kinds have their own IDs, so the number alone
    // does not name a node.
    uint32_t flag;
};

TEST_P(LookupTest, AddressOfNodePrefersTheDeviceOfAName)
{
    // hyp.b is software node 13 on data server 2 and becomes (13, 2, 1). Meter-Shared is both
    // kinds and takes the address of device 25, with flag 0.
    const AddressCase cases[] = {
        {"Device", "METER-20", true, 20, 1, 0},        {"DeviceOtherCase", "meter-22", true, 22, 2, 0},
        {"SoftwareNodeOnly", "hyp.b", true, 13, 2, 1}, {"DeviceAndSoftwareNode", "Meter-Shared", true, 25, 1, 0},
        {"Neither", "NOBODY", false, 0, 0, 0},         {"NoSourceDevice", "NOSOURCE-23", false, 0, 0, 0},
    };
    NOM& nom = Nom();
    for (const AddressCase& c : cases) {
        // Preset to an address that is not expected for a found node, so a miss that cleared or
        // wrote the output shows up.
        VSIN_Address address(9, 9, 0);
        EXPECT_EQ(nom.AddressOfNode(c.node, address), c.found) << c.name;
        const VSIN_Address expected = c.found ? VSIN_Address(c.number, c.group, c.flag) : VSIN_Address(9, 9, 0);
        EXPECT_EQ(address, expected) << c.name;
    }
}

TEST_P(LookupTest, FindNodeByAddressReadsTheFlagAndTheLow16Bits)
{
    struct Case
    {
        const char* name;
        VSIN_Address address;
        const char* node; // null: not found
    };
    // The same numbers are tried with both flags: 20 is found only as a device and 13 only as a
    // software node. Group 77 makes no difference, since the group is not compared.
    const Case cases[] = {
        {"Device", VSIN_Address(20, 1, 0), "METER-20"},
        {"GroupIgnored", VSIN_Address(20, 77, 0), "METER-20"},
        {"SoftwareNode", VSIN_Address(13, 2, 1), "HYP.B"},
        {"FlagNeverADevice", VSIN_Address(20, 1, 1), nullptr},
        {"NoFlagNeverASoftwareNode", VSIN_Address(13, 2, 0), nullptr},
        {"Unknown", VSIN_Address(999, 0, 0), nullptr},
    };
    NOM& nom = Nom();
    for (const Case& c : cases) {
        QOString name = "untouched";
        EXPECT_EQ(nom.FindNodeByAddress(c.address, name), c.node != nullptr) << c.name;
        // A miss must leave the name as the caller set it.
        EXPECT_EQ(name, c.node != nullptr ? c.node : "untouched") << c.name;
    }
}

TEST_P(LookupTest, FindersCopyOnlyWhenFound)
{
    NOM& nom = Nom();
    NOMDevice device;
    device.Name = "keep";
    EXPECT_FALSE(nom.FindDevice(999, device));
    EXPECT_FALSE(nom.FindDevice("METER-20 ", device)) << "blanks are part of a name";
    EXPECT_EQ(device.Name, "keep");
    ASSERT_TRUE(nom.FindDevice(26, device));
    EXPECT_EQ(device.Name, "METER-26");
    NOMDataServer server;
    ASSERT_TRUE(nom.FindDataServer(2, server));
    EXPECT_EQ(server.Name, "HOST-B");
    EXPECT_TRUE(server.Enabled);
    // The seed has data servers 1 to 3 only. The lookups after this use an unknown ID, or a name
    // that belongs to another kind of object.
    EXPECT_FALSE(nom.FindDataServer(4, server));
    NOMSite site;
    EXPECT_FALSE(nom.FindSite(9, site));
    EXPECT_FALSE(nom.FindSiteByName("GATE-A", site));
    NOMSoftwareNode node;
    EXPECT_FALSE(nom.FindSoftwareNode("METER-20", node));
}

TEST_P(LookupTest, TheFirstSourceEntryRefreshesAtOnceAndLaterOnesByTime)
{
    NOM& nom = Nom();
    // 1000 ms is far below the interval of 30000 ms, so a refresh by time is not due. S1 is found
    // all the same because the first GetSourceEntry refreshes at once.
    Advance(1000);
    Execute("INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (120, 2, 'S1', 'one')");
    NOMSource source;
    EXPECT_TRUE(NOM::GetSourceEntry("Reports/S1", source));
    Execute("INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (121, 2, 'S2', 'two')");
    // S2 was added after that refresh and only 1000 ms have passed, so it is not seen. The next
    // 29000 ms bring the total to 30000, and the entry appears.
    Advance(1000);
    EXPECT_FALSE(NOM::GetSourceEntry("Reports/S2", source));
    Advance(29000);
    EXPECT_TRUE(NOM::GetSourceEntry("Reports/S2", source));
    EXPECT_EQ(source.DisplayName, "two");
    EXPECT_EQ(nom.GetStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, LookupTest, kBackends, BackendCaseName);

// ---------------------------------------------------------------------------------------
// Node groups

class Collector : public NodeNameReceiver
{
public:
    // A set drops order and repeats, so the tests check which names are reported and not in which
    // order or how often.
    void Report(const QOString& name) override { names.insert(std::string(name.View())); }
    std::set<std::string> names;
};

class NodeGroupTest : public NomTest
{
};

TEST_P(NodeGroupTest, GroupsAreTheEnabledSitesAndDataServers)
{
    NOMDataServer local;
    ASSERT_TRUE(Nom().FindDataServer(1, local));
    // The name of data server 1 is taken from the model, since it depends on the computer the test
    // runs on.
    const std::string localGroup = std::string(local.Name.View()) + " (software nodes)";
    Collector groups;
    EnumerateNodeGroups(groups);
    // SITE-A2, SITE-B1 and HOST-C are disabled and must be missing from the groups.
    EXPECT_EQ(groups.names, (std::set<std::string>{"SITE-A1", localGroup, "HOST-B (software nodes)"}));

    Collector local_members;
    EnumerateGroupMembers(QOString(localGroup.c_str()), local_members);
    // Meter-Shared is also a software node, so it is a member here as well as of SITE-A1 below.
    EXPECT_EQ(local_members.names, (std::set<std::string>{"RECORDPUMP.LOCAL", "Meter-Shared"}));
}

TEST_P(NodeGroupTest, MembersOfAGroup)
{
    struct Case
    {
        const char* group;
        std::set<std::string> members;
    };
    // A software node group is known by its suffix, and text after the suffix is ignored. The
    // machine name before it is compared exactly, so "host-b" has no members, while a site name
    // matches in any letter case. Disabled groups are known names and give an empty result, not an
    // error.
    const Case cases[] = {
        {"HOST-B (software nodes)", {"HYP.B", "LOOKUP.B"}},
        {"HOST-B (software nodes) and more", {"HYP.B", "LOOKUP.B"}},
        {"host-b (software nodes)", {}},
        {"HOST-C (software nodes)", {}},
        {"SITE-A1", {"METER-20", "Meter-Shared"}},
        {"site-a1", {"METER-20", "Meter-Shared"}},
        {"SITE-A2", {}},
        {"SITE-B1", {}},
    };
    // Loads the model first; the group functions take no model as an argument.
    Nom();
    for (const Case& c : cases) {
        Collector members;
        EnumerateGroupMembers(c.group, members);
        EXPECT_EQ(members.names, c.members) << c.group;
    }
    QOStringSet leaveOut;
    leaveOut.Insert("METER-20");
    Collector members;
    EnumerateGroupMembers("SITE-A1", members, &leaveOut);
    EXPECT_EQ(members.names, (std::set<std::string>{"Meter-Shared"}));
    // An empty set must leave nobody out, just like passing no set.
    const QOStringSet empty;
    Collector all;
    EnumerateGroupMembers("SITE-A1", all, &empty);
    EXPECT_EQ(all.names.size(), 2u);
    Collector none;
    // GATE-A exists as a gate but is neither a site nor a software node group, and such a name is
    // an error, unlike a disabled site.
    EXPECT_EQ(XmsgText([&] { EnumerateGroupMembers("GATE-A", none); }), "GATE-A is not a site");
}

TEST_P(NodeGroupTest, GroupOfANodeAndItsCheck)
{
    Nom();
    EXPECT_EQ(GroupOfNode("meter-20"), "SITE-A1");
    // SITE-B1 is disabled and is not listed as a group, yet it is still named as the group of its
    // device.
    EXPECT_EQ(GroupOfNode("METER-22"), "SITE-B1");
    // As in the address lookup the device goes first, so the answer is the site and not the
    // software node group.
    EXPECT_EQ(GroupOfNode("Meter-Shared"), "SITE-A1");
    EXPECT_EQ(GroupOfNode("HYP.B"), "HOST-B (software nodes)");
    EXPECT_EQ(GroupOfNode("NOBODY"), "");

    // On success the check returns the type of the node; on an unknown name it throws.
    EXPECT_EQ(CheckDeviceOrSoftwareNode("meter-21"), "MB-PM8");
    EXPECT_EQ(CheckDeviceOrSoftwareNode("WATCH.B"), "TREEWATCH");
    EXPECT_EQ(XmsgText([] { CheckDeviceOrSoftwareNode("NOSOURCE-23"); }),
              "NOSOURCE-23 is not a device or a software node");
    EXPECT_TRUE(IsKnownNode("lookup.b"));
    EXPECT_TRUE(IsKnownNode("METER-26"));
    EXPECT_FALSE(IsKnownNode("SITE-A1"));
}

INSTANTIATE_TEST_SUITE_P(Backends, NodeGroupTest, kBackends, BackendCaseName);

// ---------------------------------------------------------------------------------------
// Operations other parts of the system ask of the model

class AddedOperationTest : public NomTest
{
};

TEST_P(AddedOperationTest, ARecordsetIsReadWhileARefreshHoldsTheLoad)
{
    DecryptHold hold;
    ProtectionSpy spy(hold.Fault());
    NOM& nom = Nom();
    // Opened before the refresh starts, so that reading it can be tried while the load is held.
    const _RecordsetPtr recordset = nom.OpenRecordset("SELECT ID, Name FROM Device ORDER BY ID");
    // Gives the refresh a changed Security table to load, which brings it to the decryption where
    // it is held.
    Execute("DELETE FROM Security WHERE UnattendedOperationID = 7");
    // Armed only after the first load; earlier, Nom() itself would be held on this thread with
    // nobody to release it.
    hold.Arm();
    std::thread refresh([&] {
        // COM has to be set up on each thread that uses it, and the matching call at the end
        // undoes it.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        try {
            // The result does not matter here, but an exception that left the thread's function
            // would end the process.
            nom.Refresh(true);
        } catch (...) {
        }
        CoUninitialize();
    });
    ASSERT_TRUE(hold.WaitUntilHeld());
    std::vector<int32_t> ids;
    // Reads every row while the refresh is stuck inside its load. A recordset that needed the
    // load's lock would hang here.
    while (!recordset->GetEndOfFile()) {
        ids.push_back(static_cast<int>(recordset->GetFields()->GetItem(0L)->GetValue()));
        recordset->MoveNext();
    }
    recordset->Close();
    // Must come before the join, since the refresh cannot finish while it is held.
    hold.Release();
    refresh.join();
    // 23 and 24 are in the list because the query reads the table itself and not the loaded map,
    // which leaves them out.
    EXPECT_EQ(ids, (std::vector<int32_t>{20, 21, 22, 23, 24, 25, 26, 30, 31}));
    EXPECT_THROW(nom.OpenRecordset("SELECT Nothing FROM NoSuchTable"), _com_error);
}

TEST_P(AddedOperationTest, ARecordsetBindsTextParametersAsValues)
{
    // The doubled quote is SQL for one quote, so the stored name is it's. The row has no source,
    // so like NOSOURCE-23 it is no device of the model.
    Execute("INSERT INTO Device (ID, Name) VALUES (90, 'it''s')");
    NOM& nom = Nom();
    auto ids = [&](const char* value) {
        std::vector<int32_t> out;
        const _RecordsetPtr recordset = nom.OpenRecordset("SELECT ID FROM Device WHERE Name = ? ORDER BY ID", {value});
        while (!recordset->GetEndOfFile()) {
            out.push_back(static_cast<int>(recordset->GetFields()->GetItem(0L)->GetValue()));
            recordset->MoveNext();
        }
        return out;
    };
    EXPECT_EQ(ids("it's"), (std::vector<int32_t>{90}));
    // Pasted into the statement this text would make the condition true for every row. Bound as a
    // value it is only a name that no device has.
    EXPECT_EQ(ids("x' OR '1'='1"), (std::vector<int32_t>{}));
}

TEST_P(AddedOperationTest, RefreshIntervalIsTheSettingsValue)
{
    NOM& nom = Nom();
    EXPECT_EQ(nom.RefreshIntervalMs(), 30000u);
    // 4294967295 is the largest 32-bit unsigned value, 0xFFFFFFFF. A signed 32-bit number on the
    // way could not hold it.
    Configure("refreshInterval=\"4294967295\"");
    // The new setting is taken over by a refresh, without making the model again.
    nom.Refresh(true);
    EXPECT_EQ(nom.RefreshIntervalMs(), 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Backends, AddedOperationTest, kBackends, BackendCaseName);

TEST(CreateAdoConnectionTest, MakesAClosedConnectionOrNoneWithoutTheInterface)
{
    RegisterSuiteComponents();
    const _ConnectionPtr connection = CreateAdoConnection();
    ASSERT_TRUE(connection);
    // The connection is created but not opened; that is left to the caller.
    EXPECT_EQ(connection->GetState(), adStateClosed);

    constexpr CLSID kOther = {0x7A1B0C01, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
    {
        // Replaces the class behind ADODB.Connection until the end of the block, so creating the
        // object fails with the chosen code.
        ScopedClass noInterface("ADODB.Connection", kOther, [](REFIID, void** ppv) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        });
        // A missing interface gives an empty pointer and no exception, so a caller has to test the
        // result.
        EXPECT_FALSE(CreateAdoConnection());
    }
    {
        ScopedClass failing("ADODB.Connection", kOther, [](REFIID, void** ppv) {
            *ppv = nullptr;
            return E_OUTOFMEMORY;
        });
        // Other failures must not be taken for a missing interface: they come out as a COM error
        // with their own code.
        try {
            CreateAdoConnection();
            ADD_FAILURE() << "no COM error";
        } catch (const _com_error& e) {
            EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
        }
    }
    // Both replacements have gone with their blocks, so the registered class is found again.
    EXPECT_TRUE(CreateAdoConnection());
}

} // namespace
