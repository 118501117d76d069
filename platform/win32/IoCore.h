// The I/O half of the stand-in: I/O objects (sockets and pipe ends) in the handle
// table, the pending-operation set and the one process-wide I/O helper thread.
// Lock order: the core lock, then an object's transfer lock, then the I/O lock; never
// the reverse (a handle's last close may come with the core lock held). Events are set,
// and the helper is woken for a new pending transfer, after both are let go. A socket's system calls are made under its
// transfer lock only, so sockets do not wait for each other.
#pragma once

#include "KernelObject.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace Win32Platform
{

struct PipeEntry;

enum class IoKind
{
    Socket,
    PipeServer,
    PipeClient
};
enum class PipeState
{
    Listening,
    Connected,
    Disconnected
};

constexpr ULONG_PTR kStatusPending = 0x103;

class IoObject : public KernelObject
{
public:
    IoObject(IoKind kind, int fd) : KernelObject(ObjectKind::Other), kind(kind), fd(fd) {}
    ~IoObject() override;
    bool IsSignalledFor(const ThreadRecord*) const override { return false; }
    bool Take(ThreadRecord*) override { return false; }
    void LastHandleClosed() override;

    // Sockets: held over each system call on fd, and by whatever closes fd or ends a
    // transfer (a close, a cancel, a completion of a read or write).
    std::mutex transferLock;

    // --- under the I/O lock; for a socket, fd, closed, listening and nonBlocking are
    // changed under both locks and may be read under either ---
    const IoKind kind;
    int fd;
    bool closed = false;
    bool overlapped = true;
    bool message = false; // one write, one message
    bool nonBlocking = false; // sockets: ioctlsocket(FIONBIO)
    bool listening = false; // sockets: listen() called
    PipeState pipeState = PipeState::Listening;
    PipeEntry* pipe = nullptr;
    std::vector<char> rest; // the unread part of a message longer than a read
};

struct IoOp
{
    enum Type
    {
        Read,
        Write,
        Ready,
        PipeConnect
    };
    Type type = Ready;
    IoObject* object = nullptr;
    char* buffer = nullptr;
    size_t length = 0;
    size_t done = 0;
    short events = 0; // Ready: Posix poll flags
    OVERLAPPED* overlapped = nullptr;
    HANDLE event = nullptr;
    const void* thread = nullptr;
    bool heap = false; // deleted when complete
    bool complete = false;
    DWORD error = 0;
    uint64_t id = 0;
    // Set while a waiting thread polls the descriptor itself (a blocking call's Ready, or
    // a transfer its waiter took over): that thread is woken through this eventfd when
    // another completes the operation, and the helper no longer polls it.
    int wakeFd = -1;
};

std::mutex& IoLock();
// The calling thread's identity for CancelIo.
const void* IoThreadId();

// A counted reference to the I/O object of a handle, or nullptr.
IoObject* AcquireIo(HANDLE handle);
// A handle for a new object (taking its reference); nullptr when the table is full.
HANDLE PublishIo(IoObject* object);

// --- under the I/O lock ---
// On an object already closed the operation completes at once with 995, as the close
// completes the ones it finds. With wakeLater the helper is not woken: *wakeLater says
// whether the caller must call WakeHelper once it has let go of the locks.
void AddPendingLocked(IoOp* op, bool* wakeLater = nullptr);
// Stores the result, removes the operation, queues its event into events.
void CompleteLocked(IoOp* op, DWORD error, size_t bytes, std::vector<HANDLE>& events);
// Completes with error every pending operation of object that match (nullptr: all)
// and, when thread is given, were started by it; true when one matched.
bool CancelLocked(IoObject* object, const OVERLAPPED* overlapped, const void* thread, DWORD error,
                  std::vector<HANDLE>& events);
// Events to set by the helper (the caller holds the core lock and cannot set them).
void DeferEventsLocked(const std::vector<HANDLE>& events);
void WakeHelperLocked();
// Not under the I/O lock: wakes the helper, which has been started.
void WakeHelper();
// One attempt at a read or write from op->done on; true when it finished, with error.
// Under the I/O lock, or for a socket under its transfer lock alone.
bool TryTransferLocked(IoObject* object, IoOp::Type type, char* buffer, size_t length, size_t& done, DWORD& error);
// Blocks (the lock let go meanwhile) until the object's descriptor is ready for events
// or the object closed or was cancelled: 0, or the completion's error.
DWORD WaitReadyLocked(IoObject* object, short events, std::unique_lock<std::mutex>& lock);

void SetEvents(const std::vector<HANDLE>& events);

// --- pipe hooks, under the I/O lock (NamedPipe.cpp) ---
struct ListenerRef
{
    int fd;
    uint64_t id;
};
void PipeListenersLocked(std::vector<ListenerRef>& listeners);
void PipeAcceptLocked(uint64_t id, std::vector<HANDLE>& events);
void PipeCloseLocked(IoObject* object);
// The error of a read or write on a pipe end for errno err.
DWORD PipeErrorFromErrno(bool write, int err);

// Start and write both blocking and overlapped I/O: ERROR_SUCCESS (count in *moved),
// ERROR_IO_PENDING, or the error.
DWORD StartIo(IoObject* object, IoOp::Type type, void* buffer, DWORD length, DWORD* moved, OVERLAPPED* overlapped);

} // namespace Win32Platform
