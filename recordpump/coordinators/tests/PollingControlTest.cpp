// The polling-control file through its definition, resolution, schedules and the
// compiled queries.
#include "recordpump/coordinators/PollingControl.h"

#include <suite.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SystemLogCapture.h"
#include "testing/ManualClock.h"
#include "testing/TestInstallation.h"

namespace
{

using testing::ManualClock;
using testing::TestInstallation;

// One row of the table for WildcardMatch. The name becomes the test's suffix, so it must be unique
// and hold only letters, digits and underscores, as GoogleTest requires of parameter names.
struct WildcardCase
{
    const char* name;
    const char* text;
    const char* pattern;
    bool matches;
};

// GoogleTest finds this by argument lookup and prints the short name in a failure; without it the
// report would show the struct's raw bytes.
void PrintTo(const WildcardCase& c, std::ostream* os)
{
    *os << c.name;
}

// The rows pin the edges of the match. In StarBacktracksTwice the star first takes nothing, "ab"
// fits and then "c" meets "d", so the star has to grow to "abc" before "abd" fits. A star may
// stand for no characters at all, a question mark stands for exactly one, and case is ignored in
// the literal parts.
const WildcardCase kWildcardCases[] = {
    {"Exact", "METER", "METER", true},         {"CaseIgnored", "SITE1.METER", "site1.*", true},
    {"StarEverything", "anything", "*", true}, {"StarEmptyText", "", "*", true},
    {"EmptyPatternEmptyText", "", "", true},   {"EmptyPatternText", "a", "", false},
    {"QuestionOne", "a", "?", true},           {"QuestionNotTwo", "ab", "?", false},
    {"QuestionNotEmpty", "", "?", false},      {"StarInMiddle", "Site1.Meter.7", "site1.*.7", true},
    {"StarBacktracks", "aXbXc", "a*c", true},  {"StarBacktracksTwice", "abcabd", "*abd", true},
    {"StarsTrailing", "abc", "abc**", true},   {"PrefixOnly", "Meter1", "Meter", false},
    {"TextShorter", "Met", "Meter*", false},   {"TwoStars", "MeterA-east", "m*a-*", true},
    {"Mismatch", "Gateway", "Meter*", false},
};

class Wildcard : public ::testing::TestWithParam<WildcardCase>
{
};

// A pattern has to cover the text to its end: "Meter" does not match "Meter1", since the "1" is
// left over.
TEST_P(Wildcard, MatchesTheWholeText)
{
    EXPECT_EQ(WildcardMatch(GetParam().text, GetParam().pattern), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(Cases, Wildcard, ::testing::ValuesIn(kWildcardCases),
                         [](const ::testing::TestParamInfo<WildcardCase>& info) {
                             return std::string(info.param.name);
                         });

// Splits at line feeds. An empty text gives no lines, and a final line feed adds no empty line,
// because std::getline yields nothing after it.
std::vector<std::string> Lines(const QOString& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text.Data());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Takes the lines by value, so the caller's vector keeps its order. The tests sort where the order
// of the rows is not part of what they check.
std::vector<std::string> Sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Builds the network's device map with IDs from 1 in list order. The key and the device's own ID
// are the same number: id is copied into the device before the increment in Insert.
RefPtr<NOMDeviceMap> Devices(const std::vector<std::pair<const char*, const char*>>& devices)
{
    RefPtr<NOMDeviceMap> map(new NOMDeviceMap());
    int32_t id = 1;
    for (const auto& [name, type] : devices) {
        NOMDevice device;
        device.ID = id;
        device.Name = name;
        device.Type = type;
        map->Insert(id++, device);
    }
    return map;
}

// A server folder of its own, a fresh process-wide state, and the system log captured.
class PollingControlTest : public ::testing::Test
{
protected:
    // The seams set here are process-wide, so each test starts by putting them into a known state.
    // The directory must exist and be announced before a test loads a definition from it.
    void SetUp() override
    {
        // Before the capture, which stands in for the suite's system log.
        RegisterSuiteComponents();
        log_ = std::make_unique<SystemLogCapture>();
        TariffScheduleTesting::Reset();
        directory_ = installation_.Directory() + "/server";
        std::filesystem::create_directories(directory_);
        SetPollingControlDirectoryForTesting(directory_.c_str());
        ResetPollingControlDefinitionForTesting();
        ResetPollingControlForTesting();
        // Local time is UTC: the midnight minutes are those of the manual clock.
        TIME_ZONE_INFORMATION utc{};
        // A zeroed structure has a bias of 0 and no daylight change, which makes local time equal
        // to UTC on whatever machine runs the tests.
        Win32Platform::SetTimeZoneInformationForTesting(&utc);
    }
    // Undoes the process-wide settings of SetUp so that nothing leaks into the next test. The log
    // capture and the installation are members and go later, with the fixture itself.
    void TearDown() override
    {
        Win32Platform::SetTimeZoneInformationForTesting(nullptr);
        ResetPollingControlForTesting();
        ResetPollingControlDefinitionForTesting();
        SetPollingControlDirectoryForTesting("");
        TariffScheduleTesting::Reset();
    }

    std::string File() const { return directory_ + "/LogAcquisitionControl.xml"; }

    // Wraps the entries in the two outer elements, so a test spells out only what lies inside
    // RecordDetectControl. The stream is a temporary: it is flushed and closed at the end of its
    // statement, before Touch sets the time, which a later flush would overwrite.
    void Write(const std::string& controls, std::filesystem::file_time_type::duration age = {})
    {
        std::ofstream(File(), std::ios::trunc) << "<LogAcquisitionControl><RecordDetectControl>" << controls
                                               << "</RecordDetectControl></LogAcquisitionControl>";
        Touch(age);
    }
    // Writes the text with no wrapper, for files that are broken on purpose. Binary mode leaves
    // the line feeds as they are.
    void WriteRaw(const std::string& text)
    {
        std::ofstream(File(), std::ios::trunc | std::ios::binary) << text;
        Touch({});
    }
    // Every write gets a time of its own, whatever the file system's resolution.
    void Touch(std::filesystem::file_time_type::duration age)
    {
        // The stamp grows by a second with each call and is added to a base an hour in the past.
        // The first write is dated 59 minutes 59 seconds ago and the next one about a second
        // later, so two quick writes still differ in time without any waiting.
        stamp_ += std::chrono::seconds(1);
        std::filesystem::last_write_time(File(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1) +
                                                     stamp_ - age);
    }

    // Runs the real reading path: write the file, let CheckUpdate notice it, then fetch what was
    // published. EXPECT_TRUE does not stop the test, so callers that go on to use the definition
    // assert first that it is not null.
    IRefPtr<PollingControlDefinition> Load(const std::string& controls)
    {
        Write(controls);
        EXPECT_TRUE(PollingControlDefinition::CheckUpdate());
        return CurrentPollingControlDefinition();
    }

    // Only the texts, in the order in which they were captured; tests that need the priority or
    // the source go to the entries themselves.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> texts;
        for (const SystemLogEntry& e : log_->Entries()) {
            texts.push_back(e.text);
        }
        return texts;
    }

    // Resolves and compiles against the devices (the schedules asked first).
    IRefPtr<PollingControl> Compile(const std::string& controls, const RefPtr<NOMDeviceMap>& devices)
    {
        // The definition has to be current before Update runs, since Update compiles from it.
        // Update's result is not checked here; the caller gets whatever instance is published
        // afterwards.
        Load(controls);
        PollingControl::Update(true, true, devices);
        return PollingControl::GetInstance();
    }

    // Declared first and therefore destroyed last, after the log capture and the paths that are
    // derived from its directory.
    TestInstallation installation_{TestInstallation::Document("")};
    std::string directory_;
    std::unique_ptr<SystemLogCapture> log_;
    // Never set back within a test, which is what keeps the times of successive writes apart.
    std::chrono::seconds stamp_{0};
};

// Reads one file that holds every kind of entry and checks in which table each lands. The tables
// for names are lists of pattern and value, in file order; those for recorders and interval
// schedules are dictionaries beneath the pattern.
TEST_F(PollingControlTest, EntriesAreReadByKindInFileOrder)
{
    const auto d = Load(R"(
        <Device Name="B*" PollingInterval="60"/>
        <DeviceType Name="Meter*" Polling="off" PollingSchedule="Night" PollingInterval=" 30">
          <Recorder H="0x1F40" Polling="On" PollingSchedule="Day"/>
          <Recorder H="010" Polling="AlwaysOn"/>
          <Recorder Polling="Off"/>
          <EventRecorder Polling="Off"/>
          <EventRecorder Polling="On"/>
          <IntervalSchedules>
            <Schedule Name="Peak" PollingInterval="10"/>
            <Schedule Name="NoInterval"/>
            <Schedule Name="Peak" PollingInterval="15"/>
          </IntervalSchedules>
        </DeviceType>
        <Group><Device Name="B*" PollingInterval="90" Polling="Disabled"/></Group>
        <DeviceType Polling="Off"/>)");
    ASSERT_TRUE(d);
    // Two DeviceType elements carry Polling="Off", but the last one has no Name. It leaves no
    // entry and, as the end of the test shows, no message either.
    ASSERT_EQ(d->typePolling.size(), 1u);
    EXPECT_EQ(d->typePolling[0].first, "Meter*");
    EXPECT_EQ(d->typePolling[0].second, PollingControlDefinition::Off);
    ASSERT_EQ(d->typeInterval.size(), 1u);
    // The leading blank in " 30" is accepted.
    EXPECT_EQ(d->typeInterval[0].second, 30u);
    ASSERT_EQ(d->typePollingSchedule.size(), 1u);
    EXPECT_EQ(d->typePollingSchedule[0].second, "Night");
    const auto* recorders = d->typeRecorderPolling.Find("Meter*");
    ASSERT_NE(recorders, nullptr);
    // Handles follow the C prefixes: 0x1F40 is 8000 and 010 is octal, thus 8. Event recorders are
    // filed under handle 0, which makes three keys; the Recorder without H adds no fourth.
    EXPECT_EQ(recorders->Entries(), 3u);
    EXPECT_EQ(*recorders->Find(8000), PollingControlDefinition::On);
    EXPECT_EQ(*recorders->Find(8), PollingControlDefinition::AlwaysOn);
    EXPECT_EQ(*recorders->Find(0), PollingControlDefinition::Off) << "only the first EventRecorder";
    EXPECT_EQ(*d->typeRecorderPollingSchedule.Find("Meter*")->Find(8000), "Day");
    // Peak is given twice, with 10 and then 15, and the later value stands. A schedule without an
    // interval is left out.
    EXPECT_EQ(*d->typeIntervalSchedules.Find("Meter*")->Find("Peak"), 15u);
    EXPECT_FALSE(d->typeIntervalSchedules.Find("Meter*")->Contains("NoInterval"));
    // Equal patterns are not merged on reading: both B* entries stay, 60 before 90, and it is for
    // ResolveNodes to decide between them. The second comes from inside the Group element, which
    // does not hide its devices.
    ASSERT_EQ(d->deviceInterval.size(), 2u);
    EXPECT_EQ(d->deviceInterval[0].second, 60u);
    EXPECT_EQ(d->deviceInterval[1].second, 90u);
    // An unknown Polling text leaves the entry out of this table, while the interval of the same
    // element was still taken above.
    EXPECT_TRUE(d->devicePolling.empty()) << "Disabled is no value";
    EXPECT_TRUE(Messages().empty());
}

// One faulty element with the single message it must cause. The expected text is the message's
// identifier followed by its arguments, separated by bars.
struct BadValueCase
{
    const char* name;
    const char* element;
    const char* message;
};

void PrintTo(const BadValueCase& c, std::ostream* os)
{
    *os << c.name;
}

// The arguments are the file, the name and the value as it was written. A faulty schedule interval
// is reported under the schedule's name, Peak, not the device's. In Duplicate, 8000 and 0x1f40 are
// the same handle, and the message quotes the second spelling; the %s in the device name must come
// through unchanged, not be taken as a format.
const BadValueCase kBadValueCases[] = {
    {"IntervalZero", R"(<Device Name="M1" PollingInterval="0"/>)",
     "rp_LogAcquisitionControlInvalidPollingInterval|LogAcquisitionControl.xml|M1|0"},
    {"IntervalNegative", R"(<Device Name="M1" PollingInterval="-5"/>)",
     "rp_LogAcquisitionControlInvalidPollingInterval|LogAcquisitionControl.xml|M1|-5"},
    {"IntervalUnit", R"(<Device Name="M1" PollingInterval="10s"/>)",
     "rp_LogAcquisitionControlInvalidPollingInterval|LogAcquisitionControl.xml|M1|10s"},
    {"IntervalEmpty", R"(<Device Name="M1" PollingInterval=""/>)",
     "rp_LogAcquisitionControlInvalidPollingInterval|LogAcquisitionControl.xml|M1|"},
    {"ScheduleInterval",
     R"(<Device Name="M1"><IntervalSchedules><Schedule Name="Peak" PollingInterval="x"/></IntervalSchedules></Device>)",
     "rp_LogAcquisitionControlInvalidPollingInterval|LogAcquisitionControl.xml|Peak|x"},
    {"RecorderText", R"(<Device Name="M1"><Recorder H="abc" Polling="On"/></Device>)",
     "rp_LogAcquisitionControlInvalidRecorder|LogAcquisitionControl.xml|M1|abc"},
    {"RecorderZero", R"(<Device Name="M1"><Recorder H="0" Polling="On"/></Device>)",
     "rp_LogAcquisitionControlInvalidRecorder|LogAcquisitionControl.xml|M1|0"},
    {"Duplicate",
     R"(<Device Name="M%s"><Recorder H="8000" Polling="On"/><Recorder H="0x1f40" Polling="Off"/></Device>)",
     "rp_LogAcquisitionControlDuplicateRecorderEntries|LogAcquisitionControl.xml|M%s|0x1f40"},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one of PollingControlTest.
class PollingControlBadValue : public PollingControlTest, public ::testing::WithParamInterface<BadValueCase>
{
};

TEST_P(PollingControlBadValue, IsReportedOnceAndSkipped)
{
    const auto d = Load(GetParam().element);
    ASSERT_TRUE(d);
    const std::vector<std::string> messages = Messages();
    // Asserted, because the lines below index the first message and the first log entry.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], GetParam().message);
    // A refused interval must not reach the table, not even as 0. For the rows about recorders and
    // schedules this holds because they give the device no interval.
    EXPECT_TRUE(d->deviceInterval.empty());
    EXPECT_EQ(log_->Entries()[0].priority, 63);
    EXPECT_EQ(log_->Entries()[0].computer, "RECORDPUMP");
}

INSTANTIATE_TEST_SUITE_P(Cases, PollingControlBadValue, ::testing::ValuesIn(kBadValueCases),
                         [](const ::testing::TestParamInfo<BadValueCase>& info) {
                             return std::string(info.param.name);
                         });

// Entries that can be read but have no effect, with everything the log must say about them; an
// empty list means that silence is expected.
struct IgnoredCase
{
    const char* name;
    const char* controls;
    std::vector<std::string> messages; // each once, in this order
};

void PrintTo(const IgnoredCase& c, std::ostream* os)
{
    *os << c.name;
}

// Several rows hold the same mistake twice and expect one message, so a message is said once per
// name and not once per place. M9 stands in a polling and in an interval entry and is still named
// once. H is known on Recorder but not on EventRecorder.
const IgnoredCase kIgnoredCases[] = {
    {"UnknownElement",
     R"(<Devices Name="M1" Polling="Off"/><Devices Name="M2" Polling="Off"/>)",
     {"LogAcquisitionControl.xml: the element <Devices> is not known and is ignored."}},
    {"UnknownElementInADevice",
     R"(<Device Name="M1"><Recoder H="0x10" Polling="Off"/></Device>)",
     {"LogAcquisitionControl.xml: the element <Recoder> is not known and is ignored."}},
    {"UnknownAttribute",
     R"(<Device Name="M1" Poling="Off"/><Device Name="M1" Poling="On"/>)",
     {"LogAcquisitionControl.xml: the attribute Poling of <Device> is not known and is ignored."}},
    {"UnknownRecorderAttribute",
     R"(<DeviceType Name="Alder"><EventRecorder H="1" Polling="Off"/></DeviceType>)",
     {"LogAcquisitionControl.xml: the attribute H of <EventRecorder> is not known and is ignored."}},
    {"UnknownDeviceName",
     R"(<Device Name="M9" Polling="Off"/><Device Name="M9" PollingInterval="5"/>)",
     {"LogAcquisitionControl.xml: the device name \"M9\" matches no device of the network; its entry is ignored."}},
    {"UnknownDeviceType",
     R"(<DeviceType Name="Birch*" Polling="Off"/>)",
     {"LogAcquisitionControl.xml: the device type \"Birch*\" matches no device of the network; its entry is "
      "ignored."}},
    // A grouping element is read for the devices in it.
    {"DevicesInAGroup", R"(<Group><Device Name="M*" Polling="Off"/></Group>)", {}},
};

class PollingControlIgnored : public PollingControlTest, public ::testing::WithParamInterface<IgnoredCase>
{
};

TEST_P(PollingControlIgnored, IsSaidOnceWithTheFile)
{
    // Both devices are of type Alder, so M9 and Birch* are the patterns that match nothing, while
    // M* matches both.
    const auto devices = Devices({{"M1", "Alder"}, {"M2", "Alder"}});
    const auto d = Load(GetParam().controls);
    ASSERT_TRUE(d);
    d->ResolveNodes(devices);
    // The network's devices are read again: nothing more is said.
    d->ResolveNodes(devices);
    // Compares the whole list, so an additional message fails the test as much as a missing one.
    EXPECT_EQ(Messages(), GetParam().messages);
    for (const SystemLogEntry& e : log_->Entries()) {
        EXPECT_EQ(e.priority, 63);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PollingControlIgnored, ::testing::ValuesIn(kIgnoredCases),
                         [](const ::testing::TestParamInfo<IgnoredCase>& info) {
                             return std::string(info.param.name);
                         });

// Neither a missing device map nor an empty one is evidence that M9 is misspelt: the network may
// simply not have been read yet. The complaint has to wait for a map with devices in it.
TEST_F(PollingControlTest, APatternIsNotSaidToMatchNothingBeforeTheNetworkIsRead)
{
    const auto d = Load(R"(<Device Name="M9" Polling="Off"/>)");
    d->ResolveNodes(RefPtr<NOMDeviceMap>());
    d->ResolveNodes(Devices({}));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(PollingControlTest, AFileThatDoesNotParseGivesAnEmptyDefinitionAndItsReason)
{
    WriteRaw("<LogAcquisitionControl><RecordDetectControl>");
    // A broken file still counts as an update: the definition in force is replaced by an empty
    // one. That differs from having no file, where the current definition is null.
    EXPECT_TRUE(PollingControlDefinition::CheckUpdate());
    const auto d = CurrentPollingControlDefinition();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->typePolling.empty());
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests for the prefix. The reason
    // after it is the parser's own wording, and the next check asks only that there is one.
    EXPECT_EQ(messages[0].rfind("rp_ErrorLoadingLogControlDefinitionFileWithReason|" + File() + "|", 0), 0u)
        << messages[0];
    EXPECT_GT(messages[0].size(), ("rp_ErrorLoadingLogControlDefinitionFileWithReason|" + File() + "|").size());
    EXPECT_NE(messages[0].find(" (line 1, position "), std::string::npos) << "where the parser stopped";

    // A later line is named as it stands.
    log_->Clear();
    WriteRaw("<LogAcquisitionControl>\n<RecordDetectControl>\n<Device Name=\"A\" Polling=\"On\">\n"
             "</RecordDetectControl></LogAcquisitionControl>");
    EXPECT_TRUE(PollingControlDefinition::CheckUpdate());
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_NE(Messages()[0].find(" (line 4, position "), std::string::npos) << Messages()[0];

    // A DOCTYPE is refused, not expanded.
    log_->Clear();
    WriteRaw(R"(<!DOCTYPE x [<!ENTITY e "On">]><LogAcquisitionControl><RecordDetectControl>)"
             R"(<Device Name="A" Polling="&e;"/></RecordDetectControl></LogAcquisitionControl>)");
    EXPECT_TRUE(PollingControlDefinition::CheckUpdate());
    // Had the entity been expanded, Polling would read "On" and device A would have an entry here.
    EXPECT_TRUE(CurrentPollingControlDefinition()->devicePolling.empty());
    ASSERT_EQ(Messages().size(), 1u);
}

// CheckUpdate returns true when it has replaced the definition, and that includes replacing it
// with none. The steps run from no file to a new, an unchanged, a touched and a removed one, and
// each relies on the state the one before it left.
TEST_F(PollingControlTest, CheckUpdateFollowsTheFileTime)
{
    EXPECT_FALSE(PollingControlDefinition::CheckUpdate()) << "no file: nothing to replace";
    EXPECT_FALSE(CurrentPollingControlDefinition());

    Write(R"(<Device Name="A" PollingInterval="5"/>)");
    EXPECT_TRUE(PollingControlDefinition::CheckUpdate());
    const auto first = CurrentPollingControlDefinition();
    ASSERT_TRUE(first);
    EXPECT_FALSE(PollingControlDefinition::CheckUpdate()) << "same time: not read again";
    EXPECT_EQ(CurrentPollingControlDefinition(), first);

    // Only the time changes, not the content, so the time alone decides whether the file is read
    // again.
    Touch({});
    EXPECT_TRUE(PollingControlDefinition::CheckUpdate()) << "touched: read again";
    // Comparing pointers is sound because first still holds a reference: the old definition stays
    // alive and a new one cannot get its address.
    EXPECT_NE(CurrentPollingControlDefinition(), first);

    std::filesystem::remove(File());
    // The removal is reported once. The next call finds no file and no definition, so there is
    // nothing left to change.
    EXPECT_TRUE(PollingControlDefinition::CheckUpdate());
    EXPECT_FALSE(CurrentPollingControlDefinition());
    EXPECT_FALSE(PollingControlDefinition::CheckUpdate());
}

// ResolveNodes turns the lists of patterns into tables keyed by device name. Entries for a device
// name win over those for its type, and among entries of one kind the later one wins.
TEST_F(PollingControlTest, ResolutionLetsDevicesOutweighTypes)
{
    const auto devices = Devices({{"Site1.M1", "MeterA"}, {"SITE2.M2", "meterB"}, {"Site1.GW", "Gateway"}, {"X", ""}});
    const auto d = Load(R"(
        <DeviceType Name="Meter*" Polling="Off"><Recorder H="0x10" Polling="Off"/></DeviceType>
        <Device Name="site1.*" Polling="On"><Recorder H="0x20" Polling="On"/></Device>
        <Device Name="?" PollingInterval="7"/>
        <Device Name="Site1.M1" PollingInterval="40"/>
        <Device Name="Site1.M1" PollingInterval="50"/>)");
    d->ResolveNodes(devices);
    // Site1.M1 matches Meter* with Off by its type and site1.* with On by its name, and the name
    // decides. SITE2.M2 is reached through its type alone and Site1.GW through its name alone.
    EXPECT_EQ(*d->nodePolling.Find("Site1.M1"), PollingControlDefinition::On);
    EXPECT_EQ(*d->nodePolling.Find("SITE2.M2"), PollingControlDefinition::Off);
    EXPECT_EQ(*d->nodePolling.Find("Site1.GW"), PollingControlDefinition::On);
    EXPECT_FALSE(d->nodePolling.Contains("site1.m1")) << "keyed as the devices spell it";
    const auto* recorders = d->recorderPolling.Find("Site1.M1");
    ASSERT_NE(recorders, nullptr);
    // Recorder settings from the type and from the name are joined by handle: 0x10 comes from the
    // DeviceType and 0x20 from the Device. One does not replace the other's whole table.
    EXPECT_EQ(*recorders->Find(0x10), PollingControlDefinition::Off);
    EXPECT_EQ(*recorders->Find(0x20), PollingControlDefinition::On);
    // Both entries name the device exactly, and 50 stands after 40.
    EXPECT_EQ(*d->nodeInterval.Find("Site1.M1"), 50u);
    EXPECT_EQ(*d->nodeInterval.Find("X"), 7u);
    // The pattern "?" fits only the one-letter name X, so just X and Site1.M1 have an interval.
    EXPECT_EQ(d->nodeInterval.Entries(), 2u);
}

TEST_F(PollingControlTest, CompiledTablesAnswerTheQueries)
{
    const auto devices = Devices({{"OFF", "t"}, {"OFFEXCEPT", "t"}, {"ONMINUS", "t"}, {"EVENTS", "t"}, {"PLAIN", "t"}});
    // The two flags say whether the schedule is open and whether it reports a change when asked.
    TariffScheduleTesting::SetSchedule("Closed", false, false);
    TariffScheduleTesting::SetSchedule("Open", true, false);
    // Each device stands for one shape of the compiled tables: wholly off, off with an exception,
    // on with some recorders taken out, events only, and no entry at all.
    const auto control = Compile(R"(
        <Device Name="OFF" Polling="Off" PollingInterval="4000000000"/>
        <Device Name="OFFEXCEPT" Polling="Off"><Recorder H="0x1a" Polling="On"/></Device>
        <Device Name="ONMINUS" Polling="On" PollingInterval="20">
          <Recorder H="0x1a" Polling="Off"/>
          <Recorder H="0x30" PollingSchedule="Closed"/>
          <Recorder H="0x31" PollingSchedule="Closed" Polling="AlwaysOn"/>
          <Recorder H="0x32" PollingSchedule="Open"/>
        </Device>
        <Device Name="EVENTS"><EventRecorder Polling="Off"/></Device>)",
                                 devices);
    ASSERT_TRUE(control);

    EXPECT_TRUE(PollingControl::IsNodePollingDisabled("OFF"));
    EXPECT_TRUE(PollingControl::IsRecorderPollingDisabled("OFF", 0x1a, false));
    EXPECT_FALSE(PollingControl::IsRecorderDisabled("OFF", 0x1a)) << "the recorder tables do not hold the node";
    EXPECT_EQ(PollingControl::PollingIntervalOf("OFF"), 4000000000u);
    // The table holds the interval unsigned, and 4000000000 does not fit a signed 32-bit result.
    // This query therefore gives the largest such value, where a plain conversion would turn
    // negative.
    EXPECT_EQ(control->GetPollingInterval("OFF"), 2147483647);

    // A node that is off but has a recorder switched on must still be visited, so it does not
    // count as disabled. The choice is made per recorder: 0x1a is polled and 0x1b is not.
    EXPECT_FALSE(PollingControl::IsNodePollingDisabled("OFFEXCEPT"));
    EXPECT_FALSE(PollingControl::IsRecorderPollingDisabled("OFFEXCEPT", 0x1a, false));
    EXPECT_TRUE(PollingControl::IsRecorderPollingDisabled("OFFEXCEPT", 0x1b, false));

    EXPECT_TRUE(PollingControl::IsRecorderPollingDisabled("ONMINUS", 0x1a, false));
    EXPECT_FALSE(PollingControl::IsRecorderPollingDisabled("ONMINUS", 0x1b, false));
    EXPECT_TRUE(PollingControl::IsRecorderPollingDisabled("ONMINUS", 0x30, false)) << "schedule not open";
    // AlwaysOn outranks the closed schedule that stops recorder 0x30.
    EXPECT_FALSE(PollingControl::IsRecorderPollingDisabled("ONMINUS", 0x31, false)) << "AlwaysOn";
    EXPECT_FALSE(PollingControl::IsRecorderPollingDisabled("ONMINUS", 0x32, false)) << "schedule open";
    EXPECT_EQ(PollingControl::PollingIntervalOf("ONMINUS"), 20u);

    // The order of these four questions matters. IsRecorderDisabled is not told whether a recorder
    // holds events; it learns that about 0x40 from the call with true that follows, and so answers
    // differently the second time.
    EXPECT_FALSE(PollingControl::IsRecorderDisabled("EVENTS", 0x40)) << "kind not known yet";
    EXPECT_TRUE(PollingControl::IsRecorderPollingDisabled("EVENTS", 0x40, true));
    EXPECT_FALSE(PollingControl::IsRecorderPollingDisabled("EVENTS", 0x41, false));
    EXPECT_TRUE(PollingControl::IsRecorderDisabled("EVENTS", 0x40)) << "kind noted by the coordinator's question";

    EXPECT_FALSE(PollingControl::IsNodePollingDisabled("PLAIN"));
    // 0 means that no interval is set.
    EXPECT_EQ(PollingControl::PollingIntervalOf("PLAIN"), 0u);
    EXPECT_EQ(PollingControl::PollingIntervalOf("offexcept"), 0u) << "tables are case-sensitive";

    const std::vector<std::string> lines = Lines(control->ToCsv());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Node,IntervalSec,PollingDisabled,DisabledRecorder,ExceptRecorder");
    // A node has a row per setting, not one row in all: OFF has one for being disabled and one for
    // its interval. OFFEXCEPT names 0x1a in the last column as the exception. Recorders 0x31 and
    // 0x32 have no row because they are polled.
    const std::vector<std::string> expected = {
        "EVENTS,,,Events,", "OFF,,disabled,,", "OFF,4000000000,,,", "OFFEXCEPT,,disabled,,0x1a",
        "ONMINUS,,,0x1a,",  "ONMINUS,,,0x30,", "ONMINUS,20,,,",
    };
    EXPECT_EQ(Sorted(std::vector<std::string>(lines.begin() + 1, lines.end())), expected);

    const QOStringSet disabled = control->PollingDisabledNodes();
    // OFFEXCEPT is marked as disabled in the CSV text but missing from this set, in line with
    // IsNodePollingDisabled above.
    EXPECT_EQ(disabled.Entries(), 1u);
    EXPECT_TRUE(disabled.Contains("OFF"));
}

TEST_F(PollingControlTest, ActiveIntervalSchedulesAndClosedNodeSchedules)
{
    const auto devices = Devices({{"A", "t"}, {"B", "t"}, {"C", "t"}});
    TariffScheduleTesting::SetSchedule("Peak", true, false);
    TariffScheduleTesting::SetSchedule("Alpha", true, false);
    TariffScheduleTesting::SetSchedule("Off", false, false);
    const auto control = Compile(R"(
        <Device Name="A" PollingInterval="60"><IntervalSchedules>
          <Schedule Name="Peak" PollingInterval="10"/><Schedule Name="Alpha" PollingInterval="20"/>
          <Schedule Name="Off" PollingInterval="30"/></IntervalSchedules></Device>
        <Device Name="B" PollingSchedule="Off"/>
        <Device Name="C" PollingSchedule="Unknown"/>)",
                                 devices);
    // Peak and Alpha are both open. Alpha wins by its name, although Peak comes first in the file
    // and has the shorter interval. The device's own 60 would apply only with none of its
    // schedules open.
    EXPECT_EQ(control->Interval("A"), 20u) << "of two active schedules the first by name";
    EXPECT_TRUE(PollingControl::IsNodePollingDisabled("B"));
    EXPECT_FALSE(PollingControl::IsNodePollingDisabled("C")) << "an unknown schedule counts as open";
    const std::vector<std::string> messages = Messages();
    // Counted rather than compared with the whole list, so other messages would not disturb the
    // check.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "rp_LogAcquisitionScheduleIsNotDefined|Unknown"), 1);

    // A schedule that reports a change compiles again; one that does not, does not.
    EXPECT_FALSE(PollingControl::Update(false, false, devices));
    // Now open, and reporting a change. The change is what makes the next Update compile, although
    // neither of its flags is set.
    TariffScheduleTesting::SetSchedule("Off", true, true);
    EXPECT_TRUE(PollingControl::Update(false, false, devices));
    EXPECT_FALSE(PollingControl::IsNodePollingDisabled("B"));
}

// Before the first Update there is no instance, and the static queries must cope with that.
// Afterwards there is one even without a definition file, with nothing but the heading in its CSV
// text.
TEST_F(PollingControlTest, NoDefinitionPublishesAnEmptyInstance)
{
    EXPECT_FALSE(PollingControl::GetInstance());
    EXPECT_EQ(PollingControl::PollingIntervalOf("A"), 0u);
    EXPECT_TRUE(PollingControl::Update(true, false, Devices({{"A", "t"}})));
    const auto first = PollingControl::GetInstance();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ToCsv(), "Node,IntervalSec,PollingDisabled,DisabledRecorder,ExceptRecorder");
    EXPECT_FALSE(PollingControl::Update(false, false, Devices({})));
    // The same pointer means that nothing was published. first keeps its instance alive, so the
    // later check for a different pointer cannot be misled by a reused address.
    EXPECT_EQ(PollingControl::GetInstance(), first);
    PollingControl::Update(false, true, Devices({}));
    EXPECT_NE(PollingControl::GetInstance(), first) << "a reload without a file publishes again";
}

TEST_F(PollingControlTest, SchedulesAreNotAskedInTheMidnightMinutes)
{
    const auto devices = Devices({{"B", "t"}});
    TariffScheduleTesting::SetSchedule("Night", false, false);
    // One minute in units of 100 nanoseconds, as UTC file times count: 60 seconds times 10000000.
    constexpr ULONGLONG kMinute = 600000000ull;
    // The default start is midnight, so one minute less puts the clock at 23:59. Advance below
    // counts in milliseconds instead.
    ManualClock clock(ManualClock::kDefaultStartTick, ManualClock::kDefaultStartUtc - kMinute);
    Load(R"(<Device Name="B" PollingSchedule="Night"/>)");
    // 23:59: the reload compiles with no schedule open yet.
    EXPECT_TRUE(PollingControl::Update(false, true, devices));
    EXPECT_TRUE(PollingControl::IsNodePollingDisabled("B"));
    TariffScheduleTesting::SetSchedule("Night", true, true);
    clock.Advance(60000); // 00:00
    // Night is open and reports a change by now, but at 00:00 it is not asked, so B keeps its old
    // state. The change is not lost: the Update at 00:01 picks it up.
    EXPECT_FALSE(PollingControl::Update(false, false, devices));
    EXPECT_TRUE(PollingControl::IsNodePollingDisabled("B"));
    clock.Advance(60000); // 00:01
    EXPECT_TRUE(PollingControl::Update(false, false, devices));
    EXPECT_FALSE(PollingControl::IsNodePollingDisabled("B"));
}

TEST_F(PollingControlTest, AFailingScheduleComponentIsReportedOnceAndKeepsTheInstance)
{
    const auto devices = Devices({{"B", "t"}});
    const auto first = Compile(R"(<Device Name="B" PollingSchedule="Night"/>)", devices);
    log_->Clear();
    TariffScheduleTesting::SetFailure(E_FAIL);
    // Both calls fail and return false, but only the first may write to the log; otherwise a
    // lasting failure would fill it with every update.
    EXPECT_FALSE(PollingControl::Update(true, false, devices));
    EXPECT_FALSE(PollingControl::Update(true, false, devices));
    EXPECT_EQ(PollingControl::GetInstance(), first);
    const std::vector<SystemLogEntry> entries = log_->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 255);
    EXPECT_EQ(entries[0].source, "Record Pump Polling Control");
    EXPECT_EQ(entries[0].computer, "Unknown");
    // Only the start is compared, since a source line number follows it.
    EXPECT_EQ(entries[0].text.rfind("Caught: 'Update exception' file PollingControl line ", 0), 0u) << entries[0].text;
    TariffScheduleTesting::SetFailure(S_OK);
    // A good compile ends the silence, so the next failure is news again. The log was not cleared
    // in between, which makes the total two entries.
    EXPECT_TRUE(PollingControl::Update(true, false, devices));
    TariffScheduleTesting::SetFailure(E_FAIL);
    EXPECT_FALSE(PollingControl::Update(true, false, devices));
    EXPECT_EQ(log_->Entries().size(), 2u) << "reported again after a good compile";
}

TEST_F(PollingControlTest, DumpsAreNamedByLocalTimeAndCounter)
{
    installation_.Rewrite(TestInstallation::Document(R"(<settings RP_DebugDumpLogAcquisitionControl="2"/>)"));
    ManualClock clock; // 2024-01-01 00:00:00 UTC, a Monday
    // 3 hours, 4 minutes and 5 seconds in milliseconds; they return as 03-04-05 in the file names.
    // A colon is not allowed in a Windows file name.
    clock.Advance(3 * 3600000 + 4 * 60000 + 5000);
    const auto devices = Devices({{"A", "t"}});
    Compile(R"(<Device Name="A" PollingInterval="5"/>)", devices);
    // The day is padded to two places, hence the two blanks before the 1. Both kinds of dump draw
    // on one counter, so the definitions take 0 and the compiled tables 1.
    const std::string definitions = directory_ + "/definitions_Mon Jan  1 03-04-05 2024 0.csv";
    const std::string compiled = directory_ + "/compiled_Mon Jan  1 03-04-05 2024 1.csv";
    ASSERT_TRUE(std::filesystem::exists(definitions));
    ASSERT_TRUE(std::filesystem::exists(compiled));
    std::ifstream in(compiled);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "Node,IntervalSec,PollingDisabled,DisabledRecorder,ExceptRecorder\nA,5,,,");
    std::ifstream din(definitions);
    const std::string dtext((std::istreambuf_iterator<char>(din)), std::istreambuf_iterator<char>());
    // Compares the whole text, including the rows of bare commas around the entry for A.
    EXPECT_EQ(dtext, "Node,Recorder,Polling,Schedule,IntervalSec\n,,,,\n,,,,\n,,,,\n,,,,\nA,,,,5\n,,,,\n,,,,\n");

    installation_.Rewrite(TestInstallation::Document(R"(<settings RP_DebugDumpLogAcquisitionControl="1"/>)"));
    // The clock has not moved, so only the counter, now 2, keeps this name apart from the earlier
    // ones. At level 1 and without a reload the compiled tables are written, but no definitions.
    PollingControl::Update(true, false, devices);
    EXPECT_TRUE(std::filesystem::exists(directory_ + "/compiled_Mon Jan  1 03-04-05 2024 2.csv"));
    EXPECT_FALSE(std::filesystem::exists(directory_ + "/definitions_Mon Jan  1 03-04-05 2024 2.csv"));
    EXPECT_EQ(GetDebugDumpLevel(), 1);
}

TEST_F(PollingControlTest, ReadersSeeOneWholeInstance)
{
    // Two definitions that differ in every table; a reader sees one or the other.
    const auto devices = Devices({{"A", "t"}, {"B", "t"}});
    Load(
        R"(<Device Name="A" PollingInterval="5" Polling="Off"/><Device Name="B"><Recorder H="7" Polling="Off"/></Device>)");
    // Holding the reference keeps the first definition usable after the second Load has replaced
    // it as the current one.
    const auto first = CurrentPollingControlDefinition();
    first->ResolveNodes(devices);
    Load(R"(<Device Name="A" PollingInterval="9"/><Device Name="B" Polling="Off"/>)");
    const auto second = CurrentPollingControlDefinition();
    second->ResolveNodes(devices);
    // Publishes an instance before any reader starts, since the readers use what GetInstance
    // returns without checking it for null.
    PollingControl::Compile(*first);

    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                // All four questions go to this one held instance. Looking the instance up again
                // for each could fall on both sides of a publish and mix the answers legitimately.
                const IRefPtr<PollingControl> c = PollingControl::GetInstance();
                const uint32_t interval = c->Interval("A");
                const bool aOff = c->NodeDisabled("A");
                const bool bOff = c->NodeDisabled("B");
                const bool b7 = c->RecorderPollingDisabled("B", 7, false);
                // Recorder 7 of B is off in both definitions, by its own entry in the first and
                // with the whole node in the second. The interval of A and the states of A and B
                // tell the two apart.
                const bool isFirst = interval == 5 && aOff && !bOff && b7;
                const bool isSecond = interval == 9 && !aOff && bOff && b7;
                if (!isFirst && !isSecond) {
                    // The threads only count; the verdict comes after the join, on the main
                    // thread.
                    ++mixed;
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Begins with the second definition, as the first is already published, so each round
        // really swaps the tables.
        PollingControl::Compile(i % 2 == 0 ? *second : *first);
    }
    // Has to come before the joins, as the readers loop until they see it.
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(mixed, 0);
}

} // namespace
