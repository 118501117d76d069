// The pipe channel: frames, the shared send and receive, and the server end.
#include "messaging/IPCPipe.h"
#include "messaging/SocketMgr.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Carries length-prefixed frames over overlapped named-pipe handles and manages the server's pipe
// instances. Sending builds a frame and writes it until every byte has gone; receiving reads the
// header, checks signature and length, then collects the payload under the same time-out. Waits
// that can be stopped list the stop objects first and the operation's event last, so the index
// tells a stop from a completion. Windows errors in transfers go through one mapping function, and
// a failed transfer closes the pipe first. A server object connects one client at a time and can
// create further instances of the same pipe for other clients.
IPCPipeExc::~IPCPipeExc() = default;
IPCPipeNotConnectedExc::~IPCPipeNotConnectedExc() = default;
IPCPipeBrokenExc::~IPCPipeBrokenExc() = default;
IPCPipeNotAvailExc::~IPCPipeNotAvailExc() = default;
IPCPipeBusyExc::~IPCPipeBusyExc() = default;
IPCPipeShutdownExc::~IPCPipeShutdownExc() = default;

namespace
{

constexpr char kMagic[4] = {'I', 'P', 'C', 'P'};
// A payload is collected in pieces of this size, so a length the peer never backs
// costs no more memory than what it sent.
constexpr uint32_t kCollectStep = 64 * 1024;
// One write call moves at most this much.
constexpr size_t kWritePiece = 0x40000000;

// The caller's stop objects, then the operation's event.
Win32::SyncVector WaitSet(const Win32::SyncVector* stops, Win32::Sync* event)
{
    Win32::SyncVector set;
    if (stops != nullptr) {
        set = *stops;
    }
    set.Append(event);
    return set;
}

size_t StopCount(const Win32::SyncVector* stops)
{
    return stops != nullptr ? stops->Count() : 0;
}

// Counts from a start the caller fixed, so successive waits share one allowance: with a time-out
// of 1000 ms and 300 ms already gone, 700 are left. A spent time-out gives 0, which still lets the
// next wait notice something already signalled.
DWORD Remaining(DWORD timeout, ULONGLONG start)
{
    if (timeout == INFINITE) {
        return INFINITE;
    }
    ULONGLONG elapsed = GetTickCount64() - start;
    return elapsed >= timeout ? 0 : DWORD(timeout - elapsed);
}

} // namespace

// Never returns, as every branch throws. Receive relies on this, since its last handler has no
// return value after the call. Codes without a case here are thrown on as the Win32::Exception
// they came as.
void ThrowPipeError(const Win32::Exception& e)
{
    switch (e.Code()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        throw IPCPipeNotAvailExc();
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
        throw IPCPipeExc(e.Text(), -6);
    case ERROR_UNEXP_NET_ERR:
    case ERROR_PIPE_NOT_CONNECTED:
        throw IPCPipeNotConnectedExc();
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        throw IPCPipeBrokenExc();
    case ERROR_PIPE_BUSY:
        throw IPCPipeBusyExc();
    case ERROR_IO_PENDING:
        throw IPCPipeExc("async request still pending", -1);
    default:
        throw e;
    }
}

// Bytes 0 to 3 hold the signature and bytes 8 to 11 the payload length, lowest byte first; the
// rest of the header stays zero. A count of 592 (0x250) is stored as 50 02 00 00. An empty payload
// gives a bare header, and its pointer is not read.
void BuildPipeFrame(const char* payload, uint32_t count, std::unique_ptr<char[]>& frame, size_t& frameSize)
{
    frameSize = size_t(count) + IPCPipe::kHeaderSize;
    frame = std::make_unique<char[]>(frameSize); // zero-filled
    std::memcpy(frame.get(), kMagic, sizeof kMagic);
    for (int i = 0; i < 4; ++i) {
        frame[8 + i] = char((count >> (8 * i)) & 0xFF);
    }
    if (count > 0) {
        std::memcpy(frame.get() + IPCPipe::kHeaderSize, payload, count);
    }
}

// ---------------------------------------------------------------------------------------

IPCPipe::~IPCPipe() = default;

void IPCPipe::Send(const char* bytes, uint32_t count)
{
    if (!IsConnected()) {
        throw IPCPipeBrokenExc("Attempting to send on invalid Pipe");
    }
    std::unique_ptr<char[]> frame;
    size_t frameSize = 0;
    try {
        BuildPipeFrame(bytes, count, frame, frameSize);
        Win32::NPipeIO* pipe = GetPipe();
        if (pipe == nullptr) {
            throw IPCPipeBrokenExc("Attempting to send on invalid Pipe");
        }
        Win32::Overlapped write;
        size_t sent = 0;
        // A write may move fewer bytes than asked, so the loop goes on from sent. Each write is
        // finished before the next begins, and the frame buffer therefore outlives every write
        // that uses it.
        while (sent < frameSize) {
            write.Reset();
            DWORD piece = DWORD(std::min(kWritePiece, frameSize - sent));
            pipe->WriteAsync(frame.get() + sent, piece, &write);
            DWORD n = 0;
            if (write.DoneAtOnce()) {
                n = write.Count();
            } else {
                write.Wait(INFINITE);
                n = write.GetResult(*pipe);
            }
            if (n == 0) {
                // Nothing moved and no error: the pipe is going away.
                throw Win32::Exception(ERROR_NO_DATA);
            }
            sent += n;
        }
    } catch (const IPCPipeExc&) {
        Close();
        throw;
    } catch (const Win32::Exception& e) {
        Close();
        ThrowPipeError(e);
    }
}

// Returns true only for a whole frame. A time-out returns false and also closes the pipe: part of
// a frame may already have been read, and a later call would take the middle of it for a header.
// The buffer is filled only once the payload is complete, and stays null for an empty frame.
bool IPCPipe::Receive(std::unique_ptr<char[]>& buffer, uint32_t& length, const Win32::SyncVector* stops, DWORD timeout,
                      uint32_t longest)
{
    buffer.reset();
    if (!IsConnected()) {
        throw IPCPipeBrokenExc("Attempting to recv on invalid Pipe");
    }
    try {
        // Header and payload under one time-out: the whole frame must be in within it.
        const ULONGLONG start = GetTickCount64();
        char header[kHeaderSize];
        uint32_t read = 0;
        if (!ReadUntil(header, kHeaderSize, read, stops, timeout, start)) {
            Close();
            return false;
        }
        if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
            throw IPCPipeExc("Received a message with invalid signature", 0);
        }
        uint32_t announced = 0;
        for (int i = 0; i < 4; ++i) {
            // The cast to unsigned char prevents sign extension: where char is signed, a byte of
            // 0x80 would otherwise become 0xFFFFFF80 and spoil the higher bytes of the length.
            announced |= uint32_t(static_cast<unsigned char>(header[8 + i])) << (8 * i);
        }
        // Tested before any payload memory is allocated, so an announced length over the limit
        // costs only the header.
        if (announced > longest) {
            throw IPCPipeExc("Received message exceeds maximum size.", 0);
        }
        length = announced;
        if (announced == 0) {
            return true;
        }
        // Small payloads go straight into their buffer; larger ones are collected in
        // steps and joined once whole.
        std::vector<std::unique_ptr<char[]>> steps;
        // A payload of 150000 bytes is read as pieces of 65536, 65536 and 18928, each allocated
        // only after the one before it has arrived in full.
        for (uint32_t at = 0; at < announced; at += kCollectStep) {
            const uint32_t size = std::min(kCollectStep, announced - at);
            steps.push_back(std::make_unique<char[]>(size));
            if (!ReadUntil(steps.back().get(), size, read, stops, timeout, start)) {
                Close();
                return false;
            }
        }
        if (steps.size() == 1) {
            buffer = std::move(steps.front());
        } else {
            auto whole = std::make_unique<char[]>(announced);
            for (size_t i = 0; i < steps.size(); ++i) {
                const size_t at = i * kCollectStep;
                std::memcpy(whole.get() + at, steps[i].get(), std::min<size_t>(kCollectStep, announced - at));
                // Each piece is released once copied, so the memory held shrinks while the pieces
                // are joined.
                steps[i].reset();
            }
            buffer = std::move(whole);
        }
        return true;
    } catch (const IPCPipeExc&) {
        Close();
        throw;
    } catch (const Win32::Exception& e) {
        Close();
        ThrowPipeError(e);
    }
}

// Starts its own clock, unlike Receive, which passes one start to all its reads.
bool IPCPipe::ReadExact(char* buffer, uint32_t count, uint32_t& read, const Win32::SyncVector* stops, DWORD timeout)
{
    return ReadUntil(buffer, count, read, stops, timeout, GetTickCount64());
}

// Reads exactly count bytes or does not return true. A time-out returns false, a stop throws
// IPCPipeShutdownExc, and in both cases read tells how many bytes earlier rounds had stored.
bool IPCPipe::ReadUntil(char* buffer, uint32_t count, uint32_t& read, const Win32::SyncVector* stops, DWORD timeout,
                        ULONGLONG start)
{
    read = 0;
    Win32::NPipeIO* pipe = GetPipe();
    if (pipe == nullptr) {
        throw IPCPipeBrokenExc("Attempting to recv on invalid Pipe");
    }
    Win32::Overlapped record;
    const Win32::SyncVector waits = WaitSet(stops, &record);
    const size_t eventIndex = StopCount(stops);
    while (read < count) {
        record.Reset();
        pipe->ReadAsync(buffer + read, count - read, &record);
        DWORD index = 0;
        const bool signalled = waits.Wait(&index, false, Remaining(timeout, start));
        // The read event follows the stops, so its index equals their number: with two stops,
        // index 2 means the read finished and 0 or 1 means a stop.
        if (!signalled || index != eventIndex) {
            // The read may still be pending: it must be over before its buffer and
            // record go, and a cancel only asks for that.
            CancelIoEx(pipe->GetHandle(), record.Record());
            DWORD ignored = 0;
            GetOverlappedResult(pipe->GetHandle(), record.Record(), &ignored, TRUE);
            if (signalled) {
                throw IPCPipeShutdownExc();
            }
            return false;
        }
        DWORD n = record.DoneAtOnce() ? record.Count() : record.GetResult(*pipe);
        if (n == 0) {
            // The other end closed: no more bytes will come.
            throw Win32::Exception(ERROR_BROKEN_PIPE);
        }
        read += n;
    }
    return true;
}

// ---------------------------------------------------------------------------------------

IPCClientPipe::IPCClientPipe(const QOString& fullName, const QOString& pipeName)
{
    // FILE_FLAG_OVERLAPPED is needed because all reads and writes on this handle are issued
    // asynchronously. The failure below is thrown unmapped, since ConnectWithRetry needs the plain
    // code to decide whether to try again.
    HANDLE h = CreateFileA(fullName.Data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw Win32::Exception();
    }
    io_ = new Win32::NPipeIO(h, pipeName, false, true);
}

// The instance exists as soon as the object does, so a client can attach before WaitConnect is
// first called.
IPCServerPipe::IPCServerPipe(const QOString& pipeName, DWORD bufferSize) : bufferSize_(bufferSize), pipeName_(pipeName)
{
    CreateInstance();
}

IPCServerPipe::IPCServerPipe(const IRefPtr<Win32::NPipeServerIO>& instance, const QOString& pipeName, DWORD bufferSize,
                             DWORD maxInstances, const IRefPtr<Win32::SecurityAttributes>& security)
    : instance_(instance), security_(security), maxInstances_(maxInstances), bufferSize_(bufferSize),
      pipeName_(pipeName)
{
}

IPCServerPipe::~IPCServerPipe()
{
    try {
        Close();
    } catch (const QOXmsg&) {
        // A destructor must not throw: a pipe that did not close cleanly is given up.
    }
}

void IPCServerPipe::CreateInstance()
{
    try {
        instance_ = new Win32::NPipeServerIO(pipeName_, bufferSize_, bufferSize_, 0, maxInstances_, security_.Get());
    } catch (const Win32::Exception& e) {
        ThrowPipeError(e);
    }
    connectPending_ = false;
}

// Can be called again after a time-out: the connect request stays outstanding, connectPending_
// remembers it, and the next call waits for the same request instead of issuing another. That is
// why overlapped_ is a member and not a local. A stop closes the instance, and a later call
// creates a new one.
bool IPCServerPipe::WaitConnect(const Win32::SyncVector* stops, DWORD timeout)
{
    if (!instance_) {
        CreateInstance();
    }
    // Only a client this object connected is ended. A client that attached to the
    // instance before this call is the one to take, not to drop.
    if (connected_) {
        Disconnect();
    }
    if (!connectPending_) {
        try {
            instance_->Connect(&overlapped_);
        } catch (const Win32::Exception& e) {
            Disconnect();
            ThrowPipeError(e);
        }
        connectPending_ = true;
    }
    const Win32::SyncVector waits = WaitSet(stops, &overlapped_);
    DWORD index = 0;
    if (!waits.Wait(&index, false, timeout)) {
        return false;
    }
    if (index != StopCount(stops)) {
        Close();
        throw IPCPipeShutdownExc();
    }
    // The request is over whatever its result. If GetResult throws, connected_ is still false and
    // the next call issues a new connect.
    connectPending_ = false;
    try {
        overlapped_.GetResult(*instance_);
    } catch (const Win32::Exception& e) {
        ThrowPipeError(e);
    }
    connected_ = true;
    return true;
}

// Ends the client but keeps the instance, so WaitConnect can take the next client on it; Close
// gives up the instance as well. The flags are cleared first and are right even if the call on the
// instance throws.
void IPCServerPipe::Disconnect()
{
    connected_ = false;
    connectPending_ = false;
    if (instance_) {
        instance_->Disconnect();
    }
}

void IPCServerPipe::Close()
{
    Disconnect();
    instance_.Reset();
}

// Creates another instance with this object's name, buffer size, instance limit and security, and
// leaves next untouched unless it succeeds. Only ERROR_PIPE_BUSY, the sign that the instance limit
// is reached, is retried.
bool IPCServerPipe::NextInstance(std::unique_ptr<IPCServerPipe>& next, const Win32::SyncVector* stops, DWORD timeout)
{
    if (!instance_) {
        CreateInstance();
    }
    ULONGLONG elapsed = 0;
    // Time is counted in pauses, not by the clock, and the test includes equality: a time-out of 0
    // gives one try, and one of twice kRetryMs gives three. With INFINITE, elapsed stays 0 and
    // only success, a stop or another error ends the loop.
    while (elapsed <= timeout) {
        try {
            IRefPtr<Win32::NPipeServerIO> instance = instance_->NewInstance();
            next.reset(new IPCServerPipe(instance, pipeName_, bufferSize_, maxInstances_, security_));
            return true;
        } catch (const Win32::Exception& e) {
            if (e.Code() != ERROR_PIPE_BUSY) {
                ThrowPipeError(e);
            }
        }
        // Windows cannot wait on an empty set of objects, so without stops the pause is a plain
        // Sleep. The count is also 0 for a null pointer, which keeps the call below from using
        // one.
        if (StopCount(stops) > 0) {
            DWORD index = 0;
            if (stops->Wait(&index, false, kRetryMs)) {
                throw IPCPipeShutdownExc();
            }
        } else {
            Sleep(kRetryMs);
        }
        if (timeout != INFINITE) {
            elapsed += kRetryMs;
        }
    }
    return false;
}
