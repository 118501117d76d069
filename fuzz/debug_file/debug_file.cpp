// Bytes a debug console sent as a debug file name and as a host for socket output.
// A file name accepted for any spelling of the debug directory names a file directly
// in that directory, also once symlinks are resolved, and never an entry that is not
// a plain file; a host is allowed exactly when it is this computer or a listed one.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include <suite.h>

#include "qodl/ConsolePolicy.h"
#include "testing/TestInstallation.h"

namespace
{

namespace fs = std::filesystem;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_debug_file: %s\n", what);
        std::abort();
    }
}

// The installation lists the consoles; its directory holds a debug directory with a
// file, a folder and links that lead out of it.
struct Setup
{
    Setup()
        : installation(
              testing::TestInstallation::Document("<DebugLogHosts>console-a, console-b;console-c</DebugLogHosts>"))
    {
        // The host list is served by the suite's settings component.
        RegisterSuiteComponents();
        const fs::path root = installation.Directory();
        debug = root / "debug";
        fs::create_directories(debug / "sub");
        std::ofstream(debug / "existing.log") << "x";
        std::ofstream(root / "outside.log") << "x";
        fs::create_symlink("../outside.log", debug / "link");
        fs::create_symlink("..", debug / "uplink");
        canonical = fs::canonical(debug);
        spellings = {debug.string(), debug.string() + "/", debug.string() + "/./", (root / "." / "debug").string(),
                     (debug / "sub" / "..").string()};
        char name[256] = {};
        DWORD size = sizeof name;
        if (GetComputerNameA(name, &size)) {
            computer = name;
        }
    }

    testing::TestInstallation installation;
    fs::path debug;
    fs::path canonical;
    std::vector<std::string> spellings;
    std::string computer;
};

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool IsLoopback(std::string_view host)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.size() != 4) {
        return false;
    }
    for (const std::string_view part : parts) {
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
    }
    return parts[0].size() == 3 && parts[0] == "127";
}

bool Allowed(std::string_view host, const std::string& computer)
{
    if (host.empty()) {
        return false;
    }
    for (const char* listed : {"localhost", "console-a", "console-b", "console-c"}) {
        if (SameIgnoringCase(host, listed)) {
            return true;
        }
    }
    return host == "." || SameIgnoringCase(host, computer) || IsLoopback(host);
}

void CheckPath(const Setup& setup, const QOString& name, const std::string& spelling)
{
    const QOString path = QODL::ConsoleDebugFilePath(name, QOString(spelling.c_str()));
    if (path.IsEmpty()) {
        return;
    }
    const fs::path p(std::string(path.View()));
    Check(p == p.lexically_normal(), "a path that is not normal");
    Check(p.parent_path() == setup.debug, "a path outside the debug directory");
    Check(p.filename() != "." && p.filename() != "..", "a path naming a directory");
    std::error_code error;
    const fs::file_status status = fs::symlink_status(p, error);
    if (!error && fs::exists(status)) {
        Check(fs::is_regular_file(status), "a path to an entry that is not a plain file");
    }
    // A name too long for the system names no file at all.
    const fs::path resolved = fs::weakly_canonical(p, error);
    Check(error || resolved.parent_path() == setup.canonical, "a path that leads out of the debug directory");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Setup setup;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const QOString name(bytes);
    for (const std::string& spelling : setup.spellings) {
        CheckPath(setup, name, spelling);
    }
    Check(QODL::IsAllowedDebugHost(name) == Allowed(name.View(), setup.computer), "a host allowed against the list");
    return 0;
}
