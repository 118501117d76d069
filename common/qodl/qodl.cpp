#include "qodl/qodl.h"

#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "messaging/ChannelAddress.h"
#include "messaging/IPCSRR.h"
#include "qodl/DiagServerTable.h"
#include "qodl/QODebug.h"
#include "qodl/ReportServer.h"
#include "qodl/SpyServer.h"
#include "tools/utils/Environment.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/VantoroDirectories.h"

namespace
{

constexpr uint32_t kMaxDebugFileName = 260;

// The library's state. The lock is made before main runs and never destroyed, so
// threads that end with the process may still take it.
struct Library
{
    CriticalSectionDR lock;
    // Serialises whole starts and stops. A stop waits for the servers outside the
    // library lock: threads it waits for (couriers inside a group's command) may
    // take that lock to mark their group unregistered.
    CriticalSectionDR startStop;
    uint32_t startCount = 0;
    std::unique_ptr<QODL::ServerPair> pair;
    std::unique_ptr<QODebug> statusTable;
    IRefPtr<IPCSRR> ipc;
    std::atomic<bool> running{false};
};

Library& TheLibrary()
{
    static Library* const library = new Library();
    return *library;
}

// Made before main, as the groups of static objects may ask for it.
[[maybe_unused]] const Library& g_libraryAtStart = TheLibrary();

// Leading blanks, an optional "+", then decimal digits; only the low 16 bits count.
uint16_t LowSixteenBits(const QOString& text)
{
    const std::string_view digits = text.View();
    size_t i = 0;
    while (i < digits.size() && (digits[i] == ' ' || digits[i] == '\t')) {
        ++i;
    }
    if (i < digits.size() && digits[i] == '+') {
        ++i;
    }
    uint32_t value = 0;
    for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
        value = (value * 10 + static_cast<uint32_t>(digits[i] - '0')) & 0xFFFF;
    }
    return static_cast<uint16_t>(value);
}

void Start(const QOString& applicationName, const QOString* endpoint, const QOString& debugFileName, bool fileGiven,
           bool checkFile)
{
    Library& library = TheLibrary();
    CriticalSectionDR::Acquire serialised(library.startStop);
    CriticalSectionDR::Acquire guard(library.lock);
    if (library.startCount++ > 0) {
        return;
    }
    // The count is of successful starts: a failing first start leaves nothing behind.
    try {
        std::optional<ChannelAddress> console;
        if (endpoint != nullptr) {
            const uint16_t port = LowSixteenBits(*endpoint);
            try {
                library.ipc = IPCSRR::GetInstance();
                console = QODL::ConsoleChannelAddress(*endpoint);
            } catch (const QOXmsg& e) {
                // The debug log's own failures go to standard error, here and in this file's other
                // handlers: it cannot report itself.
                std::cerr << (port != 0 ? "qodl_init() Error: " : "ERROR in qodl_init(): ") << e.Text()
                          << "continuing..." << std::endl;
            }
        } else {
            library.ipc = IPCSRR::GetInstance();
        }
        if (checkFile) {
            CheckDebugFileName(debugFileName);
        }
        try {
            library.pair = std::make_unique<QODL::ServerPair>(applicationName, debugFileName, fileGiven,
                                                              console ? &*console : nullptr);
        } catch (const std::bad_alloc&) {
            throw QODbgExc("QODL: NewFailExc\n");
        }
        library.running.store(true);
        library.statusTable = std::make_unique<QODL::SRRStatusCallbackTable>();
    } catch (...) {
        library.running.store(false);
        library.statusTable.reset();
        library.pair.reset();
        library.ipc = nullptr;
        library.startCount = 0;
        throw;
    }
}

} // namespace

void qodl_init(const QOString& applicationName, const QOString& endpoint, const QOString& debugFileName, bool fileGiven,
               bool checkFile)
{
    Start(applicationName, &endpoint, debugFileName, fileGiven, checkFile);
}

void qodl_init_local(const QOString& applicationName, bool fileGiven, const QOString& debugFileName, bool checkFile)
{
    Start(applicationName, nullptr, debugFileName, fileGiven, checkFile);
}

void qodl_shutdown()
{
    Library& library = TheLibrary();
    CriticalSectionDR::Acquire serialised(library.startStop);
    std::unique_ptr<QODL::ServerPair> pair;
    std::unique_ptr<QODebug> statusTable;
    IRefPtr<IPCSRR> ipc;
    {
        CriticalSectionDR::Acquire guard(library.lock);
        if (library.startCount == 0 || --library.startCount > 0) {
            return;
        }
        library.running.store(false);
        pair = std::move(library.pair);
        statusTable = std::move(library.statusTable);
        ipc = std::move(library.ipc);
    }
    // The couriers that might still call the table end with the pair.
    pair.reset();
    statusTable.reset();
    ipc = nullptr;
}

void RequireDebugLibrary()
{
    if (!QODL::IsRunning()) {
        throw QODbgExc("QODL: library not initialized\n");
    }
}

bool IsValidDebugFileName(const QOString& name)
{
    return !name.IsEmpty() && name.Length() < kMaxDebugFileName && !name.Contains("*") && !name.Contains("?");
}

void CheckDebugFileName(const QOString& name)
{
    if (!IsValidDebugFileName(name)) {
        throw QODbgExc(QOString("Invalid Debug Filename: ") + name);
    }
    try {
        const QOString directory = VantoroDirectories::Instance().GetDirectoryC();
        std::error_code error;
        std::filesystem::create_directories(std::string(directory.View()), error);
        if (error) {
            throw QOXmsg(error.message().c_str());
        }
        const HANDLE file = CreateFileA(name.Data(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            throw CERRORXmsg(CErrorFromW32(GetLastError()));
        }
        CloseHandle(file);
    } catch (const QOXmsg& e) {
        std::cerr << "WARNING: can't create file: '" << name << "'. Reason: '" << e.Text() << "'" << std::endl;
    }
}

namespace QODL
{

CriticalSectionDR& LibraryLock()
{
    return TheLibrary().lock;
}

bool IsRunning()
{
    return TheLibrary().running.load();
}

ServerPair* RunningServerPair()
{
    Library& library = TheLibrary();
    CriticalSectionDR::Acquire guard(library.lock);
    return library.pair.get();
}

ChannelAddress ConsoleChannelAddress(const QOString& endpoint)
{
    const uint16_t port = LowSixteenBits(endpoint);
    if (port != 0) {
        return BuildChannelAddress(GetComputerNameText(), port);
    }
    return MakePipeChannelAddress(".", QOString("qodebug\\") + endpoint);
}

ServerPair::ServerPair(const QOString& applicationName, const QOString& debugFileName, bool fileGiven,
                       const ChannelAddress* consoleAddress)
{
    IRefPtr<ReportServerThread> report = new ReportServerThread(applicationName, debugFileName, fileGiven);
    report->Start();
    IRefPtr<SpyServerThread> spy = consoleAddress != nullptr ? new SpyServerThread(*consoleAddress)
                                                             : new SpyServerThread();
    try {
        spy->Start();
    } catch (...) {
        Stop(report.Get());
        throw;
    }
    report_ = std::move(report);
    spy_ = std::move(spy);
}

ServerPair::~ServerPair()
{
    // The spy server first: its couriers forward to the report server.
    Stop(spy_.Get());
    Stop(report_.Get());
}

void ServerPair::Stop(SRRThread* thread)
{
    if (thread == nullptr) {
        return;
    }
    try {
        thread->SignalStop();
        thread->Wait(INFINITE);
    } catch (const QOXmsg& e) {
        std::cerr << "QODL: server stop ERROR: " << e.Text() << std::endl;
    }
}

} // namespace QODL
