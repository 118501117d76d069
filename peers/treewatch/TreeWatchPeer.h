// A stand-in of the tree-watch service: one request per connection, a "QELS" frame
// holding one SRR message, answered by one SRR message in one frame, then closed.
// It keeps per node a state word, a holder, a cookie and a tree text. Tests run it in
// process and steer it: canned replies per request word, faults, the bytes received.
// It binds the loopback address only: the service trusts the names it is told.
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

    void SetNode(const std::string& name, const NodeRecord& record);
    NodeRecord Node(const std::string& name);

    // A task for the validation workers: the reply to one "report_for_validate"
    // request, held until a task is there.
    void QueueTask(const std::string& task);
    size_t QueuedTasks() const;
    // Requests for work held open now, and the worker numbers of every one received.
    size_t HeldRequests() const;
    std::vector<std::string> ReportingWorkers() const;
    std::vector<Validation> Validations() const;
    // Bounded waits in real time.
    bool WaitForHeld(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    bool WaitForValidations(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    bool WaitForRequests(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    // Every request frame received, header included, in arrival order.
    std::vector<std::string> Requests() const;
    size_t RequestCount() const;

    // The reply text the service gives to a request text.
    std::string Answer(const std::string& request);

private:
    void Serve();
    // False when the connection is held open.
    bool Handle(SOCKET connection);
    bool ReadExact(SOCKET s, char* buffer, size_t count);
    NodeRecord& Record(const std::string& name);
    void WriteReply(SOCKET connection, const std::string& text);
    // Under lock_: the request for work is answered now (true) or held.
    bool TakeTaskLocked(SOCKET connection, std::string& task);
    void DispatchLocked();
    std::string AnswerValidationLocked(const std::vector<std::string>& lines, const std::string& request);

    std::string treesDirectory_;
    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<Fault> fault_{Fault::None};
    std::thread thread_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::deque<std::string> tasks_;
    std::deque<SOCKET> held_;
    std::vector<std::string> workers_;
    std::vector<Validation> validations_;
    std::map<std::string, std::string> replies_;
    std::map<std::string, NodeRecord> nodes_;
    std::vector<std::string> requests_;
};

} // namespace treewatch
