/*
 * Points QEL_INSTALL_DIR at a temporary directory with a test's own installation.xml, and puts the
 * old value back at the end. A Reload follows when the file is rewritten or the variable changes;
 * it reloads the settings and then runs the registered hooks, so state derived from them can
 * follow. The static helpers build the XML text.
 */
#include "testing/TestInstallation.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "win32/InstallationSettings.h"

namespace testing
{

namespace
{

struct Hooks
{
    std::mutex lock;
    std::vector<std::function<void()>> hooks;
};

Hooks& TheHooks()
{
    // Not destroyed at exit, so static objects can still reach the hooks while they are torn down.
    static Hooks* const hooks = new Hooks();
    return *hooks;
}

} // namespace

TestInstallation::TestInstallation(const std::string& fileText)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-inst.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("Cannot make an installation directory");
    }
    directory_ = tmpl;
    if (const char* old = std::getenv("QEL_INSTALL_DIR")) {
        previous_ = old;
        // Tells a variable that was set but empty from one that was not set, which the destructor
        // has to unset.
        hadPrevious_ = true;
    }
    ::setenv("QEL_INSTALL_DIR", directory_.c_str(), 1);
    Rewrite(fileText);
}

TestInstallation::~TestInstallation()
{
    if (hadPrevious_) {
        ::setenv("QEL_INSTALL_DIR", previous_.c_str(), 1);
    } else {
        ::unsetenv("QEL_INSTALL_DIR");
    }
    Reload();
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
}

void TestInstallation::Rewrite(const std::string& fileText)
{
    const std::string path = directory_ + "/installation.xml";
    if (fileText.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    } else {
        // The stream closes with this block, so the text is in the file before Reload runs.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << fileText;
        if (!out) {
            throw std::runtime_error("Cannot write " + path);
        }
    }
    Reload();
}

void TestInstallation::AddReloadHook(std::function<void()> hook)
{
    Hooks& h = TheHooks();
    std::lock_guard<std::mutex> guard(h.lock);
    h.hooks.push_back(std::move(hook));
}

void TestInstallation::Reload()
{
    Win32Platform::InstallationSettings::ReloadForTesting();
    Hooks& h = TheHooks();
    // Held while the hooks run, so a hook must not call AddReloadHook, Rewrite or Reload:
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(h.lock);
    for (const auto& hook : h.hooks) {
        hook();
    }
}

std::string TestInstallation::Document(const std::string& children)
{
    return "<installation>" + children + "</installation>\n";
}

std::string TestInstallation::SystemLog(std::string_view connection)
{
    return "<systemLog connection=\"" + Escape(connection) + "\"/>";
}

std::string TestInstallation::Escape(std::string_view text)
{
    std::string out;
    // One pass, so the ampersand of an entity just added is not escaped again.
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

} // namespace testing
