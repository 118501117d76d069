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
    EXPECT_EQ(nom.GetStatus(), 0);
    EXPECT_EQ(nom.GetLastRefresh(), 0.0);

    ASSERT_TRUE(nom.GetDataServerMap());
    EXPECT_EQ(nom.GetDataServerMap()->Entries(), 3u);
    NOMDataServer server;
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
    EXPECT_EQ(node.DiagnosticPort, 6013);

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
    EXPECT_EQ(site.TimesyncIntervalT610, -1);
    EXPECT_EQ(site.TimesyncIntervalKYR, 900);
    EXPECT_EQ(site.ByteSize, 7);
    EXPECT_EQ(site.StopBits, 1.5);
    EXPECT_EQ(site.Parity, "");
    EXPECT_EQ(site.DataServerID, 1);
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

    const RefPtr<NOMDeviceMap> devices = nom.GetDeviceMap();
    std::set<int32_t> ids;
    const auto it = devices->Iterate();
    while (it->Advance()) {
        EXPECT_EQ(it->GetKey(), it->GetRecord()->ID);
        ids.insert(it->GetKey());
    }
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
    EXPECT_TRUE(device.ID == 30 || device.ID == 31) << device.ID;
    EXPECT_NE(devices->Find(30), nullptr);
    EXPECT_NE(devices->Find(31), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Backends, LoadTest, kBackends, BackendCaseName);

} // namespace
