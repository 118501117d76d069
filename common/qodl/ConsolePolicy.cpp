/*
 * Decides whether a host or file name given by a debug console is acceptable. A host is compared
 * first with the names and addresses of this computer, then with a list read from the settings
 * component. A file name is checked as text, turned into a normalized path, compared with the
 * debug directory, and finally looked up on disk. Refusal is the result whenever a text check
 * fails: false for a host, an empty string for a file.
 */
#include "qodl/ConsolePolicy.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <suite.h>

#include "qodl/qodl.h"
#include "tools/utils/Environment.h"

namespace QODL
{

namespace
{

// The casts matter because tolower is undefined for negative values, which a plain char can hold.
bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Four decimal parts of 0 to 255, the first 127.
bool IsLoopbackAddress(std::string_view host)
{
    int parts = 0;
    size_t start = 0;
    int first = -1;
    // The comparison includes size() so that a trailing dot yields one more, empty part:
    // "127.0.0.1." is refused.
    while (start <= host.size()) {
        size_t end = host.find('.', start);
        if (end == std::string_view::npos) {
            end = host.size();
        }
        const std::string_view part = host.substr(start, end - start);
        // Limiting a part to three digits also keeps stoi from throwing, as it sees neither empty
        // nor overflowing text.
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        const int value = std::stoi(std::string(part));
        if (value > 255) {
            return false;
        }
        if (parts == 0) {
            first = value;
        }
        ++parts;
        start = end + 1;
    }
    return parts == 4 && first == 127;
}

// The installation's DebugLogHosts; empty when the settings component is missing or
// fails.
std::string ListedDebugHosts()
{
    // A failing settings call means no extra hosts, so the local names keep working without the
    // component.
    try {
        ISettingsStorePtr store;
        if (FAILED(store.CreateInstance(CLSID_SettingsStore)) || !store) {
            return {};
        }
        return store->GetValue("DebugLogHosts").str();
    } catch (const _com_error&) {
        return {};
    }
}

} // namespace

bool IsAllowedDebugHost(const QOString& host)
{
    const std::string_view name = host.View();
    // Refused first, so an empty name cannot match an empty computer name below.
    if (name.empty()) {
        return false;
    }
    if (name == "." || EqualsIgnoringCase(name, "localhost") ||
        EqualsIgnoringCase(name, GetComputerNameText().View()) || IsLoopbackAddress(name)) {
        return true;
    }
    const std::string list = ListedDebugHosts();
    size_t start = 0;
    while (start < list.size()) {
        // Adjacent separators, as in "a, b", produce empty entries, which the test below skips.
        const size_t end = list.find_first_of(" \t\r\n,;", start);
        const std::string_view entry = std::string_view(list).substr(start, end == std::string::npos ? std::string::npos
                                                                                                     : end - start);
        if (!entry.empty() && EqualsIgnoringCase(entry, name)) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

QOString ConsoleDebugFilePath(const QOString& name, const QOString& debugDirectory)
{
    namespace fs = std::filesystem;
    if (!IsValidDebugFileName(name) || debugDirectory.IsEmpty()) {
        return QOString();
    }
    const std::string given(name.View());
    // Either slash counts, so a name written for another system cannot climb either.
    size_t start = 0;
    // Done on the given text because normalizing would remove the evidence: "/dbg/x/../a.log"
    // becomes "/dbg/a.log". Only a whole component counts, so "a..log" passes.
    for (;;) {
        const size_t end = given.find_first_of("/\\", start);
        const size_t length = (end == std::string::npos ? given.size() : end) - start;
        if (std::string_view(given).substr(start, length) == "..") {
            return QOString();
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    fs::path directory = fs::path(std::string(debugDirectory.View())).lexically_normal();
    // Drops a trailing slash, since "/dbg/" would not equal the parent path "/dbg" compared below.
    // The root has no such shorter form and is kept.
    if (!directory.has_filename() && directory.has_parent_path() && directory != directory.root_path()) {
        directory = directory.parent_path();
    }
    fs::path path = given.find('/') == std::string::npos ? directory / given : fs::path(given);
    path = path.lexically_normal();
    // With directory "/dbg", "a.log" becomes "/dbg/a.log" and passes, while "/dbg/sub/a.log" has
    // another parent and is refused.
    if (!path.has_filename() || path.filename() == "." || path.parent_path() != directory) {
        return QOString();
    }
    std::error_code error;
    // Looks at the entry itself without following a link, so a symlink to a plain file is not
    // taken for one. A name that does not exist yet passes.
    const fs::file_status status = fs::symlink_status(path, error);
    if (!error && fs::exists(status) && !fs::is_regular_file(status)) {
        return QOString();
    }
    return QOString(path.string().c_str());
}

} // namespace QODL
