// Log acquisition's diagnostic switches per log, per node and by default, set by
// "watch_stats" of the "lam" group; and the time text of its diagnostic lines.
#pragma once

#include <cstdint>

#include "DiagFlags.h"
#include "kyr/base/CompleteObjectHandle.h"

namespace LAM
{

class Flags : public RH_DiagFlags
{
public:
    // The one bit defined: trace the retrieval-rate estimate of a log.
    static constexpr uint32_t kRetrievalRateCalc = 1;

    Flags();
    ~Flags() override;

    QOString ArgumentUsage(int mode) const override;
    bool Show(const QOString& targets, std::ostream& os, uint32_t mask) override;
    bool SetTargets(const QOString& targets, std::ostream& os, uint32_t mask, bool on) override;

    // The "lam" group, made with its option on first use.
    static QODiagnosticExt& Instance();
    static uint32_t NodeFlags(const QOString& node);
    static uint32_t Find(const CompleteObjectHandle& log);
    static void SetLog(const CompleteObjectHandle& log, uint32_t mask, bool on);
    static void SetNode(const QOString& node, uint32_t mask, bool on);
    static void SetDefault(uint32_t mask, bool on);

    // Clears every table and the default (the group stays).
    static void ResetForTesting();
};

} // namespace LAM

// The local time as asctime writes it, without the line break (24 characters); empty
// when it cannot be formed.
QOString CurrentTimeText();
