/*
 * Answers the log-related object calls of a simulated device and hands the rest to the tree
 * answers. The constructor scans the object tree once for recorder modules and notes the registers
 * that belong to each, so a module added later is not known here. Install connects one instance to
 * the framework's hooks, and Answer then serves each call under the tree answers' lock. Records
 * are not stored anywhere: they are computed on request from the log's position, depth and
 * rollover.
 */
#include "LogAnswers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>

#include "TreeAnswers.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "nodes/nodalpgm.h"

namespace simnode
{

namespace
{

// Atomic because calls may read it while Install replaces it. It does not own the instance, which
// must be replaced or cleared before it is destroyed.
std::atomic<LogAnswers*> installed{nullptr};

PICType* HookInvoke(uint32_t handle, uint32_t method, PICType* argument)
{
    LogAnswers* answers = installed.load();
    if (answers == nullptr) {
        throw QOXmsg("Invalid object ");
    }
    return answers->Answer(handle, method, argument);
}

bool HookDue(uint32_t, uint32_t, PICType*)
{
    return false;
}

uint32_t HookBufferSize()
{
    return 65536;
}

const ObjectFrameworkHooks kHooks = {HookInvoke, HookDue, HookBufferSize};

// Matches the words anywhere in the register's text and in any letter case. A handle that is no
// register, or a register without text, gives false.
bool ReadsStopWhenFull(const ObjList& tree, uint32_t handle)
{
    const auto* reg = dynamic_cast<const RegisterObj*>(tree.Find(handle));
    if (reg == nullptr || !reg->valueText) {
        return false;
    }
    std::string text(reg->valueText->Data(), reg->valueText->Length());
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text.find("stop-when-full") != std::string::npos;
}

// A first number above the last means a range that wraps: 8 to 2 takes 8 and above as well as 0, 1
// and 2.
bool InRange(uint32_t number, uint32_t first, uint32_t last)
{
    return first <= last ? number >= first && number <= last : number >= first || number <= last;
}

// One record: its number, a time and one value (an event for an event log).
LogRecordType* MakeRecord(const LogRegisterObj& log, uint32_t number, RegisteredMemoryBlob* a)
{
    // All parts go into the caller's arena and are derived from the number, so a record reads the
    // same each time: in a data log, record 7 has time 1007 and value 70.
    auto* record = new (a) LogRecordType(new (a) UnsignedType(number, a), new (a) UnsignedType(1000 + number, a),
                                         new (a) PICTypeContainer(a), a);
    if (dynamic_cast<const EventLogRegisterObj*>(&log) != nullptr) {
        record->AddValues(new (a) EventType(new (a) UnsignedType(number % 256, a), new (a) UnsignedType(number, a),
                                            new (a) UnsignedType(log.handle, a), new (a) UnsignedType(1, a),
                                            new (a) UnsignedType(log.handle, a), new (a) UnsignedType(0, a), a));
    } else {
        record->AddValues(new (a) UnsignedType(number * 10, a));
    }
    return record;
}

} // namespace

LogAnswers::LogAnswers(ObjList* tree, TreeAnswers* fallback) : tree_(tree), fallback_(fallback)
{
    for (const auto& [handle, owned] : *tree_) {
        const auto* module = dynamic_cast<const ModuleObj*>(owned.get());
        if (module == nullptr || !module->outputs || module->outputs->empty() ||
            dynamic_cast<const LogRegisterObj*>(tree_->Find((*module->outputs)[0])) == nullptr) {
            continue;
        }
        Recorder recorder;
        recorder.log = (*module->outputs)[0];
        // A recorder without a status or trigger register keeps 0 there, which Answer takes as
        // none.
        if (module->outputs->size() >= 2) {
            recorder.status = (*module->outputs)[1];
        }
        if (module->inputs && module->inputs->size() >= 3) {
            recorder.trigger = module->inputs->back().handle;
        }
        recorder.stopWhenFull = module->setups && module->setups->size() >= 3 &&
                                ReadsStopWhenFull(*tree_, (*module->setups)[2]);
        recorders_.push_back(recorder);
    }
}

void LogAnswers::Install(LogAnswers* answers)
{
    // Set before the hooks go in, so the first hooked call finds it. Clearing leaves the hooks in
    // place, and later calls then throw from HookInvoke.
    installed = answers;
    if (answers != nullptr) {
        InstallObjectFrameworkHooks(&kHooks);
    }
}

// The pointer stays valid for the life of the object, since recorders_ does not change after the
// constructor.
const LogAnswers::Recorder* LogAnswers::RecorderOfLog(uint32_t log) const
{
    for (const Recorder& recorder : recorders_) {
        if (recorder.log == log) {
            return &recorder;
        }
    }
    return nullptr;
}

bool LogAnswers::IsFull(const LogRegisterObj& log) const
{
    const Recorder* recorder = RecorderOfLog(log.handle);
    return recorder != nullptr && recorder->stopWhenFull && log.depth >= log.rollover;
}

PICType* LogAnswers::Answer(uint32_t handle, uint32_t method, PICType* argument)
{
    // Held until the return, the fallback's answer included, so a re-arm cannot fall in the middle
    // of a read of records.
    CriticalSectionDR::Acquire guard(fallback_->Lock());
    RegisteredMemoryBlob* a = argument->Blob();
    if (method == Method::Register_read_value) {
        // A range read on something other than a log is not refused here; it goes on to the checks
        // below and at last to the fallback.
        if (const auto* range = dynamic_cast<const RangeType*>(argument)) {
            if (auto* log = dynamic_cast<LogRegisterObj*>(tree_->Find(handle))) {
                return Records(*log, range->First()->AsUnsigned(), range->Second()->AsUnsigned(), argument);
            }
        }
        for (const Recorder& recorder : recorders_) {
            if (recorder.status != 0 && recorder.status == handle) {
                const auto* log = dynamic_cast<const LogRegisterObj*>(tree_->Find(recorder.log));
                // Worked out at each read from the log's present depth, not taken from the status
                // register's value in the tree.
                return new (a) BooleanType(log != nullptr && IsFull(*log) ? 1 : 0, a);
            }
        }
    }
    // An event log's status: the device keeps no alarms, so none are active.
    if (method == Method::EventLogReg_read_alarms &&
        dynamic_cast<const EventLogRegisterObj*>(tree_->Find(handle)) != nullptr) {
        return new (a) PICStrucArray<AlarmType>(a);
    }
    if (method == Method::Register_write_value) {
        const auto* on = dynamic_cast<const BooleanType*>(argument);
        bool rearmed = false;
        // Goes through all recorders without stopping at a match, so one trigger shared by several
        // re-arms each of their logs.
        for (const Recorder& recorder : recorders_) {
            if (on != nullptr && on->AsUnsigned() == 1 && recorder.trigger != 0 && recorder.trigger == handle) {
                if (auto* log = dynamic_cast<LogRegisterObj*>(tree_->Find(recorder.log))) {
                    // Only the depth is reset. The position stays, so numbering carries on where
                    // it was.
                    log->depth = 0;
                    rearmed = true;
                }
            }
        }
        if (rearmed) {
            // A write that re-armed a log is answered here and does not reach the tree answers;
            // other writes do.
            return new (a) BooleanType(1, a);
        }
    }
    return fallback_->Answer(handle, method, argument);
}

PICType* LogAnswers::Records(LogRegisterObj& log, uint32_t first, uint32_t last, PICType* argument)
{
    RegisteredMemoryBlob* a = argument->Blob();
    // With a rollover a log holds at most that many records, however large its depth is.
    const uint32_t held = log.rollover != 0 ? std::min(log.depth, log.rollover) : log.depth;
    auto* records = new (a) PICStrucArray<LogRecordType>(a);
    // Goes from the oldest record to the newest. With rollover 100, position 3 and depth 5 the
    // numbers start at 3 + 100 - 5 = 98 and run 98, 99, 0, 1, 2. Adding the rollover before
    // subtracting keeps the sum from dropping below zero.
    for (uint32_t i = 0; i < held; ++i) {
        // The newest record is the one before the position.
        uint64_t number = uint64_t(log.position) + (log.rollover != 0 ? log.rollover : 0) - held + i;
        number = log.rollover != 0 ? number % log.rollover : uint32_t(number);
        if (InRange(uint32_t(number), first, last)) {
            records->Append(MakeRecord(log, uint32_t(number), a));
        }
    }
    // An empty log and a range that matches nothing both end as an exception value with code 5,
    // not as an empty array.
    if (records->Count() == 0) {
        const VoidType* none = new (a) VoidType(a);
        return new (a) ExceptionType(5, *none, a);
    }
    return records;
}

} // namespace simnode
