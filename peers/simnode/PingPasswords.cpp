/*
 * Decides whether a simulated node turns a ping down for its password. ForDevice finds the node's
 * Security row and FromRow sorts the row's passwords by the ping method they admit. Refuses then
 * decodes the incoming program, finds which ping method it calls and looks for the password in
 * that method's list. A node without a row refuses nothing, and neither does a program without a
 * ping.
 */
#include "PingPasswords.h"

#include <com.h>

#include <cstring>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/picstmt.h"
#include "messaging/nmm_pic.h"
#include "network/NOM.h"
#include "network/NOMRecords.h"
#include "tools/utils/MemoryBlob.h"

namespace simnode
{

namespace
{

constexpr uint32_t kFeatureManager = 2;

// A password the node layer could not form is one no ping carries.
void AddPassword(std::vector<VSIN_Password>& passwords, const QOString& module, const QOString& password)
{
    try {
        passwords.emplace_back(module.Data(), password.Data());
    } catch (const QOXmsg&) {
        // Left out: no ping could carry it.
    }
}

bool Same(const VSIN_Password& a, const VSIN_Password& b)
{
    // The lengths are compared first, so memcmp does not read past the shorter password.
    return a.GetLength() == b.GetLength() && std::memcmp(a.GetBytes(), b.GetBytes(), a.GetLength()) == 0;
}

// The ping's method in the program, or 0 when it holds none.
uint32_t PingMethod(const PIC_Message& message)
{
    if (message.GetProgramLength() == 0) {
        return 0;
    }
    RegisteredMemoryBlob* arena = nullptr;
    uint32_t method = 0;
    try {
        PICType* value = DecodeValue(message.GetProgram(), message.GetProgramLength(), arena);
        if (auto* program = dynamic_cast<Program*>(value)) {
            // The walk does not stop at a match, so the test for 0 keeps the first ping when a
            // program holds several. A statement counts only with the right handle, one of the two
            // methods and a boolean argument.
            program->ForEach([&method](PICType* item) {
                const auto* statement = static_cast<const Statement*>(item);
                const MethodInvocation* invocation = statement->Invocation();
                if (method == 0 && statement->Handle() == kFeatureManager && invocation != nullptr &&
                    (invocation->Method() == 1 || invocation->Method() == 1031) &&
                    dynamic_cast<const BooleanType*>(invocation->Argument()) != nullptr) {
                    method = invocation->Method();
                }
            });
        }
    } catch (...) {
        // Also discards a method found before the exception.
        method = 0; // bytes that do not decode are no ping
    }
    // Reached after success and after a catch alike, so the arena is freed either way; it may
    // still be null, which delete accepts. The result is a plain number and does not point into
    // it.
    delete arena;
    return method;
}

} // namespace

PingPasswords PingPasswords::FromRow(const NOMSecurity& row)
{
    PingPasswords passwords;
    // Set even if no password below can be formed. The row then still counts, and its pings are
    // refused.
    passwords.hasRow_ = true;
    // Slots 1 and 3 both admit method 1, slot 2 admits method 1031.
    AddPassword(passwords.method1_, row.ModuleNumber1, row.Password1);
    AddPassword(passwords.method1_, row.ModuleNumber3, row.Password3);
    AddPassword(passwords.method1031_, row.ModuleNumber2, row.Password2);
    return passwords;
}

PingPasswords PingPasswords::ForDevice(const QOString& nodeName)
{
    try {
        NOM& nom = *NOM::Instance();
        // Both are filled by the calls in the condition below, so its order matters: the flag and
        // node number are read only once AddressOfNode has succeeded.
        VSIN_Address address;
        NOMSecurity row;
        // Only a device address names a Security row.
        if (nom.AddressOfNode(nodeName, address) && address.GetFlag() == 0 &&
            nom.FindSecurity(static_cast<int32_t>(address.GetNode()), row)) {
            return FromRow(row);
        }
    } catch (...) {
        // Without the directory the node takes every ping.
    }
    return PingPasswords();
}

bool PingPasswords::Refuses(const PIC_Message& program, const VSIN_Password& password) const
{
    if (!hasRow_) {
        return false;
    }
    const uint32_t method = PingMethod(program);
    if (method == 0) {
        return false;
    }
    // One equal password is enough. PingMethod yields only 1 or 1031 beyond 0, so two lists cover
    // each case, and an empty list refuses whatever password comes.
    for (const VSIN_Password& taken : method == Method::KYR_read_class ? method1_ : method1031_) {
        if (Same(taken, password)) {
            return false;
        }
    }
    return true;
}

} // namespace simnode
