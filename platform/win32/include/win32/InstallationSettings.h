// The settings of an installation: installation.xml in the installation directory
// (QEL_INSTALL_DIR, else /var/lib/qel), read once. The suite's components, the
// [intl] profile and the locale answer from it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Win32Platform
{

class InstallationSettings
{
public:
    // The settings as read on first use; the same object until ReloadForTesting.
    static std::shared_ptr<const InstallationSettings> Current();
    // Reads the file again on the next Current() (tests change the directory).
    static void ReloadForTesting();

    // QEL_INSTALL_DIR, else /var/lib/qel; looked up on every call.
    static std::string Directory();
    // A relative path against Directory(); an absolute or empty one as it is.
    static std::string Resolve(std::string_view path);

    // Reads the file of this directory; a missing file gives no items and no error.
    static std::shared_ptr<const InstallationSettings> Load(const std::string& directory);

    // Empty, or "installation.xml: <reason> at line <n>" for a file that does not
    // parse; every item is then absent.
    const std::string& Error() const { return error_; }

    // Items with their defaults; an item present but empty stays empty.
    std::string Product() const;
    // The project's own version and build, compiled in.
    std::string Version() const;
    std::string Build() const;
    std::string Workstation() const; // default: the computer name
    std::string SystemLogConnection() const;
    // Folders, resolved against the installation directory.
    std::string ProgramDirectory() const;
    std::string TreesDirectory() const;
    std::string DebugDirectory() const;
    std::string ServerRootDirectory() const;

    // Attributes of <intl> and <locale>; absent keys are the caller's default.
    std::optional<std::string> Intl(std::string_view key) const { return Attribute("intl", key); }
    std::optional<std::string> Locale(std::string_view key) const { return Attribute("locale", key); }

    // What an administrator should mend, one line each: elements and attributes that no
    // component reads (with the known one it resembles), and values of the settings,
    // the ports and the time-outs that do not parse, with what is used instead. Each
    // line names the file and the element's line.
    std::vector<std::string> Warnings() const;

    // Any child element of <installation>: its text, or one of its attributes.
    // Unknown elements are kept so that later components can read their own.
    std::optional<std::string> Text(std::string_view element) const;
    std::optional<std::string> Attribute(std::string_view element, std::string_view attribute) const;

private:
    struct Element
    {
        size_t line = 0;
        std::string text;
        std::map<std::string, std::string, std::less<>> attributes;
    };

    std::string Item(std::string_view element, const std::string& fallback) const;
    std::string Folder(std::string_view attribute, const char* fallback) const;

    std::string directory_;
    std::string error_;
    std::map<std::string, Element, std::less<>> elements_;
};

} // namespace Win32Platform
