/*
 * Checks how data log records are kept in a ring file, byte by byte, and how they come back from
 * it. Expected files are built from hex text with a computed CRC and compared with what LogBuffer
 * wrote to disk. The fixture gives each test its own device number and folder and makes saves run
 * inline, so a file can be read right after an append. Restart drops the recorder, and the next
 * operation on the log builds it again from the file. The restore tests damage the file between
 * those two steps, since a live recorder would not read it again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "DevicesTestEnvironment.h"
#include "RecorderFixtures.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "meterbridge/devices/DataLogRecorder.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/devices/LogPosition.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

using namespace devices_testing;
using XLKYR::DataLogRecorder;

// Turns hex text into bytes and skips spaces between them. Digits must come in unbroken pairs,
// because the pointer moves two characters at a time.
std::string Hex(const char* text)
{
    std::string bytes;
    for (const char* p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        bytes.push_back(char(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return bytes;
}

std::string WithCrc(std::string bytes)
{
    // The CRC covers all bytes before it and is stored high byte first, unlike the usual Modbus
    // order.
    const uint16_t crc = Crc(bytes, bytes.size());
    bytes.push_back(char(crc >> 8));
    bytes.push_back(char(crc & 0xFF));
    return bytes;
}

// Header for 3 inputs, 2 values, depth 10, upload position as given, A channels.
std::string GoldenHeader(const char* upload = "00000000 00000000", const char* channels = "00000000")
{
    // The layout is 24 bytes of fixed fields, 8 of upload position, 4 of channel count, then the
    // input count, the value count and three input handles: 56 bytes, and 58 with the CRC. That
    // total is the 0000003A in the third field. Numbers are stored high byte first.
    return WithCrc(Hex("AAFF55AA 00000002 0000003A 00F20000 00F20001 0000000A") + Hex(upload) + Hex(channels) +
                   Hex("00000003 00000002 00A00101 00000000 00A00102"));
}

// Position 0 at 1700000000.5: 12.5 (numeric) and true (boolean).
std::string GoldenSlot(const char* position = "00000000")
{
    // A slot is 4 bytes of position, 8 of time, two values of 9 bytes (a kind byte and a double)
    // and 2 of CRC, 32 in all. The position is stored high byte first but the doubles low byte
    // first, so 12.5 ends in 29 40.
    return WithCrc(Hex(position) + Hex("00002040FC54D941") + Hex("02 0000000000002940") + Hex("03 000000000000F03F"));
}

class DataLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saves run inline, so each append is on disk when it returns.
        XLKYR::StopLogBufferSaves();
        // A new number per test keeps recorders and positions of earlier tests in the same process
        // apart. The numbers start at 100 again in the next run, so a folder left over from it is
        // removed.
        static uint32_t next = 100;
        device_ = next++;
        std::filesystem::remove_all(Folder());
        tree_ = RecorderTree();
    }
    void TearDown() override
    {
        // The recorder is dropped before normal saving is allowed again, so its last save still
        // runs inline.
        LogBuffer::Instance()->CleanupRecorder(device_, kDataLog);
        XLKYR::AllowLogBufferSavesForTesting();
    }
    std::string Folder() const
    {
        return std::string(LogBuffer::LogsFolder().View()) + "Alder." + std::to_string(device_) + "/";
    }
    std::string File() const
    {
        return Folder() + std::string(LogBuffer::KeyText("Alder", device_, kDataLog).View()) + ".kyr";
    }
    bool Append(double time, std::vector<PICType*> values, uint64_t id = 0, uint32_t channel = 0)
    {
        return LogBuffer::Instance()->Append("Alder", device_, kDataLog, tree_, id, channel, 0, time, values);
    }
    // Time and values are the same in each call, so the slots of repeated calls differ just in
    // position and CRC. The record ID is kept in the channel part of the file and not in the slot.
    bool AppendGolden(uint64_t id = 0, uint32_t channel = 0)
    {
        return Append(1700000000.5, {new (&blob_) Float64Type(&blob_, 12.5), new (&blob_) BooleanType(1, &blob_)}, id,
                      channel);
    }
    // Both ends of the range are included: Read(1, 1) gives one record.
    PICType* Read(uint32_t first, uint32_t last)
    {
        return LogBuffer::Instance()->GetLogs("Alder", device_, kDataLog, tree_,
                                              new (&blob_) RangeType(first, last, &blob_));
    }
    // Drops the recorder so the next operation makes it anew from its file.
    void Restart() { LogBuffer::Instance()->CleanupRecorder(device_, kDataLog); }

    uint32_t device_ = 0;
    IRefPtr<TranslationTree> tree_;
    // Owns the values and replies made by the tests, so pointers from Read stay usable until the
    // fixture is destroyed.
    RegisteredMemoryBlob blob_;
};

TEST_F(DataLog, TheFirstSaveWritesTheGoldenFile)
{
    ASSERT_TRUE(AppendGolden());
    // The file has its full size from the first save: 58 for the header, 10 slots of 32 with the
    // nine unused ones zero, and 4 for the trailer make 382.
    const std::string expected = GoldenHeader() + GoldenSlot() + std::string(9 * 32, '\0') + Hex("AA55FFAA");
    ASSERT_EQ(expected.size(), 382u);
    EXPECT_EQ(Slurp(File()), expected);
}

TEST_F(DataLog, SavesWriteOnlyWhatChanged)
{
    ASSERT_TRUE(AppendGolden());
    const std::string before = Slurp(File());
    // A second record: only slot 1 changes.
    ASSERT_TRUE(AppendGolden());
    std::string expected = before;
    // Slot n starts at 58 + 32 * n, so slot 1 is at 90.
    expected.replace(58 + 32, 32, GoldenSlot("00000001"));
    EXPECT_EQ(Slurp(File()), expected);
    // The upload position: only the header.
    LogBuffer::Instance()->SetUploadPosition("Alder", device_, kDataLog, tree_, 0x0000000500000007ull);
    expected.replace(0, 58, GoldenHeader("00000005 00000007"));
    EXPECT_EQ(Slurp(File()), expected);
    EXPECT_EQ(LogBuffer::Instance()->GetUploadPosition("Alder", device_, kDataLog, tree_), 0x0000000500000007ull);
    // The same value again: saved, nothing written.
    LogBuffer::Instance()->SetUploadPosition("Alder", device_, kDataLog, tree_, 0x0000000500000007ull);
    EXPECT_EQ(Slurp(File()), expected);
    // A first record ID makes channel 1: the whole file again, with the channel and
    // the trailer after it.
    ASSERT_TRUE(AppendGolden(0x1122334455667788ull, 1));
    // A channel takes 88 bytes: two 4-byte numbers and room for ten 8-byte record IDs, one per
    // ring position. Just the first ID is in use here.
    std::string channel = Hex("00000001 00000001 11223344 55667788") + std::string(8 * 9, '\0');
    expected.replace(0, 58, GoldenHeader("00000005 00000007", "00000001"));
    expected.replace(58 + 64, 32, GoldenSlot("00000002"));
    // The trailer was at 58 + 320 = 378; the channel takes its place and the trailer moves behind
    // it.
    expected.replace(378, 4, channel + Hex("AA55FFAA"));
    EXPECT_EQ(Slurp(File()), expected);
    EXPECT_TRUE(LogBuffer::Instance()->HasRecord("Alder", device_, kDataLog, tree_, 0x1122334455667788ull));
}

TEST_F(DataLog, AStructureRewriteKeepsReleasedRecords)
{
    ASSERT_TRUE(AppendGolden());
    ASSERT_TRUE(AppendGolden());
    // Reading releases the saved payloads from memory.
    ASSERT_NE(dynamic_cast<PICStrucArrayBase*>(Read(0, 10)), nullptr);
    // A new channel rewrites the file from scratch.
    ASSERT_TRUE(AppendGolden(9, 1));
    const std::string file = Slurp(File());
    ASSERT_EQ(file.size(), 58u + 320u + 88u + 4u);
    // The first two payloads were no longer in memory, so the rewrite must fetch them from the old
    // file before replacing it. Otherwise these slots would come out empty.
    EXPECT_EQ(file.substr(58, 32), GoldenSlot("00000000"));
    EXPECT_EQ(file.substr(90, 32), GoldenSlot("00000001"));
    EXPECT_EQ(file.substr(122, 32), GoldenSlot("00000002"));
}

TEST_F(DataLog, RecordsAndPositionsComeBackFromTheFile)
{
    for (int i = 0; i < 3; ++i) {
        // IDs 100 to 102 on channel 1 put a channel part into the file, which the lookup of ID 101
        // after the restart depends on.
        ASSERT_TRUE(AppendGolden(100 + i, 1));
    }
    LogBuffer::Instance()->SetUploadPosition("Alder", device_, kDataLog, tree_, 77);
    Restart();
    RegisteredMemoryBlob blob;
    auto* position = dynamic_cast<UnsignedType*>(
        LogBuffer::Instance()->GetLogPosition("Alder", device_, kDataLog, tree_, new (&blob) VoidType(&blob)));
    ASSERT_NE(position, nullptr);
    // The log position is the number the next record will get, so three records at 0 to 2 give 3.
    EXPECT_EQ(position->AsUnsigned(), 3u);
    EXPECT_EQ(LogBuffer::Instance()->GetUploadPosition("Alder", device_, kDataLog, tree_), 77u);
    EXPECT_TRUE(LogBuffer::Instance()->HasRecord("Alder", device_, kDataLog, tree_, 101));
    auto* records = dynamic_cast<PICStrucArrayBase*>(Read(0, 100));
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(records->Count(), 3u);
    auto* record = dynamic_cast<LogRecordType*>(records->List()->At(2));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->RecordNumber(), 2u);
    EXPECT_EQ(record->TimeValue()->AsDouble(), 1700000000.5);
    ASSERT_EQ(record->Values()->Count(), 2u);
    EXPECT_EQ(dynamic_cast<NumericType*>(record->Values()->At(0))->AsDouble(), 12.5);
    EXPECT_NE(dynamic_cast<BooleanType*>(record->Values()->At(1)), nullptr);
    // Released after the read, the records come back from the file.
    auto* again = dynamic_cast<PICStrucArrayBase*>(Read(1, 1));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Count(), 1u);
    // The next append continues the positions.
    ASSERT_TRUE(AppendGolden());
    EXPECT_EQ(Slurp(File()).substr(58 + 3 * 32, 32), GoldenSlot("00000003"));
}

// The discard switch holds for the rest of the process, so it is thrown in a child.
TEST_F(DataLog, WithSavesDiscardedADroppedRecorderLeavesNoFileAndNoPosition)
{
    // Assertions made in the child process would not reach this one, so the outcome is gathered in
    // one flag and returned as the exit code. Leaving through _Exit skips static destructors and
    // exit handlers, so nothing runs after the checks.
    EXPECT_EXIT(
        {
            XLKYR::DiscardLogBufferSavesForTesting();
            bool held = AppendGolden() && AppendGolden();
            Restart();
            held = held && !std::filesystem::exists(File());
            RegisteredMemoryBlob blob;
            auto* position = dynamic_cast<UnsignedType*>(
                LogBuffer::Instance()->GetLogPosition("Alder", device_, kDataLog, tree_, new (&blob) VoidType(&blob)));
            held = held && position != nullptr && position->AsUnsigned() == 0;
            std::_Exit(held ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DataLog, KindsOfValues)
{
    RegisteredMemoryBlob& b = blob_;
    ASSERT_TRUE(Append(5.0, {nullptr, new (&b) VoidType(&b)}));
    ASSERT_TRUE(Append(6.0, {new (&b) SignedType(-3, &b), new (&b) BooleanType(0, &b)}));
    auto* records = dynamic_cast<PICStrucArrayBase*>(Read(0, 10));
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(records->Count(), 2u);
    auto* first = dynamic_cast<LogRecordType*>(records->List()->At(0));
    // Null gives nothing; void reads back as "not available" with empty text.
    ASSERT_EQ(first->Values()->Count(), 1u);
    auto* missing = dynamic_cast<ExceptionType*>(first->Values()->At(0));
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->Code()->AsUnsigned(), 5u);
    auto* second = dynamic_cast<LogRecordType*>(records->List()->At(1));
    ASSERT_EQ(second->Values()->Count(), 2u);
    // Numbers are kept as doubles, so a signed -3 comes back as a Float64Type.
    EXPECT_EQ(dynamic_cast<Float64Type*>(second->Values()->At(0))->AsDouble(), -3.0);
    EXPECT_EQ(dynamic_cast<BooleanType*>(second->Values()->At(1))->AsUnsigned(), 0u);
    // The file holds the kinds as bytes.
    const std::string file = Slurp(File());
    // The kind bytes sit at 12, after position and time, and at 21, nine bytes further: 0 for
    // null, 1 for void, 2 for a number and 3 for a boolean.
    EXPECT_EQ(file[58 + 12], 0);
    EXPECT_EQ(file[58 + 21], 1);
    EXPECT_EQ(file[90 + 12], 2);
    EXPECT_EQ(file[90 + 21], 3);
}

// The log records two values, so a single one throws. An empty list is accepted without storing
// anything, and after both calls the next position is still 0.
TEST_F(DataLog, FewerValuesThanRecordedIsAnErrorAndEmptyIsNothing)
{
    try {
        Append(1.0, {new (&blob_) Float64Type(&blob_, 1.0)});
        FAIL();
    } catch (const QOXmsg& error) {
        EXPECT_STREQ(error.Text().Data(), "An unknown error occurred in XLKYR::LogBuffer::Append");
    }
    EXPECT_TRUE(Append(1.0, {}));
    RegisteredMemoryBlob blob;
    auto* position = dynamic_cast<UnsignedType*>(
        LogBuffer::Instance()->GetLogPosition("Alder", device_, kDataLog, tree_, new (&blob) VoidType(&blob)));
    EXPECT_EQ(position->AsUnsigned(), 0u);
}

struct RestoreCase
{
    const char* name;
    size_t offset; // a byte changed there; SIZE_MAX: the size is changed
    // Used just when the offset is SIZE_MAX: a smaller size cuts the file and a larger one pads it
    // with zeros.
    size_t size;
    // Null means that the failure text is not compared.
    const char* failure;
};

void PrintTo(const RestoreCase& c, std::ostream* os)
{
    *os << c.name;
}

class DataLogRestore : public DataLog, public ::testing::WithParamInterface<RestoreCase>
{
};

const char* const kMismatch1 =
    "Configuration does not match 1 so file not restored in DataLogRecorder::RestoreHeaderData";

// The recorder must be dropped before the file is changed, and the changed file must be in place
// before Read makes a new recorder. A refused file leaves no records, so Read answers with an
// exception.
TEST_P(DataLogRestore, IsRefusedAndTheRecorderStartsEmpty)
{
    const RestoreCase& c = GetParam();
    ASSERT_TRUE(AppendGolden());
    Restart();
    std::string file = Slurp(File());
    if (c.offset == SIZE_MAX) {
        file.resize(c.size, '\0');
    } else {
        // Flipping one bit always changes the byte, whatever it held.
        file[c.offset] = char(file[c.offset] ^ 0x01);
    }
    Spill(File(), file);
    // Positions still continue from the table.
    auto* reply = dynamic_cast<ExceptionType*>(Read(0, 10));
    ASSERT_NE(reply, nullptr) << "restored";
    LogBuffer* buffer = LogBuffer::Instance();
    // The lookup runs under the table lock. The raw pointer is still used after the unlock, which
    // works because nothing drops the recorder before TearDown.
    buffer->LockTable();
    auto* recorder = dynamic_cast<DataLogRecorder*>(buffer->Lookup(LogBuffer::Key(device_, kDataLog)).Get());
    buffer->UnlockTable();
    ASSERT_NE(recorder, nullptr);
    // The one append made 1 the next position. Keeping it although the file was refused means that
    // position 0 is not given out twice.
    EXPECT_EQ(recorder->position, 1u);
    if (c.failure != nullptr) {
        EXPECT_STREQ(recorder->restoreFailure.Data(), c.failure);
    }
}

// Most offsets hit the low byte of a header field, such as 23 for the depth. The CRC is not
// recomputed, yet these cases report a mismatch, so the fields are compared before the CRC. Byte
// 57 is the CRC's own last byte. A cut to 200 bytes keeps the header whole but ends inside slot 4,
// so the failure comes from reading records.
INSTANTIATE_TEST_SUITE_P(
    Files, DataLogRestore,
    ::testing::Values(RestoreCase{"FiftyThreeBytes", SIZE_MAX, 53, nullptr},
                      RestoreCase{"TooLarge", SIZE_MAX, 1816001, nullptr}, RestoreCase{"Magic", 0, 0, kMismatch1},
                      RestoreCase{"Version", 7, 0, kMismatch1}, RestoreCase{"Module", 15, 0, kMismatch1},
                      RestoreCase{"Register", 19, 0, kMismatch1}, RestoreCase{"Depth", 23, 0, kMismatch1},
                      RestoreCase{"Inputs", 39, 0, kMismatch1}, RestoreCase{"Values", 43, 0, kMismatch1},
                      RestoreCase{"InputHandle", 47, 0,
                                  "Configuration does not match 2 so file not restored in "
                                  "DataLogRecorder::RestoreHeaderData"},
                      RestoreCase{"HeaderCrc", 57, 0,
                                  "Invalid CRC on header so file not restored in DataLogRecorder::RestoreHeaderData"},
                      RestoreCase{"Truncated", SIZE_MAX, 200,
                                  "File read error occurred in DataLogRecorder::RestoreRecordData"}),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

TEST_F(DataLog, ASlotWithABadCrcIsSkippedAndTheLargestPositionWins)
{
    ASSERT_TRUE(AppendGolden());
    ASSERT_TRUE(AppendGolden());
    Restart();
    std::string file = Slurp(File());
    // Bytes 4 to 11 of a slot are the time; changing one without a new CRC makes the slot invalid,
    // and it is skipped without refusing the file.
    file[58 + 32 + 5] ^= 0x40; // slot 1's time
    // Slot 4 holds position 24 in a file made elsewhere.
    file.replace(58 + 4 * 32, 32, GoldenSlot("00000018"));
    Spill(File(), file);
    // The table says 2 and the file implies 24 + 1 = 25. The larger must win, or new records would
    // reuse positions already in the file. A depth of 10 then leaves 15 to 24 in the ring.
    LogBuffer::Instance()->Positions().SetPosition(LogBuffer::Key(device_, kDataLog), 2);
    auto* records = dynamic_cast<PICStrucArrayBase*>(Read(0, 100));
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(records->Count(), 1u); // position 0 is outside the ring now; 24 is read
    EXPECT_EQ(dynamic_cast<LogRecordType*>(records->List()->At(0))->RecordNumber(), 24u);
    RegisteredMemoryBlob blob;
    EXPECT_EQ(dynamic_cast<UnsignedType*>(
                  LogBuffer::Instance()->GetLogPosition("Alder", device_, kDataLog, tree_, new (&blob) VoidType(&blob)))
                  ->AsUnsigned(),
              25u);
}

} // namespace
