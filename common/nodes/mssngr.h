// The message router: the one thread of a process that takes the node messages the
// communications server delivers, hands requests to the server handler and replies to
// the program layer, answers what nobody takes with a Nack, and carries the process's
// own messages to the connection.
#pragma once

#include <cstdint>

#include "messaging/nmm_base.h"
#include "tools/utils/CreatedThread.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

class MessagePasser;

class NodeMessenger : public CreatedThread
{
public:
    using Handler = void (*)(const QOString& fromNode, VSIN_Message* message);
    // Makes the connection CheckLocalNode opens; tests put a fake in its place.
    using ConnectionFactory = MessagePasser* (*)(const QOString& nodeName);

    class NoSuchNode : public QOXmsg
    {
    public:
        explicit NoSuchNode(const QOString& name);
        ~NoSuchNode() override;
        const QOString& Name() const { return name_; }

    private:
        QOString name_;
    };

    class InvalidPassword : public QOXmsg
    {
    public:
        explicit InvalidPassword(const QOString& text) : QOXmsg(text) {}
        ~InvalidPassword() override;
    };

    ~NodeMessenger() override;

    // Creates and starts the router once; a duplicate of its thread handle, which the
    // caller closes.
    static HANDLE Instance(const QOString& nodeName);
    static void CheckLocalNode(const QOString& nodeName, uint32_t connectArgument);
    static uint32_t AddressOfNode(const QOString& nodeName);
    static QOString NameOfAddress(const VSIN_Address& address);
    static void Send(const VSIN_Address& destination, VSIN_Message* message);
    static void Nack(const VSIN_Message& message);

    static Handler ResponseHandler();
    static Handler ServerHandler();
    static void SetResponseHandler(Handler handler);
    static void SetServerHandler(Handler handler);

    // The connection, none before CheckLocalNode succeeded.
    static MessagePasser* Connection();
    static void SetConnectionFactory(ConnectionFactory factory);
    static CriticalSectionDR& RouterLock();

    // Of the running router; no router: nothing.
    static void SetDiscardThreshold(uint32_t threshold);
    static uint32_t DiscardThreshold();

    uint32_t OwnAddress() const { return ownAddress_; }

    bool DispatchOne();

protected:
    DWORD Main() override;

private:
    explicit NodeMessenger(const QOString& nodeName);
    bool Route(VSIN_Message& message, bool tracing);

    uint32_t ownAddress_ = 0;
    QOString nodeName_;
    std::atomic<uint32_t> discardThreshold_{3};
};

// The address whose 32-bit value is given.
VSIN_Address AddressFromValue(uint32_t value);
