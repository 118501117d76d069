// An installation directory for one test: QEL_INSTALL_DIR points at a fresh
// directory holding the installation.xml given, and the settings are read again.
// The previous directory and settings come back with the object's end.
#pragma once

#include <functional>

#include <string>
#include <string_view>

namespace testing
{

class TestInstallation
{
public:
    // The file's whole text; an empty text writes no file.
    explicit TestInstallation(const std::string& fileText);
    ~TestInstallation();
    TestInstallation(const TestInstallation&) = delete;
    TestInstallation& operator=(const TestInstallation&) = delete;

    const std::string& Directory() const { return directory_; }
    // Replaces installation.xml (an empty text removes it) and reads the settings again.
    void Rewrite(const std::string& fileText);

    // "<installation>" + children + "</installation>".
    static std::string Document(const std::string& children);
    // <systemLog connection="..."/> for a connection text.
    static std::string SystemLog(std::string_view connection);
    // The text escaped for an XML attribute value in double quotes.
    static std::string Escape(std::string_view text);

    // Settings that layers above the platform keep (read from the installation on
    // their first use) are forgotten by their hook whenever the installation changes.
    // A test program adds each hook once, before its tests run.
    static void AddReloadHook(std::function<void()> hook);

private:
    static void Reload();

    std::string directory_;
    std::string previous_;
    bool hadPrevious_ = false;
};

} // namespace testing
