// Per-node program bookkeeping: the node's type and the program limits it implies,
// and the security information that programs to the node carry.
#pragma once

#include <cstdint>

#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

// The module and password of one unattended operation; both empty when none is known.
// Never written to a log or a diagnostic reply.
class NodeSecurityInfo
{
public:
    NodeSecurityInfo() = default;
    NodeSecurityInfo(const QOString& user, const QOString& password) : user_(user), password_(password) {}

    const QOString& User() const noexcept { return user_; }
    const QOString& Password() const noexcept { return password_; }

private:
    QOString user_;
    QOString password_;
};

using NodeSecurityRef = RefPtr<NodeSecurityInfo>;

// Statements after which a group begins a new program, and the largest encoded
// program in bytes that the write builders let a program reach.
struct NodeProgramLimits
{
    uint32_t StatementLimit;
    uint32_t ProgramSizeLimit;
};

NodeProgramLimits NodeProgramLimitsFor(const QOString& nodeType);

// The device type or software-node type of the node in the network model, "UNKNOWN"
// when it has neither. Refreshes the model unforced; its failures pass out.
QOString NodeTypeOf(const QOString& nodeName);
