/*
 * Runs a worker thread that fetches validation tasks over a socket and sends back the results.
 * Main finds the host, then loops: it reports under the worker's number, parses the task it
 * receives with ParseTask, lets Validate bring the node's object tree up to date, and sends the
 * text gathered in the answer stream. A failed exchange is repeated until it succeeds, while a
 * failed validation becomes an answer of its own. The workers share the number counter, the wait
 * time, the test seam and, under a lock, the record of recent communication trouble.
 */
#include "validate/Validator.h"

#include <com.h>

#include <cstring>
#include <iomanip>
#include <memory>
#include <string>

#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/objects/TreeTextParser.h"
#include "network/ArbwatchClient.h"
#include "network/NOM.h"
#include "network/NetworkPorts.h"
#include "nodes/nodecall.h"
#include "nodes/security.h"
#include "qodl/DiagStream.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/Environment.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/Win32IO.h"
#include "validate/validate.h"

namespace
{

// Taken with an atomic increment, so workers created at the same time get different numbers. The
// number identifies a worker in its requests and answers.
std::atomic<uint32_t> g_nextWorker{1};
std::atomic<DWORD> g_waitTime{Validator::kDefaultWaitMs};
std::atomic<Validator::ValidateSeam> g_seam{nullptr};

// The report state of failed exchanges, for all workers.
struct TroubleState
{
    CriticalSectionDR lock;
    QOString lastText;
    ULONGLONG lastTime = 0;
    uint32_t count = 0;
    // The first text is new even when it is empty, like the last text at the start.
    bool reported = false;
};

TroubleState& Trouble()
{
    // Never deleted, so the lock and the texts stay usable for a worker that is still running
    // while static objects are destroyed.
    static auto* state = new TroubleState;
    return *state;
}

// Seconds since 1970 on the platform's clock.
ULONGLONG NowSeconds()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // A FILETIME counts 100-nanosecond ticks since 1601, ten million to the second. 25000000 ticks
    // after the start of 1970 give 2, and a clock set before 1970 gives 0 instead of wrapping
    // around.
    const ULONGLONG ticks = (ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr ULONGLONG kUnixEpoch = 116444736000000000ull;
    return ticks > kUnixEpoch ? (ticks - kUnixEpoch) / 10000000ull : 0;
}

void Debug(const QOString& text)
{
    std::unique_ptr<DiagStream> out(ValidatorDebugOut());
    *out << text;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsSpace(int c)
{
    // Takes an int because peek may return the end-of-file value, which matches none of these.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

QOString ArbwatchExchange(const QOString& host, const QOString& request)
{
    Win32::SocketClientIO socket(TreeWatchPort(), ArbwatchClient::NormaliseHostName(host));
    const QOString payload = ArbwatchClient::SocketRequest(socket, request);
    // The answer ends at its first null character; the length must be given, since as a C string
    // "\0" would be empty.
    const uint32_t end = payload.Index(QOString("\0", 1));
    return end == QOString::NPOS ? payload : payload.SubString(0, end);
}

Validator::Validator(const QOString& nodeName, Start start)
    : CreatedThread(0), nodeName_(nodeName), number_(g_nextWorker.fetch_add(1)), started_(start == Start::Now)
{
    // The thread starts only after nodeName_ and number_ are set, because Main reads both.
    if (started_) {
        Resume();
    }
}

Validator::~Validator()
{
    // A worker created without starting has no running thread to wait for. Main leaves its task
    // loop only through an exception, so this can take long for one that was started.
    if (started_) {
        Wait();
    }
}

bool Validator::IsNumberWord(std::string_view word)
{
    // Only a lower-case x with at least one digit after it makes a hexadecimal number: 0x1F
    // passes, while 0x and 0X1F fall through to the decimal test and fail at the letter. Signs are
    // not accepted either.
    if (word.size() > 2 && word[0] == '0' && word[1] == 'x') {
        bool hex = true;
        for (size_t i = 2; i < word.size() && hex; ++i) {
            hex = IsHexDigit(word[i]);
        }
        if (hex) {
            return true;
        }
    }
    if (word.empty()) {
        return false;
    }
    for (char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

int Validator::ReadToken(std::istream& stream, QOString& token)
{
    // Both early returns below leave this text in the token.
    token = "EOF";
    if (stream.fail() || stream.eof()) {
        return EndToken;
    }
    char word[kWordBuffer] = {};
    // The width stops the read at kWordBuffer - 1 characters, which leaves room for the null.
    stream >> std::setw(kWordBuffer) >> word;
    // A word of exactly kWordBuffer - 1 characters is still accepted when a blank or the end
    // follows. The end is tested after peek, since peek is what discovers it.
    const size_t length = std::strlen(word);
    // A longer word is outside the protocol; it ends the task unread.
    if (length == kWordBuffer - 1 && stream.good() && !IsSpace(stream.peek()) && !stream.eof()) {
        return EndToken;
    }
    const std::string_view text(word, length);
    int type = WordToken;
    // The type depends on the spelling alone, not on the position: 42 is a number even where
    // ParseTask expects a node name.
    if (text == "update_tree") {
        type = UpdateTreeToken;
    } else if (text == "check") {
        type = CheckToken;
    } else if (text == "dirty") {
        type = DirtyToken;
    } else if (IsNumberWord(text)) {
        type = NumberToken;
    }
    token = QOString(text);
    Debug(QOString("\nReturning a token of type ") + NumberToText(type) + " value " + token);
    return type;
}

void Validator::ParseTask(std::istream& stream)
{
    // Kept so that the error answer can quote what was read.
    const std::streampos start = stream.tellg();
    QOString first;
    QOString node;
    QOString third;
    const int kind = ReadToken(stream, first);
    bool parsed = false;
    if (kind == UpdateTreeToken) {
        // A task is update_tree, a node name and a number, or dirty, a node name and another word.
        // The operands are read from left to right and reading stops at the first mismatch. Of the
        // third token only the type matters here; the stream then stands just behind it, where
        // Validate goes on reading.
        parsed = ReadToken(stream, node) == WordToken && ReadToken(stream, third) == NumberToken;
    } else if (kind == DirtyToken) {
        parsed = ReadToken(stream, node) == WordToken && ReadToken(stream, third) == WordToken;
    }
    if (parsed) {
        Validate(node, &stream);
        return;
    }
    // At the end of the stream the position is only there once the state is clear.
    stream.clear();
    std::streampos stop = stream.tellg();
    std::string consumed;
    // The text between the two positions is read a second time for the answer, then the stream is
    // put back where the tokens ended. If either position is unknown, the quoted text stays empty.
    if (start != std::streampos(-1) && stop != std::streampos(-1) && stop > start) {
        consumed.resize(size_t(stop - start));
        stream.seekg(start);
        stream.read(consumed.data(), std::streamsize(consumed.size()));
        consumed.resize(size_t(stream.gcount()));
        stream.clear();
        stream.seekg(stop);
    }
    AnswerStream() << "validate_failed"
                   << "\n"
                   << number_ << "\nparse_error, stream was \n<" << consumed << ">";
}

void Validator::Validate(const QOString& nodeName, std::istream* stream)
{
    // The seam replaces the whole validation, but only for tasks that bring a stream.
    if (ValidateSeam seam = g_seam.load(); seam != nullptr && stream != nullptr) {
        seam(*this, nodeName, *stream);
        return;
    }
    try {
        // The node starts with an empty list, which stays in place if the tree sent with the task
        // cannot be loaded.
        NodeRef node = MakeNodeRef(new Node(nodeName, new ObjList));
        if (stream != nullptr) {
            // Runs before the tree is read; its exceptions are turned into a validate_failed
            // answer below.
            CheckSecurity(node);
            try {
                std::unique_ptr<ObjList> known = LoadObjectTree(*stream);
                // Reached only when the whole tree was loaded, so a damaged one never replaces the
                // list in part.
                node->ReplaceTree(known.release());
            } catch (const BadDataFile& error) {
                Debug(QOString("\nCaught ") + error.Text() + " creating new tree");
            } catch (const NotQuotable& error) {
                Debug(QOString("\nCaught ") + error.Text() + " creating new tree");
            }
        }
        AscendTree(WaitTime(), nullptr, node, {kFeatureManagerHandle});
        Debug("\nAscended tree");
        Debug("\nrefreshing kyrs");
        RefreshDirtyObjects(node, WaitTime());
        // The tree is first written to a stream of its own. If anything up to here throws, the
        // answer holds no half-finished validated_tree in front of the failure text.
        std::ostringstream tree;
        {
            // The block ends the lock before the answer is put together.
            const TimedKyrObjListPtrWithSave list = node->ObjectList();
            const GuardedKYRObjListPtr guard = list.Lock();
            SaveObjectTree(*guard.operator->(), tree);
        }
        AnswerStream() << "validated_tree"
                       << "\n"
                       << number_ << "\n"
                       << nodeName << "\n"
                       << tree.str() << "\n.";
    } catch (const QOXmsg& error) {
        AnswerStream() << "validate_failed"
                       << "\n"
                       << number_ << "\n"
                       << nodeName << "\n"
                       << error.Text() << "\n";
        Debug(error.Text() + "\n");
    } catch (...) {
        // Exceptions of other types produce no answer: they are passed on and end the task loop in
        // Main.
        WriteValidateLog(
            LogPriority::Critical, LogEventCode::Common,
            SLMessage("Caught exception on line %d in file %s. Restart Communication Server", 135, "validate"));
        throw;
    }
}

void Validator::CheckSecurity(const NodeRef& node)
{
    SecurityRetriever* retriever = nullptr;
    try {
        retriever = GetUnattendedSecurityRetriever();
    } catch (const QOXmsg&) {
        return; // no retriever: no check
    }
    const QOString nodeName = node->NodeName();
    // 0 means that the security information can be fetched, 1 that the settings are invalid; any
    // other value is treated as a node that does not respond.
    const int32_t answer = retriever->PingSecurity(nodeName, kUnattendedOperation, WaitTime());
    if (answer == 0) {
        node->SetSecurityInfo(retriever->GetSecurityInfo(nodeName, kUnattendedOperation));
        return;
    }
    if (answer == 1) {
        WriteValidateLog(LogPriority::Error, LogEventCode::Security,
                         SLMessage("Invalid device security settings for %s", nodeName.Data()), nodeName);
        throw QOXmsg("Invalid security");
    }
    throw QOXmsg("Node not responding");
}

bool RefreshDirtyObjects(const NodeRef& node, uint32_t waitMs)
{
    // Created before the check starts, because the check needs its tag and the wait below belongs
    // to the same call.
    NodeCall call(node, ThreadTag());
    try {
        node->attempt_to_determine_dirty_kyrs(call.Tag());
    } catch (...) {
        // The check's pending programs go with it.
        node->CancelAll();
        throw;
    }
    if (!call.Wait(waitMs)) {
        CommunicationsError error(node.operator->(), 0, 0, node->NodeName());
        // The node is told of the failure before the exception leaves, while the local error
        // object still exists.
        node->Notify(&error);
        throw NodeUtility_TimeoutExceeded(node->NodeName(), waitMs);
    }
    // The retrieval gets the full waitMs again, so both steps together may take about twice that
    // time.
    return RetrieveRemoteObjects(node->DirtyHandles(), nullptr, waitMs, false, false, node);
}

std::ostream& Validator::AnswerStream()
{
    // Created on first use, so a missing stream means that nothing has been answered yet.
    if (!answer_) {
        answer_ = std::make_unique<std::ostringstream>();
    }
    return *answer_;
}

QOString Validator::TakeAnswer()
{
    if (!answer_) {
        return QOString();
    }
    const QOString text = StreamToString(*answer_);
    // The next task starts with a new stream and cannot repeat this text.
    answer_.reset();
    return text;
}

void Validator::ReportTrouble(const QOString& text)
{
    TroubleState& state = Trouble();
    CriticalSectionDR::Acquire guard(state.lock);
    // Counts the failures since the last one let through. Suppose a text is reported and comes
    // back four times within kTroubleRepeatSeconds: the count climbs to 4 and all four are
    // dropped. The next one after that time makes it 5 and is logged with "5 times" and the
    // seconds elapsed. A different text is let through at once and starts the count anew.
    ++state.count;
    const ULONGLONG now = NowSeconds();
    QOString rate;
    if (state.reported && text == state.lastText) {
        // A clock that was set back counts as no time elapsed, where the unsigned difference would
        // be huge.
        const ULONGLONG elapsed = now > state.lastTime ? now - state.lastTime : 0;
        if (elapsed > kTroubleRepeatSeconds) {
            if (state.count > 1) {
                rate = QOString(" (") + NumberToText(int32_t(state.count)) + " times in the last " +
                       QOString(std::to_string(elapsed)) + " seconds)";
            }
            state.lastTime = now;
            state.count = 0;
        }
        // The count is 0 only if the time had passed and it was reset just above.
        if (state.count != 0) {
            return;
        }
    } else {
        state.lastText = text;
        state.lastTime = now;
        state.count = 0;
        state.reported = true;
    }
    // Held under the lock, so two workers' reports never interleave with the probe.
    if (!ShutdownEventIsSet()) {
        WriteValidateLog(
            LogPriority::Notice, LogEventCode::Common,
            SLMessage("Validator caught '%s'%s while trying to communicate with Arbwatch.", text.Data(), rate.Data()));
    }
}

void Validator::ResetTroubleForTests()
{
    TroubleState& state = Trouble();
    CriticalSectionDR::Acquire guard(state.lock);
    state.lastText = QOString();
    state.lastTime = 0;
    state.count = 0;
    // Makes the next text count as new, whatever it is.
    state.reported = false;
}

DWORD Validator::WaitTime()
{
    return g_waitTime.load();
}

void Validator::ReadWaitTime()
{
    // Missing, zero and negative settings all lead to the default.
    const int32_t seconds = GetEnvInt("QEL_ARBWATCH_WAIT_TIME", 0);
    DWORD wait = kDefaultWaitMs;
    if (seconds > 0) {
        // Seconds become milliseconds, 30 giving 30000. Up to 4294967 seconds the product fits
        // into 32 bits; larger values are held at one below the maximum, which Windows would take
        // as an endless wait.
        wait = seconds > int32_t(0xFFFFFFFFu / 1000) ? 0xFFFFFFFFu - 1 : DWORD(seconds) * 1000;
    }
    g_waitTime = wait;
}

void Validator::SetValidateSeam(ValidateSeam seam)
{
    g_seam = seam;
}

QOString Validator::ExchangeRetrying(const QOString& host, const QOString& request)
{
    // There is no limit to the attempts. Only a QOXmsg leads to another one; other exceptions go
    // through to the caller.
    for (;;) {
        try {
            return ArbwatchExchange(host, request);
        } catch (const QOXmsg& error) {
            ReportTrouble(error.Text());
            Sleep(kRetryMs);
        }
    }
}

DWORD Validator::Main()
{
    // Both ways out of this function call CoUninitialize to match.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The exit code goes out by the return: finishing from here would let the owner
    // delete the worker while this thread still runs on it.
    DWORD exitCode = 0;
    try {
        QOString host;
        try {
            host = ArbwatchClient::NodeHostName(*NOM::Instance(), nodeName_);
            // A dot stands for the local machine and is replaced by its name.
            if (host == ".") {
                host = GetComputerNameText();
            }
        } catch (const QOXmsg& error) {
            WriteValidateLog(LogPriority::Critical, LogEventCode::Common,
                             SLMessage("Validator thread failed to create a channel because %s. Consider restarting "
                                       "the Communications Server",
                                       error.Text().Data()));
            // The process ends through its message loop, not from under its threads.
            QuitValidate(3);
            CoUninitialize();
            return 3;
        }
        ReadWaitTime();
        // The number never changes, so one request text serves all rounds.
        const QOString request = QOString("report_for_validate\n") + QOString(std::to_string(number_));
        for (;;) {
            Debug("\nValidator <unknown task id> reporting for work\n");
            const QOString task = ExchangeRetrying(host, request);
            try {
                NOM* nom = NOM::Instance();
                nom->Refresh(false);
            } catch (...) {
                // The directory as it was serves this task.
            }
            {
                // With base 0 the integers extracted from this stream take their base from the
                // prefix: 0x10 is read as 16 and 010 as 8.
                std::istringstream in{std::string(task.View())};
                in >> std::setbase(0);
                Debug("\nsend returned\n");
                ParseTask(in);
            }
            // Also covers parse errors and failed validations, which left their text in the same
            // stream.
            const QOString answer = TakeAnswer();
            // The reply to the answer is not used; the next task comes from the next report.
            ExchangeRetrying(host, answer);
        }
    } catch (const QOXmsg& error) {
        // During a shutdown the thread ends without a log entry, but still with exit code 3.
        if (!ShutdownEventIsSet()) {
            WriteValidateLog(LogPriority::Critical, LogEventCode::Common,
                             SLMessage("Exiting validator thread because %s. Consider restarting the "
                                       "Communications Server",
                                       error.Text().Data()));
            Debug(QOString("Exiting validator thread because ") + error.Text());
        }
        exitCode = 3;
    } catch (...) {
        WriteValidateLog(
            LogPriority::Critical, LogEventCode::Common,
            SLMessage("Caught exception on line %d in file %s. Restart Communication Server", 469, "validate"));
    }
    CoUninitialize();
    return exitCode;
}
