/*
 * Stores node details, recorder registers, records and events in the LAM_ tables through one ADO
 * connection per object. A caller uses Connect, then Open, then the write methods. Guarded takes
 * the object's lock around each of them and turns exceptions into an HRESULT and a text for
 * GetErrorDescription; Transaction makes the changes of a write call take effect together or not
 * at all. InsertRecords and InsertEvents leave out rows already stored and note the stream's next
 * position, which WriteRecorderInputs gives back. The LAMInteropTesting functions set failures and
 * extra registers for later calls.
 */
#include "suite/LAMInterop.h"

#include <ado.h>
#include <ado/ConnectionString.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Components.h"
#include "suite/TimeConversion.h"
#include "win32/InstallationSettings.h"

namespace
{

struct Failure
{
    HRESULT hr;
    std::string description;
};

// Guards the two variables below, which all LAMInterop objects in the process share. Guarded takes
// it while holding an object's lock_, and no holder of g_seamLock takes lock_, so the two cannot
// block each other.
std::mutex g_seamLock;
std::vector<std::pair<std::string, uint32_t>> g_extraRegisters;
std::map<std::string, Failure> g_failures;

// One text per thread, shared by the objects used on it. The description must be asked for on the
// thread that made the failing call and before its next call, since Guarded clears the text first.
thread_local std::string t_lastError;

// Returns a copy, so the lock is free again before the operation runs. WriteRecorderConfig takes
// g_seamLock in its own body, and a std::mutex must not be locked twice by one thread.
std::optional<Failure> InjectedFailure(const char* operation)
{
    std::lock_guard<std::mutex> guard(g_seamLock);
    const auto it = g_failures.find(operation);
    if (it == g_failures.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace

namespace LAMInteropTesting
{

void SetExtraRegisters(std::vector<std::pair<std::string, uint32_t>> registers)
{
    std::lock_guard<std::mutex> guard(g_seamLock);
    g_extraRegisters = std::move(registers);
}

// The operation is the name that a method passes to Guarded, such as "InsertRecords"; another
// spelling matches nothing. The failure is not used up: it meets each such call until
// ClearFailures or Reset. If hr is a success code, Guarded returns E_FAIL instead.
void FailOperation(const std::string& operation, HRESULT hr, const std::string& description)
{
    std::lock_guard<std::mutex> guard(g_seamLock);
    g_failures[operation] = Failure{hr, description};
}

void ClearFailures()
{
    std::lock_guard<std::mutex> guard(g_seamLock);
    g_failures.clear();
}

// Unlike ClearFailures, this drops the extra registers as well.
void Reset()
{
    std::lock_guard<std::mutex> guard(g_seamLock);
    g_failures.clear();
    g_extraRegisters.clear();
}

} // namespace LAMInteropTesting

namespace Suite
{

namespace
{

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u); // E_ACCESSDENIED
constexpr const char* kOutsideData = "A SQLite data source must lie inside the installation's data folder";

_variant_t Null()
{
    _variant_t v;
    v.vt = VT_NULL;
    return v;
}

// A null pointer becomes NULL while an empty text stays an empty text, so the table keeps the two
// apart.
_variant_t Text(const char* text)
{
    return text != nullptr ? _variant_t(text) : Null();
}

_variant_t Text(BSTR text)
{
    return text != nullptr ? _variant_t(_bstr_t(text, true)) : Null();
}

// Widened to 64 bits so that the upper half of the range stays positive: 4294967295 is stored as
// such and not as -1.
_variant_t Number(uint32_t value)
{
    return _variant_t(static_cast<long long>(value));
}

_variant_t Number(int32_t value)
{
    return _variant_t(static_cast<long long>(value));
}

// Two digits a byte, the high half first: the bytes 10 and 255 give "0aff". An array without
// elements gives an empty text.
std::string Hex(const VARIANT& v)
{
    static const char kDigits[] = "0123456789abcdef";
    void* data = nullptr;
    LONG low = 0;
    LONG high = -1;
    SafeArrayGetLBound(v.parray, 1, &low);
    SafeArrayGetUBound(v.parray, 1, &high);
    std::string text;
    if (high >= low && SUCCEEDED(SafeArrayAccessData(v.parray, &data))) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (LONG i = 0; i <= high - low; ++i) {
            text += kDigits[bytes[i] >> 4];
            text += kDigits[bytes[i] & 15];
        }
        SafeArrayUnaccessData(v.parray);
    }
    return text;
}

// The types that Cell keeps as a double. VT_DATE and VT_BOOL are among them, so a date is stored
// as its day number and VARIANT_TRUE as -1.
bool IsNumberType(VARTYPE vt)
{
    switch (vt) {
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_BOOL:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return true;
    default:
        return false;
    }
}

// A cell or event field as (number, text); both NULL for an empty value.
std::pair<_variant_t, _variant_t> Cell(const VARIANT& v)
{
    if (v.vt == VT_EMPTY || v.vt == VT_NULL) {
        return {Null(), Null()};
    }
    if (v.vt == (VT_ARRAY | VT_UI1) && v.parray != nullptr) {
        return {Null(), _variant_t(Hex(v))};
    }
    if (IsNumberType(v.vt)) {
        VARIANT number;
        VariantInit(&number);
        if (FAILED(VariantChangeType(&number, &v, 0, VT_R8))) {
            throw _com_error(DISP_E_TYPEMISMATCH, "A value cannot be stored as a number");
        }
        return {_variant_t(number.dblVal), Null()};
    }
    VARIANT text;
    VariantInit(&text);
    if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) {
        throw _com_error(DISP_E_TYPEMISMATCH, "A value cannot be stored as a text");
    }
    // Passing false hands the BSTR over without a copy: the _variant_t owns it from here on and
    // frees it.
    _variant_t owned(text, false);
    return {Null(), owned};
}

// Event columns hold text, so a value that Cell sorts as a number is converted again from the
// original variant; going through the double would turn a date into a bare day count. A null array
// gives NULL for each event.
_variant_t EventText(const VARIANT* values, uint32_t i)
{
    if (values == nullptr) {
        return Null();
    }
    const auto [number, text] = Cell(values[i]);
    if (number.vt != VT_NULL) {
        VARIANT converted;
        VariantInit(&converted);
        VariantChangeType(&converted, &values[i], 0, VT_BSTR);
        return _variant_t(converted, false);
    }
    return text;
}

std::string NormalPath(const std::string& path)
{
    return std::filesystem::path(path).lexically_normal().string();
}

// True for any ".." part, even one that ends up inside: Open turns down "data/x/../y.db" although
// it normalizes to "data/y.db".
bool ClimbsOut(const std::string& path)
{
    for (const auto& part : std::filesystem::path(path)) {
        if (part == "..") {
            return true;
        }
    }
    return false;
}

// Doubles inner quotes, as connection strings ask: a"b becomes "a""b". A semicolon within the
// quotes stays part of the value and cannot begin a new item.
std::string Quoted(const std::string& value)
{
    std::string out = "\"";
    for (const char c : value) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

class LAMInterop : public ComPlatform::Object<ILAMInterop>
{
public:
    HRESULT Open(const char* dataSource) override
    {
        return Guarded("Open", [&] {
            if (!connected_) {
                throw _com_error(E_UNEXPECTED, "Connect must come before Open");
            }
            if (dataSource == nullptr) {
                throw _com_error(E_POINTER, "No data source was given");
            }
            const Ado::ConnectionString cs = Ado::ConnectionString::Parse(dataSource);
            std::string text = dataSource;
            // A source with a DSN or Driver item goes to ADO as given. Any other is taken as a
            // SQLite file and its text is built anew, so only its Data Source and Connect Timeout
            // items have an effect.
            if (cs.Find("DSN") == nullptr && cs.Find("Driver") == nullptr) {
                const std::string* source = cs.Find("Data Source");
                if (source == nullptr || source->empty()) {
                    throw _com_error(E_INVALIDARG, "The data source names no database");
                }
                const std::string data = NormalPath(Win32Platform::InstallationSettings::Directory() + "/data");
                const std::string path = NormalPath(Win32Platform::InstallationSettings::Resolve(*source));
                // The slash after the folder is compared too: if the folder is /app/data, then
                // /app/data/lam.db passes and /app/data2/lam.db does not.
                if (ClimbsOut(*source) || path.compare(0, data.size() + 1, data + "/") != 0) {
                    throw _com_error(kAccessDenied, kOutsideData);
                }
                text = "Provider=SQLite;Data Source=" + Quoted(path);
                // How long a write waits for another writer's lock.
                if (const std::string* timeout = cs.Find("Connect Timeout")) {
                    text += ";Connect Timeout=" + Quoted(*timeout);
                }
            }
            _ConnectionPtr connection(new Connection());
            connection->Open(text.c_str(), "", "", adConnectUnspecified);
            // Reached only once the new connection is open, so a failed Open leaves the former
            // connection and its commands in use. The cached commands are bound to the former
            // connection and must go with it.
            commands_.clear();
            connection_ = connection;
        });
    }

    // Touches no database: it keeps the name, which WriteNodeInfo stores as WrittenBy, and lets
    // Open go ahead. A null name is kept as an empty text.
    HRESULT Connect(const char* nodeName) override
    {
        return Guarded("Connect", [&] {
            writer_ = nodeName != nullptr ? nodeName : "";
            connected_ = true;
        });
    }

    // Replaces the node's row. The status is 2 if the stored device type or serial number differs
    // from the one given, and 0 if both match or the node is new: "17" stored and "18" given makes
    // 2. A stored NULL, a null argument and an empty text compare as equal.
    HRESULT WriteNodeInfo(const char* node, const char* deviceType, uint32_t deviceTypeHandle, const char* serialNumber,
                          uint32_t serialNumberHandle, uint32_t setupCount, IUnknown* timeZone, const char* factory1,
                          const char* factory2, const char* factory3, const char* factory4, const char* factory5,
                          const char* phaseLabels, const char* voltsMode, int32_t* status) override
    {
        return Guarded("WriteNodeInfo", [&] {
            if (node == nullptr || status == nullptr) {
                throw _com_error(E_POINTER, "A node and a status are required");
            }
            // In the order of the Tz columns of the INSERT below; the five stay NULL unless
            // timeZone yields a clock definition.
            std::vector<_variant_t> zone(5, Null());
            IClockDefinitionPtr clock;
            if (timeZone != nullptr) {
                clock.QueryFrom(timeZone);
            }
            if (clock) {
                zone = {Number(int32_t(clock->GetBias())), Number(int32_t(clock->GetDaylightStart())),
                        Number(int32_t(clock->GetDaylightBias())), Number(int32_t(clock->GetDaylightEnd())),
                        Number(int32_t(clock->GetZoneNumber()))};
            }
            Transaction([&] {
                const _RecordsetPtr stored = Run("SELECT DeviceType, SerialNumber FROM LAM_NodeInfo WHERE NodeName = ?",
                                                 {_variant_t(node)});
                int32_t answer = 0;
                if (!stored->GetEndOfFile()) {
                    const std::string oldType = TextOf(stored->GetFields()->GetItem(0L)->GetValue());
                    const std::string oldSerial = TextOf(stored->GetFields()->GetItem(1L)->GetValue());
                    if (oldType != (deviceType != nullptr ? deviceType : "") ||
                        oldSerial != (serialNumber != nullptr ? serialNumber : "")) {
                        answer = 2;
                    }
                }
                stored->Close();
                // Must come after the old row is read. DELETE and INSERT together serve a new node
                // and a known one alike, and the transaction brings the old row back if the INSERT
                // fails.
                Run("DELETE FROM LAM_NodeInfo WHERE NodeName = ?", {_variant_t(node)});
                Run("INSERT INTO LAM_NodeInfo (NodeName, DeviceType, DeviceTypeHandle, SerialNumber, "
                    "SerialNumberHandle, SetupCount, TzBias, TzDaylightStart, TzDaylightBias, TzDaylightEnd, TzZone, "
                    "Factory1, Factory2, Factory3, Factory4, Factory5, PhaseLabels, VoltsMode, WrittenBy) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {_variant_t(node), Text(deviceType), Number(deviceTypeHandle), Text(serialNumber),
                     Number(serialNumberHandle), Number(setupCount), zone[0], zone[1], zone[2], zone[3], zone[4],
                     Text(factory1), Text(factory2), Text(factory3), Text(factory4), Text(factory5), Text(phaseLabels),
                     Text(voltsMode), _variant_t(writer_)});
                *status = answer;
            });
        });
    }

    // Stores the registers as kind 1 and answers with the list from SetExtraRegisters; if that is
    // empty, the count is 0 and both arrays are null. The arrays come from CoTaskMemAlloc and the
    // node names from SysAllocString. No pointer to them is kept here, so the caller has to free
    // them.
    HRESULT WriteRecorderConfig(const char* node, uint32_t logHandle, const char* stream, int32_t count,
                                const BSTR* nodeNames, const uint32_t* handles, const BSTR* labels, const BSTR* names,
                                const uint32_t* classIds, const BSTR* sourceNames, const BSTR* hostNames,
                                int32_t* extraCount, uint32_t** extraHandles, BSTR** extraNodes,
                                const BSTR* sourceAliases) override
    {
        return Guarded("WriteRecorderConfig", [&] {
            if (extraCount == nullptr || extraHandles == nullptr || extraNodes == nullptr) {
                throw _com_error(E_POINTER, "The answer arrays are required");
            }
            *extraCount = 0;
            *extraHandles = nullptr;
            *extraNodes = nullptr;
            // Filled by position: several members share a pointer type, so a swapped pair would
            // still compile and put texts into the wrong columns.
            const Columns columns{count,    nodeNames,   handles,   labels,       names,
                                  classIds, sourceNames, hostNames, sourceAliases};
            Transaction([&] { StoreRegisters(node, logHandle, stream, 1, Null(), Null(), columns); });
            std::vector<std::pair<std::string, uint32_t>> extras;
            {
                std::lock_guard<std::mutex> guard(g_seamLock);
                extras = g_extraRegisters;
            }
            if (extras.empty()) {
                return;
            }
            auto* outHandles = static_cast<uint32_t*>(CoTaskMemAlloc(sizeof(uint32_t) * extras.size()));
            auto* outNodes = static_cast<BSTR*>(CoTaskMemAlloc(sizeof(BSTR) * extras.size()));
            if (outHandles == nullptr || outNodes == nullptr) {
                // One of the two may have been allocated; CoTaskMemFree ignores a null pointer.
                CoTaskMemFree(outHandles);
                CoTaskMemFree(outNodes);
                throw _com_error(E_OUTOFMEMORY);
            }
            for (size_t i = 0; i < extras.size(); ++i) {
                outHandles[i] = extras[i].second;
                outNodes[i] = SysAllocString(extras[i].first.c_str());
            }
            *extraCount = static_cast<int32_t>(extras.size());
            *extraHandles = outHandles;
            *extraNodes = outNodes;
        });
    }

    // Stores the registers as kind 2 with their module, then tells where the stream's last upload
    // ended, from the row that StoreStream wrote. Without such a row both answers stay VT_EMPTY.
    HRESULT WriteRecorderInputs(const char* node, uint32_t logHandle, uint32_t moduleHandle, const char* moduleLabel,
                                const char* stream, int32_t count, const BSTR* nodeNames, const uint32_t* handles,
                                const BSTR* labels, const BSTR* names, const uint32_t* classIds,
                                const BSTR* sourceNames, const BSTR* hostNames, VARIANT* lastPosition,
                                VARIANT* lastTime, const BSTR* sourceAliases) override
    {
        return Guarded("WriteRecorderInputs", [&] {
            if (lastPosition == nullptr || lastTime == nullptr) {
                throw _com_error(E_POINTER, "The answer values are required");
            }
            VariantInit(lastPosition);
            VariantInit(lastTime);
            const Columns columns{count,    nodeNames,   handles,   labels,       names,
                                  classIds, sourceNames, hostNames, sourceAliases};
            Transaction(
                [&] { StoreRegisters(node, logHandle, stream, 2, Number(moduleHandle), Text(moduleLabel), columns); });
            // StoreRegisters has refused a null node or stream by now, so both are used here
            // without a check.
            const _RecordsetPtr stored = Run("SELECT NextPosition, LastTime FROM LAM_Stream "
                                             "WHERE NodeName = ? AND LogHandle = ? AND Stream = ?",
                                             {_variant_t(node), Number(logHandle), Text(stream)});
            if (!stored->GetEndOfFile()) {
                lastPosition->vt = VT_UI4;
                lastPosition->ulVal = static_cast<ULONG>(
                    static_cast<long long>(stored->GetFields()->GetItem(0L)->GetValue()));
                lastTime->vt = VT_R8;
                lastTime->dblVal = static_cast<double>(stored->GetFields()->GetItem(1L)->GetValue());
            }
            stored->Close();
        });
    }

    // Adds a batch of rows with their cells and moves the stream on. With no rows the arrays may
    // be null, and nextPosition and lastTime are still stored.
    HRESULT InsertRecords(const char* node, uint32_t logHandle, const char* stream, VARIANT_BOOL /*firstUpload*/,
                          uint32_t rows, const uint32_t* positions, const double* times, uint32_t columns,
                          uint32_t cells, const VARIANT* values, uint32_t nextPosition, double lastTime) override
    {
        return Guarded("InsertRecords", [&] {
            if (node == nullptr || stream == nullptr) {
                throw _com_error(E_POINTER, "A node and a stream are required");
            }
            // Multiplied in 64 bits: 65536 rows of 65536 columns would wrap to 0 in 32 bits and
            // seem to match 0 cells. The check also keeps the cell index below within the given
            // count.
            if (static_cast<uint64_t>(rows) * columns != cells) {
                throw _com_error(E_INVALIDARG, "The cells do not fill the rows");
            }
            if (rows != 0 && (positions == nullptr || times == nullptr || (cells != 0 && values == nullptr))) {
                throw _com_error(E_POINTER, "The record arrays are required");
            }
            Transaction([&] {
                long long id = NextId("SELECT MAX(RecordId) FROM LAM_Record");
                const std::set<long long> taken = TakenPositions(
                    "SELECT Position FROM LAM_Record WHERE NodeName = ? AND LogHandle = ? AND Stream = ? "
                    "AND Position >= ? AND Position <= ?",
                    node, logHandle, stream, std::vector<long long>(positions, positions + rows));
                for (uint32_t r = 0; r < rows; ++r) {
                    // A position alone makes no duplicate: with 7 stored at time 100.5, another 7
                    // at 100.5 is skipped, while 7 at 200.5 is inserted. Looking in taken first
                    // spares a query for each row at a new position.
                    if (taken.count(positions[r]) != 0 &&
                        Stored("SELECT COUNT(*) FROM LAM_Record WHERE NodeName = ? AND LogHandle = ? AND Stream = ? "
                               "AND Position = ? AND RecordTime = ?",
                               node, logHandle, stream, Number(positions[r]), times[r])) {
                        continue;
                    }
                    Run("INSERT INTO LAM_Record (RecordId, NodeName, LogHandle, Stream, Position, RecordTime) "
                        "VALUES (?, ?, ?, ?, ?, ?)",
                        {_variant_t(id), _variant_t(node), Number(logHandle), _variant_t(stream), Number(positions[r]),
                         _variant_t(times[r])});
                    for (uint32_t c = 0; c < columns; ++c) {
                        // The cells lie row by row: with 3 columns, row 2 and column 1 are at 2 *
                        // 3 + 1 = 7.
                        const VARIANT& cell = values[static_cast<size_t>(r) * columns + c];
                        const auto [number, text] = Cell(cell);
                        // ValueType keeps the original variant type, since Number holds integers,
                        // dates and booleans alike as a double.
                        Run("INSERT INTO LAM_RecordValue (RecordId, ColumnIndex, ValueType, Number, Text) "
                            "VALUES (?, ?, ?, ?, ?)",
                            {_variant_t(id), Number(c), Number(uint32_t(cell.vt)), number, text});
                    }
                    ++id;
                }
                // Part of the rows' transaction: if they are rolled back, the stream keeps its
                // former position and the upload can be repeated.
                StoreStream(node, logHandle, stream, nextPosition, lastTime);
            });
        });
    }

    // Works like InsertRecords, but is given no last time and so works it out from the events.
    // Each cause or effect array may be null and is then stored as NULL; the other four may be
    // null only if count is 0.
    HRESULT InsertEvents(const char* node, uint32_t logHandle, const char* stream, uint32_t count,
                         const int32_t* positions, const double* times, const int32_t* priorities,
                         const int32_t* states, const VARIANT* causeNames, const VARIANT* causeValues,
                         const VARIANT* effectNames, const VARIANT* effectValues, const VARIANT* effectDetails,
                         const VARIANT* causeDetails, uint32_t nextPosition) override
    {
        return Guarded("InsertEvents", [&] {
            if (node == nullptr || stream == nullptr) {
                throw _com_error(E_POINTER, "A node and a stream are required");
            }
            if (count != 0 &&
                (positions == nullptr || times == nullptr || priorities == nullptr || states == nullptr)) {
                throw _com_error(E_POINTER, "The event arrays are required");
            }
            Transaction([&] {
                long long id = NextId("SELECT MAX(EventId) FROM LAM_Event");
                double newest = StoredTime(node, logHandle, stream);
                const std::set<long long> taken = TakenPositions(
                    "SELECT Position FROM LAM_Event WHERE NodeName = ? AND LogHandle = ? AND Stream = ? "
                    "AND Position >= ? AND Position <= ?",
                    node, logHandle, stream, std::vector<long long>(positions, positions + count));
                for (uint32_t i = 0; i < count; ++i) {
                    // Skipped events count too, and starting from the stored time keeps it from
                    // going back: with 50 stored, the times 40 and 60 give 60, and 40 alone leaves
                    // 50.
                    newest = std::max(newest, times[i]);
                    if (taken.count(positions[i]) != 0 &&
                        Stored("SELECT COUNT(*) FROM LAM_Event WHERE NodeName = ? AND LogHandle = ? AND Stream = ? "
                               "AND Position = ? AND EventTime = ?",
                               node, logHandle, stream, Number(positions[i]), times[i])) {
                        continue;
                    }
                    Run("INSERT INTO LAM_Event (EventId, NodeName, LogHandle, Stream, Position, EventTime, Priority, "
                        "State, CauseName, CauseValue, EffectName, EffectValue, EffectDetail, CauseDetail) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {_variant_t(id), _variant_t(node), Number(logHandle), _variant_t(stream), Number(positions[i]),
                         _variant_t(times[i]), Number(priorities[i]), Number(states[i]), EventText(causeNames, i),
                         EventText(causeValues, i), EventText(effectNames, i), EventText(effectValues, i),
                         EventText(effectDetails, i), EventText(causeDetails, i)});
                    ++id;
                }
                StoreStream(node, logHandle, stream, nextPosition, newest);
            });
        });
    }

    // Does not go through Guarded, which would clear the very text asked for. S_FALSE with an
    // empty text means that no failure is noted on this thread. The caller frees the BSTR.
    HRESULT GetErrorDescription(BSTR* description) override
    {
        if (description == nullptr) {
            return E_POINTER;
        }
        *description = SysAllocString(t_lastError.c_str());
        return t_lastError.empty() ? S_FALSE : S_OK;
    }

private:
    // Borrowed pointers to the caller's arrays, used only during the call. Each array must hold
    // count elements; StoreRegisters can check for null but not for length.
    struct Columns
    {
        int32_t count;
        const BSTR* nodeNames;
        const uint32_t* handles;
        const BSTR* labels;
        const BSTR* names;
        const uint32_t* classIds;
        const BSTR* sourceNames;
        const BSTR* hostNames;
        const BSTR* sourceAliases;
    };

    // Runs a method's body under the lock and turns what it throws into a return code. An injected
    // failure is thrown before the body, so nothing is written then. Open and Connect alone may
    // run without a connection.
    template <class F>
    HRESULT Guarded(const char* operation, F body)
    {
        t_lastError.clear();
        std::lock_guard<std::recursive_mutex> guard(lock_);
        try {
            if (const auto failure = InjectedFailure(operation)) {
                throw _com_error(failure->hr, failure->description.c_str());
            }
            if (connection_ == nullptr && std::string(operation) != "Open" && std::string(operation) != "Connect") {
                throw _com_error(E_UNEXPECTED, "The data source is not open");
            }
            body();
            return S_OK;
        } catch (const _com_error& e) {
            t_lastError = e.ErrorInfo() != nullptr ? e.Description() : e.ErrorMessage();
            // A _com_error can carry a success code; E_FAIL then keeps the caller from taking the
            // failure for a success.
            return FAILED(e.Error()) ? e.Error() : E_FAIL;
        } catch (const std::exception& e) {
            t_lastError = e.what();
            return E_FAIL;
        }
    }

    // Commits if the body returns, and rolls back if the body or the commit throws. BeginTrans
    // stands outside the try, since there is nothing to roll back if it fails.
    template <class F>
    void Transaction(F body)
    {
        connection_->BeginTrans();
        try {
            body();
            connection_->CommitTrans();
        } catch (...) {
            try {
                connection_->RollbackTrans();
            } catch (...) {
                // The body's failure is the one rethrown; a failed rollback ends with the connection.
            }
            throw;
        }
    }

    // One command per text on the open connection, so that its statement is prepared
    // once and only bound anew for each row.
    _RecordsetPtr Run(const char* sql, std::initializer_list<_variant_t> values)
    {
        auto it = commands_.find(std::string_view(sql));
        if (it == commands_.end()) {
            _CommandPtr command(new Command());
            command->PutRefActiveConnection(connection_);
            command->PutCommandText(sql);
            const ParametersPtr parameters = command->GetParameters();
            for (const _variant_t& value : values) {
                parameters->Append(command->CreateParameter("", adVariant, adParamInput, 0, value));
            }
            it = commands_.emplace(sql, command).first;
        } else {
            const std::vector<_ParameterPtr>& parameters = it->second->GetParameters()->Items();
            // A cached command keeps the parameters made at its first run, so each later call with
            // the same text must bring as many values, in the same order.
            if (parameters.size() != values.size()) {
                throw _com_error(E_INVALIDARG, "A statement was given another number of values");
            }
            size_t i = 0;
            for (const _variant_t& value : values) {
                parameters[i++]->PutValue(value);
            }
        }
        return it->second->Execute();
    }

    static std::string TextOf(const _variant_t& v)
    {
        return v.vt == VT_NULL || v.vt == VT_EMPTY ? std::string() : _bstr_t(v).str();
    }

    // MAX over an empty table gives NULL, so numbering starts at 1; with 41 as the highest id the
    // answer is 42. Callers ask once per batch and count on from there themselves.
    long long NextId(const char* sql)
    {
        const _RecordsetPtr last = connection_->Execute(sql);
        const _variant_t v = last->GetFields()->GetItem(0L)->GetValue();
        last->Close();
        return v.vt == VT_NULL || v.vt == VT_EMPTY ? 1 : static_cast<long long>(v) + 1;
    }

    // A row of the stream at the position and time is stored already: a device that
    // began its log anew, or a range asked for again, gives it once more.
    bool Stored(const char* sql, const char* node, uint32_t logHandle, const char* stream, const _variant_t& position,
                double time)
    {
        const _RecordsetPtr found = Run(
            sql, {_variant_t(node), Number(logHandle), _variant_t(stream), position, _variant_t(time)});
        const bool stored = !found->GetEndOfFile() &&
                            static_cast<long long>(found->GetFields()->GetItem(0L)->GetValue()) > 0;
        found->Close();
        return stored;
    }

    // The positions of the batch that the stream holds a row at, at any time: one query
    // per run of consecutive positions (a batch is one run, two across a wrap), so that
    // only these are looked up row by row.
    std::set<long long> TakenPositions(const char* sql, const char* node, uint32_t logHandle, const char* stream,
                                       const std::vector<long long>& positions)
    {
        std::set<long long> taken;
        for (size_t begin = 0; begin < positions.size();) {
            // The run grows while each position is one above the last: 5, 6, 7, 1, 2 gives the
            // runs 5 to 7 and 1 to 2, so two queries. A gap or a repeated position starts a new
            // run.
            size_t end = begin + 1;
            while (end < positions.size() && positions[end] == positions[end - 1] + 1) {
                ++end;
            }
            const _RecordsetPtr found = Run(sql, {_variant_t(node), Number(logHandle), _variant_t(stream),
                                                  _variant_t(positions[begin]), _variant_t(positions[end - 1])});
            while (!found->GetEndOfFile()) {
                taken.insert(static_cast<long long>(found->GetFields()->GetItem(0L)->GetValue()));
                found->MoveNext();
            }
            found->Close();
            begin = end;
        }
        return taken;
    }

    // A stream without a row gives 0, the starting point for the newest time in InsertEvents.
    double StoredTime(const char* node, uint32_t logHandle, const char* stream)
    {
        const _RecordsetPtr stored = Run(
            "SELECT LastTime FROM LAM_Stream WHERE NodeName = ? AND LogHandle = ? AND Stream = ?",
            {_variant_t(node), Number(logHandle), _variant_t(stream)});
        const double time = stored->GetEndOfFile() ? 0.0
                                                   : static_cast<double>(stored->GetFields()->GetItem(0L)->GetValue());
        stored->Close();
        return time;
    }

    // Keeps one row per stream, whether it is new or known. It must run inside the caller's
    // Transaction, or a failed INSERT would lose the old position.
    void StoreStream(const char* node, uint32_t logHandle, const char* stream, uint32_t nextPosition, double lastTime)
    {
        Run("DELETE FROM LAM_Stream WHERE NodeName = ? AND LogHandle = ? AND Stream = ?",
            {_variant_t(node), Number(logHandle), _variant_t(stream)});
        Run("INSERT INTO LAM_Stream (NodeName, LogHandle, Stream, NextPosition, LastTime) VALUES (?, ?, ?, ?, ?)",
            {_variant_t(node), Number(logHandle), _variant_t(stream), Number(nextPosition), _variant_t(lastTime)});
    }

    // Replaces the stream's registers of one kind, so that WriteRecorderConfig with 1 and
    // WriteRecorderInputs with 2 do not remove each other's. The module is stored but does not
    // select what is replaced. A count of 0 leaves no registers of this kind.
    void StoreRegisters(const char* node, uint32_t logHandle, const char* stream, int kind,
                        const _variant_t& moduleHandle, const _variant_t& moduleLabel, const Columns& c)
    {
        if (node == nullptr || stream == nullptr) {
            throw _com_error(E_POINTER, "A node and a stream are required");
        }
        if (c.count < 0) {
            throw _com_error(E_INVALIDARG, "The register count is negative");
        }
        if (c.count > 0 && (c.nodeNames == nullptr || c.handles == nullptr || c.labels == nullptr ||
                            c.names == nullptr || c.classIds == nullptr || c.sourceNames == nullptr ||
                            c.hostNames == nullptr || c.sourceAliases == nullptr)) {
            throw _com_error(E_POINTER, "The register arrays are required");
        }
        Run("DELETE FROM LAM_RecorderRegister WHERE NodeName = ? AND LogHandle = ? AND Stream = ? AND Kind = ?",
            {_variant_t(node), Number(logHandle), _variant_t(stream), Number(int32_t(kind))});
        // The index is stored as Ordinal to keep the order of the caller's arrays, since a table
        // has none of its own.
        for (int32_t i = 0; i < c.count; ++i) {
            Run("INSERT INTO LAM_RecorderRegister (NodeName, LogHandle, Stream, Kind, Ordinal, ModuleHandle, "
                "ModuleLabel, RegisterNode, RegisterHandle, Label, Name, ClassId, SourceName, HostName, SourceAlias) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {_variant_t(node), Number(logHandle), _variant_t(stream), Number(int32_t(kind)), Number(i),
                 moduleHandle, moduleLabel, Text(c.nodeNames[i]), Number(c.handles[i]), Text(c.labels[i]),
                 Text(c.names[i]), Number(c.classIds[i]), Text(c.sourceNames[i]), Text(c.hostNames[i]),
                 Text(c.sourceAliases[i])});
        }
    }

    // Together with std::equal_to<>, is_transparent lets Run look up a string_view without
    // building a std::string for each row. Stored keys are hashed as string_view too, so equal
    // texts meet.
    struct TextHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    std::recursive_mutex lock_;
    // Set by Connect and not cleared again, so one Connect serves later calls of Open too.
    bool connected_ = false;
    std::string writer_;
    _ConnectionPtr connection_;
    // Grows by one entry per different SQL text, so values belong in the parameters and not in the
    // text. Declared after connection_, so the commands are released before the connection when
    // the object is destroyed.
    std::unordered_map<std::string, _CommandPtr, TextHash, std::equal_to<>> commands_;
};

} // namespace

ComPlatform::ClassFactory LAMInteropFactory()
{
    return ComPlatform::FactoryOf<LAMInterop>();
}

} // namespace Suite
