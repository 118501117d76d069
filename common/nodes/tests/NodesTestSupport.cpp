#include "NodesTestSupport.h"

#include <functional>

#include <gtest/gtest-spi.h>

#include "kyr/typescpp/picstmt.h"
#include "messaging/IPCServer.h"
#include "network/NOM.h"
#include "qodl/SpyServer.h"
#include "qodl/qodl.h"
#include "suite/Journal.h"

namespace nodestest
{

namespace
{

constexpr CLSID kRecordingJournalClsid = {0x7A0000AA, 0x1414, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x14}};

// Guards g_entries, which journal objects may write while a test reads.
CriticalSectionDR g_logLock;
std::vector<LogEntry> g_entries;

// The class factory creates the instances, so a test holds no pointer to them. Entries therefore
// go to the shared g_entries; the last two texts are dropped.
class RecordingJournal : public ComPlatform::Object<IJournal2>
{
public:
    void Write(LONG priority, const _bstr_t& source, LONG code, const _bstr_t& text, const _bstr_t&,
               const _bstr_t&) override
    {
        CriticalSectionDR::Acquire guard(g_logLock);
        g_entries.push_back({priority, source.str(), code, text.str()});
    }
};

// The passer made last; each new connection replaces it.
FakePasser* g_current = nullptr;
std::deque<bool> g_connectResults;

// Takes one planned result per connection. After PlanConnects({false, true}) the first passer gets
// false, the second true, and a third keeps FakePasser's own default.
MessagePasser* MakeFake(const QOString&)
{
    g_current = new FakePasser;
    if (!g_connectResults.empty()) {
        g_current->connectResult = g_connectResults.front();
        g_connectResults.pop_front();
    }
    return g_current;
}

void RecordReport(const QOString& text)
{
    Scenario::Reports().push_back(text.Data());
}

} // namespace

// Registers the recorder under the journal's ProgID, so that code creating the journal by that
// name gets it. Entries left by an earlier recorder are then cleared.
LogRecorder::LogRecorder()
    : cookie_(ComPlatform::RegisterClass(kRecordingJournalClsid, kJournal2ProgId,
                                         ComPlatform::FactoryOf<RecordingJournal>()))
{
    CriticalSectionDR::Acquire guard(g_logLock);
    g_entries.clear();
}

LogRecorder::~LogRecorder()
{
    ComPlatform::RevokeClass(cookie_);
}

// Returns a copy made under the lock, so the caller can loop over it while writes go on.
std::vector<LogEntry> LogRecorder::Entries() const
{
    CriticalSectionDR::Acquire guard(g_logLock);
    return g_entries;
}

// Plain, case-sensitive substring search on a copy; an empty fragment matches every entry.
std::vector<LogEntry> LogRecorder::Matching(const std::string& fragment) const
{
    std::vector<LogEntry> found;
    for (const LogEntry& entry : Entries()) {
        if (entry.text.find(fragment) != std::string::npos) {
            found.push_back(entry);
        }
    }
    return found;
}

// EncodeValue allocates the buffer and leaves it to the caller, so the bytes are copied out before
// it is freed.
std::vector<uint8_t> Encoded(const PICType& value)
{
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    EncodeValue(value, bytes, length, 0);
    std::vector<uint8_t> out(bytes, bytes + length);
    std::free(bytes);
    return out;
}

std::vector<uint8_t> ProgramBytes(const std::vector<uint32_t>& handles, uint32_t method)
{
    // Everything below is placed in this arena and not deleted singly. The arena must outlive the
    // encoding, which is why the function returns bytes and not the program.
    RegisteredMemoryBlob arena;
    auto* program = new (&arena) Program(&arena);
    // One statement per handle, in order, each calling the same method with a void argument.
    for (uint32_t handle : handles) {
        auto* invocation = new (&arena) MethodInvocation(method, new (&arena) VoidType(&arena), &arena);
        program->Append(new (&arena) Statement(handle, invocation, &arena));
    }
    return Encoded(*program);
}

std::vector<uint8_t> UnsignedResults(const std::vector<uint32_t>& values)
{
    RegisteredMemoryBlob arena;
    auto* container = new (&arena) PICTypeContainer(&arena);
    for (uint32_t v : values) {
        container->Append(new (&arena) UnsignedType(v, &arena));
    }
    return Encoded(*container);
}

VSIN_Message MakeReply(uint16_t pid, uint16_t actions, const std::vector<uint8_t>& results, uint32_t session,
                       uint8_t headerFlags, uint32_t source, uint32_t destination, uint8_t frequency)
{
    PIC_Message pic;
    pic.SetActions(actions);
    pic.SetPID(pid);
    pic.SetFrequency(frequency);
    // With no bytes the result is left unset, rather than set to an empty one.
    if (!results.empty()) {
        pic.SetResult(results.data(), static_cast<uint32_t>(results.size()));
    }
    VSIN_Header header(0, headerFlags, AddressFromValue(source), AddressFromValue(destination), VSIN_Password());
    header.sessionId = session;
    return VSIN_Message(header, PIC_MessageIncluded(pic));
}

VSIN_Message MakeRequest(uint16_t pid, uint16_t actions, uint32_t source, uint32_t destination, uint8_t headerFlags)
{
    PIC_Message pic;
    // The request bit is set both here and in the header flags, so callers pass only their own
    // bits. The casts are needed because | widens the operands to int.
    pic.SetActions(static_cast<uint16_t>(actions | PIC_MessageImpl::Request));
    pic.SetPID(pid);
    VSIN_Header header(0, static_cast<uint8_t>(headerFlags | VSIN_Header::Request), AddressFromValue(source),
                       AddressFromValue(destination), VSIN_Password());
    header.sessionId = 77;
    return VSIN_Message(header, PIC_MessageIncluded(pic));
}

// The fixture is a member initializer, so the database is set up before the factory that hands out
// fakes is installed.
Scenario::Scenario(const std::string& extraSql)
    : fixture_(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES, extraSql)
{
    NodeMessenger::SetConnectionFactory(&MakeFake);
}

Scenario::~Scenario() = default;

void Scenario::Start(const char* node)
{
    // Must be read before Initialize, which may open the console itself. If one was already
    // running, its port says nothing about this node and the check is skipped.
    const bool consoleBefore = QODL::IsRunning();
    KYRProgram::Initialize(5000, node, &RecordReport, false);
    // The layer opens the node's debug-log console, and only says on standard error
    // when its port is taken: a test sees that here. The port is one the installation
    // took free, never the default base's fixed one another test may hold.
    NOMSoftwareNode record;
    if (consoleBefore || !NOM::Instance()->FindSoftwareNode(node, record) || record.DiagnosticPort == 0) {
        return;
    }
    // A port equal to 6000 plus the ID fails: ID 12 with port 6012 gives 6000.
    EXPECT_NE(record.DiagnosticPort - record.ID, 6000) << node << ": the installation names no free console port";
    QODL::ServerPair* pair = QODL::RunningServerPair();
    // Null if there is no server pair or the listener is of another type; the check below reports
    // both.
    auto* listener = pair != nullptr ? dynamic_cast<SocketServer*>(pair->SpyServer().Listener()) : nullptr;
    EXPECT_TRUE(listener != nullptr && listener->Port() == record.DiagnosticPort)
        << node << ": no debug-log console on port " << record.DiagnosticPort;
}

std::vector<std::string>& Scenario::Reports()
{
    // Shared by all scenarios, and Start does not clear it, so reports add up across starts.
    static std::vector<std::string> reports;
    return reports;
}

// Call it only after a connection has been made, as g_current is null until then.
FakePasser& CurrentFake()
{
    return *g_current;
}

void PlanConnects(std::initializer_list<bool> results)
{
    // Replaces whatever results an earlier plan left unused.
    g_connectResults.assign(results.begin(), results.end());
}

void InChild(const std::function<void()>& body)
{
    // The flag is global to the test program, so it is saved here and put back at the end. In
    // "threadsafe" style the child starts the test binary afresh, so it does not inherit a
    // half-copied set of threads. What body changes in memory stays in the child and is not seen
    // by the parent.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The child's failures reach the parent only through standard error.
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                try {
                    // Exceptions become recorded failures while the reporter is still active, so
                    // they are printed and counted like failed expectations.
                    body();
                } catch (const _com_error& failure) {
                    ADD_FAILURE() << "_com_error: " << failure.Description() << " " << failure.ErrorMessage();
                } catch (const QOXmsg& failure) {
                    ADD_FAILURE() << "QOXmsg: " << failure.Text().Data();
                } catch (const std::exception& failure) {
                    ADD_FAILURE() << "exception: " << failure.what();
                } catch (...) {
                    ADD_FAILURE() << "unknown exception";
                }
            }
            int failed = 0;
            for (int i = 0; i < results.size(); ++i) {
                // Read after the reporter's scope has closed. Any failure makes the exit code 1,
                // which the parent's check for 0 turns into a failure of its own. Streams are
                // flushed by hand since _Exit does not do it, and it also skips static
                // destructors.
                const ::testing::TestPartResult& result = results.GetTestPartResult(i);
                if (result.failed()) {
                    ++failed;
                    std::fprintf(stderr, "%s:%d: %s\n", result.file_name() != nullptr ? result.file_name() : "?",
                                 result.line_number(), result.message());
                }
            }
            std::fflush(nullptr);
            std::_Exit(failed != 0 ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

RecordingProgram::~RecordingProgram()
{
    ++Destroyed();
}

// Counts destructions over the whole process, so a test should compare against the value it read
// beforehand.
std::atomic<int>& RecordingProgram::Destroyed()
{
    static std::atomic<int> count{0};
    return count;
}

void RecordingStatement::Deliver(uint32_t handle, uint32_t, PICType*, PICType* result)
{
    // The cast gives null for a null result or another type. Handle 5 with unsigned 7 records
    // "deliver 5=7"; otherwise it records "deliver 5=?".
    auto* number = dynamic_cast<UnsignedType*>(result);
    program_.Record("deliver " + std::to_string(handle) + "=" +
                    (number != nullptr ? std::to_string(number->AsUnsigned()) : std::string("?")));
}

} // namespace nodestest
