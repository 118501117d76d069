/*
 * Evaluates the calculation modules of all registered devices on a pool of threads that each tick
 * once a second. RegisterDevice picks a thread and leaves the device in its pending table; at the
 * next tick Main moves it to the active table and Cycle runs its modules under the device's cache
 * lock. Locks nest in one order, which new code must keep: pool lock, pending lock, active lock,
 * cache lock. A device whose module throws is set aside while the others carry on.
 */
#include "meterbridge/calc/CalculationEngine.h"

#include <bit>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <suite.h>

#include "meterbridge/calc/CalculationModules.h"
#include "meterbridge/maps/TranslationMap.h"
#include "meterbridge/xl/MappedTranslator.h"
#include "network/NOM.h"
#include "tools/utils/Environment.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLog.h"

namespace
{

// Upper limit of the pool, whether its size comes from the setting or from the processors.
constexpr uint32_t kMaxThreads = 32;
constexpr uint32_t kWarmUpTicks = 5;
// Attempts per tick that may fail to get a cache lock before the thread waits for it.
constexpr uint32_t kTryBudget = 3;
// The longest wait for a single thread; StopPool waits for them one after another, so the bounds
// add up.
constexpr DWORD kStopBoundMs = 10000;

// lock guards the table of threads, directoryLock the replaceable directory check. They are
// separate because the threads ask for the directory while StopPool holds lock and waits for them.
struct Pool
{
    Pool()
    {
        InitializeCriticalSection(&lock);
        // A manual reset event: once set it stays set, so one SetEvent reaches every thread,
        // however late it looks.
        stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    CRITICAL_SECTION lock;
    HandleDictionary<IRefPtr<CalculationEngine>> table;
    HANDLE stop;
    std::mutex directoryLock;
    CalculationEngine::DirectoryCheck directory;
};

// Threads are never ended by the process's exit, so the pool outlives static destruction.
Pool& ThePool()
{
    static Pool* pool = new Pool;
    return *pool;
}

// Leaves the critical section when the scope ends, also when an exception passes through.
class Section
{
public:
    explicit Section(CRITICAL_SECTION& s) : s_(s) { EnterCriticalSection(&s_); }
    ~Section() { LeaveCriticalSection(&s_); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    CRITICAL_SECTION& s_;
};

// The calculation modules of a device's map, handed to the engine.
void BuildDeviceModules(uint32_t deviceId, const IRefPtr<TranslationMap>& map, const IRefPtr<XLKYR::Cache>& cache,
                        const IRefPtr<TranslationTree>& tree)
{
    IRefPtr<HYPP_ModuleList> modules(new HYPP_ModuleList());
    static const char* const kFailed = "Invalid translation map or tree file. Create module or sequencer failed.";
    // A module that cannot be created, or a sequence that cannot be built, throws before
    // RegisterDevice, so a device is never handed over with only some of its modules.
    for (uint32_t handle : map->calcHandles) {
        IRefPtr<HYPP_ModuleBase> module = CreateHYPPModule(handle, cache, tree);
        if (!module) {
            throw QOXmsg(kFailed);
        }
        modules->AddModule(module);
    }
    if (!modules->BuildSequence(tree)) {
        throw QOXmsg(kFailed);
    }
    CalculationEngine::RegisterDevice(deviceId, map, cache, tree, modules);
}

// A value restored from the cache file reaches the entry's module as a write, not
// from a client.
PICType* OfferToModule(HYPP_ModuleBase* module, uint32_t handle, uint32_t method, PICType* value, bool fromClient)
{
    return module->OnRegisterWrite(handle, method, value, fromClient);
}

// An integer setting of the suite's server configuration; 0 on any failure.
int32_t ReadIntegerSetting(const char* name)
{
    try {
        IUnknownPtr object;
        if (FAILED(object.CreateInstance(CLSID_ServerConfiguration, nullptr, CLSCTX_ALL)) || FAILED(OleRun(object))) {
            return 0;
        }
        IServerSettingsPtr configuration;
        if (FAILED(configuration.QueryFrom(object)) || !configuration) {
            return 0;
        }
        int32_t value = 0;
        // The value counts only on exactly S_OK; another success code also gives 0.
        return configuration->ReadInt(_bstr_t(name).GetBSTR(), 0, &value) == S_OK ? value : 0;
    } catch (...) {
        // No settings to be had: 0, so the pool takes its size from the processors.
        return 0;
    }
}

double FileTimeSeconds(const FILETIME& t)
{
    // FILETIME counts steps of 100 ns, ten million to the second. A high part of 1 with a low part
    // of 0 is 4294967296 steps, about 429.5 seconds.
    return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
}

} // namespace

std::atomic<uint32_t> CalculationEngine::poolSize_{0};

double CalculationEngine::SecondsNow()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // The subtraction is signed, so a clock earlier than the offset gives a negative time instead
    // of a huge one.
    return double(int64_t(ticks) - 116444736000000000LL) / 1e7;
}

// A setting from 1 to 32 is used as it is. Any other value is ignored, not clamped: 40 leads to
// the processor count just as 0 does. With an affinity mask of 0xFF that count is 8.
uint32_t CalculationEngine::PoolSizeWanted()
{
    int32_t count = ReadIntegerSetting("NumHubnodeCalculationThreads");
    if (count < 1 || count > int32_t(kMaxThreads)) {
        DWORD_PTR process = 0;
        DWORD_PTR system = 0;
        // Only the low 32 bits of the mask are counted. If they are all zero the clamp below still
        // gives one thread; a failed query gives one as well.
        count = GetProcessAffinityMask(GetCurrentProcess(), &process, &system)
                    ? std::popcount(uint32_t(process & 0xFFFFFFFFu))
                    : 1;
    }
    return uint32_t(count < 1 ? 1 : count > int32_t(kMaxThreads) ? int32_t(kMaxThreads) : count);
}

void CalculationEngine::StartPool(const QOString& label)
{
    // A quick way out without the lock. Two callers can both pass it, so the table is tested again
    // under the lock, and the second finds it filled.
    if (poolSize_.load() != 0) {
        return;
    }
    Pool& pool = ThePool();
    Section guard(pool.lock);
    if (!pool.table.IsEmpty()) {
        return;
    }
    // The threads read process-wide objects that the exit handlers destroy: they
    // stop first (handlers run in reverse order of registration).
    static const bool stopAtExit = (std::atexit([] { CalculationEngine::StopPool(); }), true);
    (void)stopAtExit;
    const uint32_t count = PoolSizeWanted();
    for (uint32_t i = 0; i < count; ++i) {
        // The constructor already starts the thread, which is why its id can serve as the key. All
        // threads get the label of the call that built the pool.
        IRefPtr<CalculationEngine> thread(new CalculationEngine(label));
        pool.table.Insert(thread->ThreadId(), thread);
        poolSize_.fetch_add(1);
    }
}

// A device stays with the thread that already has it, so its modules never run on two threads at
// once; a new one goes to the thread with the fewest devices. The pool lock is held through
// AddKernel, otherwise two registrations of one device could choose different threads.
bool CalculationEngine::RegisterDevice(uint32_t deviceId, const IRefPtr<TranslationMap>& map,
                                       const IRefPtr<XLKYR::Cache>& cache, const IRefPtr<TranslationTree>& tree,
                                       const IRefPtr<HYPP_ModuleList>& modules)
{
    StartPool(map ? map->Type : QOString());
    Pool& pool = ThePool();
    Section guard(pool.lock);
    CalculationEngine* chosen = nullptr;
    CalculationEngine* lightest = nullptr;
    uint32_t lightestLoad = 0;
    pool.table.ForEach([&](uint32_t, IRefPtr<CalculationEngine>& thread) {
        // ForEach visits every thread, so once a choice is made the rest are passed over here.
        if (chosen != nullptr) {
            return;
        }
        if (thread->ServesDevice(deviceId)) {
            chosen = thread.Get();
            return;
        }
        const uint32_t load = thread->Load();
        // The strict comparison lets the first thread met win a tie: with loads 2, 1 and 1 the
        // second is taken.
        if (lightest == nullptr || load < lightestLoad) {
            lightest = thread.Get();
            lightestLoad = load;
        }
    });
    if (chosen == nullptr) {
        chosen = lightest;
    }
    return chosen == nullptr || chosen->AddKernel(deviceId, map, cache, tree, modules);
}

// Signals all threads, waits for each and empties the pool. The lock is held throughout, so no
// registration can start new threads meanwhile; Main does not take that lock, so it can still
// finish.
void CalculationEngine::StopPool()
{
    Pool& pool = ThePool();
    Section guard(pool.lock);
    SetEvent(pool.stop);
    pool.table.ForEach(
        [](uint32_t, IRefPtr<CalculationEngine>& thread) { WaitForSingleObject(thread->GetHandle(), kStopBoundMs); });
    pool.table.Clear();
    // With the table empty, the size at zero and the event reset, the next registration can build
    // a new pool.
    poolSize_.store(0);
    ResetEvent(pool.stop);
}

// Returns a copy of the table's references, which can be walked without the pool lock.
std::vector<IRefPtr<CalculationEngine>> CalculationEngine::Threads()
{
    Pool& pool = ThePool();
    Section guard(pool.lock);
    std::vector<IRefPtr<CalculationEngine>> threads;
    pool.table.ForEach([&](uint32_t, IRefPtr<CalculationEngine>& thread) { threads.push_back(thread); });
    return threads;
}

// Set this before the pool starts: Main looks once, at its beginning, whether a check is present
// and decides by that whether it refreshes the NOM. DeviceEnabled looks again at each call.
void CalculationEngine::SetDirectoryForTesting(DirectoryCheck check)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.directoryLock);
    pool.directory = std::move(check);
}

CalculationEngine::CalculationEngine(const QOString& label) : label_(label)
{
    InitializeCriticalSection(&pendingLock_);
    InitializeCriticalSection(&activeLock_);
    // The timer resets itself, so each successful wait uses up one signal; Main relies on this
    // when it polls for a missed tick.
    timer_ = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    if (timer_ == nullptr) {
        throw QOXmsg("CreateWaitableTimer failed");
    }
    LARGE_INTEGER due{};
    // A due time of zero signals the timer at once, so the first tick does not wait for the 1000
    // ms period.
    due.QuadPart = 0;
    SetWaitableTimer(timer_, &due, 1000, nullptr, nullptr, FALSE);
    // Start comes last, because Main uses the timer and both critical sections from its first
    // tick.
    Start();
}

// The thread must have ended by now, since Main waits on the timer and enters both sections.
CalculationEngine::~CalculationEngine()
{
    if (timer_ != nullptr) {
        CloseHandle(timer_);
    }
    DeleteCriticalSection(&activeLock_);
    DeleteCriticalSection(&pendingLock_);
}

// Callable from any thread, as it touches only the pending table. Registering again before the
// merge replaces the parts of the waiting entry, so the engine sees just the latest set.
bool CalculationEngine::AddKernel(uint32_t deviceId, const IRefPtr<TranslationMap>& map,
                                  const IRefPtr<XLKYR::Cache>& cache, const IRefPtr<TranslationTree>& tree,
                                  const IRefPtr<HYPP_ModuleList>& modules)
{
    Section guard(pendingLock_);
    IRefPtr<KernelInfo>* held = pending_.Find(deviceId);
    if (held == nullptr) {
        held = &pending_.Insert(deviceId, IRefPtr<KernelInfo>(new KernelInfo));
        (*held)->warmUpTicks = kWarmUpTicks;
    }
    (*held)->tree = tree;
    (*held)->map = map;
    (*held)->cache = cache;
    (*held)->modules = modules;
    return true;
}

// Pending is searched before active for a reason: a merge moves entries in that direction, holding
// both locks, so a device on the move is found in one or the other. In the reverse order it could
// be missed.
bool CalculationEngine::ServesDevice(uint32_t deviceId)
{
    {
        Section guard(pendingLock_);
        if (pending_.Find(deviceId) != nullptr) {
            return true;
        }
    }
    Section guard(activeLock_);
    return active_.Find(deviceId) != nullptr;
}

// Counts a device twice while a new registration waits beside its active one. The active lock is
// held for a whole cycle, so this can block until the running tick ends.
uint32_t CalculationEngine::Load()
{
    uint32_t load = 0;
    {
        Section guard(pendingLock_);
        load += uint32_t(pending_.Entries());
    }
    Section guard(activeLock_);
    return load + uint32_t(active_.Entries());
}

// False for a device that is still pending, as only active ones are searched. The figures are
// copied under the cache lock, so they are not caught halfway through an evaluation.
bool CalculationEngine::StatisticsOf(uint32_t deviceId, CalculationEngineStatistics& out)
{
    Section guard(activeLock_);
    const IRefPtr<KernelInfo>* kernel = active_.Find(deviceId);
    if (kernel == nullptr) {
        return false;
    }
    XLKYR::Cache* cache = (*kernel)->cache.Get();
    if (cache == nullptr) {
        return false;
    }
    cache->Lock();
    out = cache->calculationStatistics;
    cache->Unlock();
    return true;
}

// Both locks are held until the pending table is cleared, so no other thread sees a device in
// neither table or loses one added in between.
void CalculationEngine::MergePendingKernels()
{
    Section pending(pendingLock_);
    Section active(activeLock_);
    pending_.ForEach([&](uint32_t deviceId, IRefPtr<KernelInfo>& kernel) { active_.Insert(deviceId, kernel); });
    pending_.Clear();
}

// A check set for testing replaces the NOM entirely. Otherwise the device and its site must both
// be found and both be enabled; an unknown one counts as disabled.
bool CalculationEngine::DeviceEnabled(uint32_t deviceId)
{
    Pool& pool = ThePool();
    {
        std::lock_guard<std::mutex> guard(pool.directoryLock);
        if (pool.directory) {
            return pool.directory(deviceId);
        }
    }
    NOM* nom = NOM::Instance();
    NOMDevice device;
    if (!nom->FindDevice(int32_t(deviceId), device)) {
        return false;
    }
    NOMSite site;
    if (!nom->FindSite(device.PortID, site)) {
        return false;
    }
    return device.Enabled && site.Enabled;
}

void CalculationEngine::Evaluate(uint32_t deviceId, KernelInfo& kernel, Totals& totals, double tickStart,
                                 uint32_t threadId, uint32_t devices, const QOString& label)
{
    XLKYR::Cache& cache = *kernel.cache;
    CalculationEngineStatistics& s = cache.calculationStatistics;
    const double evalStart = SecondsNow();
    // Up to three attempts per tick only try the lock. A failed one returns with doneThisTick
    // still false, so Cycle serves the other devices and comes back; with the budget at 0 the
    // fourth attempt waits, so a busy cache cannot postpone its device for ever.
    if (kernel.tryBudget != 0) {
        --kernel.tryBudget;
        if (!cache.TryLock()) {
            ++s.NumTryEnterFailsDevice;
            ++totals.tryFailures;
            return;
        }
    } else {
        cache.Lock();
        ++s.NumCritEntersDevice;
        ++totals.lockWaits;
    }
    // Set before the modules run, so that a kernel whose module throws also counts as done and the
    // cycle can end.
    kernel.doneThisTick = true;
    try {
        s.LastCalcTimeStampThread = tickStart;
        s.NumTryEnterFailsThread = totals.tryFailures;
        s.NumCritEntersThread = totals.lockWaits;
        s.NumSecOverflowThread = totals.overlong;
        s.SecOverflowSumThread = totals.overlongSum;
        // The tick totals copied here run up to the previous tick, since Main adds the current one
        // after Cycle returns.
        s.CalcPeriodSumThread = totals.tickSum;
        s.NumCalcSecThread = totals.ticks;
        s.LastCalcPeriodThread = totals.lastTick;
        s.LastCPUTimeThread = totals.lastCpu;
        s.CPUTimeTotalThread = totals.totalCpu;
        s.NumCritBlocksThread = cache.LockContention();
        // The modules run in the order that BuildSequence set up, all under one hold of the cache
        // lock, so a module can use what an earlier one wrote in the same tick.
        for (HYPP_ModuleBase* module : kernel.modules->Sequence()) {
            module->Evaluate();
        }
        s.DeviceID = deviceId;
        s.CalcThreadID = threadId;
        s.NumCalcThreads = poolSize_.load();
        s.NumDevicesThisThread = devices;
        s.NumWaitOverflowThread = totals.waitOverflows;
        s.LastCalcPeriodDevice = SecondsNow() - evalStart;
        s.CalcPeriodSumDevice += s.LastCalcPeriodDevice;
        ++s.NumCalcSecDevice;
    } catch (const QOXmsg& e) {
        // The cache is unlocked before the log is written, so its other users do not wait for
        // that. setAside then makes Cycle skip this kernel on later ticks.
        cache.Unlock();
        kernel.setAside = true;
        // Here and below the engine's own entries, naming the device: not ReportCaught's.
        WriteSystemLog(LogPriority::Critical, GetComputerNameText(), LogEventCode::Device,
                       SLMessage("CalculationEngine stopped evaluating device %u: %s", deviceId, e.Text().Data()),
                       "HUBNODE", label);
        return;
    } catch (...) {
        cache.Unlock();
        kernel.setAside = true;
        WriteSystemLog(LogPriority::Critical, GetComputerNameText(), LogEventCode::Device,
                       SLMessage("CalculationEngine stopped evaluating device %u: %s", deviceId, "Unknown Exception"),
                       "HUBNODE", label);
        return;
    }
    cache.Unlock();
}

void CalculationEngine::Cycle(HandleDictionary<IRefPtr<KernelInfo>>& kernels, Totals& totals, double tickStart,
                              uint32_t threadId, const QOString& label)
{
    kernels.ForEach([](uint32_t, IRefPtr<KernelInfo>& kernel) {
        kernel->tryBudget = kTryBudget;
        kernel->doneThisTick = false;
    });
    bool anotherPass = true;
    // Passes repeat until every kernel is done. The loop ends because a kernel can fail its lock
    // at most three times before Evaluate waits for it.
    while (anotherPass) {
        anotherPass = false;
        kernels.ForEach([&](uint32_t deviceId, IRefPtr<KernelInfo>& kernel) {
            if (kernel->doneThisTick) {
                return;
            }
            if (kernel->setAside || !kernel->cache || !kernel->modules || !DeviceEnabled(deviceId)) {
                kernel->doneThisTick = true;
                return;
            }
            // Comes after the enabled test, so disabled ticks do not use up the warm-up. Starting
            // from 5, five enabled ticks are skipped and the sixth evaluates.
            if (kernel->warmUpTicks != 0) {
                --kernel->warmUpTicks;
                kernel->doneThisTick = true;
                return;
            }
            if (!kernel->modules->Sequenced()) {
                kernel->doneThisTick = true;
                return;
            }
            Evaluate(deviceId, *kernel, totals, tickStart, threadId, uint32_t(kernels.Entries()), label);
            if (!kernel->doneThisTick) {
                anotherPass = true;
            }
        });
    }
}

DWORD CalculationEngine::Main()
{
    Pool& pool = ThePool();
    const HANDLE stop = pool.stop;
    try {
        bool testDirectory = false;
        {
            std::lock_guard<std::mutex> guard(pool.directoryLock);
            testDirectory = bool(pool.directory);
        }
        if (!testDirectory) {
            NOM::Instance()->Refresh(true);
        }
        Totals totals;
        uint32_t cycles = 0;
        bool skipWait = false;
        for (;;) {
            if (!skipWait) {
                // The stop event stands first because the wait reports the lowest signalled index:
                // if both are ready, stopping wins over another tick.
                const HANDLE handles[2] = {stop, timer_};
                const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
                if (woke == WAIT_OBJECT_0) {
                    break;
                }
                if (woke != WAIT_OBJECT_0 + 1) {
                    ended_.store(true);
                    return 0;
                }
            }
            skipWait = false;
            // Needed after a tick that skipped the wait above; without it a thread that is always
            // late would never notice the stop event.
            if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
                break;
            }
            // The test uses the count before the increment, so ticks 1 to 31 see 0 to 30 and tick
            // 32 sees 31 and refreshes. The count then restarts, which makes it one refresh every
            // 32 ticks.
            if (cycles++ > 30) {
                if (!testDirectory) {
                    NOM::Instance()->Refresh(false);
                }
                cycles = 0;
                directoryRefreshes_.fetch_add(1);
            }
            const double tickStart = SecondsNow();
            // The merge takes the pending lock and then the active one, so it has to come before
            // the guard below to keep that order.
            MergePendingKernels();
            // Held to the end of the loop body but not during the wait, which is when queries on
            // the active table get their turn.
            Section guard(activeLock_);
            Cycle(active_, totals, tickStart, ThreadId(), label_);
            const double dt = SecondsNow() - tickStart;
            totals.tickSum += dt;
            totals.lastTick = dt;
            ++totals.ticks;
            if (dt > 1.0) {
                ++totals.overlong;
                totals.overlongSum += dt;
            }
            FILETIME creation{}, exit{}, kernel{}, user{};
            if (GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user)) {
                const double cpu = FileTimeSeconds(kernel) + FileTimeSeconds(user);
                // GetThreadTimes reports totals since the thread began, so the share of one tick
                // is the difference from the previous reading.
                totals.lastCpu = cpu - totals.previousCpu;
                totals.previousCpu = cpu;
                totals.totalCpu = cpu;
            }
            // A timer that is already signalled means the tick ran past its period. This poll uses
            // up the signal, so the next wait must be skipped or that tick would be lost.
            if (WaitForSingleObject(timer_, 0) == WAIT_OBJECT_0) {
                ++totals.waitOverflows;
                waitOverflows_.store(totals.waitOverflows);
                skipWait = true;
            }
            completedTicks_.fetch_add(1);
        }
    } catch (const QOXmsg&) {
        // Here and below the engine's own entry, with the pool's label as target.
        WriteSystemLog(LogPriority::Critical, GetComputerNameText(), LogEventCode::Device,
                       SLMessage("CalculationEngine Thread has exited unexpectedly"), "HUBNODE", label_);
    } catch (...) {
        WriteSystemLog(LogPriority::Critical, GetComputerNameText(), LogEventCode::Device,
                       SLMessage("CalculationEngine Thread has exited unexpectedly"), "HUBNODE", label_);
    }
    // Reached after a stop as well as after an exception, so ended_ tells that the thread is done,
    // not why.
    ended_.store(true);
    return 0;
}

// Gives the translator its way into this engine through two function pointers, so it has to run
// before the first device that needs calculation modules is built.
void RegisterCalculationModules()
{
    XLKYR::CalculationHooks hooks;
    hooks.buildModules = &BuildDeviceModules;
    hooks.offerToModule = &OfferToModule;
    XLKYR::MappedTranslator::SetCalculationHooks(hooks);
}
