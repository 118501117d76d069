/*
 * Follows text written to a DiagStream to the place its group sends it. The stream collects the
 * text and delivers it when destroyed, so the tests write inside a block and check after it. The
 * plain tests use a local string stream; the fixture starts the library so that remote text can
 * travel to the debug file, and the last test breaks that path by restarting and then stopping the
 * library.
 */
#include "qodl/DiagStream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "QodlTestSupport.h"
#include "qodl/QODiagnostic.h"
#include "qodl/qodl.h"
#include "testing/StderrCapture.h"
#include "testing/Wait.h"

TEST(DiagStreamTest, DeliversToTheLocalStreamWhenDestroyed)
{
    QODiagnostic group("local", nullptr);
    std::ostringstream out;
    group.SetLocal(&out);
    {
        DiagStream text(group);
        text << "value " << 42 << '\n';
        EXPECT_EQ(out.str(), "");
    }
    EXPECT_EQ(out.str(), "value 42\n");
    {
        DiagStream text(&group);
        text << "second";
    }
    EXPECT_EQ(out.str(), "value 42\nsecond");
}

TEST(DiagStreamTest, OutputOffOrNoGroupDropsTheText)
{
    QODiagnostic group("quiet", nullptr);
    std::ostringstream out;
    group.SetLocal(&out);
    // A null stream switches the output off again.
    group.SetLocal(nullptr);
    {
        DiagStream text(group);
        text << "dropped";
    }
    {
        DiagStream text(nullptr);
        text << "nowhere";
    }
    // Remote while unregistered: nothing reaches anyone.
    group.SetRemote();
    {
        DiagStream text(group);
        text << "not registered";
    }
    EXPECT_EQ(out.str(), "");
}

namespace
{

// Gives the groups a command function to register; the tests call Execute directly and do not look
// at this answer.
bool RemoteCommand(DiagCommand& command)
{
    command.result = "unused";
    return true;
}

// The library running with its file worker on a file of the debug directory.
class DiagStreamLibraryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path_ = qodltest::DebugDirectory() + "/diagstream_test.log";
        // Records left from an earlier run would spoil the match, which covers the whole file.
        std::filesystem::remove(path_);
        qodl_init_local("streamapp", true, QOString(path_.c_str()), true);
    }
    void TearDown() override
    {
        // A test may have shut the library down itself. The file is removed only afterwards,
        // because the file worker writes to it while the library runs.
        if (QODL::IsRunning()) {
            qodl_shutdown();
        }
        std::filesystem::remove(path_);
    }

    std::string path_;
};

} // namespace

TEST_F(DiagStreamLibraryTest, RemoteTextBecomesARecordOfTheDebugFile)
{
    QODiagnosticExt group("remotegrp", RemoteCommand);
    ASSERT_TRUE(group.IsRegistered());
    DiagCommand toRemote;
    toRemote.code = DiagCommand::Set;
    toRemote.optionName = "diag";
    toRemote.argument = "rem";
    ASSERT_TRUE(group.Execute(toRemote));
    {
        DiagStream text(group);
        text << "hello " << 7;
    }
    // A dump of an information item goes the same way.
    group.AddOption("state", std::make_shared<GetInfoOption>(
                                 "state", [](std::ostream& out, const QOString&) { out << "all well"; }));
    DiagCommand dump;
    dump.code = DiagCommand::Get;
    dump.optionName = "state";
    dump.argument = "dump";
    ASSERT_TRUE(group.Execute(dump));
    EXPECT_EQ(dump.result, "state: all well");

    // A record is two numbers, the application name, the group key and the text, closed by a byte
    // of value 2. The dumped record lacks the "state: " that the answer carries.
    const std::regex records("[0-9]+ [0-9]+ streamapp remotegrp hello 7\x02"
                             "[0-9]+ [0-9]+ streamapp remotegrp all well\x02");
    std::string text;
    // The worker writes in its own time, so the file is read again until it holds exactly these
    // two records in this order. The last reading stays in text for the failure message.
    EXPECT_TRUE(testing::WaitUntil([&] {
        text = qodltest::ReadFile(path_);
        return std::regex_match(text, records);
    })) << text;
}

TEST_F(DiagStreamLibraryTest, FailedReportsReachStandardErrorNeverTheWriter)
{
    QODiagnostic group("failgrp", RemoteCommand);
    ASSERT_TRUE(group.IsRegistered());
    group.SetRemote();

    // A new start: the group's channel names the report server of the old one.
    qodl_shutdown();
    qodl_init_local("streamapp", false, "", false);
    {
        testing::StderrCapture capture;
        // The inner block destroys the stream, so the delivery happens under this check and before
        // the captured text is read.
        EXPECT_NO_THROW({
            DiagStream text(group);
            text << "lost";
        });
        EXPECT_EQ(capture.Text(), "ERROR: QODebug::report SRR: target mailbox not found\n");
    }
    // A failed delivery does not undo the registration.
    EXPECT_TRUE(group.IsRegistered());

    // Once the library is gone the group falls silent and unregistered.
    qodl_shutdown();
    {
        testing::StderrCapture capture;
        EXPECT_NO_THROW({
            DiagStream text(group);
            text << "lost again";
        });
        EXPECT_EQ(capture.Text(), "");
    }
    EXPECT_FALSE(group.IsRegistered());
}
