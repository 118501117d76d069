// Windows I/O wrappers: overlapped records, pipe and socket handles.
#include "tools/utils/Win32IO.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Win32
{

namespace
{

constexpr DWORD kGracefulShutdown = 10101;
constexpr DWORD kSocketReadLimit = 1024;

std::mutex& SocketsLock()
{
    // A function-local static is built at its first use, so the lock is ready even for code that
    // runs during static initialisation.
    static std::mutex lock;
    return lock;
}

// A plain pointer that holds no count: it lets Instance find the current start-up object without
// keeping it alive. It is read and written only under SocketsLock.
WinSockData* g_sockets = nullptr;

} // namespace

SecurityDescriptor::SecurityDescriptor()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    auto* acl = reinterpret_cast<PACL>(acl_);
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &users_)) {
        throw Exception();
    }
    // The access entry receives a copy of the SID, but the descriptor stores just a pointer to the
    // list, so acl_ has to live as long as descriptor_.
    if (!InitializeAcl(acl, sizeof acl_, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, users_) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
        // The code is saved before FreeSid can change the thread's last error. The SID is freed
        // here because the destructor does not run for a constructor that throws.
        DWORD code = GetLastError();
        FreeSid(users_);
        throw Exception(code);
    }
}

SecurityDescriptor::~SecurityDescriptor()
{
    FreeSid(users_);
}

SecurityAttributes::SecurityAttributes()
{
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

SecurityAttributes::~SecurityAttributes() = default;

// With manual reset the event stays signalled after a wait, so a caller can wait on it first and
// GetResult, which waits on the same event, still returns.
Overlapped::Overlapped() : Event(ManualReset)
{
    std::memset(&record_, 0, sizeof record_);
    record_.hEvent = handle_;
}

Overlapped::~Overlapped() = default;

void Overlapped::ClearFlags()
{
    doneAtOnce_ = false;
    count_ = 0;
    error_ = false;
    errorCode_ = 0;
}

void Overlapped::SetDoneAtOnce(DWORD count)
{
    doneAtOnce_ = true;
    count_ = count;
}

void Overlapped::SetError(DWORD code)
{
    error_ = true;
    errorCode_ = code;
}

DWORD Overlapped::GetResult(IO& io)
{
    // An operation that finished at once left its count here: if ReadAsync got 12 bytes
    // immediately, this returns 12 without asking the system. A recorded error is raised next;
    // only an operation with neither mark is waited for, however long it takes.
    if (doneAtOnce_) {
        return count_;
    }
    if (error_) {
        throw Exception(errorCode_);
    }
    DWORD count = 0;
    if (!GetOverlappedResult(io.GetHandle(), &record_, &count, TRUE)) {
        throw Exception();
    }
    return count;
}

IO::IO(HANDLE handle, bool overlapped) : Handle(handle), overlapped_(overlapped)
{
}

IO::~IO() = default;

// Returns the count when the read finishes at once and 0 when it is pending; the count then comes
// from the record's GetResult. The buffer and the record must stay valid until the operation has
// ended. On a handle not opened as overlapped the record is ignored and left untouched, and the
// call blocks.
DWORD IO::ReadAsync(void* buffer, DWORD length, Overlapped* record)
{
    Overlapped* used = overlapped_ ? record : nullptr;
    if (used != nullptr) {
        used->ClearFlags();
    }
    DWORD count = 0;
    if (ReadFile(handle_, buffer, length, &count, used ? used->Record() : nullptr)) {
        if (used != nullptr) {
            used->SetDoneAtOnce(count);
            // Signalled here as well, so that a caller who waits on the event without looking at
            // the return value goes on at once.
            used->Set();
        }
        return count;
    }
    DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) {
        return 0;
    }
    throw Exception(code);
}

DWORD IO::Read(void* buffer, DWORD length)
{
    DWORD count = 0;
    if (!ReadFile(handle_, buffer, length, &count, nullptr)) {
        throw Exception();
    }
    return count;
}

// Follows the same course as ReadAsync: while the write is pending, the system still reads from
// the buffer, so it must be neither changed nor freed.
DWORD IO::WriteAsync(const void* buffer, DWORD length, Overlapped* record)
{
    Overlapped* used = overlapped_ ? record : nullptr;
    if (used != nullptr) {
        used->ClearFlags();
    }
    DWORD count = 0;
    if (WriteFile(handle_, buffer, length, &count, used ? used->Record() : nullptr)) {
        if (used != nullptr) {
            used->SetDoneAtOnce(count);
            used->Set();
        }
        return count;
    }
    DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) {
        return 0;
    }
    throw Exception(code);
}

DWORD IO::Write(const void* buffer, DWORD length)
{
    DWORD count = 0;
    if (!WriteFile(handle_, buffer, length, &count, nullptr)) {
        throw Exception();
    }
    return count;
}

NPipeIO::NPipeIO(HANDLE handle, const QOString& name, bool messageMode, bool overlapped)
    : IO(handle, overlapped), messageMode_(messageMode), name_(name)
{
}

NPipeIO::~NPipeIO() = default;

namespace
{

HANDLE CreateInstance(const QOString& name, DWORD inSize, DWORD outSize, int messageMode, DWORD maxInstances,
                      SecurityAttributes& security)
{
    DWORD mode = messageMode > 0 ? (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE) : (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE);
    // The system takes the outgoing size before the incoming one, the reverse of this function's
    // parameters. The server name "." puts the pipe on this machine.
    HANDLE h = CreateNamedPipeA(PipeName(".", name).Data(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, mode | PIPE_WAIT,
                                maxInstances, outSize, inSize, INFINITE, security.Attributes());
    if (h == INVALID_HANDLE_VALUE) {
        throw Exception();
    }
    return h;
}

} // namespace

NPipeServerIO::NPipeServerIO(const QOString& pipeName, DWORD inBufferSize, DWORD outBufferSize, int messageMode,
                             DWORD maxInstances, SecurityAttributes* attributes)
    : NPipeIO(INVALID_HANDLE_VALUE, pipeName, messageMode > 0, true), ownSecurity_(attributes == nullptr),
      security_(attributes != nullptr ? attributes : new SecurityAttributes), inBufferSize_(inBufferSize),
      outBufferSize_(outBufferSize), maxInstances_(maxInstances), messageModeArg_(messageMode)
{
    // The base starts with an invalid handle because the pipe can be created only once the
    // security attributes exist.
    handle_ = CreateInstance(pipeName, inBufferSize, outBufferSize, messageMode, maxInstances, *security_);
}

NPipeServerIO::~NPipeServerIO()
{
    if (!IsInvalid()) {
        // The flush waits until the client has read what was written; disconnecting first would
        // throw away the unread bytes.
        FlushFileBuffers(handle_);
        DisconnectNamedPipe(handle_);
    }
}

void NPipeServerIO::Connect(Overlapped* record)
{
    if (record != nullptr) {
        record->ClearFlags();
    }
    if (ConnectNamedPipe(handle_, record ? record->Record() : nullptr)) {
        if (record != nullptr) {
            record->SetDoneAtOnce(0);
            record->Set();
        }
        return;
    }
    DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING && record != nullptr) {
        return;
    }
    // A client that arrived between the creation of the pipe and this call is reported as a
    // failure with this code, although the connection stands. No completion will follow, so the
    // record is marked done and its event set here.
    if (code == ERROR_PIPE_CONNECTED) {
        if (record != nullptr) {
            record->SetDoneAtOnce(0);
            record->Set();
        }
        return;
    }
    throw Exception(code);
}

void NPipeServerIO::Disconnect()
{
    FlushFileBuffers(handle_);
    DisconnectNamedPipe(handle_);
}

IRefPtr<NPipeServerIO> NPipeServerIO::NewInstance()
{
    // Passes on the same name, sizes, mode and instance limit, because Windows expects the
    // instances of one pipe to agree on mode and limit. If this object made its own security
    // attributes, null makes the new instance create its own too; otherwise both share the
    // caller's.
    return IRefPtr<NPipeServerIO>(new NPipeServerIO(name_, inBufferSize_, outBufferSize_, messageModeArg_,
                                                    maxInstances_, ownSecurity_ ? nullptr : security_.Get()));
}

WinSockData::WinSockData()
{
    std::memset(&data_, 0, sizeof data_);
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before a
    // start-up has succeeded.
    int rc = WSAStartup(MAKEWORD(2, 0), &data_);
    if (rc != 0) {
        throw Exception(DWORD(rc));
    }
    started_ = true;
}

WinSockData::~WinSockData()
{
    if (started_) {
        WSACleanup();
    }
    std::lock_guard<std::mutex> lk(SocketsLock());
    // The comparison matters when Instance has already put a newer object in place: that one must
    // stay published.
    if (g_sockets == this) {
        g_sockets = nullptr;
    }
}

void WinSockData::Release() noexcept
{
    {
        // Every release decides under the lock, so Instance never counts a start-up
        // object whose last holder is letting go.
        std::lock_guard<std::mutex> lk(SocketsLock());
        // With two holders, the first sees 2 and lowers the count to 1 under the lock; the second
        // sees 1, withdraws the pointer and destroys the object below. An Instance call in between
        // makes a new object, which is fine because Windows counts start-ups and clean-ups per
        // process.
        if (RefCount() > 1) {
            RefBase::Release();
            return;
        }
        if (g_sockets == this) {
            g_sockets = nullptr;
        }
    }
    // The last holder: destroyed outside the lock, which the destructor takes.
    RefBase::Release();
}

IRefPtr<WinSockData> WinSockData::Instance()
{
    std::lock_guard<std::mutex> lk(SocketsLock());
    if (g_sockets == nullptr || g_sockets->RefCount() == 0) {
        g_sockets = new WinSockData;
    }
    // The returned pointer is built before the lock guard is destroyed, so no release can slip in
    // between.
    return IRefPtr<WinSockData>(g_sockets);
}

// Holding sockets_ keeps the sockets library started for as long as this object lives. The handle
// stays invalid until a derived class sets it.
SocketIO::SocketIO() : IO(INVALID_HANDLE_VALUE, true), sockets_(WinSockData::Instance())
{
}

SocketIO::~SocketIO() = default;

DWORD SocketIO::Read(void* buffer, DWORD length)
{
    // One call delivers at most 1024 bytes, even if 4096 are asked for, and may deliver fewer, so
    // callers needing a full block have to loop. A count of 0 is how a stream socket reports that
    // the peer has closed; it is raised as an exception and not returned.
    int n = recv(Socket(), static_cast<char*>(buffer), int(std::min(length, kSocketReadLimit)), 0);
    if (n == 0) {
        throw Exception(kGracefulShutdown);
    }
    if (n == SOCKET_ERROR) {
        throw Exception(DWORD(WSAGetLastError()));
    }
    return DWORD(n);
}

DWORD SocketIO::Write(const void* buffer, DWORD length)
{
    int n = send(Socket(), static_cast<const char*>(buffer), int(length), 0);
    if (n != int(length)) {
        throw Exception(DWORD(WSAGetLastError()));
    }
    return DWORD(n);
}

DWORD SocketIO::ReadAsync(void* buffer, DWORD length, Overlapped* record)
{
    Overlapped* used = overlapped_ ? record : nullptr;
    if (used != nullptr) {
        used->ClearFlags();
    }
    // The descriptor may be a local, since Winsock captures it before WSARecv returns; the buffer
    // it points to must outlive a pending read.
    WSABUF one{std::min(length, kSocketReadLimit), static_cast<CHAR*>(buffer)};
    DWORD count = 0;
    DWORD flags = 0;
    if (WSARecv(Socket(), &one, 1, &count, &flags, used ? used->Record() : nullptr, nullptr) == SOCKET_ERROR) {
        DWORD code = DWORD(WSAGetLastError());
        if (code == WSA_IO_PENDING) {
            return 0;
        }
        throw Exception(code);
    }
    // Covers only a read that completes at once; the count of a pending one is seen through
    // GetResult.
    if (count == 0) {
        throw Exception(kGracefulShutdown);
    }
    if (used != nullptr) {
        used->SetDoneAtOnce(count);
        used->Set();
    }
    return count;
}

DWORD SocketIO::WriteAsync(const void* buffer, DWORD length, Overlapped* record)
{
    Overlapped* used = overlapped_ ? record : nullptr;
    if (used != nullptr) {
        used->ClearFlags();
    }
    // The const is cast away because WSABUF serves both directions; WSASend only reads the bytes.
    // The length is not capped as it is for reads.
    WSABUF one{length, static_cast<CHAR*>(const_cast<void*>(buffer))};
    DWORD count = 0;
    if (WSASend(Socket(), &one, 1, &count, 0, used ? used->Record() : nullptr, nullptr) == SOCKET_ERROR) {
        DWORD code = DWORD(WSAGetLastError());
        if (code == WSA_IO_PENDING) {
            return 0;
        }
        throw Exception(code);
    }
    if (used != nullptr) {
        used->SetDoneAtOnce(count);
        used->Set();
    }
    return count;
}

SocketClientIO::SocketClientIO(const QOString& portText, const QOString& hostText)
    : portText_(portText), hostText_(hostText)
{
    std::memset(&address_, 0, sizeof address_);
    // Port and host are resolved before a socket exists, so a failure in either leaves nothing to
    // close. HostAddress may rewrite hostText_: "." is replaced by the computer's name.
    u_short port = PortNumber(portText_);
    ULONG address = HostAddress(hostText_);
    handle_ = reinterpret_cast<HANDLE>(ConnectSocket(address, port, address_));
}

SocketClientIO::SocketClientIO(const QOString& hostText) : SocketClientIO(kDefaultPort, hostText)
{
}

SocketClientIO::~SocketClientIO()
{
    if (!IsInvalid()) {
        closesocket(Socket());
    }
    // The base destructors run next and must not find the number of a closed socket, which Windows
    // may already have given to something else.
    handle_ = INVALID_HANDLE_VALUE;
}

} // namespace Win32

QOString PipeName(const QOString& server, const QOString& pipeName)
{
    return "\\\\" + server + "\\pipe\\" + pipeName;
}

u_short PortNumber(const QOString& portText)
{
    // A leading digit decides for a number, any other text for a service name. The result is in
    // network byte order: "80" gives 0x5000 on a little-endian machine.
    if (!portText.IsEmpty() && std::isdigit(static_cast<unsigned char>(portText[0]))) {
        return htons(u_short(std::strtoul(portText.Data(), nullptr, 10)));
    }
    // The lookup needs the sockets library started.
    IRefPtr<Win32::WinSockData> sockets = Win32::WinSockData::Instance();
    servent* service = getservbyname(portText.Data(), "tcp");
    if (service == nullptr) {
        throw Win32::Exception(DWORD(WSAGetLastError()));
    }
    // The entry already holds the port in network order, so it is not swapped again.
    return u_short(service->s_port);
}

ULONG HostAddress(QOString& host)
{
    if (host == ".") {
        char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD size = sizeof name;
        if (GetComputerNameA(name, &size)) {
            // On success size holds the length without the terminator. The caller's text is
            // changed too, so it names the real machine afterwards.
            host = QOString(name, size);
        }
    }
    if (host.IsEmpty()) {
        return INADDR_ANY;
    }
    ULONG address = inet_addr(host.Data());
    // INADDR_NONE means the text is not a dotted address, and it is then looked up as a name.
    if (address != INADDR_NONE) {
        return address;
    }
    IRefPtr<Win32::WinSockData> sockets = Win32::WinSockData::Instance();
    hostent* entry = gethostbyname(host.Data());
    if (entry == nullptr || entry->h_addr_list[0] == nullptr) {
        throw Win32::Exception(DWORD(WSAGetLastError()));
    }
    // The first address is copied out because the entry belongs to Winsock and a later lookup on
    // this thread may overwrite it.
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    return address;
}

SOCKET ConnectSocket(ULONG address, u_short port, sockaddr_in& socketAddress)
{
    // Sockets made by this call can do overlapped I/O, which the asynchronous methods of SocketIO
    // need.
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        throw Win32::Exception("Failed to create socket", DWORD(WSAGetLastError()));
    }
    std::memset(&socketAddress, 0, sizeof socketAddress);
    socketAddress.sin_family = AF_INET;
    // Port and address go in unconverted: both must arrive in network byte order, as PortNumber
    // and HostAddress return them.
    socketAddress.sin_port = port;
    socketAddress.sin_addr.s_addr = address;
    if (connect(s, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) == SOCKET_ERROR) {
        // Read before closesocket, which may replace the last error. On success the socket passes
        // to the caller, who has to close it.
        DWORD code = DWORD(WSAGetLastError());
        closesocket(s);
        throw Win32::Exception("Failed to connect socket", code);
    }
    return s;
}
