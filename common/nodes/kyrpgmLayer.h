// The process-wide state of the program layer and the helpers that more than one of
// KYRProgram's sources use; shared by those sources only (users include
// "nodes/kyrpgm.h").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "nodes/kyrpgm.h"
#include "tools/utils/BitVector.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/SynchronizationMessagesDC.h"
#include "tools/utils/SystemLog.h"
#include "tools/utils/UnsignedPool.h"

namespace kyrpgm
{

constexpr uint32_t kPidBits = 65536;

class ReaperThread;

// The process-wide half of the layer. Made once and never destroyed: the reaper and
// the router may still use it while the process exits.
struct Layer
{
    std::atomic<bool> initialized{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> terminated{false};
    bool terminateAtExit = false;
    KYRProgram::ErrorReport report = nullptr;

    CriticalSectionDR layerLock;
    QOString ownName;
    uint32_t ownAddress = 0;

    std::unique_ptr<KYRPrograms> live;
    std::unique_ptr<KYRPrograms> retired;
    std::atomic<uint32_t> liveCount{0};
    // Which program holds which pid, so a reply finds its program without a walk of the
    // live set. Changed under the holder's own lock; this lock is always taken last.
    CriticalSectionDR holdersLock;
    std::unordered_map<uint16_t, KYRProgram*> holders;
    std::unique_ptr<EventDC> reaperEvent;
    std::unique_ptr<ReaperThread> reaper;

    std::unique_ptr<CriticalSectionDR> pidLock;
    std::unique_ptr<UnsignedPool> pool;
    uint16_t limit = 65535;
    std::unique_ptr<BitVector> awaiting;
    std::unique_ptr<BitVector> freed;

    CriticalSectionDR groupLock;
    QODiagnosticExt* group = nullptr;
    std::atomic<bool> optionsRegistered{false};
};

Layer& TheLayer();

// Which program holds which pid: under the holder's own lock, taken before the
// holders' lock. Pid 0 is never held.
void HoldPid(uint16_t pid, KYRProgram* program);
void ReleasePid(uint16_t pid, const KYRProgram* program);
KYRProgram* HolderOf(uint16_t pid);

void LogLine(int priority, const SLMessage& message);
QOString Decimal(uint64_t value);

} // namespace kyrpgm
