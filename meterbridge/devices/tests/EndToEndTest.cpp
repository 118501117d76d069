// The log files on the real host path: one process records through the log buffer and
// ends, a restarted one continues, and the plug-in, loaded by a host in a third, answers
// reads of the device's log registers from what they left.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PluginHost.h"
#include "RecorderFixtures.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/picarry.h"
#include "support/HostPackets.h"
#include "testing/NetworkFixture.h"
#include "testing/Wait.h"

extern char** environ;

namespace
{

using namespace devices_testing;
using plughost::Bytes;
using plughost::HostHeader;
using plughost::PluginHost;

// Must equal the ID of the Device row below; the request header carries it to name the device.
constexpr uint16_t kDevice = 31;
// Must equal the TranslatorID of the DeviceType row below; the request header carries it as its
// translatorId.
constexpr uint16_t kTestModTcp = 7;

// The device of the host's test build with the recorder tests' tree and a map of no
// registers.
const char* const kDeviceRows = R"(
INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, UnsolicitedTickPeriod_ms, Package,
                        Version) VALUES (41, 'RECORDERS', 7, 0, FALSE, 0, 'Recorders', '1');
INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority,
                    OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum,
                    OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1, CustomProperty2,
                    CustomProperty3, CustomProperty4, CustomProperty5, TreeFile, MapFile) VALUES
    (31, 'RECORDERS-31', 41, 2, 1, '4', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, '', '', '', '', '',
     'recorders.dat', 'recorders_map.xml');
INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (3, 1, 'RECORDERS-31', 'Recorders 31');
)";

const char* const kMap = R"(<?xml version="1.0" encoding="UTF-8"?>
<TranslationMap>
  <DeviceInfo Type="Recorders" MaxRequestRegisters="64" GlobalNotAvailable="0x8000"
              LowSpeedUpdateRate="60" HighSpeedUpdateRate="5" TimeSyncInterval="0" DeviceTimeLocale="UTC"/>
</TranslationMap>
)";

// A file that can't be opened gives an empty string, not a failure, so a wrong path shows up only
// in what is later done with the text.
std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the writer to its end (bounded); its exit code, or -1.
int RunWriter(const std::string& tree, const char* phase)
{
    // The argument array needs mutable char pointers, so the strings are copied into locals that
    // live until the child has ended.
    std::string program = QEL_LOG_WRITER;
    std::string treeArgument = tree;
    std::string phaseArgument = phase;
    char* argv[] = {program.data(), treeArgument.data(), phaseArgument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    // Polls without blocking. The call that returns the pid is also the one that fills in status,
    // and it reaps the child, so the lambda must not run again after it has returned true.
    const bool ended = testing::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                          std::chrono::milliseconds(60000));
    if (!ended) {
        // After the time limit the child is killed, and the blocking waitpid then collects it so
        // that no zombie is left behind.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // A writer that dies from a signal has no exit code and also gives -1, so a caller expecting 0
    // fails in that case too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Call
{
    uint32_t handle;
    uint32_t method;
    uint32_t first = 0; // a range argument unless method 40
    uint32_t last = 0;
};

// Builds the message from the inside out: the calls become an encoded program, that becomes a
// program body, its VSIN bytes become the payload, and the header is written around it. The blob
// holds the arguments, so it has to live until EncodeProgram has returned.
Bytes Request(const std::vector<Call>& calls)
{
    RegisteredMemoryBlob blob;
    std::vector<hostpackets::Invocation> invocations;
    for (const Call& call : calls) {
        // Method 40 is sent without an argument, so first and last are ignored for it. Other
        // methods get a range built by placement new inside the blob, which is why nothing here
        // deletes it.
        const PICType* argument = call.method == 40 ? nullptr : new (&blob) RangeType(call.first, call.last, &blob);
        invocations.push_back({call.handle, call.method, argument});
    }
    const Bytes encoded = hostpackets::EncodeProgram(invocations);
    HostHeader header;
    header.address = 0x12;
    header.protocolId = 0x0909;
    header.translatorId = kTestModTcp;
    header.flags = 0x40;
    header.deviceId = kDevice;
    header.payload = hostpackets::VsinBytes(hostpackets::ProgramBody(0x05, encoded));
    return header.Write();
}

// A null reply or one that is not a structure array gives an empty list, so the comparison in the
// test fails instead of crashing. The elements themselves are cast unchecked and must be log
// records.
std::vector<uint32_t> Numbers(PICType* reply)
{
    std::vector<uint32_t> numbers;
    if (auto* records = dynamic_cast<PICStrucArrayBase*>(reply)) {
        records->ForEach([&](PICType* r) { numbers.push_back(static_cast<LogRecordType*>(r)->RecordNumber()); });
    }
    return numbers;
}

// Gives null for a reply of another type or an index past the end; callers assert on that before
// they use the record.
LogRecordType* Record(PICType* reply, size_t index)
{
    auto* records = dynamic_cast<PICStrucArrayBase*>(reply);
    return records != nullptr && index < records->List()->Count()
               ? static_cast<LogRecordType*>(records->List()->At(static_cast<int32_t>(index)))
               : nullptr;
}

// A null or non-numeric value reads as 0xFFFFFFFF, which none of the small numbers expected below
// can match.
uint32_t Unsigned(PICType* value)
{
    auto* number = dynamic_cast<NumericType*>(value);
    return number != nullptr ? number->AsUnsigned() : 0xFFFFFFFFu;
}

TEST(EndToEnd, ThePluginAnswersFromTheFilesThatAnEndedProcessLeft)
{
    // Joined as literals: gcc 12's bounds check misreads a string temporary's operator+ at -O2.
    std::string seed = FileText(QEL_SCHEMA_DIR "/sqlite/systemlog.sql");
    seed += kDeviceRows;
    testing::NetworkFixture fixture(testing::DatabaseBackend::SQLite, QEL_METERBRIDGE_FIXTURES, seed);
    namespace fs = std::filesystem;
    // The last two folders repeat the Package 'Recorders' and Version '1' of the DeviceType row,
    // and the two files put there carry the row's TreeFile and MapFile names.
    const fs::path folder = fs::path(fixture.Installation().Directory()) / "translators" / "Recorders" / "1";
    fs::create_directories(folder);
    const std::string treeFile = (folder / "recorders.dat").string();
    {
        // The block ends the stream's life, so the tree is flushed and closed before the writer
        // process opens it.
        std::unique_ptr<ObjList> objects(RecorderObjects());
        std::ofstream out(treeFile, std::ios::binary);
        SaveObjectTree(*objects, out);
    }
    std::ofstream(folder / "recorders_map.xml", std::ios::binary) << kMap;

    // Each run is waited for to its end before the next step, so the second process has only the
    // files of the first to continue from, and the host starts when both are gone.
    ASSERT_EQ(RunWriter(treeFile, "first"), 0);
    ASSERT_EQ(RunWriter(treeFile, "more"), 0);

    PluginHost host(QEL_TESTFAMILY_PLUGIN);
    ASSERT_TRUE(host.Init());
    // Seven calls in one request. The reply holds one value for each in the same order, so the
    // indexes 0 to 6 used below follow this list, and a call added in the middle shifts them.
    const PluginHost::Result result = host.Process(Request({{kEventLog, 21, 0, 100},
                                                            {kEventLog, 40},
                                                            {kDataLog, 21, 0, 100},
                                                            {kDataLog, 40},
                                                            {kWaveLog, 21, 0, 100},
                                                            {kWaveLog, 21, 1, 1},
                                                            {kWaveLog, 40}}),
                                                   60000);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(host.packets.empty()) << "the logs are answered without the device";
    const std::optional<HostHeader> reply = HostHeader::Read(result.response.data(), result.length);
    ASSERT_TRUE(reply);
    std::istringstream in(std::string(reply->payload.begin(), reply->payload.end()));
    VSINMessage message;
    message.ReadFrom(in);
    const PIC_Message pic = *message.Body()->GetPIC_Message();
    ASSERT_EQ(pic.GetStatus(), PIC_MessageImpl::Good);
    RegisteredMemoryBlob* arena = nullptr;
    auto* values = dynamic_cast<PICTypeContainer*>(hostpackets::DecodeResults(pic, arena));
    // Takes over the arena that came with the decoded values, so it is freed at the end of the
    // test and also when an ASSERT returns early.
    std::unique_ptr<RegisteredMemoryBlob> owner(arena);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->Count(), 7u);

    // Events 1 to 3 of the first process, the repeat refused, event 4 of the second.
    EXPECT_EQ(Numbers(values->At(0)), (std::vector<uint32_t>{0, 1, 2, 3}));
    // Record numbers start at 0 and event values at 1: record 3 has the time 1003.5 and the value
    // 4. Halves are exact in binary, so the doubles can be compared for equality.
    for (uint32_t i = 0; i < 4; ++i) {
        LogRecordType* record = Record(values->At(0), i);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->TimeValue()->AsDouble(), 1000.5 + i);
        auto* event = dynamic_cast<EventType*>(record->Values()->At(0));
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(Unsigned(event->Second()), i + 1);
    }
    // Method 40 answers one more than the last record number: 4 after records 0 to 3, and likewise
    // 3 and 2 for the other two logs.
    EXPECT_EQ(Unsigned(values->At(1)), 4u);

    EXPECT_EQ(Numbers(values->At(2)), (std::vector<uint32_t>{0, 1, 2}));
    const double numbers[] = {1.5, 2.5, 3.5};
    const bool flags[] = {false, true, true};
    // Both values of a record must come from the same row: record 1 has the time 2001.0, the
    // number 2.5 and a true flag.
    for (uint32_t i = 0; i < 3; ++i) {
        LogRecordType* record = Record(values->At(2), i);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->TimeValue()->AsDouble(), 2000.0 + i);
        ASSERT_EQ(record->Values()->Count(), 2u);
        auto* number = dynamic_cast<Float64Type*>(record->Values()->At(0));
        auto* flag = dynamic_cast<BooleanType*>(record->Values()->At(1));
        ASSERT_NE(number, nullptr);
        ASSERT_NE(flag, nullptr);
        EXPECT_EQ(number->AsDouble(), numbers[i]);
        EXPECT_EQ(flag->AsUnsigned() != 0, flags[i]);
    }
    EXPECT_EQ(Unsigned(values->At(3)), 3u);

    // One capture per read: the first process's, then the second's.
    EXPECT_EQ(Numbers(values->At(4)), (std::vector<uint32_t>{0}));
    // The call for 0 to 100 returned record 0 alone although the log holds two, so record 1 is
    // fetched by its own call with the range 1 to 1.
    EXPECT_EQ(Numbers(values->At(5)), (std::vector<uint32_t>{1}));
    LogRecordType* second = Record(values->At(5), 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->TimeValue()->AsDouble(), 3001.0);
    auto* capture = dynamic_cast<WaveformType*>(second->Values()->At(0));
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->Fourth()->AsDouble(), 1700000000.25);
    // Asserted before the samples are indexed, since the highest index read below is 3.
    ASSERT_EQ(capture->Samples()->Count(), 4u);
    EXPECT_EQ(capture->Samples()->ElementAsDouble(0), -7.0);
    EXPECT_EQ(capture->Samples()->ElementAsDouble(3), -4.0);
    EXPECT_EQ(Unsigned(values->At(6)), 2u);
    EXPECT_TRUE(host.Terminate());
}

} // namespace
