/*
 * Carries messages between tasks: a channel object holds a target address, and its kind decides
 * whether a send or post goes to the local mailbox operations or to the post office of the IPC
 * service. A call passes down through layers. The thread-bound and shared classes add the caller's
 * own address, the dynamic layer allocates buffers for incoming data, and the basic layer adds
 * target_ and calls the SRR functions. The layers reach each other through virtual overloads that
 * differ in their argument lists, so adding or dropping an argument changes which layer is
 * entered. Received and reply buffers pass to the caller, while outgoing blocks stay the caller's.
 */
#include "messaging/Channel.h"

#include <memory>

#include "messaging/IPCPostOffice.h"
#include "messaging/IPCSRR.h"

namespace
{

// Shared by the entry points and the IPCChannel constructor, so a pipe target fails with the same
// text wherever it is refused.
const char* const kPipeNotSupported = "Pipe SRR Not Supported";

// Turns a missing service into an exception, so callers can use the result without a null check.
// Code that must not throw, such as the IPCChannel destructor, asks IPCSRR::Existing itself.
IRefPtr<IPCSRR> LiveService()
{
    IRefPtr<IPCSRR> service = IPCSRR::Existing();
    if (!service) {
        throw QOXmsg("Socket SRR is not inititialized");
    }
    return service;
}

// Describes the caller's block without copying it, so the block must stay valid for as long as the
// message is used. The const_cast is there because the message has one data pointer for both
// directions. A message made here must not go to FreeBuffer, which would delete memory the channel
// does not own.
SRRMessage WrapBlock(const void* data, uint32_t length, uint32_t sendType)
{
    SRRMessage message;
    message.sendType = sendType;
    message.capacity = length;
    message.length = length;
    message.userWord = 0;
    message.data = const_cast<void*>(data);
    return message;
}

// Leaves length as it is, because the resize loops read it afterwards as the size the next buffer
// needs. Calling it with a null data pointer is harmless, and the reset to null makes a second
// call harmless too.
void FreeBuffer(SRRMessage& message)
{
    delete[] static_cast<char*>(message.data);
    message.data = nullptr;
    message.capacity = 0;
}

} // namespace

// ---- entry points ----

namespace SRR
{

int Send(const TaskAddress& me, const ChannelAddress& target, SRRMessage& request, SRRMessage& reply, DWORD timeout)
{
    // Set before the switch, so the caller's own sendType is overwritten even when the target kind
    // is then refused.
    request.sendType = SRRMessage::Send;
    switch (target.kind) {
    case ChannelAddress::Local:
        return LocalSend(me, target.local, request, reply);
    case ChannelAddress::Socket: {
        IRefPtr<IPCSRR> service = LiveService();
        return service->PostOffice().Send(me, target, request, reply, timeout);
    }
    case ChannelAddress::Pipe:
        throw QOXmsg(kPipeNotSupported);
    default:
        return -1;
    }
}

// Fetches the reply to a request that is already out, which is how DynamicChannel::Send gets a
// reply that did not fit at first. The local path passes on only the caller's address; there the
// target does no more than choose the branch.
int GetReply(const TaskAddress& me, const ChannelAddress& target, SRRMessage& reply)
{
    switch (target.kind) {
    case ChannelAddress::Local:
        return LocalGetReply(me, reply);
    case ChannelAddress::Socket: {
        IRefPtr<IPCSRR> service = LiveService();
        return service->PostOffice().GetReply(me, target, reply);
    }
    case ChannelAddress::Pipe:
        throw QOXmsg(kPipeNotSupported);
    default:
        return -1;
    }
}

// Has no result to return, so a caller cannot tell from this call that a target of unknown kind
// was ignored.
void Post(const TaskAddress& me, const ChannelAddress& target, SRRMessage& message)
{
    message.sendType = SRRMessage::Post;
    switch (target.kind) {
    case ChannelAddress::Local:
        LocalPost(me, target.local, message);
        return;
    case ChannelAddress::Socket: {
        IRefPtr<IPCSRR> service = LiveService();
        service->PostOffice().Post(me, target, message);
        return;
    }
    case ChannelAddress::Pipe:
        throw QOXmsg(kPipeNotSupported);
    default:
        return;
    }
}

int Receive(const TaskAddress& me, TaskAddress& sender, SRRMessage& message, DWORD timeout)
{
    return LocalReceive(me, sender, message, timeout);
}

int Reply(const TaskAddress& me, const TaskAddress& sender, SRRMessage& reply)
{
    reply.sendType = SRRMessage::Reply;
    return LocalReply(me, sender, reply);
}

} // namespace SRR

// ---- BasicChannel ----

BasicChannel::~BasicChannel() = default;

// Calls the TaskAddress overload virtually, so on a DynamicChannel this form allocates as well.
// The sender is overwritten on a time-out too, so check the result before using it; if the receive
// throws, it keeps its old value.
int BasicChannel::Receive(const TaskAddress& me, ChannelAddress& sender, SRRMessage& message, DWORD timeout)
{
    TaskAddress from{};
    int result = Receive(me, from, message, timeout);
    sender = MakeLocalChannelAddress(from);
    return result;
}

int BasicChannel::Receive(const TaskAddress& me, TaskAddress& sender, SRRMessage& message, DWORD timeout)
{
    return SRR::Receive(me, sender, message, timeout);
}

// Takes the local member without looking at kind, so the sender has to be a local address such as
// Receive fills in.
int BasicChannel::Reply(const TaskAddress& me, const ChannelAddress& sender, SRRMessage& reply)
{
    return Reply(me, sender.local, reply);
}

int BasicChannel::Reply(const TaskAddress& me, const TaskAddress& sender, SRRMessage& reply)
{
    return SRR::Reply(me, sender, reply);
}

int BasicChannel::Send(const TaskAddress& me, SRRMessage& request, SRRMessage& reply, DWORD timeout)
{
    return SRR::Send(me, target_, request, reply, timeout);
}

int BasicChannel::GetReply(const TaskAddress& me, SRRMessage& reply)
{
    return SRR::GetReply(me, target_, reply);
}

void BasicChannel::Post(const TaskAddress& me, SRRMessage& message)
{
    SRR::Post(me, target_, message);
}

// ---- DynamicChannel ----

DynamicChannel::~DynamicChannel() = default;

// Starts with no capacity so that the first attempt reports the size. For a waiting 300-byte post,
// the first call gives TooLong with length 300, a 300-byte buffer is made, the second call fills
// it, and the result is 2. The incoming data pointer is dropped without being freed, so release an
// earlier buffer before reusing the message. Each attempt gets the full time-out again, so the
// total wait can be longer than timeout.
int DynamicChannel::Receive(const TaskAddress& me, TaskAddress& sender, SRRMessage& message, DWORD timeout)
{
    message.capacity = 0;
    message.length = 0;
    message.data = nullptr;
    try {
        // The qualified name calls the base version directly; an unqualified call would come back
        // to this override and recurse.
        int result = BasicChannel::Receive(me, sender, message, timeout);
        // The message stays first in the queue while it does not fit; a later one
        // cannot overtake it, so one resize normally suffices.
        while (result == SRR::TooLong) {
            // On the first pass data is still null and nothing is deleted; on a later pass this
            // releases the buffer that proved too small.
            FreeBuffer(message);
            message.capacity = message.length;
            message.data = new char[message.length];
            result = BasicChannel::Receive(me, sender, message, timeout);
        }
        // A time-out can also follow a resize, when a buffer already exists. Freeing it here keeps
        // the rule that a time-out hands out no buffer.
        if (result == SRR::TimedOut) {
            FreeBuffer(message);
            return SRR::TimedOut;
        }
        // Tells the caller whether an answer is expected: a post gives 2, and anything else passes
        // the result through. It comes after the time-out test because sendType means something
        // only once a message has arrived.
        return message.sendType == SRRMessage::Post ? 2 : result;
    } catch (const QOXmsg&) {
        FreeBuffer(message);
        throw;
    }
}

// Sends the request once and repeats only the fetching of the reply. If the reply has 500 bytes,
// the first call gives TooLong with length 500, a 500-byte buffer is made, and GetReply fills it.
// Calling Send again in the loop would make the receiver handle the request twice. As in Receive,
// the old reply.data is overwritten without being freed.
int DynamicChannel::Send(const TaskAddress& me, SRRMessage& request, SRRMessage& reply, DWORD timeout)
{
    reply.capacity = 0;
    reply.data = nullptr;
    try {
        int result = BasicChannel::Send(me, request, reply, timeout);
        while (result == SRR::TooLong) {
            FreeBuffer(reply);
            reply.capacity = reply.length;
            reply.data = new char[reply.length];
            result = GetReply(me, reply);
        }
        return result;
    } catch (const QOXmsg&) {
        // The caller gets no result when an exception passes through, so a buffer made by the loop
        // is released before rethrowing.
        FreeBuffer(reply);
        throw;
    }
}

int DynamicChannel::ReceiveData(const TaskAddress& me, ChannelAddress& sender, char*& data, uint32_t& length,
                                DWORD timeout)
{
    TaskAddress from{};
    int result = ReceiveData(me, from, data, length, timeout);
    sender = MakeLocalChannelAddress(from);
    return result;
}

// The local message only carries the pointer out: the buffer belongs to the caller afterwards. If
// Receive throws, data and length are not written.
int DynamicChannel::ReceiveData(const TaskAddress& me, TaskAddress& sender, char*& data, uint32_t& length,
                                DWORD timeout)
{
    SRRMessage message;
    int result = Receive(me, sender, message, timeout);
    data = static_cast<char*>(message.data);
    // Receive clears the buffer on a time-out but not the length, which may still hold the size
    // from an earlier TooLong, say 300. Forcing 0 keeps length in step with the null data.
    length = result == SRR::TimedOut ? 0 : message.length;
    return result;
}

int DynamicChannel::ReplyData(const TaskAddress& me, const ChannelAddress& sender, const void* data, uint32_t length)
{
    return ReplyData(me, sender.local, data, length);
}

int DynamicChannel::ReplyData(const TaskAddress& me, const TaskAddress& sender, const void* data, uint32_t length)
{
    SRRMessage reply = WrapBlock(data, length, SRRMessage::Reply);
    return Reply(me, sender, reply);
}

// The request borrows the caller's block, while the reply buffer is newly allocated and goes to
// the caller. If Send throws, replyData and replyLength keep their old values.
int DynamicChannel::SendData(const TaskAddress& me, const void* data, uint32_t length, char*& replyData,
                             uint32_t& replyLength, DWORD timeout)
{
    SRRMessage request = WrapBlock(data, length, SRRMessage::Send);
    SRRMessage reply;
    int result = Send(me, request, reply, timeout);
    replyData = static_cast<char*>(reply.data);
    replyLength = reply.length;
    return result;
}

void DynamicChannel::PostData(const TaskAddress& me, const void* data, uint32_t length)
{
    SRRMessage message = WrapBlock(data, length, SRRMessage::Post);
    Post(me, message);
}

// ---- Channel ----

Channel::Channel() : own_(SRR::MyAddress())
{
}

// own_ is read once here and copied along with the object, so a copy made on another thread still
// uses the mailbox of the thread that built the first one.
Channel::Channel(const TaskAddress& target) : DynamicChannel(MakeLocalChannelAddress(target)), own_(SRR::MyAddress())
{
}

Channel::Channel(const ChannelAddress& target) : DynamicChannel(target), own_(SRR::MyAddress())
{
}

Channel::~Channel() = default;

// The added own_ argument selects the inherited four-argument overload instead of this one. That
// overload reaches the allocating DynamicChannel::Receive, so the caller must free message.data.
int Channel::Receive(ChannelAddress& sender, SRRMessage& message, DWORD timeout)
{
    return Receive(own_, sender, message, timeout);
}

int Channel::Receive(TaskAddress& sender, SRRMessage& message, DWORD timeout)
{
    return Receive(own_, sender, message, timeout);
}

int Channel::ReceiveData(ChannelAddress& sender, char*& data, uint32_t& length, DWORD timeout)
{
    return ReceiveData(own_, sender, data, length, timeout);
}

int Channel::ReceiveData(TaskAddress& sender, char*& data, uint32_t& length, DWORD timeout)
{
    return ReceiveData(own_, sender, data, length, timeout);
}

int Channel::Reply(const ChannelAddress& sender, SRRMessage& reply)
{
    return Reply(own_, sender, reply);
}

int Channel::ReplyData(const ChannelAddress& sender, const void* data, uint32_t length)
{
    return ReplyData(own_, sender, data, length);
}

int Channel::Reply(const TaskAddress& sender, SRRMessage& reply)
{
    return Reply(own_, sender, reply);
}

int Channel::ReplyData(const TaskAddress& sender, const void* data, uint32_t length)
{
    return ReplyData(own_, sender, data, length);
}

// Resolves to DynamicChannel::Send, so the reply buffer is allocated there and any buffer already
// in reply is ignored.
int Channel::Send(SRRMessage& request, SRRMessage& reply, DWORD timeout)
{
    return Send(own_, request, reply, timeout);
}

int Channel::SendData(const void* data, uint32_t length, char*& replyData, uint32_t& replyLength, DWORD timeout)
{
    return SendData(own_, data, length, replyData, replyLength, timeout);
}

void Channel::Post(SRRMessage& message)
{
    Post(own_, message);
}

void Channel::PostData(const void* data, uint32_t length)
{
    PostData(own_, data, length);
}

// ---- SharedChannel ----

SharedChannel::SharedChannel(const TaskAddress& target) : DynamicChannel(MakeLocalChannelAddress(target))
{
}

SharedChannel::~SharedChannel() = default;

// The address is looked up per call and not stored, which leaves the object without per-thread
// state.
int SharedChannel::Receive(ChannelAddress& sender, SRRMessage& message, DWORD timeout)
{
    return Receive(SRR::MyAddress(), sender, message, timeout);
}

int SharedChannel::Receive(TaskAddress& sender, SRRMessage& message, DWORD timeout)
{
    return Receive(SRR::MyAddress(), sender, message, timeout);
}

int SharedChannel::ReceiveData(ChannelAddress& sender, char*& data, uint32_t& length, DWORD timeout)
{
    return ReceiveData(SRR::MyAddress(), sender, data, length, timeout);
}

int SharedChannel::ReceiveData(TaskAddress& sender, char*& data, uint32_t& length, DWORD timeout)
{
    return ReceiveData(SRR::MyAddress(), sender, data, length, timeout);
}

int SharedChannel::Reply(const ChannelAddress& sender, SRRMessage& reply)
{
    return Reply(SRR::MyAddress(), sender, reply);
}

int SharedChannel::ReplyData(const ChannelAddress& sender, const void* data, uint32_t length)
{
    return ReplyData(SRR::MyAddress(), sender, data, length);
}

int SharedChannel::Reply(const TaskAddress& sender, SRRMessage& reply)
{
    return Reply(SRR::MyAddress(), sender, reply);
}

int SharedChannel::ReplyData(const TaskAddress& sender, const void* data, uint32_t length)
{
    return ReplyData(SRR::MyAddress(), sender, data, length);
}

// The address is taken once and passed down, so the send and any GetReply retries inside it use
// the same mailbox.
int SharedChannel::Send(SRRMessage& request, SRRMessage& reply, DWORD timeout)
{
    return Send(SRR::MyAddress(), request, reply, timeout);
}

int SharedChannel::SendData(const void* data, uint32_t length, char*& replyData, uint32_t& replyLength, DWORD timeout)
{
    return SendData(SRR::MyAddress(), data, length, replyData, replyLength, timeout);
}

void SharedChannel::Post(SRRMessage& message)
{
    Post(SRR::MyAddress(), message);
}

void SharedChannel::PostData(const void* data, uint32_t length)
{
    PostData(SRR::MyAddress(), data, length);
}

// ---- IPCChannel ----

IPCChannel::IPCChannel(const ChannelAddress& target, HANDLE stop1, HANDLE stop2) : Channel(target)
{
    // Checked before anything is registered, so a refused target leaves nothing to undo.
    if (target.kind == ChannelAddress::Pipe) {
        throw QOXmsg(kPipeNotSupported);
    }
    // Only a socket target goes through the post office; a local one has no state
    // there to keep.
    if (target.kind == ChannelAddress::Socket) {
        // Throws when no service is live, so the service has to exist before a channel to a socket
        // target is built.
        IRefPtr<IPCSRR> service = LiveService();
        service->PostOffice().Register(own_, stop1, stop2);
        // Set only after Register has returned. The destructor relies on it to skip channels with
        // a local target, which never registered.
        registered_ = true;
    }
}

IPCChannel::~IPCChannel()
{
    if (!registered_) {
        return;
    }
    // A service that went away took its states and connections with it.
    IRefPtr<IPCSRR> service = IPCSRR::Existing();
    // Existing is used instead of LiveService because a missing service is an ordinary case here,
    // not an error to throw.
    if (!service) {
        return;
    }
    try {
        service->PostOffice().Unregister(own_, target_);
    } catch (const QOXmsg&) {
        // A destructor must not throw; the state ends with the post office anyway.
    }
}
