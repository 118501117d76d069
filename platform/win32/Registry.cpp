/*
 * Keeps a registry in one XML file and serves the Reg calls from it. No copy is cached between
 * calls: a call loads the file under a lock file, walks to its key and works on that copy, and a
 * call that changed something writes the whole file back. An open handle is a number that maps to
 * a root, a path and the access asked for, so its key is looked up again on each use. Begin,
 * Inspect and Update carry this sequence, and the Reg functions pass them a lambda for their own
 * step.
 */
#include "win32/registry.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "win32/InstallationSettings.h"
#include "win32/error.h"

namespace Win32Platform
{

namespace
{

// The order is that of the predefined handles: 0x80000002 has index 2 and so names
// HKEY_LOCAL_MACHINE. The store file must spell these names in exactly this case.
constexpr const char* kRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};
// Bounds the recursion of ParseKey. The error text there spells out 512 and has to change along
// with it.
constexpr size_t kMaxDepth = 512;

// The sizes are compared first, as a view need not end in a zero byte.
bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The pointer leads into key.keys and may go stale when a key is added to or removed from that
// vector.
RegistryKey* FindChild(RegistryKey& key, std::string_view name)
{
    for (auto& child : key.keys) {
        if (SameName(child.name, name)) {
            return &child;
        }
    }
    return nullptr;
}

// An empty name is a valid one: the callers turn a null value name into it.
std::string* FindValue(RegistryKey& key, std::string_view name)
{
    for (auto& [valueName, data] : key.values) {
        if (SameName(valueName, name)) {
            return &data;
        }
    }
    return nullptr;
}

// Values come before subkeys, both in stored order, so a save keeps the order that the index of
// RegEnumKeyExA counts in.
void FormatKey(pugi::xml_node parent, const RegistryKey& key)
{
    pugi::xml_node node = parent.append_child("key");
    node.append_attribute("name").set_value(key.name.c_str());
    for (const auto& [name, data] : key.values) {
        pugi::xml_node value = node.append_child("value");
        value.append_attribute("name").set_value(name.c_str());
        value.append_attribute("data").set_value(data.c_str());
    }
    for (const auto& child : key.keys) {
        FormatKey(node, child);
    }
}

// Fills key from one element and calls itself for subkeys. It is strict: an unknown attribute or
// element, or stray text, fails the whole parse and puts the reason in error. On false, key may be
// half filled, and the callers drop it.
bool ParseKey(pugi::xml_node node, RegistryKey& key, size_t depth, std::string& error)
{
    if (depth > kMaxDepth) {
        error = "keys nested deeper than 512";
        return false;
    }
    for (pugi::xml_attribute attribute : node.attributes()) {
        if (std::strcmp(attribute.name(), "name") != 0) {
            error = std::string("unknown attribute '") + attribute.name() + "' of a key";
            return false;
        }
    }
    key.name = node.attribute("name").value();
    // The backslash parts the names of a path, so a name with one in it could not be reached.
    if (key.name.empty() || key.name.find('\\') != std::string::npos) {
        error = "a key without a name or with a \"\\\" in it";
        return false;
    }
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) {
            if (child.type() == pugi::node_pcdata &&
                std::strspn(child.value(), " \t\r\n") != std::strlen(child.value())) {
                error = "text inside key '" + key.name + "'";
                return false;
            }
            continue;
        }
        if (std::strcmp(child.name(), "value") == 0) {
            for (pugi::xml_attribute attribute : child.attributes()) {
                if (std::strcmp(attribute.name(), "name") != 0 && std::strcmp(attribute.name(), "data") != 0) {
                    error = std::string("unknown attribute '") + attribute.name() + "' of a value";
                    return false;
                }
            }
            // A value needs its name attribute, though the name may be empty; data may be missing
            // and then reads as empty text.
            if (!child.attribute("name") || child.first_child()) {
                error = "a value of key '" + key.name + "' without a name or with content";
                return false;
            }
            const std::string name = child.attribute("name").value();
            // Names that differ in case alone count as the same, because a later lookup would find
            // just the first of them.
            if (FindValue(key, name) != nullptr) {
                error = "value '" + name + "' twice in key '" + key.name + "'";
                return false;
            }
            key.values.emplace_back(name, child.attribute("data").value());
        } else if (std::strcmp(child.name(), "key") == 0) {
            RegistryKey sub;
            if (!ParseKey(child, sub, depth + 1, error)) {
                return false;
            }
            if (FindChild(key, sub.name) != nullptr) {
                error = "key '" + sub.name + "' twice in key '" + key.name + "'";
                return false;
            }
            key.keys.push_back(std::move(sub));
        } else {
            error = std::string("unknown element '") + child.name() + "'";
            return false;
        }
    }
    return true;
}

// An open key: its root and path below it, checked again on every use.
struct OpenKey
{
    size_t root;
    std::vector<std::string> path;
    REGSAM access;
};

// Guards g_open and g_nextHandle. It is not held while the store file is read or written.
std::mutex g_lock;
std::unordered_map<HKEY, OpenKey> g_open;
// Counts up and does not reuse closed numbers, so a handle used after its close is refused instead
// of reaching another key.
uintptr_t g_nextHandle = 0x1000;

// The four predefined handles are recognised by number and have no entry in g_open; 0x80000001
// gives 1.
bool RootIndex(HKEY key, size_t& index)
{
    const auto value = reinterpret_cast<uintptr_t>(key);
    if (value >= 0x80000000u && value <= 0x80000003u) {
        index = value - 0x80000000u;
        return true;
    }
    return false;
}

// The cross-process lock of the store, beside it; shared for reading.
class StoreLock
{
public:
    StoreLock(const std::string& path, bool exclusive)
    {
        // The lock has a file of its own because SaveStore replaces the store by a rename: a lock
        // on the store itself would stay with the old file.
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // Each instance opens the file anew, and flock belongs to that opening, so it also
            // holds off other threads of this process. A wait cut short by a signal is taken up
            // again.
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~StoreLock()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_ = -1;
};

// A store that fails every call says why once, not with every call.
void ReportStoreFault(const std::string& path, const std::string& reason)
{
    static std::mutex lock;
    // Allocated and not freed, so a call made while the process exits still finds it.
    static std::set<std::string>* const reported = new std::set<std::string>;
    const std::string line = path + ": " + reason + "; no registry key can be read or written until it is mended";
    {
        std::lock_guard<std::mutex> guard(lock);
        // insert tells whether the line was new. The same path with another reason is a new line
        // and is printed.
        if (!reported->insert(line).second) {
            return;
        }
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

LSTATUS LoadStore(const std::string& path, RegistryKey& store)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int code = errno;
        // No file yet means an empty registry and not a fault; the first save creates it.
        if (code == ENOENT || code == ENOTDIR) {
            return ERROR_SUCCESS;
        }
        ReportStoreFault(path, std::string("cannot be read: ") + std::strerror(code));
        return ERROR_CANTREAD;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit on text, not on in, so it passes this test and parses as an
    // empty store.
    if (in.bad()) {
        ReportStoreFault(path, "cannot be read");
        return ERROR_CANTREAD;
    }
    std::string error;
    if (!ParseRegistryStore(text.str(), store, error)) {
        // The error names the file by its name alone.
        ReportStoreFault(path, error.substr(error.find(": ") + 2));
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

LSTATUS SaveStore(const std::string& path, const RegistryKey& store)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The text goes to another name first and is then renamed over the store, so a failed write
    // leaves the old store as it was. It sits in the same directory because a rename cannot cross
    // file systems; the process id keeps the names of different processes apart.
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    const std::string text = FormatRegistryStore(store);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return ERROR_CANTWRITE;
    }
    // An administrator's write keeps the store the service user's: it takes the owner of
    // the store it replaces, or of its directory.
    if (::geteuid() == 0) {
        struct stat owner
        {
        };
        if (::stat(path.c_str(), &owner) == 0 ||
            ::stat(std::filesystem::path(path).parent_path().c_str(), &owner) == 0) {
            if (::fchown(fd, owner.st_uid, owner.st_gid) != 0) {
                // The store stays root's; the service user's check says so.
            }
        }
    }
    size_t done = 0;
    // write may take less than asked for, so the loop goes on from done.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data is to be on disk before the rename makes it the store, or a crash could leave the
    // name on unfinished contents.
    const bool written = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
}

// Appends to path without clearing it, which lets Begin extend the handle's own path. Software\App
// adds two names; a leading, trailing or doubled backslash makes an empty name and fails. Null or
// empty text adds nothing.
LSTATUS SplitPath(LPCSTR subKey, std::vector<std::string>& path)
{
    if (subKey == nullptr || *subKey == '\0') {
        return ERROR_SUCCESS;
    }
    std::string_view rest(subKey);
    while (true) {
        const size_t cut = rest.find('\\');
        const std::string_view name = rest.substr(0, cut);
        if (name.empty() || name.size() > 255) {
            return ERROR_BAD_PATHNAME;
        }
        path.emplace_back(name);
        if (cut == std::string_view::npos) {
            return ERROR_SUCCESS;
        }
        rest.remove_prefix(cut + 1);
    }
}

// The key of root + path in the store, made when create is set (created tells whether
// any part was new); null when missing. The root's own key is always there.
RegistryKey* Walk(RegistryKey& store, size_t root, const std::vector<std::string>& path, bool create,
                  bool* created = nullptr)
{
    // A root added here exists in the loaded copy and reaches the file only if the call goes on to
    // save.
    RegistryKey* key = FindChild(store, kRoots[root]);
    if (key == nullptr) {
        store.keys.push_back(RegistryKey{kRoots[root], {}, {}});
        key = &store.keys.back();
        if (created != nullptr) {
            *created = true;
        }
    }
    for (const auto& name : path) {
        RegistryKey* next = FindChild(*key, name);
        if (next == nullptr) {
            if (!create) {
                return nullptr;
            }
            key->keys.push_back(RegistryKey{name, {}, {}});
            // Taken after push_back, which may move the vector's elements. Pointers to keys higher
            // up stay good, as their own vectors are not touched.
            next = &key->keys.back();
            if (created != nullptr) {
                *created = true;
            }
        }
        key = next;
    }
    return key;
}

// The handle's key as root and path; a root handle has every access.
LSTATUS Resolve(HKEY handle, OpenKey& key)
{
    size_t root = 0;
    if (RootIndex(handle, root)) {
        key = OpenKey{root, {}, KEY_ALL_ACCESS};
        return ERROR_SUCCESS;
    }
    // The entry is copied out under the lock, so another thread may close the handle while this
    // call goes on.
    std::lock_guard<std::mutex> guard(g_lock);
    const auto it = g_open.find(handle);
    if (it == g_open.end()) {
        return ERROR_INVALID_HANDLE;
    }
    key = it->second;
    return ERROR_SUCCESS;
}

HKEY NewHandle(OpenKey key)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const auto handle = reinterpret_cast<HKEY>(g_nextHandle);
    g_nextHandle += 0x10;
    g_open.emplace(handle, std::move(key));
    return handle;
}

// One call's view of the store: the key asked for, the store as read, held under the
// store's lock.
struct StoreSession
{
    OpenKey key;
    std::string path;
    // Held until the session goes out of scope, which in Update is after SaveStore.
    std::unique_ptr<StoreLock> lock;
    RegistryKey store;
};

// The common start of Inspect and Update: resolves the handle, appends subKey, checks the access
// and loads the store. The key asked for may still be missing; finding it is left to the caller.
LSTATUS Begin(HKEY handle, LPCSTR subKey, REGSAM needed, bool exclusive, StoreSession& session)
{
    LSTATUS status = Resolve(handle, session.key);
    // Taken before SplitPath appends subKey, to tell the handle's own part of the path from the
    // rest.
    const size_t ownDepth = session.key.path.size();
    if (status == ERROR_SUCCESS) {
        status = SplitPath(subKey, session.key.path);
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // The bits of needed must all be present; 0 asks for nothing. The test comes before the store
    // is touched.
    if ((session.key.access & needed) != needed) {
        return ERROR_ACCESS_DENIED;
    }
    session.path = RegistryStorePath();
    // The lock comes before the load, since an update must not start from a copy that another
    // writer replaces meanwhile.
    session.lock = std::make_unique<StoreLock>(session.path, exclusive);
    status = LoadStore(session.path, session.store);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // A handle whose own key went away stays dead, also for what is below it.
    const std::vector<std::string> own(session.key.path.begin(), session.key.path.begin() + ownDepth);
    // A root handle has depth 0 and needs no test, since Walk supplies a missing root.
    if (ownDepth > 0 && Walk(session.store, session.key.root, own, false) == nullptr) {
        return ERROR_KEY_DELETED;
    }
    return ERROR_SUCCESS;
}

// Runs change on the key of handle + subKey; the store is saved when change sets its
// flag or create made a key (created).
template <typename Change>
LSTATUS Update(HKEY handle, LPCSTR subKey, REGSAM needed, bool create, Change change, bool* created = nullptr)
{
    StoreSession session;
    LSTATUS status = Begin(handle, subKey, needed, true, session);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    bool made = false;
    RegistryKey* target = Walk(session.store, session.key.root, session.key.path, create, &made);
    bool changed = false;
    // When change returns an error nothing is saved, whatever it did to the copy. It gets the
    // whole store besides the target because DeleteKey has to reach the parent.
    status = target == nullptr ? ERROR_FILE_NOT_FOUND : change(session.store, session.key, *target, changed);
    if (created != nullptr) {
        *created = made;
    }
    // made alone is not enough: Walk also sets it when it supplies a missing root for a call that
    // does not create keys.
    if (status == ERROR_SUCCESS && (changed || (create && made))) {
        status = SaveStore(session.path, session.store);
    }
    return status;
}

// The reading counterpart of Update. It asks for the shared lock, so readers do not hold each
// other up, and anything Walk adds to the copy is dropped.
template <typename Read>
LSTATUS Inspect(HKEY handle, LPCSTR subKey, REGSAM needed, Read read)
{
    StoreSession session;
    const LSTATUS status = Begin(handle, subKey, needed, false, session);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    RegistryKey* target = Walk(session.store, session.key.root, session.key.path, false);
    return target == nullptr ? ERROR_FILE_NOT_FOUND : read(*target, session.key);
}

} // namespace

std::string FormatRegistryStore(const RegistryKey& store)
{
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version").set_value("1.0");
    pugi::xml_node root = document.append_child("registry");
    for (const auto& key : store.keys) {
        FormatKey(root, key);
    }
    std::ostringstream out;
    document.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
    return out.str();
}

// Fills store only when the whole text is good; on failure store is left empty and error holds a
// single line. Blank text is a valid, empty store.
bool ParseRegistryStore(std::string_view text, RegistryKey& store, std::string& error)
{
    store = RegistryKey{};
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return true;
    }
    pugi::xml_document document;
    // No whitespace conversion is asked for, so tabs and line breaks in a value's data come back
    // unchanged.
    const pugi::xml_parse_result result = document.load_buffer(
        text.data(), text.size(), pugi::parse_escapes | pugi::parse_declaration, pugi::encoding_utf8);
    std::string reason;
    if (!result) {
        const size_t end = std::min(text.size(), static_cast<size_t>(std::max<ptrdiff_t>(result.offset, 0)));
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(end), '\n');
        reason = std::string(result.description()) + " at line " + std::to_string(line);
    } else {
        pugi::xml_node root = document.document_element();
        if (std::strcmp(root.name(), "registry") != 0) {
            reason = "the root element is not <registry>";
        } else {
            // Collected apart, so a fault in a later root does not leave earlier ones in store.
            RegistryKey roots;
            for (pugi::xml_node child : root.children()) {
                if (child.type() == pugi::node_pcdata &&
                    std::strspn(child.value(), " \t\r\n") != std::strlen(child.value())) {
                    reason = "text inside <registry>";
                    break;
                }
                if (child.type() != pugi::node_element) {
                    continue;
                }
                if (std::strcmp(child.name(), "key") != 0) {
                    reason = std::string("unknown element '") + child.name() + "'";
                    break;
                }
                RegistryKey sub;
                if (!ParseKey(child, sub, 1, reason)) {
                    break;
                }
                const auto known = std::find_if(std::begin(kRoots), std::end(kRoots),
                                                [&](const char* name) { return sub.name == name; });
                if (known == std::end(kRoots)) {
                    reason = "'" + sub.name + "' is not a root key";
                    break;
                }
                if (FindChild(roots, sub.name) != nullptr) {
                    reason = "root '" + sub.name + "' twice";
                    break;
                }
                roots.keys.push_back(std::move(sub));
            }
            if (reason.empty()) {
                store.keys = std::move(roots.keys);
                return true;
            }
        }
    }
    for (char& c : reason) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    // LoadStore cuts this prefix off at the first ": ", so the two must change together.
    error = "registry.xml: " + reason;
    store = RegistryKey{};
    return false;
}

std::string RegistryStorePath()
{
    return (std::filesystem::path(InstallationSettings::Directory()) / "registry.xml").string();
}

} // namespace Win32Platform

using namespace Win32Platform;

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    (void)ulOptions;
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *phkResult = nullptr;
    OpenKey opened;
    // needed is 0, so opening a subkey asks no access of the handle it starts from. The lambda
    // keeps the root and full path, which the new handle will stand for.
    const LSTATUS status = Inspect(hKey, lpSubKey, 0, [&](RegistryKey&, const OpenKey& key) -> LSTATUS {
        opened = key;
        return ERROR_SUCCESS;
    });
    if (status == ERROR_SUCCESS) {
        // opened still carries the access of the handle it came from; the new handle gets what was
        // asked for, and Begin holds later calls to it.
        opened.access = samDesired;
        *phkResult = NewHandle(std::move(opened));
    }
    return status;
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    (void)Reserved;
    (void)lpClass;
    (void)dwOptions;
    (void)lpSecurityAttributes;
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *phkResult = nullptr;
    OpenKey opened;
    bool created = false;
    // The right to create is asked for just when a subkey is named; without one the call opens the
    // handle's own key again.
    const REGSAM needed = lpSubKey != nullptr && *lpSubKey != '\0' ? KEY_CREATE_SUB_KEY : 0;
    const LSTATUS status = Update(
        hKey, lpSubKey, needed, true,
        [&](RegistryKey&, const OpenKey& key, RegistryKey&, bool&) -> LSTATUS {
            opened = key;
            return ERROR_SUCCESS;
        },
        &created);
    // A new key has been saved by now: a failed save returns its error here and hands out no
    // handle.
    if (status == ERROR_SUCCESS) {
        opened.access = samDesired;
        *phkResult = NewHandle(std::move(opened));
        if (lpdwDisposition != nullptr) {
            *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        }
    }
    return status;
}

LSTATUS RegCloseKey(HKEY hKey)
{
    size_t root = 0;
    // Predefined handles stay usable, so closing one succeeds without effect.
    if (RootIndex(hKey, root)) {
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    return g_open.erase(hKey) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    (void)Reserved;
    if (dwType != REG_SZ && dwType != REG_EXPAND_SZ) {
        return ERROR_NOT_SUPPORTED;
    }
    if (lpData == nullptr && cbData != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    const auto* text = reinterpret_cast<const char*>(lpData);
    // Ends at the first zero byte or after cbData bytes, so text without a terminator is not read
    // past its end. The bytes a, b, 0, c with cbData 4 store "ab".
    const std::string data = text == nullptr ? std::string() : std::string(text, ::strnlen(text, cbData));
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    return Update(hKey, nullptr, KEY_SET_VALUE, false,
                  [&](RegistryKey&, const OpenKey&, RegistryKey& key, bool& changed) -> LSTATUS {
                      // An existing value keeps its place and the stored spelling of its name.
                      if (std::string* value = FindValue(key, name)) {
                          *value = data;
                      } else {
                          key.values.emplace_back(name, data);
                      }
                      changed = true;
                      return ERROR_SUCCESS;
                  });
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    (void)lpReserved;
    if (lpData != nullptr && lpcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    return Inspect(hKey, nullptr, KEY_QUERY_VALUE, [&](RegistryKey& key, const OpenKey&) -> LSTATUS {
        const std::string* value = FindValue(key, name);
        if (value == nullptr) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (lpType != nullptr) {
            *lpType = REG_SZ;
        }
        const DWORD needed = static_cast<DWORD>(value->size() + 1);
        // Without a size pointer the call just tells whether the value exists, and its type.
        if (lpcbData == nullptr) {
            return ERROR_SUCCESS;
        }
        // The caller's size is read before the needed one overwrites it. "abc" needs 4: a size of
        // 3 gives ERROR_MORE_DATA and leaves 4 in the size for a second try.
        const DWORD room = *lpcbData;
        *lpcbData = needed;
        if (lpData == nullptr) {
            return ERROR_SUCCESS;
        }
        if (room < needed) {
            return ERROR_MORE_DATA;
        }
        std::memcpy(lpData, value->c_str(), needed);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    return Update(hKey, nullptr, KEY_SET_VALUE, false,
                  [&](RegistryKey&, const OpenKey&, RegistryKey& key, bool& changed) -> LSTATUS {
                      const auto it = std::find_if(key.values.begin(), key.values.end(),
                                                   [&](const auto& value) { return SameName(value.first, name); });
                      if (it == key.values.end()) {
                          return ERROR_FILE_NOT_FOUND;
                      }
                      key.values.erase(it);
                      changed = true;
                      return ERROR_SUCCESS;
                  });
}

namespace
{

// Shared by RegDeleteKeyA and RegDeleteTreeA; tree allows a key that has subkeys. Update is run on
// the handle's own key and lpSubKey is split in the lambda, because removing a key needs its
// parent.
LSTATUS DeleteKey(HKEY hKey, LPCSTR lpSubKey, bool tree)
{
    return Update(hKey, nullptr, 0, false,
                  [&](RegistryKey& store, const OpenKey& key, RegistryKey&, bool& changed) -> LSTATUS {
                      std::vector<std::string> path = key.path;
                      const LSTATUS split = SplitPath(lpSubKey, path);
                      if (split != ERROR_SUCCESS) {
                          return split;
                      }
                      // The path is empty when a root handle comes without a subkey. A root has no
                      // parent to be removed from, so the tree form empties it and leaves it in
                      // place.
                      if (path.empty()) {
                          if (!tree) {
                              return ERROR_ACCESS_DENIED;
                          }
                          RegistryKey* self = Walk(store, key.root, path, false);
                          if (self != nullptr) {
                              self->keys.clear();
                              self->values.clear();
                              changed = true;
                          }
                          return ERROR_SUCCESS;
                      }
                      const std::string last = path.back();
                      path.pop_back();
                      RegistryKey* parent = Walk(store, key.root, path, false);
                      RegistryKey* target = parent != nullptr ? FindChild(*parent, last) : nullptr;
                      if (target == nullptr) {
                          return ERROR_FILE_NOT_FOUND;
                      }
                      // The plain form refuses a key with subkeys; values do not hold it back and
                      // go with the key.
                      if (!tree && !target->keys.empty()) {
                          return ERROR_ACCESS_DENIED;
                      }
                      // The distance from the start of the vector turns target into an index, so
                      // parent->keys must not change between the lookup and this line.
                      parent->keys.erase(parent->keys.begin() + (target - parent->keys.data()));
                      changed = true;
                      return ERROR_SUCCESS;
                  });
}

} // namespace

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    // An empty name would make DeleteKey aim at the handle's own key.
    if (lpSubKey == nullptr || *lpSubKey == '\0') {
        return ERROR_BAD_PATHNAME;
    }
    return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    return DeleteKey(hKey, lpSubKey, true);
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                      LPDWORD lpcchClass, LPFILETIME lpftLastWriteTime)
{
    (void)lpReserved;
    (void)lpClass;
    (void)lpcchClass;
    (void)lpftLastWriteTime;
    if (lpName == nullptr || lpcchName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return Inspect(hKey, nullptr, KEY_ENUMERATE_SUB_KEYS, [&](RegistryKey& key, const OpenKey&) -> LSTATUS {
        // The index is a position in stored order, and each call loads the store afresh. Deleting
        // a key moves the later ones down by one, so a caller that deletes while counting up would
        // skip a key.
        if (dwIndex >= key.keys.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        const std::string& name = key.keys[dwIndex].name;
        // The terminator needs room too: "App" wants a size of at least 4 and returns 3. On
        // ERROR_MORE_DATA the size is left as it was.
        if (*lpcchName <= name.size()) {
            return ERROR_MORE_DATA;
        }
        std::memcpy(lpName, name.c_str(), name.size() + 1);
        *lpcchName = static_cast<DWORD>(name.size());
        return ERROR_SUCCESS;
    });
}
