// The module classes the factory makes, by class code.
#pragma once

#include <array>
#include <cstdint>

#include "meterbridge/calc/CalculationModules.h"

class BooleanType;
class ExceptionType;
class Float64Type;
class UnsignedType;

// Minimum (511) and maximum (512): the extreme of each source since the last reset,
// with a trigger pulsed on every new extreme.
class HYPP_ExtremeModule : public HYPP_ModuleBase
{
public:
    static constexpr uint32_t kMaxSources = 96;

    void Evaluate() override;
    PICType* OnRegisterWrite(uint32_t, uint32_t, PICType*, bool) override { return nullptr; }
    bool ReadSetup(IRefPtr<TranslationTree> tree) override;
    bool ValidateConfiguration(IRefPtr<TranslationTree> tree) override;

    uint32_t SourceCount() const noexcept { return sourceCount_; }

protected:
    explicit HYPP_ExtremeModule(bool maximum) : maximum_(maximum) {}

private:
    void ResetAll();

    bool maximum_;
    uint32_t lastResetCount_ = 0;
    bool wasEnabled_ = false;
    ExceptionType* notAvailable_ = nullptr;
    uint32_t sourceCount_ = kMaxSources;
    std::array<Float64Type*, kMaxSources> published_{};
    std::array<double, kMaxSources> extremes_{};
};

class HYPP_MinModule : public HYPP_ExtremeModule
{
public:
    HYPP_MinModule() : HYPP_ExtremeModule(false) {}
};

class HYPP_MaxModule : public HYPP_ExtremeModule
{
public:
    HYPP_MaxModule() : HYPP_ExtremeModule(true) {}
};

// External pulse (544), boolean (545) and numeric (546): registers that clients set.
class HYPP_EPuModule : public HYPP_ModuleBase
{
public:
    void Evaluate() override;
    PICType* OnRegisterWrite(uint32_t handle, uint32_t method, PICType* value, bool fromClient) override;
    bool ReadSetup(IRefPtr<TranslationTree> tree) override;
    bool ValidateConfiguration(IRefPtr<TranslationTree> tree) override;

    uint8_t EventPriority() const noexcept { return eventPriority_; }

protected:
    struct Kind
    {
        const char* moduleText;
        const char* typeWord;
        uint32_t classes[3];
    };
    virtual const Kind& KindOf() const;
    // The start value of an output, made in the blob the entry owns (or null for a
    // value in the module's blob).
    virtual void CreateOutput(uint32_t output, const IRefPtr<TranslationTree>& tree);
    void LogWrite(uint32_t written, const QOString& effect);

    uint8_t eventPriority_ = 0;
    uint32_t outputCount_ = 0;

private:
    RegisteredMemoryBlob* pulseBlob_ = nullptr;
};

class HYPP_ENvModule : public HYPP_EPuModule
{
public:
    PICType* OnRegisterWrite(uint32_t handle, uint32_t method, PICType* value, bool fromClient) override;

protected:
    const Kind& KindOf() const override;
    void CreateOutput(uint32_t output, const IRefPtr<TranslationTree>& tree) override;
};

class HYPP_EBvModule : public HYPP_EPuModule
{
public:
    PICType* OnRegisterWrite(uint32_t handle, uint32_t method, PICType* value, bool fromClient) override;

protected:
    const Kind& KindOf() const override;
    void CreateOutput(uint32_t output, const IRefPtr<TranslationTree>& tree) override;
};

// Feedback (567): one output pulse per evaluation in which the source's count moved.
class HYPP_FbkModule : public HYPP_ModuleBase
{
public:
    void Evaluate() override;
    PICType* OnRegisterWrite(uint32_t, uint32_t, PICType*, bool) override { return nullptr; }
    bool ReadSetup(IRefPtr<TranslationTree> tree) override;
    bool ValidateConfiguration(IRefPtr<TranslationTree> tree) override;

private:
    uint32_t lastSourceCount_ = 0;
};

// Counter (520): source pulses times Multiplier into an accumulator that wraps at RollValue.
class HYPP_CounterModule : public HYPP_ModuleBase
{
public:
    void Evaluate() override;
    PICType* OnRegisterWrite(uint32_t handle, uint32_t method, PICType* value, bool fromClient) override;
    bool ReadSetup(IRefPtr<TranslationTree> tree) override;
    bool ValidateConfiguration(IRefPtr<TranslationTree> tree) override;

    // The refusal of the working setup, made in blob; null when it fits.
    PICType* CheckSetup(RegisteredMemoryBlob* blob) const;

    double multiplier = 1.0;
    double preset = 0.0;
    double rollValue = 0.0;
    uint32_t countMode = 0;

private:
    void SetAccumulator(double v);
    void AddRollovers(uint32_t n);

    uint32_t lastSourceCount_ = 0;
    uint32_t lastResetCount_ = 0;
};

// AndOr (521): NAND, NOR, AND or OR of up to 96 boolean inputs, three-valued, with a latch.
class HYPP_AndModule : public HYPP_ModuleBase
{
public:
    static constexpr uint32_t kFalse = 0;
    static constexpr uint32_t kTrue = 1;
    static constexpr uint32_t kNotAvailable = 2;
    static constexpr uint32_t kNone = 4;

    HYPP_AndModule() { states_.fill(kNone); }

    void Evaluate() override;
    PICType* OnRegisterWrite(uint32_t, uint32_t, PICType*, bool) override { return nullptr; }
    bool ReadSetup(IRefPtr<TranslationTree> tree) override;
    bool ValidateConfiguration(IRefPtr<TranslationTree> tree) override;

    uint32_t mode = 2;
    uint32_t evLogMode = 1;
    uint32_t updateMode = 1;

private:
    void SetResult(uint32_t state);
    void Stamp(XLKYR::CacheValue* entry);

    uint32_t lastLatchResetCount_ = 0;
    bool initialised_ = false;
    uint32_t sourceCount_ = 96;
    std::array<uint32_t, 96> states_{};
    uint32_t lastResult_ = kNone;
    BooleanType* result_ = nullptr;
    BooleanType* inverse_ = nullptr;
    BooleanType* previous_ = nullptr;
    ExceptionType* notAvailable_ = nullptr;
};

// Change of value (626): publishes the source when it moved by at least Delta.
class HYPP_ChangeOfValueModule : public HYPP_ModuleBase
{
public:
    void Evaluate() override;
    PICType* OnRegisterWrite(uint32_t handle, uint32_t method, PICType* value, bool fromClient) override;
    bool ReadSetup(IRefPtr<TranslationTree> tree) override;
    bool ValidateConfiguration(IRefPtr<TranslationTree> tree) override;

    double delta = 0.5;

private:
    void CheckSource();
    void MarkNotAvailable();
    void Show(PICType* value);

    ExceptionType* notAvailable_ = nullptr;
    Float64Type* lastValue_ = nullptr;
    bool wasEnabled_ = false;
    bool forceUpdate_ = false;
};

// Periodic timer (518): a Trigger pulse every Period seconds, on multiples of the Period
// since 1970 or restarted by Sync pulses.
class HYPP_PerModule : public HYPP_ModuleBase
{
public:
    void Evaluate() override;
    PICType* OnRegisterWrite(uint32_t, uint32_t, PICType*, bool) override { return nullptr; }
    bool ReadSetup(IRefPtr<TranslationTree> tree) override;
    bool ValidateConfiguration(IRefPtr<TranslationTree> tree) override;

    uint32_t period = 900;
    uint32_t syncMode = 1;

private:
    void ScheduleNext(uint32_t now);
    void Pulse(uint32_t now);

    uint32_t lastSyncCount_ = 0;
    bool wasEnabled_ = false;
    uint32_t lastTime_ = 0;
    uint32_t nextTrigger_ = 0;
};

// Averaging (592): the running average or RMS of each of 96 sources since the last reset.
class HYPP_AvgModule : public HYPP_ModuleBase
{
public:
    static constexpr uint32_t kSources = 96;

    void Evaluate() override;
    PICType* OnRegisterWrite(uint32_t, uint32_t, PICType*, bool) override { return nullptr; }
    bool ReadSetup(IRefPtr<TranslationTree> tree) override;
    bool ValidateConfiguration(IRefPtr<TranslationTree> tree) override;

    uint32_t calcMode = 0;

private:
    void ResetAll();

    ExceptionType* notAvailable_ = nullptr;
    std::array<Float64Type*, kSources> results_{};
    std::array<double, kSources> sums_{};
    std::array<uint32_t, kSources> counts_{};
    bool wasEnabled_ = false;
    uint32_t lastResetCount_ = 0;
    uint32_t lastOperateCount_ = 0;
};

// Setpoint (513): Status on when the source stayed beyond a limit for a delay, with
// hysteresis, staleness and a polling period for the source.
class HYPP_SetpointModule : public HYPP_ModuleBase
{
public:
    void Evaluate() override;
    PICType* OnRegisterWrite(uint32_t handle, uint32_t method, PICType* value, bool fromClient) override;
    bool ReadSetup(IRefPtr<TranslationTree> tree) override;
    bool ValidateConfiguration(IRefPtr<TranslationTree> tree) override;

    double highLimit = 1.0;
    double lowLimit = 0.0;
    uint32_t susUntlOn = 1;
    uint32_t susUntlOff = 1;
    uint32_t inputMode = 1;
    uint32_t evalMode = 1;
    uint32_t evPriority = 25;
    uint32_t pollingPeriod = 10;
    uint32_t stalenessThreshold = 30;
    uint32_t stalenessAction = 1;

    bool StatusOn() const noexcept { return statusOn_; }

private:
    void TrackNumericSource(double x);
    void TrackBooleanSource(bool b);
    void UpdateStatus();
    void SetStatusNotAvailable();
    void CountTurnOn();
    void LogStatus(uint8_t priority, uint32_t state, uint32_t cause, const QOString& causeText,
                   const QOString& effectText);
    uint32_t OffState() const { return evalMode == 1 ? 33 : 34; }

    bool wasEnabled_ = true;
    bool statusOn_ = false;
    bool above_ = false;
    bool below_ = false;
    uint32_t aboveSince_ = 0;
    uint32_t belowSince_ = 0;
    double highest_ = 0.0;
    double lowest_ = 0.0;
    QOString sourceText_;
    QOString onText_;
    QOString offText_;
    BooleanType* status_ = nullptr;
    ExceptionType* notAvailable_ = nullptr;
};

// Diagnostics (525): the engine's and the refresh cycles' statistics of the device,
// published in the outputs whose names hold the statistics' names.
class HYPP_DiaModule : public HYPP_ModuleBase
{
public:
    static constexpr size_t kStatistics = 30;

    void Evaluate() override;
    PICType* OnRegisterWrite(uint32_t, uint32_t, PICType*, bool) override { return nullptr; }
    bool ReadSetup(IRefPtr<TranslationTree> tree) override;
    bool ValidateConfiguration(IRefPtr<TranslationTree>) override { return true; }

private:
    void Publish(size_t first, size_t last);

    ExceptionType* notAvailable_ = nullptr;
    std::array<UnsignedType*, kStatistics> counts_{};
    std::array<Float64Type*, kStatistics> reals_{};
    uint32_t lastResetTime_ = 0;
};

// Data recorder (537): on each Record pulse while enabled, the sources' cached values
// as one record of the Data Log.
class HYPP_DreModule : public HYPP_ModuleBase
{
public:
    static constexpr uint32_t kMaxSources = 96;

    ~HYPP_DreModule() override;

    void Evaluate() override;
    PICType* OnRegisterWrite(uint32_t, uint32_t, PICType*, bool) override { return nullptr; }
    bool ReadSetup(IRefPtr<TranslationTree> tree) override;
    bool ValidateConfiguration(IRefPtr<TranslationTree> tree) override;

    uint32_t SourceCount() const noexcept { return sourceCount_; }

    uint32_t stalenessThreshold = 120;
    uint32_t stalenessAction = 0;

private:
    uint32_t sourceCount_ = kMaxSources;
    uint32_t lastRecordCount_ = 0;
    uint32_t lastResetCount_ = 0;
    bool wasEnabled_ = false;
    bool appendFailureTraced_ = false;
    RegisteredMemoryBlob* notAvailableBlob_ = nullptr; // no entry points into it
    ExceptionType* notAvailable_ = nullptr;
};
