/*
 * Answers message boxes on standard error and runs an application loop that only waits to be
 * ended. zApp owns a non-blocking pipe; quit and the stop signal handler each set their flag and
 * then write a byte to it, while go sleeps in select on the read end and tests both flags after
 * each wake. A zApp made while g_current is null takes that place, under g_currentLock, and
 * handles SIGTERM and SIGINT until its destructor puts the old handlers back.
 */
#include <winuser.h>
#include <zapp.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace
{

std::mutex g_currentLock;
zApp* g_current = nullptr;
// The running loop's wake pipe, for the signal handler; -1 while no loop runs.
volatile sig_atomic_t g_signalWake = -1;
volatile sig_atomic_t g_stopSignal = 0;
// The handlers before the process's application took the stop signals.
struct sigaction g_previousTerm
{
};
struct sigaction g_previousInt
{
};

void OnStopSignal(int)
{
    // write may change errno, and the handler can interrupt code between a failing call and its
    // look at errno, so the value is put back at the end.
    const int saved = errno;
    g_stopSignal = 1;
    const int fd = g_signalWake;
    if (fd >= 0) {
        const char byte = 's';
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

void Wake(int fd)
{
    if (fd >= 0) {
        const char byte = 'q';
        (void)!::write(fd, &byte, 1);
    }
}

} // namespace

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    (void)hWnd;
    std::fprintf(stderr, "%s\n%s\n", lpCaption != nullptr ? lpCaption : "Error", lpText != nullptr ? lpText : "");
    std::fflush(stderr);
    // The default-button bits give a zero-based index: MB_YESNOCANCEL with MB_DEFBUTTON3 is 0x203,
    // so the type is 3, the index 2 and the answer IDCANCEL.
    const UINT button = (uType & MB_DEFMASK) >> 8;
    switch (uType & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return button == 1 ? IDCANCEL : IDOK;
    case MB_ABORTRETRYIGNORE:
        return button == 1 ? IDRETRY : button == 2 ? IDIGNORE : IDABORT;
    case MB_YESNOCANCEL:
        return button == 1 ? IDNO : button == 2 ? IDCANCEL : IDYES;
    case MB_YESNO:
        return button == 1 ? IDNO : IDYES;
    case MB_RETRYCANCEL:
        return button == 1 ? IDCANCEL : IDRETRY;
    default:
        return IDOK;
    }
}

zAppFrame::zAppFrame(zAppFrame* parent, zSizer* sizer, unsigned long style, const char* title)
    : parent_(parent), sizer_(sizer), caption_(title != nullptr ? title : "")
{
    (void)style;
}

zAppFrame::~zAppFrame() = default;

zApp::zApp()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
    std::lock_guard<std::mutex> guard(g_currentLock);
    if (g_current == nullptr) {
        g_current = this;
        // From here on, not only while the loop runs: a stop that comes while the
        // program starts up ends its loop as soon as it runs.
        if (wakeRead_ >= 0) {
            struct sigaction stop
            {
            };
            stop.sa_handler = OnStopSignal;
            sigemptyset(&stop.sa_mask);
            stop.sa_flags = SA_RESTART;
            // Flag and descriptor must be ready before sigaction installs the handler, which may
            // run at once.
            g_stopSignal = 0;
            g_signalWake = wakeWrite_;
            ::sigaction(SIGTERM, &stop, &g_previousTerm);
            ::sigaction(SIGINT, &stop, &g_previousInt);
            handlesSignals_ = true;
        }
    }
}

zApp::~zApp()
{
    {
        std::lock_guard<std::mutex> guard(g_currentLock);
        if (g_current == this) {
            g_current = nullptr;
        }
        // The old handlers return before the pipe is closed, or a late signal would write to a
        // closed or reused descriptor.
        if (handlesSignals_) {
            ::sigaction(SIGTERM, &g_previousTerm, nullptr);
            ::sigaction(SIGINT, &g_previousInt, nullptr);
            g_signalWake = -1;
            g_stopSignal = 0;
        }
    }
    if (wakeRead_ >= 0) {
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }
}

zApp* zApp::current()
{
    std::lock_guard<std::mutex> guard(g_currentLock);
    return g_current;
}

void zApp::quit(int exitCode)
{
    // Only the first caller gets false from exchange, so later codes are dropped.
    if (!quitPosted_.exchange(true)) {
        exitCode_ = exitCode;
    }
    Wake(wakeWrite_);
}

int zApp::go()
{
    if (wakeRead_ < 0) {
        return exitCode_;
    }
    const auto stopped = [this] { return handlesSignals_ && g_stopSignal != 0; };
    running_ = true;
    while (!quitPosted_ && !stopped()) {
        char bytes[64];
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(wakeRead_, &readable);
        if (::select(wakeRead_ + 1, &readable, nullptr, nullptr, nullptr) > 0) {
            // Drains the wake bytes; the read end is non-blocking, so an empty pipe ends the inner
            // loop instead of hanging it.
            while (::read(wakeRead_, bytes, sizeof bytes) > 0) {
            }
        }
    }
    running_ = false;
    // A quit posted before the signal was noticed keeps its own code.
    if (stopped() && !quitPosted_.exchange(true)) {
        exitCode_ = 0;
    }
    return exitCode_;
}
