// The plug-in's text output: a stream whose text goes in chunks to a display console
// of the suite, the handler of failed system-log writes, and named trace channels on
// the debugger output.
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>

#include <com.h>
#include <windows.h>

#include "tools/utils/QOString.h"

class COMStreamBuf : public std::streambuf
{
public:
    static constexpr uint32_t kBufferSize = 1024;

    // The console is made from the ProgID and kept in the global interface table,
    // so any thread may write. Failures throw QOXmsg.
    explicit COMStreamBuf(const QOString& progId);
    // Text not yet synchronised is dropped.
    ~COMStreamBuf() override;
    COMStreamBuf(const COMStreamBuf&) = delete;
    COMStreamBuf& operator=(const COMStreamBuf&) = delete;

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    void Send(const std::string& text);
    void ReleaseAll() noexcept;

    DWORD cookie_ = 0;
    IGlobalInterfaceTable* table_ = nullptr;
    uint32_t count_ = 0;
    char buffer_[kBufferSize];
    CRITICAL_SECTION lock_;
};

class COMStream : public std::ostream
{
public:
    explicit COMStream(const QOString& progId);
    ~COMStream() override;

private:
    COMStreamBuf* buffer_;
};

// The system-log writer's failure handler: one local line, never the system log.
void SystemLogWriteFailed(const QOString& source, const QOString& reason);

namespace Diagnostic
{

class Trace
{
public:
    explicit Trace(const QOString& name, const QOString& separator = ": ");
    virtual ~Trace();

    // Callers pass the channel's own name.
    void Print(const QOString& name, const QOString& text);
    virtual void Output(const QOString& line);

    // Set by the channel's owner.
    bool enabled = false;
    QOString name;
    QOString separator;
};

// The channels made with the library.
Trace& TXMOD();
Trace& Alder();
Trace& Birch();
Trace& DefaultTrace();

} // namespace Diagnostic
