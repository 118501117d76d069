// The tables' polling columns over a polling control compiled from its file.
#include <suite.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "kyr/typescpp/PICStructures.h"
#include "recordpump/coordinators/PollingControl.h"
#include "recordpump/diag/DiagnosticsHooks.h"
#include "recordpump/diag/TableCursors.h"
#include "testing/TestInstallation.h"

namespace
{
using namespace RH_DiagMod;

// Two logs of each node, as a log acquisition module's walk reports them.
void TwoLogsEach(DiagnosticStatistics::Statistics& visitor)
{
    visitor.Reset();
    for (const char* node : {"OFF", "ONMINUS"}) {
        // A visitor that refuses a node gets none of its logs, which is how filters and page
        // limits take effect.
        if (!visitor.AcceptNode(node)) {
            continue;
        }
        // The control file switches off 0x1a under ONMINUS and does not mention 0x1b, so each node
        // has one log of either kind.
        for (const uint32_t log : {0x1au, 0x1bu}) {
            const CompleteObjectHandle handle(log, node);
            visitor.CountRestoredLog(handle);
            visitor.AddGenerationRate(handle, 0.0);
            visitor.NoteLog(handle);
        }
    }
}

// Builds a real polling control from an XML file in a temporary installation, then installs the
// hooks through which the diagnostics tables query it. The order in SetUp matters: directory,
// resets, file, definition, device map, control, hooks.
class PollingHooksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        const std::string directory = installation.Directory() + "/server";
        std::filesystem::create_directories(directory);
        SetPollingControlDirectoryForTesting(directory.c_str());
        ResetPollingControlDefinitionForTesting();
        ResetPollingControlForTesting();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before CheckUpdate reads it.
        std::ofstream(directory + "/LogAcquisitionControl.xml") << R"(<LogAcquisitionControl><RecordDetectControl>
                  <Device Name="OFF" Polling="Off"/>
                  <Device Name="ONMINUS" Polling="On"><Recorder H="0x1a" Polling="Off"/></Device>
                  </RecordDetectControl></LogAcquisitionControl>)";
        ASSERT_TRUE(PollingControlDefinition::CheckUpdate());
        RefPtr<NOMDeviceMap> devices(new NOMDeviceMap());
        int32_t id = 1;
        // The names repeat those in the XML, so that its entries meet known devices. The ID is
        // assigned before id++ runs, so map key and device ID agree: 1 for OFF, 2 for ONMINUS.
        for (const char* name : {"OFF", "ONMINUS"}) {
            NOMDevice device;
            device.ID = id;
            device.Name = name;
            device.Type = "t";
            devices->Insert(id++, device);
        }
        PollingControl::Update(true, true, devices);
        ASSERT_TRUE(PollingControl::GetInstance());
        InstallDiagnosticsHooks();
    }
    void TearDown() override
    {
        // Drops the queries that the hooks installed, before the control behind them is reset.
        SetPollingQueries({});
        ResetPollingControlForTesting();
        ResetPollingControlDefinitionForTesting();
        SetPollingControlDirectoryForTesting("");
    }
    // Each row's first cells and the cell at index, as "node handle cell".
    std::set<std::string> Rows(Cursor& cursor, int32_t handleCell, int32_t cell)
    {
        cursor.Rewind();
        // A set makes the comparison independent of row order, but equal rows would merge into
        // one, so the chosen cells must tell the rows apart.
        std::set<std::string> rows;
        while (PICTypeList* row = cursor.NextRow(&blob)) {
            std::string text;
            for (const int32_t i : {0, handleCell, cell}) {
                // A negative index leaves the cell out; the node table passes -1 because its rows
                // have no log handle.
                if (i < 0) {
                    continue;
                }
                QOString value;
                row->At(i)->ToString(value, 0, 3, true);
                text += (text.empty() ? "" : " ") + std::string(value.View());
            }
            rows.insert(text);
        }
        return rows;
    }

    // As a member it exists before SetUp asks for its directory and lasts until after TearDown.
    testing::TestInstallation installation{testing::TestInstallation::Document("")};
    RegisteredMemoryBlob blob;
};

TEST_F(PollingHooksTest, NodeAndRecorderColumnsFollowTheCompiledControl)
{
    const PollingQueries polling = CurrentPollingQueries();
    // Both queries must be set before the calls below can use them.
    ASSERT_TRUE(polling.nodeDisabled && polling.recorderDisabled);
    EXPECT_TRUE(polling.nodeDisabled("OFF"));
    EXPECT_FALSE(polling.nodeDisabled("ONMINUS"));
    EXPECT_TRUE(polling.recorderDisabled("ONMINUS", 0x1a));
    EXPECT_FALSE(polling.recorderDisabled("ONMINUS", 0x1b));
    EXPECT_FALSE(polling.recorderDisabled("OFF", 0x1a)) << "a node switched off has no recorder entries";

    // The walk is passed in, so the rows come from TwoLogsEach while the polling column comes from
    // the installed queries.
    NodePerfCursor nodes(std::nullopt, TwoLogsEach);
    EXPECT_EQ(Rows(nodes, -1, 2), (std::set<std::string>{"OFF Yes", "ONMINUS No"}));
    LogPerfCursor logs(std::nullopt, TwoLogsEach);
    // The logs of OFF read No although their node is switched off: this column reflects recorder
    // entries alone, and only 0x1a of ONMINUS has one.
    EXPECT_EQ(Rows(logs, 1, 3),
              (std::set<std::string>{"OFF 0x1a No", "OFF 0x1b No", "ONMINUS 0x1a Yes", "ONMINUS 0x1b No"}));
}

} // namespace
