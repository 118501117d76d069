// A diagnostic option that switches one set of bits of named targets on or off and
// lists them.
#pragma once

#include <cstdint>
#include <ostream>

#include "qodl/QODiagnostic.h"

class RH_DiagFlags : public DiagnosticOption
{
public:
    RH_DiagFlags(uint32_t mask, const QOString& description);
    ~RH_DiagFlags() override;

    bool IsEnabled(int mode) const override;
    QOString Name(int mode) const override;
    QOString Usage(int mode) const override { return ArgumentUsage(mode); }
    QOString Get(const QOString& argument, QODiagnostic& group) override { return Dump(argument, group); }
    QOString Set(const QOString& argument, QODiagnostic& group) override;

    virtual QOString ArgumentUsage(int mode) const = 0;
    // The listing of the targets; a first word "dump" also sends it to the debug log.
    virtual QOString Dump(const QOString& argument, QODiagnostic& group);
    virtual uint32_t Mask() const { return mask_; }
    // True when every named target had an entry.
    virtual bool Show(const QOString& targets, std::ostream& os, uint32_t mask) = 0;
    // True when every switch took effect.
    virtual bool SetTargets(const QOString& targets, std::ostream& os, uint32_t mask, bool on) = 0;

    // Words split at blanks, tabs and line ends.
    static std::vector<QOString> Words(const QOString& text);

private:
    uint32_t mask_;
    QOString description_;
};
