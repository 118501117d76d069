// SRR channels: objects that name an SRR target and perform the SRR operations on it.
// Local targets go to the mailbox operations, socket targets through the post office
// of the IPC SRR service; receiving and replying are always local. The classes differ
// in where the caller's own address comes from and in who sizes the buffers.
#pragma once

#include <cstdint>

#include <windows.h>

#include "messaging/ChannelAddress.h"
#include "messaging/Mailbox.h"

namespace SRR
{

// The entry points by target kind. Send and post set sendType 0 and 2, reply sets 1.
// Kind 2 throws QOXmsg "Pipe SRR Not Supported"; any other unknown kind gives -1 (post:
// nothing). A socket target with no live IPC SRR service throws QOXmsg "Socket SRR is
// not inititialized". A local send does not use the time-out.
int Send(const TaskAddress& me, const ChannelAddress& target, SRRMessage& request, SRRMessage& reply, DWORD timeout);
int GetReply(const TaskAddress& me, const ChannelAddress& target, SRRMessage& reply);
void Post(const TaskAddress& me, const ChannelAddress& target, SRRMessage& message);
int Receive(const TaskAddress& me, TaskAddress& sender, SRRMessage& message, DWORD timeout);
int Reply(const TaskAddress& me, const TaskAddress& sender, SRRMessage& reply);

} // namespace SRR

// Buffers handed out by the allocating operations are new char[]: free them with
// delete[] (static_cast<char*>(message.data)).

// The plain channel: the caller sizes every buffer.
class BasicChannel
{
public:
    BasicChannel() = default;
    explicit BasicChannel(const ChannelAddress& target) : target_(target) {}
    BasicChannel(const BasicChannel&) = default;
    BasicChannel& operator=(const BasicChannel&) = default;
    virtual ~BasicChannel();

    // The sender comes back as a local channel address.
    virtual int Receive(const TaskAddress& me, ChannelAddress& sender, SRRMessage& message, DWORD timeout);
    virtual int Receive(const TaskAddress& me, TaskAddress& sender, SRRMessage& message, DWORD timeout);
    // The sender is the local address a receive gave.
    virtual int Reply(const TaskAddress& me, const ChannelAddress& sender, SRRMessage& reply);
    virtual int Reply(const TaskAddress& me, const TaskAddress& sender, SRRMessage& reply);
    virtual int Send(const TaskAddress& me, SRRMessage& request, SRRMessage& reply, DWORD timeout);
    virtual int GetReply(const TaskAddress& me, SRRMessage& reply);
    virtual void Post(const TaskAddress& me, SRRMessage& message);

    const ChannelAddress& Target() const { return target_; }

protected:
    ChannelAddress target_{};
};

// Sizes incoming buffers itself and adds the data-block forms.
class DynamicChannel : public BasicChannel
{
public:
    using BasicChannel::BasicChannel;
    ~DynamicChannel() override;

    using BasicChannel::GetReply;
    using BasicChannel::Post;
    using BasicChannel::Receive;
    using BasicChannel::Reply;
    using BasicChannel::Send;

    // Allocating receive: the message's buffer is made to the exact length. 2 for a
    // post, 0 for a send that waits for a reply, 1 on time-out (no buffer).
    int Receive(const TaskAddress& me, TaskAddress& sender, SRRMessage& message, DWORD timeout) override;
    // Allocating send: the reply's buffer is made to the exact length.
    int Send(const TaskAddress& me, SRRMessage& request, SRRMessage& reply, DWORD timeout) override;

    virtual int ReceiveData(const TaskAddress& me, ChannelAddress& sender, char*& data, uint32_t& length,
                            DWORD timeout);
    virtual int ReceiveData(const TaskAddress& me, TaskAddress& sender, char*& data, uint32_t& length, DWORD timeout);
    virtual int ReplyData(const TaskAddress& me, const ChannelAddress& sender, const void* data, uint32_t length);
    virtual int ReplyData(const TaskAddress& me, const TaskAddress& sender, const void* data, uint32_t length);
    virtual int SendData(const TaskAddress& me, const void* data, uint32_t length, char*& replyData,
                         uint32_t& replyLength, DWORD timeout);
    virtual void PostData(const TaskAddress& me, const void* data, uint32_t length);
};

// Belongs to the thread that made it: its own address is that thread's mailbox, taken
// with SRR::MyAddress at construction (a plain thread gets a mailbox on the spot).
class Channel : public DynamicChannel
{
public:
    // Target left unset: a channel that only receives and replies.
    Channel();
    explicit Channel(const TaskAddress& target);
    explicit Channel(const ChannelAddress& target);
    Channel(const Channel&) = default;
    Channel& operator=(const Channel&) = default;
    ~Channel() override;

    using DynamicChannel::Post;
    using DynamicChannel::PostData;
    using DynamicChannel::Receive;
    using DynamicChannel::ReceiveData;
    using DynamicChannel::Reply;
    using DynamicChannel::ReplyData;
    using DynamicChannel::Send;
    using DynamicChannel::SendData;

    virtual int Receive(ChannelAddress& sender, SRRMessage& message, DWORD timeout);
    virtual int Receive(TaskAddress& sender, SRRMessage& message, DWORD timeout);
    virtual int ReceiveData(ChannelAddress& sender, char*& data, uint32_t& length, DWORD timeout);
    virtual int ReceiveData(TaskAddress& sender, char*& data, uint32_t& length, DWORD timeout);
    virtual int Reply(const ChannelAddress& sender, SRRMessage& reply);
    virtual int ReplyData(const ChannelAddress& sender, const void* data, uint32_t length);
    virtual int Reply(const TaskAddress& sender, SRRMessage& reply);
    virtual int ReplyData(const TaskAddress& sender, const void* data, uint32_t length);
    virtual int Send(SRRMessage& request, SRRMessage& reply, DWORD timeout);
    virtual int SendData(const void* data, uint32_t length, char*& replyData, uint32_t& replyLength, DWORD timeout);
    virtual void Post(SRRMessage& message);
    virtual void PostData(const void* data, uint32_t length);

    const TaskAddress& Own() const { return own_; }

protected:
    TaskAddress own_;
};

// May be shared between threads: it asks SRR::MyAddress of the calling thread at
// every call. Its target is always local.
class SharedChannel : public DynamicChannel
{
public:
    explicit SharedChannel(const TaskAddress& target);
    ~SharedChannel() override;

    using DynamicChannel::Post;
    using DynamicChannel::PostData;
    using DynamicChannel::Receive;
    using DynamicChannel::ReceiveData;
    using DynamicChannel::Reply;
    using DynamicChannel::ReplyData;
    using DynamicChannel::Send;
    using DynamicChannel::SendData;

    virtual int Receive(ChannelAddress& sender, SRRMessage& message, DWORD timeout);
    virtual int Receive(TaskAddress& sender, SRRMessage& message, DWORD timeout);
    virtual int ReceiveData(ChannelAddress& sender, char*& data, uint32_t& length, DWORD timeout);
    virtual int ReceiveData(TaskAddress& sender, char*& data, uint32_t& length, DWORD timeout);
    virtual int Reply(const ChannelAddress& sender, SRRMessage& reply);
    virtual int ReplyData(const ChannelAddress& sender, const void* data, uint32_t length);
    virtual int Reply(const TaskAddress& sender, SRRMessage& reply);
    virtual int ReplyData(const TaskAddress& sender, const void* data, uint32_t length);
    virtual int Send(SRRMessage& request, SRRMessage& reply, DWORD timeout);
    virtual int SendData(const void* data, uint32_t length, char*& replyData, uint32_t& replyLength, DWORD timeout);
    virtual void Post(SRRMessage& message);
    virtual void PostData(const void* data, uint32_t length);
};

// A Channel whose owner is registered with the post office (with its stop handles,
// null for none) while it lives, so the handles end its blocked exchanges. A pipe
// target throws QOXmsg "Pipe SRR Not Supported"; a local target registers nothing.
class IPCChannel : public Channel
{
public:
    IPCChannel(const ChannelAddress& target, HANDLE stop1, HANDLE stop2);
    IPCChannel(const IPCChannel&) = delete;
    IPCChannel& operator=(const IPCChannel&) = delete;
    // Unregisters the owner together with the target.
    ~IPCChannel() override;

private:
    bool registered_ = false;
};
