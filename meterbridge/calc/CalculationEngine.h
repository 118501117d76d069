// The pool of calculation threads: each serves a fixed set of devices and evaluates
// their modules once a second under the device's cache lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include <windows.h>

#include "meterbridge/calc/HandleDictionary.h"
#include "meterbridge/maps/TranslationTree.h"
#include "meterbridge/xl/Cache.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32Thread.h"

class HYPP_ModuleList;
class TranslationMap;

// The statistics live in the device's cache, where the diagnostics module reads them.
using CalculationEngineStatistics = XLKYR::CalculationStatistics;

struct KernelInfo : public RefBase
{
    IRefPtr<TranslationTree> tree;
    IRefPtr<TranslationMap> map;
    IRefPtr<XLKYR::Cache> cache;
    IRefPtr<HYPP_ModuleList> modules;
    uint32_t warmUpTicks = 5;
    uint32_t tryBudget = 0;
    bool doneThisTick = false;
    // An exception left its evaluation; a new registration replaces the kernel.
    bool setAside = false;
};

class CalculationEngine : public Win32::MTAThread
{
public:
    // True when the directory has the device and its port enabled.
    using DirectoryCheck = std::function<bool(uint32_t deviceId)>;

    static bool RegisterDevice(uint32_t deviceId, const IRefPtr<TranslationMap>& map,
                               const IRefPtr<XLKYR::Cache>& cache, const IRefPtr<TranslationTree>& tree,
                               const IRefPtr<HYPP_ModuleList>& modules);
    static void StartPool(const QOString& label);
    static double SecondsNow();
    // The setting "NumHubnodeCalculationThreads", else the processors of the affinity
    // mask, within 1 to 32.
    static uint32_t PoolSizeWanted();

    // Ends every pool thread after its current tick (bounded wait) and empties the pool.
    static void StopPool();
    static uint32_t PoolSize() noexcept { return poolSize_.load(); }
    // The threads in table order.
    static std::vector<IRefPtr<CalculationEngine>> Threads();
    // Tests: the directory test of every tick; null gives the network directory back.
    static void SetDirectoryForTesting(DirectoryCheck check);

    explicit CalculationEngine(const QOString& label);
    ~CalculationEngine() override;

    bool AddKernel(uint32_t deviceId, const IRefPtr<TranslationMap>& map, const IRefPtr<XLKYR::Cache>& cache,
                   const IRefPtr<TranslationTree>& tree, const IRefPtr<HYPP_ModuleList>& modules);
    bool ServesDevice(uint32_t deviceId);
    uint32_t Load();
    // A copy of the active device's statistics; false when the device is not active.
    bool StatisticsOf(uint32_t deviceId, CalculationEngineStatistics& out);
    uint32_t CompletedTicks() const noexcept { return completedTicks_.load(); }
    bool Ended() const noexcept { return ended_.load(); }
    uint32_t DirectoryRefreshes() const noexcept { return directoryRefreshes_.load(); }
    uint32_t WaitOverflows() const noexcept { return waitOverflows_.load(); }

    // What a thread's ticks add up, which each evaluation reports in the statistics.
    struct Totals
    {
        uint32_t ticks = 0;
        double tickSum = 0.0;
        double lastTick = 0.0;
        uint32_t overlong = 0;
        double overlongSum = 0.0;
        uint32_t waitOverflows = 0;
        uint32_t lockWaits = 0;
        uint32_t tryFailures = 0;
        double previousCpu = 0.0;
        double lastCpu = 0.0;
        double totalCpu = 0.0;
    };

    // One tick's evaluations over a thread's kernels, as the thread runs them; callable
    // without a thread, so a harness runs the same code on a tree of its own. A kernel
    // that throws is set aside and its failure goes to the system log under label.
    static void Cycle(HandleDictionary<IRefPtr<KernelInfo>>& kernels, Totals& totals, double tickStart,
                      uint32_t threadId, const QOString& label);

protected:
    DWORD Main() override;

private:
    void MergePendingKernels();
    static void Evaluate(uint32_t deviceId, KernelInfo& kernel, Totals& totals, double tickStart, uint32_t threadId,
                         uint32_t devices, const QOString& label);
    static bool DeviceEnabled(uint32_t deviceId);

    CRITICAL_SECTION pendingLock_;
    HandleDictionary<IRefPtr<KernelInfo>> pending_;
    CRITICAL_SECTION activeLock_;
    HandleDictionary<IRefPtr<KernelInfo>> active_;
    HANDLE timer_ = nullptr;
    QOString label_;
    std::atomic<uint32_t> completedTicks_{0};
    std::atomic<bool> ended_{false};
    std::atomic<uint32_t> directoryRefreshes_{0};
    std::atomic<uint32_t> waitOverflows_{0};

    static std::atomic<uint32_t> poolSize_;
};

// Lends the translator core the modules and this engine (XLKYR::CalculationHooks): by
// the plug-in while it loads and by the fixtures of tests that run mapped translators,
// before any host call; calling it again changes nothing. Not locked.
void RegisterCalculationModules();
