// The device's log answers, in this process: records by range, the recorder's
// status and trigger registers, and the failing handle over them.
#include <suite.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "NodesTestSupport.h"
#include "SimNode.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "messaging/nmm_included.h"
#include "messaging/nmm_mesg.h"
#include "nodes/nodalpgm.h"

namespace
{

// Handles in the test tree. The recorder refers to the log, status, mode and trigger through its
// lists; the event log stands apart from it.
constexpr uint32_t kRecorder = 10;
constexpr uint32_t kLog = 11;
constexpr uint32_t kStatus = 12;
constexpr uint32_t kMode = 13;
constexpr uint32_t kTrigger = 14;
constexpr uint32_t kEvents = 20;

// A stop-when-full recorder of 5 records holding 3 (numbers 2, 3, 4; position 5),
// and an event log of rollover 100 holding 4 around its wrap (98, 99, 0, 1).
std::unique_ptr<ObjList> Tree(const char* mode)
{
    auto tree = std::make_unique<ObjList>();
    auto* recorder = new ModuleObj(kRecorder, 500, 2, QOString("Recorder"));
    recorder->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{kLog, kStatus});
    // The mode register fills all three setup places, so the tests do not depend on which of them
    // is read.
    recorder->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{kMode, kMode, kMode});
    recorder->inputs = std::make_unique<std::vector<CompleteObjectHandle>>(std::vector<CompleteObjectHandle>{
        CompleteObjectHandle(1), CompleteObjectHandle(2), CompleteObjectHandle(kTrigger)});
    tree->Insert(kRecorder, recorder);
    auto* log = new LogRegisterObj(kLog, 30, kRecorder, QOString("Log"));
    log->depth = 3;
    log->rollover = 5;
    // The position is the number the next record gets. The newest record, 4, is followed by 5,
    // which wraps to 0 at the rollover; counting back 3 from there gives 4, 3 and 2.
    log->position = 5 % 5;
    tree->Insert(kLog, log);
    tree->Insert(kStatus, new BoolObj(kStatus, 21, kRecorder, QOString("Full")));
    // Neither mode text used here is a number, so Step does not count this register up.
    tree->Insert(kMode, new RegisterObj(kMode, 20, kRecorder, QOString("Mode"), QOString(mode)));
    auto* trigger = new BoolObj(kTrigger, 21, 2, QOString("Rearm"));
    trigger->SetValueText(new QOString("0"));
    tree->Insert(kTrigger, trigger);
    auto* events = new EventLogRegisterObj(kEvents, 31, 2, QOString("Events"));
    events->depth = 4;
    events->rollover = 100;
    // Counting back 4 from position 2 gives 1, 0, 99 and 98, so the records held lie across the
    // wrap.
    events->position = 2;
    tree->Insert(kEvents, events);
    return tree;
}

// Each test saves the tree to a file and has a real Device load it. Calls then reach that device
// through the process-wide hooks its constructor installed, so only one device may be alive at a
// time.
class LogAnswersTest : public ::testing::Test
{
protected:
    void Make(const char* mode, uint32_t badProgram = 0, const std::string& state = "")
    {
        RegisterSuiteComponents();
        // The process id keeps test processes running side by side off each other's files.
        file_ =
            (std::filesystem::temp_directory_path() / ("simnode-logs-" + std::to_string(getpid()) + ".dat")).string();
        {
            // The block closes the stream, so the whole tree is in the file before the device
            // loads it.
            std::ofstream out(file_);
            SaveObjectTree(*Tree(mode), out);
        }
        simnode::Options options;
        options.treeFile = file_;
        options.nodeName = "D";
        options.badProgramHandle = badProgram;
        options.stateFile = state;
        try {
            device_ = std::make_unique<simnode::Device>(options);
        } catch (const QOXmsg& failure) {
            FAIL() << failure.Text().Data();
        }
    }
    void TearDown() override
    {
        device_.reset();
        std::remove(file_.c_str());
    }
    // Calls a method by its number without a message around it. Without an argument it passes a
    // VoidType built in the fixture's blob.
    PICType* Call(uint32_t handle, uint32_t method, PICType* argument = nullptr)
    {
        if (argument == nullptr) {
            argument = new (&blob_) VoidType(&blob_);
        }
        return InvokeOnObject(handle, method, argument);
    }
    PICType* Range(uint32_t first, uint32_t last) { return new (&blob_) RangeType(first, last, &blob_); }
    PICType* On(uint32_t value) { return new (&blob_) BooleanType(value, &blob_); }
    // An answer that is no record array, such as an exception, gives an empty list, so the
    // comparison fails instead of the test crashing.
    std::vector<uint32_t> Numbers(PICType* answer)
    {
        std::vector<uint32_t> numbers;
        auto* records = dynamic_cast<PICStrucArray<LogRecordType>*>(answer);
        if (records != nullptr) {
            for (uint32_t i = 0; i < records->Count(); ++i) {
                numbers.push_back(records->At(int32_t(i))->RecordNumber());
            }
        }
        return numbers;
    }
    // 0 stands for an answer that is not an exception.
    static uint32_t Code(PICType* answer)
    {
        auto* failure = dynamic_cast<ExceptionType*>(answer);
        return failure != nullptr ? failure->Code()->AsUnsigned() : 0;
    }
    // 99 marks an answer that is not a boolean, which cannot be mistaken for 0 or 1.
    static uint32_t Flag(PICType* answer)
    {
        auto* flag = dynamic_cast<BooleanType*>(answer);
        return flag != nullptr ? flag->AsUnsigned() : 99;
    }
    // The reference lives only as long as the device; values needed after a reset have to be
    // copied first.
    LogRegisterObj& Log() { return *dynamic_cast<LogRegisterObj*>(device_->Tree().Find(kLog)); }

    std::string file_;
    std::unique_ptr<simnode::Device> device_;
    RegisteredMemoryBlob blob_;
};

TEST_F(LogAnswersTest, RecordsOfARange)
{
    Make("circular");
    // The numbers expected are those both held and in the range, oldest first. A first number
    // above the last runs through the wrap: 4..2 on the log covers 4, 0, 1 and 2, of which 2 and 4
    // are held, and 90..1 on the events finds 98, 99, 0 and 1.
    struct Case
    {
        uint32_t handle;
        uint32_t first;
        uint32_t last;
        std::vector<uint32_t> numbers;
    } cases[] = {
        {kLog, 0, 4, {2, 3, 4}},          {kLog, 3, 3, {3}}, {kLog, 4, 2, {2, 4}}, {kEvents, 99, 0, {99, 0}},
        {kEvents, 90, 1, {98, 99, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.handle) + " " + std::to_string(c.first) + ".." + std::to_string(c.last));
        EXPECT_EQ(Numbers(Call(c.handle, 21, Range(c.first, c.last))), c.numbers);
    }
    // A range without held records answers an exception with code 5, not an empty array.
    EXPECT_EQ(Code(Call(kLog, 21, Range(0, 1))), 5u) << "none in the range";
    EXPECT_EQ(Code(Call(kEvents, 21, Range(50, 60))), 5u);

    auto* records = dynamic_cast<PICStrucArray<LogRecordType>*>(Call(kEvents, 21, Range(1, 1)));
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(records->At(0)->Values()->Count(), 1u);
    EXPECT_NE(dynamic_cast<EventType*>(records->At(0)->Values()->At(0)), nullptr) << "one event per record";
    auto* data = dynamic_cast<PICStrucArray<LogRecordType>*>(Call(kLog, 21, Range(2, 2)));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(dynamic_cast<EventType*>(data->At(0)->Values()->At(0)), nullptr);

    EXPECT_NE(dynamic_cast<UnsignedType*>(Call(kLog, 40)), nullptr) << "the tree's answers stay";
}

TEST_F(LogAnswersTest, AnEventLogAnswersItsStatusWithoutAlarms)
{
    Make("circular");
    auto* status = dynamic_cast<PICStrucArray<AlarmType>*>(Call(kEvents, 45));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->Count(), 0u);
    // Here the call itself throws, unlike the empty range above, which comes back as an exception
    // value.
    EXPECT_THROW(Call(kLog, 45), QOXmsg) << "a data log has no event status";
}

TEST_F(LogAnswersTest, AStopWhenFullLogStopsUntilReArmed)
{
    Make("STOP-WHEN-FULL");
    EXPECT_EQ(Flag(Call(kStatus, 21)), 0u);
    // The log starts with 3 of 5 records, so two steps fill it and the status turns to 1; they
    // move the position from 0 to 2.
    device_->Step();
    device_->Step();
    EXPECT_EQ(Log().depth, 5u);
    EXPECT_EQ(Flag(Call(kStatus, 21)), 1u);
    const uint32_t position = Log().position;
    device_->Step();
    EXPECT_EQ(Log().position, position) << "a full log takes no records";

    EXPECT_EQ(Flag(Call(kTrigger, 22, On(0))), 1u) << "0 is a plain write";
    EXPECT_EQ(Flag(Call(kStatus, 21)), 1u);
    // Writing 1 re-arms the log: the status falls back to 0 and records are taken again.
    EXPECT_EQ(Flag(Call(kTrigger, 22, On(1))), 1u);
    EXPECT_EQ(Flag(Call(kStatus, 21)), 0u);
    device_->Step();
    // The position goes on from 2 to 3, so re-arming does not start the numbering over.
    EXPECT_EQ(Log().position, (position + 1) % 5);
}

TEST_F(LogAnswersTest, ACircularLogIsNeverFull)
{
    Make("circular");
    // Four steps take the position from 0 to 4 and the depth to its limit of 5. A circular log at
    // that depth still reports 0, since it goes on taking records.
    for (int i = 0; i < 4; ++i) {
        device_->Step();
    }
    EXPECT_EQ(Flag(Call(kStatus, 21)), 0u);
    EXPECT_EQ(Log().position, 4u);
}

// A device started again on its state file goes on from where its logs stood; without
// one it begins them anew from the tree file.
TEST_F(LogAnswersTest, TheStateFileKeepsTheLogsAcrossStarts)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("simnode-state-" + std::to_string(getpid()) + ".txt")).string();
    // A file left under the same process id would otherwise be loaded as this device's state.
    std::remove(path.c_str());
    Make("circular", 0, path);
    device_->Step();
    EXPECT_TRUE(device_->SaveState());
    // The second save has to replace the first: a restart that found the state after one step
    // would fail the checks below.
    device_->Step();
    device_->Step();
    EXPECT_TRUE(device_->SaveState());
    const auto& events = *dynamic_cast<EventLogRegisterObj*>(device_->Tree().Find(kEvents));
    // Copied out, since the restart frees the tree these values live in.
    const uint32_t position = Log().position;
    const uint32_t depth = Log().depth;
    const uint32_t eventPosition = events.position;
    const uint32_t alarms = events.alarmRollover;
    // Three steps from the tree file's position 2.
    EXPECT_EQ(eventPosition, 5u);

    // The old device must go before Make builds the new one. Otherwise the assignment in Make
    // would destroy it last, and its destructor would take out the hooks the new device had just
    // installed.
    device_.reset();
    Make("circular", 0, path);
    EXPECT_EQ(Log().position, position);
    EXPECT_EQ(Log().depth, depth);
    const auto& again = *dynamic_cast<EventLogRegisterObj*>(device_->Tree().Find(kEvents));
    EXPECT_EQ(again.position, eventPosition);
    EXPECT_EQ(again.alarmRollover, alarms);
    // Record 4 is the newest after the three steps, while the tree file's log ends at 1, so only
    // the restored state can give this answer.
    EXPECT_EQ(Numbers(Call(kEvents, 21, Range(4, 4))), std::vector<uint32_t>{4}) << "answered from the kept log";

    device_.reset();
    Make("circular");
    EXPECT_EQ(dynamic_cast<EventLogRegisterObj*>(device_->Tree().Find(kEvents))->position, 2u) << "no state: anew";
    device_.reset();

    // A state that does not belong to the tree, or cannot be read, stops the start.
    const char* const refused[] = {"log 20 1 1\n", "events 11 1 1 0\n", "log 99 1 1\n",
                                   "log 11 x\n",   "events 20 1 1\n",   "register 11 1 1\n"};
    // In turn: an event log named as a data log, a data log named as an event log, a handle not in
    // the tree, a field that is no number, a missing alarm rollover, and an unknown kind.
    for (const char* text : refused) {
        // The temporary stream closes at the end of the statement, so the device made next reads
        // the full text.
        std::ofstream(path, std::ios::trunc) << text;
        simnode::Options options;
        options.treeFile = file_;
        options.nodeName = "D";
        options.stateFile = path;
        EXPECT_THROW(simnode::Device{options}, QOXmsg) << text;
    }
    std::remove(path.c_str());
}

// Goes through Device::Answer instead of Call, because the outcome checked is the status of the
// reply message.
TEST_F(LogAnswersTest, TheFailingHandleCoversRecordReads)
{
    Make("circular", kLog);
    PIC_Message pic;
    // Without the Request bit, Answer would return false and make no reply.
    pic.SetActions(static_cast<uint16_t>(PIC_MessageImpl::Request | PIC_MessageImpl::Execute));
    pic.SetPID(7);
    // A program that calls method 21, the record read, on the log set as the failing handle.
    const std::vector<uint8_t> bytes = nodestest::ProgramBytes({kLog}, 21);
    pic.SetProgram(bytes.data(), static_cast<uint32_t>(bytes.size()));
    VSIN_Header header(0, 0, AddressFromValue(1), AddressFromValue(2), VSIN_Password());
    const VSIN_Message request(header, PIC_MessageIncluded(pic));
    VSIN_Message reply;
    ASSERT_TRUE(device_->Answer(request, 2, reply, std::chrono::steady_clock::now()));
    ASSERT_NE(reply.GetPIC_Message(), nullptr);
    EXPECT_EQ(reply.GetPIC_Message()->GetStatus(), PIC_MessageImpl::BadProgram);
}

} // namespace
