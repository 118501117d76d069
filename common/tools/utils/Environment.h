// The process's environment and surroundings: tuning values from environment
// variables, the current directory, this computer's name and the workstation name
// the installation knows it by, and the process information record.
#pragma once

#include <cstdint>

#include <windows.h>

#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

// The variable read as atoi reads it (blanks, a sign, the digits up to the first
// other character; 0 without digits) when it is set, even to ""; else the default.
int32_t GetEnvInt(const char* name, int32_t fallback);
// The variable's value; empty when it is not set.
QOString GetEnvString(const char* name);
// The computer name; empty when it cannot be read.
QOString GetComputerNameText();
// The installation's name for this workstation, from its version-information
// component; COM failures raise _com_error.
QOString GetWorkstationName();
// The current directory; "." when it cannot be read.
QOString CurrentDirectoryText();

namespace Win32
{

// One text per word, in order; a null word gives the empty text.
class ProcessArguments : public Vector<QOString>
{
public:
    ProcessArguments(int count, const char* const* words);
};

// One text per string of a block of NUL-terminated strings ended by an empty one;
// a null or empty block gives no texts.
class StringVector : public Vector<QOString>
{
public:
    explicit StringVector(const char* block);
};

// What the process was started with: its name, directory, arguments, environment
// and start-up record. Made on first use and never changed.
class ProcessInfo : public RefBase
{
public:
    // The one record of the process. A current directory that cannot be read raises
    // Win32::Exception (and the next call tries again).
    static IRefPtr<ProcessInfo> Instance();

    const QOString& ProgramName() const noexcept { return m_programName; }
    const QOString& CurrentDirectory() const noexcept { return m_currentDirectory; }
    const ProcessArguments& Arguments() const noexcept { return m_arguments; }
    // Keyed by name; a later entry of the same name wins.
    const QOStringDictionary<QOString>& Environment() const noexcept { return m_environment; }
    const STARTUPINFOA& StartupInfo() const noexcept { return m_startupInfo; }

    // The dictionary of an environment block: the first "=" at or after the second
    // character divides name and value (so "=C:=x" names "=C:"); a string without
    // one is a name with an empty value.
    static void ReadEnvironment(const char* block, QOStringDictionary<QOString>& environment);

private:
    ProcessInfo();

    QOString m_programName;
    QOString m_currentDirectory;
    ProcessArguments m_arguments;
    QOStringDictionary<QOString> m_environment;
    STARTUPINFOA m_startupInfo;
};

} // namespace Win32
