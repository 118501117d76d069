// Small device trees holding log registers, and helpers for the recorder tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "meterbridge/maps/TranslationTree.h"

namespace devices_testing
{

// Each group is a module, its log register and its depth register, at offsets 0, 1 and 2. The
// orphan log has no module, and the plain object is not a register although it carries a log's
// class number.
constexpr uint32_t kDataModule = 0x0F20000;
constexpr uint32_t kDataLog = 0x0F20001;
constexpr uint32_t kDataDepth = 0x0F20002;
constexpr uint32_t kWaveModule = 0x0F30000;
constexpr uint32_t kWaveLog = 0x0F30001;
constexpr uint32_t kWaveDepth = 0x0F30002;
constexpr uint32_t kEventModule = 0x0F40000;
constexpr uint32_t kEventLog = 0x0F40001;
constexpr uint32_t kEventDepth = 0x0F40002;
constexpr uint32_t kOtherModule = 0x0F50000;
constexpr uint32_t kOtherLog = 0x0F50001;
constexpr uint32_t kOtherDepth = 0x0F50002;
constexpr uint32_t kOrphanLog = 0x0F60001;
constexpr uint32_t kPlainObject = 0x0F70001;
constexpr uint32_t kInputA = 0x0A00101;
constexpr uint32_t kInputB = 0x0A00102;

// The default tree gives working data, waveform and event recorders. A test changes a field to
// break one condition, and builds the tree before the recorder is made.
struct TreeShape
{
    // 0 is an input that is not linked, so this list has three places but two linked inputs.
    std::vector<uint32_t> dataInputs{kInputA, 0, kInputB};
    // How many of the inputs belong to the data module's block; a linked input beyond that number
    // does not count.
    uint32_t blockInputs = 3;
    std::string dataDepth = "10u";
    std::string waveDepth = "4u";
    std::string eventDepth = "10u";
    std::vector<uint32_t> waveInputs{kInputA};
    bool depthIsBounded = true;
    // Takes out the data log's depth register alone, while hasSetups and depthIsBounded below and
    // above act on every module of the tree.
    bool depthInTree = true;
    bool hasSetups = true;
};

inline ModuleObj* Module(uint32_t handle, uint32_t classId, uint32_t depthHandle, const std::vector<uint32_t>& inputs,
                         uint32_t blockInputs, const TreeShape& shape)
{
    auto* module = new ModuleObj(handle, classId, 0, "Recorder");
    module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    for (uint32_t input : inputs) {
        module->inputs->emplace_back(input);
    }
    module->inputClasses = std::make_unique<InputClassesList>();
    module->inputClasses->Append({0, blockInputs, 1, 23});
    if (shape.hasSetups) {
        // Without this list the module does not name its depth register, even though the register
        // may still be in the tree.
        module->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{depthHandle});
    }
    return module;
}

inline RegisterObj* Depth(uint32_t handle, uint32_t module, const std::string& value, const TreeShape& shape)
{
    // A plain register with the same handle, class number and value, so that the object type is
    // the one difference.
    RegisterObj* reg = shape.depthIsBounded ? new BoundedObj(handle, 24, module, " Depth")
                                            : new RegisterObj(handle, 24, module, " Depth");
    reg->SetValueText(new QOString(value.c_str()));
    return reg;
}

// A new list for the caller.
inline ObjList* RecorderObjects(const TreeShape& shape = {})
{
    auto* list = new ObjList;
    // Files the object under its own handle, so the key and the handle cannot differ.
    auto add = [&](KYRObj* object) { list->Insert(object->handle, object); };
    add(Module(kDataModule, 537, kDataDepth, shape.dataInputs, shape.blockInputs, shape));
    add(new RegisterObj(kDataLog, 30, kDataModule, "Data Log"));
    if (shape.depthInTree) {
        add(Depth(kDataDepth, kDataModule, shape.dataDepth, shape));
    }
    add(Module(kWaveModule, 536, kWaveDepth, shape.waveInputs, 1, shape));
    add(new RegisterObj(kWaveLog, 30, kWaveModule, "Waveform Log"));
    add(Depth(kWaveDepth, kWaveModule, shape.waveDepth, shape));
    add(Module(kEventModule, 540, kEventDepth, {}, 0, shape));
    add(new RegisterObj(kEventLog, 31, kEventModule, "Event Log"));
    // A second event register under the same module, so it shares the depth of kEventLog but has a
    // recorder and a key of its own.
    add(new RegisterObj(0x1000, 31, kEventModule, "Device Events"));
    add(Depth(kEventDepth, kEventModule, shape.eventDepth, shape));
    // Complete with input, setup and depth, but of a module class that has no recorder.
    add(Module(kOtherModule, 538, kOtherDepth, {kInputA}, 1, shape));
    add(new RegisterObj(kOtherLog, 30, kOtherModule, "Other Log"));
    add(Depth(kOtherDepth, kOtherModule, "10u", shape));
    add(new RegisterObj(kOrphanLog, 30, 0, "Orphan Log"));
    add(new KYRObj(kPlainObject, 30, kDataModule, "Not a register"));
    return list;
}

inline IRefPtr<TranslationTree> RecorderTree(const TreeShape& shape = {})
{
    return IRefPtr<TranslationTree>(new TranslationTree(RecorderObjects(shape)));
}

inline std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Spill(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Worked apart from the code under test.
inline uint16_t Crc(const std::string& bytes, size_t length)
{
    // Starts at 0xFFFF and takes the bits from the lowest up, with the polynomial mirrored as
    // 0xA001. It covers the first length bytes, so a caller can leave out a CRC already stored
    // behind them.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= uint8_t(bytes[i]);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

} // namespace devices_testing
