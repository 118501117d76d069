// Unattended security: the module and password a node's unattended operations use,
// from the network model's security entries.
#pragma once

#include <cstdint>

#include "nodes/nodecomm.h"
#include "tools/utils/QOString.h"

class SecurityRetriever
{
public:
    virtual ~SecurityRetriever();
    // Never throws; failures go to the system log and give empty texts.
    virtual NodeSecurityRef GetSecurityInfo(const QOString& nodeName, uint32_t operation) = 0;
    // 0 accepted, 1 refused (exception code 11), -1 no answer or a failed program.
    virtual int32_t PingSecurity(const QOString& nodeName, uint32_t operation, uint32_t timeoutMs) = 0;
};

class UnattendedSecurityRetriever : public SecurityRetriever
{
public:
    NodeSecurityRef GetSecurityInfo(const QOString& nodeName, uint32_t operation) override;
    int32_t PingSecurity(const QOString& nodeName, uint32_t operation, uint32_t timeoutMs) override;
};

// One test of a node's security settings: a one-shot program reading the feature
// manager with the operation's module and password.
class SecurityPing
{
public:
    SecurityPing(const QOString& nodeName, const NodeSecurityRef& info, uint32_t timeoutMs, uint32_t operation);
    int32_t Run();

private:
    QOString nodeName_;
    NodeSecurityRef info_;
    uint32_t timeoutMs_;
    uint32_t operation_;
};

// The process's retriever, made on first use; throws its text when it cannot be made.
SecurityRetriever* GetUnattendedSecurityRetriever();
