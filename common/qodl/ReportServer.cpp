/*
 * Moves debug reports from the sending tasks to a file and a network listener through a pull
 * protocol. Each worker thread asks the report server for a buffer and stays blocked in that
 * request until the server has records for it, so a request may be answered much later, when a
 * report arrives. The buffer itself stays in a process-wide token table and only its token is
 * sent. The worker records and report buffers carry no lock because the server's own thread alone
 * uses them once it runs; the token table is shared between threads and has a mutex.
 */
#include "qodl/ReportServer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "messaging/Channel.h"
#include "messaging/ChannelAddress.h"
#include "qodl/ConsolePolicy.h"
#include "qodl/DbgBaseMsg.h"
#include "qodl/qodl.h"
#include "tools/utils/Environment.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/VantoroDirectories.h"

namespace QODL
{

namespace
{

// A worker that does not end on its stop within this time is left to end on its own.
constexpr DWORD kWorkerStopWait = 2000;
constexpr uint32_t kRecordSpace = kReportBufferSize - 1; // room for the closing zero
constexpr uint8_t kRecordEnd = 2;

// Unix seconds and the milliseconds of that second, on the platform's clock.
void CurrentTime(uint64_t& seconds, uint32_t& milliseconds)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts ticks of 100 ns from 1601, so the constant below shifts the count to 1970;
    // an earlier clock gives 0. For example, 15,000,000 ticks after 1970 become 1 second and 1500
    // % 1000 = 500 milliseconds.
    const uint64_t fileTime = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr uint64_t kUnixEpoch = 116444736000000000ull;
    const uint64_t sinceEpoch = fileTime > kUnixEpoch ? fileTime - kUnixEpoch : 0;
    seconds = sinceEpoch / 10000000ull;
    milliseconds = static_cast<uint32_t>((sinceEpoch / 10000ull) % 1000ull);
}

// The buffers between hand-out and take-back, keyed by token. The lock covers both the map and the
// next token, since the server puts buffers in and the workers take them out on other threads.
struct HandedOut
{
    std::mutex lock;
    std::unordered_map<uint32_t, std::unique_ptr<char[]>> buffers;
    uint32_t next = 1;
};

HandedOut& HandedOutTable()
{
    // Never destroyed: workers may hand buffers back while the process ends.
    static HandedOut* const table = new HandedOut();
    return *table;
}

// Receives the next message of the calling thread's mailbox into buffer, which grows
// to fit; its length comes back.
uint32_t ReceiveMessage(const TaskAddress& me, TaskAddress& sender, std::vector<uint8_t>& buffer)
{
    // Only a complete message leaves this loop normally; any other result leads to another
    // receive, and an exception such as QOShutdown passes through to the caller.
    for (;;) {
        SRRMessage message;
        message.capacity = static_cast<uint32_t>(buffer.size());
        message.data = buffer.data();
        const int result = SRR::LocalReceive(me, sender, message, SRR::Infinite);
        if (result == SRR::TooLong) {
            // The buffer belongs to the caller and keeps its new size, so later messages up to
            // this length need no second attempt.
            buffer.resize(message.length);
            continue;
        }
        if (result == SRR::Done) {
            return message.length;
        }
    }
}

// Sends the request and waits for its reply; null when the reply is no message.
std::unique_ptr<DbgBaseMsg> SendAndWait(const TaskAddress& me, const TaskAddress& target, const DbgBaseMsg& request)
{
    SRRMessage out;
    // The message struct takes a non-const pointer for both directions; the request is only meant
    // to be read here.
    out.data = const_cast<uint8_t*>(request.Bytes());
    out.length = out.capacity = request.Length();
    std::vector<uint8_t> buffer(1024);
    SRRMessage reply;
    reply.capacity = static_cast<uint32_t>(buffer.size());
    reply.data = buffer.data();
    int result = SRR::LocalSend(me, target, out, reply);
    if (result == SRR::TooLong) {
        // The exchange has already taken place, so the request is not sent again: only the reply
        // is fetched, into a buffer of the reported length. The data pointer must be set anew
        // because the resize may move the storage.
        buffer.resize(reply.length);
        reply.capacity = reply.length;
        reply.data = buffer.data();
        result = SRR::LocalGetReply(me, reply);
    }
    if (result != SRR::Done) {
        return nullptr;
    }
    return DbgBaseMsg::Parse(buffer.data(), reply.length);
}

// The buffer a BufferPtrResp names, now the caller's; null for any other answer.
std::unique_ptr<char[]> AskForBuffer(const TaskAddress& me, const TaskAddress& reportServer, uint8_t senderClass)
{
    // Blocks for as long as the report server has nothing for this worker. Null also covers a
    // failed exchange and a token no longer in the table, and the workers answer it by asking
    // again.
    const WorkRqstMsg request(senderClass);
    const std::unique_ptr<DbgBaseMsg> answer = SendAndWait(me, reportServer, request);
    if (!answer || answer->Kind() != BufferPtrResp) {
        return nullptr;
    }
    return TakeHandedOutBuffer(answer->BufferToken());
}

void WriteAll(HANDLE file, const char* bytes, size_t length)
{
    // WriteFile may accept fewer bytes than offered, so the rest is offered again from where it
    // stopped. Each request is capped at 1 GiB so that the size_t length fits the DWORD parameter.
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(file, bytes, static_cast<DWORD>(std::min<size_t>(length, 1u << 30)), &written, nullptr)) {
            throw CERRORXmsg(CErrorFromW32(GetLastError()));
        }
        bytes += written;
        length -= written;
    }
}

// Closes the file on every way out of the worker's body, including exceptions. It cannot be
// copied, as two owners would close the same handle twice; INVALID_HANDLE_VALUE is accepted and
// left alone.
class FileHandle
{
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle()
    {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_;
};

} // namespace

// ---- handed-out buffers ----

uint32_t HandOutReportBuffer(std::unique_ptr<char[]> buffer)
{
    // Tokens count upwards and skip 0 and those still in the table. After 4294967295 the counter
    // wraps to 0 and the search moves on to 1, or to the next number that is free.
    HandedOut& table = HandedOutTable();
    std::lock_guard<std::mutex> guard(table.lock);
    uint32_t token = table.next;
    while (token == 0 || table.buffers.count(token) != 0) {
        ++token;
    }
    table.next = token + 1;
    table.buffers.emplace(token, std::move(buffer));
    return token;
}

std::unique_ptr<char[]> TakeHandedOutBuffer(uint32_t token)
{
    HandedOut& table = HandedOutTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.buffers.find(token);
    if (found == table.buffers.end()) {
        return nullptr;
    }
    // The entry goes together with the buffer, so a token works once: a second take finds nothing
    // and returns null, and two holders can never free the same buffer.
    std::unique_ptr<char[]> buffer = std::move(found->second);
    table.buffers.erase(found);
    return buffer;
}

size_t HandedOutBufferCount()
{
    HandedOut& table = HandedOutTable();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.buffers.size();
}

// ---- report buffers ----

ReportBuffer::ReportBuffer(const QOString& applicationName)
    : applicationName_(applicationName), current_(new char[kReportBufferSize]())
{
    // Measures a sample prefix to estimate the size of later ones. "1700000000 123 App " has 19
    // characters, which gives 20. The extra byte is needed because the milliseconds are written
    // without leading zeros and can be longer in a later record than in this sample.
    uint64_t seconds;
    uint32_t milliseconds;
    CurrentTime(seconds, milliseconds);
    std::ostringstream prefix;
    prefix << seconds << " " << milliseconds << " " << applicationName_ << " ";
    prefixLength_ = static_cast<uint32_t>(prefix.str().size()) + 1;
}

void ReportBuffer::AppendRecord(const QOString& key, const QOString& text)
{
    empty_ = false;
    // The 2 stands for the blank after the key and the end byte. With a prefix length of 20 and a
    // key of 3 bytes the overhead is 25 and the largest piece 8181 - 1 - 25 = 8155, so a text of
    // 10000 bytes becomes records of 8155 and 1845 bytes. When the key leaves no room, a piece of
    // 1 keeps the loop moving forward.
    const uint64_t overhead = uint64_t{prefixLength_} + key.Length() + 2;
    // The largest text whose record still fits an empty buffer; longer texts go in
    // pieces, each a record of its own.
    const uint64_t largestPiece = overhead < kRecordSpace - 1 ? kRecordSpace - 1 - overhead : 1;
    const char* bytes = text.Data();
    uint64_t left = text.Length();
    // The body runs at least once, so an empty text still gives a record.
    do {
        const uint64_t piece = std::min(left, largestPiece);
        // A tie also counts as full. This spare byte and the one in the prefix length together
        // cover milliseconds that grow from one digit to three. An unused buffer is never queued,
        // since closing it would gain no room.
        if (kRecordSpace - used_ <= overhead + piece && used_ > 0) {
            QueueFull(CloseCurrent());
        }
        WriteRecord(key, bytes, static_cast<uint32_t>(piece));
        bytes += piece;
        left -= piece;
    } while (left > 0);
}

void ReportBuffer::WriteRecord(const QOString& key, const char* text, uint32_t length)
{
    // Each piece takes its own time, so the parts of a split text may carry different stamps. The
    // layout must stay in step with the prefix measured in the constructor and the overhead in
    // AppendRecord, which decide beforehand whether the record fits.
    uint64_t seconds;
    uint32_t milliseconds;
    CurrentTime(seconds, milliseconds);
    char number[24];
    auto end = std::to_chars(number, number + sizeof number, seconds).ptr;
    Write(number, static_cast<size_t>(end - number));
    Write(" ", 1);
    end = std::to_chars(number, number + sizeof number, milliseconds).ptr;
    Write(number, static_cast<size_t>(end - number));
    Write(" ", 1);
    Write(applicationName_.Data(), applicationName_.Length());
    Write(" ", 1);
    Write(key.Data(), key.Length());
    Write(" ", 1);
    Write(text, length);
    const char recordEnd = static_cast<char>(kRecordEnd);
    Write(&recordEnd, 1);
}

void ReportBuffer::Write(const char* bytes, size_t length)
{
    // Never past the place of the closing zero, whatever the sizes were taken as.
    const size_t n = std::min<size_t>(length, kRecordSpace - used_);
    std::memcpy(current_.get() + used_, bytes, n);
    used_ += static_cast<uint32_t>(n);
}

std::unique_ptr<char[]> ReportBuffer::CloseCurrent()
{
    // Write keeps used_ at 8181 or less, so the zero byte lands at the latest on the last of the
    // 8182 bytes. empty_ is left to the callers: AppendRecord writes a record straight afterwards,
    // while TakeBuffer has to set it.
    current_[used_] = 0;
    std::unique_ptr<char[]> closed = std::move(current_);
    // Zero-filled, so that what a worker sends beyond the records reveals nothing.
    current_.reset(new char[kReportBufferSize]());
    used_ = 0;
    return closed;
}

void ReportBuffer::QueueFull(std::unique_ptr<char[]> buffer)
{
    // Bounds the memory when a worker is slow or has ended: at most 11 buffers of 8182 bytes,
    // 90002 bytes in all, wait here. The price is the loss of the oldest records.
    if (queue_.size() >= kMaxQueuedBuffers) {
        queue_.pop_front();
    }
    queue_.push_back(std::move(buffer));
}

std::unique_ptr<char[]> ReportBuffer::TakeBuffer()
{
    // Queued buffers go first so that records leave in the order they came. The current buffer is
    // then untouched and empty_ keeps its value. Without any records the result is a buffer of
    // zeros, which is why ServeWorker checks HasWork first.
    if (!queue_.empty()) {
        std::unique_ptr<char[]> oldest = std::move(queue_.front());
        queue_.pop_front();
        return oldest;
    }
    std::unique_ptr<char[]> closed = CloseCurrent();
    empty_ = true;
    return closed;
}

// ---- worker records ----

WorkerInfo::~WorkerInfo()
{
    DeleteWorker();
}

bool WorkerInfo::IsWaiting() const
{
    return waiting_;
}

bool WorkerInfo::IsRunning() const
{
    return running_;
}

void WorkerInfo::SetWaiting(bool waiting)
{
    waiting_ = waiting;
}

void WorkerInfo::SetRunning(bool running)
{
    running_ = running;
}

bool WorkerInfo::HasExited() const
{
    // Without a worker the answer is false, so a worker that was stopped or never started is not
    // shown as failed. Otherwise a wait of 0 ms only polls the thread, and a wait that fails
    // counts as ended.
    if (thread_.IsNull()) {
        return false;
    }
    try {
        return thread_->Wait(0);
    } catch (const QOXmsg&) {
        return true;
    }
}

QOString WorkerInfo::ExitMessage() const
{
    if (thread_.IsNull()) {
        return "No exit message";
    }
    return thread_->ExitMessage();
}

void WorkerInfo::StartWorker(IRefPtr<UniqueSRRThread> thread)
{
    // DeleteWorker clears the running flag, so the flag can only be set after it. The server's own
    // thread runs this and serves no message meanwhile; the new worker's first request therefore
    // stays in the mailbox until address_ is known and can be matched against it.
    DeleteWorker();
    running_ = true;
    thread_ = thread;
    thread_->Start();
    try {
        address_ = SRR::LookupTask(*thread_);
    } catch (const SRRExc&) {
        // It already ended (its mailbox is gone); the status shows how.
    }
}

void WorkerInfo::DeleteWorker()
{
    // The record is cleared before the wait, so from here on it shows no waiting worker and no
    // address, even if the thread takes the full 2 seconds or outlives them. Calling this without
    // a worker does no harm, which lets the destructor and StartWorker call it unconditionally.
    waiting_ = false;
    running_ = false;
    IRefPtr<UniqueSRRThread> thread = std::move(thread_);
    address_ = TaskAddress{};
    if (thread.IsNull()) {
        return;
    }
    try {
        thread->SignalStop();
        thread->Wait(kWorkerStopWait);
    } catch (const QOXmsg&) {
        // The holder's release below still lets go of it.
    }
}

FileWorkerInfo::~FileWorkerInfo() = default;
SocketWorkerInfo::~SocketWorkerInfo() = default;

// ---- workers ----

FileWorkerThread::FileWorkerThread(const QOString& fileName, const TaskAddress& reportServer)
    : UniqueSRRThread("FileWorkerThread"), fileName_(fileName), reportServer_(reportServer)
{
}

FileWorkerThread::~FileWorkerThread() = default;

DWORD FileWorkerThread::Body()
{
    try {
        // One handle for the whole run: the name is looked up once, and a symlink in
        // its place is refused rather than followed.
        const FileHandle file(CreateFileA(fileName_.Data(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | QEL_FILE_FLAG_NO_SYMLINK, nullptr));
        if (file.Get() == INVALID_HANDLE_VALUE) {
            throw CERRORXmsg(CErrorFromW32(GetLastError()));
        }
        // Only disk files are accepted; a name that opens a console, a pipe or another device ends
        // the worker with this message.
        if (GetFileType(file.Get()) != FILE_TYPE_DISK) {
            throw QOXmsg("FileWorkerThread Error: bad file descriptor");
        }
        // Each run rewrites the file from its start.
        if (SetFilePointer(file.Get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
            !SetEndOfFile(file.Get())) {
            throw CERRORXmsg(CErrorFromW32(GetLastError()));
        }
        // Has to be asked on this thread, as it is the address of the calling task, to which the
        // server's replies go.
        const TaskAddress me = SRR::MyAddress();
        for (;;) {
            const std::unique_ptr<char[]> buffer = AskForBuffer(me, reportServer_, FromFileWorker);
            if (buffer) {
                // The records end at the first zero byte, and only they are written; the
                // zero-filled rest of the buffer stays out of the file. The length limit keeps the
                // search inside the buffer.
                WriteAll(file.Get(), buffer.get(), ::strnlen(buffer.get(), kReportBufferSize));
            }
        }
    } catch (const QOShutdown&) {
        // The thread's asked end, not a failure.
    } catch (const QOXmsg& e) {
        // The message outlives the body: the server reads it through WorkerInfo::ExitMessage and
        // shows it in the next status answer. The thread does not restart itself; that takes a new
        // start request.
        SetExitMessage(e.Text());
    } catch (...) {
        SetExitMessage("FileWorkerThread ERROR 4: unknown");
    }
    return 0;
}

SocketWorkerThread::SocketWorkerThread(const QOString& host, uint16_t port, const TaskAddress& reportServer)
    : UniqueSRRThread("SocketWorkerThread"), host_(host), port_(port), reportServer_(reportServer)
{
}

SocketWorkerThread::~SocketWorkerThread() = default;

DWORD SocketWorkerThread::Body()
{
    try {
        const ChannelAddress target = BuildChannelAddress(host_, port_);
        // The stop handles also end an exchange that hangs on the listener.
        const Win32::SyncVector stops = StopList();
        // One channel serves the whole run. The second stop handle is optional and passed as null
        // when the stop list holds just one.
        IPCChannel channel(target, stops[0]->GetHandle(), stops.Count() > 1 ? stops[1]->GetHandle() : nullptr);
        const TaskAddress me = SRR::MyAddress();
        for (;;) {
            const std::unique_ptr<char[]> buffer = AskForBuffer(me, reportServer_, FromSocketWorker);
            if (!buffer) {
                continue;
            }
            char* reply = nullptr;
            uint32_t replyLength = 0;
            // The full 8182 bytes are sent whatever the records fill, so the listener has to look
            // for the zero byte. The reply's content is not used, but its memory belongs to this
            // thread and is freed after each exchange.
            channel.SendData(buffer.get(), kReportBufferSize, reply, replyLength, SRR::Infinite);
            delete[] reply;
        }
    } catch (const QOShutdown&) {
        // The thread's asked end, not a failure.
    } catch (const QOXmsg& e) {
        SetExitMessage(e.Text());
    } catch (...) {
        SetExitMessage("SocketWorkerThread ERROR 2: unknown");
    }
    return 0;
}

// ---- report server ----

ReportServerThread::ReportServerThread(const QOString& applicationName, const QOString& debugFileName, bool fileGiven)
    : SRRThread(kTaskName), applicationName_(applicationName), debugFileName_(debugFileName),
      fileBuffer_(applicationName), socketBuffer_(applicationName)
{
    // Only notes the wish. The thread is started in Body, because the worker needs the server's
    // mailbox address, which is known only once the server thread runs.
    fileWorker_.SetRunning(fileGiven);
}

ReportServerThread::~ReportServerThread() = default;

DWORD ReportServerThread::Body()
{
    me_ = SRR::MyAddress();
    if (fileWorker_.IsRunning()) {
        try {
            StartFileWorker();
        } catch (const QOShutdown&) {
            return 0;
        } catch (const QOXmsg& e) {
            // The debug log's own failures go to standard error, here and in this file's other
            // handlers: it cannot report itself.
            std::cerr << "QODL: ReportServer ERROR 1:" << e.Text() << std::endl;
        }
    }
    // Shared by all receives and grown by ReceiveMessage when needed, so it keeps the size of the
    // largest message so far.
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        try {
            TaskAddress sender{};
            const uint32_t length = ReceiveMessage(me_, sender, buffer);
            const std::unique_ptr<DbgBaseMsg> message = DbgBaseMsg::Parse(buffer.data(), length);
            if (message) {
                Serve(sender, *message);
            }
        } catch (const QOShutdown&) {
            // The only way out of the loop. Other exceptions are printed and the next message is
            // served, so one bad request does not end the logging.
            break;
        } catch (const QOXmsg& e) {
            std::cerr << "QODL: ReportServer ERROR 1:" << e.Text() << std::endl;
        } catch (...) {
            std::cerr << "QODL: ReportServer ERROR 2: Unknown" << std::endl;
        }
    }
    // Both workers are stopped while this thread still exists, since they send their requests to
    // its mailbox.
    socketWorker_.DeleteWorker();
    fileWorker_.DeleteWorker();
    return 0;
}

void ReportServerThread::Serve(const TaskAddress& sender, const DbgBaseMsg& message)
{
    switch (message.Kind()) {
    case ReportRqst:
        handle_report(sender, message);
        break;
    case WorkRqst:
        // Both workers send the same kind of request; the sender class inside it tells which
        // buffer is wanted. The handler then compares the address as well.
        if (message.Sender() == FromFileWorker) {
            handle_file_worker(sender);
        } else if (message.Sender() == FromSocketWorker) {
            handle_socket_worker(sender);
        }
        break;
    case NewFileRqst:
        handle_new_file(sender, message);
        break;
    case NewSocketRqst:
        handle_new_socket(sender, message);
        break;
    default:
        break;
    }
}

int ReportServerThread::Answer(const TaskAddress& to, const DbgBaseMsg& answer)
{
    SRRMessage reply;
    reply.data = const_cast<uint8_t*>(answer.Bytes());
    reply.length = reply.capacity = answer.Length();
    return SRR::LocalReply(me_, to, reply);
}

void ReportServerThread::handle_report(const TaskAddress& sender, const DbgBaseMsg& message)
{
    try {
        const QOString key = message.Key();
        const QOString text = message.Text();
        // Records are kept only for a worker that is switched on. The flag tells the wish, not the
        // thread's state: after a worker has ended by itself, records go on collecting up to the
        // queue limit until it is stopped or replaced.
        if (fileWorker_.IsRunning()) {
            fileBuffer_.AppendRecord(key, text);
        }
        if (socketWorker_.IsRunning()) {
            socketBuffer_.AppendRecord(key, text);
        }
        // The reporting task is released as soon as its text is stored, before any worker is
        // served, so it does not wait for the hand-over.
        Answer(sender, NullRespMsg());
        ServeWorker(socketWorker_, socketBuffer_);
        ServeWorker(fileWorker_, fileBuffer_);
    } catch (const QOShutdown&) {
        throw;
    } catch (const QOXmsg& e) {
        std::cerr << "ReportServer handle_report ERROR 1:" << e.Text() << std::endl;
    }
}

void ReportServerThread::ServeWorker(WorkerInfo& worker, ReportBuffer& buffer)
{
    // Called from both sides, when a report arrives and when a worker asks; whichever comes second
    // finds both conditions met and causes the answer.
    if (!worker.IsWaiting() || !buffer.HasWork()) {
        return;
    }
    // One request gets one answer. The flag is cleared before the attempt, so a worker that could
    // not be reached is not tried again until it asks anew.
    worker.SetWaiting(false);
    const uint32_t token = HandOutReportBuffer(buffer.TakeBuffer());
    int delivered = SRR::NotWaiting;
    try {
        delivered = Answer(worker.Address(), BufferPtrRespMsg(token));
    } catch (...) {
        // The token never reached the worker, so nobody else would take the buffer out of the
        // table. Dropping the returned pointer frees it, and the records in it are lost.
        TakeHandedOutBuffer(token);
        throw;
    }
    if (delivered != SRR::Done) {
        TakeHandedOutBuffer(token);
    }
}

void ReportServerThread::handle_file_worker(const TaskAddress& sender)
{
    try {
        // A request left over from a worker that was replaced is not served.
        if (!fileWorker_.HasWorker() || !(sender == fileWorker_.Address())) {
            return;
        }
        // With nothing to send there is no answer at all: the worker stays blocked in its request
        // and handle_report serves it later.
        fileWorker_.SetWaiting(true);
        ServeWorker(fileWorker_, fileBuffer_);
    } catch (const QOShutdown&) {
        throw;
    } catch (const QOXmsg& e) {
        std::cerr << "ReportServer handle_file_worker ERROR 2: " << e.Text() << std::endl;
    }
}

void ReportServerThread::handle_socket_worker(const TaskAddress& sender)
{
    try {
        if (!socketWorker_.HasWorker() || !(sender == socketWorker_.Address())) {
            return;
        }
        socketWorker_.SetWaiting(true);
        ServeWorker(socketWorker_, socketBuffer_);
    } catch (const QOShutdown&) {
        throw;
    } catch (const QOXmsg& e) {
        std::cerr << "ReportServer handle_socket_worker ERROR 2: " << e.Text() << std::endl;
    }
}

void ReportServerThread::StartFileWorker()
{
    fileWorker_.SetRunning(true);
    // A worker already running is stopped first, and the new one empties the file. fileBuffer_ is
    // not cleared on a stop or restart, so records not yet taken go to the new worker.
    fileWorker_.StartWorker(new FileWorkerThread(debugFileName_, me_));
}

void ReportServerThread::StartSocketWorker()
{
    socketWorker_.SetRunning(true);
    socketWorker_.StartWorker(new SocketWorkerThread(socketHost_, socketPort_, me_));
}

QOString ReportServerThread::StatusText(const WorkerInfo& worker, const QOString& target) const
{
    // Gives, for example, "Logging Status:Off: n/a:0" for a socket never set up. A worker that
    // failed by itself still reads "On: ", followed by the error state and its exit message.
    QOString text = QOString("Logging Status:") + (worker.IsRunning() ? "On: " : "Off: ") + target;
    if (worker.HasExited()) {
        text += " ERROR State: \n";
        text += worker.ExitMessage();
    }
    return text;
}

void ReportServerThread::handle_new_file(const TaskAddress& sender, const DbgBaseMsg& message)
{
    try {
        const uint8_t action = message.ActionCode();
        if (action == ActionStart) {
            const QOString name = message.FileName();
            if (!name.IsEmpty()) {
                // The console names files only directly in the debug directory.
                QOString path;
                try {
                    path = ConsoleDebugFilePath(name, VantoroDirectories::Instance().GetDirectoryC());
                } catch (const QOXmsg&) {
                    // A name outside the debug directory: refused below.
                }
                if (path.IsEmpty()) {
                    Answer(sender, ErrorRespMsg(QOString("Invalid Debug Filename: ") + name));
                    return;
                }
                // Reached only with an accepted path, so a refused name leaves the former file and
                // its worker as they were. A start without a name uses the file set last.
                debugFileName_ = path;
            }
            try {
                StartFileWorker();
            } catch (const QOShutdown&) {
                throw;
            } catch (const QOXmsg& e) {
                // The status answer below still goes out, so the console is not left waiting.
                std::cerr << "ReportServer handle_new_file ERROR 1:" << e.Text() << std::endl;
            }
        } else if (action == ActionStop) {
            fileWorker_.DeleteWorker();
        }
        // An action other than start or stop changes nothing and simply gets the status. The file
        // is opened on the worker's thread, so a failure to open it may show only in a later
        // status.
        Answer(sender, CommandRespMsg(StatusText(fileWorker_, debugFileName_)));
    } catch (const QOShutdown&) {
        throw;
    } catch (const QOXmsg& e) {
        std::cerr << "ReportServer handle_new_file ERROR 1:" << e.Text() << std::endl;
    }
}

void ReportServerThread::handle_new_socket(const TaskAddress& sender, const DbgBaseMsg& message)
{
    try {
        const uint8_t action = message.ActionCode();
        if (action == ActionStart) {
            const QOString host = message.HostName();
            if (!host.IsEmpty()) {
                // Checked before anything is stored: a refused host changes neither the target nor
                // the running worker.
                if (!IsAllowedDebugHost(host)) {
                    Answer(sender, ErrorRespMsg(QOString("Debug output to host not allowed: ") + host));
                    return;
                }
                socketHost_ = host;
            }
            // Host and port are taken separately, and an empty host or port 0 keeps the former
            // value. After "hostA" and 5000, a start with only port 6000 goes to hostA:6000.
            if (message.Port() != 0) {
                socketPort_ = message.Port();
            }
            try {
                StartSocketWorker();
            } catch (const QOShutdown&) {
                throw;
            } catch (const QOXmsg& e) {
                std::cerr << "ReportServer handle_new_socket ERROR 1:" << e.Text() << std::endl;
            }
        } else if (action == ActionStop) {
            socketWorker_.DeleteWorker();
        }
        const QOString target = socketHost_ + ":" + std::to_string(socketPort_).c_str();
        Answer(sender, CommandRespMsg(StatusText(socketWorker_, target)));
    } catch (const QOShutdown&) {
        throw;
    } catch (const QOXmsg& e) {
        std::cerr << "ReportServer handle_new_socket ERROR 1:" << e.Text() << std::endl;
    }
}

} // namespace QODL
