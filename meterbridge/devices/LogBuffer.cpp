/*
 * Keeps one recorder per device and log register and carries the log calls to it. Run finds or
 * builds the recorder under the table lock, then does the work under the recorder's own lock;
 * where both are held, the table lock is taken first. Calls that change a log end in ScheduleSave,
 * which queues the recorder's key for a background thread, whose pass saves the queued recorders
 * and then the position file. Once that thread has stopped, the caller saves in place.
 * CleanupRecorder saves and drops a single recorder.
 */
#include "meterbridge/devices/LogBuffer.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <unordered_set>

#include <com.h>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/devices/BufRecorder.h"
#include "meterbridge/devices/DataLogRecorder.h"
#include "meterbridge/devices/DeviceFiles.h"
#include "meterbridge/devices/LogPosition.h"
#include "meterbridge/devices/SaveThread.h"
#include "meterbridge/devices/evt_rec.h"
#include "meterbridge/devices/waverec.h"
#include "tools/utils/QOXmsg.h"

namespace
{

constexpr uint32_t kDataLogClass = 30;
constexpr uint32_t kEventLogClass = 31;
constexpr uint32_t kDataRecorderModule = ClassId::DataRecorder_Module;
constexpr uint32_t kWaveformRecorderModule = ClassId::WaveformRecorder_Module;
constexpr uint32_t kChannelKeyRegister = 0x1000;
constexpr uint32_t kChannelKeyChannel = 2;

// Picks the bucket count for a table of the given size. The steps run from large to small and the
// first one exceeded wins, so the order matters: 201 entries give 503 buckets, 200 give 313, and
// 20 or fewer give 11, the size the constructor starts with.
size_t RecorderBuckets(size_t entries)
{
    static const std::pair<size_t, size_t> steps[] = {
        {10000, 13163}, {5000, 7013}, {3000, 4013}, {2000, 3019}, {1000, 2113},
        {500, 1031},    {200, 503},   {100, 313},   {50, 103},    {20, 53},
    };
    for (const auto& [above, buckets] : steps) {
        if (entries > above) {
            return buckets;
        }
    }
    return 11;
}

// The static initialiser runs once even when threads race to it. The section is never deleted, so
// it stays usable while other statics are being destroyed.
CRITICAL_SECTION* InstanceLock()
{
    static CRITICAL_SECTION* section = [] {
        auto* s = new CRITICAL_SECTION;
        InitializeCriticalSection(s);
        return s;
    }();
    return section;
}

std::atomic<LogBuffer*> g_instance{nullptr};
std::atomic<void (*)()> g_recorderHook{nullptr};

} // namespace

namespace XLKYR
{

// Saves the queued recorders, then writes the position file, once a pass.
class LogBufferSaveThread : public devices_detail::BatchSaveThread
{
public:
    // Keys form a set, so ten appends to one recorder before the next pass cost a single save. The
    // key is inserted before the wake, so the woken pass can see it.
    void Queue(uint64_t key)
    {
        EnterCriticalSection(&lock_);
        pending_.insert(key);
        LeaveCriticalSection(&lock_);
        Wake();
    }

protected:
    void Pass() override
    {
        std::unordered_set<uint64_t> local;
        EnterCriticalSection(&lock_);
        // Swapping empties the queue in one short step. The saves then run without this lock, and
        // keys queued meanwhile wait for the next pass.
        local.swap(pending_);
        LeaveCriticalSection(&lock_);
        if (local.empty()) {
            return;
        }
        LogBuffer* buffer = LogBuffer::Instance();
        for (uint64_t key : local) {
            buffer->LockTable();
            IRefPtr<BufRecorder> recorder = buffer->Lookup(key);
            // The recorder may have been dropped since its key was queued; there is nothing left
            // to save for it then.
            if (!recorder) {
                buffer->UnlockTable();
                continue;
            }
            // The recorder's lock is taken before the table lock is given up, so CleanupRecorder,
            // which takes both in the same order, cannot come between the look-up and the save.
            // The slow file work then blocks only users of this recorder.
            recorder->Lock();
            buffer->UnlockTable();
            try {
                recorder->Save();
            } catch (...) {
                // The records stay in memory and a failed save leaves them marked unsaved,
                // so the recorder's next save writes them; the other recorders still save.
            }
            recorder->Unlock();
        }
        buffer->Positions().WritePositionFile();
    }

private:
    std::unordered_set<uint64_t> pending_;
};

namespace
{

devices_detail::SaveThreadSlot<LogBufferSaveThread>& Slot()
{
    static auto* slot = new devices_detail::SaveThreadSlot<LogBufferSaveThread>;
    return *slot;
}

std::atomic<bool> g_discardSaves{false};

} // namespace

// Nothing sets the flag back, so from this call on ScheduleSave and the save in CleanupRecorder do
// nothing for the rest of the process.
void DiscardLogBufferSavesForTesting()
{
    g_discardSaves = true;
}

void StopLogBufferSaves()
{
    Slot().Stop("log buffer");
}

void AllowLogBufferSavesForTesting()
{
    Slot().AllowRestart();
}

// Returns false and leaves both handles untouched when there is no save thread.
bool LogBufferSaveThreadHandles(HANDLE& wake, HANDLE& stop)
{
    IRefPtr<LogBufferSaveThread> thread = Slot().Get();
    if (!thread) {
        return false;
    }
    wake = thread->WakeHandle();
    stop = thread->StopHandle();
    return true;
}

} // namespace XLKYR

using XLKYR::BufRecorder;

// The first load spares later calls the lock. The second, under the lock, catches the case where
// another thread built the buffer while this one waited. If the constructor throws, g_instance
// stays null and the next call tries again.
LogBuffer* LogBuffer::Instance()
{
    LogBuffer* instance = g_instance.load();
    if (instance == nullptr) {
        EnterCriticalSection(InstanceLock());
        instance = g_instance.load();
        if (instance == nullptr) {
            try {
                instance = new LogBuffer();
            } catch (...) {
                LeaveCriticalSection(InstanceLock());
                throw;
            }
            g_instance.store(instance);
        }
        LeaveCriticalSection(InstanceLock());
    }
    return instance;
}

LogBuffer::LogBuffer()
{
    trace.enabled = true;
    // First, so that a folder that cannot be found leaves nothing to undo.
    position_ = new LogPosition(LogsFolder());
    InitializeCriticalSection(&lock_);
    recorders_.rehash(11);
}

QOString LogBuffer::LogsFolder()
{
    // The folder is worked out on the first call and kept. If that throws, the static stays
    // uninitialised and a later call repeats the attempt.
    static const std::string folder = devices_detail::PluginFolder("translators/logs/");
    return QOString(folder.c_str());
}

// Judges by the register's class alone. A data log register under a module that is neither a data
// nor a waveform recorder passes here, yet FindRecorder builds no recorder for it.
bool LogBuffer::IsLogRegister(uint32_t handle, const IRefPtr<TranslationTree>& tree)
{
    if (!tree) {
        return false;
    }
    TranslationTreeReader reader(tree);
    KYRObj* object = nullptr;
    return reader.Find(handle, object) && (object->classId == kDataLogClass || object->classId == kEventLogClass);
}

QOString LogBuffer::KeyText(const QOString& protocol, uint32_t deviceId, uint32_t handle)
{
    return XLKYR::RecorderKeyText(protocol, deviceId, handle);
}

size_t LogBuffer::Recorders()
{
    LockTable();
    const size_t count = recorders_.size();
    UnlockTable();
    return count;
}

size_t LogBuffer::Buckets()
{
    LockTable();
    const size_t count = recorders_.bucket_count();
    UnlockTable();
    return count;
}

void LogBuffer::SetRecorderHookForTesting(void (*hook)())
{
    g_recorderHook.store(hook);
}

void LogBuffer::ForgetDeviceForTesting(uint32_t deviceId)
{
    LockTable();
    for (auto it = recorders_.begin(); it != recorders_.end();) {
        // The upper 32 bits of a key are the device id. erase returns the next valid iterator, so
        // the loop must not advance again after it. Nothing is saved for the recorders dropped.
        it = it->first >> 32 == deviceId ? recorders_.erase(it) : std::next(it);
    }
    UnlockTable();
}

// The caller must hold the table lock, as the search reads the shared map. The returned reference
// keeps the recorder alive after an erase.
IRefPtr<BufRecorder> LogBuffer::Lookup(uint64_t key)
{
    auto it = recorders_.find(key);
    return it == recorders_.end() ? IRefPtr<BufRecorder>() : it->second;
}

// Returns the recorder from the table, or builds, restores and adds it on first use. The caller
// holds the table lock throughout, so two threads cannot build the same recorder twice. Null means
// the register has no recorder; that result is not stored, so a later call with a fuller tree can
// still succeed.
IRefPtr<BufRecorder> LogBuffer::FindRecorder(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                                             const IRefPtr<TranslationTree>& tree)
{
    const uint64_t key = Key(deviceId, handle);
    if (IRefPtr<BufRecorder> found = Lookup(key)) {
        return found;
    }
    const uint32_t position = position_->GetPosition(key);
    // The tree is needed only to build: a recorder already in the table was returned above even
    // when the tree is null.
    if (!tree) {
        return nullptr;
    }
    KYRObj* object = nullptr;
    if (!tree->Find(handle, object)) {
        return nullptr;
    }
    auto* reg = dynamic_cast<RegisterObj*>(object);
    if (reg == nullptr) {
        return nullptr;
    }
    KYRObj* parent = nullptr;
    if (reg->parent == 0 || !tree->Find(reg->parent, parent)) {
        return nullptr;
    }
    auto* module = dynamic_cast<ModuleObj*>(parent);
    if (module == nullptr) {
        return nullptr;
    }
    IRefPtr<BufRecorder> recorder;
    // An event log is accepted under any module, while a data log is told apart by its parent: a
    // data recorder or a waveform recorder. Other combinations leave the recorder null.
    if (reg->classId == kEventLogClass) {
        recorder = new XLKYR::EventLogRecorder(protocol, deviceId, module, reg, tree, position);
    } else if (reg->classId == kDataLogClass && module->classId == kDataRecorderModule) {
        recorder = new XLKYR::DataLogRecorder(protocol, deviceId, module, reg, tree, position);
    } else if (reg->classId == kDataLogClass && module->classId == kWaveformRecorderModule) {
        recorder = new XLKYR::WaveformLogRecorder(protocol, deviceId, module, reg, tree, position);
    }
    if (!recorder || !recorder->valid) {
        return nullptr;
    }
    // A log that cannot be restored starts from a reset recorder instead of failing the call.
    if (!recorder->Restore()) {
        recorder->Reset();
    }
    recorder->ReleaseSavedRecords();
    recorder->Lock();
    recorders_.emplace(key, recorder);
    // Resized after the insert, so the new entry counts: the 21st recorder moves the table from
    // the 11-bucket step to the 53-bucket one.
    recorders_.rehash(RecorderBuckets(recorders_.size()));
    recorder->Unlock();
    return recorder;
}

// The frame of every operation on a named recorder: the global lock for the look-up
// only, then the recorder's own lock for the work. work(recorder) runs with the
// recorder, or with null when the register has none.
template <typename Work>
auto LogBuffer::Run(const char* name, const QOString& protocol, uint32_t deviceId, uint32_t handle,
                    const IRefPtr<TranslationTree>& tree, Work&& work)
{
    try {
        LockTable();
        IRefPtr<BufRecorder> recorder;
        try {
            recorder = FindRecorder(protocol, deviceId, handle, tree);
        } catch (...) {
            UnlockTable();
            throw;
        }
        if (recorder) {
            // Locked while the table lock is still held, so CleanupRecorder cannot remove the
            // recorder between the look-up and the work. After that, other registers can be looked
            // up while this one is busy.
            recorder->Lock();
        }
        UnlockTable();
        if (!recorder) {
            // With no recorder the work runs under neither lock, and each caller decides what a
            // missing recorder means.
            return work(static_cast<BufRecorder*>(nullptr));
        }
        try {
            if (void (*hook)() = g_recorderHook.load()) {
                hook();
            }
            // The result is held in a variable so that the lock can be released before returning.
            // The work therefore has to return a value, which is why Clear and SetUploadPosition
            // return an unused true.
            auto result = work(recorder.Get());
            recorder->Unlock();
            return result;
        } catch (...) {
            recorder->Unlock();
            throw;
        }
    } catch (const _com_error& error) {
        // Callers see a single exception type: COM errors are converted with their message, QOXmsg
        // passes unchanged, and anything else becomes a text that names the operation.
        throw QOXmsg(QOString(error.ErrorMessage()));
    } catch (const QOXmsg&) {
        throw;
    } catch (...) {
        throw QOXmsg(QOString("An unknown error occurred in XLKYR::LogBuffer::") + name);
    }
}

PICType* LogBuffer::GetLogs(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                            const IRefPtr<TranslationTree>& tree, PICType* request)
{
    return Run("GetLogs", protocol, deviceId, handle, tree, [&](BufRecorder* recorder) -> PICType* {
        if (recorder != nullptr) {
            return recorder->GetLogs(request);
        }
        // A register without a recorder answers with an exception value built on the request's
        // blob, not with a thrown error.
        RegisteredMemoryBlob* blob = request->Blob();
        return new (blob) ExceptionType(5, *new (blob) VoidType(blob), "Not Available", blob);
    });
}

PICType* LogBuffer::GetLogPosition(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                                   const IRefPtr<TranslationTree>& tree, PICType* request)
{
    return Run("GetLogPosition. ", protocol, deviceId, handle, tree, [&](BufRecorder* recorder) -> PICType* {
        if (recorder != nullptr) {
            return recorder->GetPositionValue(request);
        }
        return new (request->Blob()) UnsignedType(0, request->Blob());
    });
}

bool LogBuffer::Append(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                       const IRefPtr<TranslationTree>& tree, PICType* value, uint64_t recordId, uint32_t channel,
                       double time)
{
    return Run("Append", protocol, deviceId, handle, tree, [&](BufRecorder* recorder) {
        if (recorder == nullptr) {
            // Unlike the read calls, which answer with a default, an append to an unknown register
            // throws, so a record is not lost silently.
            throw QOXmsg(QOString("Unknown log register: ") + KeyText(protocol, deviceId, handle));
        }
        const bool added = recorder->AddRecord(time, value, recordId, channel);
        // Scheduled whatever AddRecord returned, and while Run still holds the recorder's lock,
        // which ScheduleSave relies on when it saves in place.
        ScheduleSave(*recorder);
        return added;
    });
}

bool LogBuffer::Append(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                       const IRefPtr<TranslationTree>& tree, uint64_t recordId, uint32_t channel, uint32_t flag,
                       double time, std::vector<PICType*> values)
{
    return Run("Append", protocol, deviceId, handle, tree, [&](BufRecorder* recorder) {
        if (recorder == nullptr) {
            throw QOXmsg(QOString("Unknown log register: ") + KeyText(protocol, deviceId, handle));
        }
        const bool added = recorder->AddDataRecord(time, values, recordId, channel, flag);
        ScheduleSave(*recorder);
        return added;
    });
}

void LogBuffer::Clear(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                      const IRefPtr<TranslationTree>& tree)
{
    Run("Clear", protocol, deviceId, handle, tree, [&](BufRecorder* recorder) {
        if (recorder != nullptr) {
            recorder->Reset();
            ScheduleSave(*recorder);
        }
        return true;
    });
}

void LogBuffer::CleanupRecorder(uint32_t deviceId, uint32_t handle)
{
    const uint64_t key = Key(deviceId, handle);
    // The table lock is held through the save. Until the file is written and the entry erased, no
    // other thread can build a second recorder for this key and restore it from an outdated file.
    LockTable();
    try {
        IRefPtr<BufRecorder> recorder = Lookup(key);
        if (recorder) {
            recorder->Lock();
            if (!XLKYR::g_discardSaves) {
                try {
                    recorder->Save();
                } catch (...) {
                    // Called as a module goes away: a failed save costs the unsaved
                    // records, never the caller.
                }
                // Taken over even when the save failed. A recorder built later for the same key
                // asks for this position in FindRecorder.
                position_->SetPosition(key, recorder->position);
            }
            recorders_.erase(key);
            recorder->Unlock();
        }
    } catch (...) {
        UnlockTable();
        throw;
    }
    UnlockTable();
}

bool LogBuffer::HasRecord(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                          const IRefPtr<TranslationTree>& tree, uint64_t recordId)
{
    return Run("HasRecord", protocol, deviceId, handle, tree,
               [&](BufRecorder* recorder) { return recorder != nullptr && recorder->HasAuxValue(recordId, 1); });
}

uint64_t LogBuffer::GetLastChannelKey(const QOString& protocol, uint32_t deviceId, const IRefPtr<TranslationTree>& tree)
{
    // The handle is fixed: channel keys are looked up in the recorder of register 0x1000 of the
    // device. Without that recorder the answer is 0.
    return Run("GetLastChannelKey", protocol, deviceId, kChannelKeyRegister, tree, [&](BufRecorder* recorder) {
        return recorder != nullptr ? recorder->LastAuxValue(kChannelKeyChannel) : uint64_t(0);
    });
}

uint64_t LogBuffer::GetUploadPosition(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                                      const IRefPtr<TranslationTree>& tree)
{
    return Run("GetUploadPosition", protocol, deviceId, handle, tree,
               [&](BufRecorder* recorder) { return recorder != nullptr ? recorder->uploadPosition : uint64_t(0); });
}

void LogBuffer::SetUploadPosition(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                                  const IRefPtr<TranslationTree>& tree, uint64_t uploadPosition)
{
    Run("SetUploadPosition", protocol, deviceId, handle, tree, [&](BufRecorder* recorder) {
        if (recorder != nullptr) {
            // Only a real change marks the header: setting 40 over 40 leaves headerChanged as it
            // was, though a save is still scheduled.
            if (recorder->uploadPosition != uploadPosition) {
                recorder->uploadPosition = uploadPosition;
                recorder->headerChanged = true;
            }
            ScheduleSave(*recorder);
        }
        return true;
    });
}

bool LogBuffer::ReadOverride(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                             const IRefPtr<TranslationTree>& tree, const QOString& key, QOString& value)
{
    return Run("ReadOverride", protocol, deviceId, handle, tree,
               [&](BufRecorder* recorder) { return recorder != nullptr && recorder->ReadOverride(key, value); });
}

bool LogBuffer::DeleteOverride(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                               const IRefPtr<TranslationTree>& tree)
{
    return Run("DeleteOverride", protocol, deviceId, handle, tree, [&](BufRecorder* recorder) {
        if (recorder == nullptr) {
            return false;
        }
        std::error_code error;
        // The error_code overload reports a failed removal as false instead of throwing, and a
        // file that does not exist gives false too.
        return std::filesystem::remove(std::string(recorder->RecorderFile(".override").View()), error);
    });
}

// The caller must hold the recorder's lock, since its position is read here and it may be saved
// here.
void LogBuffer::ScheduleSave(BufRecorder& recorder)
{
    if (XLKYR::g_discardSaves) {
        return;
    }
    bool inline_ = false;
    XLKYR::Slot().With([&](const IRefPtr<XLKYR::LogBufferSaveThread>& thread) {
        // The position is set before the key is queued, so the pass woken for this key writes the
        // position file after the update.
        position_->SetPosition(recorder.key, recorder.position);
        if (thread) {
            thread->Queue(recorder.key);
        } else {
            // Only noted here; the save itself runs after With has returned, so its file work
            // stays outside the slot's callback.
            inline_ = true;
        }
    });
    if (inline_) {
        // After the stop: saved at once (the caller holds the recorder's lock).
        try {
            recorder.Save();
        } catch (...) {
            // As quietly as on the thread: the records stay marked unsaved for the next save.
        }
        position_->WritePositionFile();
    }
}
