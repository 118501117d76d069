// Shared by the program layer's tests: a fake connection that records what is sent
// and hands out injected messages, a recording system-log server, the fixture
// directory, and scenarios run in a process of their own (the layer's singletons
// cannot be reset).
#pragma once

#include <com.h>
#include <suite.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/ValueWriter.h"
#include "messaging/nmm_mesg.h"
#include "network/MessagePasser.h"
#include "network/NetUser.h"
#include "nodes/kyrpgm.h"
#include "nodes/mssngr.h"
#include "nodes/testing/TreeAnswers.h"
#include "testing/NetworkFixture.h"
#include "testing/Wait.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/MemoryBlob.h"

namespace nodestest
{

// Addresses of the fixture directory's nodes.
constexpr uint32_t kLocalAddress = 0x4001000C; // RECORDPUMP.LOCAL: node 12, data server 1
constexpr uint32_t kRemoteAddress = 0x4002000D; // HYP.B: node 13, data server 2
constexpr const char* kLocalNode = "RECORDPUMP.LOCAL";
constexpr const char* kRemoteNode = "HYP.B";

inline std::vector<uint8_t> Bytes(const VSIN_Message& message)
{
    std::ostringstream out;
    message.Write(out);
    const std::string s = out.str();
    return {s.begin(), s.end()};
}

inline VSIN_Message Parse(const std::vector<uint8_t>& bytes)
{
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    VSIN_Message message;
    message.Read(in);
    return message;
}

class FakePasser : public MessagePasser
{
public:
    enum class Kind
    {
        Message,
        Broken,
        Timeout,
        End
    };

    FakePasser() : items_(CreateSemaphoreA(nullptr, 0, 100000, nullptr)) {}
    ~FakePasser() override { CloseHandle(items_); }

    bool Send(const VSIN_Message& message, uint32_t) override
    {
        std::function<void(const VSIN_Message&)> hook;
        {
            CriticalSectionDR::Acquire guard(lock_);
            sent_.push_back(Bytes(message));
            if (breakSends) {
                throw BrokenConnection();
            }
            hook = onSend_;
        }
        if (hook) {
            hook(message);
        }
        return true;
    }
    // Runs on the sending thread after each recorded send.
    void SetOnSend(std::function<void(const VSIN_Message&)> hook)
    {
        CriticalSectionDR::Acquire guard(lock_);
        onSend_ = std::move(hook);
    }
    bool Receive(VSIN_Message& message, uint32_t timeoutMs) override
    {
        if (WaitForSingleObject(items_, timeoutMs) != WAIT_OBJECT_0) {
            return false;
        }
        std::pair<Kind, std::vector<uint8_t>> item;
        {
            CriticalSectionDR::Acquire guard(lock_);
            item = queue_.front();
            queue_.pop_front();
        }
        switch (item.first) {
        case Kind::Broken:
            throw BrokenConnection();
        case Kind::Timeout:
            throw NetUser::Timeout();
        case Kind::End:
            return false;
        case Kind::Message:
            break;
        }
        std::istringstream in(std::string(item.second.begin(), item.second.end()));
        message.Read(in);
        return true;
    }
    bool Connect(uint32_t timeoutMs) override
    {
        CriticalSectionDR::Acquire guard(lock_);
        connects_.push_back(timeoutMs);
        return connectResult;
    }
    bool Disconnect(uint32_t) override
    {
        ++disconnects;
        return true;
    }
    uint32_t SendQueueCount() override { return 0; }
    uint32_t ReceiveQueueCount() override
    {
        CriticalSectionDR::Acquire guard(lock_);
        return queueCount >= 0 ? static_cast<uint32_t>(queueCount) : static_cast<uint32_t>(queue_.size());
    }

    void Inject(const VSIN_Message& message) { Push(Kind::Message, Bytes(message)); }
    void InjectBytes(const std::vector<uint8_t>& bytes) { Push(Kind::Message, bytes); }
    void InjectFailure(Kind kind) { Push(kind, {}); }

    // Injects and waits until the router has dealt with everything and waits again.
    bool InjectAndSettle(const VSIN_Message& message)
    {
        Inject(message);
        return Settle();
    }
    bool Settle()
    {
        return testing::WaitUntil([this] {
                   CriticalSectionDR::Acquire guard(lock_);
                   return queue_.empty();
               }) &&
               testing::WaitUntilBlocked(items_);
    }

    std::vector<std::vector<uint8_t>> Sent() const
    {
        CriticalSectionDR::Acquire guard(lock_);
        return sent_;
    }
    size_t SentCount() const
    {
        CriticalSectionDR::Acquire guard(lock_);
        return sent_.size();
    }
    VSIN_Message SentMessage(size_t i) const { return Parse(Sent().at(i)); }
    std::vector<uint32_t> Connects() const
    {
        CriticalSectionDR::Acquire guard(lock_);
        return connects_;
    }
    HANDLE ItemsHandle() const { return items_; }

    bool connectResult = true;
    bool breakSends = false;
    int queueCount = -1;
    std::atomic<int> disconnects{0};

private:
    void Push(Kind kind, std::vector<uint8_t> bytes)
    {
        {
            CriticalSectionDR::Acquire guard(lock_);
            queue_.emplace_back(kind, std::move(bytes));
        }
        ReleaseSemaphore(items_, 1, nullptr);
    }

    CriticalSectionDR lock_;
    HANDLE items_;
    std::deque<std::pair<Kind, std::vector<uint8_t>>> queue_;
    std::vector<std::vector<uint8_t>> sent_;
    std::vector<uint32_t> connects_;
    std::function<void(const VSIN_Message&)> onSend_;
};

// ---------------------------------------------------------------------------------------
// The system log, as a server that records every write.

struct LogEntry
{
    long priority;
    std::string source;
    long code;
    std::string text;
};

class LogRecorder
{
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<LogEntry> Entries() const;
    // Entries whose text holds the fragment.
    std::vector<LogEntry> Matching(const std::string& fragment) const;

private:
    DWORD cookie_;
};

// ---------------------------------------------------------------------------------------

// A value's encoding.
std::vector<uint8_t> Encoded(const PICType& value);
// The encoding of a program calling the method on each handle with no argument.
std::vector<uint8_t> ProgramBytes(const std::vector<uint32_t>& handles, uint32_t method = 1);
// A result stream of unsigned values, as a node answers.
std::vector<uint8_t> UnsignedResults(const std::vector<uint32_t>& values);

// A reply of the remote node to this one.
VSIN_Message MakeReply(uint16_t pid, uint16_t actions, const std::vector<uint8_t>& results = {},
                       uint32_t session = SessionId, uint8_t headerFlags = VSIN_Header::Nakable,
                       uint32_t source = kRemoteAddress, uint32_t destination = kLocalAddress, uint8_t frequency = 0);
// A request of the remote node to this one.
VSIN_Message MakeRequest(uint16_t pid, uint16_t actions, uint32_t source = kRemoteAddress,
                         uint32_t destination = kLocalAddress, uint8_t headerFlags = VSIN_Header::Nakable);

// The connection the router made last.
FakePasser& CurrentFake();
// The results of the next fakes' Connect, in order; past the end: true.
void PlanConnects(std::initializer_list<bool> results);

// The fixture directory, the recording log, and the fake connection made for the
// router; Start runs the program layer's start-up with it.
class Scenario
{
public:
    explicit Scenario(const std::string& extraSql = {});
    ~Scenario();
    void Start(const char* node = kLocalNode);

    FakePasser& Fake() { return CurrentFake(); }
    LogRecorder& Log() { return log_; }
    testing::NetworkFixture& Fixture() { return fixture_; }
    static std::vector<std::string>& Reports();

private:
    struct Components
    {
        Components() { RegisterSuiteComponents(); }
    } components_;
    testing::NetworkFixture fixture_;
    LogRecorder log_;
};

// A node behind the fake connection that answers every program sent to it from a
// tree; a gate, when closed, holds the sending thread until it is opened.
class ScriptedNode
{
public:
    ScriptedNode(FakePasser& fake, ObjList* tree) : fake_(fake), answers_(tree)
    {
        TreeAnswers::Install(&answers_);
        fake_.SetOnSend([this](const VSIN_Message& message) { Answer(message); });
    }
    ~ScriptedNode()
    {
        fake_.SetOnSend(nullptr);
        TreeAnswers::Install(nullptr);
        CloseHandle(gate_);
    }
    ScriptedNode(const ScriptedNode&) = delete;
    ScriptedNode& operator=(const ScriptedNode&) = delete;

    TreeAnswers& Answers() { return answers_; }
    // Programs are recorded but get no reply.
    std::atomic<bool> silent{false};
    // From this many answered programs on, senders wait at the gate.
    std::atomic<size_t> holdFrom{SIZE_MAX};
    void OpenGate() { SetEvent(gate_); }
    HANDLE Gate() const { return gate_; }

private:
    void Answer(const VSIN_Message& message)
    {
        const PIC_Message* pic = message.GetPIC_Message();
        if (pic == nullptr || (pic->GetActions() & PIC_MessageImpl::Execute) == 0 || pic->GetProgramLength() == 0) {
            return;
        }
        if (answers_.Programs().size() >= holdFrom.load()) {
            WaitForSingleObject(gate_, INFINITE);
        }
        const PIC_Message reply = answers_.AnswerProgram(QOString(kLocalNode), *pic);
        if (silent.load()) {
            return;
        }
        VSIN_Header header(0, VSIN_Header::Nakable, message.Header()->destination, message.Header()->source,
                           VSIN_Password());
        header.sessionId = message.Header()->sessionId;
        fake_.Inject(VSIN_Message(header, PIC_MessageIncluded(reply)));
    }

    FakePasser& fake_;
    TreeAnswers answers_;
    HANDLE gate_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
};

// Runs the body in a process of its own; a failure there fails the test with its
// messages.
void InChild(const std::function<void()>& body);

// A program whose receive operations and statements record what they see.
class RecordingProgram : public KYRProgram
{
public:
    explicit RecordingProgram(const QOString& node = kRemoteNode) : KYRProgram(node) {}
    ~RecordingProgram() override;
    void ReceiveStarted() override { Record("started"); }
    void ReceiveFinished() override { Record("finished"); }
    void ReceiveError(KYRProgram*, uint8_t status, uint16_t actions) override
    {
        Record("error " + std::to_string(status) + " " + std::to_string(actions));
    }
    void Record(const std::string& event)
    {
        CriticalSectionDR::Acquire guard(lock_);
        events_.push_back(event);
    }
    std::vector<std::string> Events() const
    {
        CriticalSectionDR::Acquire guard(lock_);
        return events_;
    }
    bool WaitForEvents(size_t n) const
    {
        return testing::WaitUntil([&] { return Events().size() >= n; });
    }
    static std::atomic<int>& Destroyed();

private:
    CriticalSectionDR lock_;
    std::vector<std::string> events_;
};

class RecordingStatement : public ClientStatement
{
public:
    RecordingStatement(RecordingProgram& program, uint32_t handle, uint32_t method = 1)
        : ClientStatement(handle, method), program_(program)
    {
    }
    void Deliver(uint32_t handle, uint32_t, PICType*, PICType* result) override;

private:
    RecordingProgram& program_;
};

} // namespace nodestest
