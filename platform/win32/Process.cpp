// The process's command line, directory and start-up record; child processes started
// with posix_spawn, each watched by a reaper thread that signals its handles.
#include "KernelObject.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

using namespace Win32Platform;

namespace
{

// What a process handle stands for. Reap fills in both fields under TheCore().lock, and
// GetExitCodeProcess reads the code under the same lock. Being signalled depends on ended alone,
// so the answer is the same for whichever thread asks.
class ProcessObject : public KernelObject
{
public:
    ProcessObject() : KernelObject(ObjectKind::Other) {}
    bool IsSignalledFor(const ThreadRecord*) const override { return ended; }
    bool Take(ThreadRecord*) override { return false; }

    bool ended = false;
    // Holds STILL_ACTIVE (259) until Reap stores the result, so a reader need not test ended. An
    // exit status is at most 255 and cannot be mistaken for it.
    DWORD exitCode = STILL_ACTIVE;
};

// The pointers in vector lead into the strings of words, so words must not change once vector is
// filled.
struct Arguments
{
    std::vector<std::string> words;
    std::vector<char*> vector;
    std::string commandLine;
};

// Built on first use by the initialiser of a static local, which C++ runs once even when several
// threads arrive together.
const Arguments& TheArguments()
{
    // Never destroyed: threads may read it while the process exits.
    static Arguments* arguments = [] {
        auto* a = new Arguments;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t start = 0;
        while (start < all.size()) {
            // Each argument in the file ends with a zero byte; a last one without it runs to the
            // end of the data. Two zero bytes in a row give an empty argument, which is kept.
            size_t end = all.find('\0', start);
            if (end == std::string::npos) {
                end = all.size();
            }
            a->words.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        // A second pass, because adding to words can move its strings, and a pointer taken earlier
        // would then dangle.
        for (std::string& word : a->words) {
            a->vector.push_back(word.data());
            if (!a->commandLine.empty()) {
                a->commandLine += ' ';
            }
            a->commandLine += QuoteArgument(word);
        }
        a->vector.push_back(nullptr);
        return a;
    }();
    return *arguments;
}

// Turns the error number returned by the spawn calls into a Win32 code: no such program, a file
// that cannot be run, or no resources for a new process. The rest goes through ErrorFromErrno.
DWORD SpawnError(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case EISDIR:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EAGAIN:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ErrorFromErrno(err);
    }
}

// Pointers to the strings of a "name=value" block ended by an empty string.
std::vector<char*> BlockStrings(char* block)
{
    std::vector<char*> strings;
    // The texts "A=1" and "B=2" give two pointers and the closing null; a null block gives just
    // the null. The pointers lead into block, which must outlive their use.
    for (char* p = block; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
        strings.push_back(p);
    }
    strings.push_back(nullptr);
    return strings;
}

// Waits for the child and signals both of its objects; holds one reference to each.
void Reap(pid_t pid, ProcessObject* process, ThreadObject* thread)
{
    int status = 0;
    pid_t got;
    // A caught signal can cut waitpid short; leaving then would report a running child as ended.
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    DWORD code = 0xFFFFFFFFu; // the status was lost (SIGCHLD ignored)
    if (got == pid) {
        // An exit with 3 gives 3; a death by signal 9 gives 128 + 9 = 137.
        code = WIFEXITED(status) ? DWORD(WEXITSTATUS(status)) : DWORD(128 + WTERMSIG(status));
    }
    {
        // Both objects change under one hold of the lock, so nobody holding it sees the process
        // ended and its thread still running. The fields are set before the wake, so a woken
        // waiter finds the final state.
        std::lock_guard<std::mutex> lk(TheCore().lock);
        process->exitCode = code;
        process->ended = true;
        thread->exitCode = code;
        thread->ended = true;
        WakeWaitersLocked(process);
        WakeWaitersLocked(thread);
    }
    process->Release();
    thread->Release();
}

// Owns the two posix_spawn settings records for one spawn. A copy would destroy the same records
// twice, hence the deleted copy operations.
class SpawnSettings
{
public:
    SpawnSettings()
    {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSettings()
    {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // Returns 0 or the error number of the first step that failed; later steps are then skipped.
    // These calls return their error instead of setting errno.
    int Prepare(LPCSTR directory, bool inherit)
    {
        // A new process starts with no signal blocked or ignored, whatever this
        // thread has set up.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        int rc = posix_spawnattr_setsigmask(&attributes_, &none);
        if (rc == 0) {
            rc = posix_spawnattr_setsigdefault(&attributes_, &all);
        }
        if (rc == 0) {
            // Without these flags the spawn ignores the mask and the default set stored above.
            rc = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        }
        if (rc == 0 && directory != nullptr) {
            rc = posix_spawn_file_actions_addchdir_np(&actions_, directory);
        }
        if (rc == 0 && !inherit) {
            // Leaves the child descriptors 0 to 2 and closes the rest. With inherit set, what
            // stays open depends on each descriptor's close-on-exec flag.
            rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        }
        return rc;
    }

    posix_spawn_file_actions_t* Actions() { return &actions_; }
    posix_spawnattr_t* Attributes() { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

} // namespace

namespace Win32Platform
{

int ArgumentCount()
{
    return static_cast<int>(TheArguments().words.size());
}

// Ends with a null pointer that ArgumentCount does not count. The array and its strings belong to
// TheArguments, so the caller must not free them.
char** ArgumentVector()
{
    return const_cast<char**>(TheArguments().vector.data());
}

// Builds one word at a time; blanks and tabs part words outside quotes, and null or blank text
// gives no words. Quotes may open and close inside a word, so a" "b is the one word a b, and a
// quote left open takes in the rest of the text.
std::vector<std::string> SplitCommandLine(const char* commandLine)
{
    std::vector<std::string> words;
    const char* p = commandLine;
    if (p == nullptr) {
        return words;
    }
    while (true) {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        std::string word;
        bool quoted = false;
        while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t'))) {
            if (*p == '\\') {
                size_t n = 0;
                while (*p == '\\') {
                    ++n;
                    ++p;
                }
                // Before a quote, each pair of backslashes stands for one. Three and a quote give
                // one backslash and a literal quote; two and a quote give one backslash, and the
                // quote stays for the next turn to open or close quoting. Elsewhere backslashes
                // are literal.
                if (*p == '"') {
                    word.append(n / 2, '\\');
                    if (n % 2 != 0) {
                        word.push_back('"');
                        ++p;
                    }
                } else {
                    word.append(n, '\\');
                }
            } else if (*p == '"') {
                if (quoted && p[1] == '"') {
                    word.push_back('"');
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                word.push_back(*p++);
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// The inverse of SplitCommandLine for one word. A word without blank, tab or quote passes as it
// is; an empty word must be quoted or splitting would lose it.
std::string QuoteArgument(const std::string& word)
{
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) {
        return word;
    }
    std::string out = "\"";
    size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character is known. Before a quote they are
        // doubled and one more escapes the quote: one backslash and a quote become three and a
        // quote.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote follows, so trailing backslashes are doubled to keep them from escaping
    // it.
    out.append(2 * backslashes, '\\');
    out.push_back('"');
    return out;
}

} // namespace Win32Platform

LPSTR GetCommandLineA()
{
    return const_cast<LPSTR>(TheArguments().commandLine.c_str());
}

LPSTR* CommandLineToArgvA(LPCSTR lpCmdLine, int* pNumArgs)
{
    if (pNumArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::vector<std::string> words = SplitCommandLine(lpCmdLine);
    // One allocation holds the pointer table and, behind it, the texts, so one free releases
    // everything. For a bc with 8-byte pointers it takes 3 * 8 + 2 + 3 = 29 bytes.
    size_t bytes = (words.size() + 1) * sizeof(LPSTR);
    for (const std::string& word : words) {
        bytes += word.size() + 1;
    }
    auto* block = static_cast<LPSTR*>(std::malloc(bytes));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    char* text = reinterpret_cast<char*>(block + words.size() + 1);
    for (size_t i = 0; i < words.size(); ++i) {
        block[i] = text;
        std::memcpy(text, words[i].c_str(), words[i].size() + 1);
        text += words[i].size() + 1;
    }
    block[words.size()] = nullptr;
    *pNumArgs = static_cast<int>(words.size());
    return block;
}

DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer)
{
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        SetLastError(ErrorFromErrno(errno));
        return 0;
    }
    const size_t length = std::strlen(cwd);
    DWORD result;
    // Too small a buffer returns the size needed with the terminator, a large enough one the
    // length without it: for /tmp 5 against 4. A caller tells them apart by comparing with
    // nBufferLength.
    if (lpBuffer == nullptr || nBufferLength < length + 1) {
        result = static_cast<DWORD>(length + 1);
    } else {
        std::memcpy(lpBuffer, cwd, length + 1);
        result = static_cast<DWORD>(length);
    }
    std::free(cwd);
    return result;
}

void GetStartupInfoA(LPSTARTUPINFOA lpStartupInfo)
{
    if (lpStartupInfo != nullptr) {
        std::memset(lpStartupInfo, 0, sizeof *lpStartupInfo);
        lpStartupInfo->cb = sizeof *lpStartupInfo;
    }
}

BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation)
{
    (void)lpProcessAttributes;
    (void)lpThreadAttributes;
    (void)dwCreationFlags;
    (void)lpStartupInfo;
    if (lpProcessInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> words = SplitCommandLine(lpCommandLine);
    const bool explicitProgram = lpApplicationName != nullptr && *lpApplicationName != '\0';
    // An explicit program without a command line still needs an argv[0], so its path serves as
    // one.
    if (explicitProgram && words.empty()) {
        words.emplace_back(lpApplicationName);
    }
    if (words.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const std::string program = explicitProgram ? std::string(lpApplicationName) : words.front();
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // envp will point into this block, so it is freed after the spawn, whether that worked or not.
    char* ownBlock = lpEnvironment == nullptr ? GetEnvironmentStrings() : nullptr;
    if (lpEnvironment == nullptr && ownBlock == nullptr) {
        return FALSE;
    }
    std::vector<char*> envp = BlockStrings(lpEnvironment != nullptr ? static_cast<char*>(lpEnvironment) : ownBlock);

    pid_t pid = 0;
    int rc;
    {
        SpawnSettings settings;
        rc = settings.Prepare(lpCurrentDirectory, bInheritHandles != FALSE);
        if (rc == 0) {
            // An explicit program is used as a path; one taken from the command line is looked up
            // in PATH by posix_spawnp when its name has no slash.
            rc = explicitProgram ? posix_spawn(&pid, program.c_str(), settings.Actions(), settings.Attributes(),
                                               argv.data(), envp.data())
                                 : posix_spawnp(&pid, program.c_str(), settings.Actions(), settings.Attributes(),
                                                argv.data(), envp.data());
        }
    }
    if (ownBlock != nullptr) {
        FreeEnvironmentStringsA(ownBlock);
    }
    if (rc != 0) {
        SetLastError(SpawnError(rc));
        return FALSE;
    }

    auto* process = new ProcessObject;
    auto* thread = new ThreadObject;
    // On Linux the id of a process's first thread equals the process id.
    thread->tid = static_cast<DWORD>(pid);
    thread->tidKnown = true;
    // The reaper's references.
    process->AddRef();
    thread->AddRef();
    try {
        std::thread(Reap, pid, process, thread).detach();
    } catch (const std::system_error&) {
        // No thread to spare: rather than leave a child unreaped, wait for it here.
        Reap(pid, process, thread);
    }

    HANDLE hProcess;
    HANDLE hThread;
    {
        std::lock_guard<std::mutex> lk(TheCore().lock);
        hProcess = AddHandleLocked(process);
        // Tried only with a process handle in hand, so in the failure branch below hThread is null
        // and thread has no handle to close.
        hThread = hProcess != nullptr ? AddHandleLocked(thread) : nullptr;
    }
    // The child is already running here. The reaper keeps its own references and still collects
    // it; what is dropped are the references meant for the handles.
    if (hProcess == nullptr || hThread == nullptr) {
        if (hProcess != nullptr) {
            CloseHandle(hProcess);
        } else {
            process->Release();
        }
        thread->Release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    lpProcessInformation->hProcess = hProcess;
    lpProcessInformation->hThread = hThread;
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hProcess == GetCurrentProcess()) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    std::lock_guard<std::mutex> lk(TheCore().lock);
    // A handle to another kind of object casts to null and is refused as invalid.
    auto* process = dynamic_cast<ProcessObject*>(LookupLocked(hProcess, nullptr));
    if (process == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = process->exitCode;
    return TRUE;
}
