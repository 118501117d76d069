// The records of one log register of one device: a ring of depth slots, the
// auxiliary channels (short histories of record IDs and bookmarks), the upload
// position and the flags that decide what a save writes. The concrete recorders add
// the payload and the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <windows.h>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/maps/TranslationTree.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class RegisteredMemoryBlob;

namespace XLKYR
{

class BufRecorder : public RefBase
{
public:
    static constexpr uint32_t kMaximumDepth = 1000;
    static constexpr uint32_t kEmptyPosition = 0xFFFFFFFF;
    static constexpr uint32_t kUploadPositionHandle = 4097;
    static constexpr uint32_t kChannelBase = 4096;
    static constexpr uint32_t kAuxRegisterClass = 47;
    static constexpr uint32_t kMaximumRecordsPerRead = 60;

    struct LogRecord
    {
        uint8_t inFile = 0;
        uint8_t used = 0;
        uint8_t releasable = 1;
        double time = 0.0;
        uint32_t position = kEmptyPosition;
        PICType* value = nullptr; // the event recorder's value
        IRefPtr<RefBase> payload;
    };

    // Oldest first, at most depth values.
    class AuxVector : public RefBase
    {
    public:
        std::vector<int64_t> values;
    };

    // Looks a handle up in a tree or a loaded list; null when absent.
    using Finder = std::function<KYRObj*(uint32_t handle)>;

    // Configuration errors throw QOXmsg with the texts of ReadDepth.
    BufRecorder(const QOString& protocol, uint32_t deviceId, ModuleObj* module, RegisterObj* reg,
                const IRefPtr<TranslationTree>& tree, uint32_t position);
    ~BufRecorder() override;
    BufRecorder(const BufRecorder&) = delete;
    BufRecorder& operator=(const BufRecorder&) = delete;

    virtual bool AddRecord(double time, PICType* value, uint64_t recordId, uint32_t channel);
    virtual bool AddRecordId(uint64_t recordId, uint32_t channel);
    virtual bool AddDataRecord(double time, const std::vector<PICType*>& values, uint64_t recordId, uint32_t channel,
                               uint32_t flag);
    virtual void Save() {}
    virtual bool Restore() { return false; }
    virtual void Reset();
    // The record at the position in the blob, or null.
    virtual LogRecordType* BuildRecord(uint32_t position, RegisteredMemoryBlob* blob);
    virtual void ReleaseSavedRecords() {}
    // The recorder's folder (ending in "/"), created when missing.
    virtual QOString FileName();

    // The reply to a read of the log register, in the request's blob.
    PICType* GetLogs(PICType* request);
    UnsignedType* GetPositionValue(PICType* request);

    void AddAuxValue(uint64_t value, uint32_t channel);
    bool HasAuxValue(uint64_t value, uint32_t channel) const;
    uint64_t LastAuxValue(uint32_t channel) const;

    QOString KeyText() const;
    QOString RecorderFile(const QOString& suffix);
    bool ReadOverride(const QOString& key, QOString& value);

    void StoreAuxRegisters();
    void ClearAuxRegisters();
    void RestoreAuxRegisters(const ObjList& loaded);

    // The module's depth register (its first setup register) and its value.
    static uint32_t ReadDepth(const ModuleObj& module, const Finder& find, RegisterObj*& depthRegister);

    void Lock() { EnterCriticalSection(&lock_); }
    void Unlock() { LeaveCriticalSection(&lock_); }
    bool TryLock() { return TryEnterCriticalSection(&lock_) != FALSE; }

    uint64_t key;
    QOString protocolName;
    uint32_t deviceId;
    uint32_t registerHandle;
    uint32_t moduleHandle;
    std::unique_ptr<ObjList> objects;
    std::vector<uint32_t> inputHandles;
    uint32_t valueCount = 0;
    bool valid = false;
    bool structureChanged = false;
    bool headerChanged = false;
    bool recordsChanged = false;
    bool auxChanged = false;
    uint32_t depth = 0;
    uint32_t position;
    std::vector<LogRecord> ring;
    uint64_t uploadPosition = 0;
    // In the order the channels were made.
    std::vector<std::pair<uint32_t, IRefPtr<AuxVector>>> auxChannels;

protected:
    AuxVector* Channel(uint32_t channel) const;
    LogRecord& SlotOf(uint32_t p) { return ring[p % depth]; }
    // The used slot holding position p, or null.
    LogRecord* Holding(uint32_t p);

private:
    CRITICAL_SECTION lock_;
};

// "protocol.device.0xhhhhhhhh"
QOString RecorderKeyText(const QOString& protocol, uint32_t deviceId, uint32_t handle);

} // namespace XLKYR
