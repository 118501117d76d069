// One validation worker: it reports to the tree watch for work, validates the node
// that each task names, and sends the answer back, for ever.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <sstream>
#include <string_view>

#include "nodes/node.h"
#include "tools/utils/CreatedThread.h"
#include "tools/utils/QOString.h"

class Validator : public CreatedThread
{
public:
    // Token types of ReadToken.
    enum TokenType
    {
        EndToken = 0,
        UpdateTreeToken = 1,
        CheckToken = 2,
        NumberToken = 3,
        WordToken = 4,
        DirtyToken = 5,
    };

    static constexpr size_t kWordBuffer = 576;
    static constexpr DWORD kRetryMs = 10000;
    static constexpr DWORD kDefaultWaitMs = 240000;
    static constexpr uint32_t kTroubleRepeatSeconds = 600;
    static constexpr uint32_t kUnattendedOperation = 1;
    static constexpr uint32_t kFeatureManagerHandle = 2;

    enum class Start
    {
        Now,
        Never // parser tests: no thread runs
    };

    // The thread runs from the end of construction.
    explicit Validator(const QOString& nodeName, Start start = Start::Now);
    // Waits for the thread of a worker that ran; workers are never deleted while they
    // run.
    ~Validator() override;

    // Unique in the process and fixed; the protocol's worker number.
    uint32_t WorkerNumber() const { return number_; }

    // A whole "0x" hexadecimal word or a whole decimal word.
    static bool IsNumberWord(std::string_view word);
    // One token of the stream and its text ("EOF" for the end; a word longer than 575
    // characters is no token and gives the end).
    static int ReadToken(std::istream& stream, QOString& token);
    // Parses one task and performs it; the outcome is in the answer stream.
    void ParseTask(std::istream& stream);
    // Validates one device node; the stream holds the rest of the task.
    void Validate(const QOString& nodeName, std::istream* stream);
    std::ostream& AnswerStream();
    // The answer's text; the answer stream is gone after.
    QOString TakeAnswer();

    // Rate-limited system-log report of a failed exchange with the tree watch.
    static void ReportTrouble(const QOString& text);
    // Tests: the report state back to its start.
    static void ResetTroubleForTests();

    static DWORD WaitTime();
    // QEL_ARBWATCH_WAIT_TIME in seconds; absent, 0 or negative: the default.
    static void ReadWaitTime();

    // Tests: replaces the validation of every worker (null: the real one).
    using ValidateSeam = void (*)(Validator& worker, const QOString& nodeName, std::istream& stream);
    static void SetValidateSeam(ValidateSeam seam);

protected:
    DWORD Main() override;

private:
    // The device's security settings: attached to the node's programs when the device
    // takes them; "Invalid security" or "Node not responding" thrown otherwise.
    static void CheckSecurity(const NodeRef& node);
    QOString ExchangeRetrying(const QOString& host, const QOString& request);

    QOString nodeName_;
    std::unique_ptr<std::ostringstream> answer_;
    uint32_t number_;
    bool started_;
};

// Has the node determine its changed objects and reads them again, each step within
// the wait; whether anything was read. Throws NodeUtility_TimeoutExceeded.
bool RefreshDirtyObjects(const NodeRef& node, uint32_t waitMs);

// One request to the tree watch of the host over a connection of its own, and the
// reply. Failures throw QOXmsg.
QOString ArbwatchExchange(const QOString& host, const QOString& request);
