/*
 * Gives the broken-connection failure its fixed text and defines the destructors of the transport
 * and its exceptions.
 */
#include "network/MessagePasser.h"

MessagePasser::Exception::~Exception() = default;

MessagePasser::BrokenConnection::BrokenConnection()
    : Exception("The connection with the communications server is broken.")
{
}

MessagePasser::BrokenConnection::~BrokenConnection() = default;

MessagePasser::~MessagePasser() = default;
