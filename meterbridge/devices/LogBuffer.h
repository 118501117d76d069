// The process-wide log buffer: one recorder per log register of a device, made on
// first use from the device's tree and its file, with the positions of all recorders
// kept in the log-position file. The global lock guards the table only; each
// recorder's work runs under the recorder's own lock.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <windows.h>

#include "kyr/typescpp/PICType.h"
#include "meterbridge/maps/PluginOutput.h"
#include "meterbridge/maps/TranslationTree.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

namespace XLKYR
{
class BufRecorder;
}

class LogBuffer
{
public:
    class LogPosition;

    static LogBuffer* Instance();

    // A data-log (class 30) or event-log (class 31) register of the tree.
    static bool IsLogRegister(uint32_t handle, const IRefPtr<TranslationTree>& tree);
    // "protocol.device.0xhhhhhhhh"
    static QOString KeyText(const QOString& protocol, uint32_t deviceId, uint32_t handle);
    // <base>/translators/logs/, made once.
    static QOString LogsFolder();
    static uint64_t Key(uint32_t deviceId, uint32_t handle) { return (uint64_t(deviceId) << 32) | handle; }

    // The caller holds the global lock; null when the register has no recorder.
    IRefPtr<XLKYR::BufRecorder> FindRecorder(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                                             const IRefPtr<TranslationTree>& tree);

    // Method 21 of a log register, made in the request's blob.
    PICType* GetLogs(const QOString& protocol, uint32_t deviceId, uint32_t handle, const IRefPtr<TranslationTree>& tree,
                     PICType* request);
    // Method 40 of a log register, made in the request's blob.
    PICType* GetLogPosition(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                            const IRefPtr<TranslationTree>& tree, PICType* request);
    // An event or waveform record; record ID 0 or channel 0: no ID.
    bool Append(const QOString& protocol, uint32_t deviceId, uint32_t handle, const IRefPtr<TranslationTree>& tree,
                PICType* value, uint64_t recordId, uint32_t channel, double time);
    // A data record.
    bool Append(const QOString& protocol, uint32_t deviceId, uint32_t handle, const IRefPtr<TranslationTree>& tree,
                uint64_t recordId, uint32_t channel, uint32_t flag, double time, std::vector<PICType*> values);
    void Clear(const QOString& protocol, uint32_t deviceId, uint32_t handle, const IRefPtr<TranslationTree>& tree);
    // Saves the recorder, keeps its position and drops it from the table.
    void CleanupRecorder(uint32_t deviceId, uint32_t handle);
    bool HasRecord(const QOString& protocol, uint32_t deviceId, uint32_t handle, const IRefPtr<TranslationTree>& tree,
                   uint64_t recordId);
    // The newest value of channel 2 of the device's log register 0x1000; 0 when none.
    uint64_t GetLastChannelKey(const QOString& protocol, uint32_t deviceId, const IRefPtr<TranslationTree>& tree);
    uint64_t GetUploadPosition(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                               const IRefPtr<TranslationTree>& tree);
    void SetUploadPosition(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                           const IRefPtr<TranslationTree>& tree, uint64_t uploadPosition);
    bool ReadOverride(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                      const IRefPtr<TranslationTree>& tree, const QOString& key, QOString& value);
    bool DeleteOverride(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                        const IRefPtr<TranslationTree>& tree);
    // Keeps the recorder's position and queues it for the save thread.
    void ScheduleSave(XLKYR::BufRecorder& recorder);

    LogPosition& Positions() { return *position_; }
    size_t Recorders();
    size_t Buckets();
    void LockTable() { EnterCriticalSection(&lock_); }
    void UnlockTable() { LeaveCriticalSection(&lock_); }
    // The recorder in the table (never made); the caller holds the global lock.
    IRefPtr<XLKYR::BufRecorder> Lookup(uint64_t key);
    // Tests only: runs in every operation on a recorder once its lock is taken, as the
    // recorder's own work would; null for none.
    static void SetRecorderHookForTesting(void (*hook)());
    // Tests only: drops the device's recorders unsaved; with saves discarded the
    // device then starts again as one never seen.
    void ForgetDeviceForTesting(uint32_t deviceId);

    Diagnostic::Trace trace{"LOGBUF"};

private:
    LogBuffer();

    template <typename Work>
    auto Run(const char* name, const QOString& protocol, uint32_t deviceId, uint32_t handle,
             const IRefPtr<TranslationTree>& tree, Work&& work);

    std::unordered_map<uint64_t, IRefPtr<XLKYR::BufRecorder>> recorders_;
    LogPosition* position_;
    CRITICAL_SECTION lock_;
};

namespace XLKYR
{
// Ends the log buffer's save thread before the library goes away: one last pass,
// then the position file. Later saves run inline.
void StopLogBufferSaves();
// Tests only: after the stop, the next save makes a new thread.
void AllowLogBufferSavesForTesting();
// Tests only (a harness that runs many devices): from now on saves write nothing and
// keep no position.
void DiscardLogBufferSavesForTesting();
// Tests only: what the running save thread waits on; false when there is none.
bool LogBufferSaveThreadHandles(HANDLE& wake, HANDLE& stop);
} // namespace XLKYR
