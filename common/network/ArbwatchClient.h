// The client of a data server's tree-watch service for one watched node: marks the
// node's tree dirty, asks for its update cookie and the trees' states, takes the tree
// off line (and retrieves it) and puts it back, optionally rewritten. One request per
// TCP connection, as one SRR message in one "QELS" frame.
#pragma once

#include <cstdint>
#include <memory>

#include <windows.h>

#include "kyr/objects/ObjList.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32IO.h"

class IPCSRR;
class NOM;
class QODiagnosticExt;

class ArbwatchClientException : public QOXmsg
{
public:
    using QOXmsg::QOXmsg;
    ArbwatchClientException(const ArbwatchClientException&) = default;
    ~ArbwatchClientException() override;
};

class ArbwatchClientException_CantContactTreeManager : public ArbwatchClientException
{
public:
    explicit ArbwatchClientException_CantContactTreeManager(const QOString& host);
    ArbwatchClientException_CantContactTreeManager(const ArbwatchClientException_CantContactTreeManager&) = default;
    ~ArbwatchClientException_CantContactTreeManager() override;
};

// Reads a reply text: every read skips delimiters first, then takes the characters up
// to the next delimiter or the end (an empty token at the end). Words end at blank,
// tab or newline; lines at newline only, so a line read gives the rest of the current
// line or the next non-empty one.
class ArbwatchReplyTokenizer
{
public:
    explicit ArbwatchReplyTokenizer(const QOString& text) : text_(text) {}

    QOString Word() { return Next(" \t\n"); }
    QOString Line() { return Next("\n"); }
    // Just past the last token read (0 before any).
    uint32_t End() const { return end_; }

private:
    QOString Next(const char* delimiters);

    QOString text_;
    uint32_t position_ = 0;
    uint32_t end_ = 0;
};

class ArbwatchClient
{
public:
    // The longest answer taken: the largest is a node's tree in text form, a few
    // hundred bytes for each object, so some megabytes for the largest devices; the
    // tree-watch service takes requests of no more. A longer length field is refused
    // at the header.
    static constexpr uint32_t kMaxReplyLength = 64 * 1024 * 1024;

    // Throws QOXmsg "NOM Entity is not a Node " + watched when the directory knows
    // neither a device nor a software node of that name, and "Invalid node name for
    // tree-watch request: " + the name when a name holds control characters. Once per
    // host and process it starts lockerc; what fails there is ignored.
    ArbwatchClient(const QOString& localNodeName, const QOString& watchedNodeName);
    virtual ~ArbwatchClient();
    ArbwatchClient(const ArbwatchClient&) = delete;
    ArbwatchClient& operator=(const ArbwatchClient&) = delete;

    // The reply text; CantContactTreeManager for the host when the exchange fails.
    QOString send(const QOString& request);

    QOString MarkDirty();
    bool GetTreeUpdateCookie(QOString& cookie);
    // True with the watched node's state; the reply's first word goes to leadingWord.
    bool GetTreeStates(QOString& state, QOString& leadingWord);
    // The whole reply when it begins with "TRUE", else its first word (and the rest of
    // that line in explanation).
    QOString TakeOffline(QOString& explanation);
    // The tree (owned by the caller; empty when the text is empty or does not parse)
    // when accepted, else null.
    std::unique_ptr<ObjList> Retrieve(int& accepted, QOString& cookie, QOString& state, QOString& explanation);
    QOString PutOnline();
    QOString Update(const QOString& treeText);

    // Reads the state word, for "offline" the explanation line, and the cookie word;
    // text keeps what follows the cookie.
    void parse_retrieve_response(QOString& text, QOString& cookie, QOString& state, QOString& explanation);

    const QOString& LocalNodeName() const { return local_; }
    const QOString& WatchedNodeName() const { return watched_; }
    // Upper-cased machine name, or "." for this computer.
    const QOString& Host() const { return host_; }

    // The host of a node of the directory, as the constructor finds it.
    static QOString NodeHostName(NOM& nom, const QOString& nodeName);
    // The machine to connect to: "localhost" for "." and for this computer's name.
    static QOString NormaliseHostName(const QOString& host);
    // Sends the request as one SRR message on the connected socket and reads the
    // answer; the answer's payload bytes. Failures throw; an answer longer than
    // kMaxReplyLength "SRR response is invalid" before any of it is read. The whole answer must be in
    // within bound milliseconds of its first read, else QOXmsg "Message incomplete"
    // and the socket is shut down, so no late bytes are read from it. INFINITE waits
    // as long as the peer keeps the connection (the validator's request for work is
    // held by the service until a task is there).
    static QOString SocketRequest(Win32::SocketIO& socket, const QOString& request, DWORD bound = INFINITE);
    // One request to the host's tree watch, its answer bounded by ReplyBound(); false
    // when it failed in any way.
    static bool Exchange(const QOString& host, const QOString& request, QOString& reply);

    // What Exchange gives the tree watch for a whole answer, in milliseconds.
    static DWORD ReplyBound();
    // Tests: another bound (0 restores the default).
    static void SetReplyBoundForTesting(DWORD milliseconds);

    // The "arbwatch_client" diagnostics group, made on first use.
    static QODiagnosticExt& Diagnostics();
    // Sends since the process started.
    static uint32_t SendCount();
    // Tests: forget the hosts lockerc was started for.
    static void ForgetStartedHostsForTesting();

private:
    static void StartLocker(const QOString& localNodeName, const QOString& host);

    NOM* nom_;
    QOString local_;
    QOString watched_;
    QOString host_;
    IRefPtr<IPCSRR> srr_;
};
