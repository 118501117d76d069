// Start-up registration with a recording registrar and a scripted start-up step; the
// system-log entries are caught by a recording log server. Also the suite's stand-in
// registrar against the fixture's configuration database.
#include <com.h>
#include <suite.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "NetworkTestSupport.h"
#include "network/NetUser.h"
#include "network/StartupManager.h"
#include "tools/utils/SystemLog.h"

namespace
{

using nomtest::ScopedClass;

// A log call as the journal received it, copied into plain strings so that it outlives the call.
// The sixth argument of Write is not kept.
struct LogEntry
{
    long priority;
    std::string source;
    long code;
    std::string text;
    std::string computer;
};

// The recording classes are made by a class factory, which cannot hand them the running test. They
// reach it through these globals, and the lock guards the log pointer and the entries behind it.
std::mutex g_lock;
std::vector<LogEntry>* g_log = nullptr;

class RecordingJournal : public ComPlatform::Object<IJournal2>
{
public:
    void Write(LONG priority, const _bstr_t& source, LONG code, const _bstr_t& text, const _bstr_t& computer,
               const _bstr_t&) override
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Outside a test the pointer is null and the entry is dropped.
        if (g_log != nullptr) {
            g_log->push_back({priority, source.str(), code, text.str(), computer.str()});
        }
    }
};

// What the registrar answers and what it was asked.
struct RegistrarScript
{
    // The answer to RequestNodeName. An empty one means that the registrar has no name to offer.
    std::string proposal;
    bool registers = true;
    bool fails = false;
    std::vector<std::string> calls;
};

// Points to the script of the running test. The registrar uses it without a check, so it may be
// called only between SetUp and TearDown.
RegistrarScript* g_script = nullptr;

class RecordingRegistrar : public ComPlatform::Object<INodeBookRegistrar>
{
public:
    _bstr_t RequestNodeName(const _bstr_t& type, LONG flags) override
    {
        // The call is noted before the failure is thrown, so a case with a failing registrar can
        // still check what was asked. The entry reads like "request RECORDPUMP -1".
        g_script->calls.push_back("request " + type.str() + " " + std::to_string(flags));
        if (g_script->fails) {
            throw _com_error(E_FAIL, "registrar down");
        }
        return g_script->proposal.c_str();
    }
    VARIANT_BOOL RegisterNodeName(const _bstr_t& name, const _bstr_t& type, LONG flags) override
    {
        g_script->calls.push_back("register " + name.str() + " " + type.str() + " " + std::to_string(flags));
        if (g_script->fails) {
            throw _com_error(E_FAIL, "registrar down");
        }
        // VARIANT_TRUE is -1 and not 1, so the bool is mapped by hand.
        return g_script->registers ? VARIANT_TRUE : VARIANT_FALSE;
    }
};

// The registrations go by class ID, so the two must differ from each other.
constexpr CLSID kRecordingJournal = {0x7A3E0001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
constexpr CLSID kRecordingRegistrar = {0x7A3E0002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};

enum class Step
{
    Succeed,
    Fail,
    Duplicate,
    OtherError,
};

// Replaces the start-up step with a scripted outcome, while registration, reporting and the
// handling of exceptions stay those of StartupManager. The type RECORDPUMP given to the base turns
// up again in the registrar's calls.
class ScriptedStartup : public StartupManager
{
public:
    ScriptedStartup(const QOString& name, Step step) : StartupManager(name, "RECORDPUMP"), step_(step) {}

    bool StartUp(const QOString& nodeName) override
    {
        // Noted before the outcome is played, so a name is listed even when the step fails or
        // throws.
        names.push_back(std::string(nodeName.View()));
        switch (step_) {
        case Step::Succeed:
            return true;
        case Step::Fail:
            return false;
        case Step::Duplicate:
            throw NetUser::DuplicateNodeName(nodeName);
        case Step::OtherError:
            throw QOXmsg("something else");
        }
        // Each of the four steps returns or throws above; this line is for the compiler.
        return false;
    }

    std::vector<std::string> names;

private:
    Step step_;
};

// Puts the recording journal and registrar in place of the suite's classes for one test and points
// the globals at the test's own members.
class StartupManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_log = &log_;
        g_script = &script_;
    }
    void TearDown() override
    {
        // The pointers are cleared before the members they point to are destroyed.
        std::lock_guard<std::mutex> guard(g_lock);
        g_log = nullptr;
        g_script = nullptr;
    }

    // Returns a copy made under the lock, so a test can look through the entries without holding
    // it.
    std::vector<LogEntry> Log()
    {
        std::lock_guard<std::mutex> guard(g_lock);
        return log_;
    }

    // The suite's own classes first, so the recording ones below are found before them.
    bool suite_ = (RegisterSuiteComponents(), true);
    RegistrarScript script_;
    std::vector<LogEntry> log_;
    // Members are destroyed in reverse order, so declaring the two registrations last takes them
    // back before the log and the script go.
    ScopedClass journal_{kJournal2ProgId, kRecordingJournal, ComPlatform::FactoryOf<RecordingJournal>()};
    ScopedClass registrar_{kNodeBookRegistrarProgId, kRecordingRegistrar, ComPlatform::FactoryOf<RecordingRegistrar>()};
};

// The cases fill this by position, so the order of the members is part of the table below.
struct StartupCase
{
    const char* name;
    const char* nodeName;
    std::string proposal;
    bool registers;
    bool fails;
    Step step;
    std::vector<std::string> calls;
    std::vector<std::string> startups;
    bool result;
    // Stays 0 when no name was registered or proposed. It is 1 once StartUp has run, and also when
    // the registrar threw before StartUp was reached.
    uint32_t tries;
    // The name the class holds after the run. It is empty after a duplicate of a proposed name,
    // although StartUp had been given that proposal.
    const char* finalName;
    std::string report; // empty: none
    std::string failure = {}; // what the caller is given to show; empty: the report
};

class StartupCaseTest : public StartupManagerTest, public ::testing::WithParamInterface<StartupCase>
{
};

TEST_P(StartupCaseTest, RegistersThenStartsUp)
{
    const StartupCase& c = GetParam();
    script_.proposal = c.proposal;
    script_.registers = c.registers;
    script_.fails = c.fails;
    IRefPtr<ScriptedStartup> manager(new ScriptedStartup(c.nodeName, c.step));
    EXPECT_EQ(c.result, manager->RunAndWait());
    EXPECT_EQ(60000u, manager->connectTimeout);
    EXPECT_EQ(c.calls, script_.calls);
    EXPECT_EQ(c.startups, manager->names);
    EXPECT_EQ(c.tries, manager->tries);
    EXPECT_EQ(c.finalName, StartupManager::NodeName());
    // The text for the caller may say more than the log entry. In OtherFailure the log has "Caught
    // unknown exception" while the caller gets "something else".
    EXPECT_EQ(c.failure.empty() ? c.report : c.failure, std::string(manager->failure.View()));
    const std::vector<LogEntry> log = Log();
    if (c.report.empty()) {
        // The message is evaluated only if the check fails, and then the log has a first entry to
        // show.
        EXPECT_TRUE(log.empty()) << log.front().text;
        return;
    }
    // An ASSERT, because the lines below index the first entry.
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(191, log[0].priority);
    EXPECT_EQ(100, log[0].code);
    EXPECT_EQ(c.finalName, log[0].source);
    EXPECT_EQ("Unknown", log[0].computer);
    EXPECT_EQ(c.report, log[0].text);
}

// Shared by the two cases that end without a name: the registrar refused the one given, or had
// none to propose.
const char kNotRegistered[] =
    "A node name could not be registered for this application.  Check that the NOM Database Server is running.";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupCaseTest,
    ::testing::Values(
        StartupCase{"EmptyNameTakesTheProposal",
                    "",
                    "PROPOSED",
                    true,
                    false,
                    Step::Succeed,
                    {"request RECORDPUMP -1"},
                    {"PROPOSED"},
                    true,
                    1,
                    "PROPOSED",
                    ""},
        StartupCase{"GivenNameIsRegistered",
                    "GIVEN",
                    "",
                    true,
                    false,
                    Step::Succeed,
                    {"register GIVEN RECORDPUMP -1"},
                    {"GIVEN"},
                    true,
                    1,
                    "GIVEN",
                    ""},
        StartupCase{"RefusedNameStartsNothing",
                    "GIVEN",
                    "",
                    false,
                    false,
                    Step::Succeed,
                    {"register GIVEN RECORDPUMP -1"},
                    {},
                    false,
                    0,
                    "GIVEN",
                    kNotRegistered},
        StartupCase{"NoProposalStartsNothing",
                    "",
                    "",
                    true,
                    false,
                    Step::Succeed,
                    {"request RECORDPUMP -1"},
                    {},
                    false,
                    0,
                    "",
                    kNotRegistered},
        StartupCase{"StartUpThatFailsReportsNothing",
                    "GIVEN",
                    "",
                    true,
                    false,
                    Step::Fail,
                    {"register GIVEN RECORDPUMP -1"},
                    {"GIVEN"},
                    false,
                    1,
                    "GIVEN",
                    ""},
        StartupCase{"DuplicateOfAGivenNameIsReported",
                    "GIVEN",
                    "",
                    true,
                    false,
                    Step::Duplicate,
                    {"register GIVEN RECORDPUMP -1"},
                    {"GIVEN"},
                    false,
                    1,
                    "GIVEN",
                    "The node name GIVEN is already in use.  An instance of this application may already be running.",
                    "The node name GIVEN is already in use.  An instance of this application may already be running. "
                    "The communications server answered: The node GIVEN is already in use by another client."},
        StartupCase{"DuplicateOfAProposedNameEndsSilently",
                    "",
                    "PROPOSED",
                    true,
                    false,
                    Step::Duplicate,
                    {"request RECORDPUMP -1"},
                    {"PROPOSED"},
                    false,
                    1,
                    "",
                    ""},
        StartupCase{"NameIsWrittenLiterally",
                    "a%sb",
                    "",
                    true,
                    false,
                    Step::Duplicate,
                    {"register a%sb RECORDPUMP -1"},
                    {"a%sb"},
                    false,
                    1,
                    "a%sb",
                    "The node name a%sb is already in use.  An instance of this application may already be running.",
                    "The node name a%sb is already in use.  An instance of this application may already be running. "
                    "The communications server answered: The node a%sb is already in use by another client."},
        StartupCase{"RegistrarFailure",
                    "GIVEN",
                    "",
                    true,
                    true,
                    Step::Succeed,
                    {"register GIVEN RECORDPUMP -1"},
                    {},
                    false,
                    1,
                    "GIVEN",
                    "could not create nom registrar instance - registrar down"},
        StartupCase{"OtherFailure",
                    "GIVEN",
                    "",
                    true,
                    false,
                    Step::OtherError,
                    {"register GIVEN RECORDPUMP -1"},
                    {"GIVEN"},
                    false,
                    1,
                    "GIVEN",
                    "Caught unknown exception",
                    "something else"}),
    [](const ::testing::TestParamInfo<StartupCase>& info) { return std::string(info.param.name); });

TEST_F(StartupManagerTest, MissingRegistrarIsReportedAsACreationFailure)
{
    // Registered after the fixture's own registrar under the same ProgID, so it is found first.
    // Its factory fails, and it clears the out pointer as COM requires of a failing call.
    ScopedClass none{kNodeBookRegistrarProgId, kRecordingRegistrar, [](REFIID, void** ppv) {
                         *ppv = nullptr;
                         return REGDB_E_CLASSNOTREG;
                     }};
    IRefPtr<ScriptedStartup> manager(new ScriptedStartup("GIVEN", Step::Succeed));
    EXPECT_FALSE(manager->RunAndWait());
    const std::vector<LogEntry> log = Log();
    ASSERT_EQ(1u, log.size());
    // The same opening words as in the RegistrarFailure case: a registrar that cannot be created
    // and one that throws when called are reported alike.
    EXPECT_EQ("could not create nom registrar instance - " + nomtest::ComText(REGDB_E_CLASSNOTREG), log[0].text);
}

TEST_F(StartupManagerTest, RefusedStartUpEndsTheProcessWithZeroWhenAsked)
{
    // The threadsafe style runs the program anew for the child process, which goes through SetUp
    // again and so has its own script and registrations.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // If RunAndWait came back, the child would leave with 7, so an exit code of 0 proves that
    // RunAndWait ended the process. The refusal is set in the child alone; the manager below is
    // registered and then fails in its start-up step.
    EXPECT_EXIT(
        {
            script_.registers = false;
            IRefPtr<ScriptedStartup> manager(new ScriptedStartup("GIVEN", Step::Succeed));
            manager->endProcessWhenRefused = 1;
            manager->RunAndWait();
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(0), "");
    // Without the flag the caller hears false.
    IRefPtr<ScriptedStartup> manager(new ScriptedStartup("GIVEN", Step::Fail));
    EXPECT_FALSE(manager->RunAndWait());
}

// ---- the suite's stand-in registrar ----

class StandInRegistrarTest : public ::testing::Test, protected nomtest::NomEnvironment
{
protected:
    void SetUp() override
    {
        // Two more nodes of type 1: ID 17 on machine 1, so that this machine has several to choose
        // from, and ID 18 on machine 2, so that a name from another machine can be tried.
        StartFixture(testing::DatabaseBackend::SQLite,
                     "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES "
                     "(17, 'RECORDPUMP.LATER', 1, 1), (18, 'RECORDPUMP.B', 2, 1);");
        registrar_ = INodeBookRegistrarPtr(kNodeBookRegistrarProgId);
        ASSERT_TRUE(registrar_);
    }
    void TearDown() override { StopFixture(); }

    // Compared with 0 because a true VARIANT_BOOL is -1. The flags value of -1 is the one
    // StartupManager sends in the cases above.
    bool Registers(const char* name, const char* type) { return registrar_->RegisterNodeName(name, type, -1) != 0; }
    std::string Proposal(const char* type) { return registrar_->RequestNodeName(type, -1).str(); }

    INodeBookRegistrarPtr registrar_;
};

TEST_F(StandInRegistrarTest, RegistersSoftwareNodesOfTheType)
{
    EXPECT_TRUE(Registers("RECORDPUMP.LOCAL", "RECORDPUMP"));
    // Neither the name nor the type is sensitive to case.
    EXPECT_TRUE(Registers("recordpump.local", "RecordPump"));
    // This node belongs to machine 2, so registering a given name does not depend on the machine,
    // unlike the proposals below.
    EXPECT_TRUE(Registers("RECORDPUMP.B", "RECORDPUMP"));
    // The node exists but is of another type.
    EXPECT_FALSE(Registers("HYP.B", "RECORDPUMP"));
    EXPECT_FALSE(Registers("METER-20", "RECORDPUMP")); // a device
    EXPECT_FALSE(Registers("NO-SUCH", "RECORDPUMP"));
    // The registrar already exists when this row is added and still finds it, so it does not work
    // from a list read at its creation.
    Execute("INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (19, 'RECORDPUMP.NEW', 2, 1);");
    EXPECT_TRUE(Registers("RECORDPUMP.NEW", "RECORDPUMP"));
}

TEST_F(StandInRegistrarTest, ProposesTheLowestIdOfThisMachine)
{
    // RECORDPUMP.LOCAL has ID 12 and RECORDPUMP.LATER has 17, so the lower one is proposed.
    EXPECT_EQ("RECORDPUMP.LOCAL", Proposal("recordpump"));
    EXPECT_EQ("Meter-Shared", Proposal("HYP"));
    EXPECT_EQ("", Proposal("TREEWATCH")); // only on HOST-B
    EXPECT_EQ("", Proposal("NO-SUCH-TYPE"));
    // ID 5 is below 12, so the new row takes over as the proposal at the next call.
    Execute("INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (5, 'RECORDPUMP.FIRST', 1, 1);");
    EXPECT_EQ("RECORDPUMP.FIRST", Proposal("RECORDPUMP"));
}

} // namespace
