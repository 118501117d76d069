// Send-receive-reply between the threads of one process: task addresses, the message
// descriptor, the SRR exception family, the process-wide mailbox registry and the
// local operations on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include <windows.h>

#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/RefBase.h"

namespace Win32
{
class Thread;
}

// Where a mailbox lives: computer, process, mailbox id inside that process.
struct TaskAddress
{
    char computerName[16];
    uint32_t processId;
    uint32_t mailboxId;
};
static_assert(sizeof(TaskAddress) == 24);
static_assert(offsetof(TaskAddress, processId) == 16);
static_assert(offsetof(TaskAddress, mailboxId) == 20);

// Name (as C strings), then process id, then mailbox id.
int CompareTaskAddress(const TaskAddress& a, const TaskAddress& b);
inline bool operator==(const TaskAddress& a, const TaskAddress& b)
{
    return CompareTaskAddress(a, b) == 0;
}
inline bool operator<(const TaskAddress& a, const TaskAddress& b)
{
    return CompareTaskAddress(a, b) < 0;
}

// The caller's descriptor of one message; the caller owns the buffer.
struct SRRMessage
{
    enum SendType : uint32_t
    {
        Send = 0,
        Reply = 1,
        Post = 2,
    };

    uint32_t sendType = Send;
    uint32_t capacity = 0;
    uint32_t length = 0;
    uint32_t userWord = 0;
    void* data = nullptr;
};

// One snapshot record of SRR::GetTaskStatus.
struct SRRTaskStatus
{
    TaskAddress address;
    char taskName[64];
    uint32_t state;
    uint32_t queueLength;
    TaskAddress blockedOn;
    uint32_t totalSent;
    uint32_t totalReceived;
};
static_assert(sizeof(SRRTaskStatus) == 128);
static_assert(offsetof(SRRTaskStatus, taskName) == 24);
static_assert(offsetof(SRRTaskStatus, state) == 88);
static_assert(offsetof(SRRTaskStatus, queueLength) == 92);
static_assert(offsetof(SRRTaskStatus, blockedOn) == 96);
static_assert(offsetof(SRRTaskStatus, totalSent) == 120);
static_assert(offsetof(SRRTaskStatus, totalReceived) == 124);

// ---- exceptions ----

class SRRExc : public QOXmsg
{
public:
    SRRExc(const QOString& text, int code) : QOXmsg(text), code_(code) {}
    ~SRRExc() override;
    int Code() const noexcept { return code_; }

private:
    int code_;
};

class SRRErrorExc : public SRRExc
{
public:
    using SRRExc::SRRExc;
    ~SRRErrorExc() override;
};

class SRRDestNotAvailExc : public SRRExc
{
public:
    using SRRExc::SRRExc;
    ~SRRDestNotAvailExc() override;
};

class SRRServerExitExc : public SRRDestNotAvailExc
{
public:
    SRRServerExitExc() : SRRDestNotAvailExc("MB: server thread exited", -3) {}
    ~SRRServerExitExc() override;
};

class SRRShutdownExc : public QOShutdown
{
public:
    SRRShutdownExc() : QOShutdown("MB: shutdown signalled") {}
    explicit SRRShutdownExc(const QOString& text) : QOShutdown(text) {}
    ~SRRShutdownExc() override;
    int Code() const noexcept { return -2; }
};

class IPCSRRExc : public SRRExc
{
public:
    using SRRExc::SRRExc;
    ~IPCSRRExc() override;
};

class IPCSRRConnectionBrokenExc : public IPCSRRExc
{
public:
    using IPCSRRExc::IPCSRRExc;
    ~IPCSRRConnectionBrokenExc() override;
};

// ---- mailboxes ----

enum MailboxState : uint32_t
{
    NOT_BLOCKED = 0,
    SEND_BLOCKED = 1,
    REPLY_BLOCKED = 2,
    NB_REPLY_PENDING = 3,
    RECV_BLOCKED = 4,
    TIMED_OUT = 5,
    SERVER_EXITED = 6,
    ERROR_WAIT = 7,
    SHUTDOWN = 8,
};

// The text the diagnostic table prints for a state; "" beyond the nine.
const char* MailboxStateName(uint32_t state);

// A queued message or a pending reply: the mailbox's own copy of the data.
struct MailboxMessage
{
    uint32_t sendType = 0;
    uint32_t capacity = 0;
    uint32_t length = 0;
    uint32_t userWord = 0;
    std::unique_ptr<char[]> data;
    TaskAddress sender{};

    MailboxMessage(const SRRMessage& message, const TaskAddress& from);
    // Copies the fields and the data into the caller's descriptor (which has room).
    void CopyOut(SRRMessage& message) const;
};

// One thread's mailbox. Every operation runs under the mailbox's own lock; waits
// are made without it.
class Mailbox
{
public:
    // Duplicates the calling thread's handle and the stop handles (null or all ones:
    // none) and makes the events; a failure throws SRRErrorExc -9.
    Mailbox(uint32_t id, const QOString& taskName, HANDLE stop1, HANDLE stop2);
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    uint32_t Id() const { return id_; }
    DWORD ThreadId() const { return threadId_; }
    HANDLE ThreadHandle() const { return threadHandle_; }
    HANDLE ClosedEvent() const { return closedEvent_; }
    uint32_t State() const;

    void BecomeSendBlocked(uint32_t targetId);
    void Deliver(std::unique_ptr<MailboxMessage> message);
    // 0 with the message taken, 1 timed out, 4 too long (it stays first).
    int WaitForMessage(SRRMessage& message, DWORD timeout, std::unique_ptr<MailboxMessage>& taken);
    // Waits for the reply of the current send; the target's handles end the wait.
    int WaitForReply(HANDLE targetThread, HANDLE targetClosed, SRRMessage& reply);
    int TakeReply(SRRMessage& reply);
    // 0 when this mailbox waits for a reply from the replier, else 3 (dropped).
    int PostReply(uint32_t replierId, std::unique_ptr<MailboxMessage> reply);
    bool AcceptSender(uint32_t receiverId);
    // Fills the mailbox's own fields of a status record.
    void GetStatus(SRRTaskStatus& status) const;
    // Ends the mailbox's waits through wait slot 1.
    void SignalClosed();

private:
    int TakeReplyLocked(SRRMessage& reply);
    void SetStateLocked(uint32_t state);
    // Index of the signalled slot, WAIT_TIMEOUT or WAIT_FAILED.
    DWORD WaitSlots(HANDLE slot5, HANDLE slot6, DWORD timeout) const;

    uint32_t id_;
    DWORD threadId_;
    QOString taskName_;
    uint32_t totalReceived_ = 0;
    uint32_t totalSent_ = 0;
    uint32_t blockedOn_ = 0;
    uint32_t state_ = NOT_BLOCKED;
    std::unique_ptr<MailboxMessage> pendingReply_;
    std::deque<std::unique_ptr<MailboxMessage>> queue_;
    CriticalSectionDR lock_;
    HANDLE slots_[5] = {}; // stop 1, closed (duplicate), stop 2, message, reply
    HANDLE spare_[2] = {};
    HANDLE threadHandle_ = nullptr;
    HANDLE closedEvent_ = nullptr;
    std::vector<HANDLE> owned_;
};

using MailboxRef = ReferenceHandle<Mailbox>;

// The process's mailboxes; made on first use and never destroyed.
class SRRRegistry
{
public:
    SRRRegistry(const QOString& computerName, uint32_t processId);

    TaskAddress Address(uint32_t mailboxId) const;
    // Null when the id is not registered.
    MailboxRef Find(uint32_t mailboxId) const;
    MailboxRef FindByThread(DWORD threadId) const;
    MailboxRef FindByName(const QOString& name) const;
    TaskAddress Create(HANDLE stop1, HANDLE stop2, const QOString& name, bool named);
    void Unregister(uint32_t mailboxId);
    void Status(SRRTaskStatus*& records, uint32_t& count) const;

private:
    void UnregisterLocked(uint32_t mailboxId);

    uint32_t nextId_ = 1;
    char computerName_[16] = {};
    uint32_t processId_;
    std::unordered_map<uint32_t, MailboxRef> byId_;
    std::unordered_map<DWORD, uint32_t> byThread_;
    std::unordered_map<QOString, uint32_t> byName_;
    CriticalSectionDR lock_;
};

namespace SRR
{

constexpr DWORD Infinite = 0xFFFFFFFF;

// Results of the message operations.
enum Result : int
{
    Done = 0,
    TimedOut = 1,
    NotWaiting = 3,
    TooLong = 4,
};

// Makes the registry when there is none; later calls do nothing.
void Initialize(const QOString& computerName, uint32_t processId);
SRRRegistry& Registry();

// Stop handles: null or all ones for none.
TaskAddress RegisterTask(HANDLE stop1, HANDLE stop2, const QOString& taskName);
void UnregisterTask(const TaskAddress& address);
TaskAddress MyAddress();
TaskAddress FindMailbox(DWORD threadId);
TaskAddress FindMailbox(const QOString& taskName);
TaskAddress LookupTask(const Win32::Thread& thread);
TaskAddress LookupTask(const QOString& taskName);
// An array of `count` records (delete[] by the caller); null and 0 when none.
void GetTaskStatus(SRRTaskStatus*& records, uint32_t& count);

int LocalSend(const TaskAddress& me, const TaskAddress& target, SRRMessage& request, SRRMessage& reply);
int LocalReceive(const TaskAddress& me, TaskAddress& sender, SRRMessage& message, DWORD timeout);
int LocalReply(const TaskAddress& me, const TaskAddress& sender, SRRMessage& reply);
void LocalPost(const TaskAddress& me, const TaskAddress& target, SRRMessage& message);
int LocalGetReply(const TaskAddress& me, SRRMessage& reply);

} // namespace SRR
