/*
 * Passes a register's description on only after its type and its place in the tree have been
 * checked; a failed check throws, and Update turns that into a log entry.
 */
#include "RegisterCoordinator.h"

#include <sstream>

#include "kyr/objects/KYRReg.h"

RegisterCoordinator::RegisterCoordinator(uint32_t handle, KYRCoordinator* parent) : KYRCoordinator(handle, parent)
{
}

RegisterCoordinator::~RegisterCoordinator() = default;

void RegisterCoordinator::Update(const ObjList* objects, const RequestedObjects*, const RequestedObjects*)
{
    try {
        ApplyRegister(FindRegister(objects));
    } catch (...) {
        ReportCaught("RegisterCoordinator.cpp", __LINE__);
    }
}

bool RegisterCoordinator::IsNodeAlive()
{
    KYRCoordinator* parent = GetParent();
    return parent != nullptr ? parent->IsNodeAlive() : KYRCoordinator::IsNodeAlive();
}

void RegisterCoordinator::ApplyRegister(const RegisterObj*)
{
}

const RegisterObj* RegisterCoordinator::FindRegister(const ObjList* objects)
{
    const RegisterObj* description = dynamic_cast<const RegisterObj*>(FindObject(objects));
    // Null for an object of another type as well as for no object, so both give this message.
    if (description == nullptr) {
        throw DefnException(QOString((std::to_string(GetHandle()) + " is not a register in tree.").c_str()));
    }
    KYRCoordinator* parent = GetParent();
    const uint32_t expected = parent != nullptr ? parent->GetHandle() : 2;
    if (description->parent != expected) {
        std::ostringstream text;
        // std::hex comes after the handle, so only the parents print in hexadecimal: handle 20,
        // expected 16 and found 18 give 20, 0x10 and 0x12.
        text << GetHandle() << "'s parent is inconsistent.  Was 0x" << std::hex << expected << ". Is now 0x"
             << description->parent;
        throw DefnException(QOString(text.str().c_str()));
    }
    return description;
}
