// Device trees, a registered cache and value helpers for the module tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "meterbridge/calc/CalculationModules.h"
#include "meterbridge/devices/LogBuffer.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace calctest
{

struct Block
{
    std::vector<uint32_t> words; // {count, count, kind, classes ...}
    std::string name;
};

// A tree under construction; Build hands the list to a new tree.
class TreeBuilder
{
public:
    // Each block adds one element to inputClasses and one to inputNames, so the same index means
    // the same block in both. An empty argument leaves the matching member unset instead of
    // storing an empty list, so a module without inputs has no inputs vector.
    ModuleObj* Module(uint32_t handle, uint32_t classId, const std::string& name, const std::vector<Block>& blocks,
                      const std::vector<uint32_t>& inputs, const std::vector<uint32_t>& setups = {},
                      const std::vector<uint32_t>& outputs = {})
    {
        auto* module = new ModuleObj(handle, classId, 0, QOString(name));
        if (!blocks.empty()) {
            module->inputClasses = std::make_unique<InputClassesList>();
            module->inputNames = std::make_unique<std::vector<QOString>>();
            for (const Block& b : blocks) {
                module->inputClasses->Append(b.words);
                module->inputNames->push_back(QOString(b.name));
            }
        }
        if (!inputs.empty()) {
            module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
            for (uint32_t h : inputs) {
                module->inputs->push_back(CompleteObjectHandle(h));
            }
        }
        if (!setups.empty()) {
            module->setups = std::make_unique<std::vector<uint32_t>>(setups);
        }
        if (!outputs.empty()) {
            module->outputs = std::make_unique<std::vector<uint32_t>>(outputs);
        }
        list_->Insert(handle, module);
        return module;
    }

    // A null valueText picks the constructor that takes no text, which keeps a register without a
    // text apart from one whose text is empty.
    RegisterObj* Register(uint32_t handle, uint32_t classId, uint32_t parent, const std::string& name,
                          const char* valueText = nullptr)
    {
        auto* reg = valueText != nullptr ? new RegisterObj(handle, classId, parent, QOString(name), QOString(valueText))
                                         : new RegisterObj(handle, classId, parent, QOString(name));
        list_->Insert(handle, reg);
        return reg;
    }

    BoundedObj* Bounded(uint32_t handle, uint32_t parent, const std::string& name, double low, double high)
    {
        auto* reg = new BoundedObj(handle, RegisterClass::NumericBounded, parent, QOString(name));
        // Stored as {low, high}; swapped arguments are not caught here.
        reg->bounds = std::make_unique<std::vector<double>>(std::vector<double>{low, high});
        list_->Insert(handle, reg);
        return reg;
    }

    // Ends the builder's use: release leaves list_ null, and the other methods and a second Build
    // all go through that pointer. Everything has to be added before this call.
    IRefPtr<TranslationTree> Build()
    {
        list_->SetTreeRevision("calc");
        return IRefPtr<TranslationTree>(new TranslationTree(list_.release()));
    }

private:
    std::unique_ptr<ObjList> list_ = std::make_unique<ObjList>();
};

constexpr uint32_t kEventLogModule = 0x900;
constexpr uint32_t kEventLog = 0x1000;

// The device's event log 0x1000 under a module of its own; cutoff: the value text of
// a "Cutoff" register, null for none (cutoff 5).
inline void AddEventLog(TreeBuilder& t, const char* cutoff = nullptr)
{
    // Setup 0x901 is the depth register and output 0x1000 the log itself. The cutoff register,
    // 0x902, gets the module as its parent but is not in the setup list, so it has to be found by
    // way of the tree.
    t.Module(kEventLogModule, 600, "EVM1", {}, {}, {kEventLogModule + 1}, {kEventLog});
    t.Bounded(kEventLogModule + 1, kEventLogModule, "EVM1 Depth", 1, 1000)->SetValueText(new QOString("50u"));
    t.Register(kEventLog, RegisterClass::EventLog, kEventLogModule, "EVM1 Events");
    if (cutoff != nullptr) {
        t.Register(kEventLogModule + 2, RegisterClass::NumericVariable, kEventLogModule, "EVM1 Event Cutoff", cutoff);
    }
}

// A record's value as text: numbers as %g, "N/A" for not available, an event as
// "priority|state|cause|cause text|effect|effect text".
inline std::string RecordValueText(const PICType* value)
{
    auto text = [](const PICType* v) {
        QOString t;
        if (const auto* number = dynamic_cast<const NumericType*>(v)) {
            char digits[32];
            // %g keeps six significant digits: 4.0 reads "4" and 1234567 reads "1.23457e+06".
            // Expected texts must be written that way, and a difference beyond the sixth digit
            // does not show.
            std::snprintf(digits, sizeof digits, "%g", number->AsDouble());
            return std::string(digits);
        }
        if (v != nullptr) {
            v->ToString(t, 0, -1, true);
        }
        return std::string(t.Data());
    };
    // The parts go through the lambda and not back through this function, so a part that is an
    // exception shows its own text and not "N/A". A null part leaves its place between the bars
    // empty.
    if (const auto* event = dynamic_cast<const EventType*>(value)) {
        return text(event->First()) + "|" + text(event->Second()) + "|" + text(event->Third()) + "|" +
               text(event->Fourth()) + "|" + text(event->Fifth()) + "|" + text(event->Sixth());
    }
    if (dynamic_cast<const ExceptionType*>(value) != nullptr) {
        return "N/A";
    }
    return text(value);
}

// A cache as the translator core registers it, with values set from the tests. Each
// device has an ID of its own: log files outlive it.
class Device
{
public:
    // The body has to use the member tree, because t is moved from in the initializer list.
    explicit Device(IRefPtr<TranslationTree> t) : tree(std::move(t)), cache(new XLKYR::Cache)
    {
        // Counts on for the life of the process, which gives the folders MODRTU.1000, MODRTU.1001
        // and so on. It starts at 1000 again in the next run, so a folder left by an earlier run
        // is removed here before it can add old records to a test. The error code keeps a failed
        // removal from throwing.
        static uint32_t next = 1000;
        cache->tree = tree;
        cache->protocolName = "MODRTU";
        cache->deviceId = next++;
        std::error_code ignored;
        std::filesystem::remove_all(
            std::string(LogBuffer::LogsFolder().View()) + "MODRTU." + std::to_string(cache->deviceId), ignored);
    }

    // Each record of the log register as its values joined by ",".
    std::vector<std::string> Records(uint32_t handle)
    {
        // Holds the range for the request. The result consists of strings of its own, so it stays
        // valid after this blob is gone. An answer that is not an array gives an empty list, just
        // as a log without records does.
        RegisteredMemoryBlob scratch;
        PICType* answer = LogBuffer::Instance()->GetLogs(cache->protocolName, cache->deviceId, handle, tree,
                                                         new (&scratch) RangeType(0, 1000, &scratch));
        std::vector<std::string> records;
        const auto* array = dynamic_cast<const PICStrucArrayBase*>(answer);
        for (uint32_t i = 0; array != nullptr && i < array->Count(); ++i) {
            const auto* record = dynamic_cast<const LogRecordType*>(array->List()->At(int32_t(i)));
            std::string text;
            // A record holding 1.5 and a not-available value reads "1.5,N/A". An element that is
            // not a log record still adds an empty string, so positions match the array.
            for (uint32_t k = 0; record != nullptr && k < record->Values()->Count(); ++k) {
                text += (k == 0 ? "" : ",") + RecordValueText(record->Values()->At(int32_t(k)));
            }
            records.push_back(text);
        }
        return records;
    }
    std::vector<std::string> Events() { return Records(kEventLog); }

    void Set(uint32_t handle, PICType* value)
    {
        // Comes first so that Find has an entry to return for a handle the test has not used
        // before.
        cache->AddHandle(handle, 0, 0);
        cache->SetValue(handle, cache->Find(handle), value, 0);
    }
    void SetNumber(uint32_t handle, double v) { Set(handle, new (&blob) Float64Type(&blob, v)); }
    void SetCount(uint32_t handle, uint32_t v) { Set(handle, new (&blob) UnsignedType(v, &blob)); }
    void SetBool(uint32_t handle, bool v) { Set(handle, new (&blob) BooleanType(v ? 1 : 0, &blob)); }
    void SetText(uint32_t handle, const char* text) { Set(handle, MakeStringValue(&blob, text)); }

    PICType* Value(uint32_t handle)
    {
        XLKYR::CacheValue* entry = cache->Find(handle);
        return entry != nullptr ? entry->value : nullptr;
    }
    // NaN for a value that is not a number.
    double Number(uint32_t handle)
    {
        // NaN is unequal to every number, itself included, so an EXPECT_EQ on a missing or
        // non-numeric value fails and cannot match by chance.
        const auto* n = dynamic_cast<const NumericType*>(Value(handle));
        return n != nullptr ? n->AsDouble() : std::numeric_limits<double>::quiet_NaN();
    }
    bool NotAvailable(uint32_t handle)
    {
        // Code 5 is also what the setpoint module puts into its not-available status. A missing
        // entry, or an exception with another code, gives false, so a test cannot pass just
        // because the output was never created.
        const auto* e = dynamic_cast<const ExceptionType*>(Value(handle));
        return e != nullptr && e->Code()->AsUnsigned() == 5;
    }

    IRefPtr<HYPP_ModuleBase> Create(uint32_t handle) { return CreateHYPPModule(handle, cache, tree); }

    // Declared first and therefore destroyed last: the values from the setters are allocated here
    // and must outlast this object's hold on the cache. Moving it below cache would reverse that.
    RegisteredMemoryBlob blob{4096};
    IRefPtr<TranslationTree> tree;
    IRefPtr<XLKYR::Cache> cache;
};

// The text of the QOXmsg the action raises; empty when none.
template <class F>
std::string FailureOf(F&& action)
{
    // Other exception types pass through and fail the test with their own report. An action that
    // does not throw gives "", so comparing with the expected message also proves that it did
    // throw.
    try {
        action();
    } catch (const QOXmsg& e) {
        return e.Text().Data();
    }
    return "";
}

// "" for an accepted answer, the text of a refusal, "?" for anything else.
inline std::string AnswerText(const PICType* answer)
{
    // A boolean answer counts as accepted when its raw value is not zero. A refusal with code 5
    // and the message "low" reads "refused 5: low"; with no message, nothing follows the colon and
    // space.
    if (const auto* b = dynamic_cast<const BooleanType*>(answer)) {
        return b->Raw() != 0 ? "" : "false";
    }
    if (const auto* e = dynamic_cast<const ExceptionType*>(answer)) {
        QOString text;
        if (e->Message() != nullptr) {
            e->Message()->ToString(text, 0, 0, true);
        }
        return "refused " + std::to_string(e->Code()->AsUnsigned()) + ": " + text.Data();
    }
    return answer == nullptr ? "null" : "?";
}

} // namespace calctest
