/*
 * Drives interval log uploads from the simulated meter's file 1 into LogBuffer and checks both the
 * file reads sent and the state left behind. An upload first reads the column list, then up to one
 * batch of records, and stores how far it came; the next one goes on from there. Header changes
 * are seen after the refresh interval, so tests that alter the file step the clock first. Further
 * tests cover a reset file, settings taken from the handle tree, the record limit of one
 * translator object and exceptions thrown in the middle of an upload.
 */
#include <fstream>
#include <stdexcept>

#include "BirchFixture.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/picstmt.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/xl/Cache.h"

namespace
{

using birch_testing::BirchFixture;
using birch_testing::FileRead;
using simmeter::PduRecord;

// The module's other handles are offsets from this one: 1 is the log, 3 the free records, 4 the
// caught-up flag, 5 the depth and 0x0C the batch size.
constexpr uint32_t kModule = 0x8100000;
constexpr uint32_t kLog = 0x8100001;

class BirchDataLogTest : public BirchFixture
{
protected:
    BirchDataLogTest()
    {
        PublishHeaders();
        AddDataLog(kModule, 4);
        MapEntry(0x0A400001, "401100", 1);
        MapEntry(0x0A400002, "401102", 4, 2);
        MapEntry(0x0A400003, "403037", 0);
        simmeter::BirchFileHeader& h = meter_.Header(1);
        // Three time words plus the four words listed in record 32700. Register 1102 is mapped
        // with two words, so the 0 after it is its second word and no column of its own: four
        // words give three columns.
        h.recordSize = 7;
        h.fileSize = 100;
        meter_.SetRecord(1, 32700, {1100, 1102, 0, 3037});
        for (int r = 1; r <= 12; ++r) {
            AddRecord(r);
        }
    }
    // The words after the time follow the column list: r for 1100, 0 and 2r for the two words of
    // 1102, and 250 for 403037, which adds 0.25 seconds to the record's time.
    void AddRecord(int r)
    {
        const auto t = simmeter::DateTime3(2024, 1, 1, 1, r % 60, 0);
        meter_.Append(1, {t[0], t[1], t[2], uint16_t(r), 0, uint16_t(r * 2), 250});
    }
    // One transaction of method-40 reads until done; its passes.
    uint32_t Upload(uint32_t handle = kLog)
    {
        Next();
        return ReadAll(handle, 40, 30);
    }
    // The index belongs to the module, not to the meter's file number: module 0x8100000 uses entry
    // 0 and reads file 1.
    XLKYR::BirchFileRecord& File() { return T().State().files[0]; }
    // Record number in the upper 32 bits, header stamp in the lower, so a reset file with a new
    // stamp cannot be mistaken for the old one.
    uint64_t Position()
    {
        return LogBuffer::Instance()->GetUploadPosition("Birch", deviceId_, kLog, File().dataLogTree);
    }
    std::vector<double> Times()
    {
        LogBuffer* buffer = LogBuffer::Instance();
        // The table is locked just for the lookup; the reference taken keeps the recorder alive
        // after the unlock.
        buffer->LockTable();
        IRefPtr<XLKYR::BufRecorder> recorder = buffer->FindRecorder("Birch", deviceId_, kLog, File().dataLogTree);
        buffer->UnlockTable();
        std::vector<std::pair<uint32_t, double>> found;
        if (recorder) {
            for (const auto& slot : recorder->ring) {
                if (slot.used != 0) {
                    found.emplace_back(slot.position, slot.time);
                }
            }
        }
        // Ring slots need not lie in record order, so they are sorted by position before the times
        // are compared by index.
        std::sort(found.begin(), found.end());
        std::vector<double> times;
        for (const auto& item : found) {
            times.push_back(item.second);
        }
        return times;
    }
    static double RecordTime(int r)
    {
        double time = 0.0;
        const auto t = simmeter::DateTime3(2024, 1, 1, 1, r % 60, 0);
        XLKYR::CorvexTranslator::DecodeTimeWords(t.data(), 3, 48, time);
        return time;
    }
    // Unlike a filter on data records, this keeps the read of record 32700, so tests can see when
    // the columns are fetched again. Requests for other files are taken and dropped as well.
    std::vector<PduRecord> FileReads(uint16_t file)
    {
        std::vector<PduRecord> reads;
        for (const PduRecord& r : TakeRequests()) {
            if (r.function == 20 && r.file == file) {
                reads.push_back(r);
            }
        }
        return reads;
    }
};

TEST_F(BirchDataLogTest, ColumnsThenRecordsInBatches)
{
    Upload();
    std::vector<PduRecord> expected = {FileRead(1, 32700, 4)};
    for (uint16_t r = 1; r <= 10; ++r) {
        expected.push_back(FileRead(1, r, 7));
    }
    EXPECT_EQ(FileReads(1), expected);
    EXPECT_EQ(File().columnCount, 3u);
    EXPECT_EQ(Position(), (uint64_t(10) << 32) | File().header.stamp);

    Upload();
    // The header from the first upload already counts 12 records, so no clock step is needed, and
    // the columns are not read again.
    EXPECT_EQ(FileReads(1), (std::vector<PduRecord>{FileRead(1, 11, 7), FileRead(1, 12, 7)}));
    const std::vector<double> times = Times();
    ASSERT_EQ(times.size(), 12u) << "no duplicates";
    EXPECT_DOUBLE_EQ(times[0], RecordTime(1) + 0.25) << "the 403037 milliseconds";
    EXPECT_DOUBLE_EQ(times[11], RecordTime(12) + 0.25);
    Upload();
    EXPECT_TRUE(FileReads(1).empty());
}

// With start 5, end 3 and 100 records in the file, the log has wrapped: it runs 5 to 100, then 1
// to 3, which makes the count of 99. The upload has to begin at 5, not at record 1, and the first
// batch ends at 14.
TEST_F(BirchDataLogTest, AResetFileRestartsAtItsStart)
{
    Upload();
    Upload();
    const uint32_t before = T().SetupChangeCount();
    meter_.Reset(1, simmeter::DateTime3(2024, 6, 1, 0, 0, 0));
    simmeter::BirchFileHeader& h = meter_.Header(1);
    h.start = 5;
    h.end = 3;
    h.count = 99;
    meter_.Publish(1);
    for (uint16_t r = 1; r <= 100; ++r) {
        const auto t = simmeter::DateTime3(2024, 6, 1, 1, r % 60, 0);
        meter_.SetRecord(1, r, {t[0], t[1], t[2], r, 0, 1, 2});
    }
    clock_->Advance(120001);
    // Drops the requests of the first two uploads, which would otherwise show up in the comparison
    // below.
    TakeRequests();
    Upload();
    std::vector<PduRecord> expected = {FileRead(1, 32700, 4)};
    for (uint16_t r = 5; r <= 14; ++r) {
        expected.push_back(FileRead(1, r, 7));
    }
    EXPECT_EQ(FileReads(1), expected);
    EXPECT_EQ(T().SetupChangeCount(), before + 2) << "the stamp and the new columns";
}

// The columns are still read, as they do not depend on the record count. Having nothing to fetch
// counts as caught up, so the flag reads 1 and not unavailable.
TEST_F(BirchDataLogTest, AnEmptyFileRequestsNothingAndIsCaughtUp)
{
    meter_.Reset(1, simmeter::DateTime3(2024, 1, 2, 3, 4, 5));
    Upload();
    EXPECT_EQ(FileReads(1), (std::vector<PduRecord>{FileRead(1, 32700, 4)}));
    ReadPass(0x8100004, 21);
    EXPECT_EQ(birch_testing::Number(Invoke(0x8100004, 21)), 1.0);
}

// Free records are the file size less the count: 640 - 96 = 544.
TEST_F(BirchDataLogTest, StatusFreeRecordsAreNotDivided)
{
    meter_.Header(1).fileSize = 640;
    meter_.Header(1).count = 96;
    meter_.Publish(1);
    Next();
    ReadAll(0x8100003, 21);
    EXPECT_EQ(birch_testing::Number(Invoke(0x8100003, 21)), 544.0);
}

TEST_F(BirchDataLogTest, AnUnmappableColumnClearsTheColumnStampAndRaisesItsText)
{
    // The name is known, its entry lies under another handle.
    auto* entry = new ModbusInfo();
    // Address 404999 leads to this entry, but its KYRHandle differs from the handle it is inserted
    // under, so the second lookup, by handle, finds nothing.
    entry->KYRHandle = 0x0A4000FF;
    entry->ModbusAddress = "404999";
    TranslationMapWriter(map_).Insert(0x0A400009, entry);
    meter_.SetRecord(1, 32700, {1100, 1102, 0, 4999});
    Next();
    try {
        for (int pass = 0; pass < 10; ++pass) {
            ReadPass(kLog, 40);
        }
        FAIL();
    } catch (const QOXmsg& e) {
        EXPECT_EQ(std::string(e.Text().Data()),
                  "BirchTranslator::InsertDataLogResponse could not obtain KYR handle for address 4999. Retrying.");
    }
    // A cleared stamp marks the columns as not read, so a later upload fetches them again instead
    // of using a half-built list.
    EXPECT_EQ(File().columnStamp, 0u);
}

// The first upload creates the recorder, whose file name the override needs. The reset then makes
// the translator choose a start record anew, which is when the override counts. Latest puts the
// position at 20 without reading a record; once the file is gone, record 21 uploads normally.
TEST_F(BirchDataLogTest, AnOverrideOfLatestSkipsTheHistoryAndIsDeleted)
{
    Upload();
    LogBuffer* buffer = LogBuffer::Instance();
    buffer->LockTable();
    IRefPtr<XLKYR::BufRecorder> recorder = buffer->FindRecorder("Birch", deviceId_, kLog, File().dataLogTree);
    buffer->UnlockTable();
    ASSERT_TRUE(recorder);
    const std::string path(recorder->RecorderFile(".override").View());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // upload looks for it.
    std::ofstream(path) << "StartRecordID Latest\n";
    meter_.Reset(1, simmeter::DateTime3(2024, 7, 1, 0, 0, 0));
    for (int r = 1; r <= 20; ++r) {
        AddRecord(r);
    }
    clock_->Advance(120001);
    TakeRequests();
    Upload();
    EXPECT_EQ(FileReads(1), (std::vector<PduRecord>{FileRead(1, 32700, 4)}));
    EXPECT_EQ(Position(), (uint64_t(20) << 32) | File().header.stamp);
    EXPECT_FALSE(std::ifstream(path).good()) << "the override is deleted";
    AddRecord(21);
    clock_->Advance(120001);
    Upload();
    EXPECT_EQ(FileReads(1), (std::vector<PduRecord>{FileRead(1, 21, 7)}));
}

// A record of 100 words leaves 97 after the time, and all 97 registers are mapped. The last one is
// dropped and the columns still count as valid.
TEST_F(BirchDataLogTest, AtMost96ColumnsFromARecordOf100)
{
    meter_.Header(1).recordSize = 100;
    meter_.Publish(1);
    std::vector<uint16_t> columns;
    for (uint16_t n = 0; n < 97; ++n) {
        columns.push_back(uint16_t(2000 + n));
        MapEntry(0x0A410000 + n, ("40" + std::to_string(2000 + n)).c_str());
    }
    meter_.SetRecord(1, 32700, columns);
    Upload();
    EXPECT_EQ(File().columnCount, 96u);
    EXPECT_EQ(File().columnsValid, 1);
}

// A cached value that cannot be read: copying it out throws a foreign exception, or a
// QOXmsg when asked.
class UnreadableNumber : public UnsignedType
{
public:
    UnreadableNumber(bool qoxmsg, RegisteredMemoryBlob* blob) : UnsignedType(1, blob), qoxmsg_(qoxmsg) {}
    PICType* CopyToBlob(RegisteredMemoryBlob*) const override
    {
        if (qoxmsg_) {
            throw QOXmsg("cached value unreadable");
        }
        throw std::runtime_error("cached value unreadable");
    }

private:
    bool qoxmsg_;
};

// One row for each pairing of where the exception arises and which type it has.
struct FailureCase
{
    const char* name;
    bool inStep; // else in the settings read
    bool qoxmsg;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class BirchDataLogFailureTest : public BirchDataLogTest, public ::testing::WithParamInterface<FailureCase>
{
protected:
    // The value was placed in blob_, so the entry lets go of it before the cache is released. This
    // destructor runs before the base class's, so the translator and blob_ still exist here.
    ~BirchDataLogFailureTest() override
    {
        if (cache_) {
            cache_->Find(kUnreadable)->value = nullptr;
            T().DeviceData()->cache = IRefPtr<XLKYR::Cache>();
        }
    }
    // The device cache answers the handle with a value that cannot be read.
    void Unreadable(bool qoxmsg)
    {
        cache_ = IRefPtr<XLKYR::Cache>(new XLKYR::Cache());
        cache_->AddHandle(kUnreadable, 0, 0);
        // Placement new builds the value in the blob's memory; the handle has to be added first,
        // or Find has no entry to fill.
        cache_->Find(kUnreadable)->value = new (&blob_) UnreadableNumber(qoxmsg, &blob_);
        T().DeviceData()->cache = cache_;
    }

    static constexpr uint32_t kUnreadable = 0x0A4000AA;
    IRefPtr<XLKYR::Cache> cache_;
};

// The settings read wraps foreign exceptions in its own text and keeps what it read;
// a step that throws ends the cycle at the next call, with the step's own text for a
// foreign exception. A QOXmsg passes unchanged in both.
TEST_P(BirchDataLogFailureTest, TheTextThatEndsTheCall)
{
    const FailureCase& c = GetParam();
    reportErrors_ = false;
    auto* limit = new BoundedObj(0x8100085, 24, kModule, " Records Per Transaction");
    // A value other than the default, so that the check at the end can tell that this setting was
    // read before the exception.
    limit->SetValueText(new QOString("7u"));
    list_->Insert(0x8100085, limit);
    if (c.inStep) {
        // The first column's scale comes from the unreadable register.
        TranslationInfo* entry = nullptr;
        ASSERT_TRUE(map_->Find(0x0A400001, entry));
        entry->scalingGiven = true;
        entry->ScaleReference = kUnreadable;
    }
    Next();
    Unreadable(c.qoxmsg);
    if (!c.inStep) {
        // The refresh interval, read after the record limit.
        cache_->AddHandle(0x8100086, 0, 0);
        // Both entries now point to one object. The order matters: the record limit is read first
        // and succeeds, then this one throws.
        cache_->Find(0x8100086)->value = cache_->Find(kUnreadable)->value;
    }
    try {
        ReadAll(kLog, 40, 30);
        FAIL() << "no exception";
    } catch (const QOXmsg& e) {
        EXPECT_EQ(std::string(e.Text().Data()), c.text);
    }
    if (!c.inStep) {
        // The destructor clears the kUnreadable entry alone, so this second pointer to the same
        // object is cleared here.
        cache_->Find(0x8100086)->value = nullptr;
        EXPECT_EQ(T().State().recordLimit, 7u) << "what was read before stays";
        return;
    }
    // The failed step number is kept after the throw; the next call reports done and puts the step
    // back to 0, from where an upload can start again.
    EXPECT_EQ(File().step, 6u);
    EXPECT_TRUE(ReadPass(kLog, 40)) << "the next call ends the cycle";
    EXPECT_EQ(File().step, 0u);
}

// The foreign texts carry the place of the failure: index 0 is the first module's entry, and
// handle 135266305 is 0x8100001 in decimal. The names become part of the test names, so they may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Failures, BirchDataLogFailureTest,
    ::testing::Values(FailureCase{"SettingsForeign", false, false,
                                  "Unknown error in BirchTranslator::RetrieveDataLogUploadSettingsFromTree index=0"},
                      FailureCase{"SettingsQOXmsg", false, true, "cached value unreadable"},
                      FailureCase{"StepForeign", true, false,
                                  "Unknown error in BirchTranslator::GetDataLogRequests handle=135266305 method=40"},
                      FailureCase{"StepQOXmsg", true, true, "cached value unreadable"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Once the records requested in a transaction reach the limit, the translator object
// uploads no more; the next object starts afresh.
TEST_F(BirchDataLogTest, TheRecordLimitEndsUploadsForTheTranslatorObject)
{
    for (int r = 13; r <= 40; ++r) {
        AddRecord(r);
    }
    auto* limit = new BoundedObj(0x8100085, 24, kModule, " Records Per Transaction");
    limit->SetValueText(new QOString("12u"));
    list_->Insert(0x8100085, limit);
    // One Next for several ReadAll calls keeps the same translator object, and with it the running
    // count; Upload would start a new one each time.
    Next();
    ReadAll(kLog, 40, 30);
    // The limit of 12 is compared after a batch and does not shorten it: 10 is below 12, so
    // another full batch follows and the count ends at 20.
    EXPECT_EQ(T().RecordsRequested(), 10u);
    EXPECT_FALSE(T().DataLogUploadDone());
    ReadAll(kLog, 40, 30);
    EXPECT_EQ(T().RecordsRequested(), 20u);
    EXPECT_TRUE(T().DataLogUploadDone());
    TakeRequests();
    EXPECT_EQ(ReadAll(kLog, 40, 30), 1u);
    EXPECT_TRUE(FileReads(1).empty());
    Upload();
    EXPECT_EQ(FileReads(1).size(), 10u) << "a new translator object";
    EXPECT_EQ(Times().size(), 30u);
}

// Method 1000 on a data-log module: the device tree's inputs until the columns are
// known, then the data-log tree's, columns first.
TEST_F(BirchDataLogTest, InputHandlesOfADataLogModule)
{
    auto handles = [](PICType* value) {
        std::vector<uint32_t> found;
        // A reply of another type, such as an exception, gives an empty list, so the comparison
        // fails without a bad cast.
        if (auto* array = dynamic_cast<PICStrucArray<ExtendedHandleType>*>(value)) {
            array->ForEach([&](PICType* h) { found.push_back(static_cast<ExtendedHandleType*>(h)->HandleNumber()); });
        }
        return found;
    };
    Next();
    EXPECT_EQ(handles(Invoke(kModule, 1000)), (std::vector<uint32_t>{0x0A000001, 0x0A000002, 0x0A000003, 0x0A000004}));
    Upload();
    const std::vector<uint32_t> inputs = handles(Invoke(kModule, 1000));
    // Asserted, since the range below needs at least five elements. The three column handles come
    // first, then 0x0A000004, with 0 in the fifth place.
    ASSERT_EQ(inputs.size(), 99u);
    EXPECT_EQ(std::vector<uint32_t>(inputs.begin(), inputs.begin() + 5),
              (std::vector<uint32_t>{0x0A400001, 0x0A400002, 0x0A400003, 0x0A000004, 0}));
    EXPECT_EQ(birch_testing::ExceptionCode(Invoke(0x8100200, 1000)), 5) << "no such module";
}

struct SettingsCase
{
    const char* name;
    const char* batch; // module register 12; null: none
    const char* depth; // module register 5; null: none
    uint32_t expected;
};

void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.name;
}

class BirchDataLogSettingsTest : public BirchDataLogTest, public ::testing::WithParamInterface<SettingsCase>
{
};

// 5 to 100 first, then at most a third of the depth.
TEST_P(BirchDataLogSettingsTest, BatchSize)
{
    const SettingsCase& c = GetParam();
    // The registers go into the tree before Upload, as the settings are read during it. A null
    // value adds no register and so tests the default.
    auto add = [this](uint32_t handle, const char* value) {
        auto* reg = new BoundedObj(handle, 24, kModule, " Setting");
        reg->SetValueText(new QOString(value));
        list_->Insert(handle, reg);
    };
    if (c.batch != nullptr) {
        add(kModule + 0x0C, c.batch);
    }
    if (c.depth != nullptr) {
        add(kModule + 5, c.depth);
    }
    Upload();
    EXPECT_EQ(File().batchSize, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BirchDataLogSettingsTest,
    ::testing::Values(SettingsCase{"Default", nullptr, nullptr, 10}, SettingsCase{"Small", "2u", nullptr, 5},
                      SettingsCase{"Large", "200u", nullptr, 33}, SettingsCase{"LargeDeepLog", "200u", "1000u", 100},
                      SettingsCase{"ThirdOfDepth", "50u", "30u", 10},
                      SettingsCase{"TinyDepthStillOne", "50u", "2u", 1}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// The second argument is the latest record number, returned for Latest in any case of letters.
// Anything but plain digits gives -1, even a trailing space. 99999999999 would fit the 64-bit
// result, so its -1 shows that record numbers have a smaller range.
TEST(BirchStartRecordOverride, Texts)
{
    const std::pair<const char*, int64_t> cases[] = {{"150", 150},        {"Latest", 77}, {"LATEST", 77}, {"x", -1},
                                                     {"99999999999", -1}, {"", -1},       {"12 ", -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(XLKYR::BirchTranslator::StartRecordOverride(c.first, 77), c.second) << c.first;
    }
}

} // namespace
