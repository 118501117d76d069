// The options of the client's diagnostics group: what the node managers and register
// inputs hold, and their watch switches.
#pragma once

#include <cstdint>
#include <ostream>

#include "qodl/QODiagnostic.h"
#include "recordpump/node/DiagFlags.h"

class NodeManager;
class RegisterInput;

// Watch switches of node managers: per node, or for all.
class NodeManager_Watch : public RH_DiagFlags
{
public:
    using RH_DiagFlags::RH_DiagFlags;
    ~NodeManager_Watch() override;

    QOString ArgumentUsage(int mode) const override;
    bool Show(const QOString& targets, std::ostream& os, uint32_t mask) override;
    bool SetTargets(const QOString& targets, std::ostream& os, uint32_t mask, bool on) override;
};

// Watch switches of register inputs: per input, per node, or for all.
class RegisterInput_Watch : public RH_DiagFlags
{
public:
    using RH_DiagFlags::RH_DiagFlags;
    ~RegisterInput_Watch() override;

    QOString ArgumentUsage(int mode) const override;
    bool Show(const QOString& targets, std::ostream& os, uint32_t mask) override;
    bool SetTargets(const QOString& targets, std::ostream& os, uint32_t mask, bool on) override;
};

// What the named node managers print of themselves.
class NodeManager_GetInfo : public GetInfoOption
{
public:
    using Printer = void (*)(NodeManager& manager, std::ostream& os);
    NodeManager_GetInfo(const QOString& description, Printer printer);
    ~NodeManager_GetInfo() override;
    QOString Usage(int mode) const override;
};

// What the named register inputs print of themselves.
class RegisterInput_GetInfo : public GetInfoOption
{
public:
    using Printer = void (*)(RegisterInput& input, std::ostream& os);
    RegisterInput_GetInfo(const QOString& description, Printer printer);
    ~RegisterInput_GetInfo() override;
    QOString Usage(int mode) const override;
};

// Enters the eleven options into the client's group.
void AddClientDiagnosticOptions(QODiagnosticExt& group);
