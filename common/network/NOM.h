// The network object model: the process-wide directory of data servers, software
// nodes, devices, sites, channels, device passwords, logical devices and sources,
// read from the configuration database and refreshed by per-table change checks.
// Each kind's map is built aside and exchanged whole under that kind's lock, so
// readers keep a map by reference and never wait for a load. Every exchange raises
// the generation, so that answers taken from the maps can be kept until it moves.
#pragma once

#include <ado.h>

#include <cstdint>
#include <vector>

#include "messaging/nmm_base.h"
#include "network/NOMRecords.h"
#include "tools/utils/CriticalSectionDR.h"

// Guards the creation of the singleton; exists from its first use until exit.
CriticalSectionDR& NOMInstanceLock();

// 1 while a refresh is loading; read and written under the instance's RefreshLock.
extern unsigned char RefreshBusy;

// A new "ADODB.Connection", run; none when the class lacks the interface
// (E_NOINTERFACE). Any other failure raises _com_error.
_ConnectionPtr CreateAdoConnection();

class NOM
{
public:
    // The singleton, made and loaded on first use (an exception of that first load
    // passes to the caller and leaves the instance in place).
    static NOM* Instance();

    // Loads when forced or due. 0 healthy, 1 failed after a success, 2 succeeded after
    // a failure, 3 failed again (or nothing done while failed). A COM error of the
    // first load, or of a settings fetch, raises QOXmsg with its text.
    int32_t Refresh(bool force);

    // Map getters: the published map (or none), by identity across refreshes.
    RefPtr<NOMDeviceMap> GetDeviceMap();
    RefPtr<NOMSoftwareNodeMap> GetSoftwareNodeMap();
    RefPtr<NOMDataServerMap> GetDataServerMap();
    RefPtr<NOMSiteMap> GetSiteMap();
    RefPtr<NOMChannelMap> GetChannelMap();
    RefPtr<NOMSecurityMap> GetSecurityMap();
    RefPtr<NOMLogicalDeviceMap> GetLogicalDeviceMap();
    // The first call in a process wants the sources and runs a forced refresh; later
    // calls an unforced one. Exceptions of the refresh pass through.
    static RefPtr<NOMSourceMap> GetSourceMap();

    // Finders: on true the record is copied into the caller's, on false it is untouched.
    bool FindDataServer(int32_t id, NOMDataServer& record);
    bool FindSite(int32_t id, NOMSite& record);
    bool FindSecurity(int32_t deviceId, NOMSecurity& record);
    bool FindDevice(int32_t id, NOMDevice& record);
    bool FindDevice(const QOString& name, NOMDevice& record);
    bool FindSoftwareNode(const QOString& name, NOMSoftwareNode& record);
    bool FindLogicalDevice(const QOString& name, NOMLogicalDevice& record);
    bool FindDataServerByName(const QOString& name, NOMDataServer& record);
    bool FindSiteByName(const QOString& name, NOMSite& record);

    // The address of the device, else the software node, of that name. An ID out of
    // the address range raises OverflowNodeHandle.
    bool AddressOfNode(const QOString& name, VSIN_Address& address);
    // The name of the software node (flag set) or device that the low 16 bits name.
    bool FindNodeByAddress(const VSIN_Address& address, QOString& name);
    // The source whose qualified name is exactly the text.
    static bool GetSourceEntry(const QOString& qualifiedName, NOMSource& record);

    // A forward-only, read-only recordset of the caller's fixed query text, on a
    // connection of its own that the recordset keeps until it is closed.
    _RecordsetPtr OpenRecordset(const QOString& sql);
    // The same with one text value bound to each "?" of the query, in order.
    _RecordsetPtr OpenRecordset(const QOString& sql, const std::vector<QOString>& parameters);
    // Milliseconds between timed refreshes; all bits set means none.
    uint32_t RefreshIntervalMs();

    // Raised by every exchange of a map (under that kind's lock, after the new map is
    // in place) and by ResetForTests; never 0. An answer computed from the maps after
    // reading a generation is current while Generation still returns that value.
    // Lock-free, any thread; does not make the singleton.
    static uint64_t Generation();

    // The status that Refresh returns while nothing is due, and when the last load
    // ended on the seconds clock (negative: never).
    int32_t GetStatus();
    double GetLastRefresh();

    // Tests: forgets the singleton and the process-wide items. No other thread may be
    // using the model.
    static void ResetForTests();

    // The ordering of two last-update values: 0 equal, +1 or -1 (see the change checks).
    static int CompareLastUpdate(const _variant_t& a, const _variant_t& b);

    NOM(const NOM&) = delete;
    NOM& operator=(const NOM&) = delete;

private:
    NOM();
    ~NOM();

    void FetchSettings(bool force);
    void OpenConnection();
    // A connection of the caller's own, with the current settings.
    _ConnectionPtr OpenOwnConnection();
    void CreateProbeConnection();
    void CloseConnection();

    bool LoadDataServers();
    bool LoadSoftwareNodes(bool force);
    bool LoadSites(bool force);
    bool LoadDevices(bool force);
    bool LoadChannels(bool force);
    bool LoadSecurity();
    bool LoadLogicalDevices();
    bool LoadSources(bool force);

    bool DataServersChanged(int32_t& count);
    bool SitesChanged(int32_t& count);
    bool ChannelsChanged(int32_t& count);
    bool DevicesChanged(int32_t& count);
    bool SoftwareNodesChanged(int32_t& count);
    bool SecurityChanged(int32_t& count);
    bool LogicalDevicesChanged(int32_t& count);
    bool SourcesChanged(int32_t& count);
    // One aggregate query (count and one or two MAX(LastUpdate)), then the decision
    // under the lock, where firstLoad and publishedSize (-1 for no map) are read.
    template <class FirstLoad, class PublishedSize>
    bool TableChanged(const char* query, bool twoMax, const CriticalSectionDR& lock, _variant_t& mark,
                      FirstLoad firstLoad, PublishedSize publishedSize, int32_t& count);
    void OpenQuery(const char* query);

    int32_t Status = 0;
    _ConnectionPtr ProbeConnection;
    _ConnectionPtr Connection;
    _RecordsetPtr Recordset;
    // May hold credentials: never logged or put in a message.
    _bstr_t ConnectionString;
    int32_t ConnectionTimeout = 60;
    uint32_t RefreshInterval = 30000;
    double LastRefresh = -1.0;
    double LastSettingsFetch = -1.0;

    CriticalSectionDR RefreshLock;
    CriticalSectionDR LoadLock;
    CriticalSectionDR DataServerLock;
    CriticalSectionDR DeviceLock;
    CriticalSectionDR SoftwareNodeLock;
    CriticalSectionDR SiteLock;
    CriticalSectionDR ChannelLock;
    CriticalSectionDR SecurityLock;
    CriticalSectionDR LogicalDeviceLock;

    _variant_t DeviceMark;
    _variant_t SiteMark;
    _variant_t SoftwareNodeMark;
    _variant_t DataServerMark;
    _variant_t ChannelMark;
    _variant_t SecurityMark;
    _variant_t LogicalDeviceMark;
    _variant_t SourceMark;

    RefPtr<NOMDeviceMap> Devices;
    RefPtr<NOMSoftwareNodeMap> SoftwareNodes;
    RefPtr<NOMDataServerMap> DataServers;
    RefPtr<NOMSiteMap> Sites;
    RefPtr<NOMChannelMap> Channels;
    RefPtr<NOMSecurityMap> SecurityEntries;
    RefPtr<NOMLogicalDeviceMap> LogicalDevices;
    RefPtr<NOMSourceMap> Sources;

    RefPtr<CanStrMap<long>> DataServerNames;
    RefPtr<CanStrMap<long>> DeviceNames;
    RefPtr<CanStrMap<long>> SoftwareNodeNames;
    RefPtr<CanStrMap<long>> SiteNames;
    RefPtr<CanStrMap<long>> LogicalDeviceNames;

    // Set (under DeviceLock) by the first request for the source map.
    unsigned char SourcesWanted = 0;
};
