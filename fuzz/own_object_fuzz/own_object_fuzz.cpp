// Statements against a fresh own tree: each is (handle selector, method number,
// argument). Only result values may come out of statement execution, and the tree
// must stay whole (every entry still writes as text).
//
// Input: repeated [selector u8][method u16 LE][kind u8][length u8][length bytes];
// kind 0 VoidType, 1 UnsignedType (first 4 bytes), 2 Char08Array of the bytes,
// 3 BooleanType (first byte), 4 the bytes through the value reader. A selector with its
// top bit set picks one of the register kinds of a module of their own (enumerated,
// string, bounded, boolean, database, log source and event log) instead.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "OwnTreeFixture.h"
#include "RecordingModule.h"
#include "kyr/base/ClassTables.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/ValueReader.h"
#include "recordpump/node/EventLogRegister.h"
#include "recordpump/node/HypKyr.h"
#include "recordpump/node/RHKyrRegisterKinds.h"

namespace
{

constexpr uint32_t Handles[] = {0, 2, 0x200, 0x300, 0x301, 0x302, 0x400, 0x401, 0x500, 0x10, 0x11, 0x12};

constexpr uint32_t kKinds = 0x700;
constexpr uint32_t Registers[] = {0x701, 0x702, 0x703, 0x704, 0x705, 0x706, 0x707, kKinds};

class Periods : public RH_EnumeratedRegister
{
public:
    using RH_EnumeratedRegister::RH_EnumeratedRegister;
    std::vector<QOString> Enumerations() override { return {QOString("Hourly"), QOString("Daily")}; }
};

uint32_t U32(const uint8_t* p, size_t n)
{
    uint32_t value = 0;
    std::memcpy(&value, p, n < 4 ? n : 4);
    return value;
}

// The event log keeps no source: its records would come from the system log, which
// the harness has none of. The position poller it starts runs for the whole run.
void BuildRegisterKinds(OwnTreeFixture& tree)
{
    auto* module = new ModuleObj(kKinds, ClassId::FirstModule, 0x200, "kinds");
    module->setups = std::make_unique<std::vector<uint32_t>>();
    tree.AddEntry(module);
    const auto pointer = [&](uint32_t handle) { return KYRPtr<RegisterObj*>(handle, tree.List()); };
    tree.AddEntry(new RegisterObj(0x701, ClassId::Register, kKinds, "period", QOString("\"Hourly\"")));
    tree.Adopt(new Periods(pointer(0x701)));
    tree.AddEntry(new RegisterObj(0x702, ClassId::Register, kKinds, "text", QOString("\"x\"")));
    tree.Adopt(new RH_StringRegister(pointer(0x702), 32u));
    auto* bounded = new BoundedObj(0x703, ClassId::Register, kKinds, "bounded");
    bounded->bounds = std::make_unique<std::vector<double>>(std::vector<double>{1.0, 250.0});
    bounded->SetValueText(new QOString("20u"));
    tree.AddEntry(bounded);
    tree.Adopt(new RH_NumericBoundedRegister(pointer(0x703)));
    auto* on = new BoolObj(0x704, ClassId::Register, kKinds, "switch");
    on->onName = std::make_unique<QOString>("On");
    on->offName = std::make_unique<QOString>("Off");
    on->SetValueText(new QOString("1"));
    tree.AddEntry(on);
    tree.Adopt(new RH_BooleanRegister(KYRPtr<BoolObj*>(0x704, tree.List()), 32u));
    tree.AddEntry(new RegisterObj(0x705, ClassId::Register, kKinds, "db"));
    tree.Adopt(new RH_DatabaseRegister(pointer(0x705)));
    tree.AddEntry(new RegisterObj(0x706, ClassId::Register, kKinds, "source", QOString("\"\"")));
    tree.Adopt(new RH_SystemLogSourceRegister(pointer(0x706)));
    auto* log = new EventLogRegisterObj(0x707, 31, kKinds, QOString("Event Log"));
    log->rollover = 7;
    tree.AddEntry(log);
    auto* events = new RH_EventLogRegister(pointer(0x707));
    events->SetCutoff(100);
    events->SetDepth(1000);
    tree.Adopt(events);
}

void BuildTree(OwnTreeFixture& tree, RecordingManager*& manager)
{
    auto* top = new ManagerObj(2, ClassId::FeatureManager, 2, "Feature Manager");
    top->managedClass = ClassId::FeatureManager;
    top->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x200});
    top->state = true;
    tree.AddEntry(top);
    auto* entry = new ManagerObj(0x200, ClassId::FeatureManager, 2, "Test Modules");
    entry->managedClass = ModuleLongNameIndex[0].classId;
    entry->capacity = 3;
    entry->setups = std::make_unique<std::vector<uint32_t>>();
    tree.AddEntry(entry);
    manager = new RecordingManager(KYRPtr<ManagerObj*>(0x200, tree.List()));
    tree.Adopt(manager);
    tree.AddManager(2);
    manager->AddModule(ModuleLongNameIndex[0].classId, 0);
    auto* secured = new KYRObj(0x10, ClassId::Object, 2, "secured");
    secured->securityLevels = std::make_unique<SecurityLevels>();
    secured->securityLevels->Set(128, 16);
    tree.AddEntry(secured);
    tree.AddObject(0x10);
    BuildRegisterKinds(tree);
}

const PICType* Argument(uint8_t kind, const uint8_t* bytes, size_t length, RegisteredMemoryBlob& blob,
                        std::unique_ptr<RegisteredMemoryBlob>& decoded)
{
    switch (kind % 5) {
    case 1:
        return new (&blob) UnsignedType(U32(bytes, length), &blob);
    case 2:
        return MakeStringValue(&blob, QOString(reinterpret_cast<const char*>(bytes), length));
    case 3:
        return new (&blob) BooleanType(length > 0 ? bytes[0] : 0, &blob);
    case 4: {
        RegisteredMemoryBlob* arena = nullptr;
        try {
            PICType* value = DecodeValue(bytes, static_cast<uint32_t>(length), arena);
            decoded.reset(arena);
            return value;
        } catch (PICErrors) {
        } catch (const PICType::Exceptions&) {
        }
        return nullptr;
    }
    default:
        return new (&blob) VoidType(&blob);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OwnTreeFixture tree;
    RecordingManager* manager = nullptr;
    BuildTree(tree, manager);
    // The statements may remove the manager from its own manager.
    const HypKyrReference held = tree.Reference(0x200);
    size_t at = 0;
    int statements = 0;
    while (at + 5 <= size && statements < 64) {
        const uint8_t selector = data[at];
        const uint32_t handle = (selector & 0x80) != 0 ? Registers[selector % std::size(Registers)]
                                                       : Handles[selector % std::size(Handles)];
        const uint32_t method = data[at + 1] | (data[at + 2] << 8);
        const uint8_t kind = data[at + 3];
        size_t length = data[at + 4];
        at += 5;
        if (length > size - at) {
            length = size - at;
        }
        RegisteredMemoryBlob blob;
        std::unique_ptr<RegisteredMemoryBlob> decoded;
        const PICType* argument = Argument(kind, data + at, length, blob, decoded);
        at += length;
        ++statements;
        if (argument == nullptr) {
            continue;
        }
        try {
            HYP_KYR::InvokeOnObject(handle, method, *argument);
        } catch (const HYP_KYR::ProgramFailure&) {
        }
    }
    std::vector<uint32_t> handles;
    {
        const GuardedKYRObjListPtr list = tree.List().Lock();
        std::ostringstream text;
        Uint32Bag written;
        for (const auto& [handle, object] : *list.Get()) {
            uint16_t depth = 0;
            object->WriteText(text, depth, written);
            handles.push_back(handle);
        }
    }
    try {
        manager->DestroyRegisters();
    } catch (const QOXmsg&) {
        // The manager's own entry went with a removal above it.
    }
    // Whatever is still registered leaves with this tree.
    handles.insert(handles.end(), std::begin(Handles), std::end(Handles));
    handles.insert(handles.end(), std::begin(Registers), std::end(Registers));
    for (const uint32_t handle : handles) {
        UnregisterHypKyr(FindHypKyrByHandle(handle));
    }
    for (uint32_t module = 0x300; module < 0x10000; module += 0x100) {
        for (uint32_t offset = 0; offset < 3; ++offset) {
            UnregisterHypKyr(FindHypKyrByHandle(module + offset));
        }
    }
    return 0;
}
