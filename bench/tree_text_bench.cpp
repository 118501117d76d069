// Object trees: LoadObjectTree and SaveObjectTree of generated trees of 10^2, 10^4 and
// 10^5 objects, against pugixml reading the XML form of the same tree and against
// reading the text's file (the lower bound); and a use through KYRPtr<RegisterObj*> on
// 1, 4 and 8 threads, against a std::mutex and a map lookup. Figures only.
#include <benchmark/benchmark.h>

#include <suite.h>

#include <pugixml.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "XmlTreeWriter.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/objects/TreeXmlNames.h"
#include "kyr/objects/kyrptrs.h"
#include "tools/utils/domhelpers.h"

namespace
{

// With the module itself, a full module adds ten objects to a tree.
constexpr uint32_t kRegistersPerModule = 9;

// Gives fixed answers for the system information that Fixture registers under
// CLSID_SystemInformation, so the figures do not depend on a configured installation.
class BenchInformation : public ComPlatform::Object<ISystemInformation>
{
public:
    _bstr_t GetProduct() override { return "bench"; }
    _bstr_t GetVersion() override { return "1.0"; }
    _bstr_t GetBuild() override { return "1"; }
    _bstr_t GetSystemLogConnection() override { return ""; }
    _bstr_t GetWorkstation() override { return "bench"; }
    _bstr_t GetConfigurationConnection() override { return ""; }
    int32_t GetConfigurationTimeout() override { return 60; }
    uint32_t GetRefreshInterval() override { return 30000; }
    int32_t GetDiagnosticPortBase() override { return 6000; }
};

// Node object 2, then modules of kRegistersPerModule registers each.
std::unique_ptr<ObjList> MakeTree(uint32_t objects)
{
    auto list = std::make_unique<ObjList>();
    list->Insert(2, new KYRObj(2, 1, 0, "Node"));
    // Handles run on from 16, clear of the node's 2: the first module is 16, its registers 17 to
    // 25, and the next module 26.
    uint32_t handle = 16;
    // The limit counts the node and the modules too. For 100 objects, the node and nine full
    // modules make 91, then a tenth module with eight registers reaches 100.
    while (list->Entries() < objects) {
        const uint32_t moduleHandle = handle++;
        auto* module = new ModuleObj(moduleHandle, 520, 2, QOString(("CNT" + std::to_string(moduleHandle)).c_str()));
        module->outputs = std::make_unique<std::vector<uint32_t>>();
        list->Insert(moduleHandle, module);
        for (uint32_t i = 0; i < kRegistersPerModule && list->Entries() < objects; ++i) {
            const uint32_t h = handle++;
            // The link is kept in both directions: the module lists the register's handle in
            // outputs, and the register is constructed with the module's handle.
            module->outputs->push_back(h);
            list->Insert(h, new RegisterObj(h, 23, moduleHandle, QOString(("Value " + std::to_string(i)).c_str()),
                                            QOString((std::to_string(h) + ".25").c_str())));
        }
    }
    return list;
}

struct Fixture
{
    // Derives the text, the XML and the file from one tree, so the load, parse and read benchmarks
    // work on the same objects. All of it happens before any timed loop.
    explicit Fixture(uint32_t objects) : objects(objects)
    {
        // The local static makes the registration run once per process, although a Fixture is
        // built for each size.
        static const DWORD registered = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                                                   ComPlatform::FactoryOf<BenchInformation>());
        (void)registered;
        tree = MakeTree(objects);
        std::ostringstream os;
        SaveObjectTree(*tree, os);
        text = os.str();

        IXMLDOMDocumentPtr doc;
        BSTR progId = QELDOMHelpers::DocumentProgId();
        doc.CreateInstance(progId);
        SysFreeString(progId);
        xml = treetest::WriteXmlTree(doc, TreeXml::tKYR, *tree);

        // The process id and the object count keep apart the files of parallel runs and of the
        // different sizes; the fixture for 100 objects ends in -100.dat.
        file = std::filesystem::temp_directory_path() /
               ("qel-tree-bench-" + std::to_string(::getpid()) + "-" + std::to_string(objects) + ".dat");
        // Binary mode keeps the file byte for byte equal to text, whose size BM_ReadTreeFile uses
        // as its read length.
        if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    // Shared keeps its fixtures in a static map, so the files stay until the program exits
    // normally.
    ~Fixture() { std::filesystem::remove(file); }

    uint32_t objects;
    std::unique_ptr<ObjList> tree;
    std::string text;
    std::string xml;
    std::filesystem::path file;
};

// Builds a fixture at the first request for its size and hands the same one to later benchmarks,
// so a tree of 100000 objects is generated once. The map has no lock; the benchmarks that call
// this run on a single thread.
Fixture& Shared(int64_t objects)
{
    static std::map<int64_t, std::unique_ptr<Fixture>> fixtures;
    std::unique_ptr<Fixture>& fixture = fixtures[objects];
    if (!fixture) {
        fixture = std::make_unique<Fixture>(static_cast<uint32_t>(objects));
    }
    return *fixture;
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

void BM_LoadObjectTree(benchmark::State& state)
{
    const Fixture& fixture = Shared(state.range(0));
    for (auto _ : state) {
        // Loading consumes the stream, so each pass needs a new one. Copying the text into it is
        // therefore part of the measured time.
        std::istringstream input(fixture.text);
        std::ostringstream messages;
        benchmark::DoNotOptimize(LoadObjectTree(input, messages));
    }
    state.SetItemsProcessed(state.iterations() * fixture.objects);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.text.size()));
}
BENCHMARK(BM_LoadObjectTree)->Apply(Sizes);

void BM_PugixmlLoadBuffer(benchmark::State& state)
{
    const Fixture& fixture = Shared(state.range(0));
    for (auto _ : state) {
        pugi::xml_document document;
        // load_buffer parses a private copy, which leaves the fixture's XML intact for the next
        // pass; the cost of that copy is included.
        benchmark::DoNotOptimize(document.load_buffer(fixture.xml.data(), fixture.xml.size()));
    }
    state.SetItemsProcessed(state.iterations() * fixture.objects);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.xml.size()));
}
BENCHMARK(BM_PugixmlLoadBuffer)->Apply(Sizes);

// Reading the text's file into memory: what any load of it costs at least.
void BM_ReadTreeFile(benchmark::State& state)
{
    const Fixture& fixture = Shared(state.range(0));
    std::string buffer;
    for (auto _ : state) {
        std::FILE* f = std::fopen(fixture.file.c_str(), "rb");
        // The buffer lives outside the loop, so only the first pass has to allocate it.
        buffer.resize(fixture.text.size());
        const size_t got = f != nullptr ? std::fread(buffer.data(), 1, buffer.size(), f) : 0;
        if (f != nullptr) {
            std::fclose(f);
        }
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * fixture.objects);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.text.size()));
}
BENCHMARK(BM_ReadTreeFile)->Apply(Sizes);

void BM_SaveObjectTree(benchmark::State& state)
{
    const Fixture& fixture = Shared(state.range(0));
    int64_t bytes = 0;
    for (auto _ : state) {
        std::ostringstream os;
        SaveObjectTree(*fixture.tree, os);
        // The put position of the new stream is the number of bytes just written, so the rate
        // rests on real output and not on the stored text's size.
        bytes += static_cast<int64_t>(os.tellp());
    }
    state.SetItemsProcessed(state.iterations() * fixture.objects);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SaveObjectTree)->Apply(Sizes);

// One list shared by every thread (range 0) or one per thread (range 1).
std::vector<TimedKyrObjListPtrWithSave>& Lists()
{
    // Initialised once even if several threads arrive together. The vector is held by a pointer
    // that is not deleted, so it is not torn down during static destruction.
    static auto* const lists = [] {
        auto* made = new std::vector<TimedKyrObjListPtrWithSave>();
        // Eight lists match the largest thread count registered below, so thread indexes 0 to 7
        // each find their own.
        for (int i = 0; i < 8; ++i) {
            auto* list = new ObjList();
            // Handles 16 to 271, which is the range the pointer's handle is picked from in
            // BM_KYRPtrArrow.
            for (uint32_t h = 16; h < 16 + 256; ++h) {
                list->Insert(h, new RegisterObj(h, 23, 2, "R", "1"));
            }
            made->emplace_back(30, list);
        }
        return made;
    }();
    return *lists;
}

// Argument 0 sends all threads to list 0 and argument 1 gives each its own, which separates the
// cost of sharing from that of the access. Thread 3 uses handle 19 in either case. The pointer is
// built outside the loop, so only the arrow access is timed.
void BM_KYRPtrArrow(benchmark::State& state)
{
    const size_t which = state.range(0) == 0 ? 0 : static_cast<size_t>(state.thread_index());
    const KYRPtr<RegisterObj*> pointer(16 + static_cast<uint32_t>(state.thread_index()) % 256, Lists()[which]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pointer->time);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KYRPtrArrow)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8);

// Each map travels with its own mutex, so separate instances do not contend for a lock.
struct MutexMap
{
    std::mutex mutex;
    std::map<uint32_t, uint32_t> values;
};

std::vector<MutexMap>& MutexMaps()
{
    static auto* const maps = [] {
        // Sized at construction because a mutex can be neither copied nor moved, which rules out
        // adding elements one by one to a growing vector.
        auto* made = new std::vector<MutexMap>(8);
        for (MutexMap& m : *made) {
            for (uint32_t h = 16; h < 16 + 256; ++h) {
                m.values[h] = h;
            }
        }
        return made;
    }();
    return *maps;
}

// Picks the map and the key by the same rule as BM_KYRPtrArrow picks its list and handle, so the
// two sets of figures line up by argument and thread count.
void BM_MutexMapLookup(benchmark::State& state)
{
    const size_t which = state.range(0) == 0 ? 0 : static_cast<size_t>(state.thread_index());
    MutexMap& m = MutexMaps()[which];
    // Falls within 16 to 271, the keys MutexMaps fills in, so find succeeds and its result can be
    // dereferenced without a check.
    const uint32_t key = 16 + static_cast<uint32_t>(state.thread_index()) % 256;
    for (auto _ : state) {
        // Locked anew in each pass: with argument 0 the threads compete for one mutex, with
        // argument 1 the lock is uncontended.
        std::lock_guard<std::mutex> hold(m.mutex);
        benchmark::DoNotOptimize(m.values.find(key)->second);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexMapLookup)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8);

} // namespace

BENCHMARK_MAIN();
