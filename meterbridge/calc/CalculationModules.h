// A device's calculation modules: the base every module class derives from, the list
// that orders them for evaluation, the factory, and the engine whose threads evaluate
// them. Modules run under the device's cache lock; their own fields need no other lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kyr/base/CompleteObjectHandle.h"
#include "meterbridge/calc/HandleDictionary.h"
#include "meterbridge/maps/TranslationTree.h"
#include "meterbridge/xl/Cache.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

#include <windows.h>

class KYRObj;
class PICType;
class RegisterObj;
class RegisteredMemoryBlob;
class TranslationMap;

// Register classes the modules link to.
namespace RegisterClass
{
constexpr uint32_t Boolean = 21;
constexpr uint32_t NumericBounded = 24;
constexpr uint32_t NumericVariable = 25;
constexpr uint32_t Pulse = 26;
constexpr uint32_t EventLog = 31;
constexpr uint32_t String = 47;
} // namespace RegisterClass

// One entry of an enumerated setup's options; a table ends with a null text.
struct EnumOption
{
    uint32_t value;
    const char* text;
};

// Per input block {count, count, kind, classes ...}.
using InputLayout = std::vector<std::vector<uint32_t>>;

class HYPP_ModuleBase : public RefBase
{
public:
    static constexpr uint32_t kModuleFlags = 6;
    static constexpr uint32_t kWriteMethod = 22;

    HYPP_ModuleBase();
    ~HYPP_ModuleBase() override;

    virtual void Evaluate() = 0;
    // The answer lives in the value's blob; null gives no answer.
    virtual PICType* OnRegisterWrite(uint32_t handle, uint32_t method, PICType* value, bool fromClient) = 0;
    virtual bool ReadSetup(IRefPtr<TranslationTree> tree) = 0;
    virtual bool ValidateConfiguration(IRefPtr<TranslationTree> tree) = 0;

    uint32_t Handle() const noexcept { return handle; }

    // Whole seconds of the current tick; the system time before the first tick.
    double CurrentTime() const;
    bool IsInputOn(int32_t index) const;
    uint32_t TakeInputPulses(int32_t index, uint32_t& lastCount, uint32_t defaultValue) const;
    RegisterObj* FindRegisterByName(const char* text, const IRefPtr<TranslationTree>& tree) const;
    // A fresh entry owned by this module, replacing any entry of the handle. The value
    // lives in blob when one is given, else in a blob the cache keeps (KeepBlob).
    XLKYR::CacheValue* CreateCacheEntry(uint32_t handle, PICType* value, uint32_t flags,
                                        std::unique_ptr<RegisteredMemoryBlob> blob = nullptr);
    // Locates the event log and its cutoff on the first call for the device.
    bool EventPassesCutoff(uint8_t priority);
    // True when the event went to the device's event log.
    bool LogEvent(uint8_t priority, uint32_t state, uint32_t causeHandle, const QOString& causeText,
                  uint32_t effectHandle, const QOString& effectText, double time);

    bool CheckInputs(uint16_t classCode, const InputLayout& layout, const std::vector<uint16_t>& labelIndexes,
                     const IRefPtr<TranslationTree>& tree, bool strictFirstBlock) const;
    void RequireRegister(const char* label, const IRefPtr<TranslationTree>& tree, uint32_t registerClass,
                         uint32_t registerHandle, const char* kind, const char* moduleText) const;
    // Null when the value is accepted; bounds is null or {low, high}.
    PICType* CheckRegisterValue(uint32_t handle, const double* bounds, PICType* value) const;
    PICType* WriteNumericSetup(uint32_t handle, const double* bounds, PICType* value, double& result);
    PICType* WriteUnsignedSetup(uint32_t handle, const double* bounds, PICType* value, uint32_t& result);
    PICType* WriteEnumSetup(uint32_t handle, PICType* value, const EnumOption* options, int32_t& position);
    static int32_t FindEnumOption(const QOString& text, const EnumOption* options);

    // Answers made in the value's blob.
    static PICType* Accepted(PICType* value);
    static PICType* Refused(PICType* value, const char* text);

    // "<text> handle <h>."
    QOString WithHandle(const char* text) const;
    [[noreturn]] void ThrowWithHandle(const char* text) const;

    uint32_t handle = 0;
    std::vector<CompleteObjectHandle> inputs;
    std::vector<uint32_t> setups;
    std::vector<uint32_t> outputs;
    IRefPtr<XLKYR::Cache> cache;

protected:
    // A blob the cache frees after its entries: several entries point into it, and
    // they may outlive the module.
    RegisteredMemoryBlob* KeepBlob(size_t chunkSize);
    // The cache entry of input i, or null when absent or unlinked.
    XLKYR::CacheValue* InputEntry(int32_t index) const;
    // Adds delta to the user count of every linked input entry, never below 0.
    void ChangeInputUsers(uint32_t first, uint32_t count, int32_t delta);
};

struct SequenceRanker
{
    uint32_t handle = 0;
    int32_t rank = -1;
    bool operator==(const SequenceRanker& other) const noexcept { return rank == other.rank; }
    bool operator<(const SequenceRanker& other) const noexcept { return rank < other.rank; }
};

class HYPP_ModuleList : public RefBase
{
public:
    HYPP_ModuleList();
    ~HYPP_ModuleList() override;

    // Replaces a module of the same handle.
    void AddModule(const IRefPtr<HYPP_ModuleBase>& module);
    // Orders the modules for evaluation; false when no order exists.
    bool BuildSequence(const IRefPtr<TranslationTree>& tree);
    uint32_t Count() const noexcept { return static_cast<uint32_t>(modules_.Entries()); }

    bool Sequenced() const noexcept { return sequenced_; }
    const std::vector<HYPP_ModuleBase*>& Sequence() const noexcept { return sequence_; }

private:
    int32_t RankModule(uint32_t handle, const IRefPtr<TranslationTree>& tree, HandleDictionary<SequenceRanker>& ranks);

    CRITICAL_SECTION lock_;
    HandleDictionary<IRefPtr<HYPP_ModuleBase>> modules_;
    std::vector<HYPP_ModuleBase*> sequence_;
    bool sequenced_ = false;
};

// The module for the handle's tree object, or null. Validation texts leave as QOXmsg.
IRefPtr<HYPP_ModuleBase> CreateHYPPModule(uint32_t handle, const IRefPtr<XLKYR::Cache>& cache,
                                          const IRefPtr<TranslationTree>& tree);

#include "meterbridge/calc/CalculationEngine.h"
