// Overlapped I/O: the pending-operation set, the I/O helper thread that completes
// operations into their buffers, and ReadFile, WriteFile, GetOverlappedResult, CancelIo.
// A blocking call that must wait for a socket to be ready polls it on its own thread,
// and so does a thread that waits for its pending socket transfer to complete.
#include "DiskFile.h"
#include "IoCore.h"
#include "PosixIo.h"

#include "win32/faultsource.h"

#include <condition_variable>
#include <map>
#include <thread>

namespace Win32Platform
{

namespace
{

struct IoState
{
    std::mutex lock;
    std::condition_variable done; // an operation completed
    std::map<uint64_t, IoOp*> ops;
    uint64_t nextId = 1;
    int wakeFd = -1;
    bool helperRunning = false;
    std::vector<HANDLE> deferred;
};

// Never destroyed: the helper runs until the process ends.
IoState& State()
{
    static IoState* state = new IoState;
    return *state;
}

void HelperLoop();

void EnsureHelperLocked()
{
    IoState& s = State();
    if (s.helperRunning) {
        return;
    }
    s.wakeFd = Posix::MakeEventFd();
    s.helperRunning = true;
    std::thread(HelperLoop).detach();
}

struct PollRef
{
    enum
    {
        Wake,
        Listener,
        Op
    } what;
    uint64_t id;
};

struct ReadySocket
{
    uint64_t id;
    IoObject* object; // a reference of its own
};

// The helper's part in a socket's read or write that polled ready: with the object's
// transfer lock held and the I/O lock in lock, which is let go over the system call.
void MoveSocketTransferLocked(uint64_t id, std::vector<HANDLE>& events, std::unique_lock<std::mutex>& lock)
{
    IoState& s = State();
    auto it = s.ops.find(id);
    // Completed meanwhile, or taken over by its waiter.
    if (it == s.ops.end() || it->second->wakeFd >= 0) {
        return;
    }
    // A read or write of a socket only completes under its transfer lock, which this
    // thread holds: the record stays.
    IoOp* op = it->second;
    lock.unlock();
    DWORD error = 0;
    const bool finished = TryTransferLocked(op->object, op->type, op->buffer, op->length, op->done, error);
    lock.lock();
    if (finished) {
        CompleteLocked(op, error, op->done, events);
    }
}

void HelperLoop()
{
    IoState& s = State();
    std::unique_lock<std::mutex> lk(s.lock);
    std::vector<Posix::PollItem> items;
    std::vector<PollRef> refs;
    std::vector<ListenerRef> listeners;
    std::vector<HANDLE> events;
    std::vector<ReadySocket> ready;
    for (;;) {
        items.clear();
        refs.clear();
        listeners.clear();
        items.push_back({s.wakeFd, Posix::kPollIn, 0});
        refs.push_back({PollRef::Wake, 0});
        PipeListenersLocked(listeners);
        for (const ListenerRef& l : listeners) {
            items.push_back({l.fd, Posix::kPollIn, 0});
            refs.push_back({PollRef::Listener, l.id});
        }
        for (auto& [id, op] : s.ops) {
            if (op->type == IoOp::PipeConnect || op->wakeFd >= 0 || op->object->fd < 0 || op->object->closed) {
                continue;
            }
            short ev = op->type == IoOp::Read ? Posix::kPollIn : op->type == IoOp::Write ? Posix::kPollOut : op->events;
            items.push_back({op->object->fd, ev, 0});
            refs.push_back({PollRef::Op, id});
        }
        lk.unlock();
        Posix::Poll(items.data(), items.size(), -1);
        lk.lock();
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].revents == 0) {
                continue;
            }
            if (refs[i].what == PollRef::Wake) {
                Posix::DrainEventFd(s.wakeFd);
            } else if (refs[i].what == PollRef::Listener) {
                PipeAcceptLocked(refs[i].id, events);
            } else {
                auto it = s.ops.find(refs[i].id);
                if (it == s.ops.end()) {
                    continue; // completed or cancelled meanwhile
                }
                IoOp* op = it->second;
                if (op->type == IoOp::Ready) {
                    CompleteLocked(op, 0, 0, events);
                    continue;
                }
                if (op->object->kind == IoKind::Socket) {
                    op->object->AddRef();
                    ready.push_back({refs[i].id, op->object});
                    continue;
                }
                DWORD error = 0;
                if (TryTransferLocked(op->object, op->type, op->buffer, op->length, op->done, error)) {
                    CompleteLocked(op, error, op->done, events);
                }
            }
        }
        for (const ReadySocket& each : ready) {
            lk.unlock();
            {
                std::lock_guard<std::mutex> transfers(each.object->transferLock);
                lk.lock();
                MoveSocketTransferLocked(each.id, events, lk);
            }
            each.object->Release();
        }
        ready.clear();
        events.insert(events.end(), s.deferred.begin(), s.deferred.end());
        s.deferred.clear();
        if (!events.empty()) {
            lk.unlock();
            SetEvents(events);
            events.clear();
            lk.lock();
        }
    }
}

thread_local char t_threadMarker;

// The calling thread's auto-reset event for the blocking waits the helper ends; lives
// with the process.
thread_local HANDLE t_waitEvent = nullptr;

// The calling thread's eventfd for the blocking waits it polls itself; closed when the
// thread ends, since threads come and go with connections.
struct WaitFd
{
    int fd = -1;
    ~WaitFd()
    {
        if (fd >= 0) {
            Posix::Close(fd);
        }
    }
};
thread_local WaitFd t_waitFd;

bool HaveWaitFd()
{
    if (t_waitFd.fd < 0) {
        const int fd = Posix::MakeEventFd();
        t_waitFd.fd = fd < 0 ? -1 : fd;
    }
    return t_waitFd.fd >= 0;
}

// Until op completes. A wait for readiness polls the descriptor on the waiting thread,
// so data that arrives wakes it straight from the kernel rather than through the
// helper; a close or cancel from another thread completes op and wakes it through its
// eventfd.
void PollOwnWaitLocked(IoOp& op, std::unique_lock<std::mutex>& lock)
{
    while (!op.complete) {
        const int fd = op.object->fd;
        Posix::PollItem items[2] = {{op.wakeFd, Posix::kPollIn, 0}, {fd, op.events, 0}};
        lock.unlock();
        Posix::Poll(items, fd >= 0 ? 2 : 1, -1);
        lock.lock();
        if (items[0].revents != 0) {
            Posix::DrainEventFd(op.wakeFd);
        }
        // The descriptor's number is only trusted while the operation is pending: a
        // close completes the operation before it closes the descriptor.
        if (!op.complete && fd >= 0 && items[1].revents != 0) {
            op.wakeFd = -1;
            std::vector<HANDLE> none;
            CompleteLocked(&op, 0, 0, none);
        }
    }
}

} // namespace

std::mutex& IoLock()
{
    return State().lock;
}

const void* IoThreadId()
{
    return &t_threadMarker;
}

IoObject::~IoObject()
{
    if (fd >= 0) {
        Posix::Close(fd);
    }
}

void IoObject::LastHandleClosed()
{
    // A system call in flight on the descriptor ends before it is closed.
    std::lock_guard<std::mutex> transfers(transferLock);
    int old = -1;
    {
        std::lock_guard<std::mutex> lk(IoLock());
        closed = true;
        std::vector<HANDLE> events;
        CancelLocked(this, nullptr, nullptr, ERROR_OPERATION_ABORTED, events);
        if (kind == IoKind::PipeServer) {
            PipeCloseLocked(this);
        }
        old = fd;
        fd = -1;
        DeferEventsLocked(events);
    }
    if (old >= 0) {
        Posix::Close(old);
    }
}

IoObject* AcquireIo(HANDLE handle)
{
    std::lock_guard<std::mutex> lk(TheCore().lock);
    auto* object = dynamic_cast<IoObject*>(LookupLocked(handle, nullptr));
    if (object != nullptr) {
        object->AddRef();
    }
    return object;
}

HANDLE PublishIo(IoObject* object)
{
    HANDLE h;
    {
        std::lock_guard<std::mutex> lk(TheCore().lock);
        h = AddHandleLocked(object);
    }
    if (h == nullptr) {
        object->Release();
    }
    return h;
}

void AddPendingLocked(IoOp* op, bool* wakeLater)
{
    IoState& s = State();
    EnsureHelperLocked();
    op->id = s.nextId++;
    op->complete = false;
    op->object->AddRef();
    if (op->overlapped != nullptr) {
        op->overlapped->Internal = kStatusPending;
        op->overlapped->InternalHigh = 0;
    }
    s.ops[op->id] = op;
    if (op->object->closed) {
        // The close ran while the caller had the lock let go: no close will come again to
        // end this operation, so it ends as the close would have ended it.
        std::vector<HANDLE> events;
        CompleteLocked(op, ERROR_OPERATION_ABORTED, 0, events);
        DeferEventsLocked(events);
        return;
    }
    if (op->wakeFd < 0) {
        if (wakeLater != nullptr) {
            *wakeLater = true;
        } else {
            Posix::SignalEventFd(s.wakeFd);
        }
    }
}

void CompleteLocked(IoOp* op, DWORD error, size_t bytes, std::vector<HANDLE>& events)
{
    IoState& s = State();
    s.ops.erase(op->id);
    if (op->overlapped != nullptr) {
        op->overlapped->InternalHigh = bytes;
        op->overlapped->Internal = error;
    }
    if (op->event != nullptr) {
        events.push_back(op->event);
    }
    if (op->wakeFd >= 0) {
        Posix::SignalEventFd(op->wakeFd);
    }
    op->error = error;
    op->done = bytes;
    op->complete = true;
    IoObject* object = op->object;
    if (op->heap) {
        delete op;
    }
    s.done.notify_all();
    object->Release();
}

bool CancelLocked(IoObject* object, const OVERLAPPED* overlapped, const void* thread, DWORD error,
                  std::vector<HANDLE>& events)
{
    IoState& s = State();
    std::vector<IoOp*> hit;
    for (auto& [id, op] : s.ops) {
        if (op->object == object && (overlapped == nullptr || op->overlapped == overlapped) &&
            (thread == nullptr || op->thread == thread)) {
            hit.push_back(op);
        }
    }
    for (IoOp* op : hit) {
        CompleteLocked(op, error, op->type == IoOp::Write ? op->done : 0, events);
    }
    return !hit.empty();
}

void DeferEventsLocked(const std::vector<HANDLE>& events)
{
    if (events.empty()) {
        return;
    }
    IoState& s = State();
    EnsureHelperLocked();
    s.deferred.insert(s.deferred.end(), events.begin(), events.end());
    Posix::SignalEventFd(s.wakeFd);
}

void WakeHelper()
{
    // The descriptor is made once, before the first operation that needs it, and kept.
    Posix::SignalEventFd(State().wakeFd);
}

void WakeHelperLocked()
{
    IoState& s = State();
    EnsureHelperLocked();
    Posix::SignalEventFd(s.wakeFd);
}

void SetEvents(const std::vector<HANDLE>& events)
{
    // A record may have been freed after it completed; its event handle then no longer
    // resolves and setting it fails harmlessly.
    for (HANDLE h : events) {
        SetEvent(h);
    }
}

bool TryTransferLocked(IoObject* object, IoOp::Type type, char* buffer, size_t length, size_t& done, DWORD& error)
{
    const bool pipe = object->kind != IoKind::Socket;
    error = 0;
    if (object->closed) {
        error = pipe ? ERROR_INVALID_HANDLE : DWORD(WSAENOTSOCK);
        return true;
    }
    if (object->kind == IoKind::PipeServer && object->pipeState != PipeState::Connected) {
        error = ERROR_PIPE_NOT_CONNECTED;
        return true;
    }
    if (object->fd < 0) {
        error = pipe ? ERROR_PIPE_NOT_CONNECTED : DWORD(WSAENOTCONN);
        return true;
    }
    if (type == IoOp::Read) {
        if (!object->rest.empty() || (object->message && length > 0)) {
            if (object->rest.empty()) {
                long size = Posix::NextMessageSize(object->fd);
                if (size < 0) {
                    if (Posix::IsWouldBlock(int(-size))) {
                        return false;
                    }
                    error = PipeErrorFromErrno(false, int(-size));
                    return true;
                }
                if (size_t(size) > length) {
                    object->rest.resize(size_t(size));
                    long n = Posix::Receive(object->fd, object->rest.data(), object->rest.size(), false);
                    object->rest.resize(n > 0 ? size_t(n) : 0);
                }
            }
            if (!object->rest.empty()) {
                size_t n = std::min(length, object->rest.size());
                std::copy(object->rest.begin(), object->rest.begin() + long(n), buffer);
                object->rest.erase(object->rest.begin(), object->rest.begin() + long(n));
                done = n;
                error = object->rest.empty() ? 0 : ERROR_MORE_DATA;
                return true;
            }
        }
        long n = Posix::Receive(object->fd, buffer, length, false);
        if (n > 0 || (n == 0 && length == 0)) {
            done = size_t(n);
            return true;
        }
        if (n == 0) {
            // The peer closed: a socket reads 0 bytes, a pipe is broken.
            error = pipe ? ERROR_BROKEN_PIPE : 0;
            done = 0;
            return true;
        }
        if (Posix::IsWouldBlock(int(-n))) {
            return false;
        }
        error = pipe ? PipeErrorFromErrno(false, int(-n)) : DWORD(Posix::SocketsErrorFromErrno(int(-n)));
        return true;
    }
    while (done < length || (length == 0 && done == 0)) {
        long n = Posix::Send(object->fd, buffer + done, length - done);
        if (n < 0) {
            if (Posix::IsWouldBlock(int(-n))) {
                return false;
            }
            error = pipe ? PipeErrorFromErrno(true, int(-n)) : DWORD(Posix::SocketsErrorFromErrno(int(-n)));
            return true;
        }
        done += size_t(n);
        if (length == 0) {
            break;
        }
    }
    return true;
}

DWORD WaitReadyLocked(IoObject* object, short events, std::unique_lock<std::mutex>& lock)
{
    // A wait for a pipe client (no events) needs the helper, which attaches the client.
    if (events != 0) {
        if (!HaveWaitFd()) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        IoOp op;
        op.type = IoOp::Ready;
        op.object = object;
        op.events = events;
        op.thread = IoThreadId();
        op.wakeFd = t_waitFd.fd;
        AddPendingLocked(&op);
        PollOwnWaitLocked(op, lock);
        return op.error;
    }
    if (t_waitEvent == nullptr) {
        // Creating an event takes the core lock, which must not be taken under this one.
        lock.unlock();
        t_waitEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        lock.lock();
        if (t_waitEvent == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    IoOp op;
    op.type = IoOp::Ready;
    op.object = object;
    op.events = events;
    op.event = t_waitEvent;
    op.thread = IoThreadId();
    AddPendingLocked(&op);
    while (!op.complete) {
        lock.unlock();
        WaitForSingleObject(op.event, INFINITE);
        lock.lock();
    }
    return op.error;
}

namespace
{

IoOp* NewPendingTransfer(IoObject* object, IoOp::Type type, char* bytes, size_t length, size_t done,
                         OVERLAPPED* overlapped)
{
    auto* op = new IoOp;
    op->type = type;
    op->object = object;
    op->buffer = bytes;
    op->length = length;
    op->done = done;
    op->overlapped = overlapped;
    op->event = overlapped->hEvent;
    op->thread = IoThreadId();
    op->heap = true;
    return op;
}

} // namespace

// A socket's system calls are made under its own transfer lock, with the I/O lock only
// for the pending set and the caller's record; a pipe's under the I/O lock.
DWORD StartIo(IoObject* object, IoOp::Type type, void* buffer, DWORD length, DWORD* moved, OVERLAPPED* overlapped)
{
    char* bytes = static_cast<char*>(buffer);
    const bool socket = object->kind == IoKind::Socket;
    size_t done = 0;
    DWORD error = 0;
    if (overlapped != nullptr && object->overlapped) {
        if (overlapped->hEvent != nullptr) {
            ResetEvent(overlapped->hEvent);
        }
        std::unique_lock<std::mutex> transfers(object->transferLock, std::defer_lock);
        std::unique_lock<std::mutex> lk(IoLock(), std::defer_lock);
        socket ? transfers.lock() : lk.lock();
        const bool finished = TryTransferLocked(object, type, bytes, length, done, error);
        if (socket) {
            lk.lock();
        }
        if (!finished) {
            // The helper, woken, takes the I/O lock first thing: it is woken after.
            bool wake = false;
            AddPendingLocked(NewPendingTransfer(object, type, bytes, length, done, overlapped), &wake);
            lk.unlock();
            if (socket) {
                transfers.unlock();
            }
            if (wake) {
                WakeHelper();
            }
            return ERROR_IO_PENDING;
        }
        overlapped->InternalHigh = done;
        overlapped->Internal = error;
        lk.unlock();
        if (socket) {
            transfers.unlock();
        }
        if ((error == 0 || error == ERROR_MORE_DATA) && overlapped->hEvent != nullptr) {
            SetEvent(overlapped->hEvent);
        }
        if (moved != nullptr) {
            *moved = DWORD(done);
        }
        return error;
    }
    for (;;) {
        std::unique_lock<std::mutex> transfers(object->transferLock, std::defer_lock);
        std::unique_lock<std::mutex> lk(IoLock(), std::defer_lock);
        socket ? transfers.lock() : lk.lock();
        if (TryTransferLocked(object, type, bytes, length, done, error)) {
            break;
        }
        if (object->nonBlocking) {
            error = WSAEWOULDBLOCK;
            break;
        }
        if (socket) {
            transfers.unlock();
            lk.lock();
        }
        DWORD waited = WaitReadyLocked(object, type == IoOp::Read ? Posix::kPollIn : Posix::kPollOut, lk);
        if (waited != 0) {
            error = waited;
            break;
        }
    }
    if (moved != nullptr) {
        *moved = DWORD(done);
    }
    if (overlapped != nullptr) {
        overlapped->InternalHigh = done;
        overlapped->Internal = error;
        if (overlapped->hEvent != nullptr) {
            SetEvent(overlapped->hEvent);
        }
    }
    return error;
}

namespace
{

// The caller waits for its pending transfer: on a socket it polls and moves the bytes
// itself, so they need no wake-up of the helper and then of the caller.
void MoveOwnTransferLocked(OVERLAPPED* overlapped, std::unique_lock<std::mutex>& lock)
{
    IoOp* op = nullptr;
    for (auto& [id, pending] : State().ops) {
        if (pending->overlapped == overlapped) {
            op = pending;
            break;
        }
    }
    // Pipes, and a transfer another waiter has taken over, are left to the helper.
    if (op == nullptr || (op->type != IoOp::Read && op->type != IoOp::Write) || op->object->kind != IoKind::Socket ||
        op->wakeFd >= 0 || !HaveWaitFd()) {
        return;
    }
    // From here the helper leaves the transfer to this thread; a close or cancel
    // completes it and wakes this thread through its eventfd.
    op->wakeFd = t_waitFd.fd;
    IoObject* object = op->object;
    object->AddRef();
    std::vector<HANDLE> events;
    while (overlapped->Internal == kStatusPending) {
        const int fd = object->fd;
        const short ready = op->type == IoOp::Read ? Posix::kPollIn : Posix::kPollOut;
        Posix::PollItem items[2] = {{t_waitFd.fd, Posix::kPollIn, 0}, {fd, ready, 0}};
        lock.unlock();
        Posix::Poll(items, fd >= 0 ? 2 : 1, -1);
        lock.lock();
        if (items[0].revents != 0) {
            Posix::DrainEventFd(t_waitFd.fd);
        }
        // Completed meanwhile: the record may be gone with it.
        if (overlapped->Internal != kStatusPending) {
            break;
        }
        if (fd < 0 || items[1].revents == 0) {
            continue;
        }
        lock.unlock();
        std::lock_guard<std::mutex> transfers(object->transferLock);
        lock.lock();
        // The record only goes with a completion, which needs the transfer lock too.
        if (overlapped->Internal != kStatusPending) {
            break;
        }
        lock.unlock();
        DWORD error = 0;
        const bool finished = TryTransferLocked(object, op->type, op->buffer, op->length, op->done, error);
        lock.lock();
        if (finished) {
            op->wakeFd = -1;
            CompleteLocked(op, error, op->done, events);
        }
    }
    object->Release();
    if (!events.empty()) {
        lock.unlock();
        SetEvents(events);
        lock.lock();
    }
}

} // namespace

} // namespace Win32Platform

using namespace Win32Platform;

namespace
{

BOOL Transfer(const char* name, IoOp::Type type, HANDLE file, void* buffer, DWORD length, LPDWORD moved,
              LPOVERLAPPED overlapped)
{
    DWORD code;
    if (TakeFault(name, code)) {
        SetLastError(code);
        return FALSE;
    }
    BOOL result;
    if (TransferDiskFile(file, type == IoOp::Write, buffer, length, moved, overlapped, result)) {
        return result;
    }
    IoObject* object = AcquireIo(file);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (moved != nullptr) {
        *moved = 0;
    }
    DWORD error = StartIo(object, type, buffer, length, moved, overlapped);
    object->Release();
    SetLastError(error);
    return error == 0 ? TRUE : FALSE;
}

} // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    return Transfer("ReadFile", IoOp::Read, hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    return Transfer("WriteFile", IoOp::Write, hFile, const_cast<void*>(lpBuffer), nNumberOfBytesToWrite,
                    lpNumberOfBytesWritten, lpOverlapped);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    (void)hFile;
    DWORD code;
    if (TakeFault("GetOverlappedResult", code)) {
        SetLastError(code);
        return FALSE;
    }
    if (lpOverlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error;
    ULONG_PTR bytes;
    {
        std::unique_lock<std::mutex> lk(IoLock());
        if (lpOverlapped->Internal == kStatusPending && !bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (lpOverlapped->Internal == kStatusPending) {
            MoveOwnTransferLocked(lpOverlapped, lk);
        }
        State().done.wait(lk, [&] { return lpOverlapped->Internal != kStatusPending; });
        error = DWORD(lpOverlapped->Internal);
        bytes = lpOverlapped->InternalHigh;
    }
    if (lpNumberOfBytesTransferred != nullptr) {
        *lpNumberOfBytesTransferred = DWORD(bytes);
    }
    SetLastError(error);
    return error == 0 ? TRUE : FALSE;
}

namespace
{

BOOL Cancel(HANDLE hFile, const OVERLAPPED* overlapped, const void* thread, bool reportNone)
{
    IoObject* object = AcquireIo(hFile);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::vector<HANDLE> events;
    bool any;
    {
        std::lock_guard<std::mutex> transfers(object->transferLock);
        std::lock_guard<std::mutex> lk(IoLock());
        any = CancelLocked(object, overlapped, thread, ERROR_OPERATION_ABORTED, events);
    }
    SetEvents(events);
    object->Release();
    if (!any && reportNone) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

BOOL CancelIo(HANDLE hFile)
{
    return Cancel(hFile, nullptr, IoThreadId(), false);
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    return Cancel(hFile, lpOverlapped, nullptr, true);
}
