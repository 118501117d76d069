// A program under test with its standard input and output on pipes. A thread keeps
// its output, so the program never blocks on a full pipe; the test takes it line by
// line with bounded waits. The program is killed if it outlives the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/Wait.h"

namespace testing
{

class LineProcess
{
public:
    // arguments[0] is the program's path; every wait below is bounded by bound. With
    // errorsToo its standard error goes to the same pipe as its output.
    explicit LineProcess(std::vector<std::string> arguments, std::chrono::milliseconds bound = kDefaultWaitBound,
                         bool errorsToo = false);
    ~LineProcess();
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    bool Started() const { return started_; }
    pid_t Pid() const { return pid_; }

    // Everything it wrote so far.
    std::string Text();
    // The next line not yet taken, without its line break; none at the end of its
    // output or after the bound.
    std::optional<std::string> ReadLine();
    // Takes lines until one holds the text and answers it; empty when none came
    // within the bound.
    std::string WaitForLine(const std::string& part);
    // The lines up to the end of its output (the bound holds per line).
    std::vector<std::string> Lines();
    // True when its output ended (closed or the program ended) within the bound.
    bool WaitForOutputEnd();

    bool Write(const std::string& text);
    bool WriteLine(const std::string& line);
    // Writes the line and answers the next line that holds the answer text.
    std::string Ask(const std::string& line, const std::string& answer = "");
    void CloseInput();
    // Its exit code once it ended within the bound; -1 when it did not or a signal
    // ended it.
    int WaitForExit();
    int WaitForExit(std::chrono::milliseconds bound);
    // Closes its input; true when it then ended by itself with code 0.
    bool End();

private:
    std::chrono::milliseconds bound_;
    pid_t pid_ = 0;
    int input_ = -1;
    bool started_ = false;
    bool ended_ = false;
    int status_ = 0;
    std::thread reader_;
    std::mutex lock_;
    std::string text_;
    size_t taken_ = 0;
    bool closed_ = false;
};

} // namespace testing
