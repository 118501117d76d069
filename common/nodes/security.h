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
};

class UnattendedSecurityRetriever : public SecurityRetriever
{
public:
    NodeSecurityRef GetSecurityInfo(const QOString& nodeName, uint32_t operation) override;
};

// The process's retriever, made on first use; throws its text when it cannot be made.
SecurityRetriever* GetUnattendedSecurityRetriever();
