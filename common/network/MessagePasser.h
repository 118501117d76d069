// The message transport a software node sees: node messages sent and received over
// one connection to the communications server, and the failures it reports.
#pragma once

#include <cstdint>

#include "messaging/nmm_base.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

class MessagePasser
{
public:
    // Base of every failure of a transport; carries only its text, which copies share.
    class Exception : public QOXmsg
    {
    public:
        explicit Exception(const QOString& text) : QOXmsg(text) {}
        Exception(const Exception&) = default;
        ~Exception() override;
    };

    // "The connection with the communications server is broken."
    class BrokenConnection : public Exception
    {
    public:
        BrokenConnection();
        BrokenConnection(const BrokenConnection&) = default;
        ~BrokenConnection() override;
    };

    MessagePasser() = default;
    MessagePasser(const MessagePasser&) = delete;
    MessagePasser& operator=(const MessagePasser&) = delete;
    virtual ~MessagePasser();

    // A time-out of 0xFFFFFFFF waits for ever.
    virtual bool Send(const VSIN_Message& message, uint32_t timeoutMs) = 0;
    virtual bool Receive(VSIN_Message& message, uint32_t timeoutMs) = 0;
    virtual bool Connect(uint32_t timeoutMs) = 0;
    virtual bool Disconnect(uint32_t unused) = 0;
    virtual uint32_t SendQueueCount() = 0;
    virtual uint32_t ReceiveQueueCount() = 0;
};
