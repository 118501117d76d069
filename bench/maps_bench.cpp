// The plug-in's tree loading of a 5000-object XML tree file against pugixml's bare
// parse of the same file, and tree lookups under the tree's re-entrant lock from 1 and
// 8 threads against an unlocked lookup of the same list.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>
#include <unistd.h>

#include <com.h>

#include "kyr/objects/KYRReg.h"
#include "meterbridge/maps/MapFile.h"
#include "meterbridge/maps/TranslationMap.h"
#include "meterbridge/maps/TranslationTree.h"
#include "meterbridge/maps/XMLKYRTree.h"

namespace
{

// Counts all objects of the tree file, manager and module included, and is also the highest handle
// in the shared tree and map.
constexpr uint32_t kObjects = 5000;

// A manager, a module and registers 100.. under it, as one schema-0.4 file.
const std::string& TreeFile()
{
    // Written on the first call, outside any timed loop, and then reused, so both load benchmarks
    // read the same file. The process id in its name keeps concurrent runs apart.
    static const std::string path = [] {
        ObjList list;
        list.Insert(2, new ManagerObj(2, 1, 0, "Node"));
        list.Insert(10, new ModuleObj(10, 520, 2, "Module"));
        // The bound leaves room for the manager and the module: handles 100 to 5097 are 4998
        // registers, 5000 objects in all.
        for (uint32_t h = 100; h < 100 + kObjects - 2; ++h) {
            char name[16];
            std::snprintf(name, sizeof name, "R%u", h);
            list.Insert(h, new RegisterObj(h, 23, 10, name, "1.5"));
        }
        IXMLDOMDocument2Ptr doc = WriteXMLKYRTree(list);
        const std::string file = "/tmp/qel_maps_bench_" + std::to_string(getpid()) + ".xml";
        _variant_t target(file.c_str());
        doc->save(target);
        return file;
    }();
    return path;
}

void Initialise()
{
    // The comma expression discards the COM result and yields true, so the static initialiser
    // makes the call just once, on the first thread to arrive.
    static const bool done = (CoInitializeEx(nullptr, COINIT_MULTITHREADED), true);
    (void)done;
}

void BM_LoadXMLKYRTree(benchmark::State& state)
{
    Initialise();
    const std::string& path = TreeFile();
    for (auto _ : state) {
        // The list is freed at the end of the loop body, so the time covers destruction as well as
        // loading. The same holds for the document in BM_PugixmlBareParse.
        std::unique_ptr<ObjList> list(LoadXMLKYRTree(QOString(path.c_str())));
        benchmark::DoNotOptimize(list.get());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}
BENCHMARK(BM_LoadXMLKYRTree)->Unit(benchmark::kMillisecond);

void BM_PugixmlBareParse(benchmark::State& state)
{
    Initialise();
    const std::string& path = TreeFile();
    for (auto _ : state) {
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_file(path.c_str()));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}
BENCHMARK(BM_PugixmlBareParse)->Unit(benchmark::kMillisecond);

// All benchmark threads share this tree. The first to arrive builds it while the others wait on
// the static's initialisation. Its handles run from 1 to 5000 without gaps.
IRefPtr<TranslationTree>& SharedTree()
{
    static IRefPtr<TranslationTree> tree = [] {
        auto* list = new ObjList;
        for (uint32_t h = 1; h <= kObjects; ++h) {
            list->Insert(h, new RegisterObj(h, 23, 0, "R"));
        }
        return IRefPtr<TranslationTree>(new TranslationTree(list));
    }();
    return tree;
}

void BM_TreeFindLocked(benchmark::State& state)
{
    TranslationTree& tree = *SharedTree();
    // Spreads the threads over the handles: thread 1 starts from 997 and first looks up 998,
    // thread 7 starts from 6979 and first looks up 1980.
    uint32_t handle = uint32_t(state.thread_index()) * 997;
    for (auto _ : state) {
        KYRObj* object = nullptr;
        // Cycles through 1 to 5000, with 5000 going back to 1, so each look-up asks for a handle
        // that exists.
        handle = handle % kObjects + 1;
        benchmark::DoNotOptimize(tree.Find(handle, object));
    }
}
BENCHMARK(BM_TreeFindLocked)->Threads(1)->Threads(8);

void BM_TreeFindUnlocked(benchmark::State& state)
{
    // Goes past the tree's lock to the list itself. This depends on nothing changing the list once
    // SharedTree has built it.
    const ObjList& list = *SharedTree()->Holder();
    uint32_t handle = uint32_t(state.thread_index()) * 997;
    for (auto _ : state) {
        handle = handle % kObjects + 1;
        benchmark::DoNotOptimize(list.Find(handle));
    }
}
BENCHMARK(BM_TreeFindUnlocked)->Threads(1)->Threads(8);

// A map file of that many ModbusInfo elements, each with a local enumeration, so
// that the child queries of every element are exercised.
const std::string& MapFile(int64_t elements)
{
    static std::string paths[2];
    // There are just two slots, one for 500 elements and one for any other size. A third size
    // would be handed the file already written for 5000, so it needs a slot of its own.
    std::string& path = paths[elements == 500 ? 0 : 1];
    if (path.empty()) {
        path = "/tmp/qel_maps_bench_map_" + std::to_string(getpid()) + "_" + std::to_string(elements) + ".xml";
        // The stream closes at the end of this block, so the file is complete before its path is
        // returned.
        std::ofstream out(path);
        out << "<TranslationMap><DeviceInfo GlobalNotAvailable=\"0x8000\"/>\n";
        for (int64_t i = 0; i < elements; ++i) {
            // With 5000 elements the handles run from 1000 to 5999 and the addresses from 400001
            // to 405000; the remainder would wrap only from 60000 elements on.
            out << "<ModbusInfo KYRHandle=\"" << 1000 + i << "\" Name=\"R" << i << "\" ModbusAddress=\""
                << 400001 + i % 60000 << "\" RequestType=\"R\" Format=\"U16-21\" Scale=\"10\">"
                << "<Enumeration Value=\"off\"/><Enumeration Value=\"on\"/></ModbusInfo>\n";
        }
        out << "</TranslationMap>\n";
    }
    return path;
}

void BM_ReadMapFile(benchmark::State& state)
{
    Initialise();
    const std::string& path = MapFile(state.range(0));
    for (auto _ : state) {
        IRefPtr<TranslationMap> map = ReadMapFile(QOString(path.c_str()));
        benchmark::DoNotOptimize(map.Get());
    }
    // Counts map elements, so the rates for 500 and 5000 can be compared directly.
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadMapFile)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

IRefPtr<TranslationMap>& SharedMap()
{
    static IRefPtr<TranslationMap> map = [] {
        IRefPtr<TranslationMap> made(new TranslationMap);
        // Entries go in through the writer, which is gone before any caller receives the map. The
        // key and the entry's own KYRHandle are kept equal.
        TranslationMapWriter writer(made);
        for (uint32_t h = 1; h <= kObjects; ++h) {
            auto* entry = new ModbusInfo;
            entry->KYRHandle = h;
            writer.Insert(h, entry);
        }
        return made;
    }();
    return map;
}

void BM_MapFindLocked(benchmark::State& state)
{
    TranslationMap& map = *SharedMap();
    // The same starting points and cycle as in the tree benchmarks, so all look-ups hit.
    uint32_t handle = uint32_t(state.thread_index()) * 997;
    for (auto _ : state) {
        TranslationInfo* entry = nullptr;
        handle = handle % kObjects + 1;
        benchmark::DoNotOptimize(map.Find(handle, entry));
    }
}
BENCHMARK(BM_MapFindLocked)->Threads(1)->Threads(8);

void BM_MapFindUnlocked(benchmark::State& state)
{
    // Reads the entries directly instead of through the map's Find, which depends on the map
    // staying unchanged after SharedMap has filled it.
    const TranslationEntries& entries = SharedMap()->Entries();
    uint32_t handle = uint32_t(state.thread_index()) * 997;
    for (auto _ : state) {
        handle = handle % kObjects + 1;
        benchmark::DoNotOptimize(entries.Find(handle));
    }
}
BENCHMARK(BM_MapFindUnlocked)->Threads(1)->Threads(8);

} // namespace

BENCHMARK_MAIN();
