// A Birch and a CedarX meter served on the host path: the plug-in's libraries linked
// into this program behind the plug-in host (so the manual clock drives them), the Birch
// demo tree and map installed for the demo configuration rows, and one simulated meter
// per device behind the host's callback, writing records between the host calls.
#include <gtest/gtest.h>
#include <suite.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AlderFixture.h"
#include "BirchMeter.h"
#include "HostCalls.h"
#include "meterbridge/devices/BirchTranslator.h"
#include "meterbridge/devices/CacheSaveThread.h"
#include "meterbridge/devices/LogBuffer.h"
#include "testing/ManualClock.h"
#include "testing/NetworkFixture.h"

namespace
{

using host_testing::Call;
using host_testing::FileText;
using host_testing::Times;
using plughost::PluginHost;
using simmeter::BirchMeter;

// The tests address both handles with two methods: 40 runs an upload from the meter into the log,
// and 21 with a start index and a count reads the stored records back.
constexpr uint32_t kEventLog = 0x1000;
constexpr uint32_t kDataLog = 0x8100001;

// 2024-01-01 00:00 local in the pinned zone, five hours behind UTC.
constexpr double kMidnight = 1704067200.0 + 5 * 3600;

// One simulated device with its host identity. The answerer is built from the meter member, so
// meter has to stay declared before it. The two counters number what has been written so far, and
// the same numbers go into the records as time and value, which lets a test compute the expected
// log from the counters alone.
struct Meter
{
    // For the rows that SetUp inserts, this equals the DeviceTypeID, 70 for CedarX and 60 for
    // Birch, and device equals the row's ID.
    uint16_t translator;
    uint16_t device;
    // Has to match the name the translator logs under, because DeviceFolder and the recorder
    // lookup are built from it.
    const char* protocol;
    BirchMeter meter;
    plughost::AnswererOf<BirchMeter> answerer{meter};
    uint16_t alarms = 0;
    uint16_t records = 0;
};

// Run points the one host at the meter under test, Write adds records between host calls, and
// TakeDataReads shows what the translator fetched. Tests use different Meter members because the
// state kept for a device outlives a single host call.
class BirchEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Bias is in minutes and UTC is local time plus bias, so 300 puts local midnight at 05:00
        // UTC. That is the 5 * 3600 in kMidnight; the two must change together.
        TIME_ZONE_INFORMATION zone{};
        zone.Bias = 300;
        Win32Platform::SetTimeZoneInformationForTesting(&zone);
        // Further devices, for tests that need a device state of their own.
        const std::string seed = FileText(QEL_SCHEMA_DIR "/sqlite/systemlog.sql") +
                                 FileText(QEL_DEMO_TRANSLATORS "/Birch/demo_rows.sql") + R"(
INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority,
                    OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum,
                    OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1, CustomProperty2,
                    CustomProperty3, CustomProperty4, CustomProperty5, TreeFile, MapFile) VALUES
    (72, 'CEDARX-72', 70, 2, 1, '3', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, '', '', '', '', '', 'birch_meter.xml',
     'birch_meter_map.xml'),
    (62, 'BIRCH-62', 60, 2, 1, '4', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, '', '', '', '', '', 'birch_meter.xml',
     'birch_meter_map.xml'),
    (63, 'BIRCH-63', 60, 2, 1, '5', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, '', '', '', '', '', 'birch_meter.xml',
     'birch_meter_map.xml');
INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES
    (72, 1, 'CEDARX-72', 'CedarX 72'), (62, 1, 'BIRCH-62', 'Birch 62'), (63, 1, 'BIRCH-63', 'Birch 63');
)";
        fixture_ = host_testing::DemoInstallation(seed, "Birch", {"birch_meter.xml", "birch_meter_map.xml"});
        // All five meters get valid headers, including those a test leaves alone, so a test can
        // pick any of them without further setup.
        for (Meter* m : {&birch_, &cedar_, &other_, &third_, &fourth_}) {
            for (uint16_t file : {1, 2, 3, 9, 4, 8}) {
                m->meter.Header(file).stamp = simmeter::DateTime3(2024, 1, 2, 3, 4, 5);
                m->meter.Publish(file);
            }
            // File 5 is prepared apart from the others: it gets a record size of 11 words and no
            // stamp.
            m->meter.Header(5).recordSize = 11;
            m->meter.Publish(5);
            // A data record is four words, three of time and one value. The file ends at record
            // 50, above the 45 records Write stops at, so no record number is used twice and reads
            // can be counted by number.
            m->meter.Header(1).recordSize = 4;
            m->meter.Header(1).last = 50;
            m->meter.Publish(1);
            // Record 32700 is the column record; it names register 1100 as the one value column,
            // which is why Write adds a single value word.
            m->meter.SetRecord(1, 32700, {1100});
        }
    }
    void TearDown() override
    {
        // Background saving stops first, so that no save is running while the shared state is
        // reset and the installation is removed. The time zone goes back last, after the code that
        // may still convert times.
        XLKYR::StopBackgroundSaves();
        NOM::ResetForTests();
        fixture_.reset();
        Win32Platform::SetTimeZoneInformationForTesting(nullptr);
    }

    // One host call to the meter's device; the results, or null when it failed.
    PICTypeContainer* Run(Meter& m, const std::vector<Call>& calls)
    {
        // The host has one answerer at a time, so it must be switched before Process; otherwise
        // the requests for this device would reach the meter of the previous call.
        host_.answerer = &m.answerer;
        // The blobs gathered in arenas_ belong to the fixture and stay until the test object is
        // destroyed, so results of earlier calls are not cut short by a later Run.
        return host_testing::Results(host_.Process(host_testing::Request(calls, m.translator, m.device), 1 << 20),
                                     calls.size(), arenas_);
    }
    // Alarm n at n minutes after midnight; data record r at r minutes after 01:00
    // holding r.
    static void Write(Meter& m, int alarms, int records)
    {
        // Requests beyond the cap are dropped without notice. With two alarms a round the count
        // stops at 40 after 20 rounds, and the rounds after that only upload what is left. The cap
        // also keeps the minute below 60.
        for (int i = 0; i < alarms && m.alarms < 40; ++i) {
            ++m.alarms;
            m.meter.Append(5, BirchMeter::AlarmRecord(uint16_t(m.alarms % 70 + 1), 1, 0, 0x21, m.alarms,
                                                      alder_testing::DateTime4(2024, 1, 1, 0, m.alarms, 0)));
        }
        for (int i = 0; i < records && m.records < 45; ++i) {
            ++m.records;
            // Record 5 is stamped 01:05 and holds the value 5, so time and value can be checked
            // against each other later.
            const auto t = simmeter::DateTime3(2024, 1, 1, 1 + m.records / 60, m.records % 60, 0);
            m.meter.Append(1, {t[0], t[1], t[2], m.records});
        }
    }
    // The file-1 records read since the last call, column records included.
    static std::vector<uint16_t> TakeDataReads(Meter& m)
    {
        // Function 20 is the Modbus Read File Record request; the column record 32700 comes
        // through the filter too, which lets a test see when the columns were read again.
        std::vector<uint16_t> reads;
        for (const simmeter::PduRecord& pdu : m.meter.requests) {
            if (pdu.function == 20 && pdu.file == 1) {
                reads.push_back(pdu.record);
            }
        }
        // The whole request list is cleared, including reads of other files, so a test that needs
        // those has to look at them before this call.
        m.meter.requests.clear();
        return reads;
    }
    static std::string DeviceFolder(const Meter& m)
    {
        // Gives a folder such as Birch.61/ for device 61 directly under the logs folder.
        return std::string(LogBuffer::LogsFolder().View()) + m.protocol + "." + std::to_string(m.device) + "/";
    }

    // Declared first and therefore destroyed last, so the manual clock outlives the host and the
    // meters.
    testing::ManualClock clock_;
    std::unique_ptr<testing::NetworkFixture> fixture_;
    Meter birch_{60, 61, "Birch", {}};
    Meter cedar_{70, 71, "Cedar", {}};
    Meter other_{70, 72, "Cedar", {}};
    Meter third_{60, 62, "Birch", {}};
    Meter fourth_{60, 63, "Birch", {}};
    PluginHost host_{
        PluginHost::EntryPoints{&host_testing::LinkedInit, &host_testing::LinkedInit, &host_testing::LinkedProcess}};
    std::vector<std::unique_ptr<RegisteredMemoryBlob>> arenas_;
};

// Uploads run in small steps against two devices that take turns on the same host, so a mix-up of
// their state or positions would show as missing, repeated or foreign records.
TEST_F(BirchEndToEnd, EveryAlarmAndDataRecordOnceInOrderPerDevice)
{
    // Birch reaches its caps after 20 rounds for alarms and 15 for records. CedarX gets one alarm
    // a round, 30 in all, and reaches 45 records in round 23. The later rounds give the uploads
    // time to catch up.
    for (int round = 0; round < 30; ++round) {
        Write(birch_, 2, 3);
        Write(cedar_, 1, 2);
        for (Meter* m : {&birch_, &cedar_}) {
            ASSERT_NE(Run(*m, {{kEventLog, 40}, {kDataLog, 40}}), nullptr) << m->protocol << " " << round;
        }
        // The file headers count as fresh for 120000 ms; one more millisecond makes the next call
        // read them again and notice the new records.
        clock_.Advance(120001);
    }
    for (Meter* m : {&birch_, &cedar_}) {
        // The read-back is the third call of the same request, so its result is At(2); the two
        // uploads before it are run first.
        PICTypeContainer* values = Run(*m, {{kEventLog, 40}, {kDataLog, 40}, {kEventLog, 21, 0, 1000}});
        ASSERT_NE(values, nullptr) << m->protocol;
        std::vector<double> expected;
        // Comparing the full list of times checks count, order and absence of duplicates at once:
        // n = 1 is 00:01 local and n = 30 is 00:30.
        for (uint16_t n = 1; n <= m->alarms; ++n) {
            expected.push_back(kMidnight + 60.0 * n);
        }
        EXPECT_EQ(Times(values->At(2)), expected) << m->protocol;
        values = Run(*m, {{kDataLog, 21, 0, 1000}});
        ASSERT_NE(values, nullptr) << m->protocol;
        expected.clear();
        for (uint16_t r = 1; r <= m->records; ++r) {
            expected.push_back(kMidnight + 3600.0 + 60.0 * r);
        }
        EXPECT_EQ(Times(values->At(0)), expected) << m->protocol;
        for (LogRecordType* record : host_testing::Records(values->At(0))) {
            // The record number is recovered from the time, for example 01:05 gives (3900 - 3600)
            // / 60 = 5, and must equal the stored column value. This catches values attached to
            // the wrong record.
            const double r = (record->TimeValue()->AsDouble() - kMidnight - 3600.0) / 60.0;
            ASSERT_GE(record->Values()->Count(), 1u);
            EXPECT_EQ(alder_testing::Number(record->Values()->At(0)), r) << m->protocol;
        }
        // Each data record was read from the meter once (the column record aside).
        std::map<uint16_t, int> reads;
        // The request list is not cleared during this test, so it covers the reads of all rounds.
        // The limit of 32700 leaves out the column record, which may be read more than once.
        for (const simmeter::PduRecord& pdu : m->meter.requests) {
            if (pdu.function == 20 && pdu.file == 1 && pdu.record < 32700) {
                ++reads[pdu.record];
            }
        }
        // The size shows that no record was left out; the loop below shows that none was fetched
        // twice.
        EXPECT_EQ(reads.size(), size_t(m->records)) << m->protocol;
        for (const auto& [record, count] : reads) {
            EXPECT_EQ(count, 1) << m->protocol << " record " << record;
        }
    }
    // Confirms that the caps were reached, so the comparisons above did run over the full ranges.
    EXPECT_EQ(birch_.alarms, 40);
    EXPECT_EQ(cedar_.records, 45);

    // Each device keeps its recorders in its own folder; CedarX under its own name.
    namespace fs = std::filesystem;
    for (const Meter* m : {&birch_, &cedar_}) {
        ASSERT_TRUE(fs::is_directory(DeviceFolder(*m))) << DeviceFolder(*m);
        std::set<std::string> files;
        for (const auto& entry : fs::directory_iterator(DeviceFolder(*m))) {
            files.insert(entry.path().filename().string());
        }
        // Two logs were uploaded for the device, hence at least two files.
        EXPECT_GE(files.size(), 2u) << ::testing::PrintToString(files);
        for (const std::string& name : files) {
            EXPECT_EQ(name.find(std::string(m->protocol) + "."), 0u) << name;
        }
    }
    const std::string logs(LogBuffer::LogsFolder().View());
    // Neither device may leave a folder under the other's protocol name.
    EXPECT_FALSE(fs::exists(logs + "Birch.71"));
    EXPECT_FALSE(fs::exists(logs + "Cedar.61"));
}

// A file reset (new stamp) re-reads the columns, remakes the recorder and restarts at
// the start record; an override "StartRecordID Latest" then skips the history and is
// deleted.
TEST_F(BirchEndToEnd, AFileResetRestartsAndLatestSkipsTheHistory)
{
    Meter& m = other_;
    Write(m, 0, 5);
    ASSERT_NE(Run(m, {{kDataLog, 40}}), nullptr);
    // The columns come first because the data records cannot be interpreted without them.
    EXPECT_EQ(TakeDataReads(m), (std::vector<uint16_t>{32700, 1, 2, 3, 4, 5}));

    // The state is taken from the registry by device number and stays the same object across the
    // host calls, so the pointer can be used again after the reset.
    auto* state = dynamic_cast<XLKYR::BirchDeviceState*>(DeviceStateRegistry::Find(m.device));
    ASSERT_NE(state, nullptr);
    const uint32_t changes = state->familySetupChangeCount;
    m.meter.Reset(1, simmeter::DateTime3(2024, 2, 1, 0, 0, 0));
    // Numbering restarts with the file, so the next Write produces records 1 to 3 at 01:01 to
    // 01:03, times the log already holds from before the reset.
    m.records = 0;
    Write(m, 0, 3);
    clock_.Advance(120001);
    PICTypeContainer* values = Run(m, {{kDataLog, 40}, {kDataLog, 21, 0, 1000}});
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(TakeDataReads(m), (std::vector<uint16_t>{32700, 1, 2, 3}));
    EXPECT_EQ(state->familySetupChangeCount, changes + 2) << "the stamp and the columns";
    const std::vector<double> times = Times(values->At(1));
    // Five records from before the reset and three from after it. The new ones stand at the end
    // although their times repeat the first three, so the log keeps the order of arrival and does
    // not sort by time.
    ASSERT_EQ(times.size(), 8u);
    EXPECT_EQ(std::vector<double>(times.end() - 3, times.end()),
              (std::vector<double>{kMidnight + 3660.0, kMidnight + 3720.0, kMidnight + 3780.0}));

    LogBuffer* buffer = LogBuffer::Instance();
    // The table lock covers only the lookup; the reference pointer keeps the recorder alive after
    // the table is unlocked.
    buffer->LockTable();
    IRefPtr<XLKYR::BufRecorder> recorder = buffer->FindRecorder("Cedar", m.device, kDataLog,
                                                                state->files[0].dataLogTree);
    buffer->UnlockTable();
    ASSERT_TRUE(recorder);
    const std::string override(recorder->RecorderFile(".override").View());
    EXPECT_EQ(override.find(DeviceFolder(m)), 0u) << override;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next host call looks for it.
    std::ofstream(override) << "StartRecordID Latest\n";
    m.meter.Reset(1, simmeter::DateTime3(2024, 3, 1, 0, 0, 0));
    m.records = 0;
    Write(m, 0, 10);
    clock_.Advance(120001);
    ASSERT_NE(Run(m, {{kDataLog, 40}}), nullptr);
    // Ten records are waiting in the new file, yet only the column record is read.
    EXPECT_EQ(TakeDataReads(m), (std::vector<uint16_t>{32700})) << "the history is skipped";
    EXPECT_FALSE(std::filesystem::exists(override));
    // The override placed the position after record 10, so the next record written, number 11, is
    // the first one fetched.
    Write(m, 0, 1);
    clock_.Advance(120001);
    ASSERT_NE(Run(m, {{kDataLog, 40}}), nullptr);
    EXPECT_EQ(TakeDataReads(m), (std::vector<uint16_t>{11}));
}

// The disturbance log and the monthly and daily billing logs over many host calls while
// the meter adds entries and billing records: each once, in order.
TEST_F(BirchEndToEnd, DisturbancesAndBillingRecordsAreUploadedOnceEach)
{
    constexpr uint32_t kDisturbanceLog = 0x8100701;
    constexpr uint32_t kMonthly = 0x8100401;
    constexpr uint32_t kDaily = 0x8100501;
    Meter& m = third_;
    m.meter.SetWords(9551, {0, 0, 0, 0});
    m.meter.Set(3212, 0);
    m.meter.Set(3213, 0);
    m.meter.Set(3238, 120);
    // File 4 is announced as completely filled, with records 1 to 200 all counted. Its records
    // have the same four words as the data log: three of time and one value.
    simmeter::BirchFileHeader& billing = m.meter.Header(4);
    billing.first = 1;
    billing.last = 200;
    billing.fileSize = 200;
    billing.count = 200;
    billing.start = 1;
    billing.end = 200;
    billing.recordSize = 4;
    m.meter.Publish(4);
    m.meter.SetRecord(4, 32700, {1100});
    // Billing record n of a kind at n minutes after midnight of February 1 (monthly) or
    // 2 (daily), holding n.
    auto bill = [&m](uint32_t kind, uint16_t n) {
        // Kind 0 gives February 1 and kind 1 gives February 2, so a record that lands in the wrong
        // billing log shows up by its day.
        const auto t = simmeter::DateTime3(2024, 2, 1 + int(kind), 0, n, 0);
        m.meter.WriteBilling(kind, {t[0], t[1], t[2], n});
    };
    uint16_t entries = 0;
    uint16_t bills = 0;
    // Disturbance entries are added in the even rounds 0 to 28, which makes 15; billing records
    // are added in the first 20 rounds, and the remaining ten only upload.
    for (int round = 0; round < 30; ++round) {
        // Entry n at n seconds after 02:00, on channel 1 + n % 3; the status block counts them.
        if (round % 2 == 0 && entries < 20) {
            ++entries;
            std::vector<uint16_t> w = alder_testing::DateTime4(2024, 1, 1, 2, 0, entries);
            // Four time words and these four make an entry of eight words, so entry 1 starts at
            // register 9600 and entry 2 at 9608. Channel and high byte vary with the entry number.
            w.insert(w.end(), {uint16_t(1 + entries % 3), uint16_t((entries % 2 == 0 ? 80 : 90) << 8), 54, 500});
            m.meter.SetWords(entries <= 15 ? 9600 + 8 * (entries - 1) : 9720 + 8 * (entries - 16), w);
            m.meter.SetWords(9551, {entries, 0, 0, uint16_t(7 * entries)});
        }
        if (bills < 20) {
            ++bills;
            bill(0, bills);
            bill(1, bills);
        }
        ASSERT_NE(Run(m, {{kDisturbanceLog, 40}, {kMonthly, 40}, {kDaily, 40}}), nullptr) << round;
        clock_.Advance(120001);
    }
    PICTypeContainer* values = Run(m, {{kDisturbanceLog, 21, 0, 1000}, {kMonthly, 21, 0, 1000}, {kDaily, 21, 0, 1000}});
    ASSERT_NE(values, nullptr);
    std::vector<double> expected;
    for (uint16_t n = 1; n <= entries; ++n) {
        // The log is expected to show half a second more than the second stamped in the entry:
        // entry 3 appears at 02:00:03.5.
        expected.push_back(kMidnight + 2 * 3600.0 + n + 0.5);
    }
    EXPECT_EQ(Times(values->At(0)), expected);
    for (uint32_t kind : {0u, 1u}) {
        expected.clear();
        for (uint16_t n = 1; n <= bills; ++n) {
            // February 1 is 31 days after the January 1 in kMidnight. Daily record 1 is therefore
            // at 32 days and one minute.
            expected.push_back(kMidnight + (31.0 + kind) * 86400.0 + 60.0 * n);
        }
        EXPECT_EQ(Times(values->At(1 + kind)), expected) << kind;
    }
}

// File-8 waveform captures over many host calls while the meter adds them: each
// capture recorded once, its records read once.
TEST_F(BirchEndToEnd, WaveformCapturesAreUploadedOnceEach)
{
    constexpr uint32_t kWaveformLog = 0x8500001;
    Meter& m = fourth_;
    simmeter::BirchFileHeader& header = m.meter.Header(8);
    header.first = 1;
    header.last = 1000;
    header.fileSize = 1000;
    header.recordSize = 96;
    m.meter.Publish(8);
    std::vector<uint16_t> directory;
    // Capture c: one channel of 10 cycles of 64 samples (a header record and seven
    // sample records) after the file's end, triggered c minutes after 03:00; listed
    // newest first.
    auto capture = [&](uint16_t c) {
        // Captures lie back to back. One takes eight records, so if it starts at record 1, the end
        // moves to 8 and the next begins at 9.
        const uint16_t first = uint16_t(header.end + 1);
        std::vector<uint16_t> head(96, 0);
        const std::vector<uint16_t> time = alder_testing::DateTime4(2024, 1, 1, 3, c, 0);
        std::copy(time.begin(), time.end(), head.begin());
        head[10] = 31 * 96 + 1;
        // Ten cycles of 64 samples are 640 samples, and at 96 a record they need seven records,
        // the last only partly used.
        head[12] = 10;
        head[13] = 1;
        head[14] = 0x001;
        head[15] = 1;
        head[16] = 64;
        head[17] = 1;
        head[18] = 0x3F80;
        head[28] = 1;
        m.meter.SetRecord(8, first, head);
        for (uint16_t j = 1; j <= 7; ++j) {
            std::vector<uint16_t> w(96);
            for (uint16_t k = 0; k < 96; ++k) {
                // The capture number in the thousands makes the samples of different captures
                // distinct; four captures stay far below the 16-bit limit.
                w[k] = uint16_t(c * 1000 + k);
            }
            m.meter.SetRecord(8, uint16_t(first + j), w);
        }
        // The header is published with the new end, otherwise the translator would have no sign of
        // the added records.
        header.end = uint16_t(first + 7);
        header.start = 1;
        header.count = header.end;
        m.meter.Publish(8);
        directory.insert(directory.begin(), first);
        // The directory record has room for five entries of three words, and the first word is the
        // capture's header record. Unused entries stay zero.
        std::vector<uint16_t> record(15, 0);
        for (size_t e = 0; e < directory.size() && e < 5; ++e) {
            record[3 * e] = directory[e];
        }
        m.meter.SetRecord(8, 32701, record);
    };
    uint16_t captures = 0;
    // Captures are added in rounds 0, 6, 12 and 18. The six host calls per capture let one upload
    // finish before the next capture appears.
    for (int round = 0; round < 24; ++round) {
        if (round % 6 == 0) {
            capture(++captures);
        }
        ASSERT_NE(Run(m, {{kWaveformLog, 40}}), nullptr) << round;
        clock_.Advance(120001);
    }
    std::map<uint16_t, int> reads;
    for (const simmeter::PduRecord& pdu : m.meter.requests) {
        if (pdu.function == 20 && pdu.file == 8 && pdu.record < 32700) {
            ++reads[pdu.record];
        }
    }
    // Four captures of eight records make 32 different record numbers; the filter above leaves out
    // reads of the directory record 32701.
    EXPECT_EQ(reads.size(), size_t(8 * captures));
    for (const auto& [record, count] : reads) {
        EXPECT_EQ(count, 1) << "record " << record;
    }
    // A waveform answer holds one record.
    std::vector<double> times;
    // The start index walks through the log one record at a time and the first empty answer ends
    // the walk. The bound of ten is above the four captures expected, so surplus records would be
    // seen as well.
    for (uint32_t first = 0; first < 10; ++first) {
        PICTypeContainer* values = Run(m, {{kWaveformLog, 21, first, 100}});
        ASSERT_NE(values, nullptr);
        const std::vector<double> one = Times(values->At(0));
        if (one.empty()) {
            break;
        }
        times.insert(times.end(), one.begin(), one.end());
    }
    std::vector<double> expected;
    for (uint16_t c = 1; c <= captures; ++c) {
        expected.push_back(kMidnight + 3 * 3600.0 + 60.0 * c);
    }
    EXPECT_EQ(times, expected);
}

} // namespace
