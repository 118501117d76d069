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
#include "meterbridge/maps/TranslationTree.h"
#include "meterbridge/maps/XMLKYRTree.h"

namespace
{

constexpr uint32_t kObjects = 5000;

// A manager, a module and registers 100.. under it, as one schema-0.4 file.
const std::string& TreeFile()
{
    static const std::string path = [] {
        ObjList list;
        list.Insert(2, new ManagerObj(2, 1, 0, "Node"));
        list.Insert(10, new ModuleObj(10, 520, 2, "Module"));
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
    static const bool done = (CoInitializeEx(nullptr, COINIT_MULTITHREADED), true);
    (void)done;
}

void BM_LoadXMLKYRTree(benchmark::State& state)
{
    Initialise();
    const std::string& path = TreeFile();
    for (auto _ : state) {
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
    uint32_t handle = uint32_t(state.thread_index()) * 997;
    for (auto _ : state) {
        KYRObj* object = nullptr;
        handle = handle % kObjects + 1;
        benchmark::DoNotOptimize(tree.Find(handle, object));
    }
}
BENCHMARK(BM_TreeFindLocked)->Threads(1)->Threads(8);

void BM_TreeFindUnlocked(benchmark::State& state)
{
    const ObjList& list = *SharedTree()->Holder();
    uint32_t handle = uint32_t(state.thread_index()) * 997;
    for (auto _ : state) {
        handle = handle % kObjects + 1;
        benchmark::DoNotOptimize(list.Find(handle));
    }
}
BENCHMARK(BM_TreeFindUnlocked)->Threads(1)->Threads(8);

} // namespace

BENCHMARK_MAIN();
