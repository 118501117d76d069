// Object trees: LoadObjectTree and SaveObjectTree of a generated tree of 20,000
// objects, against pugixml reading the XML form of the same tree; and a use through
// KYRPtr<RegisterObj*> on 1, 4 and 8 threads, against a std::mutex and a map lookup.
// Figures only.
#include <benchmark/benchmark.h>

#include <suite.h>

#include <pugixml.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/objects/TreeXmlNames.h"
#include "kyr/objects/kyrptrs.h"
#include "tools/utils/domhelpers.h"

namespace
{

constexpr uint32_t kObjects = 20000;
constexpr uint32_t kRegistersPerModule = 9;

class BenchInformation : public ComPlatform::Object<ISystemInformation>
{
public:
    _bstr_t GetProduct() override { return "bench"; }
    _bstr_t GetVersion() override { return "1.0"; }
    _bstr_t GetBuild() override { return "1"; }
    _bstr_t GetSystemLogConnection() override { return ""; }
    _bstr_t GetWorkstation() override { return "bench"; }
};

// Node object 2, then modules of kRegistersPerModule registers each.
std::unique_ptr<ObjList> MakeTree()
{
    auto list = std::make_unique<ObjList>();
    list->Insert(2, new KYRObj(2, 1, 0, "Node"));
    uint32_t handle = 16;
    while (list->Entries() < kObjects) {
        const uint32_t moduleHandle = handle++;
        auto* module = new ModuleObj(moduleHandle, 520, 2, QOString(("CNT" + std::to_string(moduleHandle)).c_str()));
        module->outputs = std::make_unique<std::vector<uint32_t>>();
        list->Insert(moduleHandle, module);
        for (uint32_t i = 0; i < kRegistersPerModule && list->Entries() < kObjects; ++i) {
            const uint32_t h = handle++;
            module->outputs->push_back(h);
            list->Insert(h, new RegisterObj(h, 23, moduleHandle, QOString(("Value " + std::to_string(i)).c_str()),
                                            QOString((std::to_string(h) + ".25").c_str())));
        }
    }
    return list;
}

struct Fixture
{
    Fixture()
    {
        ComPlatform::RegisterClass(CLSID_SystemInformation, "", ComPlatform::FactoryOf<BenchInformation>());
        tree = MakeTree();
        std::ostringstream os;
        SaveObjectTree(*tree, os);
        text = os.str();

        IXMLDOMDocumentPtr doc;
        BSTR progId = QELDOMHelpers::DocumentProgId();
        doc.CreateInstance(progId);
        SysFreeString(progId);
        IXMLDOMNodePtr root = TreeXml::AppendElement(doc, doc, TreeXml::tKYR);
        Uint32Bag written;
        for (const auto& entry : *tree) {
            if (!written.Contains(entry.first)) {
                entry.second->WriteXmlCommon(doc, root, written);
            }
        }
        BSTR b = nullptr;
        doc->get_xml(&b);
        xml.assign(b != nullptr ? b : "", SysStringLen(b));
        SysFreeString(b);
    }

    std::unique_ptr<ObjList> tree;
    std::string text;
    std::string xml;
};

Fixture& Shared()
{
    static Fixture* const fixture = new Fixture();
    return *fixture;
}

void BM_LoadObjectTree(benchmark::State& state)
{
    const std::string& text = Shared().text;
    for (auto _ : state) {
        std::istringstream input(text);
        std::ostringstream messages;
        benchmark::DoNotOptimize(LoadObjectTree(input, messages));
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadObjectTree)->Unit(benchmark::kMillisecond);

void BM_PugixmlLoadBuffer(benchmark::State& state)
{
    const std::string& xml = Shared().xml;
    for (auto _ : state) {
        pugi::xml_document document;
        benchmark::DoNotOptimize(document.load_buffer(xml.data(), xml.size()));
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_PugixmlLoadBuffer)->Unit(benchmark::kMillisecond);

void BM_SaveObjectTree(benchmark::State& state)
{
    const ObjList& tree = *Shared().tree;
    int64_t bytes = 0;
    for (auto _ : state) {
        std::ostringstream os;
        SaveObjectTree(tree, os);
        bytes += static_cast<int64_t>(os.tellp());
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SaveObjectTree)->Unit(benchmark::kMillisecond);

// One list shared by every thread (range 0) or one per thread (range 1).
std::vector<TimedKyrObjListPtrWithSave>& Lists()
{
    static auto* const lists = [] {
        auto* made = new std::vector<TimedKyrObjListPtrWithSave>();
        for (int i = 0; i < 8; ++i) {
            auto* list = new ObjList();
            for (uint32_t h = 16; h < 16 + 256; ++h) {
                list->Insert(h, new RegisterObj(h, 23, 2, "R", "1"));
            }
            made->emplace_back(30, list);
        }
        return made;
    }();
    return *lists;
}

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

struct MutexMap
{
    std::mutex mutex;
    std::map<uint32_t, uint32_t> values;
};

std::vector<MutexMap>& MutexMaps()
{
    static auto* const maps = [] {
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

void BM_MutexMapLookup(benchmark::State& state)
{
    const size_t which = state.range(0) == 0 ? 0 : static_cast<size_t>(state.thread_index());
    MutexMap& m = MutexMaps()[which];
    const uint32_t key = 16 + static_cast<uint32_t>(state.thread_index()) % 256;
    for (auto _ : state) {
        std::lock_guard<std::mutex> hold(m.mutex);
        benchmark::DoNotOptimize(m.values.find(key)->second);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexMapLookup)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8);

} // namespace

BENCHMARK_MAIN();
