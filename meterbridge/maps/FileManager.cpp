/*
 * Finds a device's tree and map files through the database and two translator directories, and
 * loads them, each merged with an optional extension file. A load first tries the result kept from
 * last time; failing that, it gets the file name from the device table, checks both files for
 * changes, rereads them if needed and keeps the outcome. The device table, the file checks and the
 * loaded objects sit in one process-wide State, split among several locks. The remaining functions
 * merge an extension's objects into a tree or run the map reader on a thread of its own.
 */
#include "meterbridge/maps/FileManager.h"

#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>

#include <ado.h>
#include <com.h>
#include <suite.h>
#include <windows.h>

#include "kyr/objects/KYRReg.h"
#include "meterbridge/maps/MapFile.h"
#include "meterbridge/maps/XMLKYRTree.h"
#include "network/NOM.h"
#include "suite/Directories.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/TimeConversion.h"

namespace
{

// QueryDeviceFiles reads the columns by position, so their order must match there. The joins are
// inner: a device without a type or translator yields no row. Only the column is upper-cased here,
// because SetDllName has already upper-cased the value it is compared with.
constexpr const char* kDeviceFileQuery =
    "SELECT Device.ID,COALESCE(TreeFile,''),COALESCE(MapFile,''),DeviceType.Package,DeviceType.Version FROM Device "
    "JOIN DeviceType ON Device.DeviceTypeID=DeviceType.ID JOIN Translator ON "
    "Translator.ID=DeviceType.TranslatorID AND UPPER(Translator.DLL)=?";

QOString Decimal(uint32_t value)
{
    return QOString(std::to_string(value));
}

struct TreeFileEntry
{
    FileCheck check;
    IRefPtr<TranslationTree> tree;
};

// What was said of a file's failure: its cause once, its retry line at most once a
// minute.
struct FailureNote
{
    bool causeSaid = false;
    bool retrySaid = false;
    uint32_t retrySaidAt = 0;
};

constexpr uint32_t kRetryLineInterval = 60000;

// Call with the lock of the note's kind held. A quiet call leaves retrySaidAt alone, so a file
// asked for constantly still gets its line again: said at tick 1000, it is quiet at 30000, but at
// 61000 the difference is 60000, no longer below the interval.
RepeatedFailure Repeated(FailureNote& note, const QOString& text)
{
    const uint32_t now = GetTickCount();
    // retrySaid is tested because 0 is a valid tick. The unsigned difference stays right when the
    // tick count wraps: 0x10 minus 0xFFFFFFF0 is 32.
    const bool quiet = note.retrySaid && now - note.retrySaidAt < kRetryLineInterval;
    if (!quiet) {
        note.retrySaid = true;
        note.retrySaidAt = now;
    }
    return RepeatedFailure(text, quiet);
}

// What a device's tree or map loaded to, with the generation it was seen in and when
// the table and the two files were last looked at.
template <class T>
struct KeptLoad
{
    uint64_t generation = 0;
    // In the order table, main file, extension.
    uint32_t looked[3] = {};
    IRefPtr<T> loaded;
};

// Process-wide; lives until exit.
struct State
{
    // Locks nest one way only: directoryLock and keptLock may be taken inside treeLock or mapLock,
    // and dllNameLock inside mapLock or deviceFileLock. None of those inner three is held while
    // another lock of State is taken; keep it so, or two loads could block each other.
    CriticalSectionDR dllNameLock;
    QOString dllName;
    CriticalSectionDR directoryLock;
    QOString directories[2];
    CriticalSectionDR deviceFileLock;
    bool haveTable = false;
    std::unordered_map<int32_t, DeviceFiles> deviceFiles;
    // The checked names made from the table's rows, by device ID times two plus one
    // for the tree; they go with the table.
    std::unordered_map<uint64_t, QOString> deviceFileNames;
    uint32_t lastLoad = 0;
    // Tells one filling of the table from the next; GetDeviceFileName compares it before it stores
    // a name.
    uint32_t queries = 0;
    CriticalSectionDR treeLock;
    std::unordered_map<QOString, TreeFileEntry> treeFiles;
    CriticalSectionDR mapLock;
    std::unordered_map<QOString, TreeFileEntry> mapFiles; // a map in a tree's shape
    // The loaded maps themselves; the entries of mapFiles serve only for their checks, and their
    // tree stays empty.
    std::unordered_map<QOString, IRefPtr<TranslationMap>> maps;
    // Under the lock of their kind.
    std::unordered_map<QOString, FailureNote> treeNotes;
    std::unordered_map<QOString, FailureNote> mapNotes;
    // Moves on with every look at the device table or at a file on disk: while it
    // stands and no look is due, a device's files load to what they loaded to last.
    std::atomic<uint64_t> generation{1};
    CriticalSectionDR keptLock;
    std::unordered_map<uint64_t, KeptLoad<TranslationTree>> keptTrees;
    std::unordered_map<uint64_t, KeptLoad<TranslationMap>> keptMaps;
};

State& TheState()
{
    // Never deleted, so no destructor runs at exit while another thread may still be using the
    // tables.
    static State* state = new State;
    return *state;
}

uint32_t RefreshInterval()
{
    return NOM::Instance()->RefreshIntervalMs();
}

QOString Text(const _variant_t& value)
{
    // Converting a VT_NULL variant to _bstr_t throws, and Package and Version come from the query
    // without COALESCE.
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) {
        return QOString();
    }
    const _bstr_t text = value;
    return QOString(std::string_view(static_cast<const char*>(text), text.length()));
}

// Splits at either separator and joins with "/"; false for anything that could name a
// place outside the directory or that no file could have.
bool SafeRelativeName(const QOString& text, QOString& joined)
{
    const std::string_view view = text.View();
    std::string out;
    size_t start = 0;
    // The bound is inclusive so that an empty last part is seen: "a/" gives "a", then an empty
    // part at start 2, and is refused, as is an empty text. "a\b/c" passes and becomes "a/b/c".
    while (start <= view.size()) {
        size_t end = view.find_first_of("\\/", start);
        if (end == std::string_view::npos) {
            end = view.size();
        }
        const std::string_view part = view.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        for (char c : part) {
            const auto byte = static_cast<unsigned char>(c);
            // A colon could bring in a drive letter or an alternate stream of a file.
            if (byte < 0x20 || byte == 0x7F || c == ':') {
                return false;
            }
        }
        if (!out.empty()) {
            out += '/';
        }
        out += part;
        start = end + 1;
    }
    joined = QOString(out);
    return true;
}

QOString Component(uint32_t deviceId, const char* field, const QOString& value)
{
    QOString safe;
    if (!SafeRelativeName(value, safe)) {
        throw QOXmsg("Invalid " + QOString(field) + " for device with ID = " + Decimal(deviceId) + ".");
    }
    return safe;
}

HANDLE OpenForReading(const QOString& path)
{
    // Sharing for writing lets the file open while another program has it open to write; without
    // it the call would fail and the file would pass for missing.
    return CreateFileA(path.Data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

double SecondsOf(uint64_t writeTime)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(writeTime);
    time.dwHighDateTime = static_cast<DWORD>(writeTime >> 32);
    return SecondsFromFileTime(time);
}

void Moved()
{
    // Called before the look itself, so a kept result stops matching before anything it was made
    // from is updated.
    TheState().generation.fetch_add(1, std::memory_order_acq_rel);
}

uint32_t TableLoadTick()
{
    State& state = TheState();
    CriticalSectionDR::Acquire guard(state.deviceFileLock);
    return state.lastLoad;
}

// True with the kept object when loading again would look at nothing and so return it.
template <class T>
bool TakeKept(std::unordered_map<uint64_t, KeptLoad<T>>& kept, uint32_t deviceId, IRefPtr<T>& out)
{
    State& state = TheState();
    // If another thread keeps a newer entry after this line, its tick lies ahead of now, the
    // unsigned difference becomes huge and a full load follows, which costs only time.
    const uint32_t now = GetTickCount();
    KeptLoad<T> entry;
    {
        CriticalSectionDR::Acquire guard(state.keptLock);
        const auto found = kept.find(deviceId);
        if (found == kept.end() || found->second.generation != state.generation.load(std::memory_order_acquire)) {
            return false;
        }
        // Copied together with its reference, so another thread may replace or clear the entry
        // once the lock is released.
        entry = found->second;
    }
    const uint32_t interval = RefreshInterval();
    // The limit matches CheckDeviceFile and QueryDeviceFiles: at exactly the interval a look still
    // counts, and a single overdue one of the three forces a full load.
    for (uint32_t tick : entry.looked) {
        if (now - tick > interval) {
            return false;
        }
    }
    out = std::move(entry.loaded);
    return true;
}

// generation: as read before the load looked at anything.
template <class T>
void Keep(std::unordered_map<uint64_t, KeptLoad<T>>& kept, uint32_t deviceId, uint64_t generation, uint32_t table,
          const FileCheck& file, const FileCheck& extension, const IRefPtr<T>& loaded)
{
    // A required file not found is looked for on every call.
    if (file.directory.IsEmpty()) {
        return;
    }
    State& state = TheState();
    CriticalSectionDR::Acquire guard(state.keptLock);
    KeptLoad<T>& entry = kept[deviceId];
    // If the load itself looked at something, this value is already behind and the entry cannot be
    // taken. Say it starts at 5 and checking both files moves the count to 7: the entry holds 5,
    // so the next call loads in full. With no look due, that call keeps 7, and the one after it
    // takes the entry.
    entry.generation = generation;
    entry.looked[0] = table;
    entry.looked[1] = file.lastCheck;
    entry.looked[2] = extension.lastCheck;
    entry.loaded = loaded;
}

} // namespace

void SetDllName(const QOString& name)
{
    State& state = TheState();
    CriticalSectionDR::Acquire guard(state.dllNameLock);
    state.dllName = name;
    state.dllName.ToUpper();
}

QOString GetDllName()
{
    State& state = TheState();
    CriticalSectionDR::Acquire guard(state.dllNameLock);
    return state.dllName;
}

QOString FileManager::GetTranslatorDirectory(bool first)
{
    IDirectoriesPtr directories;
    const HRESULT hr = directories.CreateInstance(CLSID_Directories);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    const _bstr_t answer = directories->GetTranslatorDirectory(first ? VARIANT_TRUE : VARIANT_FALSE);
    QOString text(std::string_view(static_cast<const char*>(answer), answer.length()));
    // Must precede the look at the last character, which an empty text does not have.
    if (text.IsEmpty()) {
        throw QOXmsg("Invalid translator directory");
    }
    const char last = text[text.Length() - 1];
    // Paths are joined with "/" later, so one trailing separator goes: "D:\maps\" becomes
    // "D:\maps".
    if (last == '\\' || last == '/') {
        text = text.SubString(0, text.Length() - 1);
    }
    return text;
}

QOString FileManager::TranslatorDirectory(bool first)
{
    State& state = TheState();
    CriticalSectionDR::Acquire guard(state.directoryLock);
    QOString& cached = state.directories[first ? 0 : 1];
    // Empty means not asked for yet. If GetTranslatorDirectory throws, it stays empty and the next
    // call asks again; once filled, it stands until ResetForTesting.
    if (cached.IsEmpty()) {
        cached = GetTranslatorDirectory(first);
    }
    return cached;
}

// Any failure to open counts as absent, a denied access as much as a missing file.
bool FileManager::FileExists(const QOString& directory, const QOString& name)
{
    HANDLE file = OpenForReading(directory + "/" + name);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(file);
    return true;
}

// Updates check only on a difference. The directory counts as much as the time: the same file
// found in the other folder is a change, and so is a first find, when check.directory is still
// empty.
bool FileManager::CheckFileChanged(const QOString& directory, const QOString& name, FileCheck& check)
{
    HANDLE file = OpenForReading(directory + "/" + name);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILETIME written{};
    uint64_t writeTime = 0;
    if (GetFileTime(file, nullptr, nullptr, &written)) {
        writeTime = (uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    }
    CloseHandle(file);
    const bool changed = check.directory != directory || check.writeTime != writeTime;
    if (changed) {
        check.directory = directory;
        check.writeTime = writeTime;
    }
    return changed;
}

// True tells the caller to load again: the file is new, changed, found in the other folder or
// gone. A file that stays missing gives false, so the caller has to look at check.directory as
// well.
bool FileManager::CheckDeviceFile(const QOString& name, FileCheck& check, bool optional)
{
    const uint32_t now = GetTickCount();
    if (check.checked && (!check.directory.IsEmpty() || optional) && now - check.lastCheck <= RefreshInterval()) {
        return false;
    }
    Moved();
    // Set whether or not the search finds anything, so a missing optional file is also left alone
    // for an interval.
    check.lastCheck = now;
    check.checked = true;
    // The first folder wins: a copy put there later replaces one found in the second, and
    // CheckFileChanged reports it because the directory differs.
    for (bool first : {true, false}) {
        const QOString directory = TranslatorDirectory(first);
        if (FileExists(directory, name)) {
            return CheckFileChanged(directory, name, check);
        }
    }
    // Must be read before the reset empties it.
    const bool disappeared = !check.directory.IsEmpty();
    ResetFileCheck(check);
    return disappeared;
}

// Leaves checked and lastCheck alone: they record the look, not the find, and CheckDeviceFile
// needs them to hold back the next look for a missing optional file.
void FileManager::ResetFileCheck(FileCheck& check)
{
    check.directory = QOString();
    check.writeTime = 0;
}

void FileManager::QueryDeviceFiles(bool force)
{
    State& state = TheState();
    CriticalSectionDR::Acquire guard(state.deviceFileLock);
    if (state.haveTable && !force && GetTickCount() - state.lastLoad <= RefreshInterval()) {
        return;
    }
    Moved();
    // Only a row sets this again, so when the recordset fails to open or has no rows, the next
    // call queries once more instead of relying on an empty table.
    state.haveTable = false;
    state.deviceFiles.clear();
    state.deviceFileNames.clear();
    ++state.queries;
    _RecordsetPtr rows = NOM::Instance()->OpenRecordset(kDeviceFileQuery, {GetDllName()});
    while (!rows->GetEndOfFile()) {
        FieldsPtr fields = rows->GetFields();
        const auto id = static_cast<int32_t>(static_cast<long>(fields->GetItem(0L)->GetValue()));
        DeviceFiles files;
        files.TreeFile = Text(fields->GetItem(1L)->GetValue());
        files.MapFile = Text(fields->GetItem(2L)->GetValue());
        files.Package = Text(fields->GetItem(3L)->GetValue());
        files.Version = Text(fields->GetItem(4L)->GetValue());
        state.deviceFiles[id] = files;
        state.haveTable = true;
        rows->MoveNext();
    }
    state.lastLoad = GetTickCount();
}

namespace
{
QOString MakeDeviceFileName(uint32_t deviceId, bool tree, const DeviceFiles& files);
} // namespace

QOString FileManager::GetDeviceFileName(uint32_t deviceId, bool tree)
{
    State& state = TheState();
    // 64 bits keep the doubling from overflowing. Device 7 has key 14 for its map and 15 for its
    // tree.
    const uint64_t key = uint64_t(deviceId) * 2 + (tree ? 1 : 0);
    DeviceFiles files;
    uint32_t table = 0;
    {
        CriticalSectionDR::Acquire guard(state.deviceFileLock);
        // Enters deviceFileLock again on the same thread, so that lock has to be re-entrant.
        // Holding it here keeps the table unchanged until the row is copied.
        QueryDeviceFiles(false);
        auto found = state.deviceFiles.find(int32_t(deviceId));
        if (found == state.deviceFiles.end()) {
            // Finds a device added since the last query without waiting for the interval; an ID
            // the database does not know costs a query on every call. The query clears the map,
            // which is why found is looked up again.
            QueryDeviceFiles(true);
            found = state.deviceFiles.find(int32_t(deviceId));
        }
        if (found == state.deviceFiles.end()) {
            return QOString();
        }
        const auto named = state.deviceFileNames.find(key);
        if (named != state.deviceFileNames.end()) {
            return named->second;
        }
        files = found->second;
        table = state.queries;
    }
    const QOString name = MakeDeviceFileName(deviceId, tree, files);
    CriticalSectionDR::Acquire guard(state.deviceFileLock);
    // If another thread has queried meanwhile, the name comes from rows that have been replaced,
    // so it is returned but not stored.
    if (state.queries == table) {
        state.deviceFileNames[key] = name;
    }
    return name;
}

namespace
{

// A name that is not safe throws every time it is asked for, so it is never kept.
QOString MakeDeviceFileName(uint32_t deviceId, bool tree, const DeviceFiles& files)
{
    const QOString& file = tree ? files.TreeFile : files.MapFile;
    if (file.IsEmpty()) {
        return QOString();
    }
    QOString name = Component(deviceId, tree ? "TreeFile" : "MapFile", file);
    // The name grows from the back: file "a\b.xml", Version "2" and Package "P" give
    // "P/2/a/b.xml". An empty Version or Package just leaves its folder out.
    if (!files.Version.IsEmpty()) {
        name = Component(deviceId, "Version", files.Version) + "/" + name;
    }
    if (!files.Package.IsEmpty()) {
        name = Component(deviceId, "Package", files.Package) + "/" + name;
    }
    return name;
}

} // namespace

QOString FileManager::GetExtensionFileName(uint32_t deviceId, bool tree)
{
    const QOString name = GetDeviceFileName(deviceId, tree);
    // The prefix goes before the whole path, not before the last part: "P/2/b.xml" has its
    // extension at "ext_P/2/b.xml".
    return name.IsEmpty() ? name : QOString(kExtensionPrefix) + name;
}

QOString FileManager::JoinPath(const FileCheck& check, const QOString& name)
{
    return check.directory + "/" + name;
}

// Narrows whatever the parser throws to QOXmsg, so callers have one type to expect from a failed
// parse, and puts the raw list it returns into a RefPtr.
RefPtr<ObjList> FileManager::ReadTreeFile(const QOString& path)
{
    ObjList* list = nullptr;
    try {
        list = LoadXMLKYRTree(path);
    } catch (const QOXmsg& e) {
        throw QOXmsg("Could not parse tree file '" + path + "'. Reason: " + e.Text());
    } catch (...) {
        throw QOXmsg("Could not parse tree file '" + path + "'");
    }
    if (list == nullptr) {
        throw QOXmsg("File does not exist or was not well-formed.");
    }
    return RefPtr<ObjList>(list);
}

// The file name is settled before treeLock is taken, so the database is not queried with that lock
// held.
IRefPtr<TranslationTree> FileManager::LoadDeviceTree(uint32_t deviceId)
{
    State& state = TheState();
    IRefPtr<TranslationTree> kept;
    if (TakeKept(state.keptTrees, deviceId, kept)) {
        return kept;
    }
    // Read before GetDeviceFileName, which may query the table: a look made during this load must
    // leave the kept entry behind.
    const uint64_t generation = state.generation.load(std::memory_order_acquire);
    const QOString name = GetDeviceFileName(deviceId, true);
    if (name.IsEmpty()) {
        throw QOXmsg("Could not find tree filename for device with ID = " + Decimal(deviceId) +
                     ". The device might have been removed from the network configuration.");
    }
    const QOString ext = GetExtensionFileName(deviceId, true);
    const uint32_t table = TableLoadTick();
    CriticalSectionDR::Acquire guard(state.treeLock);
    // Adding the extension's entry may rehash the map, but references to unordered_map elements
    // survive that.
    TreeFileEntry& entry = state.treeFiles[name];
    TreeFileEntry& extension = state.treeFiles[ext];
    // Both checks run before either result is tested. Joined in one condition, a changed tree
    // would skip the extension's check and leave its directory and time out of date.
    const bool treeChanged = CheckDeviceFile(name, entry.check, false);
    const bool extensionChanged = CheckDeviceFile(ext, extension.check, true);
    FailureNote& note = state.treeNotes[name];
    if (treeChanged || extensionChanged) {
        // A failure from here on is its own cause, said in full.
        note = FailureNote{};
        // Dropped before reading: after a throw below there is no tree, while the checks already
        // remember these files, so later calls repeat the failure until one of them changes.
        entry.tree.Reset();
        // A file no longer found is not looked for outside the translator directories.
        if (entry.check.directory.IsEmpty()) {
            throw QOXmsg("File does not exist or was not well-formed.");
        }
        // Both files are read again even if only one changed, because merging alters the list in
        // place and cannot be undone.
        RefPtr<ObjList> objects = ReadTreeFile(JoinPath(entry.check, name));
        double fileTime = SecondsOf(entry.check.writeTime);
        if (!extension.check.directory.IsEmpty()) {
            const QOString path = JoinPath(extension.check, ext);
            RefPtr<ObjList> extra = ReadTreeFile(path);
            CombineTrees(path, objects.Get(), extra.Get());
            if (extension.check.writeTime > entry.check.writeTime) {
                fileTime = SecondsOf(extension.check.writeTime);
            }
        }
        objects->Reserve(objects->Entries());
        IRefPtr<TranslationTree> tree(new TranslationTree(objects));
        tree->SetFileTime(fileTime);
        entry.tree = tree;
    }
    // Reached without a tree when an earlier load failed or the file was never found, and nothing
    // has changed since.
    if (!entry.tree) {
        throw Repeated(note, "File '" + name + "' does not exist or does not contain a valid KYR tree.");
    }
    Keep(state.keptTrees, deviceId, generation, table, entry.check, extension.check, entry.tree);
    return entry.tree;
}

// A refusal halfway leaves recipient partly merged, so the caller must discard it. LoadDeviceTree
// merges into a freshly read list that it has not yet stored.
void FileManager::CombineTrees(const QOString& donorName, ObjList* recipient, ObjList* donor)
{
    if (recipient == nullptr || donor == nullptr) {
        throw QOXmsg("FileManager: Invalid tree references passed to CombineTrees.");
    }
    for (const auto& [handle, object] : *donor) {
        MergeTreeObject(donorName, *recipient, *object);
    }
}

// An object with a new handle is cloned in. A known handle is accepted only for a module that
// agrees in class and parent, and then only its setups and outputs take in the donor's handles;
// the rest stays as the recipient has it.
void FileManager::MergeTreeObject(const QOString& donorName, ObjList& recipient, const KYRObj& object)
{
    KYRObj* present = recipient.Find(object.handle);
    if (present == nullptr) {
        KYRObj* copy = object.Clone();
        recipient.Insert(object.handle, copy);
        // The clone must belong to the recipient, since LoadDeviceTree lets go of the donor list
        // right after merging.
        copy->objectList = &recipient;
        return;
    }
    const QOString handle = Decimal(object.handle);
    const QOString suffix = ". Donor tree: " + donorName;
    // Registers can only be added: even an identical one under a known handle is refused.
    if (dynamic_cast<const RegisterObj*>(&object) != nullptr) {
        throw QOXmsg("FileManager: Extension donor tree contains handle (" + handle + ") already in recipient tree" +
                     suffix);
    }
    if (object.classId != present->classId) {
        throw QOXmsg("FileManager: Extension donor tree object (" + handle + ") not the same type as recipient" +
                     suffix);
    }
    if (object.parent != present->parent) {
        throw QOXmsg("FileManager: Extension donor tree object (" + handle +
                     ") does not have the same parent as recipient" + suffix);
    }
    const auto* donorModule = dynamic_cast<const ModuleObj*>(&object);
    auto* module = dynamic_cast<ModuleObj*>(present);
    if (donorModule == nullptr || module == nullptr) {
        throw QOXmsg("FileManager: Extension donor tree object (" + handle + ") or recipient invalid class" + suffix);
    }
    // The new list is complete before the assignment frees the old one, which is the first
    // argument. Outputs {1,2} with a donor's {2,3} become {1,2,3}.
    module->setups = MergeHandleLists(module->setups.get(), donorModule->setups.get());
    module->outputs = MergeHandleLists(module->outputs.get(), donorModule->outputs.get());
}

// Repeats within a stay, those in b go: {5,5,7} and {7,9,9} give {5,5,7,9}. Order is kept, and
// each handle of b is compared with everything merged so far.
std::unique_ptr<std::vector<uint32_t>> FileManager::MergeHandleLists(const std::vector<uint32_t>* a,
                                                                     const std::vector<uint32_t>* b)
{
    auto merged = std::make_unique<std::vector<uint32_t>>();
    auto add = [&](const std::vector<uint32_t>* list, bool unique) {
        if (list == nullptr) {
            return;
        }
        for (uint32_t handle : *list) {
            bool present = false;
            if (unique) {
                for (uint32_t listed : *merged) {
                    present = present || listed == handle;
                }
            }
            if (!present) {
                merged->push_back(handle);
            }
        }
    };
    add(a, false);
    add(b, true);
    if (merged->empty()) {
        return nullptr;
    }
    return merged;
}

// Each lock is released before the next is taken, so this cannot block against a load that nests
// them.
void FileManager::ResetForTesting()
{
    State& state = TheState();
    {
        CriticalSectionDR::Acquire guard(state.directoryLock);
        state.directories[0] = QOString();
        state.directories[1] = QOString();
    }
    {
        CriticalSectionDR::Acquire guard(state.deviceFileLock);
        state.haveTable = false;
        state.deviceFiles.clear();
        state.deviceFileNames.clear();
        state.lastLoad = 0;
        state.queries = 0;
    }
    {
        CriticalSectionDR::Acquire guard(state.treeLock);
        state.treeFiles.clear();
    }
    {
        CriticalSectionDR::Acquire guard(state.mapLock);
        state.mapFiles.clear();
        state.maps.clear();
    }
    // Comes before the kept results are cleared: a load still under way may keep its result
    // afterwards, but with the older generation, which TakeKept refuses.
    Moved();
    CriticalSectionDR::Acquire guard(state.keptLock);
    state.keptTrees.clear();
    state.keptMaps.clear();
}

uint32_t FileManager::QueriesForTesting()
{
    State& state = TheState();
    CriticalSectionDR::Acquire guard(state.deviceFileLock);
    return state.queries;
}

namespace
{

std::atomic<uint32_t> g_loaderThreads{0};

} // namespace

RepeatedFailure::~RepeatedFailure() = default;

XMLLoaderWorkaround::XMLLoaderWorkaround() = default;
XMLLoaderWorkaround::~XMLLoaderWorkaround() = default;

// The join makes the thread's writes to failed_, error_ and result_ visible here without a lock.
// failed_ is never cleared, so each file needs a new object, as in LoadDeviceMap.
IRefPtr<TranslationMap> XMLLoaderWorkaround::Load(const QOString& path)
{
    path_ = path;
    ++g_loaderThreads;
    std::thread loader([this] { Main(); });
    loader.join();
    if (failed_) {
        throw QOXmsg(error_);
    }
    return result_;
}

// An exception leaving a std::thread's function ends the process, so each one is caught here and
// passed on through failed_ and error_.
void XMLLoaderWorkaround::Main()
{
    // COM apartments are entered per thread. Both catch blocks fall through to CoUninitialize, so
    // a failed read leaves the apartment too.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    try {
        result_ = ReadMapFile(path_);
    } catch (const QOXmsg& e) {
        failed_ = true;
        error_ = e.Text();
    } catch (...) {
        failed_ = true;
        error_ = "Unknown exception";
    }
    CoUninitialize();
}

uint32_t XMLLoaderWorkaround::ThreadsStartedForTesting()
{
    return g_loaderThreads.load();
}

// Follows the course of LoadDeviceTree but tells a first failure from a repeated one. For a file
// never found, the first call throws the cause, the second a RepeatedFailure that is not quiet,
// and further calls within the minute quiet ones.
IRefPtr<TranslationMap> FileManager::LoadDeviceMap(uint32_t deviceId)
{
    State& state = TheState();
    IRefPtr<TranslationMap> kept;
    if (TakeKept(state.keptMaps, deviceId, kept)) {
        return kept;
    }
    const uint64_t generation = state.generation.load(std::memory_order_acquire);
    const QOString name = GetDeviceFileName(deviceId, false);
    const QOString ext = GetExtensionFileName(deviceId, false);
    const uint32_t table = TableLoadTick();
    CriticalSectionDR::Acquire guard(state.mapLock);
    auto retry = [&name] {
        return QOXmsg("Translator map file '" + name + "' not loaded due to previous error. Will retry.");
    };
    // No name is never found: nothing on disk is looked at.
    if (name.IsEmpty()) {
        // Leaves before the lookups below, which would create entries under an empty name.
        throw retry();
    }
    FileCheck& check = state.mapFiles[name].check;
    FileCheck& extensionCheck = state.mapFiles[ext].check;
    IRefPtr<TranslationMap>& held = state.maps[name];
    FailureNote& note = state.mapNotes[name];
    const bool changed = CheckDeviceFile(name, check, false);
    const bool extensionChanged = CheckDeviceFile(ext, extensionCheck, true);
    if (!changed && !extensionChanged) {
        if (!held) {
            // A file never found has no earlier error to refer to: its cause first.
            if (!note.causeSaid && check.directory.IsEmpty()) {
                note.causeSaid = true;
                throw QOXmsg("Cannot find translator map file '" + name + "'");
            }
            throw Repeated(note, retry().Text());
        }
        Keep(state.keptMaps, deviceId, generation, table, check, extensionCheck, held);
        return held;
    }
    held.Reset();
    note = FailureNote{};
    // Whatever is thrown from here on is the cause itself, so later calls go straight to the
    // repeated line.
    note.causeSaid = true;
    if (check.directory.IsEmpty()) {
        throw QOXmsg("Cannot find translator map file '" + name + "'");
    }
    // This thread waits for the loader with mapLock held, so nothing that runs on the loader
    // thread may ask for that lock, or both would wait forever.
    IRefPtr<TranslationMap> map = XMLLoaderWorkaround().Load(JoinPath(check, name));
    uint64_t newest = check.writeTime;
    if (!extensionCheck.directory.IsEmpty()) {
        const QOString path = JoinPath(extensionCheck, ext);
        IRefPtr<TranslationMap> extension = XMLLoaderWorkaround().Load(path);
        CombineModbusMaps(map, extension, path);
        newest = std::max(newest, extensionCheck.writeTime);
    }
    map->SetName(GetDllName());
    map->fileTime = SecondsOf(newest);
    // Stored only after reading and merging have succeeded; a throw above leaves held empty, never
    // half merged.
    held = map;
    Keep(state.keptMaps, deviceId, generation, table, check, extensionCheck, held);
    return map;
}

void FileManager::CombineModbusMaps(const IRefPtr<TranslationMap>& map, const IRefPtr<TranslationMap>& extension,
                                    const QOString& extensionPath)
{
    if (!map || !extension) {
        throw QOXmsg("Bad arguments to FileManager::CombineModbusMaps");
    }
    TranslationMapWriter writer(map);
    map->Combine(extension, extensionPath);
}
