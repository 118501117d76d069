// Named pipes on Unix-domain sockets: one listening socket per name in the user's pipe
// directory, served by the I/O helper, which attaches each client to a listening
// instance and answers it with one byte ('A' attached, 'B' busy, 'D' denied).
#include "DiskFile.h"
#include "IoCore.h"
#include "PosixIo.h"

#include "win32/faultsource.h"

#include <cctype>
#include <map>
#include <string>

namespace Win32Platform
{

// Carries the Windows named-pipe calls over local sockets, for both the server and the client end.
// CreateNamedPipeA makes or joins a table entry, PipeListenersLocked hands the entry's socket to
// the helper for polling, and PipeAcceptLocked pairs an arriving client with an instance.
// CreateFileA is the client's end: it connects, then waits for the answer byte before it publishes
// a handle. The table, its entries and the instances' states are shared between threads and
// guarded by IoLock, which functions ending in Locked expect their caller to hold. An entry lives
// until its last instance closes.
struct PipeEntry
{
    std::string path;
    std::string lockPath;
    int listenFd = -1;
    // Held for as long as this process serves the name; it is what keeps a second process from
    // taking the socket path over.
    int lockFd = -1;
    DWORD maxInstances = 0;
    // Set by the first instance; it selects the socket's type, so later instances take it over.
    bool message = false;
    std::vector<IoObject*> instances; // not counted: each removes itself when closed
    uint64_t id = 0;
};

namespace
{

constexpr char kAttached = 'A';
constexpr char kBusy = 'B';
constexpr char kDenied = 'D';
// The longest a client in CreateFileA waits for its answer byte.
constexpr int kAnswerBoundMs = 5000;

// Both maps point to the same entries, which are added and removed together. Ids only count up, so
// an old id never finds a newer entry.
struct PipeTable
{
    std::map<std::string, PipeEntry*> byName;
    std::map<uint64_t, PipeEntry*> byId;
    uint64_t nextId = 1;
};

PipeTable& Table()
{
    // Never destroyed, since the detached helper may still use the table while the process ends.
    static PipeTable* table = new PipeTable;
    return *table;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    // The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// "\\server\pipe\name": false for anything else or an empty part.
bool ParsePipeName(const char* text, std::string& server, std::string& name)
{
    if (text == nullptr) {
        return false;
    }
    // Traced for \\.\pipe\x: the third backslash is at index 3, so the server is the one character
    // at 2, the five characters from 4 must be pipe and a backslash, and the name starts at 3 + 6
    // = 9.
    std::string s(text);
    if (s.size() < 2 || s[0] != '\\' || s[1] != '\\') {
        return false;
    }
    size_t end = s.find('\\', 2);
    if (end == std::string::npos || end == 2) {
        return false;
    }
    server = s.substr(2, end - 2);
    if (!EqualNoCase(s.substr(end + 1, 5), "pipe\\")) {
        return false;
    }
    name = s.substr(end + 6);
    return !name.empty();
}

// Accepts a dot or this computer's own name in any case. If the computer name can't be read, only
// the dot counts as local.
bool IsLocalServer(const std::string& server)
{
    if (server == ".") {
        return true;
    }
    char own[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof own;
    return GetComputerNameA(own, &size) && EqualNoCase(server, own);
}

// Servers and clients both fold the name before they build the socket path, so Foo and foo meet at
// one socket.
std::string Fold(const std::string& name)
{
    std::string out;
    for (char c : name) {
        out += char(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Builds the same path from the same folded name in each process. Bytes outside the plain set
// become a percent sign and two hex digits: "a b" gives a%20b. The percent sign is itself encoded,
// so two different names can't encode alike.
std::string SocketPath(const std::string& dir, const std::string& folded)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : folded) {
        auto u = static_cast<unsigned char>(c);
        if (std::islower(u) || std::isdigit(u) || c == '.' || c == '_' || c == '-') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[u >> 4];
            encoded += hex[u & 15];
        }
    }
    std::string path = dir + "/" + encoded;
    // A socket address has a small fixed room for its path, so a name that would overflow it is
    // replaced by a hash. The two dot names are hashed as well, because they would mean
    // directories.
    if (path.size() > Posix::MaxSocketPath() || encoded == "." || encoded == "..") {
        path = dir + "/h-" + Posix::Sha256Prefix(folded);
    }
    return path;
}

DWORD Errno(int err)
{
    return ErrorFromErrno(err);
}

void Answer(int fd, char byte)
{
    Posix::Send(fd, &byte, 1);
}

// Returns a counted reference that the caller must release, or null with nothing to release. A
// handle of another kind, such as a pipe's client end, gives its reference back here.
IoObject* AcquirePipeServer(HANDLE h)
{
    IoObject* object = AcquireIo(h);
    if (object != nullptr && object->kind != IoKind::PipeServer) {
        object->Release();
        object = nullptr;
    }
    return object;
}

} // namespace

// One and the same lost connection reads differently by direction, as on Windows: a writer gets
// ERROR_NO_DATA, a reader ERROR_BROKEN_PIPE.
DWORD PipeErrorFromErrno(bool write, int err)
{
    if (err == Posix::ErrConnReset() || err == Posix::ErrPipe()) {
        return write ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
    }
    return Errno(err);
}

// Hands out ids rather than entry pointers: the helper lets the lock go while it polls, and the
// entry may be deleted by then. PipeAcceptLocked looks the id up again.
void PipeListenersLocked(std::vector<ListenerRef>& listeners)
{
    for (auto& [id, entry] : Table().byId) {
        if (entry->listenFd >= 0) {
            listeners.push_back({entry->listenFd, id});
        }
    }
}

// Takes clients until accept fails, so one wake-up can serve several. Event handles are collected
// in events for the caller to set once it has let the lock go.
void PipeAcceptLocked(uint64_t id, std::vector<HANDLE>& events)
{
    auto it = Table().byId.find(id);
    if (it == Table().byId.end()) {
        return;
    }
    PipeEntry* entry = it->second;
    for (;;) {
        int fd = Posix::UnixAccept(entry->listenFd);
        if (fd < 0) {
            return;
        }
        // Owner-only: another user's process never counts as a client.
        uint32_t uid = ~0u;
        // A peer whose user id can't be read is denied too. User id 0 is let in besides the
        // process's own.
        if (Posix::PeerUserId(fd, &uid) < 0 || (uid != Posix::UserId() && uid != 0)) {
            Answer(fd, kDenied);
            Posix::Close(fd);
            continue;
        }
        IoObject* free = nullptr;
        for (IoObject* instance : entry->instances) {
            // After DisconnectNamedPipe an instance is passed over until ConnectNamedPipe sets it
            // listening again.
            if (!instance->closed && instance->fd < 0 && instance->pipeState == PipeState::Listening) {
                free = instance;
                break;
            }
        }
        if (free == nullptr) {
            Answer(fd, kBusy);
            Posix::Close(fd);
            continue;
        }
        // Descriptor and state are in place before the pending connect ends. The cancel call below
        // serves as the completion here: with ERROR_SUCCESS it ends the connect as a success.
        free->fd = fd;
        free->pipeState = PipeState::Connected;
        Answer(fd, kAttached);
        // Only a connect can be pending on an instance without a client.
        CancelLocked(free, nullptr, nullptr, ERROR_SUCCESS, events);
    }
}

// Takes an instance off its entry, and takes the entry down with the last one. Clearing
// object->pipe makes a second call do nothing.
void PipeCloseLocked(IoObject* object)
{
    PipeEntry* entry = object->pipe;
    if (entry == nullptr) {
        return;
    }
    object->pipe = nullptr;
    std::erase(entry->instances, object);
    if (!entry->instances.empty()) {
        return;
    }
    PipeTable& t = Table();
    // Searched by value, since the entry doesn't keep the folded name it is listed under.
    for (auto it = t.byName.begin(); it != t.byName.end(); ++it) {
        if (it->second == entry) {
            t.byName.erase(it);
            break;
        }
    }
    t.byId.erase(entry->id);
    if (entry->listenFd >= 0) {
        Posix::Close(entry->listenFd);
    }
    // The socket and then the lock file go while the lock is held, so no other process
    // finds the socket stale, and one that opened the old lock file sees it is gone.
    Posix::Unlink(entry->path);
    if (entry->lockFd >= 0) {
        Posix::Unlink(entry->lockPath);
        Posix::Close(entry->lockFd);
    }
    delete entry;
    // The helper may be asleep on a poll set that still holds the closed socket; waking it makes
    // it build a new one.
    WakeHelperLocked();
}

} // namespace Win32Platform

using namespace Win32Platform;

// Makes one server instance. The first for a name also creates the entry with its lock file and
// socket; later ones in this process join that entry. No client is attached yet, so the object
// starts with descriptor -1.
HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD nOutBufferSize,
                        DWORD nInBufferSize, DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    (void)nOutBufferSize;
    (void)nInBufferSize;
    (void)nDefaultTimeOut;
    (void)lpSecurityAttributes; // pipes stay owner-only whatever is asked
    DWORD code;
    if (TakeFault("CreateNamedPipeA", code)) {
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    std::string server, name;
    // A server may only use the dot, while clients may also give the computer's name.
    if (!ParsePipeName(lpName, server, name) || server != ".") {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if (nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string dir;
    if (DWORD e = DWORD(Posix::PipeDirectory(dir)); e != 0) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    const std::string folded = Fold(name);
    const bool message = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
    auto* object = new IoObject(IoKind::PipeServer, -1);
    object->overlapped = (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0;
    object->message = message;
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lk(IoLock());
        PipeTable& t = Table();
        auto it = t.byName.find(folded);
        PipeEntry* entry = it == t.byName.end() ? nullptr : it->second;
        if (entry != nullptr) {
            // The limit set by the first instance holds, not the one passed now. With a limit of 2
            // and two instances open, a third call gets ERROR_PIPE_BUSY, even if it asks to be the
            // first instance, because the limit is tested first.
            if (entry->maxInstances != PIPE_UNLIMITED_INSTANCES && entry->instances.size() >= entry->maxInstances) {
                error = ERROR_PIPE_BUSY;
            } else if ((dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0) {
                error = ERROR_ACCESS_DENIED;
            }
            object->message = entry->message;
        } else {
            entry = new PipeEntry;
            entry->path = SocketPath(dir, folded);
            entry->lockPath = entry->path + ".lock";
            entry->maxInstances = nMaxInstances;
            entry->message = message;
            // The lock must be won before the socket path is touched: unlinking first could remove
            // the socket of a live server.
            entry->lockFd = Posix::LockExclusive(entry->lockPath);
            if (entry->lockFd < 0) {
                // Held: another live process serves the name.
                error = Posix::IsWouldBlock(-entry->lockFd) ? ERROR_PIPE_BUSY : Errno(-entry->lockFd);
            } else {
                // What is left of an earlier server is stale: its lock was free.
                Posix::Unlink(entry->path);
                entry->listenFd = Posix::UnixListen(entry->path, message, 64);
                if (entry->listenFd < 0) {
                    // Undone in the same order as in PipeCloseLocked: the lock file is unlinked
                    // while its lock is still held.
                    error = Errno(-entry->listenFd);
                    Posix::Unlink(entry->lockPath);
                    Posix::Close(entry->lockFd);
                }
            }
            if (error != 0) {
                // The entry is in neither map yet and has no instances, so deleting it is enough.
                delete entry;
                entry = nullptr;
            } else {
                entry->id = t.nextId++;
                t.byName[folded] = entry;
                t.byId[entry->id] = entry;
            }
        }
        if (error == 0) {
            object->pipe = entry;
            entry->instances.push_back(object);
            // The helper has to poll the new listening socket, which its current poll set may not
            // include.
            WakeHelperLocked();
        }
    }
    if (error != 0) {
        object->Release();
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // PublishIo drops a reference when it fails. The extra one taken here keeps the object alive
    // for the clean-up: the count goes from 1 to 2, back to 1 in PublishIo, and to 0 at the
    // Release after PipeCloseLocked.
    object->AddRef();
    HANDLE h = PublishIo(object);
    if (h == nullptr) {
        {
            std::lock_guard<std::mutex> lk(IoLock());
            object->closed = true;
            PipeCloseLocked(object);
        }
        object->Release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    object->Release();
    SetLastError(ERROR_SUCCESS);
    return h;
}

// Sets the instance listening and waits for the helper to attach a client. An overlapped call
// returns FALSE with ERROR_IO_PENDING and completes later; a blocking one returns once the wait
// ends.
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    DWORD code;
    if (TakeFault("ConnectNamedPipe", code)) {
        SetLastError(code);
        return FALSE;
    }
    IoObject* object = AcquirePipeServer(hNamedPipe);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Both are needed: on a handle opened without the overlapped flag the call blocks even if a
    // record is passed.
    const bool async = lpOverlapped != nullptr && object->overlapped;
    if (async && lpOverlapped->hEvent != nullptr) {
        // Reset before the operation is listed; a later reset could wipe out the signal of a
        // client attached in between.
        ResetEvent(lpOverlapped->hEvent);
    }
    DWORD error = 0;
    {
        std::unique_lock<std::mutex> lk(IoLock());
        if (object->closed) {
            error = ERROR_INVALID_HANDLE;
        } else if (object->pipeState == PipeState::Connected) {
            // Returns FALSE although a client is there, as on Windows; callers have to take this
            // error as connected.
            error = ERROR_PIPE_CONNECTED;
        } else {
            object->pipeState = PipeState::Listening;
            if (async) {
                // Owned by the pending set from AddPendingLocked on: CompleteLocked deletes it
                // because heap is set.
                auto* op = new IoOp;
                op->type = IoOp::PipeConnect;
                op->object = object;
                op->overlapped = lpOverlapped;
                op->event = lpOverlapped->hEvent;
                op->thread = IoThreadId();
                op->heap = true;
                AddPendingLocked(op);
                error = ERROR_IO_PENDING;
            } else {
                // A client may be waiting in the backlog: the helper attaches it.
                WakeHelperLocked();
                // Passing no poll events makes this wait for the helper rather than for the
                // descriptor. The lock is let go meanwhile, so the state is tested again
                // afterwards.
                error = WaitReadyLocked(object, 0, lk);
                if (error == 0 && object->pipeState != PipeState::Connected) {
                    error = ERROR_PIPE_NOT_CONNECTED;
                }
            }
        }
    }
    object->Release();
    SetLastError(error);
    return error == 0 ? TRUE : FALSE;
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe)
{
    DWORD code;
    if (TakeFault("DisconnectNamedPipe", code)) {
        SetLastError(code);
        return FALSE;
    }
    IoObject* object = AcquirePipeServer(hNamedPipe);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::vector<HANDLE> events;
    {
        std::lock_guard<std::mutex> lk(IoLock());
        // Pending operations end before the descriptor is closed, because waiting threads trust
        // its number only while their operation is pending.
        CancelLocked(object, nullptr, nullptr, ERROR_PIPE_NOT_CONNECTED, events);
        if (object->fd >= 0) {
            // What was written stays readable for the client, then it reads 109.
            Posix::Close(object->fd);
            object->fd = -1;
            WakeHelperLocked();
        }
        // The unread tail of a message must not reach the next client of this instance.
        object->rest.clear();
        object->pipeState = PipeState::Disconnected;
    }
    // Events are set after the I/O lock is released, since the core lock behind event handles must
    // not be taken under it.
    SetEvents(events);
    object->Release();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    DWORD code;
    if (TakeFault("FlushFileBuffers", code)) {
        SetLastError(code);
        return FALSE;
    }
    IoObject* object = AcquireIo(hFile);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Written bytes are in the peer's queue already.
    object->Release();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile)
{
    (void)dwDesiredAccess;
    (void)dwShareMode;
    (void)lpSecurityAttributes;
    (void)dwCreationDisposition;
    (void)hTemplateFile;
    DWORD code;
    if (TakeFault("CreateFileA", code)) {
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // An empty name stops at the first test, so the second character is not read past the end; it
    // goes to the disk path like other names without two leading backslashes.
    if (lpFileName[0] != '\\' || lpFileName[1] != '\\') {
        return OpenDiskFile(lpFileName, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
    }
    std::string server, name;
    if (!ParsePipeName(lpFileName, server, name)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if (!IsLocalServer(server)) {
        SetLastError(ERROR_BAD_NETPATH);
        return INVALID_HANDLE_VALUE;
    }
    std::string dir;
    if (DWORD e = DWORD(Posix::PipeDirectory(dir)); e != 0) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = SocketPath(dir, Fold(name));
    bool message = false;
    // The client can't know the pipe's type beforehand. A protocol-type error means the socket
    // exists with the other type, so the second try asks for messages.
    int fd = Posix::UnixConnect(path, false);
    if (fd == -Posix::ErrProtoType()) {
        message = true;
        fd = Posix::UnixConnect(path, true);
    }
    if (fd < 0) {
        int err = -fd;
        // A missing socket file and one nobody listens on both mean there is no server. A connect
        // that would block means a server with a full queue, hence busy.
        DWORD error = err == Posix::ErrNoEnt() || err == Posix::ErrConnRefused() ? ERROR_FILE_NOT_FOUND
                      : Posix::IsWouldBlock(err)                                 ? ERROR_PIPE_BUSY
                      : err == Posix::ErrAccess()                                ? ERROR_ACCESS_DENIED
                                                                                 : ErrorFromErrno(err);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // The connect succeeds as soon as the socket queues it, before any instance is chosen; only
    // the answer byte tells. No answer in time is reported as busy, like an explicit 'B'.
    int answer = Posix::ReadByteWithin(fd, kAnswerBoundMs);
    if (answer != kAttached) {
        Posix::Close(fd);
        SetLastError(answer == kDenied ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    // The object owns the descriptor from here. If PublishIo fails it releases the object, whose
    // destructor closes the descriptor, so the failure branch must not close it again.
    auto* object = new IoObject(IoKind::PipeClient, fd);
    object->overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    object->message = message;
    HANDLE h = PublishIo(object);
    if (h == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut)
{
    (void)nTimeOut;
    DWORD code;
    if (TakeFault("WaitNamedPipeA", code)) {
        SetLastError(code);
        return FALSE;
    }
    std::string server, name, dir;
    if (!ParsePipeName(lpNamedPipeName, server, name)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    if (!IsLocalServer(server)) {
        SetLastError(ERROR_BAD_NETPATH);
        return FALSE;
    }
    if (DWORD e = DWORD(Posix::PipeDirectory(dir)); e != 0) {
        SetLastError(e);
        return FALSE;
    }
    // Only the socket path is looked for. Whether an instance is free shows later, when
    // CreateFileA reads its answer.
    if (!Posix::PathExists(SocketPath(dir, Fold(name)))) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout)
{
    (void)lpMode;
    (void)lpMaxCollectionCount;
    (void)lpCollectDataTimeout;
    // Takes client ends as well, unlike ConnectNamedPipe, which goes through AcquirePipeServer.
    IoObject* object = AcquireIo(hNamedPipe);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Release();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
