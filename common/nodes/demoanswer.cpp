/*
 * Makes up answers to statements without asking a node. DemoAnswer picks a file word from the node
 * name, gets that word's object list through a cache, finds the handle in it and answers from the
 * object's fields; where that gives nothing, it falls back on register answers that need no
 * object. The lists and the random generator are shared under one lock, and the answers are made
 * in the caller's arena. While the switch is off, DemoAnswer returns null before touching either.
 */
#include "nodes/demoanswer.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/VantoroDirectories.h"

namespace
{

std::atomic<bool> g_enabled{false};

// A file that could not be opened keeps tried set and list null, so it is not opened again until
// Forget.
struct WordCache
{
    bool tried = false;
    uint32_t attempts = 0;
    std::unique_ptr<ObjList> list;
};

// The lock guards both members below it. The starting seed of 1 gives the same row of random
// values in every run until something seeds anew.
struct DemoState
{
    std::mutex lock;
    std::map<std::string, WordCache> words;
    std::mt19937 random{1};
};

DemoState& State()
{
    // Never deleted, so a call made while other statics are being destroyed still finds it.
    static DemoState* const state = new DemoState;
    return *state;
}

bool RandomBit()
{
    DemoState& state = State();
    // std::mutex is not recursive, so callers must not hold this lock already.
    std::lock_guard<std::mutex> guard(state.lock);
    return (state.random() & 1u) != 0;
}

// The word's list, read on its first use only; null when its file could not be opened.
const ObjList* ListFor(const char* word)
{
    DemoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    WordCache& cache = state.words[word];
    if (!cache.tried) {
        // Set before loading, so a load that throws is not repeated either.
        cache.tried = true;
        ++cache.attempts;
        const QOString path = VantoroDirectories::Instance().GetDirectoryB() + "/" + word + ".dat";
        std::ifstream input(path.Data());
        if (input) {
            cache.list = LoadObjectTree(input);
        }
    }
    // The list is used after the lock is released and stays valid until Forget, which must not run
    // while an answer is being made.
    return cache.list.get();
}

PICType* Text(const QOString& text, RegisteredMemoryBlob* arena)
{
    // One more for the closing zero byte, which is copied too: "abc" takes 4 bytes.
    const uint32_t count = text.Length() + 1;
    auto* storage = static_cast<uint8_t*>(arena->Allocate(count));
    std::memcpy(storage, text.Data(), count);
    return new (arena) Char08Array(count, storage, arena);
}

PICType* Unsigned(uint32_t value, RegisteredMemoryBlob* arena)
{
    return new (arena) UnsignedType(value, arena);
}

PICType* RandomBoolean(RegisteredMemoryBlob* arena)
{
    return new (arena) BooleanType(RandomBit() ? 1 : 0, arena);
}

// Null here means no answer, so DemoAnswer goes on to the register defaults.
PICType* TextOrNull(const std::unique_ptr<QOString>& text, RegisteredMemoryBlob* arena)
{
    return text ? Text(*text, arena) : nullptr;
}

// Handles with empty node names.
PICType* HandleStructures(const std::unique_ptr<std::vector<uint32_t>>& handles, RegisteredMemoryBlob* arena)
{
    // Missing handles give an empty array, not null, so they still count as an answer.
    std::vector<CompleteObjectHandle> complete;
    if (handles) {
        for (uint32_t handle : *handles) {
            complete.emplace_back(handle);
        }
    }
    return MakeExtendedHandleArray(complete, arena);
}

PICType* ByClass(uint32_t method, const KYRObj& object, RegisteredMemoryBlob* arena)
{
    if (const auto* boolean = dynamic_cast<const BoolObj*>(&object)) {
        // Reads of the label get the name as well; the object's labels are not looked at.
        if (method == Method::BVReg_read_on_name || method == Method::BVReg_read_on_label) {
            return TextOrNull(boolean->onName, arena);
        }
        if (method == Method::BVReg_read_off_name || method == Method::BVReg_read_off_label) {
            return TextOrNull(boolean->offName, arena);
        }
    }
    if (const auto* enumerated = dynamic_cast<const EnumObj*>(&object);
        enumerated != nullptr && method == Method::ENReg_read_enumerations) {
        auto* texts = new (arena) StringArrayType(arena);
        if (enumerated->enumerations) {
            for (const QOString& text : *enumerated->enumerations) {
                texts->Append(MakeStringValue(arena, text));
            }
        }
        return texts;
    }
    if (const auto* bounded = dynamic_cast<const BoundedObj*>(&object);
        bounded != nullptr && method == Method::NBReg_read_bounds) {
        auto* storage = static_cast<double*>(arena->Allocate(2 * sizeof(double)));
        for (size_t i = 0; i < 2; ++i) {
            // A missing bound becomes 0: bounds holding only 5.0 give 5.0 and 0.0.
            storage[i] = bounded->bounds && i < bounded->bounds->size() ? (*bounded->bounds)[i] : 0.0;
        }
        return new (arena) Float64Array(2, storage, arena);
    }
    if (const auto* manager = dynamic_cast<const ManagerObj*>(&object)) {
        switch (method) {
        case Method::Manager_read_aggregate_setup_counter:
            return Unsigned(manager->aggregateSetupCounter, arena);
        case Method::Manager_read_managed_class:
            return Unsigned(manager->managedClass, arena);
        case Method::Manager_create_module:
            return Unsigned(99, arena);
        default:
            // Leaves only the switch: a manager is a module too, so the module answers below are
            // tried next.
            break;
        }
    }
    if (const auto* module = dynamic_cast<const ModuleObj*>(&object)) {
        switch (method) {
        case Method::Module_read_input_handles:
            return MakeExtendedHandleArray(module->inputs ? *module->inputs : std::vector<CompleteObjectHandle>(),
                                           arena);
        case Method::Module_read_output_handles:
            return HandleStructures(module->outputs, arena);
        case Method::Module_read_setup_handles:
            return HandleStructures(module->setups, arena);
        case Method::Module_read_input_classes: {
            auto* classes = new (arena) UnsignedArrayArrayType(arena);
            if (module->inputClasses) {
                for (size_t i = 0; i < module->inputClasses->Entries(); ++i) {
                    classes->Append(MakeUnsignedArray((*module->inputClasses)[i], arena));
                }
            }
            return classes;
        }
        case Method::Module_read_update_period:
            return TextOrNull(module->updatePeriod, arena);
        case Method::Module_read_setup_counter:
            return Unsigned(module->setupCount, arena);
        case Method::Module_read_update_counter:
            return Unsigned(module->updateCount, arena);
        case Method::Module_write_input_handles:
        case Method::Module_write_setup_counter:
        case Method::Module_write_update_counter:
        case Method::Module_write_update_period:
            // These writes change nothing in the object; whether they report success is random.
            return RandomBoolean(arena);
        default:
            break;
        }
    }
    return nullptr;
}

PICType* RegisterDefault(uint32_t method, RegisteredMemoryBlob* arena)
{
    switch (method) {
    case Method::Register_read_value:
        return new (arena) DemoFloat64Type(arena, 100.0, 10.0);
    case Method::Register_read_time: {
        DemoState& state = State();
        {
            std::lock_guard<std::mutex> guard(state.lock);
            // Reading a register's time reseeds the generator from the clock, so a row of values
            // fixed with Seed ends here. The inner block frees the lock before the value is made.
            state.random.seed(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        }
        return new (arena) DemoFloat64Type(arena, 100.0, 10.0);
    }
    case Method::Register_write_value:
    case Method::Register_write_time:
        return RandomBoolean(arena);
    default:
        return nullptr;
    }
}

} // namespace

const char* DemoFileWord(const QOString& nodeName)
{
    // The first match wins, so a name with both T610 and T620 gives rk20.
    if (nodeName.Contains("T610")) {
        return "rk20";
    }
    if (nodeName.Contains("T650")) {
        return "setT650";
    }
    if (nodeName.Contains("T620")) {
        return "setT620";
    }
    return "setT630";
}

PICType* DemoAnswer(uint32_t method, uint32_t, RegisteredMemoryBlob* arena, const QOString& nodeName, uint32_t handle)
{
    if (!g_enabled.load()) {
        return nullptr;
    }
    const ObjList* list = ListFor(DemoFileWord(nodeName));
    const KYRObj* object = list != nullptr ? list->Find(handle) : nullptr;
    if (object != nullptr) {
        switch (method) {
        case Method::KYR_read_class:
            return Unsigned(object->classId, arena);
        case Method::KYR_read_name:
            return Text(object->name, arena);
        case Method::KYR_read_label:
            return Text(object->LabelOrName(), arena);
        case Method::KYR_read_parent_handle:
            return Unsigned(object->parent, arena);
        case Method::KYR_read_security_level:
            return Unsigned(1, arena);
        case Method::KYR_write_label:
            return RandomBoolean(arena);
        default:
            if (PICType* answer = ByClass(method, *object, arena)) {
                return answer;
            }
            break;
        }
    }
    // Also reached without a file or without the object, so register reads and writes get an
    // answer for any handle.
    return RegisterDefault(method, arena);
}

namespace DemoAnswerTesting
{

void SetEnabled(bool on)
{
    g_enabled.store(on);
}

void Seed(uint32_t seed)
{
    DemoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.random.seed(seed);
}

void Forget()
{
    DemoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Frees the lists and the attempt counts with them; the next use opens the file again.
    state.words.clear();
}

uint32_t Attempts(const char* word)
{
    DemoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Using find instead of [] keeps a mere question from creating an entry.
    const auto found = state.words.find(word);
    return found != state.words.end() ? found->second.attempts : 0;
}

} // namespace DemoAnswerTesting
