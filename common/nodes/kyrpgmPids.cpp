/*
 * Hands out program ids, takes them back, and keeps the map from a pid to the program that holds
 * it. A pid leaves the pool in AllocatePid, is marked as awaiting by WaitForFreePid and moves to
 * the freed set in FreePid. It goes back to the pool only when AllocatePid runs out and sweeps the
 * freed set. The pid lock guards the pool and both bit sets, while the holder map has a lock of
 * its own.
 */
#include <memory>
#include <ostream>

#include "nodes/kyrpgmLayer.h"
#include "qodl/DiagStream.h"
#include "qodl/QODiagnostic.h"

namespace kyrpgm
{

void HoldPid(uint16_t pid, KYRProgram* program)
{
    if (pid == 0) {
        return;
    }
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(layer.holdersLock);
    // A former holder of the same pid is overwritten; its later ReleasePid then finds another
    // program and leaves the entry alone.
    layer.holders[pid] = program;
}

void ReleasePid(uint16_t pid, const KYRProgram* program)
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(layer.holdersLock);
    const auto it = layer.holders.find(pid);
    // The program is compared as well, since the pid may already belong to someone else, whose
    // replies would otherwise lose their way.
    if (it != layer.holders.end() && it->second == program) {
        layer.holders.erase(it);
    }
}

KYRProgram* HolderOf(uint16_t pid)
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(layer.holdersLock);
    const auto it = layer.holders.find(pid);
    // The map's lock is gone on return, so the pointer may be used only under the live lock and
    // after a check that the program is still live, as DispatchReply does.
    return it != layer.holders.end() ? it->second : nullptr;
}

} // namespace kyrpgm

using namespace kyrpgm;

namespace
{

// Writes one trace to the group when the switch allows it.
class Trace
{
public:
    // The stream is made only when tracing is on. Dereferencing is allowed only after the bool
    // test, hence the "if (Trace trace{...})" form at each use.
    explicit Trace(bool on) : stream_(on ? std::make_unique<DiagStream>(KYRProgram::DiagnosticGroup()) : nullptr) {}
    explicit operator bool() const { return stream_ != nullptr; }
    std::ostream& operator*() { return *stream_; }

private:
    std::unique_ptr<DiagStream> stream_;
};

bool GroupEnabledAndOn(const char* key)
{
    QODiagnosticExt* group = KYRProgram::DiagnosticGroup();
    return group != nullptr && group->IsEnabled() && KYRProgram::SwitchOn(key);
}

bool PidTracing()
{
    return GroupEnabledAndOn("show_pid_changes");
}

} // namespace

uint16_t KYRProgram::PidLimit()
{
    return TheLayer().limit;
}

uint16_t KYRProgram::AllocatePid()
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(*layer.pidLock);
    for (;;) {
        try {
            const uint32_t pid = layer.pool->Allocate();
            // The pool reaches one above the limit. With a limit of 100 it may yield 101, which is
            // given back and treated as exhaustion: the exception lands in the handler below.
            if (pid > layer.limit) {
                layer.pool->Free(pid);
                throw UnsignedPool::NoBitsAvail(1, layer.limit);
            }
            if (Trace trace{PidTracing()}) {
                *trace << "Allocated-pid: " << pid;
            }
            return static_cast<uint16_t>(pid);
        } catch (const UnsignedPool::NoBitsAvail& exhausted) {
            if (Trace trace{PidTracing()}) {
                *trace << "Caught : " << exhausted.Text().Data()
                       << " while allocating a pid\nattempting cleaning up and retrying";
            }
            // The handler reclaims freed pids and lets the loop try again. The sweep clears the
            // bits it counted, so if the next attempt fails too, n is 0 and the exception goes to
            // the caller.
            const uint32_t n = BitVectorCount(*layer.freed);
            if (n == 0) {
                LogLine(LogPriority::Error, SLMessage("There are no available program ids to allocate"));
                throw;
            }
            uint32_t done = 0;
            // Stops as soon as all counted bits are found: with 7 and 9 freed, n is 2 and the walk
            // ends after 9.
            for (uint32_t pid = 0; pid < kPidBits && done < n; ++pid) {
                if (layer.freed->Test(pid)) {
                    layer.freed->Clear(pid);
                    // Only a pid the pool still counts as allocated is given back to it.
                    if (layer.pool->IsAllocated(pid)) {
                        layer.pool->Free(pid);
                    }
                    ++done;
                }
            }
            if (Trace trace{PidTracing()}) {
                *trace << "Cleaned up unused pids";
            }
            // A small yield means the ids are nearly used up: 7 is logged as an error, 40 as a
            // warning, 250 not at all.
            if (n < 100) {
                LogLine(n < 10 ? LogPriority::Error : LogPriority::Warning,
                        SLMessage("Reclaimed '%i' unused program ids for re-use", static_cast<int>(n)));
            }
        }
    }
}

void KYRProgram::WaitForFreePid(uint16_t pid)
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(*layer.pidLock);
    if (Trace trace{PidTracing()}) {
        *trace << "Waiting-for-free-of-pid: " << pid;
    }
    // Must precede FreePid, which refuses a pid without this mark.
    layer.awaiting->Set(pid);
}

void KYRProgram::FreePid(uint16_t pid)
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(*layer.pidLock);
    // The mark is cleared by the first free, so freeing the same pid twice throws as well.
    if (!layer.awaiting->Test(pid)) {
        if (Trace trace{PidTracing()}) {
            *trace << "Invalid-free pid: " << pid;
        }
        throw InvalidFreeOfPID(pid);
    }
    if (Trace trace{PidTracing()}) {
        *trace << "Free pid: " << pid;
    }
    layer.awaiting->Clear(pid);
    // Only noted here; the pool still counts the pid as allocated until AllocatePid sweeps.
    layer.freed->Set(pid);
}
