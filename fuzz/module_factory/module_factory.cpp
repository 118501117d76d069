// A device tree document from outside: every module object through the module factory,
// the evaluation order, the ticks of the calculation engine over the device and, between
// them, writes of values taken from the input. Only the factory's QOXmsg may come out;
// evaluations and writes never throw, so no tick sets the device aside.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <com.h>
#include <msxml.h>

#include "kyr/objects/KYRObj.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "meterbridge/calc/CalculationEngine.h"
#include "meterbridge/calc/CalculationModules.h"
#include "meterbridge/maps/TranslationMap.h"
#include "meterbridge/maps/XMLKYRTree.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

// The process id keeps parallel runs apart; within one process the inputs use the same path in
// turn.
std::string TempPath()
{
    return "/tmp/qel_fuzz_module_factory_" + std::to_string(getpid()) + ".xml";
}

// The values a write may carry, chosen and filled from the input's last bytes.
PICType* ValueFrom(const uint8_t* data, size_t size, size_t i, RegisteredMemoryBlob* blob)
{
    // The choice reads the input backwards and wraps: with 10 bytes, i = 3 takes data[6] and i =
    // 10 takes data[9] again. The number starts at i * 8 modulo size - 7, so 20 bytes and i = 2
    // give offset 3, and the copy never passes the end. Being raw bytes, it may be a NaN or an
    // infinity.
    const uint8_t pick = size == 0 ? 0 : data[(size - 1 - i % size)];
    double number = 0.0;
    if (size >= 8) {
        std::memcpy(&number, data + (i * 8) % (size - 7), sizeof number);
    }
    switch (pick % 5) {
    case 0:
        return new (blob) Float64Type(blob, number);
    case 1:
        return new (blob) UnsignedType(pick, blob);
    case 2:
        return new (blob) BooleanType(pick & 1, blob);
    case 3:
        return MakeStringValue(blob, (pick & 8) ? "Down" : "Trigger on Sync LessThan Use N/A Absolute");
    default:
        return new (blob) VoidType(blob);
    }
}

void Run(const uint8_t* data, size_t size)
{
    const std::string path = TempPath();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    if (size != 0 && std::fwrite(data, 1, size, file) != size) {
        std::abort();
    }
    std::fclose(file);
    // Stays null when the load throws a QOXmsg, so the file is removed on both paths before the
    // early return.
    ObjList* list = nullptr;
    try {
        list = LoadXMLKYRTree(QOString(path.c_str()));
    } catch (const QOXmsg&) {
    }
    std::remove(path.c_str());
    if (list == nullptr) {
        return;
    }
    IRefPtr<TranslationTree> tree(new TranslationTree(list));
    IRefPtr<XLKYR::Cache> cache(new XLKYR::Cache);
    cache->tree = tree;
    cache->protocolName = "MODRTU";
    cache->deviceId = 1;
    // Handles are gathered first, so no factory call runs while the iterator is walking the tree.
    std::vector<uint32_t> handles;
    for (TreeIterator it(tree); !it.AtEnd(); it.Next()) {
        if (dynamic_cast<ModuleObj*>(it.Object()) != nullptr) {
            handles.push_back(it.Handle());
        }
    }
    IRefPtr<HYPP_ModuleList> modules(new HYPP_ModuleList);
    std::vector<IRefPtr<HYPP_ModuleBase>> made;
    cache->Lock();
    for (uint32_t h : handles) {
        try {
            // A null module and a QOXmsg both leave the handle out. The rest go into the list that
            // is sequenced and into made, which the write loop below walks.
            IRefPtr<HYPP_ModuleBase> module = CreateHYPPModule(h, cache, tree);
            if (module) {
                modules->AddModule(module);
                made.push_back(module);
            }
        } catch (const QOXmsg&) {
        }
    }
    try {
        modules->BuildSequence(tree);
    } catch (...) {
        std::abort();
    }
    cache->Unlock();
    // The ticks a pool thread runs, here without the thread: the first only warms up.
    IRefPtr<KernelInfo> kernel(new KernelInfo);
    kernel->tree = tree;
    kernel->cache = cache;
    kernel->modules = modules;
    // One warm-up tick out of four leaves three evaluations, the number checked at the end; change
    // either and that check must follow.
    kernel->warmUpTicks = 1;
    HandleDictionary<IRefPtr<KernelInfo>> kernels;
    kernels.Insert(cache->deviceId, kernel);
    CalculationEngine::Totals totals;
    // Declared outside the loop, so that a value written after one tick still exists when the next
    // tick evaluates.
    RegisteredMemoryBlob blob(4096);
    size_t n = 0;
    for (int tick = 0; tick < 4; ++tick) {
        CalculationEngine::Cycle(kernels, totals, 1704067200.0 + tick * 450, 1, "fuzz");
        ++totals.ticks;
        if (kernel->setAside) {
            std::fprintf(stderr, "fuzz_module_factory: an evaluation threw\n");
            std::abort();
        }
        cache->Lock();
        try {
            for (const IRefPtr<HYPP_ModuleBase>& module : made) {
                for (const std::vector<uint32_t>* registers : {&module->setups, &module->outputs}) {
                    for (uint32_t h : *registers) {
                        // n runs on across registers and ticks, and its odd values mark a write as
                        // the client's. With 5 registers in all, the first is written at n = 0, 5,
                        // 10 and 15, so its side changes from tick to tick.
                        const bool fromClient = (n & 1) != 0;
                        module->OnRegisterWrite(h, 22, ValueFrom(data, size, n, &blob), fromClient);
                        ++n;
                    }
                }
            }
        } catch (...) {
            std::abort();
        }
        cache->Unlock();
    }
    // Modules that could not be sequenced are exempt from the count.
    const uint32_t evaluated = cache->calculationStatistics.NumCalcSecDevice;
    if (modules->Sequenced() && evaluated != 3) {
        std::fprintf(stderr, "fuzz_module_factory: %u evaluations in three ticks\n", evaluated);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The comma expression runs once per process, before the first input, and makes the directory
    // answer true for every device id.
    static const bool initialised = (CoInitializeEx(nullptr, COINIT_MULTITHREADED),
                                     CalculationEngine::SetDirectoryForTesting([](uint32_t) { return true; }), true);
    (void)initialised;
    Run(data, size);
    return 0;
}
