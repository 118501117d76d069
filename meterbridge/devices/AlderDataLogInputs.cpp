// The inputs of the Alder data logs: the meter's list in record 32700, accepted when
// two reads agree, mapped to tree handles, and the private data-log tree whose
// recorder module has them as inputs.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picstmt.h"
#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/LogBuffer.h"
#include "tools/utils/MemoryBlob.h"

namespace XLKYR
{

namespace
{

QOString Decimal(int64_t value)
{
    return QOString(std::to_string(value).c_str());
}

} // namespace

// Throws for an index outside 0 to count_ - 1, so a slot past the filled part is not read as an
// address.
uint16_t ModbusAddressList::Address(int32_t index) const
{
    if (index < 0 || index >= count_) {
        throw QOXmsg("ModbusAddressList::Address index out bounds: " + Decimal(index) +
                     "; number of addresses: " + Decimal(count_));
    }
    return entries_[index];
}

// Copies the other list over this one and tells whether the two were already equal.
// RefreshDataLogInputs relies on that answer to see that a second read repeats the first.
bool ModbusAddressList::Assign(const ModbusAddressList& other)
{
    bool equal = count_ == other.count_;
    for (int32_t i = 0; i < other.count_; ++i) {
        // The comparison must come before the copy on the next line, which overwrites the old
        // entry. The copy runs for each entry, even after a difference has been found.
        equal = equal && entries_[i] == other.entries_[i];
        entries_[i] = other.entries_[i];
    }
    count_ = other.count_;
    return equal;
}

void ModbusAddressList::Clear()
{
    for (uint16_t& entry : entries_) {
        entry = 0;
    }
    count_ = 0;
}

// A full list is left as it was and false is returned; the caller decides what to do with the
// rest.
bool ModbusAddressList::Append(uint16_t number)
{
    if (count_ >= kCapacity) {
        return false;
    }
    entries_[count_++] = number;
    return true;
}

// The first 4 words of a record hold its time, so a record length of 10 means 6 listed registers.
// The subtraction is kept in 16 bits: a length of 4 gives 0 and a length of 3 gives 65535. Zero
// and counts above kMaxInputs throw.
uint16_t AlderDataLogState::TopicCount() const
{
    const auto count = uint16_t(header.Word(kAlderHeaderWords.recordLength) - 4);
    if (count == 0 || count > kMaxInputs) {
        throw QOXmsg("Invalid topic list size (data log header may not be valid): " + Decimal(count));
    }
    return count;
}

// The accepted list holds for one header stamp, one tree and one map. If any of them has been
// replaced since InsertDataLogResponse stored it, the register handles have to be worked out
// again.
bool AlderDataLogState::IsInputListStale(const IRefPtr<TranslationTree>& tree, const IRefPtr<TranslationMap>& map) const
{
    return header.stamp != validatedStamp || tree.Get() != treeInForce.Get() || map.Get() != mapInForce.Get() ||
           inputsValid == 0;
}

// Each call does one half of a read: it either requests the list or checks the one received. True
// means that the caller should come again with the step unchanged, false that this cycle gives up.
// A list equal to the one in current is accepted after a single read; a new one needs a second
// read that agrees.
bool AlderTranslator::RefreshDataLogInputs(uint32_t index, ModbusTransaction& sub)
{
    AlderDataLogState& log = alder_->dataLogs[index];
    if (log.candidatesReceived == 0) {
        if (log.header.valid != 0 && log.header.Word(kAlderHeaderWords.recordLength) > 4) {
            TraceNumber("Requesting inputs for log index: ", index);
            RequestDataLogInputs(index, sub);
            // From here until InsertDataLogResponse succeeds, records are not requested and
            // DataLogInputHandles answers from the general tree.
            log.inputsValid = 0;
            if (sub.RequestCount() != 0) {
                sub.MarkClosed();
            }
            return true;
        }
        TraceNumber("Not ready to request inputs for log index: ", index);
        return false;
    }
    TraceNumber("Validating candidate inputs for log index: ", index);
    // The candidate becomes current even when it differs, so the next read is compared with this
    // one and not with the older list.
    const bool unchanged = log.current.Assign(log.candidate);
    log.candidatesReceived = 0;
    if (unchanged) {
        InsertDataLogResponse(index);
        return true;
    }
    // The first difference brings the count to 1 and allows another request; the second brings it
    // to 2 and ends the attempt. EndCycle sets the count back to 0.
    if (++log.validationAttempts < 2) {
        return true;
    }
    TraceNumber("Inputs not valid for log index: ", index);
    return false;
}

void AlderTranslator::RequestDataLogInputs(uint32_t index, ModbusTransaction& sub)
{
    const AlderDataLogState& log = alder_->dataLogs[index];
    sub.AddSpecialRequest(uint16_t(DataLogEntry(index).file), 32700, log.TopicCount());
}

// Turns the accepted register list into inputs. The list has one entry per register while an input
// may span several, so p walks the registers and k the inputs: if the first value takes 2
// registers, p goes from 0 to 2 and k from 0 to 1.
void AlderTranslator::InsertDataLogResponse(uint32_t index)
{
    AlderDataLogState& log = alder_->dataLogs[index];
    TraceNumber("Updating input information for log index: ", index);
    int32_t n = log.current.Count();
    if (n >= int32_t(AlderDataLogState::kMaxInputs)) {
        TraceNumber("More modbus inputs than data log inputs for log index: ", index);
        n = int32_t(AlderDataLogState::kMaxInputs);
    }
    bool changed = false;
    uint32_t k = 0;
    for (int32_t p = 0; p < n && k < AlderDataLogState::kMaxInputs;) {
        const uint16_t number = log.current.Address(p);
        uint32_t handle = 0;
        uint32_t count = 0;
        if (!GetOrAddUnknownRegister(number, handle, count)) {
            // With no handle the list must remain stale, so that a later cycle tries again.
            log.validatedStamp = 0;
            throw MakeDeviceError("AlderTranslator::InsertDataLogResponse could not obtain KYR handle for address " +
                                  Decimal(number) + ". Retrying.");
        }
        // A count of zero would leave p in place, and the same register would fill the remaining
        // inputs.
        if (count == 0) {
            throw MakeDeviceError("AlderTranslator::InsertDataLogResponse got zero register count for address " +
                                  Decimal(number));
        }
        const DataLogInput input{uint16_t(k), handle, uint16_t(count)};
        changed = changed || !(log.inputs[k] == input);
        log.inputs[k] = input;
        p += int32_t(count);
        ++k;
    }
    // A list that merely became shorter matches in all its leading inputs, so the count has to be
    // compared as well.
    changed = changed || k != log.inputCount;
    log.treeInForce = GetTree();
    log.mapInForce = GetMap();
    // The inputs and their count must be stored before the tree is built, because BuildDataLogTree
    // reads both from the log state.
    log.inputCount = k;
    log.dataLogTree = BuildDataLogTree(index, log.treeInForce);
    if (changed) {
        TraceNumber("Datalog input configuration changed for log index: ", index);
        ++alder_->familySetupChangeCount;
    }
    // Set at the end, so that an exception thrown earlier in the method does not mark the list as
    // valid.
    log.validatedStamp = log.header.stamp;
    log.inputsValid = 1;
}

// Builds a tree holding a clone of the log's recorder module, with its setups and outputs, whose
// inputs are the meter's registers. The module is reached as the parent of the log register. If
// either is absent from the source tree, the result is a tree with an empty list and no recorder
// is reset.
IRefPtr<TranslationTree> AlderTranslator::BuildDataLogTree(uint32_t index, const IRefPtr<TranslationTree>& tree)
{
    const DataLogRow& row = DataLogEntry(index);
    const AlderDataLogState& log = alder_->dataLogs[index];
    auto* list = new ObjList();
    bool found = false;
    if (tree) {
        KYRObj* object = nullptr;
        KYRObj* parent = nullptr;
        if (tree->Find(row.logRegister, object) && dynamic_cast<RegisterObj*>(object) != nullptr &&
            tree->Find(object->parent, parent)) {
            if (auto* module = dynamic_cast<ModuleObj*>(parent)) {
                found = true;
                auto* copy = static_cast<ModuleObj*>(module->Clone());
                copy->objectList = list;
                list->Insert(copy->handle, copy);
                CloneListedObjects(module->setups, tree, list);
                CloneListedObjects(module->outputs, tree, list);
                // The number of inputs, maxInputs + 3, must match the number of columns that
                // ProcessDataLogs appends for a record.
                copy->inputs = DataLogModuleInputs(*module, row.maxInputs + 3, log.inputCount,
                                                   [&log](uint32_t i) { return log.inputs[i].handle; });
                list->SetTreeRevision(tree->Name());
            }
        }
    }
    IRefPtr<TranslationTree> built(new TranslationTree(list));
    if (found) {
        ResetDataLogRecorder(index, built);
    }
    return built;
}

void AlderTranslator::ResetDataLogRecorder(uint32_t index, const IRefPtr<TranslationTree>& tree)
{
    const AlderFileHeader& header = alder_->dataLogs[index].header;
    ResetDataLogRecorderOf(DataLogEntry(index).logRegister, tree, header.Word(kAlderHeaderWords.newest), header.stamp);
}

// Answers from the private tree while the log's inputs are valid, and from the general tree before
// that. A handle that is not a data log module gets a not-available value.
PICType* AlderTranslator::DataLogInputHandles(uint32_t handle, PICType* invocation)
{
    RegisteredMemoryBlob* blob = invocation->Blob();
    const int32_t index = DataLogIndexOfModule(handle);
    if (index < 0) {
        return NotAvailable(blob);
    }
    const AlderDataLogState& log = alder_->dataLogs[index];
    return ModuleInputHandles(log.inputsValid != 0 && log.dataLogTree ? log.dataLogTree : GetTree(), handle, blob);
}

} // namespace XLKYR
