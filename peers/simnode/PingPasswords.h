// The node passwords with which the device takes the security ping, from its Security
// row in the network directory.
#pragma once

#include <cstdint>
#include <vector>

#include "messaging/nmm_base.h"
#include "tools/utils/QOString.h"

class NOMSecurity;
class PIC_Message;

namespace simnode
{

class PingPasswords
{
public:
    // No Security row: every ping is taken.
    PingPasswords() = default;
    // The passwords the node layer forms from the row: operations 1 and 3 ping with
    // method 1, operation 2 with method 1031.
    static PingPasswords FromRow(const NOMSecurity& row);
    // The device's row, read once; none when the directory has no row for it or cannot
    // be read. Never throws.
    static PingPasswords ForDevice(const QOString& nodeName);

    // Whether the program holds a security ping (method 1 or 1031 on the feature
    // manager with a boolean argument) whose password the device does not take.
    bool Refuses(const PIC_Message& program, const VSIN_Password& password) const;

private:
    bool hasRow_ = false;
    std::vector<VSIN_Password> method1_;
    std::vector<VSIN_Password> method1031_;
};

} // namespace simnode
