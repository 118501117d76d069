/*
 * Keeps the configuration object tree in a file and runs the thread that saves it and follows
 * directory changes. InitializeKyrSubsystem settles the path, reads the file or starts an empty
 * tree, and installs it; LoadKyrTree then puts the root manager over it. A change is saved by
 * setting the save event, which wakes the subsystem thread to write through SaveKyrTree.
 * StopKyrSubsystem ends that thread first and then makes any last save itself. The subsystem lock
 * guards the file's folder and name, a separate mutex the thread pointer.
 */
#include "ObjectSubsystem.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

#include "ConfigRevision.h"
#include "FeatureManager.h"
#include "HypKyr.h"
#include "KyrSubsystem.h"
#include "LamHooks.h"
#include "LinkageThread.h"
#include "ModuleHelpers.h"
#include "PollPositionThread.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/objects/TreeTextParser.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ReportCaught.h"

namespace
{

struct TreeFiles
{
    QOString folder;
    QOString fileName;
    IRefPtr<RH_KYRSubsystemThread> thread;
    // Guards the thread pointer only; folder and fileName are read and written under
    // KyrSubsystemLock.
    std::mutex threadLock;
};

TreeFiles& Files()
{
    // Never deleted, so StopAtExit can still use it while static objects are being destroyed.
    static TreeFiles* const files = new TreeFiles;
    return *files;
}

// The code is a parameter because building the text here could change the last error. The action
// must end in a blank: "Unable to read " and N1/N1 give Unable to read "N1/N1".
[[noreturn]] void ThrowFileError(const char* action, const QOString& path, DWORD code)
{
    QOString prefix(action);
    prefix += QuotedText(path);
    throw W32Xmsg(prefix, code);
}

// Turns a filesystem error into a Windows code, so both kinds of failure go through
// ThrowFileError. SaveOnce also relies on the not-found result to tell a missing file from a real
// failure.
DWORD CodeOf(const std::error_code& error)
{
    if (error == std::errc::no_such_file_or_directory) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return ERROR_ACCESS_DENIED;
    }
    if (error == std::errc::no_space_on_device) {
        return ERROR_DISK_FULL;
    }
    return ERROR_GEN_FAILURE;
}

void WriteTempFile(const QOString& path, const std::string& text)
{
    // CREATE_ALWAYS empties a temporary file left by an earlier failed save, and the share mode of
    // 0 keeps others from opening it during the write.
    const HANDLE file = CreateFileA(path.Data(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ThrowFileError("Unable to write ", path, GetLastError());
    }
    size_t written = 0;
    while (written < text.size()) {
        DWORD count = 0;
        // At most 1 MiB goes out per call: 2,500,000 bytes take writes of 1,048,576, 1,048,576 and
        // 402,848 when each is written in full. A short write just moves the start of the next.
        const DWORD chunk = DWORD(std::min<size_t>(text.size() - written, 1u << 20));
        // A write that succeeds with no bytes counts as a failure, or the loop would never end.
        if (!WriteFile(file, text.data() + written, chunk, &count, nullptr) || count == 0) {
            // Read before CloseHandle, which may replace the last error.
            const DWORD code = GetLastError();
            CloseHandle(file);
            ThrowFileError("Unable to write ", path, code);
        }
        written += count;
    }
    if (!CloseHandle(file)) {
        ThrowFileError("Unable to write ", path, GetLastError());
    }
}

// One save attempt. The tree is locked before the subsystem lock, and both stay held until the
// files are in place, so neither the tree nor the path changes halfway. KyrTreePath takes the
// subsystem lock again, so that lock must allow re-entry by its owner.
void SaveOnce()
{
    const TimedKyrObjListPtrWithSave tree = KyrSubsystemTree();
    const GuardedKYRObjListPtr guard = tree.Lock();
    const CriticalSectionDR::Acquire hold(KyrSubsystemLock());
    std::ostringstream text;
    SaveObjectTree(*guard.Get(), text);
    const QOString path = KyrTreePath();
    const QOString temporary = KyrTreeTempPath();
    const QOString backup = KyrTreeBackupPath();
    // The whole text is on file under the temporary name before the backup or the tree file is
    // touched; a failure here leaves both as they were.
    WriteTempFile(temporary, text.str());
    std::error_code error;
    std::filesystem::copy_file(path.Data(), backup.Data(), std::filesystem::copy_options::overwrite_existing, error);
    // On the first save there is no tree file to back up, so not-found is no error here.
    if (error && CodeOf(error) != ERROR_FILE_NOT_FOUND) {
        ThrowFileError("Unable to write ", backup, CodeOf(error));
    }
    // A rename never leaves a half-written tree behind, and the temporary file goes with it.
    std::filesystem::rename(temporary.Data(), path.Data(), error);
    if (error && CodeOf(error) != ERROR_FILE_NOT_FOUND) {
        ThrowFileError("Unable to write ", path, CodeOf(error));
    }
}

std::once_flag g_stopRegistered;

void StopAtExit()
{
    StopKyrSubsystem();
}

} // namespace

// Returns the reason for the first problem found, or an empty string for a usable name, which is
// what CheckKyrNodeName tests for.
std::string KyrNodeNameProblem(std::string_view name)
{
    if (name.empty()) {
        return "it is empty";
    }
    if (name == "." || name == "..") {
        // Appended, not concatenated: gcc 12 at -O3 warns falsely on "x" + std::string.
        std::string problem("\"");
        problem.append(name);
        problem += "\" names a folder, not the tree file";
        return problem;
    }
    for (const char c : name) {
        if (c == '/' || c == '\\') {
            return std::string("it holds a \"") + c +
                   "\", which a node name may not: it names the tree file and its folder";
        }
        // Without the unsigned cast a byte such as 0xC3 could be negative, fall below 0x20 and be
        // refused as a control character. A line feed is reported as 0x0A.
        const auto code = static_cast<unsigned char>(c);
        if (code < 0x20 || code == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", unsigned(code));
            return std::string("it holds the control character ") + hex +
                   ", which a node name may not: it names the tree file";
        }
    }
    return {};
}

void CheckKyrNodeName(const QOString& nodeName)
{
    if (!KyrNodeNameProblem(nodeName.View()).empty()) {
        throw QOXmsg("Invalid node name for the object tree file");
    }
}

QOString KyrTreePath()
{
    TreeFiles& files = Files();
    const CriticalSectionDR::Acquire hold(KyrSubsystemLock());
    QOString path = files.folder;
    path += "/";
    path += files.fileName;
    return path;
}

QOString KyrTreeTempPath()
{
    QOString path = KyrTreePath();
    path += ".temp";
    return path;
}

QOString KyrTreeBackupPath()
{
    QOString path = KyrTreePath();
    path += ".backup";
    return path;
}

void InitializeKyrSubsystem(const QOString& nodeName, const QOString& treeFolder, const QOString& treeFileName,
                            const QOString& startupDiagnostics)
{
    // However often the subsystem is initialized, the exit handler is registered once.
    std::call_once(g_stopRegistered, [] { std::atexit(&StopAtExit); });
    StartKyrSubsystemDiagnostics(startupDiagnostics);
    // Comes before the name is used as a path, so a bad name throws before a folder is made or a
    // tree installed.
    CheckKyrNodeName(nodeName);
    {
        const CriticalSectionDR::Acquire hold(KyrSubsystemLock());
        TreeFiles& files = Files();
        // With both settings empty, node N1 keeps its tree in N1/N1, beside N1/N1.temp and
        // N1/N1.backup.
        files.folder = treeFolder.IsEmpty() ? nodeName : treeFolder;
        files.fileName = treeFileName.IsEmpty() ? nodeName : treeFileName;
        // Fails when the folder is already there, so the result does not decide anything; opening
        // the file does.
        CreateDirectoryA(files.folder.Data(), nullptr);
        InstallKyrSubsystemTree(LoadKyrTreeFile(KyrTreePath()), nodeName);
    }
    // Called after the subsystem lock is released: LoadKyrTree locks the tree and may save, and
    // holding the subsystem lock here would reverse the order SaveOnce uses.
    LoadKyrTree();
}

TimedKyrObjListPtrWithSave LoadKyrTreeFile(const QOString& path)
{
    const HANDLE file = CreateFileA(path.Data(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Only a tree that is not there starts afresh: any other failure must not end
        // in an empty tree saved over the real one.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return TimedKyrObjListPtrWithSave(uint32_t(-1), new ObjList);
        }
        ThrowFileError("Unable to read ", path, code);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &count, nullptr)) {
            const DWORD code = GetLastError();
            CloseHandle(file);
            ThrowFileError("Unable to read ", path, code);
        }
        // A successful read of no bytes marks the end of the file.
        if (count == 0) {
            break;
        }
        text.append(buffer, count);
    }
    CloseHandle(file);
    std::istringstream input(text);
    std::unique_ptr<ObjList> list;
    try {
        list = LoadObjectTree(input);
    } catch (const NotQuotable& failure) {
        // As damaged as a syntax error: the start-up names the file for it too.
        throw BadDataFile(kBadDataFileText, failure.Text());
    }
    return TimedKyrObjListPtrWithSave(uint32_t(-1), list.release());
}

QOString CorruptTreeFileText(const QOString& path, const QOString& report)
{
    std::string text = "Corrupt config file " + std::string(path.View());
    if (!report.IsEmpty()) {
        text += ": " + std::string(report.View());
    }
    const std::string backup = std::string(path.View()) + ".backup";
    std::error_code error;
    // The error_code form does not throw: a backup that cannot be examined is reported as absent.
    if (std::filesystem::is_regular_file(backup, error)) {
        text += ". The save before it is in " + backup +
                ", which is not loaded in its place: to start from it, "
                "copy it over the tree file while the server is stopped.";
    } else {
        text += ". There is no backup (" + backup + ") to start from.";
    }
    return QOString(std::string_view(text));
}

void LoadKyrTree()
{
    const TimedKyrObjListPtrWithSave tree = KyrSubsystemTree();
    bool created = false;
    {
        const GuardedKYRObjListPtr guard = tree.Lock();
        if (guard->IsEmpty()) {
            // Handle 2 is the root's fixed place: the lookup below and the one in Cycle use the
            // same number, so they must change together.
            auto* entry = new ManagerObj(2, 2000, 0, QOString("Feature Manager"));
            entry->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
            entry->outputs = std::make_unique<std::vector<uint32_t>>();
            entry->setups = std::make_unique<std::vector<uint32_t>>();
            entry->managedClass = 2000;
            entry->capacity = 4294967295u;
            entry->collectiveState = 1;
            entry->state = true;
            entry->objectList = guard.Get();
            guard->Insert(2, entry);
            created = true;
        }
    }
    const KYRPtr<ManagerObj*> root(2, tree);
    // Reached by a loaded tree that has entries but no root at handle 2; only an empty tree is
    // given a new one.
    if (root.Get() == nullptr) {
        throw QOXmsg("Invalid tree");
    }
    HypKyrReference manager;
    ReferenceCount<HYP_KYR>::Create(manager, new RH_FeatureManager(root));
    auto& feature = dynamic_cast<RH_FeatureManager&>(*manager);
    if (created) {
        feature.CreateRegisters();
    } else {
        feature.CheckConfiguration();
    }
    {
        const GuardedKYRObjListPtr guard = tree.Lock();
        // Raised after CheckConfiguration, which therefore still sees the revision that was
        // loaded. A tree already at 5.0 or later keeps its own.
        if (CheckConfigRevision(guard->TreeRevision()) < CheckConfigRevision("5.0")) {
            guard->SetTreeRevision("5.0");
            KyrSaveEvent().Set();
        }
    }
    // A wait of 0 only polls for a request, from the step above or from building the manager. If
    // this single attempt fails, the exception leaves before the manager is registered.
    if (WaitForSingleObject(KyrSaveEvent().Handle(), 0) == WAIT_OBJECT_0) {
        SaveKyrTree(1);
    }
    RegisterHypKyr(manager);
}

// Pauses 30 seconds between attempts but not after the last, whose exception goes to the caller.
// Ten attempts thus sleep at most nine times, 270 seconds; one attempt never sleeps, and 0 saves
// nothing.
void SaveKyrTree(uint32_t attempts)
{
    while (attempts > 0) {
        try {
            SaveOnce();
            return;
        } catch (...) {
            if (--attempts == 0) {
                throw;
            }
        }
        Sleep(30000);
    }
}

RH_KYRSubsystemThread::RH_KYRSubsystemThread() = default;

RH_KYRSubsystemThread::~RH_KYRSubsystemThread() = default;

void RH_KYRSubsystemThread::Cycle()
{
    if (!directoryWatch) {
        return;
    }
    const bool controlChanged = LAM::CheckPollingDefinition();
    NOM* nom = NOM::Instance();
    const RefPtr<NOMSiteMap> sites = nom->GetSiteMap();
    const RefPtr<NOMDeviceMap> devices = nom->GetDeviceMap();
    const RefPtr<NOMSoftwareNodeMap> softwareNodes = nom->GetSoftwareNodeMap();
    // Worked out before devices_ is replaced below, since afterwards the two would always match.
    const bool deviceChanged = devices.Get() != devices_.Get() || devices_.IsNull() != devices.IsNull();
    const bool pollingChanged = LAM::UpdatePollingControl(deviceChanged, controlChanged, devices);
    bool refresh = pollingChanged;
    // Compares map objects, not their contents. The references kept from the last cycle hold the
    // old maps alive, so a new map cannot reuse an old address and pass as unchanged.
    if (first_ || sites.Get() != sites_.Get() || devices.Get() != devices_.Get() ||
        softwareNodes.Get() != softwareNodes_.Get()) {
        first_ = false;
        sites_ = sites;
        devices_ = devices;
        softwareNodes_ = softwareNodes;
        refresh = true;
    }
    if (refresh) {
        const HypKyrReference feature = FindHypKyrByHandle(2);
        // Casting a null pointer gives null, so nothing is refreshed while handle 2 is
        // unregistered.
        if (auto* manager = dynamic_cast<RH_KYRModuleBase*>(feature.Get())) {
            manager->Refresh();
        }
    }
}

DWORD RH_KYRSubsystemThread::Main()
{
    try {
        if (directoryWatch) {
            NOM::Instance()->Refresh(false);
        }
    } catch (...) {
        ReportCurrentCaught(KyrSubsystemNodeName(), "subsys", __LINE__);
    }
    // The order matters: index 0 is the stop and index 1 the save, and the wait reports the lowest
    // one signalled.
    const HANDLE events[] = {KyrShutdownEvent().Handle(), KyrSaveEvent().Handle()};
    for (;;) {
        try {
            Cycle();
        } catch (...) {
            // A failed cycle must not end the saves.
            ReportCurrentCaught(KyrSubsystemNodeName(), "subsys", __LINE__);
        }
        // Without an event the loop turns about every 5 seconds, which paces the directory refresh
        // below.
        const DWORD woke = WaitForMultipleObjects(2, events, FALSE, 5000);
        if (IsShutdownRequested()) {
            // A save request this wait took, with the stop asked for meanwhile, is left
            // for the stop's own save, or the last change before the stop is lost.
            if (woke == WAIT_OBJECT_0 + 1) {
                KyrSaveEvent().Set();
            }
            break;
        }
        if (woke == WAIT_OBJECT_0 + 1) {
            // The priority is changed for the save only; failures are caught inside, so it is put
            // back either way. No cycle runs until the save's attempts are over.
            const int priority = GetPriority();
            SetPriority(5);
            try {
                SaveKyrTree(10);
            } catch (...) {
                ReportCurrentCaught(KyrSubsystemNodeName(), "subsys", __LINE__);
            }
            SetPriority(priority);
        } else if (directoryWatch) {
            try {
                NOM::Instance()->Refresh(false);
            } catch (...) {
                ReportCurrentCaught(KyrSubsystemNodeName(), "subsys", __LINE__);
            }
        }
    }
    finished_ = true;
    finishedEvent_.Set();
    return 0;
}

void StartKyrSubsystemThread()
{
    TreeFiles& files = Files();
    const std::lock_guard<std::mutex> hold(files.threadLock);
    IRefPtr<RH_KYRSubsystemThread> thread(new RH_KYRSubsystemThread);
    // Set before Start, because Main reads it as soon as the thread runs.
    thread->directoryWatch = true;
    files.thread = thread;
    thread->Start();
}

void StopKyrSubsystem()
{
    KyrShutdownEvent().Set();
    IRefPtr<RH_KYRSubsystemThread> thread;
    {
        TreeFiles& files = Files();
        const std::lock_guard<std::mutex> hold(files.threadLock);
        // Taken out under the mutex but waited for outside it. A second stop, such as the one at
        // exit, finds no thread and skips the wait.
        thread = files.thread;
        files.thread = nullptr;
    }
    if (thread) {
        // A save in progress runs to its end before the loop is left.
        if (thread->Started()) {
            WaitForSingleObject(thread->FinishedEvent(), INFINITE);
        }
    }
    thread = nullptr;
    LAM::StopLinkageThread();
    StopPollPositionThread();
    // Comes after all three threads are told to stop, so a request they left behind is still
    // honoured. With no tree installed there is nothing to write.
    if (WaitForSingleObject(KyrSaveEvent().Handle(), 0) == WAIT_OBJECT_0 && !KyrSubsystemTree().IsNull()) {
        try {
            SaveKyrTree(1);
        } catch (...) {
            ReportCurrentCaught(KyrSubsystemNodeName(), "subsys", __LINE__);
        }
    }
}

void ResetKyrSubsystemForTesting()
{
    StopKyrSubsystem();
    UnregisterAllHypKyr();
    InstallKyrSubsystemTree(TimedKyrObjListPtrWithSave(nullptr), QOString());
    // The stop above set this event; left set, it would end the next subsystem thread after its
    // first cycle.
    KyrShutdownEvent().Reset();
    KyrSaveEvent().Reset();
    ForgetKyrSubsystemDiagnosticsForTesting();
}
