// The "StartRecordID" line of a data log's override file, read when the log's inputs
// are accepted: where the upload starts, and whether the file is used up. The event of
// a waveform capture's control action.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AlderFixture.h"
#include "meterbridge/devices/LogBuffer.h"

namespace
{

using alder_testing::AlderFixture;
using alder_testing::DateTime4;

// Checks how an override file moves the start of a data log's upload, and what event a waveform
// capture's control action leaves. The start tests load a header, a register list and twelve
// records into the meter, write one line to the override file, and then run passes until the read
// is done. The records requested show where the upload began, and the file's presence afterwards
// shows whether the line was consumed. The control tests call the translator directly and read the
// event back from the log buffer.
constexpr uint32_t kModule = 0x8100000;
constexpr uint32_t kLog = 0x8100001;

struct StartCase
{
    const char* name;
    const char* line;
    std::vector<uint16_t> reads; // the records read in the first transaction
    // True when the file must be gone after the read. A line that is not understood leaves it in
    // place.
    bool usedUp;
};

// GoogleTest finds this by the type of its argument and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class StartRecordTest : public AlderFixture, public ::testing::WithParamInterface<StartCase>
{
protected:
    void SetUp() override
    {
        AddDataLog(kModule, 99);
        // These two entries cover registers 1100 and 3037, the ones record 32700 lists as the
        // log's inputs.
        MapEntry(0x0A400001, "401100", 1);
        MapEntry(0x0A400003, "403037", 0);
        std::vector<uint16_t> w(20, 0);
        w[2] = 1000;
        // Six words for each record: four for the time and two for the values. The records below
        // must keep this length.
        w[3] = 6;
        w[4] = 1;
        w[6] = 600;
        w[7] = 1;
        w[8] = 12;
        w[14] = 15;
        const std::vector<uint16_t> stamp = DateTime4(2024, 1, 1, 0, 0, 0);
        std::copy(stamp.begin(), stamp.end(), w.begin() + 16);
        meter_.SetWords(7000, w);
        meter_.SetRecord(1, 32700, {1100, 3037});
        // Record r is stamped r minutes after 01:00 and holds r and 250, so record 6 is 01:06:00
        // with 6 and 250.
        for (uint16_t r = 1; r <= 12; ++r) {
            std::vector<uint16_t> record = DateTime4(2024, 1, 1, 1, r, 0);
            record.insert(record.end(), {r, 250});
            meter_.SetRecord(1, r, record);
        }
    }
    // Has to give the same path the translator looks up, device folder and log key included. The
    // logs folder is joined without adding a separator.
    std::string OverrideFile() const
    {
        return std::string(LogBuffer::LogsFolder().View()) + "Alder." + std::to_string(deviceId_) + "/" +
               std::string(LogBuffer::KeyText("Alder", deviceId_, kLog).View()) + ".override";
    }
};

TEST_P(StartRecordTest, TheOverrideSetsWhereTheUploadStarts)
{
    std::filesystem::create_directories(std::filesystem::path(OverrideFile()).parent_path());
    // The stream is a temporary, so the file is closed and complete before the first pass runs.
    std::ofstream(OverrideFile()) << GetParam().line << "\n";
    bool done = false;
    for (int pass = 0; pass < 20 && !done; ++pass) {
        done = ReadPass(kLog, 40);
    }
    ASSERT_TRUE(done);
    std::vector<uint16_t> reads;
    for (const simmeter::PduRecord& pdu : TakeRequests()) {
        // Record 32700 is the register list, not data, so it is left out of the comparison.
        if (pdu.function == 20 && pdu.record != 32700) {
            reads.push_back(pdu.record);
        }
    }
    EXPECT_EQ(reads, GetParam().reads);
    EXPECT_EQ(std::filesystem::exists(OverrideFile()), !GetParam().usedUp);
}

// A usable number N starts at N + 1, and LATEST starts after record 12, so nothing is read. An
// unusable line starts at record 1, and the first transaction then stops at ten records, which is
// why 11 and 12 are absent.
INSTANTIATE_TEST_SUITE_P(
    Lines, StartRecordTest,
    ::testing::Values(StartCase{"AfterRecordFive", "StartRecordID 5", {6, 7, 8, 9, 10, 11, 12}, true},
                      StartCase{"Latest", "StartRecordID LATEST", {}, true},
                      StartCase{"NotANumber", "StartRecordID x", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false},
                      StartCase{"Overflow", "StartRecordID 99999999999", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false},
                      StartCase{"NoLine", "Other 5", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

struct ControlCase
{
    uint32_t handle;
    const char* text;
};

void PrintTo(const ControlCase& c, std::ostream* os)
{
    *os << c.handle;
}

class ControlActionTest : public AlderFixture, public ::testing::WithParamInterface<ControlCase>
{
};

// The event carries the handle as its alarm number and keeps the half second of the given time.
TEST_P(ControlActionTest, IsOneEventNamingTheHandle)
{
    AddEventLog();
    T().RecordControlAction(GetParam().handle, 1700000000.5);
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].priority, 15u);
    EXPECT_EQ(events[0].type, 0u);
    EXPECT_EQ(events[0].cause, 0.0);
    EXPECT_EQ(events[0].value, "Wrote Control Action");
    EXPECT_EQ(events[0].alarm, double(GetParam().handle));
    EXPECT_EQ(events[0].text, GetParam().text);
    EXPECT_EQ(events[0].time, 1700000000.5);
}

// Three handles have a suffix of their own; 26800 shows the plain text used without one.
INSTANTIATE_TEST_SUITE_P(Handles, ControlActionTest,
                         ::testing::Values(ControlCase{26798, "Pulsed - StWFC"}, ControlCase{26799, "Pulsed - FxWFC"},
                                           ControlCase{26836, "Pulsed - VrWFC"}, ControlCase{26800, "Pulsed"}),
                         [](const ::testing::TestParamInfo<ControlCase>& info) {
                             return std::to_string(info.param.handle);
                         });

} // namespace
