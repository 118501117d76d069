// Diagnostic groups: a named output channel (to a local stream, the debug log or
// nowhere) with a table of options that the debug console gets and sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qodl/QODebug.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"

class DiagStream;
class QODiagnostic;

// One console command for a group; the group fills in the result.
struct DiagCommand
{
    enum Code : uint32_t
    {
        Ping = 0,
        Help = 1,
        Set = 2,
        Get = 3,
    };

    uint32_t code = Ping;
    QOString optionName;
    QOString argument;
    QOString result;
};

// The interface of an option. Modes: 2 set, 3 get.
class DiagnosticOption
{
public:
    enum Mode
    {
        SetMode = 2,
        GetMode = 3,
    };

    virtual ~DiagnosticOption();
    virtual bool IsEnabled(int mode) const = 0;
    // The one-line explanation shown in help.
    virtual QOString Name(int mode) const = 0;
    virtual QOString Usage(int mode) const = 0;
    virtual QOString Get(const QOString& argument, QODiagnostic& group) = 0;
    virtual QOString Set(const QOString& argument, QODiagnostic& group) = 0;
};

// The built-in "diag": where the group's output goes ("rem", "loc", "off").
class RedirectOutputOption : public DiagnosticOption
{
public:
    bool IsEnabled(int mode) const override;
    QOString Name(int mode) const override;
    QOString Usage(int mode) const override;
    QOString Get(const QOString& argument, QODiagnostic& group) override;
    QOString Set(const QOString& argument, QODiagnostic& group) override;
};

// A number the console may read and set.
class IntegerDiagnosticOption : public DiagnosticOption
{
public:
    explicit IntegerDiagnosticOption(const QOString& explanation, int32_t value = 0);

    bool IsEnabled(int mode) const override;
    QOString Name(int mode) const override;
    QOString Usage(int mode) const override;
    QOString Get(const QOString& argument, QODiagnostic& group) override;
    QOString Set(const QOString& argument, QODiagnostic& group) override;
    virtual void SetValue(int32_t value);

    int32_t Value() const { return value_.load(); }

protected:
    virtual QOString ValueText() const;

    std::atomic<int32_t> value_;

private:
    QOString explanation_;
};

// A switch: "on" or "off".
class BooleanDiagnosticOption : public IntegerDiagnosticOption
{
public:
    explicit BooleanDiagnosticOption(const QOString& explanation, bool value = false);

    QOString Usage(int mode) const override;
    QOString Set(const QOString& argument, QODiagnostic& group) override;
    void SetValue(int32_t value) override;

    bool IsOn() const { return Value() != 0; }

protected:
    QOString ValueText() const override;
};

// An information item: get only; its function writes the information for the
// argument into a stream. A first word "dump" also writes the answer to the group's
// output.
class GetInfoOption : public DiagnosticOption
{
public:
    using InfoFunction = std::function<void(std::ostream&, const QOString&)>;

    GetInfoOption(const QOString& explanation, InfoFunction function);

    bool IsEnabled(int mode) const override;
    QOString Name(int mode) const override;
    QOString Usage(int mode) const override;
    QOString Get(const QOString& argument, QODiagnostic& group) override;
    QOString Set(const QOString& argument, QODiagnostic& group) override;

private:
    QOString explanation_;
    InfoFunction function_;
};

// A group's output channel.
class QODiagnostic : public QODebug
{
public:
    // Output off.
    QODiagnostic(const QOString& groupName, DiagCommandFunction commandFunction);
    ~QODiagnostic() override;

    // Remote on, local stream cleared.
    virtual void SetRemote();
    // Remote off; null turns the output off.
    virtual void SetLocal(std::ostream* stream);
    virtual std::ostream* LocalStream() const;
    virtual bool IsRemote() const;
    // Delivers the text of a finished stream (see DiagStream).
    virtual void Write(DiagStream& stream);
    virtual bool IsEnabled() const;
    virtual QOString Name() const;

protected:
    // Sends a text to the report server while registered. Never throws: failures go
    // to standard error.
    void SendReport(const QOString& text);

private:
    CriticalSectionDR outputLock_;
    bool remote_ = false;
    std::ostream* local_ = nullptr;
    QOString name_;
};

// A group with an option table; "diag" is always there.
class QODiagnosticExt : public QODiagnostic
{
public:
    QODiagnosticExt(const QOString& groupName, DiagCommandFunction commandFunction);
    ~QODiagnosticExt() override;

    // Enters an option; one of the same name is replaced in its place.
    void AddOption(const QOString& name, std::shared_ptr<DiagnosticOption> option);
    // Null when absent. The option stays alive while the caller holds it.
    std::shared_ptr<DiagnosticOption> FindOption(const QOString& name) const;
    // Carries out a console command; the answer goes to command.result. True when
    // the command was carried out.
    virtual bool Execute(DiagCommand& command);
    // One help line for the option in the mode when the option is available in it.
    void PrintOptionHelp(int mode, const QOString& optionName, const DiagnosticOption& option,
                         std::ostream& stream) const;

private:
    void PrintHelp(const QOString& optionName, std::ostream& stream, bool& found) const;

    // In the order the names were first entered.
    std::vector<std::pair<QOString, std::shared_ptr<DiagnosticOption>>> options_;
    std::unordered_map<QOString, size_t> index_;
    std::unique_ptr<CriticalSectionDR> optionLock_;
};
