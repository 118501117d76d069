// Processor faults (structured exceptions): the exception they are known by, their
// names, and the per-thread translators that report them.
#pragma once

#include <windows.h>

// A translated structured exception. Not a QOXmsg: handlers that care catch it on
// its own.
class se_error
{
public:
    se_error(unsigned int code, const char* name) noexcept : code_(code), name_(name) {}
    se_error(const se_error&) = default;
    se_error& operator=(const se_error&) = default;
    virtual ~se_error();

    // The exception's name; may be null.
    virtual const char* Description() const noexcept;

    unsigned int Code() const noexcept { return code_; }
    const char* Name() const noexcept { return name_; }

private:
    unsigned int code_;
    const char* name_;
};

// "EXCEPTION_ACCESS_VIOLATION" and the other fifteen names; any other code gives
// "Unknown Structured Exception". Safe in a signal handler.
const char* StructuredExceptionName(unsigned int code) noexcept;

// Translators, called on the faulting thread from the fault handler (so they only
// use async-signal-safe calls). There are no structured exceptions to unwind from on
// this platform: they write what happened to standard error and let the fault run on.
// Plain: "Structured exception <name> (0x<code>) on thread <id>".
void PlainSETranslator(unsigned int code, EXCEPTION_POINTERS* info);
// Debugging: the command line and "\nA Structured-exception has occurred. Debug?",
// then the plain line. Nothing prompts and nothing breaks.
void DebuggingSETranslator(unsigned int code, EXCEPTION_POINTERS* info);

// Installs, for the calling thread, the debugging translator when QEL_SE_DEBUG reads
// as a non-zero decimal integer, else the plain one. The thread classes call it first
// thing on every thread they start.
void InstallStructuredExceptionTranslator();
