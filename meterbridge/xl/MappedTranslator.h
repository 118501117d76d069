// The translator of devices described by a translation tree and reached through a
// translation map: it decides for every handle whether a method is answered from the
// tree, the value cache, the log buffer or device registers, and leaves the register
// work to the protocol translator below it. One object per host call; what outlives
// the call is in the device's translation data.
#pragma once

#include <cstdint>

#include "meterbridge/maps/FileManager.h"
#include "meterbridge/maps/TranslationMap.h"
#include "meterbridge/maps/TranslationTree.h"
#include "meterbridge/xl/Cache.h"
#include "meterbridge/xl/KYRTranslator.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

class HYPP_ModuleBase;
class PICType;

namespace XLKYR
{

// What the calculation modules' library lends the translator core, set by its
// registration while the plug-in loads, before any host call. Unset, a map with
// calculation handles fails as if a module could not be made.
struct CalculationHooks
{
    // Makes the device's modules for the map's calculation handles and hands them to
    // the calculation engine; a module or a sequence that cannot be made throws QOXmsg.
    void (*buildModules)(uint32_t deviceId, const IRefPtr<TranslationMap>& map, const IRefPtr<Cache>& cache,
                         const IRefPtr<TranslationTree>& tree) = nullptr;
    // A method on a cache entry owned by module, under the cache's lock: the reply
    // value, or null when the module takes it. Also how restored values are offered.
    PICType* (*offerToModule)(HYPP_ModuleBase* module, uint32_t handle, uint32_t method, PICType* value,
                              bool fromClient) = nullptr;
};

// The last-write time of directory + name in seconds since 1970; 0 when it cannot be had.
double GetFileWriteTime(const QOString& directory, const QOString& name);
// Creates (or empties) directory + name, making the directory when missing; its write
// time, or the current time when the file cannot be made.
double CreateEmptyFile(const QOString& directory, const QOString& name);
// A device name that stays one plain file name inside the setup folder.
bool IsSafeSetupName(const QOString& name);

class MappedTranslator : public TreeTranslator
{
public:
    explicit MappedTranslator(uint32_t deviceId);
    ~MappedTranslator() override;

    void BeginTransaction(const IRefPtr<XL::Transaction>& transaction) override;
    void HandleSubResponses(const IRefPtr<XL::Transaction>& sub, const IRefPtr<XL::Transaction>& origin) override;
    void AcceptSubResponse(XL::Request* request, XL::Response* response) override;
    void TranslateNullRequest(const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub) override;
    Diagnostic::Trace& GetTrace() override;
    bool TranslateRead(uint32_t handle, uint32_t method, PICType* argument, const IRefPtr<XL::Transaction>& origin,
                       IRefPtr<XL::Transaction>& sub) override;
    PICType* ExecuteInvocation(uint32_t handle, uint32_t method, PICType* argument) override;
    bool RefreshCache(const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub) override;
    IRefPtr<TranslationTree> GetTree() override;
    PICType* TranslateInvocation(uint32_t handle, uint32_t method, PICType* argument) override;

    virtual void HandleSubResponse(XL::Request* request, XL::Response* response) = 0;
    virtual uint32_t PendingResponseCount() = 0;
    virtual IRefPtr<TranslationTree> LoadTree(uint32_t deviceId) = 0;
    virtual IRefPtr<TranslationMap> LoadMap(uint32_t deviceId) = 0;
    virtual bool IsWriteRequest(XL::Request* request) = 0;
    virtual bool IsConfigWrite(XL::Request* request) = 0;
    virtual uint32_t SetupChangeCount() = 0;
    virtual bool TranslateRegisterAccess(TranslationInfo* entry, KYRObj* object, uint32_t method, PICType* argument,
                                         const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub) = 0;
    virtual PICType* ReadCacheFast(uint32_t handle, uint32_t method, PICType* argument);
    virtual PICType* TranslateSpecialMethod(uint32_t handle, uint32_t method, PICType* argument);
    virtual PICType* ReadValue(uint32_t handle, uint32_t method, PICType* argument);
    virtual IRefPtr<TranslationMap> GetMap();
    virtual uint32_t DeviceID() { return deviceId_; }
    virtual QOString ProtocolName() = 0;
    virtual bool TakeStampFromFile() { return false; }
    virtual void PollIdleDevice(const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub);
    virtual bool FindHandleForAddress(const QOString& address, uint32_t& handle, bool ignoreControls);
    virtual bool LookupAddress(const QOString& address, uint32_t& handle);
    virtual bool FindActiveEntryForAddress(const QOString& address, uint32_t& handle);
    virtual bool IsAddressUncontrolled(const QOString& address);
    virtual bool RefreshMapAndTree();
    virtual PICType* FinishResult(PICType* result, uint32_t handle, uint32_t method, PICType* argument,
                                  uint32_t deviceId);
    virtual void TraceNumber(const QOString& text, uint32_t number);
    virtual void TraceDevice(const QOString& text);
    virtual void TraceIf(bool condition, const QOString& text);

    void RebuildCache();
    void BuildCalculationModules();
    // The saved values of the device data's cache from its file.
    void LoadCacheFile();
    QOString DeviceName();
    QOString SetupDirectory();
    // The device name + ".dat"; a name that would leave the setup folder throws.
    QOString SetupFileName();
    double TouchSetupFile();
    QOXmsg MakeDeviceError(const QOString& text);
    static QOString CacheErrorText(uint32_t deviceId, const QOString& text);

    // Read side.
    bool RequestReferenceRead(uint32_t handle, uint32_t method, PICType* argument,
                              const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub);
    bool RequestDynamicLabelReads(DynamicLabel& label, PICType* argument, const IRefPtr<XL::Transaction>& origin,
                                  IRefPtr<XL::Transaction>& sub);
    bool IsCacheFresh(uint32_t handle);
    static void UpdateCacheStatistics(Cache& cache);
    PICType* ReadCacheEntry(uint32_t handle, uint32_t method, PICType* argument, uint32_t mask);

    // Invocation side.
    bool IsHandleExcluded(uint32_t handle, RegisteredMemoryBlob* arena);
    PICType* FilterExcludedHandles(uint32_t method, PICType* result);
    PICType* ReadDynamicLabel(uint32_t handle, PICType* argument);
    PICType* ReadEnumerationTexts(uint32_t handle, PICType* argument);
    // The records of a log register under a data-recorder module that the plug-in
    // computes, without the values of its excluded inputs; any other value unchanged.
    PICType* FilterRecorderRecords(uint32_t handle, PICType* records, RegisteredMemoryBlob* arena);
    // One event into the device's event log (register 0x1000); extra1 and extra2 are
    // the record ID's low and high words, extra3 the channel.
    void RecordLogEntry(uint32_t priority, uint32_t type, uint32_t cause, uint32_t alarm, const QOString& valueText,
                        const QOString& eventText, uint32_t extra1, uint32_t extra2, uint32_t extra3, double time);

    // Scaling and references.
    TranslationInfo* FindTranslationInfo(uint32_t handle);
    KYRObj* FindTreeObject(uint32_t handle);
    PICType* ReadHandleValue(uint32_t handle, PICType* argument);
    double ReadReferenceNumber(uint32_t handle);
    PICType* ScaleValue(const TranslationInfo& entry, RegisteredMemoryBlob* arena, double number);
    double UnscaleValue(const TranslationInfo& entry, double number);
    bool ToRegisterNumber(const TranslationInfo& entry, const KYRObj* object, PICType* value, double& out);
    bool ToRegisterText(const TranslationInfo& entry, const KYRObj* object, PICType* value, QOString& out);
    // The cache's value of the handle, else its tree register's value; null without one.
    PICType* FindRegisterObject(uint32_t handle, RegisteredMemoryBlob* arena);
    bool IsTreeValueZero(uint32_t handle, RegisteredMemoryBlob* arena);

    DeviceTranslationData* DeviceData() const noexcept { return data_; }

    // Not locked: called before any host call.
    static void SetCalculationHooks(const CalculationHooks& hooks);

private:
    // A reference constant's value, or the number itself.
    double Constant(double number, uint32_t reference);
    // ModbusMin, ModbusMax, KYRMin, KYRMax in that order; false when a range is empty.
    bool Limits(const TranslationInfo& entry, double& a, double& b, double& c, double& d);

    uint32_t deviceId_;
    DeviceTranslationData* data_;
};

} // namespace XLKYR
