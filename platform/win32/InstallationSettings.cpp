#include "win32/InstallationSettings.h"

#include <pugixml.hpp>

#include <cerrno>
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

std::shared_ptr<const InstallationSettings> InstallationSettings::Current()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_current) {
        g_current = Load(Directory());
    }
    return g_current;
}

void InstallationSettings::ReloadForTesting()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_current.reset();
}

std::string InstallationSettings::Directory()
{
    const char* dir = std::getenv("QEL_INSTALL_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/var/lib/qel";
}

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
    if (std::strcmp(root.name(), "installation") != 0) {
        settings->error_ = "installation.xml: the root element is not <installation> at line " +
                           std::to_string(LineOf(text, root.offset_debug()));
        return settings;
    }
    for (const pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        Element element;
        element.text = child.text().get();
        for (const pugi::xml_attribute a : child.attributes()) {
            element.attributes.emplace(a.name(), a.value());
        }
        // The first of repeated elements counts.
        settings->elements_.emplace(child.name(), std::move(element));
    }
    return settings;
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
