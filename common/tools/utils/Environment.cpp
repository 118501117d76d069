/*
 * Reads the process's surroundings, such as environment variables, current directory, arguments
 * and startup data. The free functions for variables and the directory ask the system on each call
 * and turn failure into a fallback, an empty text or ".". ProcessInfo instead takes one snapshot
 * in its constructor and shares it through Instance, throwing if the current directory can't be
 * read. Later changes to the environment show up in GetEnvString but not in the snapshot.
 */
#include "tools/utils/Environment.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/utils/CommandLine.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/VersionInfo.h"

namespace
{

// The value when the variable is set (even to ""), false when it is not.
bool ReadVariable(const char* name, QOString& value)
{
    if (name == nullptr) {
        return false;
    }
    // Tuning values are read anywhere, also between a failure and its report: the
    // caller's last error stays as it was.
    const DWORD lastError = GetLastError();
    std::vector<char> buffer(256);
    bool set = true;
    while (true) {
        // A zero result may also mean an empty value; clearing the error first keeps a stale
        // ERROR_ENVVAR_NOT_FOUND from passing as the answer.
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            set = GetLastError() != ERROR_ENVVAR_NOT_FOUND;
            value = QOString();
            break;
        }
        // On success n leaves out the terminator, otherwise it includes it. A 300-character value
        // gives 301, then 300 in the enlarged buffer, which ends the loop.
        if (n < buffer.size()) {
            value = QOString(buffer.data(), n);
            break;
        }
        buffer.resize(n); // the size needed; the value may have grown meanwhile
    }
    SetLastError(lastError);
    return set;
}

} // namespace

int32_t GetEnvInt(const char* name, int32_t fallback)
{
    QOString value;
    if (!ReadVariable(name, value)) {
        return fallback;
    }
    // atoi's reading, without its undefined overflow.
    const long number = std::strtol(value.Data(), nullptr, 10);
    // Values out of range clamp, "12abc" reads as 12, and a set variable without a leading number
    // gives 0 rather than the fallback.
    return number > INT32_MAX ? INT32_MAX : number < INT32_MIN ? INT32_MIN : static_cast<int32_t>(number);
}

QOString GetEnvString(const char* name)
{
    QOString value;
    return ReadVariable(name, value) ? value : QOString();
}

QOString GetComputerNameText()
{
    char buffer[512] = {};
    DWORD size = sizeof buffer;
    if (!GetComputerNameA(buffer, &size)) {
        return QOString();
    }
    return QOString(buffer);
}

QOString GetWorkstationName()
{
    return VersionInfo().Workstation();
}

QOString CurrentDirectoryText()
{
    DWORD size = GetCurrentDirectoryA(0, nullptr);
    while (size != 0) {
        // size counts the terminator and n on success does not: "C:\Work" needs 8 and returns 7.
        std::vector<char> buffer(size);
        const DWORD n = GetCurrentDirectoryA(size, buffer.data());
        if (n == 0) {
            break;
        }
        if (n < size) {
            return QOString(buffer.data(), n);
        }
        size = n; // it grew between the calls
    }
    return QOString(".");
}

namespace Win32
{

ProcessArguments::ProcessArguments(int count, const char* const* words)
{
    for (int i = 0; i < count && words != nullptr; ++i) {
        Append(QOString(words[i]));
    }
}

StringVector::StringVector(const char* block)
{
    // The block is a run of terminated strings closed by an empty one, so "A=1", "B=2" and the
    // closing one give two entries.
    for (const char* p = block; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
        Append(QOString(p));
    }
}

void ProcessInfo::ReadEnvironment(const char* block, QOStringDictionary<QOString>& environment)
{
    const StringVector strings(block);
    for (const QOString& entry : strings) {
        // The search starts at 1 because Windows keeps per-drive directories under names that
        // begin with "=": "=C:=C:\Work" splits at 3, which makes "=C:" the name.
        const uint32_t split = entry.Length() > 1 ? entry.Index("=", 1) : QOString::NPOS;
        if (split == QOString::NPOS) {
            environment.Insert(entry, QOString());
        } else {
            environment.Insert(entry.SubString(0, split), entry.SubString(split + 1, entry.Length()));
        }
    }
}

ProcessInfo::ProcessInfo()
    : m_arguments(static_cast<int>(ProcessWords().size() - 1), ProcessWords().data()), m_environment(11)
{
    if (m_arguments.Entries() > 0) {
        m_programName = m_arguments[0];
    }
    const DWORD size = GetCurrentDirectoryA(0, nullptr);
    if (size == 0) {
        throw Win32::Exception();
    }
    std::vector<char> buffer(size);
    const DWORD n = GetCurrentDirectoryA(size, buffer.data());
    // The directory may have grown since the size was asked for; here that throws, with no second
    // try.
    if (n == 0 || n >= size) {
        throw Win32::Exception(n == 0 ? GetLastError() : DWORD(ERROR_INSUFFICIENT_BUFFER));
    }
    m_currentDirectory = QOString(buffer.data(), n);

    LPCH block = GetEnvironmentStrings();
    if (block != nullptr) {
        ReadEnvironment(block, m_environment);
        FreeEnvironmentStringsA(block);
    }
    GetStartupInfoA(&m_startupInfo);
}

// If the constructor throws, the static stays unmade and the next call tries again.
IRefPtr<ProcessInfo> ProcessInfo::Instance()
{
    // Made on first use: a failure here is an exception for the caller, not a
    // termination before main.
    static IRefPtr<ProcessInfo> instance(new ProcessInfo);
    return instance;
}

} // namespace Win32
