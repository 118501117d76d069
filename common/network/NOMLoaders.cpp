// The loaders of the network object model: each asks its change check, reads its
// query into new maps sized from the check's row count, and exchanges them under
// its kind's lock.
#include <suite.h>

#include "network/NOM.h"
#include "network/NOMInternal.h"
#include "suite/PasswordProtection.h"
#include "tools/utils/QOXmsg.h"

// It has to be filled before LoadSecurity meets its first row, because that loader turns it into
// the key argument of each Decrypt call.
QOString PasswordKey;

namespace
{

// LoadSources compares against this without regard to letter case. The device and logical device
// queries carry the same name as a literal in their joins, so a change here must be made there
// too.
const char kSuiteNamespace[] = "KYRSuite";

// A data server shares its ID with its machine, so the join on ID finds the machine's name. A
// server without a Machine row is left out by the inner join.
const char kDataServerQuery[] =
    "SELECT DataServer.ID, DataServer.Enabled, Machine.Name FROM DataServer INNER JOIN Machine ON DataServer.ID = "
    "Machine.ID";

// DataServer.ID is aliased because SoftwareNode.ID already takes the column name ID. The joins are
// inner and start from DataServer, so a node on a machine that is not a data server is not
// returned.
const char kSoftwareNodeQuery[] =
    "SELECT SoftwareNode.ID, SoftwareNode.Name, SoftwareNodeType.Type, DataServer.ID AS DataServerID, Machine.Name "
    "AS MachineName FROM DataServer INNER JOIN Machine ON DataServer.ID = Machine.ID INNER JOIN SoftwareNode ON "
    "Machine.ID = SoftwareNode.MachineID INNER JOIN SoftwareNodeType ON SoftwareNode.SoftwareNodeTypeID = "
    "SoftwareNodeType.ID";

// Each row is a port with its gate's columns beside it. Both tables have ID, Name, Address,
// Enabled, EntityClassID and LastUpdate, so the gate's are aliased, and LoadSites reads the fields
// by exactly these names.
const char kSiteQuery[] =
    "SELECT Port.ID, Port.Name, Port.Address, Port.EntityClassID, Port.ByteTimeout, Port.PadByte, Port.NumPadByte, "
    "Port.UseAcknaks, Port.Baudrate, Port.Enabled AS PortEnabled, Gate.Enabled AS GateEnabled, Port.ConnectAttempts, "
    "Port.TransmitDelay, Port.TimesyncT6XXEnabled, Port.TimesyncT610Enabled, Port.TimesyncKYREnabled, "
    "Port.TimesyncIntervalT6XX, Port.TimesyncIntervalT610, Port.TimesyncIntervalKYR, Port.ByteSize, Port.StopBits, "
    "Port.Parity, Gate.ID AS GateID, Gate.EntityClassID AS GateClassID, Gate.Name AS GateName, Gate.Address AS "
    "GateAddress, Port.LastUpdate AS PortLastUpdate, Gate.LastUpdate AS GateLastUpdate, Gate.ICMPTimeout, "
    "Gate.DataServerID, Machine.Name AS MachineName FROM Port INNER JOIN Gate ON Port.GateID = Gate.ID INNER JOIN "
    "DataServer ON Gate.DataServerID = DataServer.ID INNER JOIN Machine ON DataServer.ID = Machine.ID";

// A device is returned only if a source of the same name exists in the suite's namespace; that
// source supplies DisplayName. The other inner joins drop a device whose type, translator, port,
// gate, data server or machine is not found.
const char kDeviceQuery[] =
    "SELECT SRC_SOURCE.DisplayName, Device.ID, Device.Name, DeviceType.Type, Device.EntityClassID, "
    "Gate.DataServerID, Machine.Name AS MachineName, Device.PortID, Device.Address, Device.Enabled, "
    "Device.OnlineEventPriority, Device.ReceiveTimeout, Translator.Name AS TranslatorName, "
    "Device.OfflineEventPriority, Device.MaxAttemptsMultiple, Device.AttemptIncrement, Device.OfflineAttemptNum, "
    "Device.OfflineTimeoutPeriod, Device.OfflineDeviceDriverEnabled, Device.CustomProperty1, Device.CustomProperty2, "
    "Device.CustomProperty3, Device.CustomProperty4, Device.CustomProperty5, DeviceType.SecurityModules, "
    "DeviceType.UsesFlashFile, DeviceType.UnsolicitedTickPeriod_ms FROM SRC_Namespace n INNER JOIN SRC_SOURCE ON "
    "n.NamespaceId=SRC_SOURCE.NamespaceID AND n.Name='KYRSuite' INNER JOIN Device ON SRC_SOURCE.Name = Device.Name "
    "INNER JOIN (DeviceType INNER JOIN Translator ON DeviceType.TranslatorID = Translator.ID) ON Device.DeviceTypeID "
    "= DeviceType.ID INNER JOIN Port ON Device.PortID = Port.ID INNER JOIN Gate ON Gate.ID = Port.GateID INNER JOIN "
    "DataServer ON DataServer.ID=Gate.DataServerID INNER JOIN Machine ON Machine.ID = DataServer.ID";

// The outer join keeps a channel without a modem type. Its ModemType then comes back NULL, which
// LoadChannels turns into an empty text.
const char kChannelQuery[] =
    "SELECT Channel.ID, Channel.Address, Channel.EntityClassID, Channel.DataServerID, ModemType.Type AS ModemType, "
    "Channel.RtsCts, Channel.UseDTR, Channel.Constraints, Channel.Enabled, Channel.MaxConnections, "
    "Channel.LastUpdate FROM Channel LEFT OUTER JOIN ModemType ON ModemType.ID = Channel.ModemTypeID";

// The ORDER BY is needed: LoadSecurity closes a device's record when DeviceID changes, so a device
// with scattered rows would be inserted more than once and its last part would replace the others.
const char kSecurityQuery[] =
    "SELECT DeviceID, UnattendedOperationID, ModuleNumber, Password FROM Security ORDER BY DeviceID";

const char kLogicalDeviceQuery[] =
    "SELECT SRC_Source.DisplayName, LogicalDevice.Name, LogicalDevice.ID, SRC_SourceType.SourceTypeID, "
    "SRC_SourceType.Name AS SourceTypeName FROM SRC_Namespace n INNER JOIN SRC_Source ON "
    "n.NamespaceId=SRC_Source.NamespaceID AND n.Name='KYRSuite' INNER JOIN LogicalDevice on SRC_Source.Name = "
    "LogicalDevice.Name INNER JOIN SRC_SourceType ON LogicalDevice.LogicalDeviceTypeID= SRC_SourceType.SourceTypeID";

// LoadSources reads these columns by position, so their order must stay: 0 SourceID, 1 Namespace,
// 2 Name, 3 DisplayName.
const char kSourceQuery[] = "SELECT s.SourceID, n.Name as Namespace, s.Name, s.DisplayName FROM SRC_Source s INNER "
                            "JOIN SRC_Namespace n ON s.NamespaceID=n.NamespaceID";

const char kSecurityFailure[] = "An error occurred updating the NOM Security map. Reason: ";
const char kUnknownException[] = "An unknown exception has occurred";

// The current row's fields; a NULL converted to a number, text, flag or double
// raises DISP_E_TYPEMISMATCH.
class Row
{
public:
    // The Fields collection follows the recordset's cursor, so one Row made after OpenQuery serves
    // the whole loop and shows the new row after each MoveNext.
    explicit Row(const _RecordsetPtr& recordset) : fields_(recordset->GetFields()) {}

    _variant_t Value(const char* name) const { return fields_->GetItem(name)->GetValue(); }
    _variant_t Value(long position) const { return fields_->GetItem(position)->GetValue(); }
    int32_t Number(const char* name) const { return ToNumber(Value(name)); }
    QOString Text(const char* name) const { return ToText(Value(name)); }
    bool Flag(const char* name) const { return static_cast<bool>(Value(name)); }
    double Floating(const char* name) const { return static_cast<double>(Value(name)); }

    static int32_t ToNumber(const _variant_t& value) { return static_cast<int>(value); }
    static QOString ToText(const _variant_t& value)
    {
        const _bstr_t text(value);
        return QOString(static_cast<const char*>(text), text.length());
    }
    // For columns that may be NULL. Only VT_NULL takes the substitute; an empty string in the
    // column stays empty.
    static QOString TextOr(const _variant_t& value, const char* ifNull)
    {
        return value.vt == VT_NULL ? QOString(ifNull) : ToText(value);
    }

private:
    FieldsPtr fields_;
};

// Exchanges the published map for the new one; the old one is left in fresh, to be
// released once the caller has left the lock.
template <class Map>
void Exchange(RefPtr<Map>& published, RefPtr<Map>& fresh)
{
    // A reader that took its own RefPtr earlier keeps the old map alive; otherwise the last
    // reference goes with the caller's fresh, outside the lock, so readers do not wait while a
    // large map is destroyed.
    RefPtr<Map> old = published;
    published = fresh;
    fresh = old;
    // Raised after the pointer is replaced. A loader that exchanges a record map and a name map
    // raises it twice, for example from 10 to 12, so the number tells that something changed, not
    // how many loads ran.
    NOMGeneration.fetch_add(1, std::memory_order_release);
}

uint32_t Buckets(int32_t count)
{
    // A negative count must not reach the cast, since -1 would become 4294967295. Zero and below
    // both ask for the size of an empty map.
    return HashBucketCount(count > 0 ? static_cast<uint32_t>(count) : 0u);
}

// Creates the object as a bare IUnknown, has OleRun bring it to its running state and only then
// asks for the interface. These calls report failure by HRESULT, so each is checked and raised as
// _com_error, which LoadSecurity translates.
IPasswordProtectionPtr CreatePasswordProtection()
{
    IUnknownPtr object;
    HRESULT hr = object.CreateInstance(CLSID_PasswordProtection, nullptr, CLSCTX_ALL);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    hr = OleRun(object);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    IPasswordProtectionPtr protection;
    hr = protection.QueryFrom(object);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    return protection;
}

} // namespace

// Returns true only when new maps were published. An exception while reading leaves the published
// maps untouched, because the exchange comes after the last row.
bool NOM::LoadDataServers()
{
    int32_t count = 0;
    if (!DataServersChanged(count)) {
        return false;
    }
    RefPtr<NOMDataServerMap> map(new NOMDataServerMap(Buckets(count)));
    RefPtr<CanStrMap<long>> names(new CanStrMap<long>(Buckets(count)));
    OpenQuery(kDataServerQuery);
    const Row row(Recordset);
    while (!Recordset->GetEndOfFile()) {
        NOMDataServer server;
        server.ID = row.Number("ID");
        server.Name = row.Text("Name");
        server.Enabled = row.Flag("Enabled");
        // Inserted first because the next line moves the record, Name included, into the map.
        names->Insert(server.Name, server.ID);
        map->Insert(server.ID, std::move(server));
        Recordset->MoveNext();
    }
    // Closed before the lock is taken, so readers are not held up by the database.
    Recordset->Close();
    {
        // One hold of the lock covers both maps, so a reader under the same lock cannot pair the
        // names of one load with the records of another.
        CriticalSectionDR::Acquire guard(DataServerLock);
        Exchange(DataServers, map);
        Exchange(DataServerNames, names);
    }
    return true;
}

bool NOM::LoadSoftwareNodes(bool force)
{
    int32_t count = 0;
    // The check is the left operand so that it runs even when force is set: it also supplies the
    // row count for sizing the maps.
    if (!SoftwareNodesChanged(count) && !force) {
        return false;
    }
    RefPtr<NOMSoftwareNodeMap> map(new NOMSoftwareNodeMap(Buckets(count)));
    RefPtr<CanStrMap<long>> names(new CanStrMap<long>(Buckets(count)));
    OpenQuery(kSoftwareNodeQuery);
    const Row row(Recordset);
    while (!Recordset->GetEndOfFile()) {
        NOMSoftwareNode node;
        node.ID = row.Number("ID");
        node.Name = row.Text("Name");
        node.Type = row.Text("Type");
        node.DataServerID = row.Number("DataServerID");
        node.MachineName = row.Text("MachineName");
        // With the base at 6000, node 12 gets port 6012. The sum is fixed in the published record,
        // so a changed base reaches the nodes only through another load, which force allows when
        // the table itself is unchanged.
        node.DiagnosticPort = node.ID + DiagnosticPortBase.load(std::memory_order_relaxed);
        names->Insert(node.Name, node.ID);
        map->Insert(node.ID, std::move(node));
        Recordset->MoveNext();
    }
    Recordset->Close();
    {
        CriticalSectionDR::Acquire guard(SoftwareNodeLock);
        Exchange(SoftwareNodes, map);
        Exchange(SoftwareNodeNames, names);
    }
    return true;
}

// Builds one record from a port and its gate. Columns with a NULL substitute are read through
// TextOr or a VT_NULL test; a NULL in one of the others raises and ends the load with the old maps
// still published.
bool NOM::LoadSites(bool force)
{
    int32_t count = 0;
    if (!SitesChanged(count) && !force) {
        return false;
    }
    RefPtr<NOMSiteMap> map(new NOMSiteMap(Buckets(count)));
    RefPtr<CanStrMap<long>> names(new CanStrMap<long>(Buckets(count)));
    OpenQuery(kSiteQuery);
    const Row row(Recordset);
    while (!Recordset->GetEndOfFile()) {
        NOMSite site;
        site.ID = row.Number("ID");
        site.Name = row.Text("Name");
        site.Address = Row::TextOr(row.Value("Address"), "");
        site.EntityClassID = row.Number("EntityClassID");
        site.GateID = row.Number("GateID");
        site.GateName = row.Text("GateName");
        site.GateAddress = Row::TextOr(row.Value("GateAddress"), "");
        site.GateClassID = row.Number("GateClassID");
        const _variant_t icmpTimeout = row.Value("ICMPTimeout");
        // NULL gives the same 2000 that a new NOMSite starts with; a stored 0 is kept as 0.
        site.ICMPTimeout = icmpTimeout.vt == VT_NULL ? 2000 : Row::ToNumber(icmpTimeout);
        site.Baudrate = Row::TextOr(row.Value("Baudrate"), "9600");
        site.MachineName = row.Text("MachineName");
        site.ByteTimeout = row.Number("ByteTimeout");
        site.PadByte = row.Number("PadByte");
        site.NumPadByte = row.Number("NumPadByte");
        site.TransmitDelay = row.Number("TransmitDelay");
        site.UseAcknaks = row.Flag("UseAcknaks");
        site.ConnectAttempts = row.Number("ConnectAttempts");
        const bool portEnabled = row.Flag("PortEnabled");
        const bool gateEnabled = row.Flag("GateEnabled");
        // A site counts as enabled only if both its port and its gate are: an enabled port on a
        // disabled gate gives false.
        site.Enabled = portEnabled && gateEnabled;
        site.PortLastUpdate = row.Value("PortLastUpdate");
        site.GateLastUpdate = row.Value("GateLastUpdate");
        site.DataServerID = row.Number("DataServerID");
        const bool t6xx = row.Flag("TimesyncT6XXEnabled");
        const bool t610 = row.Flag("TimesyncT610Enabled");
        const bool kyr = row.Flag("TimesyncKYREnabled");
        // -1 marks a time sync that is switched off. The interval column is read only when its
        // flag is set, so it may be NULL for a disabled sync.
        site.TimesyncIntervalT6XX = t6xx ? row.Number("TimesyncIntervalT6XX") : -1;
        site.TimesyncIntervalT610 = t610 ? row.Number("TimesyncIntervalT610") : -1;
        site.TimesyncIntervalKYR = kyr ? row.Number("TimesyncIntervalKYR") : -1;
        site.ByteSize = row.Number("ByteSize");
        site.StopBits = row.Floating("StopBits");
        site.Parity = Row::TextOr(row.Value("Parity"), "");
        // Names are stored upper-cased, so two sites named "North" and "NORTH" share one entry
        // that holds the later ID, while both records stay reachable by ID.
        names->Insert(site.Name, site.ID);
        const int32_t id = site.ID;
        map->Insert(id, std::move(site));
        Recordset->MoveNext();
    }
    Recordset->Close();
    {
        CriticalSectionDR::Acquire guard(SiteLock);
        Exchange(Sites, map);
        Exchange(SiteNames, names);
    }
    return true;
}

// Follows the same steps as LoadSites. Only Address and the five custom properties accept NULL
// here, becoming empty texts; a NULL elsewhere ends the whole load, not just that device.
bool NOM::LoadDevices(bool force)
{
    int32_t count = 0;
    if (!DevicesChanged(count) && !force) {
        return false;
    }
    RefPtr<NOMDeviceMap> map(new NOMDeviceMap(Buckets(count)));
    RefPtr<CanStrMap<long>> names(new CanStrMap<long>(Buckets(count)));
    OpenQuery(kDeviceQuery);
    const Row row(Recordset);
    while (!Recordset->GetEndOfFile()) {
        NOMDevice device;
        device.ID = row.Number("ID");
        device.DisplayName = row.Text("DisplayName");
        device.Name = row.Text("Name");
        device.Type = row.Text("Type");
        device.DataServerID = row.Number("DataServerID");
        device.MachineName = row.Text("MachineName");
        device.PortID = row.Number("PortID");
        const _variant_t address = row.Value("Address");
        device.OnlineEventPriority = row.Number("OnlineEventPriority");
        device.OfflineEventPriority = row.Number("OfflineEventPriority");
        device.AttemptIncrement = row.Number("AttemptIncrement");
        device.MaxAttemptsMultiple = row.Number("MaxAttemptsMultiple");
        device.EntityClassID = row.Number("EntityClassID");
        device.ReceiveTimeout = row.Number("ReceiveTimeout");
        device.Enabled = row.Flag("Enabled");
        device.TranslatorName = row.Text("TranslatorName");
        device.OfflineAttemptNum = row.Number("OfflineAttemptNum");
        device.OfflineTimeoutPeriod = row.Number("OfflineTimeoutPeriod");
        device.SecurityModules = row.Number("SecurityModules");
        device.UsesFlashFile = row.Flag("UsesFlashFile");
        device.UnsolicitedTickPeriod_ms = row.Number("UnsolicitedTickPeriod_ms");
        device.Address = Row::TextOr(address, "");
        device.OfflineDeviceDriverEnabled = row.Flag("OfflineDeviceDriverEnabled");
        device.CustomProperty1 = Row::TextOr(row.Value("CustomProperty1"), "");
        device.CustomProperty2 = Row::TextOr(row.Value("CustomProperty2"), "");
        device.CustomProperty3 = Row::TextOr(row.Value("CustomProperty3"), "");
        device.CustomProperty4 = Row::TextOr(row.Value("CustomProperty4"), "");
        device.CustomProperty5 = Row::TextOr(row.Value("CustomProperty5"), "");
        names->Insert(device.Name, device.ID);
        const int32_t id = device.ID;
        map->Insert(id, std::move(device));
        Recordset->MoveNext();
    }
    Recordset->Close();
    {
        // This lock also guards Sources and SourcesWanted, so LoadSources competes for it with
        // readers of the device maps.
        CriticalSectionDR::Acquire guard(DeviceLock);
        Exchange(Devices, map);
        Exchange(DeviceNames, names);
    }
    return true;
}

// Channels have no name column, so a single map by ID is built and the generation rises once per
// load.
bool NOM::LoadChannels(bool force)
{
    int32_t count = 0;
    if (!ChannelsChanged(count) && !force) {
        return false;
    }
    RefPtr<NOMChannelMap> map(new NOMChannelMap(Buckets(count)));
    OpenQuery(kChannelQuery);
    const Row row(Recordset);
    while (!Recordset->GetEndOfFile()) {
        NOMChannel channel;
        channel.ID = row.Number("ID");
        channel.Address = Row::TextOr(row.Value("Address"), "");
        channel.EntityClassID = row.Number("EntityClassID");
        channel.DataServerID = row.Number("DataServerID");
        channel.ModemType = Row::TextOr(row.Value("ModemType"), "");
        const _variant_t rtsCts = row.Value("RtsCts");
        // The two NULL defaults differ: RtsCts falls back to true and UseDTR to false, as in a new
        // NOMChannel.
        channel.RtsCts = rtsCts.vt == VT_NULL ? true : static_cast<bool>(rtsCts);
        const _variant_t useDtr = row.Value("UseDTR");
        channel.UseDTR = useDtr.vt == VT_NULL ? false : static_cast<bool>(useDtr);
        channel.Constraints = Row::TextOr(row.Value("Constraints"), "");
        channel.Enabled = row.Flag("Enabled");
        const _variant_t maxConnections = row.Value("MaxConnections");
        // -1 stands for a NULL limit and stays distinct from a stored 0.
        channel.MaxConnections = maxConnections.vt == VT_NULL ? -1 : Row::ToNumber(maxConnections);
        channel.LastUpdate = row.Value("LastUpdate");
        const int32_t id = channel.ID;
        map->Insert(id, std::move(channel));
        Recordset->MoveNext();
    }
    Recordset->Close();
    {
        CriticalSectionDR::Acquire guard(ChannelLock);
        Exchange(Channels, map);
    }
    return true;
}

// Folds up to three Security rows per device into one NOMSecurity with decrypted passwords.
// Failures inside the try block leave as QOXmsg with a fixed prefix, and the previous map stays
// published; an exception from the change check passes through unwrapped. An empty table publishes
// an empty map.
bool NOM::LoadSecurity()
{
    int32_t count = 0;
    if (!SecurityChanged(count)) {
        return false;
    }
    try {
        RefPtr<NOMSecurityMap> map(new NOMSecurityMap(Buckets(count)));
        OpenQuery(kSecurityQuery);
        int32_t rows = 0;
        if (!Recordset->GetEndOfFile()) {
            // Made only once a row is known to exist, so an empty table loads without the
            // component, and then reused for all rows.
            const IPasswordProtectionPtr protection = CreatePasswordProtection();
            const _bstr_t key(PasswordKey.View());
            const Row row(Recordset);
            // Collects the current device's modules across loop passes, which is why it lives
            // outside the loop.
            NOMSecurity pending;
            while (!Recordset->GetEndOfFile()) {
                const int32_t deviceId = row.Number("DeviceID");
                const int32_t operation = row.Number("UnattendedOperationID");
                const QOString module = row.Text("ModuleNumber");
                const _bstr_t plain = protection->Decrypt(key, _bstr_t(module.View()), row.Value("Password"));
                const QOString password(static_cast<const char*>(plain), plain.length());
                // The operation number picks the slot. Another number stores nothing, yet its row
                // is still decrypted and counted, and its device still gets an entry, possibly
                // with empty texts.
                switch (operation) {
                case 1:
                    pending.ModuleNumber1 = module;
                    pending.Password1 = password;
                    break;
                case 2:
                    pending.ModuleNumber2 = module;
                    pending.Password2 = password;
                    break;
                case 3:
                    pending.ModuleNumber3 = module;
                    pending.Password3 = password;
                    break;
                default:
                    break;
                }
                Recordset->MoveNext();
                // Looks ahead after MoveNext to see whether the device is finished. The end test
                // must come first, since there is no current row to read past the end. For rows 7,
                // 7, 8 the inserts happen after the second row (device 7) and the third (device
                // 8), giving two entries with RowsRead at 3.
                if (Recordset->GetEndOfFile() || row.Number("DeviceID") != deviceId) {
                    pending.DeviceID = deviceId;
                    map->Insert(deviceId, pending);
                    // Without this reset, a device with only module 1 would inherit modules 2 and
                    // 3 from the device before it.
                    pending = NOMSecurity();
                }
                ++rows;
            }
        }
        // Set before the exchange, because a map is not changed once published.
        map->RowsRead = rows;
        Recordset->Close();
        // Declared after map in the same block, so it is destroyed first: the lock is released
        // before the old map, now held by map, goes away.
        CriticalSectionDR::Acquire guard(SecurityLock);
        Exchange(SecurityEntries, map);
    } catch (const _com_error& e) {
        // An error without a description is still a failed load.
        QOString reason = ComErrorText(e);
        if (reason.IsEmpty()) {
            reason = kUnknownException;
        }
        throw QOXmsg(kSecurityFailure + reason);
    } catch (...) {
        // Exceptions of other types lose their own text here. The explicit QOString is needed
        // because two character arrays cannot be added.
        throw QOXmsg(QOString(kSecurityFailure) + kUnknownException);
    }
    return true;
}

// There is no force parameter: an unchanged table is never reloaded by this method.
bool NOM::LoadLogicalDevices()
{
    int32_t count = 0;
    if (!LogicalDevicesChanged(count)) {
        return false;
    }
    RefPtr<NOMLogicalDeviceMap> map(new NOMLogicalDeviceMap(Buckets(count)));
    RefPtr<CanStrMap<long>> names(new CanStrMap<long>(Buckets(count)));
    OpenQuery(kLogicalDeviceQuery);
    const Row row(Recordset);
    while (!Recordset->GetEndOfFile()) {
        NOMLogicalDevice device;
        device.ID = row.Number("ID");
        device.SourceTypeID = row.Number("SourceTypeID");
        device.Name = row.Text("Name");
        device.DisplayName = row.Text("DisplayName");
        device.SourceTypeName = row.Text("SourceTypeName");
        names->Insert(device.Name, device.ID);
        const int32_t id = device.ID;
        map->Insert(id, std::move(device));
        Recordset->MoveNext();
    }
    Recordset->Close();
    {
        CriticalSectionDR::Acquire guard(LogicalDeviceLock);
        Exchange(LogicalDevices, map);
        Exchange(LogicalDeviceNames, names);
    }
    return true;
}

// Links each source to the device, software node or logical device of the same name, so those
// three kinds must be loaded first for the IDs to be current. While SourcesWanted is 0 nothing is
// loaded, even with force.
bool NOM::LoadSources(bool force)
{
    {
        // Held only for reading the counter; the query and the lookups below run without it.
        CriticalSectionDR::Acquire guard(DeviceLock);
        if (SourcesWanted == 0) {
            return false;
        }
    }
    int32_t count = 0;
    if (!SourcesChanged(count) && !force) {
        return false;
    }
    RefPtr<NOMSourceMap> map(new NOMSourceMap(Buckets(count)));
    OpenQuery(kSourceQuery);
    const Row row(Recordset);
    while (!Recordset->GetEndOfFile()) {
        NOMSource source;
        // The L suffix matters: a plain 0 could convert to a null const char* as well as to long,
        // and the call would be ambiguous.
        source.SourceID = Row::ToNumber(row.Value(0L));
        source.Namespace = Row::ToText(row.Value(1L));
        source.Name = Row::ToText(row.Value(2L));
        source.DisplayName = Row::ToText(row.Value(3L));
        if (source.Namespace.CompareTo(kSuiteNamespace, QOString::IgnoreCase) == 0) {
            // The maps published earlier in this refresh; no lock is held here.
            source.QualifiedName = source.Name;
            NOMDevice device;
            NOMSoftwareNode node;
            NOMLogicalDevice logical;
            // The first match wins, so at most one of the three IDs is set. If a device and a
            // software node share a name, the source gets DeviceID and SoftwareNodeID stays 0;
            // with no match all three stay 0.
            if (FindDevice(source.Name, device)) {
                source.DeviceID = device.ID;
            } else if (FindSoftwareNode(source.Name, node)) {
                source.SoftwareNodeID = node.ID;
            } else if (FindLogicalDevice(source.Name, logical)) {
                source.LogicalDeviceID = logical.ID;
            }
        } else {
            // A source "Pump1" in the namespace "Plant" becomes "Plant/Pump1", while one in the
            // suite's own namespace is known as plain "Pump1". The prefix keeps equal names from
            // different namespaces apart.
            source.QualifiedName = source.Namespace + "/" + source.Name;
        }
        // This has to be a copy: Insert takes the key by reference while the record is moved from
        // source, so passing source.QualifiedName itself could hand over a text already moved
        // away.
        const QOString key = source.QualifiedName;
        map->Insert(key, std::move(source));
        Recordset->MoveNext();
    }
    Recordset->Close();
    {
        CriticalSectionDR::Acquire guard(DeviceLock);
        Exchange(Sources, map);
    }
    return true;
}
