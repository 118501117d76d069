/*
 * Supplies the data-source name and connection texts of the installation, and builds the text used
 * for a register from them. The settings are read through a COM object on each call, and a failure
 * there shows to callers as an empty text. The default name is decided once, by the first setter
 * or reader, and kept under a lock, while two atomic flags are plain switches.
 * ComposeDataSourceText and MaskedDataSourceText work only on the texts they are given.
 */
#include "DataSource.h"

#include <com.h>
#include <suite/ServerConfiguration.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ConnectionString.h"
#include "tools/utils/Environment.h"

namespace
{

// The name is absent until first set or asked for and then stays fixed; the lock covers both the
// test and the assignment.
struct DefaultName
{
    std::mutex lock;
    std::optional<QOString> name;
};

DefaultName& Default()
{
    // Made on first use and never deleted, so it can still be used while other static objects are
    // being destroyed.
    static DefaultName* const state = new DefaultName;
    return *state;
}

std::atomic<bool> g_forceDefault{false};
std::atomic<bool> g_quickStart{false};

// Gives an empty pointer when any step fails. COM must already be initialised on the calling
// thread.
IDataSourceSettingsPtr CreateDataSourceSettings()
{
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(kServerConfigurationProgId, &clsid))) {
        return nullptr;
    }
    IUnknown* unknown = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown)))) {
        return nullptr;
    }
    IDataSourceSettings* settings = nullptr;
    // Brings the object into its running state before it is asked for the settings interface.
    HRESULT hr = OleRun(unknown);
    if (SUCCEEDED(hr)) {
        hr = unknown->QueryInterface(IDataSourceSettings::kIID, reinterpret_cast<void**>(&settings));
    }
    // Dropped on success and failure alike; after a successful query the settings pointer holds a
    // reference of its own.
    unknown->Release();
    IDataSourceSettingsPtr holder;
    if (SUCCEEDED(hr)) {
        // Attach takes over the reference QueryInterface returned, without adding another.
        holder.Attach(settings);
    }
    return holder;
}

// The time-out is read only when asked for. The connection is assigned last, so it is untouched
// whenever the result is false.
bool ReadInstallation(QOString& connection, int32_t* timeout)
{
    try {
        const IDataSourceSettingsPtr settings = CreateDataSourceSettings();
        if (!settings) {
            return false;
        }
        BSTR text = nullptr;
        if (FAILED(settings->get_ConnectionString(&text))) {
            return false;
        }
        // Takes ownership of the BSTR without copying it, so it is freed on every way out, the
        // failed time-out read included.
        const _bstr_t owned(text, false);
        if (timeout != nullptr && FAILED(settings->get_ConnectTimeout(timeout))) {
            return false;
        }
        connection = QOString(owned.str());
        return true;
    } catch (...) {
        // Settings that cannot be read are none; the callers give an empty text.
        return false;
    }
}

// Item keys as OLE DB compares them: letters in one case, blanks ignored.
std::string NormalKey(std::string_view key)
{
    std::string normal;
    for (const char c : key) {
        // The "=" is dropped as well, so that a key constant and a key cut from a text match:
        // "Data Source=" and "data source" both become "datasource".
        if (c != ' ' && c != '\t' && c != '=') {
            normal += char(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return normal;
}

std::string Trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return std::string();
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The values of every item with the key, in order, in one letter case.
std::vector<std::string> ItemValues(const QOString& text, const char* key)
{
    // For the key "Server=" the text "Server=A; SERVER = b" gives "a" and "b". Items without "="
    // are passed over.
    const std::string wanted = NormalKey(key);
    std::vector<std::string> values;
    std::string_view rest = text.View();
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const std::string_view item = rest.substr(0, end);
        const auto equals = item.find('=');
        if (equals != std::string_view::npos && NormalKey(item.substr(0, equals)) == wanted) {
            std::string value = Trimmed(item.substr(equals + 1));
            std::transform(value.begin(), value.end(), value.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            values.push_back(value);
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return values;
}

} // namespace

void SetDefaultDataSourceName(const char* name)
{
    DefaultName& state = Default();
    const std::lock_guard<std::mutex> hold(state.lock);
    // The first name wins. A call after another setter, or after DefaultDataSourceName has made up
    // a name, changes nothing.
    if (!state.name) {
        state.name = QOString(name);
    }
}

QOString DefaultDataSourceName()
{
    DefaultName& state = Default();
    const std::lock_guard<std::mutex> hold(state.lock);
    // With no name set, the computer's name and a fixed suffix become the name, and later setters
    // find it taken.
    if (!state.name) {
        QOString name = GetComputerNameText();
        name += "_VANTORO";
        state.name = name;
    }
    return *state.name;
}

QOString InstallationConnectionString()
{
    QOString connection;
    return ReadInstallation(connection, nullptr) ? connection : QOString();
}

QOString BuildConnectionString()
{
    QOString connection;
    int32_t timeout = 0;
    if (!ReadInstallation(connection, &timeout)) {
        return QOString();
    }
    // The time-out has to be appended before the provider is removed, since an item with no ";"
    // after it is not removed. "Server=a; Provider=x" with 15 first becomes "Server=a; Provider=x;
    // Connect Timeout=15" and then "Server=a; Connect Timeout=15".
    connection += "; Connect Timeout=";
    connection += std::to_string(uint32_t(timeout)).c_str();
    RemoveConnectionStringItem(connection, kProviderKey);
    return connection;
}

UnquotableDataSource::UnquotableDataSource() : QOXmsg("Data-source text cannot be stored in the tree")
{
}

UnquotableDataSource::~UnquotableDataSource() = default;

QOString QuoteValueText(const QOString& text)
{
    // The tree's value texts keep backslash pairs as they stand and end at the first
    // unpaired double quote.
    const std::string_view view = text.View();
    // A backslash takes the next character with it, so a\"b passes and a"b throws. A single
    // backslash at the end throws too, as it would pair with the closing quote added below. The
    // text itself is not changed.
    for (size_t i = 0; i < view.size(); ++i) {
        if (view[i] == '\\') {
            if (i + 1 == view.size()) {
                throw UnquotableDataSource();
            }
            ++i;
        } else if (view[i] == '"') {
            throw UnquotableDataSource();
        }
    }
    QOString quoted("\"");
    quoted += text;
    quoted += "\"";
    return quoted;
}

void SetForceDefaultDataSource(bool on)
{
    g_forceDefault = on;
}

bool ForceDefaultDataSource()
{
    return g_forceDefault;
}

void SetQuickStart(bool on)
{
    g_quickStart = on;
}

bool QuickStart()
{
    return g_quickStart;
}

DataSourceConnection ComposeDataSourceText(const QOString& installation, const QOString& built,
                                           const QOString& registerText)
{
    DataSourceConnection result;
    for (const char* key : {"Provider=", "Driver=", "DSN="}) {
        const auto own = ItemValues(installation, key);
        // Every provider, driver or DSN the register text names must also be named by the
        // installation; one that is not turns permitted off. A register text naming none passes.
        // The text is composed in either case, so callers have to look at both results.
        for (const std::string& value : ItemValues(registerText, key)) {
            if (std::find(own.begin(), own.end(), value) == own.end()) {
                result.permitted = false;
            }
        }
    }
    bool sameServer = true;
    for (const char* key : {"Data Source=", "Server=", "Host="}) {
        // Each key is compared by itself, with its values in order, so "Server=a" and "Data
        // Source=a" count as different servers. A key absent from both texts counts as equal.
        if (ItemValues(installation, key) != ItemValues(registerText, key)) {
            sameServer = false;
        }
    }
    // The built text's credentials are given only to the server they belong to. For another server
    // the register text loses its own credentials and gets none in return.
    if (sameServer) {
        result.text = registerText;
        CopyConnectionStringCredentials(built, result.text);
    } else {
        result.text = StripConnectionStringCredentials(registerText);
    }
    return result;
}

QOString MaskedDataSourceText(const QOString& text)
{
    static const char* const kSecret[] = {
        "userid", "uid", "user", "username", "password", "pwd", "integratedsecurity", "trustedconnection"};
    QOString masked;
    std::string_view rest = text.View();
    for (;;) {
        const auto end = rest.find(';');
        const std::string_view item = rest.substr(0, end);
        const auto equals = item.find('=');
        const std::string key = NormalKey(item.substr(0, equals));
        const bool secret = equals != std::string_view::npos &&
                            std::find(std::begin(kSecret), std::end(kSecret), key) != std::end(kSecret);
        const std::string kept = Trimmed(item);
        // Secret items are left out whole, key and value, and the rest is joined anew:
        // "Server=a;UID=b;;Database=d" becomes "Server=a; Database=d".
        if (!secret && !kept.empty()) {
            if (!masked.IsEmpty()) {
                masked += "; ";
            }
            masked += kept.c_str();
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return masked;
}

void ResetDataSourceNamesForTesting()
{
    DefaultName& state = Default();
    const std::lock_guard<std::mutex> hold(state.lock);
    // Leaves the name undecided again, so the next setter or reader settles it.
    state.name.reset();
    g_forceDefault = false;
}
