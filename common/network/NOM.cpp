// The singleton, the refresh decision, the connection, the change checks and the
// lookups of the network object model; the loaders are in NOMLoaders.cpp.
#include "network/NOM.h"

#include <suite.h>

#include <cstring>

#include "network/NOMInternal.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/TimeConversion.h"

// While this is 1 an unforced Refresh returns the current status at once; a forced one goes on and
// waits for LoadLock.
unsigned char RefreshBusy = 0;
std::atomic<uint64_t> NOMGeneration{1};

namespace
{

NOM* g_instance = nullptr;
// With this interval the clock never makes a refresh due: only the first load and forced calls
// read the database.
constexpr uint32_t kNoTimedRefresh = 0xFFFFFFFFu;
constexpr double kSettingsFetchSeconds = 10.0;

// Each change query gives one row: the row count, then one or two MAX(LastUpdate) values, which
// TableChanged reads by position. The count is compared with the size of the published map, so a
// join that counts other rows than the loader keeps would make the table look changed at every
// refresh.
const char kDataServersChanged[] = "SELECT COUNT(*), MAX(DataServer.LastUpdate), MAX(Machine.LastUpdate) FROM "
                                   "DataServer JOIN Machine ON DataServer.ID = Machine.ID";
const char kSitesChanged[] =
    "SELECT COUNT(*),MAX(Gate.LastUpdate),MAX(Port.LastUpdate) FROM Gate JOIN Port ON Gate.ID = Port.GateID";
const char kChannelsChanged[] = "SELECT COUNT(*), MAX(Channel.LastUpdate) FROM Channel";
const char kDevicesChanged[] =
    "SELECT COUNT(*), MAX(Device.LastUpdate), MAX(SRC_Source.LastUpdate) FROM Device INNER JOIN SRC_Source ON "
    "Device.Name = SRC_Source.Name INNER JOIN SRC_Namespace n ON n.NamespaceId=SRC_Source.NamespaceID AND "
    "n.Name='KYRSuite'";
const char kSoftwareNodesChanged[] = "SELECT COUNT(*), MAX(SoftwareNode.LastUpdate), MAX(Machine.LastUpdate) FROM "
                                     "SoftwareNode JOIN Machine ON SoftwareNode.MachineID = Machine.ID";
const char kSecurityChanged[] = "SELECT COUNT(*), MAX(Security.LastUpdate) FROM Security";
const char kLogicalDevicesChanged[] =
    "SELECT COUNT(*), MAX(LogicalDevice.LastUpdate), MAX(SRC_Source.LastUpdate) FROM LogicalDevice INNER JOIN "
    "SRC_Source ON LogicalDevice.Name = SRC_Source.Name INNER JOIN SRC_Namespace n ON "
    "n.NamespaceId=SRC_Source.NamespaceID AND n.Name='KYRSuite'";
const char kSourcesChanged[] = "SELECT COUNT(*), MAX(LastUpdate) FROM SRC_Source";

// The bytes of a one-dimensional byte array; false for anything else.
bool ByteString(const VARIANT& value, const unsigned char*& bytes, LONG& length)
{
    if (value.vt != (VT_ARRAY | VT_UI1) || value.parray == nullptr || SafeArrayGetDim(value.parray) != 1) {
        return false;
    }
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    SafeArrayGetUBound(value.parray, 1, &upper);
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(value.parray, &data))) {
        return false;
    }
    SafeArrayUnaccessData(value.parray);
    // The pointer leads into the variant's own array, not into a copy, so it is good only while
    // the caller's variant lives unchanged.
    bytes = static_cast<const unsigned char*>(data);
    // Both bounds are inclusive: 0 and 7 give 8 bytes. The starting values 0 and -1 give length 0
    // for an array whose bounds could not be read.
    length = upper - lower + 1;
    return true;
}

template <class Map>
int64_t SizeOf(const RefPtr<Map>& map)
{
    // A missing map gives -1, which no COUNT(*) equals, so even an empty table with count 0 counts
    // as changed until a map is published for it.
    return map ? static_cast<int64_t>(map->Entries()) : -1;
}

} // namespace

CriticalSectionDR& NOMInstanceLock()
{
    static CriticalSectionDR lock;
    return lock;
}

_ConnectionPtr CreateAdoConnection()
{
    _ConnectionPtr connection;
    const HRESULT hr = connection.CreateInstance("ADODB.Connection");
    if (hr == E_NOINTERFACE) {
        return nullptr;
    }
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    const HRESULT run = OleRun(connection);
    if (FAILED(run)) {
        throw _com_error(run);
    }
    return connection;
}

NOM::NOM() = default;
NOM::~NOM() = default;

NOM* NOM::Instance()
{
    CriticalSectionDR::Acquire guard(NOMInstanceLock());
    if (g_instance == nullptr) {
        g_instance = new NOM();
        try {
            PasswordKey = QOString(Suite::ReadPasswordKey());
        } catch (const _com_error&) {
            // The installation does not parse: the settings fetch of the refresh says so.
        }
        // NOMInstanceLock is held through this first load, so other threads asking for the
        // instance wait until it ends. If it throws, g_instance is already set and later callers
        // get it without a load here; LastRefresh is then still negative, so the next Refresh
        // tries again.
        g_instance->Refresh(false);
    }
    return g_instance;
}

uint64_t NOM::Generation()
{
    return NOMGeneration.load(std::memory_order_acquire);
}

void NOM::ResetForTests()
{
    CriticalSectionDR::Acquire guard(NOMInstanceLock());
    delete g_instance;
    g_instance = nullptr;
    // Answers kept from the old instance's maps are stale.
    NOMGeneration.fetch_add(1, std::memory_order_release);
    RefreshBusy = 0;
    DiagnosticPortBase = 6000;
    PasswordKey = QOString();
}

// Works in three stages: the decision under RefreshLock, the load under LoadLock, and the result
// under RefreshLock again. The status getters therefore never wait for the database.
int32_t NOM::Refresh(bool force)
{
    const double now = TickSeconds();
    {
        CriticalSectionDR::Acquire guard(RefreshLock);
        bool load = force;
        if (!load && RefreshBusy == 0) {
            // LastRefresh is in seconds and the interval in milliseconds: with 30000, a load that
            // ended at 100.0 makes the next one due at 130.0, while at 129.5 the 29500 ms passed
            // are not enough.
            load = LastRefresh < 0.0 ||
                   (RefreshInterval != kNoTimedRefresh && (now - LastRefresh) * 1000.0 >= RefreshInterval);
        }
        if (!load) {
            return Status;
        }
        RefreshBusy = 1;
    }

    // RefreshLock has been let go before this point and must be: FetchSettings, the guard below
    // and the closing stage take it while LoadLock is held, so nesting the two the other way round
    // could deadlock. A second forced refresh waits here and then loads again.
    CriticalSectionDR::Acquire loading(LoadLock);
    // Whatever way the load ends, it is no longer busy.
    struct BusyGuard
    {
        NOM& nom;
        ~BusyGuard()
        {
            CriticalSectionDR::Acquire guard(nom.RefreshLock);
            RefreshBusy = 0;
        }
    } busy{*this};

    try {
        // A failure here leaves Status and LastRefresh as they were, so a refresh that was due
        // stays due for the next caller.
        FetchSettings(force);
    } catch (const _com_error& e) {
        throw QOXmsg(ComErrorText(e));
    }

    try {
        OpenConnection();
        // The order of the loaders matters, because the result of an earlier one is the force
        // argument of those that depend on it. Data servers come first, devices follow data
        // servers and sites, and sources come last, after the three kinds whose results they take.
        const bool dataServers = LoadDataServers();
        const bool sites = LoadSites(dataServers);
        LoadChannels(dataServers);
        const bool devices = LoadDevices(dataServers || sites);
        const bool softwareNodes = LoadSoftwareNodes(dataServers);
        LoadSecurity();
        const bool logicalDevices = LoadLogicalDevices();
        LoadSources(devices || softwareNodes || logicalDevices);
        CloseConnection();
    } catch (const _com_error& e) {
        CloseConnection();
        CriticalSectionDR::Acquire guard(RefreshLock);
        // No load has succeeded yet, so the failure is raised instead of returned. LastRefresh
        // stays negative, which makes the next call try again without waiting for the interval.
        if (LastRefresh < 0.0) {
            Status = 3;
            throw QOXmsg(ComErrorText(e));
        }
        // Only the first failure after a success returns 1. Success, failure, failure, success,
        // success return 0, 1, 3, 2, 0 in turn.
        const int32_t result = Status == 0 ? 1 : 3;
        Status = 3;
        // Moving the time on after a failure too keeps unforced callers from trying a database
        // that is down at every call; the next timed attempt waits a full interval.
        LastRefresh = TickSeconds();
        return result;
    } catch (...) {
        CloseConnection();
        // Any other exception passes through with Status and LastRefresh untouched; the connection
        // is closed and the guard clears RefreshBusy.
        throw;
    }

    CriticalSectionDR::Acquire guard(RefreshLock);
    const int32_t result = Status == 3 ? 2 : Status;
    Status = 0;
    LastRefresh = TickSeconds();
    return result;
}

int32_t NOM::GetStatus()
{
    CriticalSectionDR::Acquire guard(RefreshLock);
    return Status;
}

double NOM::GetLastRefresh()
{
    CriticalSectionDR::Acquire guard(RefreshLock);
    return LastRefresh;
}

uint32_t NOM::RefreshIntervalMs()
{
    CriticalSectionDR::Acquire guard(RefreshLock);
    return RefreshInterval;
}

// Refresh and both OpenRecordset methods come here with LoadLock held, which is what guards the
// connection string, the time-out and LastSettingsFetch.
void NOM::FetchSettings(bool force)
{
    // Unforced calls reuse settings up to 10 seconds old, so a run of OpenRecordset calls does not
    // ask the system information object each time.
    if (!force && LastSettingsFetch >= 0.0 && TickSeconds() - LastSettingsFetch <= kSettingsFetchSeconds) {
        return;
    }
    ISystemInformationPtr information;
    const HRESULT hr = information.CreateInstance(CLSID_SystemInformation);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    ConnectionString = information->GetConfigurationConnection();
    ConnectionTimeout = information->GetConfigurationTimeout();
    const uint32_t interval = information->GetRefreshInterval();
    {
        // Unlike the other settings, the interval is also read by threads without LoadLock, in the
        // decision of Refresh and in RefreshIntervalMs, so it is written under RefreshLock.
        CriticalSectionDR::Acquire guard(RefreshLock);
        RefreshInterval = interval;
    }
    DiagnosticPortBase = information->GetDiagnosticPortBase();
    information = nullptr;
    // Set last, so that a fetch that fails halfway does not count and the next call fetches again.
    LastSettingsFetch = TickSeconds();
}

void NOM::OpenConnection()
{
    try {
        // Once the probe object exists it is not made again, whether or not its Open succeeded. A
        // failure of the working connection below clears it, and the next refresh then probes
        // anew.
        if (!ProbeConnection) {
            CreateProbeConnection();
        }
        if (!Connection) {
            const HRESULT hr = Connection.CreateInstance("ADODB.Connection");
            if (FAILED(hr)) {
                throw _com_error(hr);
            }
        }
        if (Connection->GetState() == adStateClosed) {
            Connection->PutConnectionTimeout(ConnectionTimeout);
            Connection->Open(ConnectionString, "", "", 0);
        }
        if (!Recordset) {
            const HRESULT hr = Recordset.CreateInstance("ADODB.Recordset");
            if (FAILED(hr)) {
                throw _com_error(hr);
            }
            Recordset->PutCursorLocation(adUseClient);
        }
    } catch (const _com_error&) {
        // Dropping all three objects makes the next attempt start from new ones instead of reusing
        // one left half set up.
        ProbeConnection = nullptr;
        Connection = nullptr;
        Recordset = nullptr;
        throw;
    }
}

void NOM::CreateProbeConnection()
{
    try {
        const HRESULT hr = ProbeConnection.CreateInstance("ADODB.Connection");
        if (FAILED(hr)) {
            return;
        }
        ProbeConnection->PutConnectionTimeout(ConnectionTimeout);
        ProbeConnection->Open(ConnectionString, "", "", 0);
        ProbeConnection->Close();
    } catch (const _com_error&) {
        // Only a probe: the working connection reports its own failure.
    }
}

void NOM::CloseConnection()
{
    if (!Connection || Connection->GetState() != adStateOpen) {
        return;
    }
    // The recordset is closed before the connection it runs on. A COM error of either close is
    // dropped together with both pointers, because Refresh also calls this while it handles the
    // failure of a load, and that failure is the one to report.
    try {
        if (Recordset) {
            if (Recordset->GetState() == adStateOpen) {
                Recordset->Close();
            }
            Recordset = nullptr;
        }
        Connection->Close();
        Connection = nullptr;
    } catch (const _com_error&) {
        Recordset = nullptr;
        Connection = nullptr;
    }
}

// All queries of a load share the one Recordset, and ADO refuses to open a recordset that is
// already open, so each user must close it before the next query. LoadLock keeps other threads
// away from it.
void NOM::OpenQuery(const char* query)
{
    Recordset->Open(_bstr_t(query), _variant_t(Connection), adOpenForwardOnly, adLockReadOnly, adCmdUnknown);
}

_ConnectionPtr NOM::OpenOwnConnection()
{
    // OpenRecordset may be called long after the last refresh, so the settings are brought up to
    // date first. The connection is separate from the member one because CloseConnection at the
    // end of a refresh would otherwise cut off a recordset the caller is still reading.
    FetchSettings(false);
    _ConnectionPtr connection;
    const HRESULT hr = connection.CreateInstance("ADODB.Connection");
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    connection->PutConnectionTimeout(ConnectionTimeout);
    connection->Open(ConnectionString, "", "", 0);
    return connection;
}

_RecordsetPtr NOM::OpenRecordset(const QOString& sql)
{
    // Needed for the settings that OpenOwnConnection reads and may renew; a call made during a
    // refresh therefore waits until that load ends.
    CriticalSectionDR::Acquire guard(LoadLock);
    _ConnectionPtr connection = OpenOwnConnection();
    _RecordsetPtr recordset;
    const HRESULT hr = recordset.CreateInstance("ADODB.Recordset");
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    recordset->Open(_bstr_t(sql.View()), _variant_t(connection), adOpenForwardOnly, adLockReadOnly, adCmdUnknown);
    return recordset;
}

_RecordsetPtr NOM::OpenRecordset(const QOString& sql, const std::vector<QOString>& parameters)
{
    CriticalSectionDR::Acquire guard(LoadLock);
    _ConnectionPtr connection = OpenOwnConnection();
    _CommandPtr command;
    const HRESULT hr = command.CreateInstance("ADODB.Command");
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    command->PutRefActiveConnection(connection);
    command->PutCommandText(_bstr_t(sql.View()));
    for (const QOString& value : parameters) {
        // The parameters have no names and are matched to the question marks by the order of
        // appending. Each value travels apart from the query text, so quotes in it need no
        // escaping.
        command->GetParameters()->Append(
            command->CreateParameter("", adVarChar, adParamInput, long(value.Length()), _variant_t(value.Data())));
    }
    return command->Execute(nullptr, nullptr, adCmdText);
}

// ---------------------------------------------------------------------------------------
// Change checks

int NOM::CompareLastUpdate(const _variant_t& a, const _variant_t& b)
{
    // The result 1 means either that a is older than b or that the two cannot be compared, as with
    // different types, lengths or anything but byte arrays. Callers that only want to know about a
    // change test for a value other than 0.
    if (a.vt != b.vt) {
        return 1;
    }
    // Two missing values are equal, so a table that stays empty is not taken as changed at every
    // refresh.
    if (a.vt == VT_EMPTY || a.vt == VT_NULL) {
        return 0;
    }
    const unsigned char* first = nullptr;
    const unsigned char* second = nullptr;
    LONG firstLength = 0;
    LONG secondLength = 0;
    if (!ByteString(a, first, firstLength) || !ByteString(b, second, secondLength)) {
        return 1;
    }
    if (firstLength != secondLength) {
        return 1;
    }
    for (LONG i = 0; i < firstLength; ++i) {
        if (first[i] != second[i]) {
            // The bytes are compared from the most significant one, and the sign is the reverse of
            // memcmp: for a ending in 07 D1 and b ending in 07 D2 the result is 1, since b is the
            // later.
            return first[i] < second[i] ? 1 : -1;
        }
    }
    return 0;
}

// The query runs before the kind's lock is taken, so readers of the map do not wait for the
// database; only the decision is made under the lock. The caller must hold LoadLock and have the
// connection open, as during Refresh.
template <class FirstLoad, class PublishedSize>
bool NOM::TableChanged(const char* query, bool twoMax, const CriticalSectionDR& lock, _variant_t& mark,
                       FirstLoad firstLoad, PublishedSize publishedSize, int32_t& count)
{
    OpenQuery(query);
    _variant_t latest;
    if (!Recordset->GetEndOfFile()) {
        const FieldsPtr fields = Recordset->GetFields();
        count = static_cast<int>(fields->GetItem(0L)->GetValue());
        latest = fields->GetItem(1L)->GetValue();
        if (twoMax) {
            const _variant_t second = fields->GetItem(2L)->GetValue();
            // Keeps the later of the two values: with 05 from the first table and 09 from the
            // joined one the comparison gives 1 and 09 is taken.
            if (CompareLastUpdate(latest, second) == 1) {
                latest = second;
            }
        }
    }
    // Closed before the decision, because a loader that goes on to read the rows needs the same
    // Recordset.
    Recordset->Close();

    CriticalSectionDR::Acquire guard(lock);
    // The count finds what the time mark can miss: deleting an older row leaves MAX as it was, but
    // 11 rows against a map of 12 entries differ. A mark that went back, as when the newest row is
    // deleted, counts as a change too.
    const bool changed = firstLoad() || publishedSize() != count || CompareLastUpdate(latest, mark) != 0;
    if (changed) {
        mark = latest;
    }
    return changed;
}

bool NOM::DataServersChanged(int32_t& count)
{
    // Until one whole refresh has succeeded LastRefresh is negative and the table counts as
    // changed, whatever an earlier failed attempt left in the mark or the map.
    return TableChanged(
        kDataServersChanged, true, DataServerLock, DataServerMark, [this] { return LastRefresh < 0.0; },
        [this] { return SizeOf(DataServers); }, count);
}

bool NOM::SitesChanged(int32_t& count)
{
    return TableChanged(
        kSitesChanged, true, SiteLock, SiteMark, [this] { return LastRefresh < 0.0; }, [this] { return SizeOf(Sites); },
        count);
}

bool NOM::ChannelsChanged(int32_t& count)
{
    return TableChanged(
        kChannelsChanged, false, ChannelLock, ChannelMark, [this] { return LastRefresh < 0.0; },
        [this] { return SizeOf(Channels); }, count);
}

bool NOM::DevicesChanged(int32_t& count)
{
    return TableChanged(
        kDevicesChanged, true, DeviceLock, DeviceMark, [this] { return LastRefresh < 0.0; },
        [this] { return SizeOf(Devices); }, count);
}

bool NOM::SoftwareNodesChanged(int32_t& count)
{
    return TableChanged(
        kSoftwareNodesChanged, true, SoftwareNodeLock, SoftwareNodeMark, [this] { return LastRefresh < 0.0; },
        [this] { return SizeOf(SoftwareNodes); }, count);
}

bool NOM::SecurityChanged(int32_t& count)
{
    // One entry per device: the map's size is the number of rows its load read.
    return TableChanged(
        kSecurityChanged, false, SecurityLock, SecurityMark, [this] { return LastRefresh < 0.0; },
        [this] { return SecurityEntries ? static_cast<int64_t>(SecurityEntries->RowsRead) : int64_t{-1}; }, count);
}

bool NOM::LogicalDevicesChanged(int32_t& count)
{
    return TableChanged(
        kLogicalDevicesChanged, true, LogicalDeviceLock, LogicalDeviceMark, [this] { return LastRefresh < 0.0; },
        [this] { return SizeOf(LogicalDevices); }, count);
}

bool NOM::SourcesChanged(int32_t& count)
{
    // Sources have no lock of their own and share DeviceLock. The first load is told by the
    // missing map and not by LastRefresh, because sources are usually first asked for after the
    // instance has already been refreshed.
    return TableChanged(
        kSourcesChanged, false, DeviceLock, SourceMark, [this] { return !Sources; }, [this] { return SizeOf(Sources); },
        count);
}

// ---------------------------------------------------------------------------------------
// Lookups

namespace
{

// The holder as it is now, copied under the kind's lock.
template <class Map>
RefPtr<Map> CopyUnder(const CriticalSectionDR& lock, const RefPtr<Map>& published)
{
    CriticalSectionDR::Acquire guard(lock);
    // The returned reference is made before the guard lets go, so an exchange cannot slip in
    // between; the caller's map then outlives its replacement.
    return published;
}

} // namespace

RefPtr<NOMDeviceMap> NOM::GetDeviceMap()
{
    return CopyUnder(DeviceLock, Devices);
}

RefPtr<NOMSoftwareNodeMap> NOM::GetSoftwareNodeMap()
{
    return CopyUnder(SoftwareNodeLock, SoftwareNodes);
}

RefPtr<NOMDataServerMap> NOM::GetDataServerMap()
{
    return CopyUnder(DataServerLock, DataServers);
}

RefPtr<NOMSiteMap> NOM::GetSiteMap()
{
    return CopyUnder(SiteLock, Sites);
}

RefPtr<NOMChannelMap> NOM::GetChannelMap()
{
    return CopyUnder(ChannelLock, Channels);
}

RefPtr<NOMSecurityMap> NOM::GetSecurityMap()
{
    return CopyUnder(SecurityLock, SecurityEntries);
}

RefPtr<NOMLogicalDeviceMap> NOM::GetLogicalDeviceMap()
{
    return CopyUnder(LogicalDeviceLock, LogicalDevices);
}

RefPtr<NOMSourceMap> NOM::GetSourceMap()
{
    NOM* nom = Instance();
    bool wanted = false;
    {
        CriticalSectionDR::Acquire guard(nom->DeviceLock);
        // Reading and setting the flag under one lock lets exactly one caller see it unset and
        // force the refresh.
        wanted = nom->SourcesWanted != 0;
        nom->SourcesWanted = 1;
    }
    // DeviceLock must be free here, since the change checks take it while LoadLock is held. A
    // caller that comes while another thread's first load is running does not wait for it and can
    // get no map, so the result has to be checked.
    nom->Refresh(!wanted);
    CriticalSectionDR::Acquire guard(nom->DeviceLock);
    return nom->Sources;
}

bool NOM::GetSourceEntry(const QOString& qualifiedName, NOMSource& record)
{
    const RefPtr<NOMSourceMap> sources = GetSourceMap();
    if (!sources) {
        return false;
    }
    // The entry belongs to the map, which the local reference keeps alive without a lock until the
    // copy below is made.
    const NOMSource* found = sources->Find(qualifiedName);
    if (found == nullptr) {
        return false;
    }
    record = *found;
    return true;
}

namespace
{

template <class Map, class Record>
bool FindById(const CriticalSectionDR& lock, const RefPtr<Map>& map, int32_t id, Record& record)
{
    CriticalSectionDR::Acquire guard(lock);
    // A kind that has not been loaded yet is answered like an unknown ID. The record is copied
    // before the lock is released, as the pointer leads into the published map.
    const Record* found = map ? map->Find(id) : nullptr;
    if (found == nullptr) {
        return false;
    }
    record = *found;
    return true;
}

// The caller holds the kind's lock.
template <class Map>
const typename Map::RecordType* FindNamed(const RefPtr<CanStrMap<long>>& names, const RefPtr<Map>& map,
                                          const QOString& name)
{
    int32_t id = 0;
    // Two steps, name to ID and ID to record: a name stored with ID 42 leads to the record under
    // 42. The one lock held over both keeps an exchange from coming between the two maps.
    if (!names || !map || !names->Find(name, id)) {
        return nullptr;
    }
    return map->Find(id);
}

template <class Map, class Record>
bool FindByName(const CriticalSectionDR& lock, const RefPtr<CanStrMap<long>>& names, const RefPtr<Map>& map,
                const QOString& name, Record& record)
{
    CriticalSectionDR::Acquire guard(lock);
    const Record* found = FindNamed(names, map, name);
    if (found == nullptr) {
        return false;
    }
    record = *found;
    return true;
}

} // namespace

bool NOM::FindDataServer(int32_t id, NOMDataServer& record)
{
    return FindById(DataServerLock, DataServers, id, record);
}

bool NOM::FindSite(int32_t id, NOMSite& record)
{
    return FindById(SiteLock, Sites, id, record);
}

bool NOM::FindSecurity(int32_t deviceId, NOMSecurity& record)
{
    return FindById(SecurityLock, SecurityEntries, deviceId, record);
}

bool NOM::FindDevice(int32_t id, NOMDevice& record)
{
    return FindById(DeviceLock, Devices, id, record);
}

bool NOM::FindDevice(const QOString& name, NOMDevice& record)
{
    return FindByName(DeviceLock, DeviceNames, Devices, name, record);
}

bool NOM::FindSoftwareNode(const QOString& name, NOMSoftwareNode& record)
{
    return FindByName(SoftwareNodeLock, SoftwareNodeNames, SoftwareNodes, name, record);
}

bool NOM::FindLogicalDevice(const QOString& name, NOMLogicalDevice& record)
{
    return FindByName(LogicalDeviceLock, LogicalDeviceNames, LogicalDevices, name, record);
}

bool NOM::FindDataServerByName(const QOString& name, NOMDataServer& record)
{
    return FindByName(DataServerLock, DataServerNames, DataServers, name, record);
}

bool NOM::FindSiteByName(const QOString& name, NOMSite& record)
{
    return FindByName(SiteLock, SiteNames, Sites, name, record);
}

// A device hides a software node of the same name. DeviceLock is held while SoftwareNodeLock is
// taken, so other code that needs both must take them in this order.
bool NOM::AddressOfNode(const QOString& name, VSIN_Address& address)
{
    CriticalSectionDR::Acquire devices(DeviceLock);
    if (const NOMDevice* device = FindNamed(DeviceNames, Devices, name)) {
        // The last argument tells the kinds apart: ID 17 on data server 3 gives (17, 3, 0) for a
        // device and (17, 3, 1) for a software node. FindNodeByAddress reads the same flag to
        // choose the map.
        address = VSIN_Address(static_cast<uint32_t>(device->ID), static_cast<uint32_t>(device->DataServerID), 0);
        return true;
    }
    bool found = false;
    int32_t nodeId = 0;
    int32_t dataServerId = 0;
    {
        CriticalSectionDR::Acquire nodes(SoftwareNodeLock);
        if (const NOMSoftwareNode* node = FindNamed(SoftwareNodeNames, SoftwareNodes, name)) {
            found = true;
            nodeId = node->ID;
            dataServerId = node->DataServerID;
        }
    }
    if (found) {
        address = VSIN_Address(static_cast<uint32_t>(nodeId), static_cast<uint32_t>(dataServerId), 1);
    }
    return found;
}

bool NOM::FindNodeByAddress(const VSIN_Address& address, QOString& name)
{
    const auto id = static_cast<int32_t>(address.GetNode());
    // Devices and software nodes are numbered in separate maps, so the same ID can stand in both
    // and only the flag decides. The data server in the address is not compared; the ID alone
    // finds the node.
    if (address.GetFlag() != 0) {
        CriticalSectionDR::Acquire guard(SoftwareNodeLock);
        const NOMSoftwareNode* node = SoftwareNodes ? SoftwareNodes->Find(id) : nullptr;
        if (node != nullptr) {
            name = node->Name;
        }
        return node != nullptr;
    }
    CriticalSectionDR::Acquire guard(DeviceLock);
    const NOMDevice* device = Devices ? Devices->Find(id) : nullptr;
    if (device != nullptr) {
        name = device->Name;
    }
    return device != nullptr;
}
