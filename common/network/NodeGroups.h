// Node groups of the network directory: every site is a group of its devices, and
// every data-server machine a group of its server-kind software nodes, named after
// the machine with the suffix " (software nodes)".
#pragma once

#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"

// Receives the names that the group operations report, one call per name, on the
// caller's thread.
class NodeNameReceiver
{
public:
    virtual ~NodeNameReceiver() = default;
    virtual void Report(const QOString& name) = 0;
};

// Every enabled site, then every enabled data server's group.
void EnumerateNodeGroups(NodeNameReceiver& receiver);
// The site of a device, else the group of a software node, else empty.
QOString GroupOfNode(const QOString& name);
// The members of a group; devices in leaveOut (when given and not empty) are not
// reported. A name that is neither a group nor a site throws QOXmsg
// "<name> is not a site".
void EnumerateGroupMembers(const QOString& group, NodeNameReceiver& receiver, const QOStringSet* leaveOut = nullptr);
// The node's type (the device's, else the software node's); throws QOXmsg
// "<name> is not a device or a software node" when it is neither.
QOString CheckDeviceOrSoftwareNode(const QOString& name);
bool IsKnownNode(const QOString& name);
