// The frame window of an interactive server: its text pane shows the progress log, its
// close stops the server in order, and its commands toggle the pane, show the about box
// and start the diagnostic console.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <zwindow.h>

#include "ScrollingTextPane.h"
#include "tools/utils/QOString.h"
#include "tools/utils/SynchronizationMessagesDC.h"

// Set by the close before the progress log says the server is off line; the
// termination handler waits on it.
EventDC& ApplicationShutdownEvent();

class PumpHostFrame : public zFrameWindow
{
public:
    static constexpr int kExit = 500;
    static constexpr int kDiagnostics = 501;
    static constexpr int kAbout = 502;
    // Added to a command given with the Ctrl key held.
    static constexpr int kControlHeld = 0x4000;

    // The subsystems the close stops, in this order; by default the server's own.
    struct Stops
    {
        std::function<void()> server;
        std::function<void()> client;
        std::function<void()> objects;
    };
    // Starts a program with its argument vector; true when it started.
    using Spawner = std::function<bool(const std::string& program, const std::vector<std::string>& arguments)>;

    PumpHostFrame();
    explicit PumpHostFrame(Stops stops);
    ~PumpHostFrame() override;

    ScrollingTextPane& Pane() { return pane_; }
    bool Attached() const { return attached_ != nullptr; }
    void AttachTextPane();
    void DetachTextPane();
    void WritePaneHeader();
    // probeview from the program folder: -n "<node> Diagnostic Console" "<port>".
    bool StartDiagnosticConsole();
    void SetSpawner(Spawner spawner) { spawner_ = std::move(spawner); }

    // The console variant: its title and the stream on the terminal.
    static QOString SetConsoleTitle();
    static std::ostream* OpenConsole();

protected:
    bool Close(bool forced) override;
    void Command(int command) override;

private:
    Stops stops_;
    Spawner spawner_;
    ScrollingTextPane pane_;
    std::unique_ptr<WindowedStreambuf> buffer_;
    std::unique_ptr<std::ostream> attached_;
    std::streambuf* savedOut_ = nullptr;
    std::streambuf* savedErr_ = nullptr;
};

// The process's frame while it exists; the termination handler and the stop signals
// post to it.
extern std::atomic<PumpHostFrame*> g_Frame;

// Every console event is handled; with a frame, Ctrl-C and close (SIGINT, SIGTERM)
// post it a forced close.
BOOL ConsoleControlHandler(DWORD event);

void ShowVersAboutBox(const char* title);

// The server's own subsystems, as the frame's close stops them.
PumpHostFrame::Stops ServerStops();
// Stops the subsystems in their order, then says the server is off line, on the
// progress log and in the system log ("Shutdown"): the end of every stop, with a frame
// or without one.
void GoOffLine(const PumpHostFrame::Stops& stops);
