/*
 * Tests the upload of waveform captures from file 8 into one log per channel. Capture writes a
 * header record, sample records and the directory into the simulated meter and moves the clock so
 * that the change is noticed; UploadAll then runs transactions until nothing more is fetched, and
 * Held asks the log buffer for the result. The upload keeps its step and its fetch list in the
 * device state, so it continues across transactions. Tests cover channel selection, capture sizes
 * that do not fit, errors in the middle of an upload, and the status handles.
 */
#include "BirchFixture.h"
#include "meterbridge/devices/LogBuffer.h"

namespace
{

using birch_testing::BirchFixture;
using birch_testing::ExceptionCode;
using birch_testing::Number;
using simmeter::PduRecord;

class BirchWaveformTest : public BirchFixture
{
protected:
    BirchWaveformTest()
    {
        PublishHeaders();
        // Eleven modules, 0x8500000 to 0x8500A00, one for each value of m.
        for (uint32_t m = 0; m <= 10; ++m) {
            AddWaveformLog(0x8500000 + 0x100 * m);
        }
        simmeter::BirchFileHeader& h = meter_.Header(8);
        h.first = 1;
        h.last = 1000;
        h.fileSize = 1000;
        h.recordSize = 96;
        meter_.Publish(8);
    }
    // Builds a recorder module by hand: the log register is the module handle plus 1 and the depth
    // register is plus 2. The depth of 10 must not be zero, since a recorder cannot be made with
    // that.
    void AddWaveformLog(uint32_t module)
    {
        auto* object = new ModuleObj(module, 536, 0, "Waveform Recorder");
        object->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
        object->inputs->emplace_back(0x0A000001);
        object->inputClasses = std::make_unique<InputClassesList>();
        object->inputClasses->Append({0, 1, 1, 23});
        object->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{module + 2});
        object->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{module + 1});
        list_->Insert(module, object);
        list_->Insert(module + 1, new RegisterObj(module + 1, 30, module, "Waveform Log"));
        auto* depth = new BoundedObj(module + 2, 24, module, " Depth");
        depth->SetValueText(new QOString("10u"));
        list_->Insert(module + 2, depth);
    }
    // A capture after the file's end record: its header record and sample records with
    // every 32nd record (the header counting as 0) empty; listed newest first.
    uint16_t Capture(uint16_t channels, uint16_t cycles, uint16_t perCycle, uint16_t mask, uint16_t kind = 1,
                     uint32_t sampleRecords = 0)
    {
        simmeter::BirchFileHeader& h = meter_.Header(8);
        const uint16_t first = uint16_t(h.end + 1);
        // Zero channels count as one. Three channels of 10 cycles and 64 samples give 1920 samples
        // and 20 records. Sixty cycles on one channel give 3840 samples, 40 records, and one more
        // for the empty record 32, so 41. A caller can pass its own record count to make the
        // header claim more than the file holds.
        const uint32_t samples = uint32_t(channels == 0 ? 1 : channels) * cycles * perCycle;
        if (sampleRecords == 0) {
            sampleRecords = (samples + 95) / 96;
            sampleRecords += sampleRecords / 31;
        }
        std::vector<uint16_t> head(96, 0);
        const std::vector<uint16_t> time = alder_testing::DateTime4(2024, 1, 1, 3, 0, 0);
        std::copy(time.begin(), time.end(), head.begin());
        head[10] = uint16_t(31 * 96 / (channels == 0 ? 1 : channels) + 1);
        head[12] = cycles;
        head[13] = channels;
        head[14] = mask;
        head[15] = 1;
        head[16] = perCycle;
        head[17] = kind;
        for (int i = 0; i < 5; ++i) {
            // Sets the high word of five two-word floats; the low words stay zero.
            head[18 + 2 * i] = 0x3F80; // 1.0f
        }
        head[28] = 1;
        meter_.SetRecord(8, first, head);
        for (uint32_t j = 1; j <= sampleRecords; ++j) {
            std::vector<uint16_t> w(96, 0);
            // Leaves record 32 of the capture at zero, so a reader that took it for samples would
            // shift everything after it.
            if (j % 32 != 0) {
                for (uint16_t s = 0; s < 96; ++s) {
                    w[s] = uint16_t(j * 100 + s);
                }
            }
            meter_.SetRecord(8, uint16_t(first + j), w);
        }
        h.end = uint16_t(first + sampleRecords);
        h.start = 1;
        h.count = h.end;
        meter_.Publish(8);
        directory_.insert(directory_.begin(), first);
        // The directory record has room for five entries of three words, so the oldest capture
        // drops out of the list when a sixth is added.
        if (directory_.size() > 5) {
            directory_.resize(5);
        }
        std::vector<uint16_t> record(15, 0);
        for (size_t e = 0; e < directory_.size(); ++e) {
            record[3 * e] = directory_[e];
        }
        meter_.SetRecord(8, 32701, record);
        // Moves past the header refresh interval; without it the next transaction would still use
        // the old end record.
        clock_->Advance(120001);
        return first;
    }
    // Transactions until two in a row read no records; the record reads of file 8.
    std::vector<PduRecord> UploadAll(uint32_t limit = 40)
    {
        std::vector<PduRecord> reads;
        uint32_t idle = 0;
        // One handle is read, yet the upload serves the logs of all channels. Reads of the
        // directory record 32701 do not count as progress, so two transactions with nothing else
        // end the loop, and the limit stops an upload that never settles.
        for (uint32_t i = 0; i < limit && idle < 2; ++i) {
            Next();
            ReadAll(0x8500701, 40, 30);
            bool any = false;
            for (const PduRecord& r : TakeRequests()) {
                if (r.function == 20 && r.file == 8 && r.record != 32701) {
                    reads.push_back(r);
                    any = true;
                }
            }
            idle = any ? 0 : idle + 1;
        }
        return reads;
    }
    bool Held(uint32_t handle, uint16_t first)
    {
        // A capture is identified by its header record number in the upper 32 bits and the file
        // stamp in the lower. The same record number after a file reset is therefore a different
        // capture.
        const uint64_t id = (uint64_t(first) << 32) | T().State().waveform.header.stamp;
        return LogBuffer::Instance()->HasRecord("Birch", deviceId_, handle, tree_, id);
    }
    std::vector<uint16_t> directory_;
};

// A step that throws leaves the upload at step 1; a QOXmsg passes unchanged.
TEST_F(BirchWaveformTest, AnExceptionInAStepSetsStepOne)
{
    // The first channel's recorder cannot be made.
    auto* depth = new BoundedObj(0x8500002, 24, 0x8500000, " Depth");
    depth->SetValueText(new QOString("0u"));
    // Takes the place of the depth made by the constructor. The mask 0x380 does not include this
    // channel, and the upload fails all the same.
    list_->Insert(0x8500002, depth);
    Capture(3, 10, 64, 0x380);
    // The exception is expected here, so ReadAll must pass it on without recording a failure.
    reportErrors_ = false;
    Next();
    try {
        ReadAll(0x8500701, 40, 30);
        FAIL() << "no exception";
    } catch (const QOXmsg& e) {
        EXPECT_EQ(std::string(e.Text().Data()), "Log Depth register can not have zero value.");
    }
    EXPECT_EQ(T().State().waveform.step, 1u);
}

TEST_F(BirchWaveformTest, ThreeChannelsOfTenCyclesFromTwentySampleRecords)
{
    // Mask 0x380 has bits 7, 8 and 9 set, which select the logs 0x8500701, 0x8500801 and
    // 0x8500901.
    const uint16_t first = Capture(3, 10, 64, 0x380);
    const std::vector<PduRecord> reads = UploadAll();
    ASSERT_EQ(reads.size(), 21u) << "the header record and 20 sample records, 8 per transaction";
    // The header record is fetched before the samples, as it tells how many there are.
    EXPECT_EQ(reads.front(), birch_testing::FileRead(8, first, 96));
    for (uint32_t handle : {0x8500701u, 0x8500801u, 0x8500901u}) {
        EXPECT_TRUE(Held(handle, first)) << std::hex << handle;
    }
    EXPECT_FALSE(Held(0x8500001, first));
    EXPECT_FALSE(Held(0x8500A01, first));
    // The processed end is the last sample record, the header record plus 20.
    EXPECT_EQ(T().State().waveform.processedEnd, first + 20);
    EXPECT_TRUE(UploadAll().empty()) << "held captures are not fetched again";
}

TEST_F(BirchWaveformTest, TheOldestCaptureNotHeldIsFetched)
{
    Capture(1, 1, 64, 0x001);
    Capture(1, 1, 64, 0x001);
    Capture(1, 1, 64, 0x001);
    UploadAll();
    // A capture of 64 samples takes a header record and one sample record, so the fifth begins at
    // fourth + 2. The reads show that the older capture is completed before the newer one,
    // although the directory lists the newer first.
    const uint16_t fourth = Capture(1, 1, 64, 0x001);
    Capture(1, 1, 64, 0x001);
    const std::vector<PduRecord> reads = UploadAll();
    ASSERT_EQ(reads.size(), 4u) << "the fourth capture, then the fifth";
    EXPECT_EQ(reads[0].record, fourth);
    EXPECT_EQ(reads[1].record, fourth + 1);
    EXPECT_EQ(reads[2].record, fourth + 2);
    EXPECT_TRUE(Held(0x8500001, fourth));
}

// Record 32 of a capture carries no samples: a capture of 40 sample records and more
// keeps its last samples.
TEST_F(BirchWaveformTest, ALongCaptureKeepsItsTail)
{
    // The 3840 samples fill records 1 to 31 with 2976 and records 33 to 41 with the other 864.
    // Stopping at record 40 would lose the last 96.
    const uint16_t first = Capture(1, 60, 64, 0x001);
    UploadAll();
    EXPECT_TRUE(Held(0x8500001, first));
    EXPECT_EQ(T().State().waveform.processedEnd, first + 41);
}

// The sizes a capture header claims, with the log registers that must hold the capture afterwards.
// An empty list means that nothing may be recorded.
struct SizeCase
{
    const char* name;
    uint16_t channels;
    uint16_t cycles;
    uint16_t mask;
    uint32_t sampleRecords; // 0: as many as the samples need
    std::vector<uint32_t> recorded;
};

void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class BirchWaveformSizeTest : public BirchWaveformTest, public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(BirchWaveformSizeTest, DeviceSizesAreChecked)
{
    const SizeCase& c = GetParam();
    const uint16_t first = Capture(c.channels, c.cycles, 64, c.mask, 1, c.sampleRecords);
    UploadAll();
    // Goes through the whole channel table, so a capture stored under a channel that is not listed
    // fails as well as one that is missing.
    for (const XLKYR::BirchTranslator::WaveformChannel& row : XLKYR::BirchTranslator::kWaveformTable) {
        const bool expected = std::find(c.recorded.begin(), c.recorded.end(), row.logRegister) != c.recorded.end();
        EXPECT_EQ(Held(row.logRegister, first), expected) << std::hex << row.logRegister;
    }
}

// The smaller of mask rows and channels decides: five channels with two mask bits give two logs,
// and two channels with three mask bits give the first two. A claim of 1000 cycles means 64000
// samples against the 288 that three records hold, so it is dropped, as is the huge channel count.
INSTANTIATE_TEST_SUITE_P(Sizes, BirchWaveformSizeTest,
                         ::testing::Values(SizeCase{"ZeroChannelsReadAsOne", 0, 2, 0x001, 0, {0x8500001}},
                                           SizeCase{"ChannelsAboveTheMaskRows", 5, 2, 0x300, 0, {0x8500801, 0x8500901}},
                                           SizeCase{"MaskRowsAboveTheChannels", 2, 2, 0x007, 0, {0x8500001, 0x8500101}},
                                           SizeCase{"CyclesBeyondTheRecords", 1, 1000, 0x001, 3, {}},
                                           SizeCase{"HugeChannelCount", 60000, 64, 0x001, 3, {}}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST_F(BirchWaveformTest, ATriggerOfKindZeroIsAlsoAControlAction)
{
    // Needed before the upload, so that there is an event log to take the control action.
    AddEventLog();
    Capture(1, 1, 64, 0x001, 0);
    UploadAll();
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].priority, 15u);
    EXPECT_EQ(events[0].alarm, double(0x68AE));
    EXPECT_EQ(events[0].value, "Wrote Control Action");
    EXPECT_EQ(events[0].text, "Pulsed");
}

TEST_F(BirchWaveformTest, ABusyFileStaysIdle)
{
    Capture(1, 1, 64, 0x001);
    // Capture has already published the file as ready, so the header must be published again with
    // the busy mark.
    meter_.Header(8).busy = 1;
    meter_.Publish(8);
    EXPECT_TRUE(UploadAll().empty());
    EXPECT_EQ(T().State().waveform.step, 0u);
}

TEST_F(BirchWaveformTest, MoreThanFiveFailedRepliesEndTheUpload)
{
    Capture(3, 10, 64, 0x380);
    Next();
    // Starts the upload with good replies, so the failures below hit a fetch that is already under
    // way.
    ReadAll(0x8500701, 40);
    Next();
    meter_.script.assign(8, simmeter::MeterStep::ExceptionCode(4));
    // The pass reports that it is done despite the errors, which ends the read for the host, and
    // the state falls back to step 1.
    EXPECT_TRUE(ReadPass(0x8500701, 40));
    EXPECT_EQ(T().State().waveform.step, 1u);
    Next();
    // The next transaction returns to the idle step and empties the fetch list, so no half-read
    // capture is left behind.
    EXPECT_TRUE(ReadPass(0x8500701, 40));
    EXPECT_EQ(T().State().waveform.step, 0u);
    EXPECT_TRUE(T().State().waveform.fetch.empty());
}

TEST_F(BirchWaveformTest, StatusAnswers)
{
    meter_.Header(8).fileSize = 640;
    meter_.Header(8).count = 96;
    meter_.Publish(8);
    Next();
    // The headers have to be read before Invoke, which answers the status handles from them.
    ReadAll(0x8500003, 21);
    EXPECT_EQ(Number(Invoke(0x8500003, 21)), 17.0);
    EXPECT_EQ(Number(Invoke(0x8500004, 21)), 1.0) << "an empty file is caught up";
    meter_.Header(8).inUse = 0;
    meter_.Publish(8);
    // Without the clock step the earlier header would still count as fresh and the change would
    // not be seen.
    clock_->Advance(120001);
    Next();
    ReadAll(0x8500003, 21);
    EXPECT_EQ(ExceptionCode(Invoke(0x8500003, 21)), 5);
    EXPECT_EQ(Number(Invoke(0x8500002, 21)), 0.0);
}

} // namespace
