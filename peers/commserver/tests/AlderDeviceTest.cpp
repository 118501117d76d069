// The Alder meter of the demo rows and files on the shipped plug-in: a software node's
// program through commserver and the Alder translator to simmeter's Alder model.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "TranslatedDeviceFixture.h"

namespace
{

using namespace translatedtest;

constexpr uint32_t kVlnA = 0x0A000001; // 401100 in the map
constexpr uint32_t kStamp1 = 0x08000001; // stamp file 33, record 1
constexpr uint32_t kEventLog = 0x1000; // the alarm and SER logs
constexpr uint16_t kAlarms = 3;

std::string DemoRows()
{
    const std::string demo = QEL_DEMO_TRANSLATORS "/..";
    return FileText(demo + "/alder_meter.sql") + FileText(demo + "/translators/Alder/demo_rows.sql");
}

// The words of a DATETIME4 moment.
std::vector<uint16_t> DateTime4(int year, int month, int day, int hour, int minute, int second)
{
    return {uint16_t(month << 8 | day), uint16_t((year - 1900) << 8 | hour), uint16_t(minute << 8 | second), 0};
}

void Words(std::ostream& out, uint32_t first, const std::vector<uint16_t>& words)
{
    for (size_t i = 0; i < words.size(); ++i) {
        out << "h " << first + i << ' ' << words[i] << '\n';
    }
}

void Record(std::ostream& out, uint32_t file, uint32_t record, const std::vector<uint16_t>& words)
{
    out << "r " << file << ' ' << record;
    for (const uint16_t word : words) {
        out << ' ' << word;
    }
    out << '\n';
}

// Beyond the model's readings: the stamp header (records of 6 words, good) and stamp 1
// (value 500 at midnight of 2024-01-01); an alarm log of three records and an empty
// SER log.
std::string AlderState()
{
    std::ostringstream state;
    std::vector<uint16_t> stamps(20, 0);
    stamps[3] = 6;
    Words(state, 7640, stamps);
    std::vector<uint16_t> stamp1 = {0, 500};
    const std::vector<uint16_t> midnight = DateTime4(2024, 1, 1, 0, 0, 0);
    stamp1.insert(stamp1.end(), midnight.begin(), midnight.end());
    Record(state, 33, 1, stamp1);

    std::vector<uint16_t> alarms(20, 0);
    alarms[2] = 500;
    alarms[3] = 16;
    alarms[4] = 1;
    alarms[6] = kAlarms;
    alarms[7] = 1;
    alarms[8] = kAlarms;
    alarms[17] = 1;
    alarms[18] = 2;
    Words(state, 7500, alarms);
    std::vector<uint16_t> ser(20, 0);
    ser[2] = 0x8000;
    ser[3] = 10;
    ser[4] = 1;
    ser[18] = 9;
    Words(state, 7600, ser);
    for (uint16_t r = 1; r <= kAlarms; ++r) {
        std::vector<uint16_t> alarm(16, 0);
        alarm[3] = 0x0300;
        alarm[4] = 0x8000;
        const std::vector<uint16_t> time = DateTime4(2024, 1, 1, 0, 0, r);
        std::copy(time.begin(), time.end(), alarm.begin() + 5);
        Record(state, 26, r, alarm);
    }
    return state.str();
}

class AlderDeviceTest : public TranslatedDeviceFixture
{
protected:
    void SetUp() override { Start({DemoRows(), QEL_METERBRIDGE_PLUGIN, "libmeterbridge.so", AlderState(), 900}); }
};

TEST_F(AlderDeviceTest, ANumberADateTimeAndALogPositionComeFromTheModel)
{
    const VSIN_Message answer = Send("ALDER-DEMO", {{kVlnA, 21}, {kStamp1, 20}, {kEventLog, 40}}, 81);
    ASSERT_NE(Pic(answer), nullptr);
    EXPECT_EQ(Pic(answer)->GetStatus(), PIC_MessageImpl::Good);
    EXPECT_EQ(answer.Header()->source, AddressOf("ALDER-DEMO"));
    const std::vector<double> values = Values(answer);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], 1100 * 7 + 3) << "the model's reading at 401100";
    // The map's times are the meter's local time; the answer counts UTC seconds.
    std::tm midnight{};
    midnight.tm_year = 2024 - 1900;
    midnight.tm_mday = 1;
    midnight.tm_isdst = -1;
    EXPECT_EQ(values[1], double(std::mktime(&midnight))) << "stamp 1's time";
    EXPECT_EQ(values[2], kAlarms) << "the alarm log's newest record";
}

TEST_F(AlderDeviceTest, AStoppedMeterFailsTheProgramAndARestartedOneAnswersWithoutRestartingCommserver)
{
    meter_->Stop();
    const VSIN_Message failed = Ask("ALDER-DEMO", {kVlnA}, 82);
    ASSERT_NE(Pic(failed), nullptr);
    EXPECT_EQ(Pic(failed)->GetStatus(), PIC_MessageImpl::SiteNotConnected);
    StartMeter({});
    const VSIN_Message again = Ask("ALDER-DEMO", {kVlnA}, 83);
    ASSERT_NE(Pic(again), nullptr);
    EXPECT_EQ(Pic(again)->GetStatus(), PIC_MessageImpl::Good);
    EXPECT_EQ(Values(again), (std::vector<double>{1100 * 7 + 3}));
}

} // namespace
