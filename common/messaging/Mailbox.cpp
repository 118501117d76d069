/*
 * Passes messages between the threads of one process. A registry gives a thread a numbered
 * mailbox, and the SRR functions look mailboxes up by number and drive them. A send marks the
 * sender SEND_BLOCKED, queues a copy at the target and waits; when the receiver takes the copy the
 * sender becomes REPLY_BLOCKED, and only then can that receiver's reply be stored and wake it. A
 * post is queued without waiting. A mailbox's lock guards its state, queue and pending reply, the
 * registry's lock guards the lookup maps, and no path here holds both or waits for events under
 * either.
 */
#include "messaging/Mailbox.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "tools/utils/Environment.h"
#include "tools/utils/Win32Thread.h"

SRRExc::~SRRExc() = default;
SRRErrorExc::~SRRErrorExc() = default;
SRRDestNotAvailExc::~SRRDestNotAvailExc() = default;
SRRServerExitExc::~SRRServerExitExc() = default;
SRRShutdownExc::~SRRShutdownExc() = default;
IPCSRRExc::~IPCSRRExc() = default;
IPCSRRConnectionBrokenExc::~IPCSRRConnectionBrokenExc() = default;

namespace
{

constexpr int kWin32Error = -9;

[[noreturn]] void ThrowFalse()
{
    throw SRRErrorExc("Win32 Error, value is FALSE", kWin32Error);
}

[[noreturn]] void ThrowNull()
{
    throw SRRErrorExc("Win32 Error, value is NULL", kWin32Error);
}

[[noreturn]] void ThrowWaitFailed()
{
    throw SRRErrorExc("MB: WIN32 error, wait failed", kWin32Error);
}

// A wait result that leaves the state as it is now: a receiver may have accepted the
// send meanwhile, and that must not be undone.
constexpr uint32_t kKeepState = 0xFFFFFFFF;

// States that SetStateLocked will not leave: once a mailbox has seen a stop or a failed wait, its
// later sends and receives throw too.
bool IsFinal(uint32_t state)
{
    return state == ERROR_WAIT || state == SHUTDOWN;
}

bool NoHandle(HANDLE h)
{
    return h == nullptr || h == INVALID_HANDLE_VALUE;
}

// Zeroes the whole field first, so the bytes after the name are defined, and cuts a long name to
// leave a terminator: 20 characters into a 16-byte field become 15 and a zero.
void CopyName(char* target, size_t size, std::string_view name)
{
    std::memset(target, 0, size);
    std::memcpy(target, name.data(), std::min(name.size(), size - 1));
}

} // namespace

// Orders by computer name, then process id, then mailbox id, and returns exactly -1, 0 or 1. The
// ids are compared rather than subtracted because an unsigned difference would wrap.
int CompareTaskAddress(const TaskAddress& a, const TaskAddress& b)
{
    int byName = std::strncmp(a.computerName, b.computerName, sizeof a.computerName);
    if (byName != 0) {
        return byName < 0 ? -1 : 1;
    }
    if (a.processId != b.processId) {
        return a.processId < b.processId ? -1 : 1;
    }
    if (a.mailboxId != b.mailboxId) {
        return a.mailboxId < b.mailboxId ? -1 : 1;
    }
    return 0;
}

const char* MailboxStateName(uint32_t state)
{
    // Indexed by the state's value, so the order must follow the state constants; a value past the
    // end gives an empty string.
    static const char* const names[] = {
        "NOT_BLOCKED", "SEND_BLOCKED",  "REPLY_BLOCKED", "NB_REPLY_PENDING", "RECV_BLOCKED",
        "TIMED_OUT",   "SERVER_EXITED", "ERROR_WAIT",    "SHUTDOWN",
    };
    return state < std::size(names) ? names[state] : "";
}

// Takes its own copy of the data, so the caller's buffer need not outlive the call that queues it.
// An empty message keeps a null data pointer.
MailboxMessage::MailboxMessage(const SRRMessage& message, const TaskAddress& from)
    : sendType(message.sendType), capacity(message.capacity), length(message.length), userWord(message.userWord),
      sender(from)
{
    if (length > 0) {
        data.reset(new char[length]);
        std::memcpy(data.get(), message.data, length);
    }
}

// Does not check the capacity: WaitForMessage and TakeReplyLocked compare it with the length
// before a message gets this far. The target's capacity and data pointer stay as they were.
void MailboxMessage::CopyOut(SRRMessage& message) const
{
    message.sendType = sendType;
    message.length = length;
    message.userWord = userWord;
    if (length > 0) {
        std::memcpy(message.data, data.get(), length);
    }
}

// ---- Mailbox ----

Mailbox::Mailbox(uint32_t id, const QOString& taskName, HANDLE stop1, HANDLE stop2)
    : id_(id), threadId_(GetCurrentThreadId()), taskName_(taskName)
{
    // Owned handles are closed by the destructor, also when construction fails.
    auto duplicate = [this](HANDLE source) {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            ThrowFalse();
        }
        owned_.push_back(copy);
        return copy;
    };
    // Manual-reset and initially unsignalled: a set event stays set until the mailbox resets it,
    // so a signal given before the wait begins is not lost.
    auto event = [this]() {
        HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (h == nullptr) {
            ThrowNull();
        }
        owned_.push_back(h);
        return h;
    };
    try {
        // GetCurrentThread gives a pudo handle that means whichever thread uses it; the duplicate
        // is a real handle on which other threads can wait for this one's end. The mailbox must
        // therefore be made on the thread that will own it.
        threadHandle_ = duplicate(GetCurrentThread());
        closedEvent_ = event();
        // The slot order is a priority, since a wait reports the lowest signalled index: 0 to 2
        // are stop, closed and second stop, 3 is message arrived, 4 is reply arrived. A stop that
        // was not given is filled with an event nobody sets, which keeps the array free of invalid
        // handles.
        slots_[0] = NoHandle(stop1) ? event() : duplicate(stop1);
        // A second handle to the same event, so SignalClosed wakes the owner through this slot and
        // blocked senders through ClosedEvent.
        slots_[1] = duplicate(closedEvent_);
        slots_[2] = NoHandle(stop2) ? event() : duplicate(stop2);
        slots_[3] = event();
        slots_[4] = event();
        // Fill the last two places of the wait array during a receive, when there is no target to
        // watch.
        spare_[0] = event();
        spare_[1] = event();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handles
        // gathered so far are closed here.
        for (HANDLE h : owned_) {
            CloseHandle(h);
        }
        throw;
    }
}

Mailbox::~Mailbox()
{
    for (HANDLE h : owned_) {
        CloseHandle(h);
    }
}

uint32_t Mailbox::State() const
{
    CriticalSectionDR::Acquire guard(lock_);
    return state_;
}

// The caller holds lock_. Ignores kKeepState and any change once the state is final.
void Mailbox::SetStateLocked(uint32_t state)
{
    if (state != kKeepState && !IsFinal(state_)) {
        state_ = state;
    }
}

// Called without the lock, so others can deliver or reply meanwhile; the slots do not change after
// construction. Returns the raw wait result: 0 to 6 for a slot, otherwise a time-out or failure
// code.
DWORD Mailbox::WaitSlots(HANDLE slot5, HANDLE slot6, DWORD timeout) const
{
    HANDLE handles[7] = {slots_[0], slots_[1], slots_[2], slots_[3], slots_[4], slot5, slot6};
    return WaitForMultipleObjects(7, handles, FALSE, timeout);
}

// Prepares for a new exchange: a reply left over from an earlier send, such as one that was too
// long and never fetched, is dropped with its event, so it cannot be taken for the answer to this
// one. TIMED_OUT or SERVER_EXITED from an earlier call does not prevent a send.
void Mailbox::BecomeSendBlocked(uint32_t targetId)
{
    CriticalSectionDR::Acquire guard(lock_);
    pendingReply_.reset();
    if (!ResetEvent(slots_[4])) {
        ThrowFalse();
    }
    if (state_ == SHUTDOWN) {
        throw SRRShutdownExc();
    }
    if (state_ == ERROR_WAIT) {
        throw SRRErrorExc("ERROR: trying to become SRR_SEND_BLOCKED", -7);
    }
    state_ = SEND_BLOCKED;
    ++totalSent_;
    blockedOn_ = targetId;
}

// Queue and event change under one lock, so a receiver that resets the event and then looks at the
// queue cannot miss a message.
void Mailbox::Deliver(std::unique_ptr<MailboxMessage> message)
{
    CriticalSectionDR::Acquire guard(lock_);
    queue_.push_back(std::move(message));
    ++totalReceived_;
    if (!SetEvent(slots_[3])) {
        ThrowFalse();
    }
}

// Alternates between judging the state under the lock and waiting without it. The queue is looked
// at before the first wait, so a time-out of 0 still takes a message already there. Returns Done
// with the message in taken, TooLong or TimedOut; throws on a stop or a failed wait.
int Mailbox::WaitForMessage(SRRMessage& message, DWORD timeout, std::unique_ptr<MailboxMessage>& taken)
{
    const DWORD start = GetTickCount();
    {
        CriticalSectionDR::Acquire guard(lock_);
        // Clears what an earlier call left, such as TIMED_OUT, but not a final state, which the
        // switch below then throws for.
        SetStateLocked(RECV_BLOCKED);
    }
    bool first = true;
    uint32_t result = RECV_BLOCKED;
    DWORD slot = 0;
    for (;;) {
        {
            CriticalSectionDR::Acquire guard(lock_);
            if (!first) {
                // Resetting is right even with several messages queued: one is taken now, and the
                // next call finds the rest in the queue without needing the event. An event left
                // set by a message taken without a wait costs one extra round.
                if (slot == 3 && !ResetEvent(slots_[3])) {
                    state_ = ERROR_WAIT;
                } else if (slot == 4 && !ResetEvent(slots_[4])) {
                    state_ = ERROR_WAIT;
                }
                SetStateLocked(result);
            }
            first = false;
            switch (state_) {
            case NOT_BLOCKED:
            case RECV_BLOCKED:
                if (!queue_.empty()) {
                    message.length = queue_.front()->length;
                    state_ = NOT_BLOCKED;
                    // The message stays at the front and its length is reported, so the caller can
                    // come back with a larger buffer: capacity 100 against 300 bytes gives TooLong
                    // with length 300, and a retry with capacity 300 takes it.
                    if (queue_.front()->length > message.capacity) {
                        return SRR::TooLong;
                    }
                    taken = std::move(queue_.front());
                    queue_.pop_front();
                    return SRR::Done;
                }
                state_ = RECV_BLOCKED;
                break;
            case TIMED_OUT:
                // A message that arrived just after the wait ended stays queued for the next call.
                return SRR::TimedOut;
            case ERROR_WAIT:
                ThrowWaitFailed();
            case SHUTDOWN:
                throw SRRShutdownExc();
            default:
                break;
            }
        }
        DWORD remaining = timeout;
        if (timeout != INFINITE) {
            // Unsigned subtraction stays correct when the tick count wraps: from 0xFFFFFFF0 to
            // 0x10 is 32 ms, so a time-out of 100 has 68 left.
            DWORD spent = GetTickCount() - start;
            remaining = spent >= timeout ? 0 : timeout - spent;
        }
        slot = WaitSlots(spare_[0], spare_[1], remaining);
        // Must be tested before the range check below, because WAIT_TIMEOUT is also above 6.
        if (slot == WAIT_TIMEOUT) {
            result = TIMED_OUT;
        } else if (slot >= 7) {
            result = ERROR_WAIT;
        } else if (slot <= 2) {
            result = SHUTDOWN;
        } else if (slot == 3) {
            result = NOT_BLOCKED;
        } else {
            result = kKeepState; // a late reply: keep waiting
        }
    }
}

// Waits without a time limit: only a reply, a stop, a failed wait or the end of the target ends
// it. The caller must keep the target's mailbox referenced, since both handles belong to it.
int Mailbox::WaitForReply(HANDLE targetThread, HANDLE targetClosed, SRRMessage& reply)
{
    bool first = true;
    uint32_t result = 0;
    DWORD slot = 0;
    for (;;) {
        {
            CriticalSectionDR::Acquire guard(lock_);
            if (!first) {
                // Dropping the message event here loses nothing: the message stays queued, and
                // WaitForMessage looks at the queue before it waits.
                if (slot == 3 && !ResetEvent(slots_[3])) {
                    state_ = ERROR_WAIT;
                } else if (slot == 4 && !ResetEvent(slots_[4])) {
                    state_ = ERROR_WAIT;
                }
                SetStateLocked(result);
            }
            first = false;
            switch (state_) {
            case NOT_BLOCKED:
            case REPLY_BLOCKED:
                if (pendingReply_) {
                    return TakeReplyLocked(reply);
                }
                break;
            case SERVER_EXITED:
                throw SRRServerExitExc();
            case ERROR_WAIT:
                ThrowWaitFailed();
            case SHUTDOWN:
                throw SRRShutdownExc();
            // SEND_BLOCKED comes here: the receiver has not taken the request yet.
            default:
                break;
            }
        }
        slot = WaitSlots(targetThread, targetClosed, INFINITE);
        if (slot >= 7) {
            result = ERROR_WAIT;
        } else if (slot <= 2) {
            result = SHUTDOWN;
        } else if (slot == 3 || slot == 4) {
            // A message arrived: keep waiting. A reply: the pending reply is taken
            // above, while the state the receiver left stays.
            result = kKeepState;
        } else {
            // The target's thread ended or its mailbox was closed. A reply stored before that
            // still wins, as slot 4 comes before slots 5 and 6.
            result = SERVER_EXITED;
        }
    }
}

int Mailbox::TakeReply(SRRMessage& reply)
{
    CriticalSectionDR::Acquire guard(lock_);
    return TakeReplyLocked(reply);
}

// The caller holds lock_. A reply that does not fit stays pending with its length reported, and
// the state becomes NB_REPLY_PENDING, so PostReply turns further replies away until this one is
// fetched or a new send drops it.
int Mailbox::TakeReplyLocked(SRRMessage& reply)
{
    if (!pendingReply_) {
        throw SRRErrorExc("MB: no reply pending", -14);
    }
    reply.length = pendingReply_->length;
    if (pendingReply_->length > reply.capacity) {
        SetStateLocked(NB_REPLY_PENDING);
        return SRR::TooLong;
    }
    pendingReply_->CopyOut(reply);
    pendingReply_.reset();
    blockedOn_ = 0;
    SetStateLocked(NOT_BLOCKED);
    return SRR::Done;
}

// Stores the reply only if this sender's request was taken by this replier. The state stays
// REPLY_BLOCKED until the sender wakes and takes the reply itself. Done means stored, not read.
int Mailbox::PostReply(uint32_t replierId, std::unique_ptr<MailboxMessage> reply)
{
    CriticalSectionDR::Acquire guard(lock_);
    if (state_ != REPLY_BLOCKED || blockedOn_ != replierId) {
        return SRR::NotWaiting;
    }
    pendingReply_ = std::move(reply);
    if (!SetEvent(slots_[4])) {
        ThrowFalse();
    }
    return SRR::Done;
}

// Called on the sender's mailbox by the receiver. False means the sender is no longer waiting on
// this receiver, and its request should be dropped.
bool Mailbox::AcceptSender(uint32_t receiverId)
{
    CriticalSectionDR::Acquire guard(lock_);
    if (state_ != SEND_BLOCKED || blockedOn_ != receiverId) {
        return false;
    }
    state_ = REPLY_BLOCKED;
    return true;
}

// Fills only the mailbox ids of the two addresses; SRRRegistry::Status has already put in the
// computer name and process id.
void Mailbox::GetStatus(SRRTaskStatus& status) const
{
    CriticalSectionDR::Acquire guard(lock_);
    status.address.mailboxId = id_;
    CopyName(status.taskName, sizeof status.taskName, taskName_.View());
    status.state = state_;
    status.queueLength = static_cast<uint32_t>(queue_.size());
    status.blockedOn.mailboxId = blockedOn_;
    status.totalSent = totalSent_;
    status.totalReceived = totalReceived_;
}

void Mailbox::SignalClosed()
{
    if (!SetEvent(closedEvent_)) {
        ThrowFalse();
    }
}

// ---- SRRRegistry ----

SRRRegistry::SRRRegistry(const QOString& computerName, uint32_t processId) : processId_(processId)
{
    CopyName(computerName_, sizeof computerName_, computerName.View());
}

TaskAddress SRRRegistry::Address(uint32_t mailboxId) const
{
    TaskAddress address{};
    std::memcpy(address.computerName, computerName_, sizeof computerName_);
    address.processId = processId_;
    address.mailboxId = mailboxId;
    return address;
}

MailboxRef SRRRegistry::Find(uint32_t mailboxId) const
{
    CriticalSectionDR::Acquire guard(lock_);
    auto it = byId_.find(mailboxId);
    return it == byId_.end() ? MailboxRef() : it->second;
}

// Goes through the id map, so the result is empty unless both maps know the mailbox.
MailboxRef SRRRegistry::FindByThread(DWORD threadId) const
{
    CriticalSectionDR::Acquire guard(lock_);
    auto it = byThread_.find(threadId);
    if (it == byThread_.end()) {
        return MailboxRef();
    }
    auto box = byId_.find(it->second);
    return box == byId_.end() ? MailboxRef() : box->second;
}

MailboxRef SRRRegistry::FindByName(const QOString& name) const
{
    CriticalSectionDR::Acquire guard(lock_);
    auto it = byName_.find(name);
    if (it == byName_.end()) {
        return MailboxRef();
    }
    auto box = byId_.find(it->second);
    return box == byId_.end() ? MailboxRef() : box->second;
}

// Makes a mailbox for the calling thread, which can have one at a time: an earlier one is
// unregistered, which wakes anyone blocked on it. An unnamed mailbox keeps its name for status
// records but cannot be found by it.
TaskAddress SRRRegistry::Create(HANDLE stop1, HANDLE stop2, const QOString& name, bool named)
{
    CriticalSectionDR::Acquire guard(lock_);
    // Checked before the old mailbox is touched, so a duplicate name leaves the thread's
    // registration as it was.
    if (named && byName_.count(name) != 0) {
        throw SRRExc("SRR: task already registered", -4);
    }
    DWORD thread = GetCurrentThreadId();
    auto old = byThread_.find(thread);
    if (old != byThread_.end()) {
        UnregisterLocked(old->second);
    }
    uint32_t id = nextId_;
    MailboxRef box;
    ReferenceCount<Mailbox>::Create(box, new Mailbox(id, name, stop1, stop2));
    // Advanced only after construction succeeded; ids are not given out twice, so an old address
    // does not reach a newer mailbox.
    ++nextId_;
    byId_.emplace(id, box);
    byThread_[thread] = id;
    if (named) {
        byName_[name] = id;
    }
    return Address(id);
}

// The caller holds lock_. An unknown id is ignored.
void SRRRegistry::UnregisterLocked(uint32_t mailboxId)
{
    auto it = byId_.find(mailboxId);
    if (it == byId_.end()) {
        return;
    }
    // This reference keeps the mailbox alive while its map entries go; threads still waiting on it
    // hold their own.
    MailboxRef box = it->second;
    // Setting an event takes no mailbox lock.
    box->SignalClosed();
    for (auto n = byName_.begin(); n != byName_.end(); ++n) {
        if (n->second == mailboxId) {
            byName_.erase(n);
            break;
        }
    }
    auto t = byThread_.find(box->ThreadId());
    // The entry is removed only if it still points to this mailbox, so another mailbox recorded
    // for the same thread id is kept.
    if (t != byThread_.end() && t->second == mailboxId) {
        byThread_.erase(t);
    }
    byId_.erase(mailboxId);
}

void SRRRegistry::Unregister(uint32_t mailboxId)
{
    MailboxRef box = Find(mailboxId);
    if (!box) {
        return;
    }
    box->SignalClosed();
    CriticalSectionDR::Acquire guard(lock_);
    UnregisterLocked(mailboxId);
}

// Hands back an array the caller must free with delete[], or null and 0 when there is nothing to
// report. The mailboxes are visited one by one, so the records are not a snapshot of a single
// moment.
void SRRRegistry::Status(SRRTaskStatus*& records, uint32_t& count) const
{
    records = nullptr;
    count = 0;
    uint32_t issued;
    {
        CriticalSectionDR::Acquire guard(lock_);
        issued = nextId_ - 1;
    }
    if (issued == 0) {
        return;
    }
    // Room for every id issued so far, since the lock is not held while filling. With nextId_ at 4
    // there are three places; if mailbox 2 is gone, the first two hold 1 and 3 and count is 2.
    auto* out = new SRRTaskStatus[issued]();
    uint32_t filled = 0;
    for (uint32_t id = 1; id <= issued; ++id) {
        MailboxRef box = Find(id);
        if (!box) {
            continue;
        }
        SRRTaskStatus& status = out[filled++];
        status.address = Address(id);
        status.blockedOn = Address(0);
        box->GetStatus(status);
    }
    if (filled == 0) {
        delete[] out;
        return;
    }
    records = out;
    count = filled;
}

// ---- SRR ----

namespace SRR
{

namespace
{

std::once_flag g_once;
std::atomic<SRRRegistry*> g_registry{nullptr};

MailboxRef Mine(const TaskAddress& me)
{
    MailboxRef box = Registry().Find(me.mailboxId);
    if (!box) {
        throw SRRExc("SRR: my mailbox not found", -5);
    }
    return box;
}

} // namespace

// Only the first call has an effect. It must come before any other SRR call, because Registry
// otherwise fills in this computer's name and process id itself.
void Initialize(const QOString& computerName, uint32_t processId)
{
    std::call_once(g_once, [&] { g_registry.store(new SRRRegistry(computerName, processId)); });
}

SRRRegistry& Registry()
{
    SRRRegistry* registry = g_registry.load();
    if (registry == nullptr) {
        Initialize(GetComputerNameText(), GetCurrentProcessId());
        registry = g_registry.load();
    }
    return *registry;
}

TaskAddress RegisterTask(HANDLE stop1, HANDLE stop2, const QOString& taskName)
{
    return Registry().Create(stop1, stop2, taskName, true);
}

void UnregisterTask(const TaskAddress& address)
{
    Registry().Unregister(address.mailboxId);
}

TaskAddress MyAddress()
{
    SRRRegistry& registry = Registry();
    MailboxRef box = registry.FindByThread(GetCurrentThreadId());
    // A mailbox left by an ended thread whose id the system gave out again is not
    // this thread's: it gets a new one.
    if (box && WaitForSingleObject(box->ThreadHandle(), 0) == WAIT_TIMEOUT) {
        return registry.Address(box->Id());
    }
    return registry.Create(nullptr, nullptr, QOString(("thread" + std::to_string(GetCurrentThreadId())).c_str()),
                           false);
}

TaskAddress FindMailbox(DWORD threadId)
{
    SRRRegistry& registry = Registry();
    MailboxRef box = registry.FindByThread(threadId);
    if (!box) {
        throw SRRExc("SRR: target mailbox not found", -6);
    }
    return registry.Address(box->Id());
}

TaskAddress FindMailbox(const QOString& taskName)
{
    SRRRegistry& registry = Registry();
    MailboxRef box = registry.FindByName(taskName);
    if (!box) {
        throw SRRExc("SRR: target mailbox not found", -6);
    }
    return registry.Address(box->Id());
}

TaskAddress LookupTask(const Win32::Thread& thread)
{
    return FindMailbox(thread.ThreadId());
}

TaskAddress LookupTask(const QOString& taskName)
{
    return FindMailbox(taskName);
}

void GetTaskStatus(SRRTaskStatus*& records, uint32_t& count)
{
    Registry().Status(records, count);
}

// Lookups use the mailbox ids alone, while the whole of me travels as the sender; an address
// carrying another computer's name and process id thus works as long as its mailbox id is
// registered here. Returns Done, or TooLong when the reply must be fetched with LocalGetReply.
int LocalSend(const TaskAddress& me, const TaskAddress& target, SRRMessage& request, SRRMessage& reply)
{
    SRRRegistry& registry = Registry();
    MailboxRef mine = Mine(me);
    MailboxRef theirs = registry.Find(target.mailboxId);
    if (!theirs) {
        throw SRRDestNotAvailExc("SRR: target mailbox not found", -6);
    }
    request.sendType = SRRMessage::Send;
    // Must come before Deliver: a receiver that took the request while the sender was not yet
    // SEND_BLOCKED would fail AcceptSender and discard it, leaving the sender waiting.
    mine->BecomeSendBlocked(theirs->Id());
    theirs->Deliver(std::make_unique<MailboxMessage>(request, me));
    return mine->WaitForReply(theirs->ThreadHandle(), theirs->ClosedEvent(), reply);
}

int LocalReceive(const TaskAddress& me, TaskAddress& sender, SRRMessage& message, DWORD timeout)
{
    SRRRegistry& registry = Registry();
    MailboxRef mine = Mine(me);
    for (;;) {
        std::unique_ptr<MailboxMessage> taken;
        int result = mine->WaitForMessage(message, timeout, taken);
        if (result != Done) {
            return result;
        }
        // Only a send has someone waiting who must be moved to REPLY_BLOCKED; a post is handed
        // over as it is.
        if (taken->sendType == SRRMessage::Send) {
            MailboxRef from = registry.Find(taken->sender.mailboxId);
            if (!from || !from->AcceptSender(mine->Id())) {
                continue; // the sender gave up
            }
        }
        sender = taken->sender;
        taken->CopyOut(message);
        return Done;
    }
}

// me must be the mailbox that received the request. NotWaiting covers a sender that is gone, gave
// up or waits on another mailbox.
int LocalReply(const TaskAddress& me, const TaskAddress& sender, SRRMessage& reply)
{
    SRRRegistry& registry = Registry();
    MailboxRef to = registry.Find(sender.mailboxId);
    if (!to) {
        return NotWaiting;
    }
    reply.sendType = SRRMessage::Reply;
    return to->PostReply(me.mailboxId, std::make_unique<MailboxMessage>(reply, me));
}

void LocalPost(const TaskAddress& me, const TaskAddress& target, SRRMessage& message)
{
    SRRRegistry& registry = Registry();
    MailboxRef to = registry.Find(target.mailboxId);
    if (!to) {
        throw SRRDestNotAvailExc("SRR: target mailbox not found", -6);
    }
    message.sendType = SRRMessage::Post;
    to->Deliver(std::make_unique<MailboxMessage>(message, me));
}

// Fetches a reply that LocalSend reported as TooLong, and may be repeated until the buffer is
// large enough; throws when none is pending.
int LocalGetReply(const TaskAddress& me, SRRMessage& reply)
{
    return Mine(me)->TakeReply(reply);
}

} // namespace SRR
