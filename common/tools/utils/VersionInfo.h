// The suite's version-information component, as the foundation's callers use it:
// made afresh for each use, its texts read, released with the object. Nothing is
// cached between uses.
#pragma once

#include "tools/utils/QOString.h"

struct ISystemInformation;

class VersionInfo
{
public:
    // Creates and runs the component; a failure raises _com_error (a missing
    // information interface: E_NOINTERFACE).
    VersionInfo();
    ~VersionInfo();
    VersionInfo(const VersionInfo&) = delete;
    VersionInfo& operator=(const VersionInfo&) = delete;

    // Each raises the component's _com_error.
    QOString Product() const;
    QOString Version() const;
    QOString Build() const;
    // The system-log database's connection text. It may hold credentials: never
    // put it in a message or a log.
    QOString SystemLogConnection() const;
    QOString Workstation() const;

private:
    ISystemInformation* info_;
};
