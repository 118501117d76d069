// An Alder meter served on the host path: the plug-in's libraries linked into this
// program behind the plug-in host (so the manual clock drives them), the demo tree and
// map installed for the demo configuration rows, and a simulated meter behind the
// host's callback adding records between the host calls.
#include <gtest/gtest.h>
#include <suite.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AlderFixture.h"
#include "CorvexMeter.h"
#include "HostCalls.h"
#include "PluginHost.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/picarry.h"
#include "meterbridge/devices/CacheSaveThread.h"
#include "meterbridge/devices/CorvexTranslator.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/xl/dli.h"
#include "network/NOM.h"
#include "support/HostPackets.h"
#include "testing/ManualClock.h"
#include "testing/NetworkFixture.h"

namespace
{

using alder_testing::DateTime4;
using host_testing::Call;
using host_testing::FileText;
using host_testing::LinkedInit;
using host_testing::LinkedProcess;
using host_testing::Records;
using host_testing::SystemLogText;
using host_testing::Times;
using plughost::Bytes;
using plughost::HostHeader;
using plughost::PluginHost;

// The demo configuration rows' translator and device.
constexpr uint16_t kAlderTranslator = 900;
constexpr uint16_t kDevice = 900;
constexpr uint32_t kEventLog = 0x1000;
constexpr uint32_t kDataLog = 0x8100001;

// The demo's port, then its translator, device type and device on that port.
std::string DemoRows()
{
    return FileText(QEL_DEMO_TRANSLATORS "/../alder_meter.sql") + FileText(QEL_DEMO_TRANSLATORS "/Alder/demo_rows.sql");
}

Bytes Request(const std::vector<Call>& calls, uint16_t device = kDevice)
{
    return host_testing::Request(calls, kAlderTranslator, device);
}

// 2024-01-01 00:00 local in the pinned zone, five hours behind UTC.
constexpr double kMidnight = 1704067200.0 + 5 * 3600;

class AlderEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TIME_ZONE_INFORMATION zone{};
        zone.Bias = 300;
        Win32Platform::SetTimeZoneInformationForTesting(&zone);
        // Further devices of the demo type, for tests that need a device state of their own.
        const std::string seed = FileText(QEL_SCHEMA_DIR "/sqlite/systemlog.sql") + DemoRows() + R"(
INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority,
                    OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum,
                    OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1, CustomProperty2,
                    CustomProperty3, CustomProperty4, CustomProperty5, TreeFile, MapFile) VALUES
    (901, 'ALDER-901', 900, 2, 900, '3', TRUE, 10, 200, 2000, 1, 0, 1, 30000, FALSE, NULL, NULL, NULL, NULL, NULL,
     'alder_meter.xml', 'alder_meter_map.xml'),
    (902, 'ALDER-902', 900, 2, 900, '4', TRUE, 10, 200, 2000, 1, 0, 1, 30000, FALSE, NULL, NULL, NULL, NULL, NULL,
     'alder_meter.xml', 'alder_meter_map.xml');
INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES
    (901, 1, 'ALDER-901', 'Alder 901'), (902, 1, 'ALDER-902', 'Alder 902');
)";
        fixture_ = host_testing::DemoInstallation(seed, "Alder", {"alder_meter.xml", "alder_meter_map.xml"});
        host_.answerer = &answerer_;
        AlarmHeader(0, 0, 0);
        SerHeader();
        meter_.SetRecord(1, 32700, {1100, 1101, 3037});
        DataHeader(0, 0);
    }
    void TearDown() override
    {
        XLKYR::StopBackgroundSaves();
        NOM::ResetForTests();
        fixture_.reset();
        Win32Platform::SetTimeZoneInformationForTesting(nullptr);
    }

    void AlarmHeader(uint16_t count, uint16_t oldest, uint16_t newest, uint16_t stamp = 2)
    {
        std::vector<uint16_t> w(20, 0);
        w[2] = 500;
        w[3] = 16;
        w[4] = 1;
        w[6] = count;
        w[7] = oldest;
        w[8] = newest;
        w[17] = 1;
        w[18] = stamp;
        meter_.SetWords(7500, w);
    }
    void SerHeader()
    {
        std::vector<uint16_t> w(20, 0);
        w[2] = 0x8000;
        w[3] = 10;
        w[4] = 1;
        w[18] = 9;
        meter_.SetWords(7600, w);
    }
    // An alarm whose minutes after midnight say its record number.
    void Alarm(uint16_t r, uint16_t code = 0)
    {
        std::vector<uint16_t> w(16, 0);
        w[0] = code;
        w[3] = 0x0300;
        w[4] = 0x8000;
        const std::vector<uint16_t> time = DateTime4(2024, 1, 1, r / 60, r % 60, 0);
        std::copy(time.begin(), time.end(), w.begin() + 5);
        meter_.SetRecord(26, r, w);
    }

    void DataHeader(uint16_t first, uint16_t last, uint16_t stampMinute = 0, uint16_t minutes = 15,
                    uint16_t seconds = 0)
    {
        std::vector<uint16_t> w(20, 0);
        w[2] = 1000;
        w[3] = 7;
        w[4] = 1;
        w[6] = 600;
        w[7] = first;
        w[8] = last;
        w[14] = minutes;
        w[15] = seconds;
        const std::vector<uint16_t> stamp = DateTime4(2024, 1, 1, 0, stampMinute, 0);
        std::copy(stamp.begin(), stamp.end(), w.begin() + 16);
        meter_.SetWords(7000, w);
    }
    // Inputs 401100 and 401101 and the milliseconds; record r holds r and 2r, at r
    // minutes after midnight of the day.
    void DataRecord(uint16_t r, int day = 2)
    {
        std::vector<uint16_t> w = DateTime4(2024, 1, day, r / 60, r % 60, 0);
        w.insert(w.end(), {uint16_t(r), uint16_t(2 * r), 250});
        meter_.SetRecord(1, r, w);
    }

    // Disturbance entry n (1 to 20) at n seconds after 02:00, on channel 1 + n % 3; the
    // status block counts the entries and changes with each.
    void Disturbance(uint16_t n)
    {
        std::vector<uint16_t> w = DateTime4(2024, 1, 1, 2, 0, n);
        w.insert(w.end(), {uint16_t(1 + n % 3), uint16_t((n % 2 == 0 ? 80 : 90) << 8), 0, 0, 54, 500});
        meter_.SetWords((n <= 10 ? 9600 : 9700) + 10 * ((n - 1) % 10), w);
        meter_.SetWords(9565, {n, 0, 0, uint16_t(7 * n)});
    }
    // Capture c (from 1) of the first waveform log: two blocks of 32 records from record
    // 64 (c - 1) + 1, one channel, triggered c minutes after 03:00; the header and the
    // directory list captures c down to 1, newest first.
    void WaveformCapture(uint16_t c)
    {
        const uint16_t first = uint16_t(64 * (c - 1) + 1);
        for (uint16_t j = 0; j < 64; ++j) {
            std::vector<uint16_t> w(96, 0);
            if (j % 32 == 0) {
                w[10] = 31 * 96;
                if (j == 0) {
                    const std::vector<uint16_t> time = DateTime4(2024, 1, 1, 3, c, 0);
                    std::copy(time.begin(), time.end(), w.begin());
                    w[13] = 1;
                    w[14] = 0x0001;
                    w[16] = 64;
                    w[17] = 1;
                    w[18] = 0x3F80;
                    w[28] = 1;
                }
            } else {
                for (uint16_t k = 0; k < 96; ++k) {
                    w[k] = uint16_t(c * 1000 + k);
                }
            }
            meter_.SetRecord(23, uint16_t(first + j), w);
        }
        std::vector<uint16_t> header(20, 0);
        header[2] = 640;
        header[3] = 96;
        header[4] = 1;
        header[6] = uint16_t(64 * c);
        header[7] = 1;
        header[8] = uint16_t(64 * c);
        header[14] = 10;
        const std::vector<uint16_t> stamp = DateTime4(2024, 1, 1, 0, 0, 0);
        std::copy(stamp.begin(), stamp.end(), header.begin() + 16);
        meter_.SetWords(7440, header);
        std::vector<uint16_t> directory(96, 0);
        for (uint16_t k = 0; k < c; ++k) {
            directory[3 * k] = uint16_t(64 * (c - 1 - k) + 1);
            directory[3 * k + 1] = 2;
        }
        meter_.SetRecord(23, 32701, directory);
        meter_.SetRecord(23, 32702, std::vector<uint16_t>(96, 0));
        meter_.SetRecord(23, 32703, std::vector<uint16_t>(96, 0));
    }

    // One host call; the results, or null when it failed.
    PICTypeContainer* Run(const std::vector<Call>& calls, uint16_t device = kDevice)
    {
        return host_testing::Results(host_.Process(Request(calls, device), 1 << 20), calls.size(), arenas_);
    }

    // The function-20 records read since the last call, as (file, record).
    std::vector<std::pair<uint16_t, uint16_t>> TakeRecordReads()
    {
        std::vector<std::pair<uint16_t, uint16_t>> reads;
        for (const simmeter::PduRecord& pdu : meter_.requests) {
            if (pdu.function == 20 && pdu.record != 32700) {
                reads.emplace_back(pdu.file, pdu.record);
            }
        }
        meter_.requests.clear();
        return reads;
    }
    uint32_t FamilySetupChanges()
    {
        auto* state = dynamic_cast<XLKYR::CorvexDeviceState*>(DeviceStateRegistry::Find(kDevice));
        return state != nullptr ? state->familySetupChangeCount.load() : 0xFFFFFFFFu;
    }
    static std::string DeviceLogsFolder()
    {
        return std::string(LogBuffer::LogsFolder().View()) + "Alder." + std::to_string(kDevice) + "/";
    }

    // Every record the log buffer answers, read in ranges as large as one answer holds.
    std::vector<double> AllTimes(uint32_t handle)
    {
        std::vector<double> times;
        for (uint32_t first = 0;; first += XLKYR::BufRecorder::kMaximumRecordsPerRead) {
            PICTypeContainer* values = Run(
                {{handle, 21, first, first + XLKYR::BufRecorder::kMaximumRecordsPerRead - 1}});
            if (values == nullptr) {
                return times;
            }
            const std::vector<double> part = Times(values->At(0));
            times.insert(times.end(), part.begin(), part.end());
            if (part.size() < XLKYR::BufRecorder::kMaximumRecordsPerRead) {
                return times;
            }
        }
    }

    testing::ManualClock clock_;
    std::unique_ptr<testing::NetworkFixture> fixture_;
    simmeter::CorvexMeter meter_;
    plughost::AnswererOf<simmeter::CorvexMeter> answerer_{meter_};
    PluginHost host_{PluginHost::EntryPoints{&LinkedInit, &LinkedInit, &LinkedProcess}};
    std::vector<std::unique_ptr<RegisteredMemoryBlob>> arenas_;
};

TEST_F(AlderEndToEnd, AnAlderMeterIsServedOverManyHostCalls)
{
    // Read when the device's state is made, at the first call.
    std::filesystem::create_directories(DeviceLogsFolder());
    std::ofstream(DeviceLogsFolder() + "_uoe.Alder." + std::to_string(kDevice) + ".txt")
        << "AlarmPosition 7 Log 1 UploadRecords 20\n";

    uint16_t events = 0;
    uint16_t records = 0;
    for (int round = 0; round < 15; ++round) {
        for (int k = 0; k < 2; ++k) {
            Alarm(++events);
        }
        AlarmHeader(events, 1, events);
        for (int k = 0; k < 3; ++k) {
            DataRecord(++records);
        }
        DataHeader(1, records);
        ASSERT_NE(Run({{kEventLog, 40}, {kDataLog, 40}}), nullptr) << round;
        if (round == 0) {
            EXPECT_TRUE(meter_.clockSettings.empty()) << "the first setting is due five minutes after the first call";
        }
        // Past the data-log header's refresh period.
        clock_.Advance(61000);
    }
    PICTypeContainer* values = Run(
        {{kEventLog, 40}, {kDataLog, 40}, {kEventLog, 21, 0, 1000}, {kDataLog, 21, 0, 1000}});
    ASSERT_NE(values, nullptr);

    std::vector<double> expected;
    for (uint16_t r = 1; r <= events; ++r) {
        expected.push_back(kMidnight + 60.0 * r);
    }
    EXPECT_EQ(Times(values->At(2)), expected);
    expected.clear();
    for (uint16_t r = 1; r <= records; ++r) {
        expected.push_back(kMidnight + 86400.0 + 60.0 * r + 0.25);
    }
    EXPECT_EQ(Times(values->At(3)), expected);
    for (LogRecordType* record : Records(values->At(3))) {
        const double r = (record->TimeValue()->AsDouble() - kMidnight - 86400.0) / 60.0;
        ASSERT_EQ(record->Values()->Count(), 3u);
        EXPECT_EQ(alder_testing::Number(record->Values()->At(0)), std::floor(r));
        EXPECT_EQ(alder_testing::Number(record->Values()->At(1)), 2 * std::floor(r));
        EXPECT_EQ(alder_testing::Number(record->Values()->At(2)), 250.0) << "the milliseconds input";
    }
    // Every record was read from the meter once.
    std::map<std::pair<uint16_t, uint16_t>, int> reads;
    for (const auto& read : TakeRecordReads()) {
        ++reads[read];
    }
    EXPECT_EQ(reads.size(), size_t(events + records));
    for (const auto& [key, count] : reads) {
        EXPECT_EQ(count, 1) << "file " << key.first << " record " << key.second;
    }

    // The recorders keep their files in the device's folder.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(DeviceLogsFolder())) {
        files.insert(entry.path().filename().string());
    }
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const std::string& name) {
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".kyr") == 0;
    })) << ::testing::PrintToString(files);
    EXPECT_GE(files.size(), 3u) << ::testing::PrintToString(files);
    EXPECT_NE(std::string(LogBuffer::LogsFolder().View()).find("translators/logs/"), std::string::npos);

    // The meter resets its data log: a new stamp, three new records. The upload starts
    // again at the oldest.
    const uint32_t changes = FamilySetupChanges();
    for (uint16_t r = 1; r <= 3; ++r) {
        DataRecord(r, 3);
    }
    DataHeader(1, 3, 5);
    clock_.Advance(61000);
    values = Run({{kDataLog, 40}, {kDataLog, 21, 0, 1000}});
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(FamilySetupChanges(), changes + 1);
    EXPECT_EQ(TakeRecordReads(), (std::vector<std::pair<uint16_t, uint16_t>>{{1, 1}, {1, 2}, {1, 3}}));
    std::vector<double> times = Times(values->At(1));
    ASSERT_EQ(times.size(), size_t(records) + 3);
    EXPECT_EQ(std::vector<double>(times.end() - 3, times.end()),
              (std::vector<double>{kMidnight + 2 * 86400.0 + 60.25, kMidnight + 2 * 86400.0 + 120.25,
                                   kMidnight + 2 * 86400.0 + 180.25}));

    // A fast log waits for an alarm; the upload-on-event line for code 7 fetches it.
    for (uint16_t r = 4; r <= 30; ++r) {
        DataRecord(r, 3);
    }
    DataHeader(1, 30, 5, 0, 30);
    clock_.Advance(61000);
    ASSERT_NE(Run({{kEventLog, 40}, {kDataLog, 40}}), nullptr);
    ASSERT_NE(Run({{kEventLog, 40}, {kDataLog, 40}}), nullptr);
    EXPECT_EQ(TakeRecordReads(), (std::vector<std::pair<uint16_t, uint16_t>>{})) << "waiting for an alarm";
    Alarm(++events, 7);
    AlarmHeader(events, 1, events);
    ASSERT_NE(Run({{kEventLog, 40}, {kDataLog, 40}, {kDataLog, 40}}), nullptr);
    std::vector<std::pair<uint16_t, uint16_t>> caught;
    for (const auto& read : TakeRecordReads()) {
        if (read.first == 1) {
            caught.push_back(read);
        }
    }
    ASSERT_FALSE(caught.empty()) << "the alarm starts the upload";
    EXPECT_EQ(caught.back(), (std::pair<uint16_t, uint16_t>{1, 30}));
    times = AllTimes(kDataLog);
    EXPECT_EQ(times.size(), size_t(records) + 30);
    EXPECT_TRUE(std::adjacent_find(times.begin(), times.end(), std::greater_equal<double>()) == times.end())
        << "no duplicates, oldest first";
    EXPECT_EQ(times.back(), kMidnight + 2 * 86400.0 + 30 * 60.0 + 0.25);

    // The clock was set once in these 20 minutes; the next setting is due an hour later.
    ASSERT_EQ(meter_.clockSettings.size(), 1u);
    clock_.Advance(3600000);
    ASSERT_NE(Run({{kEventLog, 40}}), nullptr);
    EXPECT_EQ(meter_.clockSettings.size(), 2u);
}

// A restart text kept in the cache is answered from there while it is fresh; the
// restart is still reported with the first answer after the value changed, once.
TEST_F(AlderEndToEnd, ARestartIsReportedThroughTheHost)
{
    constexpr uint32_t kRestartText = 0x0A000501;
    constexpr uint32_t kRestartValue = 0x0A002101;
    constexpr uint16_t kRestartDevice = 901;
    const std::string map = fixture_->Installation().Directory() + "/translators/Alder/1/alder_meter_map.xml";
    std::string text = FileText(map);
    const std::string entry = "Format=\"ASCII\" NumberOfRegisters=\"8\"";
    ASSERT_NE(text.find(entry), std::string::npos);
    text.replace(text.find(entry), entry.size(), entry + " CacheSpec=\"D\"");
    std::ofstream(map, std::ios::binary | std::ios::trunc) << text;
    meter_.SetWords(3000, {0x506F, 0x7765, 0x7220, 0x7570, 0, 0, 0, 0}); // "Power up"
    auto entries = [] {
        const std::string log = SystemLogText();
        size_t count = 0;
        for (size_t at = log.find("Device Restart: Power up"); at != std::string::npos;
             at = log.find("Device Restart: ", at + 1)) {
            ++count;
        }
        return count;
    };
    // The first value is no restart; the change is reported while the text is fresh.
    for (uint16_t value : {5, 5, 6, 6, 6}) {
        meter_.SetWords(3010, {value, 0});
        ASSERT_NE(Run({{kRestartValue, 21}, {kRestartText, 21}}, kRestartDevice), nullptr) << value;
        EXPECT_EQ(entries(), value == 5 ? 0u : 1u) << value << "\n" << SystemLogText();
        clock_.Advance(1000);
    }
    clock_.Advance(61000);
    ASSERT_NE(Run({{kRestartValue, 21}, {kRestartText, 21}}, kRestartDevice), nullptr);
    EXPECT_EQ(entries(), 1u);
    const size_t read = std::count_if(meter_.requests.begin(), meter_.requests.end(),
                                      [](const simmeter::PduRecord& pdu) { return pdu.address == 3000; });
    EXPECT_EQ(read, 2u) << "the text is read at the start and after its refresh period only";
}

// The disturbance and waveform logs over many host calls while the meter adds entries
// and captures: each uploaded once, in order.
TEST_F(AlderEndToEnd, DisturbancesAndCapturesAreUploadedOnceEach)
{
    constexpr uint16_t kOther = 902;
    constexpr uint32_t kDisturbanceLog = 0x8101001;
    constexpr uint32_t kWaveformLog = 0x8500001;
    meter_.SetWords(9565, {0, 0, 0, 0});
    meter_.Set(3212, 0);
    meter_.Set(3213, 0);
    meter_.Set(3234, 120);
    uint16_t disturbances = 0;
    uint16_t captures = 0;
    for (int round = 0; round < 40; ++round) {
        if (round % 2 == 0 && disturbances < 20) {
            Disturbance(++disturbances);
        }
        if (round % 10 == 0 && captures < 4) {
            WaveformCapture(++captures);
        }
        ASSERT_NE(Run({{kDisturbanceLog, 40}, {kWaveformLog, 40}}, kOther), nullptr) << round;
        clock_.Advance(31000);
    }
    PICTypeContainer* values = Run({{kDisturbanceLog, 21, 0, 1000}}, kOther);
    ASSERT_NE(values, nullptr);
    std::vector<double> expected;
    for (uint16_t n = 1; n <= disturbances; ++n) {
        expected.push_back(kMidnight + 2 * 3600.0 + n + 0.5);
    }
    EXPECT_EQ(Times(values->At(0)), expected);
    // A waveform answer holds one record.
    std::vector<double> times;
    for (uint32_t first = 0; first < 10; ++first) {
        PICTypeContainer* waveform = Run({{kWaveformLog, 21, first, 100}}, kOther);
        ASSERT_NE(waveform, nullptr);
        const std::vector<LogRecordType*> records = Records(waveform->At(0));
        if (records.empty()) {
            break;
        }
        ASSERT_EQ(records.size(), 1u);
        times.push_back(records[0]->TimeValue()->AsDouble());
        auto* value = dynamic_cast<WaveformType*>(records[0]->Values()->At(0));
        ASSERT_NE(value, nullptr);
        ASSERT_EQ(value->Samples()->Count(), 31u * 96 * 2);
        EXPECT_EQ(value->Samples()->ElementAsDouble(0), 1000.0 * (first + 1));
    }
    expected.clear();
    for (uint16_t c = 1; c <= captures; ++c) {
        expected.push_back(kMidnight + 3 * 3600.0 + 60.0 * c);
    }
    EXPECT_EQ(times, expected);
    std::map<uint16_t, int> reads;
    for (const auto& [file, record] : TakeRecordReads()) {
        if (file == 23 && record < 32700) {
            ++reads[record];
        }
    }
    EXPECT_EQ(reads.size(), size_t(64 * captures));
    for (const auto& [record, count] : reads) {
        EXPECT_EQ(count, 1) << "record " << record;
    }
}

// The shipped library loaded as the host loads it, on the real clock: its own copy of
// the libraries serves a second device of the demo type.
TEST(AlderShippedPlugin, UploadsTheMetersAlarmsIntoItsEventLog)
{
    const std::string seed = FileText(QEL_SCHEMA_DIR "/sqlite/systemlog.sql") + DemoRows() + R"(
INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority,
                    OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum,
                    OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1, CustomProperty2,
                    CustomProperty3, CustomProperty4, CustomProperty5, TreeFile, MapFile) VALUES
    (52, 'ALDER-52', 900, 2, 900, '2', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, '', '', '', '', '', 'alder_meter.xml',
     'alder_meter_map.xml');
INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (52, 1, 'ALDER-52', 'Alder 52');
)";
    const std::unique_ptr<testing::NetworkFixture> fixture = host_testing::DemoInstallation(
        seed, "Alder", {"alder_meter.xml", "alder_meter_map.xml"});

    simmeter::CorvexMeter meter;
    std::vector<uint16_t> header(20, 0);
    header[2] = 500;
    header[3] = 16;
    header[4] = 1;
    header[6] = 2;
    header[7] = 1;
    header[8] = 2;
    header[18] = 3;
    meter.SetWords(7500, header);
    std::vector<uint16_t> ser(20, 0);
    ser[2] = 0x8000;
    ser[3] = 10;
    meter.SetWords(7600, ser);
    for (uint16_t r = 1; r <= 2; ++r) {
        std::vector<uint16_t> w(16, 0);
        w[3] = 0x0300;
        w[4] = 0x8000;
        const std::vector<uint16_t> time = DateTime4(2024, 1, 1, 0, r, 0);
        std::copy(time.begin(), time.end(), w.begin() + 5);
        meter.SetRecord(26, r, w);
    }
    plughost::AnswererOf<simmeter::CorvexMeter> answerer(meter);
    PluginHost host(QEL_METERBRIDGE_PLUGIN);
    host.answerer = &answerer;
    ASSERT_TRUE(host.Init());

    std::vector<std::unique_ptr<RegisteredMemoryBlob>> arenas;
    PICTypeContainer* values = host_testing::Results(
        host.Process(Request({{kEventLog, 40}, {kEventLog, 21, 0, 100}}, 52), 1 << 20), 2, arenas);
    ASSERT_NE(values, nullptr);
    // The library's own platform has the machine's zone.
    const std::vector<double> times = Times(values->At(1));
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[1] - times[0], 60.0);
    EXPECT_TRUE(host.Terminate());
}

} // namespace
