// The log module coordinator of a data recorder: its data log, the settings its
// streams read (depth, record mode, re-arm input, status output) and its recorded
// inputs, those before the last three.
#pragma once

#include <cstdint>
#include <vector>

#include "LogModuleCoordinator.h"

class LogCoordinator;

class RecorderCoordinator : public LogModuleCoordinator
{
public:
    static constexpr uint16_t kCircular = 1;
    static constexpr uint16_t kStopWhenFull = 2;

    // Makes the log coordinator of the log register with this coordinator as parent.
    RecorderCoordinator(uint32_t module, ManagerCoordinator* parent, uint32_t log);
    ~RecorderCoordinator() override;

    // Any input before the last three is connected; false for none or three or fewer.
    static bool HasSourceInputs(const std::vector<CompleteObjectHandle>* inputs);

    LogRegisterCoordinator* GetLogCoordinator() override;
    LogCoordinator* GetRecorderLog();
    bool IsConfigured() override;
    void SetOutputHandles(const std::vector<uint32_t>* outputs) override;
    void SetInputHandles(const std::vector<CompleteObjectHandle>* inputs) override;
    void CollectRecordedInputs(const std::vector<CompleteObjectHandle>* inputs,
                               std::vector<CompleteObjectHandle>& out) override;
    // 1: depth (numeric); 2: record mode (text).
    bool ApplySetup(uint16_t index, const PICType& value) override;

    // Each under the node lock.
    uint32_t GetDepth();
    uint16_t GetRecordMode();
    bool IsStopWhenFull();
    // The module's last input, its node filled in; {0, ""} for three inputs or fewer.
    CompleteObjectHandle GetReArmInput();
    // The module's second output; 0 with fewer than two.
    uint32_t GetStatusOutputHandle();
    bool GetHasSourceInputs();

private:
    ChildHold<LogCoordinator> log_;
    // Under the node lock.
    CompleteObjectHandle reArmInput_;
    uint32_t statusOutput_ = 0;
    uint32_t depth_ = 0xFFFFFFFF;
    uint16_t hasSourceInputs_ = 0;
    uint16_t recordMode_ = 0;
};
