/*
 * Provides the pump's main window, with its menu, its text pane and the orderly shutdown behind
 * it. While the pane is attached, std::cout and std::cerr write into it; detaching leaves them
 * without a buffer until the next attach or the destructor. Close runs GoOffLine, which stops the
 * subsystems through the Stops functions given to the constructor. Console events come in outside
 * the window's own calls and find the frame through g_Frame.
 */
#include "PumpHostFrame.h"

#include <suite.h>

#include <iostream>

#include "DebugLog.h"
#include "ServiceModule.h"
#include "Startup.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/ClientSubsystem.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "recordpump/node/ServerSubsystem.h"
#include "recordpump/node/progman.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLog.h"
#include "tools/utils/VantoroDirectories.h"

// Atomic because the console handler reads it on a thread of its own while the destructor may be
// clearing it.
std::atomic<PumpHostFrame*> g_Frame{nullptr};

PumpHostFrame::Stops ServerStops()
{
    PumpHostFrame::Stops stops;
    stops.server = [] {
        // Set before the subsystem is stopped, and also when no server subsystem thread exists.
        ServerShutdownEvent().Set();
        if (RH_ServerSubsystemThread::Instance() != nullptr) {
            StopServerSubsystem();
        }
    };
    stops.client = [] { StopClientSubsystem(); };
    stops.objects = [] {
        KyrShutdownEvent().Set();
        StopKyrSubsystem();
    };
    return stops;
}

// Stops the server first, then the client, then the objects; an empty function is skipped.
// ApplicationShutdownEvent is set only after all of them have returned, so whoever waits on it can
// count on the stop calls being over.
void GoOffLine(const PumpHostFrame::Stops& stops)
{
    if (stops.server) {
        stops.server();
    }
    if (stops.client) {
        stops.client();
    }
    if (stops.objects) {
        stops.objects();
    }
    ApplicationShutdownEvent().Set();
    std::cout << "\nRecord Pump is now off line." << std::endl;
    WriteSystemLog(LogPriority::Diagnostic, ServerNodeName(), LogEventCode::Common, SLMessage("Shutdown"),
                   QOString("RECORDPUMP"), QOString());
}

namespace
{

std::string ProgramFile()
{
    char path[4096] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path that does not fit returns the full buffer size, so a length equal to the size counts
    // as failure and gives an empty string.
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

// Windows' rules: a word in double quotes, its quotes and the backslashes before them
// escaped.
std::string Quoted(const std::string& word)
{
    std::string text = "\"";
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            // The backslashes seen so far are already in the text; this doubles them and adds one
            // for the quote. One backslash before a quote thus becomes three, which the reader
            // turns back into one backslash and a literal quote.
            text.append(backslashes + 1, '\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        text += c;
    }
    text.append(backslashes, '\\');
    return text + "\"";
}

bool Spawn(const std::string& program, const std::vector<std::string>& arguments)
{
    // The program is repeated as the first word because the child expects its own name there.
    std::string line = Quoted(program);
    for (const std::string& argument : arguments) {
        line += " " + Quoted(argument);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    // Closing the handles does not end the child; it runs on independently of this process.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

} // namespace

EventDC& ApplicationShutdownEvent()
{
    static EventDC* const event = new EventDC(true, false);
    return *event;
}

PumpHostFrame::PumpHostFrame() : PumpHostFrame(ServerStops())
{
}

PumpHostFrame::PumpHostFrame(Stops stops)
    : zFrameWindow(nullptr, new zSizer, 0, "Record Pump"), stops_(std::move(stops)), spawner_(&Spawn)
{
    addMenuItem(kExit, "E&xit");
    addMenuItem(kDiagnostics, "&Diagnostics");
    addMenuItem(kAbout, "&About");
    setTitle("Record Pump");
}

PumpHostFrame::~PumpHostFrame()
{
    // Takes the streams off the pane's buffer before the members are destroyed; the original
    // buffers are put back after that. savedOut_ is null if the pane was never attached, and then
    // nothing needs restoring.
    DetachTextPane();
    if (savedOut_ != nullptr) {
        std::cout.rdbuf(savedOut_);
        std::cerr.rdbuf(savedErr_);
        std::cerr.unsetf(std::ios::unitbuf);
    }
    PumpHostFrame* self = this;
    // Clears the global only if it still points to this frame, so another frame stored there
    // meanwhile is kept. The local copy is needed because a failed exchange overwrites it.
    g_Frame.compare_exchange_strong(self, nullptr);
}

void PumpHostFrame::AttachTextPane()
{
    if (attached_) {
        return;
    }
    checkMenuItem(kDiagnostics, true);
    buffer_ = std::make_unique<WindowedStreambuf>(pane_);
    attached_ = std::make_unique<std::ostream>(buffer_.get());
    // Setting a real buffer also clears the error state that a null buffer leaves on a stream, so
    // output works again after a detach.
    std::streambuf* out = std::cout.rdbuf(buffer_.get());
    std::streambuf* err = std::cerr.rdbuf(buffer_.get());
    // Saved on the first attach only. On a later one the streams hold the null buffers left by
    // DetachTextPane, and saving those would lose the originals.
    if (savedOut_ == nullptr) {
        savedOut_ = out;
        savedErr_ = err;
    }
    std::cerr.setf(std::ios::unitbuf);
}

void PumpHostFrame::DetachTextPane()
{
    if (!attached_) {
        return;
    }
    // What is written while detached goes nowhere.
    std::cout.rdbuf(nullptr);
    std::cerr.rdbuf(nullptr);
    // The stream goes before the buffer it points to, and both go only after std::cout and
    // std::cerr have let go of that buffer.
    attached_.reset();
    buffer_.reset();
}

void PumpHostFrame::WritePaneHeader()
{
    pane_.clear();
    std::string product;
    std::string version;
    std::string build;
    std::string notice;
    try {
        IProductInformationPtr information;
        if (SUCCEEDED(information.CreateInstance(CLSID_ProductInformation)) && information) {
            product = static_cast<const char*>(information->GetProductName());
            version = static_cast<const char*>(information->GetVersionText());
            build = static_cast<const char*>(information->GetBuildText());
            notice = static_cast<const char*>(information->GetNoticeText());
        }
    } catch (const _com_error&) {
        // Without the product component the lines show the texts empty.
    }
    for (const std::string& line : {std::string("Record Pump"), std::string(), product + " " + version,
                                    " Build: " + build, std::string(), notice}) {
        pane_.add(line);
    }
}

bool PumpHostFrame::StartDiagnosticConsole()
{
    try {
        const QOString port = CheckSoftwareNode();
        const std::string program = std::string(VantoroDirectories::Instance().GetDirectoryA().View()) + "/probeview";
        const std::string title = std::string(ServerNodeName().View()) + " Diagnostic Console";
        // The title contains spaces; Spawn quotes each argument, so it reaches the program as one
        // word.
        if (spawner_(program, {"-n", title, std::string(port.View())})) {
            return true;
        }
    } catch (...) {
        // A node that is no software node, or no directory: nothing to start.
    }
    // Reached both when the spawn returns false and when an exception was swallowed above.
    std::cout << "Unable to run probeview" << std::endl;
    return false;
}

bool PumpHostFrame::Close(bool forced)
{
    if (!forced && MessageBoxA(nullptr, "Are you sure you want to shutdown the Record Pump?", "Exit",
                               MB_YESNO | MB_ICONINFORMATION) != IDYES) {
        return false;
    }
    // Must precede the detach, so that the off-line message can still appear in an attached pane.
    // A declined question returns earlier, with nothing stopped.
    GoOffLine(stops_);
    DetachTextPane();
    return true;
}

void PumpHostFrame::Command(int command)
{
    switch (command) {
    case kExit:
        postClose(true);
        break;
    case kDiagnostics:
        if (!attached_) {
            AttachTextPane();
        } else {
            checkMenuItem(kDiagnostics, false);
            DetachTextPane();
            // The header goes straight into the pane, so it appears although std::cout no longer
            // writes there.
            WritePaneHeader();
        }
        break;
    // The control-held bit makes this a different value from plain kAbout, so the same menu item
    // opens the diagnostic console instead of the about box.
    case kAbout | kControlHeld:
        if (!StartDiagnosticConsole()) {
            g_MessageBox(nullptr, "Unable to run probeview", nullptr, MB_SETFOREGROUND);
        }
        break;
    case kAbout:
        ShowVersAboutBox("Record Pump");
        break;
    default:
        break;
    }
}

QOString PumpHostFrame::SetConsoleTitle()
{
    const QOString title = "Record Pump Console - " + ServerNodeName();
    SetConsoleTitleA(title.Data());
    return title;
}

// The caller owns the returned stream. It uses the buffer std::cout has at this moment and does
// not follow later redirection.
std::ostream* PumpHostFrame::OpenConsole()
{
    AllocConsole();
    SetConsoleCtrlHandler(&ConsoleControlHandler, TRUE);
    SetConsoleTitle();
    // The process's console is its terminal.
    return new std::ostream(std::cout.rdbuf());
}

BOOL ConsoleControlHandler(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_CLOSE_EVENT || event == CTRL_BREAK_EVENT) {
        // Loaded once, so the null test and the call use the same pointer. The handler only posts
        // the close and leaves the shutdown work to the frame.
        if (PumpHostFrame* frame = g_Frame.load()) {
            frame->postClose(true);
        }
    }
    return TRUE;
}

void ShowVersAboutBox(const char* title)
{
    IVersAboutBoxPtr about;
    if (FAILED(about.CreateInstance(CLSID_VersAboutBox)) || !about) {
        MessageBoxA(nullptr, "Failed to create VersAboutBox instance", "Error", MB_OK);
        return;
    }
    std::string program = ProgramFile();
    if (program.size() > 10239) {
        program.clear();
    }
    about->ShowAbout(program.c_str(), title);
}
