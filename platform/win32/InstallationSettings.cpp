/*
 * Reads installation.xml from the installation directory and answers lookups on it, with built-in
 * defaults where the file gives nothing. Current loads the settings on first use, under g_lock,
 * and hands out the same constant object until ReloadForTesting drops it. Load copies the root's
 * child elements, with text, attributes and line numbers, out of the XML tree; a file that cannot
 * be read or parsed leaves a message in error_ and no elements, so lookups fall back to their
 * defaults. Text and Attribute serve the getters that consult the file. Warnings checks the same
 * elements against Catalogue without changing what the getters return.
 */
#include "win32/InstallationSettings.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "win32/system.h"

namespace Win32Platform
{

namespace
{

// The project's own version and build, compiled in.
constexpr const char* kVersion = "1.0.0";
constexpr const char* kBuild = "1";

std::mutex g_lock;
// Null before the first Current and after ReloadForTesting; read and replaced under g_lock only.
std::shared_ptr<const InstallationSettings> g_current;

size_t LineOf(const std::string& text, ptrdiff_t offset)
{
    size_t line = 1;
    const size_t end = offset < 0 ? 0 : std::min(text.size(), static_cast<size_t>(offset));
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
        }
    }
    return line;
}

// What the components read. The regional settings take any key; "" in the list
// stands for an element read as a text.
enum class Kind
{
    Text,
    Number, // a 32-bit decimal number, else the component's default
    Port // 1..65535, else the default
};

struct KnownItem
{
    const char* name;
    Kind kind;
    // Every Port entry needs one: Warnings appends it to a string, which must not be done with a
    // null pointer.
    const char* fallback = nullptr; // for a Port
};

struct KnownElement
{
    const char* name;
    std::vector<KnownItem> items;
    bool anyItem = false;
};

// Only Warnings consults this list; Text and Attribute find whatever the file holds. An element or
// attribute that a component starts to read must be added here, or Warnings reports it as ignored.
// Order matters a little, since Resembled suggests the first name that is close enough.
const std::vector<KnownElement>& Catalogue()
{
    static const std::vector<KnownElement> known = {
        {"product",
         {{"defaultNode", Kind::Text}, {"company", Kind::Text}, {"notice", Kind::Text}, {"banner", Kind::Text}}},
        {"version", {}},
        {"build", {}},
        {"workstation", {}},
        {"configuration",
         {{"connection", Kind::Text},
          {"timeout", Kind::Text},
          {"refreshInterval", Kind::Text},
          {"diagnosticPortBase", Kind::Text}}},
        {"systemLog", {{"connection", Kind::Text}, {"timeout", Kind::Text}}},
        {"dataSource", {{"connection", Kind::Text}, {"connectTimeout", Kind::Number}}},
        {"network", {{"commServerPort", Kind::Port, "13666"}, {"treeWatchPort", Kind::Port, "13670"}}},
        {"directories",
         {{"program", Kind::Text},
          {"trees", Kind::Text},
          {"debug", Kind::Text},
          {"serverRoot", Kind::Text},
          {"translators", Kind::Text},
          {"translatorsShared", Kind::Text}}},
        {"settings",
         {{"RP_LateProgramThreshold_s", Kind::Number},
          {"RP_ExpiredProgramThreshold_s", Kind::Number},
          {"RP_PollingPeriod_s", Kind::Number},
          {"RP_MaxPollingPeriod_s", Kind::Number},
          {"RP_MaxTreeRequests", Kind::Number},
          {"RP_MaxTreeRequestsPerSite", Kind::Number},
          {"ProgPriorityPumpHostPoll_0To6", Kind::Number},
          {"ProgPriorityPumpHostOverdue_0To6", Kind::Number},
          {"RP_DebugDumpLogAcquisitionControl", Kind::Number},
          {"NumHubnodeCalculationThreads", Kind::Number}}},
        {"service", {{"user", Kind::Text}}},
        {"passwordKey", {{"file", Kind::Text}}},
        {"ownNode", {{"writeUser", Kind::Text}, {"writePassword", Kind::Text}}},
        {"meterbridge", {{"resetPasswordWords", Kind::Text}}},
        {"DebugLogHosts", {}},
        {"intl", {}, true},
        {"locale", {}, true},
    };
    return known;
}

// Letters to change, add or drop to make one name the other, up to a small bound.
size_t Distance(std::string_view a, std::string_view b)
{
    // One row of the edit-distance table is enough: row[j] holds the cost of turning the letters
    // of a handled so far into the first j letters of b. Before any letter of a, that is j
    // additions.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        // The value up and to the left is saved here and in above, because row[j] is overwritten
        // in place before its right-hand neighbour needs the old value.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // Case costs nothing here, while the lookups compare names exactly. So "systemlog" is
            // unknown to Warnings but has distance 0 to "systemLog" and gets it as the suggestion.
            // The casts are needed because tolower is undefined for negative char values.
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Gives the first candidate at most two edits away, not the nearest one, or an empty string when
// none is. "timeot" is one edit from "timeout" and so finds it.
template <class Names>
std::string Resembled(std::string_view name, const Names& names)
{
    for (const auto& candidate : names) {
        if (Distance(name, candidate) <= 2) {
            return candidate;
        }
    }
    return {};
}

// from_chars takes a leading minus but no plus sign and no leading space. Requiring it to stop at
// the end refuses "12s", and 2147483648 fails as out of range.
bool Number32(const std::string& text)
{
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && at == end;
}

// Parsed as a 32-bit number first, so that 65536 or -1 is read whole and then refused by the range
// check.
bool PortNumber(const std::string& text)
{
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && at == end && value >= 1 && value <= 65535;
}

std::string ComputerName()
{
    char buffer[512] = {};
    DWORD size = sizeof buffer;
    if (!GetComputerNameA(buffer, &size)) {
        return {};
    }
    return buffer;
}

} // namespace

// The lock is held through the load, so threads that arrive together get one object from one read
// of the file. A failed load is kept too: it is a non-null object with error_ set, and the file is
// not tried again.
std::shared_ptr<const InstallationSettings> InstallationSettings::Current()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_current) {
        g_current = Load(Directory());
    }
    return g_current;
}

// Objects already handed out live on with their holders; only the next Current reads the file
// again.
void InstallationSettings::ReloadForTesting()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_current.reset();
}

// An unset and an empty variable both give the built-in directory. The environment is read at each
// call, whereas a loaded object keeps the directory_ it was loaded from.
std::string InstallationSettings::Directory()
{
    const char* dir = std::getenv("QEL_INSTALL_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/var/lib/qel";
}

// An empty path stays empty and does not become the directory; an absolute one is returned as it
// is. With the built-in directory, "a/b" gives "/var/lib/qel/a/b".
std::string InstallationSettings::Resolve(std::string_view path)
{
    if (path.empty() || path.front() == '/') {
        return std::string(path);
    }
    std::string dir = Directory();
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    return dir + std::string(path);
}

std::shared_ptr<const InstallationSettings> InstallationSettings::Load(const std::string& directory)
{
    auto settings = std::make_shared<InstallationSettings>();
    settings->directory_ = directory;
    const std::string path = directory + "/installation.xml";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A missing file is a normal case: the settings stay empty with no error, and defaults
        // apply. errno must be read before any other call can change it.
        if (errno != ENOENT) {
            settings->error_ = std::string("installation.xml: ") + std::strerror(errno) + " at line 0";
        }
        return settings;
    }
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();

    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
    if (!parsed) {
        settings->error_ = std::string("installation.xml: ") + parsed.description() + " at line " +
                           std::to_string(LineOf(text, parsed.offset));
        return settings;
    }
    const pugi::xml_node root = doc.document_element();
    // A null root has the empty string as its name, so the comparison also covers a document
    // without a root element.
    if (std::strcmp(root.name(), "installation") != 0) {
        settings->error_ = "installation.xml: the root element is not <installation> at line " +
                           std::to_string(LineOf(text, root.offset_debug()));
        return settings;
    }
    for (const pugi::xml_node child : root.children()) {
        // Text between the elements also appears among the children and is passed over.
        if (child.type() != pugi::node_element) {
            continue;
        }
        Element element;
        element.line = LineOf(text, child.offset_debug());
        // Gives an empty string, not null, for an element without text, so Text can tell
        // <workstation/> (present, empty) from an absent element.
        element.text = child.text().get();
        for (const pugi::xml_attribute a : child.attributes()) {
            element.attributes.emplace(a.name(), a.value());
        }
        // The first of repeated elements counts.
        settings->elements_.emplace(child.name(), std::move(element));
    }
    return settings;
}

// Compares each loaded element and its attributes with the catalogue, by exact name. After a
// failed load there are no elements and therefore no warnings; the failure itself is in error_.
std::vector<std::string> InstallationSettings::Warnings() const
{
    std::vector<std::string> warnings;
    const std::string file = directory_ + (directory_.empty() || directory_.back() == '/' ? "" : "/") +
                             "installation.xml";
    std::vector<std::string> elementNames;
    for (const KnownElement& known : Catalogue()) {
        elementNames.emplace_back(known.name);
    }
    for (const auto& [name, element] : elements_) {
        const std::string where = file + " line " + std::to_string(element.line) + ": ";
        const KnownElement* known = nullptr;
        for (const KnownElement& candidate : Catalogue()) {
            if (name == candidate.name) {
                known = &candidate;
            }
        }
        if (known == nullptr) {
            const std::string like = Resembled(name, elementNames);
            warnings.push_back(where + "no component reads <" + name + ">; it is ignored" +
                               (like.empty() ? std::string() : " (did you mean <" + like + ">?)") + ".");
            continue;
        }
        if (known->anyItem) {
            continue;
        }
        std::vector<std::string> itemNames;
        for (const KnownItem& item : known->items) {
            itemNames.emplace_back(item.name);
        }
        for (const auto& [attribute, value] : element.attributes) {
            const KnownItem* item = nullptr;
            for (const KnownItem& candidate : known->items) {
                if (attribute == candidate.name) {
                    item = &candidate;
                }
            }
            const std::string shown = "<" + name + " " + attribute + "=\"" + value + "\">";
            if (item == nullptr) {
                const std::string like = Resembled(attribute, itemNames);
                std::string instead;
                if (!like.empty()) {
                    // The resembling attribute may stand correctly in the same element as well, so
                    // the message says whether it has a given value or stays at its default.
                    const auto given = element.attributes.find(like);
                    instead = " (did you mean " + like + "? It " +
                              (given != element.attributes.end() ? "is \"" + given->second + "\" as given"
                                                                 : std::string("keeps its default")) +
                              ")";
                }
                warnings.push_back(where + "no component reads " + attribute + " of " + shown + "; it is ignored" +
                                   instead + ".");
            } else if (item->kind == Kind::Number && !Number32(value)) {
                warnings.push_back(where + shown + " is not a 32-bit decimal number; " + attribute +
                                   " keeps its default.");
            } else if (item->kind == Kind::Port && !PortNumber(value)) {
                // For example, commServerPort="70000" in <network> parses as a number, fails the
                // range check and is reported with 13666 as the port used instead.
                warnings.push_back(where + shown + " is not a port number (1 to 65535); " + item->fallback +
                                   " is used instead.");
            }
        }
    }
    return warnings;
}

std::optional<std::string> InstallationSettings::Text(std::string_view element) const
{
    const auto it = elements_.find(element);
    if (it == elements_.end()) {
        return std::nullopt;
    }
    return it->second.text;
}

std::optional<std::string> InstallationSettings::Attribute(std::string_view element, std::string_view attribute) const
{
    const auto it = elements_.find(element);
    if (it == elements_.end()) {
        return std::nullopt;
    }
    const auto at = it->second.attributes.find(attribute);
    if (at == it->second.attributes.end()) {
        return std::nullopt;
    }
    return at->second;
}

// The fallback is for an absent element only: an empty <product/> makes Product return an empty
// string, not "QEL".
std::string InstallationSettings::Item(std::string_view element, const std::string& fallback) const
{
    return Text(element).value_or(fallback);
}

std::string InstallationSettings::Product() const
{
    return Item("product", "QEL");
}

// The file's <version/> and <build/> only name the items: the texts are the project's.
std::string InstallationSettings::Version() const
{
    return kVersion;
}

std::string InstallationSettings::Build() const
{
    return kBuild;
}

// An element that is present wins even when its text is empty. Without one the computer's name is
// used, which is empty if the system call fails.
std::string InstallationSettings::Workstation() const
{
    if (const auto text = Text("workstation")) {
        return *text;
    }
    return ComputerName();
}

std::string InstallationSettings::SystemLogConnection() const
{
    return Attribute("systemLog", "connection").value_or("Provider=SQLite; Data Source=systemlog.db");
}

// Relative values, the fallback included, are placed under directory_, the directory this object
// was loaded from: "bin" becomes "/var/lib/qel/bin" there. An attribute given as empty stays empty
// and does not name the directory itself.
std::string InstallationSettings::Folder(std::string_view attribute, const char* fallback) const
{
    const std::string value = Attribute("directories", attribute).value_or(fallback);
    if (value.empty() || value.front() == '/') {
        return value;
    }
    return directory_ + (directory_.empty() || directory_.back() == '/' ? "" : "/") + value;
}

std::string InstallationSettings::ProgramDirectory() const
{
    return Folder("program", "bin");
}

std::string InstallationSettings::TreesDirectory() const
{
    return Folder("trees", "trees");
}

std::string InstallationSettings::DebugDirectory() const
{
    return Folder("debug", "debug");
}

std::string InstallationSettings::ServerRootDirectory() const
{
    return Folder("serverRoot", "servers");
}

} // namespace Win32Platform
