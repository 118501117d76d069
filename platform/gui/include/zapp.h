// The GUI kit's application object, frame window and sizer, as far as programs whose
// frame only owns the message loop need them. The loop runs on the thread that calls
// go(); it ends when a quit is posted (from any thread) or the process is asked to end
// with SIGTERM or SIGINT, which answer exit code 0. The process's application takes
// those signals from its construction to its end, so one that comes before the loop
// runs ends the loop at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>

class zSizer
{
public:
    zSizer() = default;
    virtual ~zSizer() = default;
    zSizer(const zSizer&) = delete;
    zSizer& operator=(const zSizer&) = delete;
};

class zAppFrame
{
public:
    // Takes the sizer. The frame has no screen; its caption is kept.
    zAppFrame(zAppFrame* parent, zSizer* sizer, unsigned long style, const char* title);
    virtual ~zAppFrame();
    zAppFrame(const zAppFrame&) = delete;
    zAppFrame& operator=(const zAppFrame&) = delete;

    const std::string& caption() const { return caption_; }
    zAppFrame* parent() const { return parent_; }

private:
    zAppFrame* parent_;
    std::unique_ptr<zSizer> sizer_;
    std::string caption_;
};

// One per process: the first made is the process's application until it is destroyed.
class zApp
{
public:
    zApp();
    virtual ~zApp();
    zApp(const zApp&) = delete;
    zApp& operator=(const zApp&) = delete;

    static zApp* current();

    // Runs the message loop until quit or a stop signal; the exit code.
    int go();
    // Ends the loop (now, or the next one run) with the exit code; safe from any
    // thread. The first quit's code wins.
    void quit(int exitCode);
    int exitCode() const { return exitCode_.load(); }
    // True while go() runs.
    bool running() const { return running_.load(); }

private:
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> quitPosted_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> exitCode_{0};
    // The process's application handles SIGTERM and SIGINT while it lives.
    bool handlesSignals_ = false;
};
