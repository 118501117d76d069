// The report server of the debug-log library: it stamps the groups' diagnostic texts
// into report buffers and hands whole buffers to its two workers, one writing the
// debug file and one sending to a listener on the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "messaging/Mailbox.h"
#include "messaging/SRRThread.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

namespace QODL
{

class DbgBaseMsg;

constexpr uint32_t kReportBufferSize = 8182;
constexpr uint32_t kMaxQueuedBuffers = 11;

// Buffers handed to a worker travel as process-local tokens, never as pointers. The
// table owns a buffer from hand-out until it is taken back.
uint32_t HandOutReportBuffer(std::unique_ptr<char[]> buffer);
// The buffer of a token, now the caller's; null for a token not handed out.
std::unique_ptr<char[]> TakeHandedOutBuffer(uint32_t token);
size_t HandedOutBufferCount();

// One worker's batches: full buffers waiting for the worker and the buffer being
// filled. Each buffer is kReportBufferSize bytes and ends with a zero byte after its
// last record; a record is "<secs> <ms> <app> <key> <text>" and the byte 2.
class ReportBuffer
{
public:
    explicit ReportBuffer(const QOString& applicationName);
    ReportBuffer(const ReportBuffer&) = delete;
    ReportBuffer& operator=(const ReportBuffer&) = delete;

    // A record too large for an empty buffer is split into several records of the
    // same key, so nothing is lost.
    void AppendRecord(const QOString& key, const QOString& text);
    // Queues a closed buffer; with kMaxQueuedBuffers queued the oldest is freed first.
    void QueueFull(std::unique_ptr<char[]> buffer);
    // The oldest full buffer, else the current one (closed; a new one starts empty).
    std::unique_ptr<char[]> TakeBuffer();

    // A full buffer is queued or the current one holds a record.
    bool HasWork() const { return !queue_.empty() || !empty_; }
    bool IsEmpty() const { return empty_; }
    size_t QueuedCount() const { return queue_.size(); }
    uint32_t PrefixLength() const { return prefixLength_; }
    // Bytes of records in the current buffer.
    uint32_t Used() const { return used_; }

private:
    void WriteRecord(const QOString& key, const char* text, uint32_t length);
    void Write(const char* bytes, size_t length);
    // Ends the current buffer with its zero byte and starts a fresh one.
    std::unique_ptr<char[]> CloseCurrent();

    QOString applicationName_;
    uint32_t prefixLength_;
    std::deque<std::unique_ptr<char[]>> queue_;
    std::unique_ptr<char[]> current_;
    uint32_t used_ = 0;
    bool empty_ = true;
};

// What the report server keeps of one worker. The thread is owned.
class WorkerInfo
{
public:
    WorkerInfo() = default;
    WorkerInfo(const WorkerInfo&) = delete;
    WorkerInfo& operator=(const WorkerInfo&) = delete;
    // Stops and lets go of the worker.
    virtual ~WorkerInfo();

    virtual bool IsWaiting() const;
    virtual bool IsRunning() const;
    virtual void SetWaiting(bool waiting);
    virtual void SetRunning(bool running);
    // The worker thread has ended.
    virtual bool HasExited() const;
    // "No exit message" when there is no worker.
    virtual QOString ExitMessage() const;

    // Replaces any worker: starts the thread, waits until it runs and keeps its
    // mailbox address; running is set.
    void StartWorker(IRefPtr<UniqueSRRThread> thread);
    // Stops the worker (its SRR waits end), waits a bounded time for its end and lets
    // go of it; running and waiting are cleared.
    void DeleteWorker();
    bool HasWorker() const { return !thread_.IsNull(); }
    const TaskAddress& Address() const { return address_; }

private:
    bool waiting_ = false;
    bool running_ = false;
    IRefPtr<UniqueSRRThread> thread_;
    TaskAddress address_{};
};

class FileWorkerInfo : public WorkerInfo
{
public:
    ~FileWorkerInfo() override;
};

class SocketWorkerInfo : public WorkerInfo
{
public:
    ~SocketWorkerInfo() override;
};

// "FileWorkerThread": asks the report server for buffers and writes them to the debug
// file, which it rewrites from the start and opens without following a symlink.
class FileWorkerThread : public UniqueSRRThread
{
public:
    FileWorkerThread(const QOString& fileName, const TaskAddress& reportServer);
    ~FileWorkerThread() override;

protected:
    DWORD Body() override;

private:
    QOString fileName_;
    TaskAddress reportServer_;
};

// "SocketWorkerThread": asks the report server for buffers and sends each whole
// buffer to the listener at host and port.
class SocketWorkerThread : public UniqueSRRThread
{
public:
    SocketWorkerThread(const QOString& host, uint16_t port, const TaskAddress& reportServer);
    ~SocketWorkerThread() override;

protected:
    DWORD Body() override;

private:
    QOString host_;
    uint16_t port_;
    TaskAddress reportServer_;
};

// "ReportServer": receives the groups' reports and the console's file and socket
// requests, and feeds the workers.
class ReportServerThread : public SRRThread
{
public:
    static constexpr const char* kTaskName = "ReportServer";

    // With fileGiven the file worker starts on debugFileName when the thread starts.
    ReportServerThread(const QOString& applicationName, const QOString& debugFileName, bool fileGiven);
    ~ReportServerThread() override;

protected:
    DWORD Body() override;

private:
    void Serve(const TaskAddress& sender, const DbgBaseMsg& message);
    void handle_report(const TaskAddress& sender, const DbgBaseMsg& message);
    void handle_file_worker(const TaskAddress& sender);
    void handle_socket_worker(const TaskAddress& sender);
    void handle_new_file(const TaskAddress& sender, const DbgBaseMsg& message);
    void handle_new_socket(const TaskAddress& sender, const DbgBaseMsg& message);
    // Answers a waiting worker with a buffer when there is one.
    void ServeWorker(WorkerInfo& worker, ReportBuffer& buffer);
    void StartFileWorker();
    void StartSocketWorker();
    QOString StatusText(const WorkerInfo& worker, const QOString& target) const;
    // 0 delivered, 3 the receiver no longer waits.
    int Answer(const TaskAddress& to, const DbgBaseMsg& answer);

    TaskAddress me_{};
    QOString applicationName_;
    QOString debugFileName_;
    FileWorkerInfo fileWorker_;
    ReportBuffer fileBuffer_;
    QOString socketHost_ = "n/a";
    uint16_t socketPort_ = 0;
    SocketWorkerInfo socketWorker_;
    ReportBuffer socketBuffer_;
};

} // namespace QODL
