// A stand-in of the tree-watch service: one request per connection, a "QELS" frame
// holding one SRR message, answered by one SRR message in one frame, then closed.
// It keeps per node a state word, a holder, a cookie and a tree text. Tests run it in
// process and steer it: canned replies per request word, faults, the bytes received.
// It binds the loopback address only: the service trusts the names it is told.
// Clients are served side by side, each within a bound, so a slow or silent one holds
// only its own connection; what it keeps of past requests is bounded, so it runs for
// days.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace treewatch
{

enum class Fault
{
    None,
    NoReply, // close without answering
    BadMagic, // the reply frame does not begin "QELS"
    SplitHeader, // the frame header goes out in two writes
    PayloadBeyondFrame, // the SRR header claims more data than the frame holds
    ShortMessage, // the reply frame holds fewer than 64 bytes
};

struct NodeRecord
{
    std::string state = "clean";
    std::string holder;
    uint64_t cookie = 1;
    std::string tree;
};

// An answer of a validation worker: "validated_tree" (text: the tree) or
// "validate_failed" (text: the failure text, or everything after the worker number of a
// parse-error answer, node empty).
struct Validation
{
    std::string kind;
    std::string worker;
    std::string node;
    std::string text;
};

class TreeWatchPeer
{
public:
    // Trees are read from <treesDirectory>/<node>.dat when a node is first named
    // (none when the directory is empty).
    explicit TreeWatchPeer(std::string treesDirectory = {});
    ~TreeWatchPeer();
    TreeWatchPeer(const TreeWatchPeer&) = delete;
    TreeWatchPeer& operator=(const TreeWatchPeer&) = delete;

    // Listens on 127.0.0.1 (port 0: any); the port taken. Failure throws
    // std::runtime_error.
    uint16_t Start(uint16_t port);
    void Stop();
    uint16_t Port() const { return port_; }

    // Answers every request whose first line is the word with the text instead.
    void SetReply(const std::string& word, const std::string& reply);
    void ClearReplies();
    void SetFault(Fault fault) { fault_ = fault; }
    // How long a client has to send its whole request, and the service to send the
    // reply, before the connection is closed.
    void SetRequestBound(std::chrono::milliseconds bound) { requestBound_ = bound; }

    void SetNode(const std::string& name, const NodeRecord& record);
    NodeRecord Node(const std::string& name);

    // A task for the validation workers: the reply to one "report_for_validate"
    // request, held until a task is there.
    void QueueTask(const std::string& task);
    size_t QueuedTasks() const;
    // Requests for work held open now, and the worker numbers of the last kKept ones
    // received.
    size_t HeldRequests() const;
    std::vector<std::string> ReportingWorkers() const;
    // The last kKept answers of the workers.
    std::vector<Validation> Validations() const;
    // Bounded waits in real time.
    bool WaitForHeld(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    bool WaitForValidations(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    bool WaitForRequests(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    // The last request frames received, header included, in arrival order: kKept of
    // them at most, and no more than kKeptBytes but the newest. The count is of all.
    std::vector<std::string> Requests() const;
    size_t RequestCount() const;

    static constexpr size_t kKept = 256;
    static constexpr size_t kKeptBytes = 4u * 1024 * 1024;
    // Connections served at once, each by a thread kept for the next; further clients
    // wait in the listen queue.
    static constexpr size_t kMaxConnections = 64;

    // The reply text the service gives to a request text.
    std::string Answer(const std::string& request);

private:
    using Clock = std::chrono::steady_clock;
    // A task for the validation workers; one a node marked dirty, which a later mark
    // of the same node brings up to date.
    struct Task
    {
        std::string node;
        std::string before;
        std::string text;
    };
    // A reply to send outside lock_: a held worker's task.
    struct Delivery
    {
        SOCKET connection;
        std::string text;
    };
    struct Accepted
    {
        SOCKET connection;
        Clock::time_point deadline;
    };

    void Serve();
    // A thread of the pool: serves accepted connections until the stop.
    void ServeConnections();
    // False when the connection is held open.
    bool Handle(SOCKET connection, Clock::time_point deadline);
    bool ReadExact(SOCKET s, char* buffer, size_t count, Clock::time_point deadline);
    bool SendAll(SOCKET s, const char* bytes, size_t count, Clock::time_point deadline);
    NodeRecord& Record(const std::string& name);
    void WriteReply(SOCKET connection, const std::string& text);
    void Deliver(std::vector<Delivery>& deliveries);
    // Under lock_: the request for work is answered now (true) or held.
    bool TakeTaskLocked(SOCKET connection, std::string& task);
    void DispatchLocked(std::vector<Delivery>& deliveries);
    std::string AnswerLocked(std::vector<std::string>& lines, const std::string& request,
                             std::vector<Delivery>& deliveries);
    std::string AnswerValidationLocked(const std::vector<std::string>& lines, const std::string& request);
    void RecordRequestLocked(const std::string& frame);

    std::string treesDirectory_;
    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<Fault> fault_{Fault::None};
    std::atomic<std::chrono::milliseconds> requestBound_{std::chrono::seconds(10)};
    std::thread thread_;
    std::mutex poolLock_;
    std::condition_variable poolChanged_;
    std::deque<Accepted> accepted_;
    size_t idle_ = 0;
    size_t busy_ = 0;
    // The serving thread's.
    std::vector<std::thread> pool_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::deque<Task> tasks_;
    std::deque<SOCKET> held_;
    std::deque<std::string> workers_;
    std::deque<Validation> validations_;
    size_t validationCount_ = 0;
    std::map<std::string, std::string> replies_;
    std::map<std::string, NodeRecord> nodes_;
    std::deque<std::string> requests_;
    size_t requestBytes_ = 0;
    size_t requestCount_ = 0;
};

} // namespace treewatch
