/*
 * Drives the data, waveform and event recorders through the log buffer: how one is chosen and
 * sized, what reads return, and what survives in files. A recorder is made on the first call for
 * its key from the tree passed in, restores itself from its files, and stays until CleanupRecorder
 * drops it. Cleaning up and calling again is therefore how the tests force a reload from disk. The
 * fixture stops the save thread, so an append writes its file before it returns. Tests that touch
 * a recorder's members directly hold its lock meanwhile. The last group throws from inside each
 * operation and checks the error text and the release of the locks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <com.h>

#include "DevicesTestEnvironment.h"
#include "RecorderFixtures.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/picarry.h"
#include "meterbridge/devices/DataLogRecorder.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/devices/LogPosition.h"
#include "meterbridge/devices/evt_rec.h"
#include "meterbridge/devices/waverec.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

using namespace devices_testing;

uint32_t NextDevice()
{
    // Log buffer, position table and files are shared by the whole test program, so a device ID of
    // its own keeps a test from finding another's records.
    static uint32_t next = 5000;
    return next++;
}

class Recorders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // With the saves stopped, appends save on the calling thread, and the tests can look at
        // the files at once. TearDown allows the background saves again for the tests that follow.
        XLKYR::StopLogBufferSaves();
        device_ = NextDevice();
        tree_ = RecorderTree();
    }
    void TearDown() override
    {
        for (uint32_t handle : {kDataLog, kWaveLog, kEventLog}) {
            LogBuffer::Instance()->CleanupRecorder(device_, handle);
        }
        XLKYR::AllowLogBufferSavesForTesting();
    }
    LogBuffer& Buffer() { return *LogBuffer::Instance(); }
    // Asking for the position makes the recorder if the key has none yet; Lookup takes no tree and
    // can only find one. The reference taken under the table lock keeps the recorder alive after
    // the unlock. The result is null where the tree gives no recorder.
    IRefPtr<XLKYR::BufRecorder> Recorder(uint32_t handle)
    {
        RegisteredMemoryBlob blob;
        Buffer().GetLogPosition("Alder", device_, handle, tree_, new (&blob) VoidType(&blob));
        Buffer().LockTable();
        IRefPtr<XLKYR::BufRecorder> recorder = Buffer().Lookup(LogBuffer::Key(device_, handle));
        Buffer().UnlockTable();
        return recorder;
    }
    // The code is the second field, by which tests tell events apart; two calls with the same code
    // give equal events. The values live in blob_ until the end of the test.
    PICType* Event(uint32_t code)
    {
        RegisteredMemoryBlob* b = &blob_;
        return new (b)
            EventType(new (b) UnsignedType(10, b), new (b) UnsignedType(code, b), new (b) UnsignedType(0x100, b),
                      new (b) Float64Type(b, 1.5), new (b) UnsignedType(0x200, b), new (b) Float64Type(b, 2.5), b);
    }
    // False when the recorder refuses the event as a duplicate. An id of 0 stands for no ID.
    bool AddEvent(uint32_t code, double time, uint64_t id = 0, uint32_t channel = 0)
    {
        return Buffer().Append("Alder", device_, kEventLog, tree_, Event(code), id, channel, time);
    }
    PICType* Read(uint32_t handle, uint32_t first, uint32_t last)
    {
        return Buffer().GetLogs("Alder", device_, handle, tree_, new (&blob_) RangeType(first, last, &blob_));
    }
    // Empty when the reply is no record array, as with an ExceptionType, so an empty list means
    // that nothing was read.
    std::vector<uint32_t> Numbers(PICType* reply)
    {
        std::vector<uint32_t> numbers;
        if (auto* records = dynamic_cast<PICStrucArrayBase*>(reply)) {
            records->ForEach([&](PICType* r) { numbers.push_back(static_cast<LogRecordType*>(r)->RecordNumber()); });
        }
        return numbers;
    }
    static std::string Text(const ExceptionType* e)
    {
        QOString text;
        if (e != nullptr && e->Message() != nullptr) {
            e->Message()->ToString(text, 0, -1, true);
        }
        return std::string(text.View());
    }

    uint32_t device_ = 0;
    IRefPtr<TranslationTree> tree_;
    RegisteredMemoryBlob blob_;
};

// Data and waveform logs are both registers of class 30; the class of their module, 537 or 536,
// decides between them.
TEST_F(Recorders, TheFactoryGoesByRegisterAndModuleClass)
{
    EXPECT_NE(dynamic_cast<XLKYR::EventLogRecorder*>(Recorder(kEventLog).Get()), nullptr);
    EXPECT_NE(dynamic_cast<XLKYR::DataLogRecorder*>(Recorder(kDataLog).Get()), nullptr);
    EXPECT_NE(dynamic_cast<XLKYR::WaveformLogRecorder*>(Recorder(kWaveLog).Get()), nullptr);
    // Four ways to have no recorder: a module of another class, no module, an object that is no
    // register, and a handle that is not in the tree. Reads and queries then answer with neutral
    // values, and just the append throws.
    for (uint32_t none : {kOtherLog, kOrphanLog, kPlainObject, 0x0F99999u}) {
        EXPECT_FALSE(Recorder(none)) << std::hex << none;
        auto* reply = dynamic_cast<ExceptionType*>(Read(none, 0, 10));
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->Code()->AsUnsigned(), 5u);
        EXPECT_EQ(Text(reply), "Not Available");
        auto* position = dynamic_cast<UnsignedType*>(
            Buffer().GetLogPosition("Alder", device_, none, tree_, new (&blob_) VoidType(&blob_)));
        ASSERT_NE(position, nullptr);
        EXPECT_EQ(position->AsUnsigned(), 0u);
        EXPECT_FALSE(Buffer().HasRecord("Alder", device_, none, tree_, 5));
        EXPECT_EQ(Buffer().GetUploadPosition("Alder", device_, none, tree_), 0u);
        try {
            Buffer().Append("Alder", device_, none, tree_, Event(1), 0, 0, 1.0);
            FAIL();
        } catch (const QOXmsg& error) {
            EXPECT_EQ(std::string(error.Text().View()),
                      "Unknown log register: " + std::string(LogBuffer::KeyText("Alder", device_, none).View()));
        }
    }
    EXPECT_EQ(Buffer().GetLastChannelKey("Alder", device_, tree_), 0u);
}

struct DepthCase
{
    const char* name;
    TreeShape shape;
    const char* error; // null: a recorder of that depth
    uint32_t depth;
};

void PrintTo(const DepthCase& c, std::ostream* os)
{
    *os << c.name;
}

class DepthRegister : public Recorders, public ::testing::WithParamInterface<DepthCase>
{
};

TEST_P(DepthRegister, GivesTheDepthOrItsText)
{
    const DepthCase& c = GetParam();
    // The tree must be in place before the first call for the key, because the recorder takes its
    // depth when it is made.
    tree_ = RecorderTree(c.shape);
    if (c.error == nullptr) {
        IRefPtr<XLKYR::BufRecorder> recorder = Recorder(kDataLog);
        ASSERT_TRUE(recorder);
        EXPECT_EQ(recorder->depth, c.depth);
        // The ring gets its full size at once and not as records arrive.
        EXPECT_EQ(recorder->ring.size(), c.depth);
        return;
    }
    try {
        // A bad depth register is not treated like a missing recorder: the read throws its text
        // instead of answering Not Available.
        Read(kDataLog, 0, 1);
        FAIL();
    } catch (const QOXmsg& error) {
        EXPECT_STREQ(error.Text().Data(), c.error);
    }
}

// Lets a case state the one field it changes inside the list of values, starting from the default
// tree.
TreeShape Shape(std::function<void(TreeShape&)> change)
{
    TreeShape shape;
    change(shape);
    return shape;
}

// 1000 is the largest depth accepted and 1001 is refused, not cut down. Text that is no number
// counts as zero and gets the text for zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, DepthRegister,
    ::testing::Values(DepthCase{"Thousand", Shape([](TreeShape& s) { s.dataDepth = "1000u"; }), nullptr, 1000},
                      DepthCase{"TooLarge", Shape([](TreeShape& s) { s.dataDepth = "1001u"; }),
                                "Depth register value too large", 0},
                      DepthCase{"Zero", Shape([](TreeShape& s) { s.dataDepth = "0u"; }),
                                "Log Depth register can not have zero value.", 0},
                      DepthCase{"NotNumeric", Shape([](TreeShape& s) { s.dataDepth = "\"ten\""; }),
                                "Log Depth register can not have zero value.", 0},
                      DepthCase{"NoSetups", Shape([](TreeShape& s) { s.hasSetups = false; }),
                                "Required log setup registers missing.", 0},
                      DepthCase{"NotInTree", Shape([](TreeShape& s) { s.depthInTree = false; }),
                                "Log depth register missing from tree.", 0},
                      DepthCase{"NotBounded", Shape([](TreeShape& s) { s.depthIsBounded = false; }),
                                "Log depth register not BoundedObj type.", 0}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

TEST_F(Recorders, ALogWithoutLinkedInputsHasNoRecorderButAnEventLogHasOne)
{
    tree_ = RecorderTree(Shape([](TreeShape& s) {
        // The module's block has 3 inputs, so kInputA in the fourth place lies outside it and the
        // data log counts as unlinked. The event module has no inputs at all and needs none.
        s.dataInputs = {0, 0, 0, kInputA};
        s.waveInputs = {0};
    }));
    EXPECT_FALSE(Recorder(kDataLog));
    EXPECT_FALSE(Recorder(kWaveLog));
    EXPECT_TRUE(Recorder(kEventLog));
}

TEST_F(Recorders, ReadsTakeTheRangeThatTheRingStillHolds)
{
    // 25 events go into a ring of 10, so numbers 0 to 14 have been overwritten and 15 to 24
    // remain. A range is cut to that part, and it gives Not Available when nothing of it is left.
    for (uint32_t i = 0; i < 25; ++i) {
        ASSERT_TRUE(AddEvent(i, 100.0 + i));
    }
    std::vector<uint32_t> expected;
    for (uint32_t p = 15; p < 25; ++p) {
        expected.push_back(p);
    }
    EXPECT_EQ(Numbers(Read(kEventLog, 0, 1000)), expected);
    EXPECT_EQ(Numbers(Read(kEventLog, 20, 22)), (std::vector<uint32_t>{20, 21, 22}));
    // From before the wrap: what the ring holds up to the last.
    EXPECT_EQ(Numbers(Read(kEventLog, 4294967290u, 17)), (std::vector<uint32_t>{15, 16, 17}));
    // As a signed 32-bit number this last is -1, which lies before the first record; hence no
    // records, although 0 to 4294967295 looks like the widest range.
    auto* negative = dynamic_cast<ExceptionType*>(Read(kEventLog, 0, 4294967295u));
    ASSERT_NE(negative, nullptr);
    EXPECT_EQ(Text(negative), "Not Available");
    auto* none = dynamic_cast<ExceptionType*>(Read(kEventLog, 30, 40));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->Code()->AsUnsigned(), 5u);
    // An argument that is not a range gets code 3, apart from code 5 for a range without records.
    auto* wrong = dynamic_cast<ExceptionType*>(
        Buffer().GetLogs("Alder", device_, kEventLog, tree_, new (&blob_) UnsignedType(3, &blob_)));
    ASSERT_NE(wrong, nullptr);
    EXPECT_EQ(wrong->Code()->AsUnsigned(), 3u);
    EXPECT_EQ(Text(wrong), "Wrong Data Type");
}

// The cap belongs to the read and not to the ring: with a depth of 100 the ring holds all 70
// records. A caller gets the rest by starting the next read where the last one ended, here at 60
// for the remaining 10.
TEST_F(Recorders, ADataReadGivesAtMostSixtyRecords)
{
    tree_ = RecorderTree(Shape([](TreeShape& s) { s.dataDepth = "100u"; }));
    for (int i = 0; i < 70; ++i) {
        ASSERT_TRUE(Buffer().Append("Alder", device_, kDataLog, tree_, 0, 0, 0, 1.0 + i,
                                    {new (&blob_) Float64Type(&blob_, i), nullptr}));
    }
    EXPECT_EQ(Numbers(Read(kDataLog, 0, 1000)).size(), 60u);
    EXPECT_EQ(Numbers(Read(kDataLog, 60, 1000)).size(), 10u);
}

// An event is refused when an equal one of the same time is held and its ID, if it has one, is
// held by its channel too. A new ID alone or a new event alone is enough to be taken.
TEST_F(Recorders, EventDuplicates)
{
    EXPECT_TRUE(AddEvent(7, 50.0));
    // Same value and time, no ID: refused.
    EXPECT_FALSE(AddEvent(7, 50.0));
    // Another time or value is new.
    EXPECT_TRUE(AddEvent(7, 51.0));
    EXPECT_TRUE(AddEvent(8, 50.0));
    // An ID channel 1 does not hold: new even though equal.
    EXPECT_TRUE(AddEvent(7, 50.0, 900, 1));
    // An ID it holds, but no equal event of that time: new.
    EXPECT_TRUE(AddEvent(9, 52.0, 900, 1));
    // An ID it holds and an equal event: refused.
    EXPECT_FALSE(AddEvent(9, 52.0, 900, 1));
    EXPECT_TRUE(Buffer().HasRecord("Alder", device_, kEventLog, tree_, 900));
    // Seven appends, two of them refused.
    EXPECT_EQ(Numbers(Read(kEventLog, 0, 100)).size(), 5u);
}

// The recorder copies the values still in its ring to a fresh blob from time to time, so that
// overwritten events do not pile up. Reads after each 16 appends show that the blob has changed
// and that the copied events are intact.
TEST_F(Recorders, CompactionKeepsEveryValue)
{
    IRefPtr<XLKYR::BufRecorder> recorder = Recorder(kEventLog);
    auto* events = static_cast<XLKYR::EventLogRecorder*>(recorder.Get());
    const RegisteredMemoryBlob* before = events->ValueBlob();
    for (uint32_t i = 0; i < 48; ++i) {
        ASSERT_TRUE(AddEvent(i, 1000.0 + i));
        if ((i + 1) % 16 == 0) {
            EXPECT_NE(events->ValueBlob(), before) << i;
            before = events->ValueBlob();
            auto* records = dynamic_cast<PICStrucArrayBase*>(Read(kEventLog, 0, 100));
            ASSERT_NE(records, nullptr);
            // The ring holds the last 10 events and the code equals the loop index: at i = 15 the
            // first one left has code 6.
            uint32_t expectedCode = i - 9;
            records->ForEach([&](PICType* r) {
                auto* record = static_cast<LogRecordType*>(r);
                auto* event = dynamic_cast<EventType*>(record->Values()->At(0));
                ASSERT_NE(event, nullptr);
                EXPECT_EQ(event->Second()->AsUnsigned(), expectedCode++);
            });
        }
    }
}

TEST_F(Recorders, ChannelsKeepTheLastDepthValues)
{
    IRefPtr<XLKYR::BufRecorder> recorder = Recorder(kWaveLog); // depth 4
    recorder->Lock();
    // Cleared first, because making the recorder may have set the flag and the next check needs it
    // to start false.
    recorder->structureChanged = false;
    // 0 stands for no value: it is not stored and does not mark the structure as changed.
    recorder->AddAuxValue(0, 3);
    EXPECT_FALSE(recorder->structureChanged);
    for (uint64_t v = 1; v <= 6; ++v) {
        recorder->AddAuxValue(v, 3);
    }
    EXPECT_TRUE(recorder->structureChanged);
    // Six values in a channel of depth 4 push out the oldest two, so 2 is no longer found and 3 is
    // now the first.
    EXPECT_EQ(recorder->auxChannels.at(0).second->values, (std::vector<int64_t>{3, 4, 5, 6}));
    EXPECT_EQ(recorder->LastAuxValue(3), 6u);
    EXPECT_EQ(recorder->LastAuxValue(4), 0u);
    EXPECT_FALSE(recorder->HasAuxValue(2, 3));
    EXPECT_TRUE(recorder->HasAuxValue(4, 3));
    // The XML registers of the channels and the upload position.
    recorder->uploadPosition = 0xABCull;
    recorder->StoreAuxRegisters();
    // The upload position has handle 4097, and a channel has 4096 minus its number, so channel 3
    // is at 4093. Both are children of the log's module.
    auto* upload = dynamic_cast<RegisterObj*>(recorder->objects->Find(4097));
    auto* channel = dynamic_cast<RegisterObj*>(recorder->objects->Find(4093));
    ASSERT_NE(upload, nullptr);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(upload->classId, 47u);
    EXPECT_EQ(channel->parent, kWaveModule);
    EXPECT_STREQ(upload->name.Data(), "AuxValue");
    EXPECT_STREQ(channel->name.Data(), "AuxChannel3");
    ASSERT_TRUE(channel->valueText);
    // A channel's text is its values one after another, each as 16 hexadecimal digits, oldest
    // first and with nothing between them.
    EXPECT_NE(std::string(channel->valueText->View())
                  .find("0000000000000003000000000000000400000000000000050000000000000006"),
              std::string::npos);
    // Read back into a fresh channel set.
    ObjList copy;
    // Clones go into the list, so the recorder's own registers stay where they are for the last
    // check.
    copy.Insert(4097, upload->Clone());
    copy.Insert(4093, channel->Clone());
    recorder->auxChannels.clear();
    recorder->uploadPosition = 0;
    recorder->RestoreAuxRegisters(copy);
    EXPECT_EQ(recorder->uploadPosition, 0xABCull);
    EXPECT_EQ(recorder->auxChannels.at(0).second->values, (std::vector<int64_t>{3, 4, 5, 6}));
    recorder->ClearAuxRegisters();
    // Clearing takes the text away but leaves the register in the recorder's list, so the pointer
    // is still good.
    EXPECT_FALSE(channel->valueText);
    recorder->Unlock();
}

TEST_F(Recorders, RestoredChannelsAreOneToFortyNineWithAtMostDepthValues)
{
    IRefPtr<XLKYR::BufRecorder> recorder = Recorder(kWaveLog); // depth 4
    ObjList loaded;
    RegisteredMemoryBlob scratch;
    auto put = [&](uint32_t handle, PICType* value) {
        auto* reg = new RegisterObj(handle, 47, kWaveModule, "Aux");
        reg->SetValue(value);
        loaded.Insert(handle, reg);
    };
    auto hex = [&](const std::string& text) { return MakeStringValue(&scratch, QOString(text.c_str())); };
    // Five whole groups of 16 digits and four digits over. Handle 4095 is channel 1; the first
    // four values are taken, as the depth is 4, and the rest is dropped.
    put(4095, hex("000000000000000100000000000000020000000000000003000000000000000400000000000000050000"));
    // 4096 - 4047 is 49, the last channel accepted. The next handle down would be channel 50 and
    // is left out. The text is hexadecimal, so 49 reads back as 0x49.
    put(4047, hex("0000000000000049"));
    put(4046, hex("0000000000000050"));
    // Channel 2 with a number instead of a text: it is skipped, and the other registers are still
    // restored.
    put(4094, new (&scratch) UnsignedType(7, &scratch));
    put(4097, hex("00000000000000ff"));
    recorder->Lock();
    recorder->auxChannels.clear();
    recorder->RestoreAuxRegisters(loaded);
    std::vector<std::pair<uint32_t, std::vector<int64_t>>> channels;
    // Copied out under the lock and compared after the unlock.
    for (const auto& [number, values] : recorder->auxChannels) {
        channels.emplace_back(number, values->values);
    }
    const uint64_t upload = recorder->uploadPosition;
    recorder->Unlock();
    const std::vector<std::pair<uint32_t, std::vector<int64_t>>> expected{{1, {1, 2, 3, 4}}, {49, {0x49}}};
    EXPECT_EQ(channels, expected);
    EXPECT_EQ(upload, 0xFFu);
}

TEST_F(Recorders, TheOverrideFile)
{
    IRefPtr<XLKYR::BufRecorder> recorder = Recorder(kDataLog);
    QOString value;
    // Without a file the answer is false, and that is no error.
    EXPECT_FALSE(Buffer().ReadOverride("Alder", device_, kDataLog, tree_, "StartRecordID", value));
    const std::string path(recorder->RecorderFile(".override").View());
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read. The first line has a key without a value and must not stop the search. The third line
    // would match too, but the first match wins.
    std::ofstream(path) << "Lonely\n"
                        << std::string(199, 'x') << "StartRecordID 5\n"
                        << "startrecordid 42\n";
    EXPECT_TRUE(Buffer().ReadOverride("Alder", device_, kDataLog, tree_, "StartRecordID", value));
    // The long line's rest is read as a line of its own, which the key begins.
    EXPECT_STREQ(value.Data(), "5");
    EXPECT_TRUE(Buffer().DeleteOverride("Alder", device_, kDataLog, tree_));
    // False tells that there was no file left to delete.
    EXPECT_FALSE(Buffer().DeleteOverride("Alder", device_, kDataLog, tree_));
    // Keys match whatever their case, and lines with other keys are passed over.
    std::ofstream(path) << "other 1\nSTARTRECORDID 42\n";
    EXPECT_TRUE(Buffer().ReadOverride("Alder", device_, kDataLog, tree_, "StartRecordID", value));
    EXPECT_STREQ(value.Data(), "42");
}

TEST_F(Recorders, TheEventLogComesBackFromItsFile)
{
    ASSERT_TRUE(AddEvent(1, 10.0, 77, 1));
    // An ID above 32 bits on a second channel, so both channels and the full width go through the
    // file.
    ASSERT_TRUE(AddEvent(2, 11.0, 0x5000000000000001ull, 2));
    Buffer().SetUploadPosition("Alder", device_, kEventLog, tree_, 12345);
    // Drops the recorder from memory but leaves its file, so the read below makes a new recorder
    // from that file.
    Buffer().CleanupRecorder(device_, kEventLog);
    EXPECT_EQ(Numbers(Read(kEventLog, 0, 100)), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(Buffer().GetUploadPosition("Alder", device_, kEventLog, tree_), 12345u);
    EXPECT_TRUE(Buffer().HasRecord("Alder", device_, kEventLog, tree_, 77));
    // This query takes no handle: it looks at register 0x1000 alone, so the IDs appended to
    // kEventLog do not show. After the two appends below it gives the later one, 0x78.
    EXPECT_EQ(Buffer().GetLastChannelKey("Alder", device_, tree_), 0u); // not register 0x1000
    ASSERT_TRUE(Buffer().Append("Alder", device_, 0x1000, tree_, Event(3), 0x77, 2, 12.0));
    ASSERT_TRUE(Buffer().Append("Alder", device_, 0x1000, tree_, Event(4), 0x78, 2, 13.0));
    EXPECT_EQ(Buffer().GetLastChannelKey("Alder", device_, tree_), 0x78u);
    // TearDown does not cover this handle, so the test removes the recorder itself.
    Buffer().CleanupRecorder(device_, 0x1000);
    auto* records = dynamic_cast<PICStrucArrayBase*>(Read(kEventLog, 1, 1));
    ASSERT_NE(records, nullptr);
    auto* record = static_cast<LogRecordType*>(records->List()->At(0));
    EXPECT_EQ(record->TimeValue()->AsDouble(), 11.0);
    auto* event = dynamic_cast<EventType*>(record->Values()->At(0));
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(event->Equals(*Event(2)));
    // Positions never go back: a larger one from the table stays.
    Buffer().CleanupRecorder(device_, kEventLog);
    // The cleaned-up recorder's position is kept in the shared table as well as being implied by
    // its file.
    EXPECT_EQ(Buffer().Positions().GetPosition(LogBuffer::Key(device_, kEventLog)), 2u);
    Buffer().Positions().SetPosition(LogBuffer::Key(device_, kEventLog), 50);
    // A new recorder takes the larger of the table's position and the one after its file's last
    // record. Here 50 beats 2; further down the table's 1 loses to the file's 2. Record numbers
    // are therefore not given out twice when one source is behind.
    EXPECT_EQ(Recorder(kEventLog)->position, 50u);
    Buffer().CleanupRecorder(device_, kEventLog);
    Buffer().Positions().SetPosition(LogBuffer::Key(device_, kEventLog), 1);
    EXPECT_EQ(Recorder(kEventLog)->position, 2u);
}

TEST_F(Recorders, TheEventLogFileOfOneEvent)
{
    // A tree of three objects, built by hand so that the saved file is short enough to write out
    // in full. Its decimal handles in the file are 256, 257 and 258.
    auto* list = new ObjList;
    auto* module = new ModuleObj(0x100, 540, 0, "Event Module");
    module->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x102});
    list->Insert(0x100, module);
    list->Insert(0x101, new RegisterObj(0x101, 31, 0x100, "Event Log"));
    auto* depth = new BoundedObj(0x102, 24, 0x100, "Depth");
    depth->SetValueText(new QOString("10u"));
    list->Insert(0x102, depth);
    tree_ = IRefPtr<TranslationTree>(new TranslationTree(list));
    RegisteredMemoryBlob* b = &blob_;
    auto u = [b](uint32_t v) { return new (b) UnsignedType(v, b); };
    ASSERT_TRUE(Buffer().Append("Alder", device_, 0x101, tree_,
                                new (b) EventType(u(10), u(7), u(256), u(3), u(512), u(4), b), 0x1122334455667788ull, 1,
                                1000.5));
    Buffer().SetUploadPosition("Alder", device_, 0x101, tree_, 0xABC);
    IRefPtr<XLKYR::BufRecorder> recorder = Recorder(0x101);
    ASSERT_TRUE(recorder);
    // Taken while the recorder is at hand; the cleanup afterwards leaves the file in place.
    const std::string path(static_cast<XLKYR::EventLogRecorder*>(recorder.Get())->File().View());
    Buffer().CleanupRecorder(device_, 0x101);
    // Worked by hand: the module copy with the upload-position and channel registers as
    // its outputs and the depth register as its setup, then the log register whose
    // value text holds the records (its line breaks and tabs escaped).
    const std::string expected =
        "<XMLKYRTree xmlns=\"x-schemas:x-qelsystem:/schemas/vozuzuv.0.4.xml\" "
        "xmlns:t=\"x-schemas:x-qelsystem:/schemas/tree-vozuzuv.0.4.xml\">"
        "<t:KYR t:SA=\"ModuleObj\" t:H=\"256\" t:P=\"0\" t:N=\"Event Module\" t:CI=\"SagSwell_Module\" t:S=\"0\" "
        "t:SC=\"0\">"
        "<t:OH>"
        "<t:KYR t:SA=\"RegisterObj\" t:H=\"4097\" t:P=\"256\" t:N=\"AuxValue\" t:CI=\"String_Register\" "
        "t:VS=\"0000000000000abc\"><t:V>\\n\\t\\n\\t\\t\"0000000000000abc\"</t:V></t:KYR>"
        "<t:KYR t:SA=\"RegisterObj\" t:H=\"4095\" t:P=\"256\" t:N=\"AuxChannel1\" t:CI=\"String_Register\" "
        "t:VS=\"1122334455667788\"><t:V>\\n\\t\\n\\t\\t\"1122334455667788\"</t:V></t:KYR>"
        "</t:OH>"
        "<t:SH>"
        "<t:KYR t:SA=\"BoundedObj\" t:H=\"258\" t:P=\"256\" t:N=\"Depth\" t:CI=\"NumericBounded_Register\" "
        "t:VS=\"10\"><t:V>10u</t:V><t:BO/></t:KYR>"
        "</t:SH>"
        "</t:KYR>"
        "<t:KYR t:SA=\"RegisterObj\" t:H=\"257\" t:P=\"256\" t:N=\"Event Log\" t:CI=\"EventLog_Register\"><t:V>"
        "\\n\\tLogArrayType\\n\\t{"
        "\\n\\t\\tLogRecordType\\n\\t\\t{"
        "\\n\\t\\t\\t0u"
        "\\n\\t\\t\\t1000.5000000000000000"
        "\\n\\t\\t\\tEventType\\n\\t\\t\\t{"
        "\\n\\t\\t\\t\\t10u\\n\\t\\t\\t\\t7u\\n\\t\\t\\t\\t256u\\n\\t\\t\\t\\t3u\\n\\t\\t\\t\\t512u\\n\\t\\t\\t\\t4u"
        "\\n\\t\\t\\t\\n\\t\\t\\t}"
        "\\n\\t\\t\\n\\t\\t}"
        "\\n\\t\\n\\t}"
        "</t:V></t:KYR>"
        "</XMLKYRTree>\n";
    // The whole file is compared, so the order of attributes, the escapes and the 16 decimals of
    // the time all count. Files already saved must stay readable when this format is touched.
    EXPECT_EQ(Slurp(path), expected);
    // And it reads back.
    EXPECT_EQ(Numbers(Read(0x101, 0, 10)), (std::vector<uint32_t>{0}));
    EXPECT_EQ(Buffer().GetUploadPosition("Alder", device_, 0x101, tree_), 0xABCu);
    EXPECT_TRUE(Buffer().HasRecord("Alder", device_, 0x101, tree_, 0x1122334455667788ull));
    Buffer().CleanupRecorder(device_, 0x101);
}

TEST_F(Recorders, AFailedEventSaveKeepsItsFlagsAndRaisesTheCallText)
{
    IRefPtr<XLKYR::BufRecorder> recorder = Recorder(kEventLog);
    auto* events = static_cast<XLKYR::EventLogRecorder*>(recorder.Get());
    // A folder where the file belongs: the file cannot be written, as in a folder
    // without write permission (which does not bind every user).
    const std::string path(events->File().View());
    // The folder has something in it, so it cannot simply be replaced by a file or removed as an
    // empty folder.
    std::filesystem::create_directories(path + "/blocked");
    // The inline save fails quietly; the save itself raises the call text.
    ASSERT_TRUE(AddEvent(1, 10.0));
    try {
        // Save throws with the lock held, so the handler below gives it back; the unlock after the
        // call belongs to the case where nothing is thrown.
        recorder->Lock();
        recorder->Save();
        recorder->Unlock();
        FAIL();
    } catch (const QOXmsg& error) {
        const std::string text(error.Text().View());
        // The DOM helpers give the line in hexadecimal.
        EXPECT_EQ(text, "outDomDoc->save(CComVariant((mFileName).c_str())) failed, HRESULT is 80004005 file: "
                        "evt_rec line: f6");
        recorder->Unlock();
    }
    std::filesystem::remove_all(path);
    recorder->Lock();
    // The flag survives the failure, and this is what makes a later save write the records again.
    // The next append, with the folder gone, saves both events and clears it.
    EXPECT_TRUE(recorder->recordsChanged);
    recorder->Unlock();
    ASSERT_TRUE(AddEvent(2, 11.0));
    EXPECT_TRUE(std::filesystem::exists(std::string(events->File().View())));
    recorder->Lock();
    EXPECT_FALSE(recorder->recordsChanged);
    recorder->Unlock();
}

TEST_F(Recorders, ADamagedEventFileStartsEmpty)
{
    ASSERT_TRUE(AddEvent(1, 10.0));
    IRefPtr<XLKYR::BufRecorder> recorder = Recorder(kEventLog);
    const std::string path(static_cast<XLKYR::EventLogRecorder*>(recorder.Get())->File().View());
    // The test lets go of its reference, so that it does not keep the old recorder alive past the
    // cleanup.
    recorder = nullptr;
    Buffer().CleanupRecorder(device_, kEventLog);
    std::string text = Slurp(path);
    ASSERT_FALSE(text.empty());
    // An empty file, an element that is not closed, and bytes that are no XML. None of them raises
    // an error to the reader; the log is simply empty.
    for (const char* damage : {"", "<XMLKYRTree>", "\x01\x02\x03"}) {
        Spill(path, damage);
        EXPECT_EQ(dynamic_cast<ExceptionType*>(Read(kEventLog, 0, 10)) != nullptr, true);
        // The record is lost but its number is not used again: the position comes from the table.
        EXPECT_EQ(Recorder(kEventLog)->position, 1u);
        // A recorder reads its file when it is made, so it must go before the next damaged text
        // can be seen.
        Buffer().CleanupRecorder(device_, kEventLog);
    }
}

struct EventRefusalCase
{
    const char* name;
    TreeShape shape;
    // Changes the saved file's text; null leaves it.
    std::function<void(std::string&)> edit;
};

void PrintTo(const EventRefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class EventRefusal : public Recorders, public ::testing::WithParamInterface<EventRefusalCase>
{
};

// The files here are well-formed XML but do not fit the recorder. Records and channel IDs are
// refused together, so an ID of the lost records no longer counts as held.
TEST_P(EventRefusal, TheRecorderStartsEmptyAndPositionsContinue)
{
    ASSERT_TRUE(AddEvent(1, 10.0, 77, 1));
    ASSERT_TRUE(AddEvent(2, 11.0, 78, 1));
    IRefPtr<XLKYR::BufRecorder> recorder = Recorder(kEventLog);
    const std::string path(static_cast<XLKYR::EventLogRecorder*>(recorder.Get())->File().View());
    recorder = nullptr;
    Buffer().CleanupRecorder(device_, kEventLog);
    if (GetParam().edit) {
        std::string text = Slurp(path);
        GetParam().edit(text);
        Spill(path, text);
    }
    // The events were saved under the default tree; the changed shape meets the file on the next
    // read.
    tree_ = RecorderTree(GetParam().shape);
    auto* none = dynamic_cast<ExceptionType*>(Read(kEventLog, 0, 100));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(Text(none), "Not Available");
    EXPECT_FALSE(Buffer().HasRecord("Alder", device_, kEventLog, tree_, 77));
    EXPECT_EQ(Recorder(kEventLog)->position, 2u);
    ASSERT_TRUE(AddEvent(3, 12.0));
    // Events 0 and 1 are gone, and the new one gets number 2, so a reader that remembers its place
    // sees neither a repeat nor a step back.
    EXPECT_EQ(Numbers(Read(kEventLog, 0, 100)), (std::vector<uint32_t>{2}));
}

// The log register's value text, escaped as the file holds it.
void ReplaceLogValue(std::string& text, const std::string& value)
{
    // The end of the log register's opening tag together with its value tag finds the right
    // element, since the depth and channel registers have value texts too. The 5 added below is
    // the length of the value tag.
    const size_t open = text.find("EventLog_Register\"><t:V>");
    ASSERT_NE(open, std::string::npos);
    const size_t from = text.find("<t:V>", open) + 5;
    const size_t to = text.find("</t:V>", from);
    text.replace(from, to - from, value);
}

// The first case leaves the file alone: its copy of the depth register says 10 while the tree says
// 12. The others change the log's value, once to a number where an array belongs, once to an array
// whose brace is not closed.
INSTANTIATE_TEST_SUITE_P(
    Files, EventRefusal,
    ::testing::Values(EventRefusalCase{"ChangedDepth", Shape([](TreeShape& s) { s.eventDepth = "12u"; }), nullptr},
                      EventRefusalCase{"ValueNotAnArray", TreeShape{},
                                       [](std::string& text) { ReplaceLogValue(text, "\\n\\t7u"); }},
                      EventRefusalCase{"ValueNotText", TreeShape{},
                                       [](std::string& text) { ReplaceLogValue(text, "\\n\\tLogArrayType {"); }}),
    [](const ::testing::TestParamInfo<EventRefusalCase>& info) { return std::string(info.param.name); });

PICType* Waveform(RegisteredMemoryBlob* b, const std::vector<double>& samples)
{
    // At least one element is asked for, so an empty sample list does not ask the blob for zero
    // bytes.
    auto* storage = static_cast<double*>(b->Allocate(sizeof(double) * std::max<size_t>(1, samples.size())));
    for (size_t i = 0; i < samples.size(); ++i) {
        storage[i] = samples[i];
    }
    return new (b) WaveformType(new (b) Float64Type(b, 128.0), new (b) Float64Type(b, 0.0), new (b) Float64Type(b, 0.1),
                                new (b) Float64Type(b, 1700000000.25),
                                new (b) Float64Array(uint32_t(samples.size()), storage, b), b);
}

// Worked by hand: magic, version, L = 48 + 6, position 0, time 42.5, 1700000000.25,
// 128.0f, 0.0f, 0.1f, n = 3, samples 1, -1, 300, CRC.
std::string WaveGolden()
{
    std::string expected;
    // The two 8-byte times are stored low byte first, and the other fields high byte first. The
    // offsets are 8 for the length, 12 for the position, 16 and 24 for the times, 32 to 43 for the
    // three floats, 44 for the count and 48 for the samples.
    for (uint8_t b : std::vector<uint8_t>{
             0x66, 0x20, 0x3D, 0xF3, 0,    0,    0, 1,    0,    0,    0,    54,   0,    0,    0,    0,    0,    0, 0,
             0,    0,    0x40, 0x45, 0x40, 0,    0, 0x10, 0x40, 0xFC, 0x54, 0xD9, 0x41, 0x43, 0x00, 0x00, 0x00, 0, 0,
             0,    0,    0x3D, 0xCC, 0xCC, 0xCD, 0, 0,    0,    3,    0x00, 0x01, 0xFF, 0xFF, 0x01, 0x2C}) {
        expected.push_back(char(b));
    }
    const uint16_t crc = Crc(expected, expected.size());
    // High byte first. The length field counts the bytes before the CRC, so a file is two bytes
    // longer than it says: 56 for 54.
    expected.push_back(char(crc >> 8));
    expected.push_back(char(crc & 0xFF));
    return expected;
}

TEST_F(Recorders, TheWaveformRecordFile)
{
    // Samples are cut towards zero when they become 16-bit numbers: 1.9 gives 1 and -1.9 gives -1.
    // Rounding would give 2 and -2.
    ASSERT_TRUE(Buffer().Append("Alder", device_, kWaveLog, tree_, Waveform(&blob_, {1.9, -1.9, 300.0}), 0, 0, 42.5));
    IRefPtr<XLKYR::BufRecorder> recorder = Recorder(kWaveLog);
    auto* wave = static_cast<XLKYR::WaveformLogRecorder*>(recorder.Get());
    const std::string path(wave->SlotFile(0).View());
    EXPECT_NE(path.find("/Alder." + std::to_string(device_) + "/Alder." + std::to_string(device_) + ".0x00f30001/" +
                        "Alder." + std::to_string(device_) + ".0x00f30001.0000.dat"),
              std::string::npos);
    EXPECT_EQ(Slurp(path), WaveGolden());

    // 1000 samples: 2050 bytes, length field 2048.
    ASSERT_TRUE(Buffer().Append("Alder", device_, kWaveLog, tree_, Waveform(&blob_, std::vector<double>(1000, 2.0)), 0,
                                0, 43.0));
    const std::string big = Slurp(std::string(wave->SlotFile(1).View()));
    // 48 bytes of header and 1000 * 2 of samples make 2048, which is 0x0800 in the length field;
    // the CRC adds 2.
    ASSERT_EQ(big.size(), 2050u);
    EXPECT_EQ(uint8_t(big[10]), 0x08);
    EXPECT_EQ(uint8_t(big[11]), 0x00);
    // Two samples: written, not restored.
    ASSERT_TRUE(Buffer().Append("Alder", device_, kWaveLog, tree_, Waveform(&blob_, {1.0, 2.0}), 0, 0, 44.0));
    // 48 + 2 * 2 + 2 bytes.
    EXPECT_EQ(Slurp(std::string(wave->SlotFile(2).View())).size(), 54u);
    // One capture per read.
    EXPECT_EQ(Numbers(Read(kWaveLog, 0, 10)), (std::vector<uint32_t>{0}));
    recorder = nullptr;
    Buffer().CleanupRecorder(device_, kWaveLog);
    // From here on the records come from the files. Records 0 and 1 are back, while a read from 2
    // finds nothing.
    EXPECT_EQ(Numbers(Read(kWaveLog, 1, 10)), (std::vector<uint32_t>{1}));
    EXPECT_EQ(Numbers(Read(kWaveLog, 2, 10)), (std::vector<uint32_t>{}));
    auto* records = dynamic_cast<PICStrucArrayBase*>(Read(kWaveLog, 0, 0));
    ASSERT_NE(records, nullptr);
    auto* capture = dynamic_cast<WaveformType*>(static_cast<LogRecordType*>(records->List()->At(0))->Values()->At(0));
    ASSERT_NE(capture, nullptr);
    EXPECT_NE(dynamic_cast<Float64Type*>(capture->Third()), nullptr);
    // The file keeps this field as a 4-byte float, so it returns as a Float64Type with the
    // precision of a float, not as 0.1. The fourth field is stored in 8 bytes and comes back
    // exact.
    EXPECT_EQ(capture->Third()->AsDouble(), double(0.1f));
    EXPECT_EQ(capture->Fourth()->AsDouble(), 1700000000.25);
    ASSERT_EQ(capture->Samples()->Count(), 3u);
    EXPECT_EQ(capture->Samples()->ElementAsDouble(0), 1.0);
    EXPECT_EQ(capture->Samples()->ElementAsDouble(1), -1.0);
    // The position still counts the record that was not restored, so the next capture gets number
    // 3.
    EXPECT_EQ(Recorder(kWaveLog)->position, 3u);
}

struct RecordFileCase
{
    const char* name;
    // Changes the bytes of the intact file; null leaves them as they are.
    std::function<void(std::string&)> damage;
    bool read;
};

void PrintTo(const RecordFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class WaveformRecordFile : public ::testing::TestWithParam<RecordFileCase>
{
};

void PutWord(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        // High byte first, like the length and count fields it is used on: 55 is written as 00 00
        // 00 37.
        bytes[at + i] = char(value >> (24 - 8 * i));
    }
}

// The CRC over the length field's bytes, where the length field says.
void Reseal(std::string& bytes)
{
    // Read after the damage, so the CRC covers and follows what the changed length claims. The CRC
    // is then right, and a refusal must come from the field itself. The length must leave room for
    // two more bytes in the string.
    const size_t length = (uint8_t(bytes[8]) << 24) | (uint8_t(bytes[9]) << 16) | (uint8_t(bytes[10]) << 8) |
                          uint8_t(bytes[11]);
    const uint16_t crc = Crc(bytes, length);
    bytes[length] = char(crc >> 8);
    bytes[length + 1] = char(crc & 0xFF);
}

TEST_P(WaveformRecordFile, IsReadOnlyWhenItsFieldsFitItsBytes)
{
    std::string bytes = WaveGolden();
    if (GetParam().damage) {
        GetParam().damage(bytes);
    }
    const auto stored = XLKYR::WaveformLogRecorder::ParseRecordFile(bytes);
    ASSERT_EQ(stored.has_value(), GetParam().read);
    if (stored) {
        EXPECT_EQ(stored->time, 42.5);
        // An accepted file must also give the right values, so a parser that merely says yes does
        // not pass.
        EXPECT_EQ(stored->record->samples, (std::vector<int16_t>{1, -1, 300}));
    }
}

// Length 55 would put the end of the CRC at 57 in a file of 56 bytes. The huge length would wrap
// to 1 if 2 were added to it in 32 bits. Sample and Truncated are not resealed: the first is for
// the CRC to catch, the second lacks the CRC's last byte.
INSTANTIATE_TEST_SUITE_P(
    Damage, WaveformRecordFile,
    ::testing::Values(RecordFileCase{"Intact", nullptr, true},
                      RecordFileCase{"LengthPastTheBytes", [](std::string& b) { PutWord(b, 8, 55); }, false},
                      RecordFileCase{"LengthHuge", [](std::string& b) { PutWord(b, 8, 0xFFFFFFFFu); }, false},
                      RecordFileCase{"LengthBelowTheHeader",
                                     [](std::string& b) {
                                         // Shorter than the 48 bytes of the fixed fields, with a
                                         // CRC that is right for those 40 bytes.
                                         PutWord(b, 8, 40);
                                         Reseal(b);
                                     },
                                     false},
                      RecordFileCase{"CountPastTheLength",
                                     [](std::string& b) {
                                         // Four samples would end at 48 + 8 = 56, past the length
                                         // of 54 and into the CRC.
                                         PutWord(b, 44, 4);
                                         Reseal(b);
                                     },
                                     false},
                      RecordFileCase{"CountHuge",
                                     [](std::string& b) {
                                         // Twice this count is 0 in 32 bits, so a check that
                                         // multiplies in that width would take the file for one
                                         // without samples.
                                         PutWord(b, 44, 0x80000000u);
                                         Reseal(b);
                                     },
                                     false},
                      RecordFileCase{"Magic",
                                     [](std::string& b) {
                                         b[0] = 0x67;
                                         Reseal(b);
                                     },
                                     false},
                      RecordFileCase{"Version",
                                     [](std::string& b) {
                                         PutWord(b, 4, 2);
                                         Reseal(b);
                                     },
                                     false},
                      RecordFileCase{"Sample", [](std::string& b) { b[49] = 0x02; }, false},
                      RecordFileCase{"Truncated", [](std::string& b) { b.resize(55); }, false}),
    [](const ::testing::TestParamInfo<RecordFileCase>& info) { return std::string(info.param.name); });

// The slot number is filled up to four digits but not cut, so slots above 9999 still have names of
// their own.
TEST_F(Recorders, SlotFilesHaveAtLeastFourDigits)
{
    IRefPtr<XLKYR::BufRecorder> recorder = Recorder(kWaveLog);
    auto* wave = static_cast<XLKYR::WaveformLogRecorder*>(recorder.Get());
    const std::string key(recorder->KeyText().View());
    for (const auto& [slot, suffix] : std::vector<std::pair<uint32_t, std::string>>{{0, ".0000.dat"},
                                                                                    {7, ".0007.dat"},
                                                                                    {999, ".0999.dat"},
                                                                                    {9999, ".9999.dat"},
                                                                                    {10000, ".10000.dat"},
                                                                                    {123456, ".123456.dat"}}) {
        const std::string path(wave->SlotFile(slot).View());
        EXPECT_EQ(path, std::string(wave->FileName().View()) + key + suffix);
    }
}

TEST_F(Recorders, AnUnchangedUploadPositionWritesNoMetadataOrEventFile)
{
    ASSERT_TRUE(Buffer().Append("Alder", device_, kWaveLog, tree_, Waveform(&blob_, {1, 2, 3}), 0, 0, 42.5));
    ASSERT_TRUE(AddEvent(1, 10.0));
    IRefPtr<XLKYR::BufRecorder> wave = Recorder(kWaveLog);
    IRefPtr<XLKYR::BufRecorder> events = Recorder(kEventLog);
    const std::string metadata(static_cast<XLKYR::WaveformLogRecorder*>(wave.Get())->MetaDataFile().View());
    const std::string eventFile(static_cast<XLKYR::EventLogRecorder*>(events.Get())->File().View());
    for (uint32_t handle : {kWaveLog, kEventLog}) {
        // The first call sets 5 and leaves both files on disk; the removals below then make a
        // later write visible.
        Buffer().SetUploadPosition("Alder", device_, handle, tree_, 5);
    }
    ASSERT_TRUE(std::filesystem::remove(metadata));
    ASSERT_TRUE(std::filesystem::remove(eventFile));
    for (uint32_t handle : {kWaveLog, kEventLog}) {
        // The same value again must write neither file. The value 6 afterwards shows that a real
        // change still does.
        Buffer().SetUploadPosition("Alder", device_, handle, tree_, 5);
    }
    EXPECT_FALSE(std::filesystem::exists(metadata));
    EXPECT_FALSE(std::filesystem::exists(eventFile));
    for (uint32_t handle : {kWaveLog, kEventLog}) {
        Buffer().SetUploadPosition("Alder", device_, handle, tree_, 6);
    }
    EXPECT_TRUE(std::filesystem::exists(metadata));
    EXPECT_TRUE(std::filesystem::exists(eventFile));
}

// The metadata records which inputs the waveforms came from. Captures of another input must not
// appear under the new one, so a mismatch starts the log empty.
TEST_F(Recorders, ChangedInputsRefuseTheWaveformMetadata)
{
    ASSERT_TRUE(Buffer().Append("Alder", device_, kWaveLog, tree_, Waveform(&blob_, {1, 2, 3, 4}), 0, 0, 42.5));
    Buffer().CleanupRecorder(device_, kWaveLog);
    tree_ = RecorderTree(Shape([](TreeShape& s) { s.waveInputs = {kInputB}; }));
    // This read makes the recorder with kInputB, finds metadata for kInputA and refuses it.
    EXPECT_NE(dynamic_cast<ExceptionType*>(Read(kWaveLog, 0, 10)), nullptr);
    // The cleanup goes by device and handle, so the tree may be put back before it.
    tree_ = RecorderTree();
    Buffer().CleanupRecorder(device_, kWaveLog);
    // The metadata was rewritten for the changed inputs; the old tree no longer fits.
    EXPECT_NE(dynamic_cast<ExceptionType*>(Read(kWaveLog, 0, 10)), nullptr);
}

// What each operation's frame makes of what its recorder throws.
struct FrameCase
{
    const char* name;
    // The full text expected when something other than a COM error or a QOXmsg is thrown; it names
    // the operation.
    const char* unknownText;
    std::function<void(LogBuffer&, uint32_t device, const IRefPtr<TranslationTree>&, RegisteredMemoryBlob&)> call;
};

void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.name;
}

class OperationFrame : public Recorders, public ::testing::WithParamInterface<FrameCase>
{
protected:
    void TearDown() override
    {
        // The hook is shared by the whole process. It must go before the base class cleans up its
        // recorders, and also when a test stops early, or it would throw into whatever runs next.
        LogBuffer::SetRecorderHookForTesting(nullptr);
        Recorders::TearDown();
    }
    // The text the operation raises; empty when it raises nothing.
    std::string Raised()
    {
        // Catches QOXmsg alone, so a COM error or an int that slips through the operation fails
        // the test instead of passing as text.
        try {
            GetParam().call(Buffer(), device_, tree_, blob_);
        } catch (const QOXmsg& error) {
            return std::string(error.Text().View());
        }
        return {};
    }
    // The recorder's lock is free for another thread.
    bool LockIsFree(uint32_t handle)
    {
        IRefPtr<XLKYR::BufRecorder> recorder = Recorder(handle);
        bool free = false;
        // Tried from another thread, because a lock that its owner may take twice would look free
        // to the thread that forgot to release it. The join comes before free is read, so the two
        // threads do not race on it.
        std::thread other([&] {
            free = recorder->TryLock();
            if (free) {
                recorder->Unlock();
            }
        });
        other.join();
        return free;
    }
};

// One test for all operations: the hook throws inside the recorder, and the operation must turn
// that into a QOXmsg and release its locks.
TEST_P(OperationFrame, ACOMErrorBecomesItsTextAQOXmsgPassesAndAnythingElseIsUnknown)
{
    // Every recorder the operations reach, made before the hook throws.
    for (uint32_t handle : {kEventLog, kDataLog, 0x1000u}) {
        ASSERT_TRUE(Recorder(handle)) << handle;
    }
    // E_FAIL carries no text of its own from the recorder, so the system's description of the code
    // is what the caller sees.
    LogBuffer::SetRecorderHookForTesting([] { throw _com_error(E_FAIL); });
    EXPECT_EQ(Raised(), "Unspecified error");
    LogBuffer::SetRecorderHookForTesting([] { throw QOXmsg("The recorder's own text"); });
    EXPECT_EQ(Raised(), "The recorder's own text");
    // An int belongs to neither known kind and gets the operation's own text.
    LogBuffer::SetRecorderHookForTesting([] { throw 7; });
    EXPECT_EQ(Raised(), GetParam().unknownText);
    // Must be off before the locks are tried, since looking up a recorder goes through an
    // operation itself.
    LogBuffer::SetRecorderHookForTesting(nullptr);
    for (uint32_t handle : {kEventLog, kDataLog, 0x1000u}) {
        EXPECT_TRUE(LockIsFree(handle)) << handle;
    }
    // Without the hook the same call raises nothing, so the texts above came from the hook and not
    // from a bad argument.
    EXPECT_EQ(Raised(), "");
}

using Tree = IRefPtr<TranslationTree>;

// The texts are compared exactly, and the one for GetLogPosition ends in a full stop and a space
// where the others do not.
INSTANTIATE_TEST_SUITE_P(
    Operations, OperationFrame,
    ::testing::Values(FrameCase{"GetLogs", "An unknown error occurred in XLKYR::LogBuffer::GetLogs",
                                [](LogBuffer& b, uint32_t d, const Tree& t, RegisteredMemoryBlob& m) {
                                    b.GetLogs("Alder", d, kEventLog, t, new (&m) RangeType(0, 10, &m));
                                }},
                      FrameCase{"GetLogPosition", "An unknown error occurred in XLKYR::LogBuffer::GetLogPosition. ",
                                [](LogBuffer& b, uint32_t d, const Tree& t, RegisteredMemoryBlob& m) {
                                    b.GetLogPosition("Alder", d, kEventLog, t, new (&m) VoidType(&m));
                                }},
                      FrameCase{"AppendEvent", "An unknown error occurred in XLKYR::LogBuffer::Append",
                                [](LogBuffer& b, uint32_t d, const Tree& t, RegisteredMemoryBlob& m) {
                                    auto u = [&m](uint32_t v) { return new (&m) UnsignedType(v, &m); };
                                    b.Append("Alder", d, kEventLog, t,
                                             new (&m) EventType(u(1), u(2), u(3), u(4), u(5), u(6), &m), 0, 0, 1.0);
                                }},
                      FrameCase{"AppendData", "An unknown error occurred in XLKYR::LogBuffer::Append",
                                [](LogBuffer& b, uint32_t d, const Tree& t, RegisteredMemoryBlob& m) {
                                    // Two values for the data log's two linked inputs; this is the
                                    // case that reaches the recorder of kDataLog.
                                    b.Append("Alder", d, kDataLog, t, 0, 0, 0, 1.0,
                                             {new (&m) Float64Type(&m, 1.0), new (&m) Float64Type(&m, 2.0)});
                                }},
                      FrameCase{"Clear", "An unknown error occurred in XLKYR::LogBuffer::Clear",
                                [](LogBuffer& b, uint32_t d, const Tree& t, RegisteredMemoryBlob&) {
                                    b.Clear("Alder", d, kEventLog, t);
                                }},
                      FrameCase{"HasRecord", "An unknown error occurred in XLKYR::LogBuffer::HasRecord",
                                [](LogBuffer& b, uint32_t d, const Tree& t, RegisteredMemoryBlob&) {
                                    b.HasRecord("Alder", d, kEventLog, t, 5);
                                }},
                      FrameCase{"GetLastChannelKey", "An unknown error occurred in XLKYR::LogBuffer::GetLastChannelKey",
                                [](LogBuffer& b, uint32_t d, const Tree& t, RegisteredMemoryBlob&) {
                                    // No handle is passed: the call goes to register 0x1000, which
                                    // is why the test makes and checks that recorder as well.
                                    b.GetLastChannelKey("Alder", d, t);
                                }},
                      FrameCase{"GetUploadPosition", "An unknown error occurred in XLKYR::LogBuffer::GetUploadPosition",
                                [](LogBuffer& b, uint32_t d, const Tree& t, RegisteredMemoryBlob&) {
                                    b.GetUploadPosition("Alder", d, kEventLog, t);
                                }},
                      FrameCase{"SetUploadPosition", "An unknown error occurred in XLKYR::LogBuffer::SetUploadPosition",
                                [](LogBuffer& b, uint32_t d, const Tree& t, RegisteredMemoryBlob&) {
                                    b.SetUploadPosition("Alder", d, kEventLog, t, 9);
                                }},
                      FrameCase{"ReadOverride", "An unknown error occurred in XLKYR::LogBuffer::ReadOverride",
                                [](LogBuffer& b, uint32_t d, const Tree& t, RegisteredMemoryBlob&) {
                                    QOString value;
                                    b.ReadOverride("Alder", d, kEventLog, t, "StartRecordID", value);
                                }},
                      FrameCase{"DeleteOverride", "An unknown error occurred in XLKYR::LogBuffer::DeleteOverride",
                                [](LogBuffer& b, uint32_t d, const Tree& t, RegisteredMemoryBlob&) {
                                    b.DeleteOverride("Alder", d, kEventLog, t);
                                }}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

} // namespace
