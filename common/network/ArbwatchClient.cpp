/*
 * Sends text requests about one watched node to the tree-watch service on that node's host and
 * parses the replies. The constructor finds the host in the NOM and tries to start lockerc once
 * per host in this process. The request methods build lines that end with a "." line and pass them
 * to send, which logs and calls Exchange; that opens a new socket, and SocketRequest frames the
 * message and reads the answer within a time bound. ArbwatchReplyTokenizer then splits the reply.
 * Clients share the diagnostics group, the started-hosts set and the send counter.
 */
#include "network/ArbwatchClient.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <unordered_set>

#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "messaging/IPCSRR.h"
#include "messaging/IPCSRRMessage.h"
#include "network/NOM.h"
#include "network/NetworkPorts.h"
#include "qodl/DiagStream.h"
#include "qodl/QODiagnostic.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/Environment.h"
#include "tools/utils/VantoroDirectories.h"

namespace
{

// A frame starts with these four bytes, followed by a four-byte length copied in the machine's own
// byte order. Requests and replies use the same layout.
constexpr char kFrameMagic[4] = {'Q', 'E', 'L', 'S'};
constexpr uint32_t kFrameHeaderLength = 8;
// Goes out as the text 86400, one day, on the line after the two node names in an offline request.
constexpr uint32_t kOfflineSeconds = 86400;
constexpr uint32_t kDiagnosticExcerpt = 50;
// A reply buffer grows by at most this much beyond what has arrived, so a length
// field alone never makes a large allocation.
constexpr uint32_t kGrowthStep = 64 * 1024;
// A whole answer, even a large tree, comes within seconds on a busy machine; a
// service that stops answering must not hold its caller for ever.
constexpr DWORD kReplyBoundMs = 30000;

// Atomic because a test may change the bound while other threads are starting an exchange.
std::atomic<DWORD> g_replyBound{kReplyBoundMs};

// Guards the group's creation and the started-hosts set.
CriticalSectionDR& ProcessLock()
{
    // Allocated once and not deleted, so the lock can still be used while static objects are being
    // destroyed at exit.
    static CriticalSectionDR* const lock = new CriticalSectionDR;
    return *lock;
}

// Null until Diagnostics() creates the group under ProcessLock; it is not deleted afterwards, so
// references to it stay valid.
QODiagnosticExt* g_diagnostics = nullptr;

// Callers must hold ProcessLock for as long as they use the returned set.
std::unordered_set<std::string>& StartedHosts()
{
    static auto* const hosts = new std::unordered_set<std::string>;
    return *hosts;
}

// Counts calls to send, failed ones included, since it is raised before the exchange. The value
// also goes into the sender id.
std::atomic<uint32_t> g_sends{0};

bool ArbwatchCommand(DiagCommand& command)
{
    return ArbwatchClient::Diagnostics().Execute(command);
}

// Stands in for the process's creation time: taken the first time a client sends.
const FILETIME& ProcessStartTime()
{
    // Initialised once even when several threads send first at the same moment, so sender ids from
    // this process share one value.
    static const FILETIME start = [] {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        return now;
    }();
    return start;
}

bool HasControlCharacter(const QOString& text)
{
    for (uint32_t i = 0; i < text.Length(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// Replaces exactly the characters that HasControlCharacter finds, so a refused name can be shown
// in an error without breaking its line: "A\nB" becomes "A?B".
QOString Printable(const QOString& text)
{
    std::string shown(text.View());
    for (char& c : shown) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = '?';
        }
    }
    return QOString(std::string_view(shown));
}

void CheckRequestName(const QOString& name)
{
    if (HasControlCharacter(name)) {
        throw QOXmsg("Invalid node name for tree-watch request: " + Printable(name));
    }
}

// Lets NodeHostName compare names without regard to the case used in the directory. toupper needs
// the unsigned cast because a negative argument other than EOF is undefined.
QOString UpperCased(const QOString& text)
{
    std::string upper(text.View());
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return QOString(std::string_view(upper));
}

// The time an answer has left, counted from its first read.
class ReplyDeadline
{
public:
    explicit ReplyDeadline(DWORD bound) : start_(GetTickCount()), bound_(bound) {}

    DWORD Remaining() const
    {
        if (bound_ == INFINITE) {
            return INFINITE;
        }
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x100
        // gives 0x200, or 512 ms. With a bound of 30000 and 12000 elapsed, 18000 remain; past the
        // bound the result is 0, not a wrapped number.
        const DWORD elapsed = GetTickCount() - start_;
        return elapsed >= bound_ ? 0 : bound_ - elapsed;
    }

private:
    DWORD start_;
    DWORD bound_;
};

// Reads until count bytes are in; a peer that closes first, or does not send them
// in time, fails the exchange. A read still pending at the deadline is cancelled and
// waited for, so nothing lands in the buffer afterwards, and the socket is shut down.
void ReadFully(Win32::SocketIO& socket, char* buffer, uint32_t count, const char* shortText,
               const ReplyDeadline& deadline)
{
    // One record serves all the reads in turn, which works because each read is finished before
    // the next one starts.
    Win32::Overlapped record;
    uint32_t have = 0;
    while (have < count) {
        const DWORD missing = count - have;
        DWORD got = socket.ReadAsync(buffer + have, missing, &record);
        // Zero here is taken as a read still under way, so its result is fetched after a wait.
        // Only a zero from that result means that the peer has closed.
        if (got == 0) {
            if (!record.Wait(deadline.Remaining())) {
                CancelIoEx(socket.GetHandle(), record.Record());
                try {
                    record.GetResult(socket);
                } catch (...) {
                    // Cancelled, as it should be; a late completion is dropped too.
                }
                shutdown(socket.Socket(), SD_BOTH);
                throw QOXmsg(shortText);
            }
            got = record.GetResult(socket);
        }
        if (got == 0) {
            throw QOXmsg(shortText);
        }
        // Keeps have from passing count, the number of bytes the caller made room for.
        if (got > missing) {
            throw QOXmsg("Too many bytes read");
        }
        have += got;
    }
}

// Common head of the records for sending, receiving and failing; the entry count and sender id tie
// the records of one call together.
void WriteDiagnosticHead(std::ostream& out, DWORD process, DWORD thread, uint32_t entry, const QOString& senderId)
{
    out << "\nArbwatchClient::send process: " << process << "\nthread: " << thread << "\nentry count: " << entry
        << "\nsender id: " << senderId;
}

} // namespace

ArbwatchClientException::~ArbwatchClientException() = default;

ArbwatchClientException_CantContactTreeManager::ArbwatchClientException_CantContactTreeManager(const QOString& host)
    : ArbwatchClientException("The communications server is not responding to tree request on " + host +
                              " -- the communications server on " + host + " should be restarted")
{
}

ArbwatchClientException_CantContactTreeManager::~ArbwatchClientException_CantContactTreeManager() = default;

// Skips leading delimiters, then takes the run up to the next one, so adjacent delimiters give no
// empty token in between. An empty result means the text is used up; end_ then keeps the end of
// the last token found.
QOString ArbwatchReplyTokenizer::Next(const char* delimiters)
{
    const uint32_t length = text_.Length();
    const char* data = text_.Data();
    // strchr also matches the terminating null of the delimiter list, so a null byte in the text
    // has to be excluded explicitly.
    auto delimiter = [&](uint32_t i) { return std::strchr(delimiters, data[i]) != nullptr && data[i] != '\0'; };
    while (position_ < length && delimiter(position_)) {
        ++position_;
    }
    const uint32_t start = position_;
    while (position_ < length && !delimiter(position_)) {
        ++position_;
    }
    if (position_ > start) {
        end_ = position_;
    }
    return text_.SubString(start, position_ - start);
}

ArbwatchClient::ArbwatchClient(const QOString& localNodeName, const QOString& watchedNodeName)
    : nom_(NOM::Instance()), local_(localNodeName), watched_(watchedNodeName)
{
    // A line break would change the request's lines.
    CheckRequestName(local_);
    CheckRequestName(watched_);
    // Stands outside the try block on purpose of its result: without a host no request can be
    // sent, so an unknown node makes the constructor throw.
    host_ = NodeHostName(*nom_, watched_);
    try {
        srr_ = IPCSRR::GetInstance();
        Diagnostics();
        StartLocker(local_, host_);
    } catch (...) {
        // The locker is a help, not a condition: the requests work without it.
    }
}

ArbwatchClient::~ArbwatchClient() = default;

// Looks for a device first and a software node second, so a name known as both gives the device's
// machine. This computer is returned as ".", which NormaliseHostName later turns into "localhost".
QOString ArbwatchClient::NodeHostName(NOM& nom, const QOString& nodeName)
{
    QOString machine;
    NOMDevice device;
    NOMSoftwareNode node;
    if (nom.FindDevice(nodeName, device)) {
        machine = device.MachineName;
    } else if (nom.FindSoftwareNode(nodeName, node)) {
        machine = node.MachineName;
    } else {
        throw QOXmsg("NOM Entity is not a Node " + nodeName);
    }
    const QOString host = UpperCased(machine);
    return host == GetComputerNameText() ? QOString(".") : host;
}

// Maps "." to the computer's name first, so that "." and the real name in either case end up as
// "localhost". Other hosts pass through unchanged.
QOString ArbwatchClient::NormaliseHostName(const QOString& host)
{
    const QOString computer = GetComputerNameText();
    const QOString machine = host == "." ? computer : host;
    if (machine == "." || machine.CompareTo(computer.Data(), QOString::IgnoreCase) == 0) {
        return "localhost";
    }
    return machine;
}

QODiagnosticExt& ArbwatchClient::Diagnostics()
{
    CriticalSectionDR::Acquire guard(ProcessLock());
    if (g_diagnostics == nullptr) {
        g_diagnostics = new QODiagnosticExt("arbwatch_client", &ArbwatchCommand);
    }
    return *g_diagnostics;
}

uint32_t ArbwatchClient::SendCount()
{
    return g_sends.load();
}

void ArbwatchClient::ForgetStartedHostsForTesting()
{
    CriticalSectionDR::Acquire guard(ProcessLock());
    StartedHosts().clear();
}

// Runs under ProcessLock from the check to the insert, so two clients created at once for the same
// host do not both start a locker.
void ArbwatchClient::StartLocker(const QOString& localNodeName, const QOString& host)
{
    CriticalSectionDR::Acquire guard(ProcessLock());
    const std::string key(host.View());
    if (StartedHosts().count(key) != 0) {
        return;
    }
    // The names come from the directory: they must reach lockerc as three words
    // (quoted by the rules the command line is split by) and nothing else, so the
    // program is named by its path and never searched for.
    if (HasControlCharacter(localNodeName) || HasControlCharacter(host)) {
        std::fprintf(stderr, "lockerc not started: a node or host name holds control characters\n");
        StartedHosts().insert(key);
        return;
    }
    const std::string program = std::string(VantoroDirectories::Instance().GetDirectoryA().View()) + "/lockerc";
    std::string commandLine = Win32Platform::QuoteArgument(program) + " " +
                              Win32Platform::QuoteArgument("-N" + std::string(localNodeName.View())) + " " +
                              Win32Platform::QuoteArgument("-S" + std::string(host.View())) + " " +
                              std::to_string(GetCurrentProcessId());
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    // CreateProcessA takes a writable command line, hence the string's own buffer rather than
    // c_str().
    if (CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &info)) {
        // Closing the handles does not end the new process; it only gives up this process's hold
        // on it.
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
    }
    // Recorded even when the process could not be created, so a host gets one attempt until the
    // set is cleared.
    StartedHosts().insert(key);
}

DWORD ArbwatchClient::ReplyBound()
{
    return g_replyBound.load();
}

// Zero restores the default of 30000 ms, and INFINITE turns the deadline off, as
// ReplyDeadline::Remaining shows.
void ArbwatchClient::SetReplyBoundForTesting(DWORD milliseconds)
{
    g_replyBound = milliseconds == 0 ? kReplyBoundMs : milliseconds;
}

// Sends one framed request and returns the data of the framed reply. Anything malformed, late or
// cut short is thrown as a QOXmsg, and the socket should not be used for another exchange after
// that.
QOString ArbwatchClient::SocketRequest(Win32::SocketIO& socket, const QOString& request, DWORD bound)
{
    SRRMessage message;
    message.sendType = SRRMessage::Send;
    message.length = request.Length();
    message.capacity = request.Length();
    // The message's data field is not const, so the cast is needed; the request has to stay alive
    // until the message is built.
    message.data = const_cast<char*>(request.Data());
    uint32_t total = 0;
    const std::unique_ptr<char[]> built = BuildSRRMessage(message, nullptr, total);

    char header[kFrameHeaderLength];
    std::memcpy(header, kFrameMagic, sizeof kFrameMagic);
    std::memcpy(header + 4, &total, sizeof total);
    socket.Write(header, sizeof header);
    socket.Write(built.get(), total);

    // The clock starts once the request is written, and the header and all parts of the body share
    // this one bound.
    const ReplyDeadline deadline(bound);
    ReadFully(socket, header, sizeof header, "Message incomplete", deadline);
    if (std::memcmp(header, kFrameMagic, sizeof kFrameMagic) != 0) {
        throw QOXmsg("SRR response is invalid");
    }
    uint32_t length = 0;
    std::memcpy(&length, header + 4, sizeof length);
    // The lower limit also protects the subtraction below: a length under kSRRHeaderLength would
    // wrap to a huge unsigned number there.
    if (length < kSRRHeaderLength || length > kMaxReplyLength) {
        throw QOXmsg("SRR response is invalid");
    }
    std::string body;
    while (body.size() < length) {
        const uint32_t have = static_cast<uint32_t>(body.size());
        // A reply of 150000 bytes is read in steps of 65536, 65536 and 18928, each allocated only
        // when the one before has arrived.
        const uint32_t step = std::min(length - have, kGrowthStep);
        body.resize(have + step);
        ReadFully(socket, body.data() + have, step, "Message incomplete", deadline);
    }
    const uint32_t size = SRRMessageDataLength(body.data());
    // The inner size comes from the peer as well, so it is checked against the bytes received
    // before it is used. It may be smaller than the frame; the remainder is then ignored.
    if (size > length - kSRRHeaderLength) {
        throw QOXmsg("SRR response is invalid");
    }
    return QOString(body.data() + kSRRHeaderLength, size);
}

// Opens a new connection for each request. On failure reply keeps its old value.
bool ArbwatchClient::Exchange(const QOString& host, const QOString& request, QOString& reply)
{
    try {
        Win32::SocketClientIO socket(TreeWatchPort(), NormaliseHostName(host));
        const QOString payload = SocketRequest(socket, request, ReplyBound());
        // The length is given because a plain "\0" would be taken as a string with no characters.
        // The reply is cut at its first null byte.
        const uint32_t end = payload.Index(QOString("\0", 1));
        reply = end == QOString::NPOS ? payload : payload.SubString(0, end);
        return true;
    } catch (...) {
        // The caller turns false into its cannot-contact failure, which it reports.
        return false;
    }
}

// Performs one request and returns the raw reply, or throws. Process, thread, tick and entry are
// taken once at the start, so that the records of one call carry the same sender id.
QOString ArbwatchClient::send(const QOString& request)
{
    const DWORD process = GetCurrentProcessId();
    const DWORD thread = GetCurrentThreadId();
    const DWORD tick = GetTickCount();
    const FILETIME& created = ProcessStartTime();
    const uint32_t entry = ++g_sends;
    QODiagnosticExt& group = Diagnostics();

    // Built only when diagnostics are on. Hex applies to the two halves of the start time alone,
    // and the text is cut to 239 characters.
    auto senderId = [&] {
        std::ostringstream id;
        id << process << "_" << thread << "_" << tick << "_" << std::hex << created.dwLowDateTime << "_"
           << created.dwHighDateTime << std::dec << "_" << entry << " " << local_ << " " << watched_;
        return StreamToString(id).SubString(0, 239);
    };

    QOString reply;
    try {
        if (group.IsEnabled()) {
            DiagStream out(group);
            WriteDiagnosticHead(out, process, thread, entry, senderId());
            out << "\nsending (First bit of message: <\n" << request.SubString(0, kDiagnosticExcerpt) << "\n>)";
        }
        if (!Exchange(host_, request, reply)) {
            throw ArbwatchClientException_CantContactTreeManager(host_);
        }
        if (group.IsEnabled()) {
            DiagStream out(group);
            WriteDiagnosticHead(out, process, thread, entry, senderId());
            out << "\nreceived (First bit of response: <\n" << reply.SubString(0, kDiagnosticExcerpt) << "\n>)";
        }
    } catch (const QOXmsg& e) {
        if (group.IsEnabled()) {
            DiagStream out(group);
            WriteDiagnosticHead(out, process, thread, entry, senderId());
            out << "\nSRR threw " << e.Text() << "\n";
        }
        // A bare throw passes on the original object, so callers can still catch the more specific
        // class.
        throw;
    }
    return reply;
}

QOString ArbwatchClient::MarkDirty()
{
    return send("dirty\n" + watched_ + "\n.");
}

// The reply must hold at least two words. The first becomes the cookie, the second is only checked
// for being there, and cookie is left alone when the check throws.
bool ArbwatchClient::GetTreeUpdateCookie(QOString& cookie)
{
    const QOString reply = send("get_tree_update_cookie\n" + watched_ + "\n.");
    ArbwatchReplyTokenizer reader(reply);
    const QOString first = reader.Word();
    if (reader.Word().IsEmpty()) {
        throw QOXmsg("Parse error in ArbwatchClient::parse_retrieve_response");
    }
    cookie = first;
    return true;
}

// After one leading word the reply is read as pairs of name and state. For "7 A clean B dirty" and
// watched node B, leadingWord is 7 and state is dirty. If the pairs run out, the result is false
// and state is unchanged, though leadingWord is set.
bool ArbwatchClient::GetTreeStates(QOString& state, QOString& leadingWord)
{
    const QOString reply = send("get_tree_states\n.");
    ArbwatchReplyTokenizer reader(reply);
    leadingWord = reader.Word();
    while (true) {
        const QOString name = reader.Word();
        const QOString nodeState = reader.Word();
        if (name.IsEmpty() || nodeState.IsEmpty()) {
            return false;
        }
        if (name == watched_) {
            state = nodeState;
            return true;
        }
    }
}

// Returns the whole reply when its first word is TRUE and leaves explanation alone. Otherwise it
// returns just that first word and puts the next line of text in explanation.
QOString ArbwatchClient::TakeOffline(QOString& explanation)
{
    const QOString reply = send("offline\n" + local_ + "\n" + watched_ + "\n" + NumberToText(int32_t(kOfflineSeconds)) +
                                "\n.");
    ArbwatchReplyTokenizer reader(reply);
    const QOString first = reader.Word();
    if (first == "TRUE") {
        return reply;
    }
    explanation = reader.Line();
    return first;
}

// Takes the node offline and fetches its tree in a single request. Null means the offline request
// was refused; an accepted one gives a list, possibly with nothing in it.
std::unique_ptr<ObjList> ArbwatchClient::Retrieve(int& accepted, QOString& cookie, QOString& state,
                                                  QOString& explanation)
{
    const QOString reply = send("offline\n" + local_ + "\n" + watched_ + "\n" + NumberToText(int32_t(kOfflineSeconds)) +
                                "\nretrieve\nif_clean\n.");
    ArbwatchReplyTokenizer reader(reply);
    accepted = reader.Word() == "TRUE" ? 1 : 0;
    if (accepted == 0) {
        explanation = reader.Line();
    }
    QOString rest = reply.SubString(reader.End(), reply.Length());
    // Parsed even after a refusal, so cookie and state are filled in before null is returned. If
    // the state is "offline", its explanation replaces the one read above.
    parse_retrieve_response(rest, cookie, state, explanation);
    if (accepted == 0) {
        return nullptr;
    }
    if (!rest.IsEmpty()) {
        try {
            std::istringstream input{std::string(rest.View())};
            NullStream messages;
            return LoadObjectTree(input, messages);
        } catch (...) {
            // A tree that cannot be read counts as an empty one.
        }
    }
    return std::make_unique<ObjList>();
}

QOString ArbwatchClient::PutOnline()
{
    return send("online\n" + local_ + "\n" + watched_ + "\n.");
}

// Puts the node online and sends its new tree in the same request. The tree text is inserted as it
// stands, between the update line and the closing ".".
QOString ArbwatchClient::Update(const QOString& treeText)
{
    return send("online\n" + local_ + "\n" + watched_ + "\nupdate\n" + treeText + "\n.");
}

// Takes the state and cookie off the front of text and leaves what follows, the tree, in it:
// "dirty 42" and a tree give state dirty, cookie 42 and the tree. An unknown state throws before
// an output is changed.
void ArbwatchClient::parse_retrieve_response(QOString& text, QOString& cookie, QOString& state, QOString& explanation)
{
    ArbwatchReplyTokenizer reader(text);
    const QOString word = reader.Word();
    if (word != "clean" && word != "offline" && word != "dirty" && word != "not_responding") {
        throw QOXmsg("Parse error in ArbwatchClient::parse_retrieve_response");
    }
    state = word;
    // Only this state carries an explanation, and it comes before the cookie, so it has to be read
    // first or its words would be taken for the cookie.
    if (word == "offline") {
        explanation = reader.Line();
    }
    cookie = reader.Word();
    text = text.SubString(reader.End(), text.Length());
}
