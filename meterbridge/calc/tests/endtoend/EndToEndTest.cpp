// The modules on the host path: a device prepared by the Modbus test family inside the
// test program, so the manual clock drives the engine; setups written and read through
// the host call, then a second run of this program restoring them from the cache file.
#include <ado.h>
#include <gtest/gtest.h>
#include <suite.h>

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedModbusDevice.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/picarry.h"
#include "meterbridge/calc/CalculationEngine.h"
#include "meterbridge/calc/CalculationModules.h"
#include "meterbridge/devices/CacheSaveThread.h"
#include "meterbridge/devices/FamilyTranslators.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/maps/FileManager.h"
#include "meterbridge/xl/dli.h"
#include "network/NOM.h"
#include "support/HostPackets.h"
#include "support/TestFamily.h"
#include "testing/ManualClock.h"
#include "testing/NetworkFixture.h"
#include "testing/Wait.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn, so the child process
// sees the variable set just before.
extern char** environ;

namespace
{

// The same numbers stand in kDeviceRows, 7 as the TranslatorID and 25 as the ID of the device, and
// have to change together with them.
constexpr uint16_t kTestModbus = 7;
constexpr uint16_t kDevice = 25;
// Its presence marks the second process; the value is not looked at.
const char* const kChildVariable = "QEL_CALC_RESTORED_RUN";

// Handles of the fixture device.
enum : uint32_t
{
    kVolts = 0x120, // holding register 400100
    kPulseModule = 0x200,
    kPulse = 0x201,
    kNumericModule = 0x250,
    kNumeric = 0x251,
    kCounter = 0x300,
    kMultiplier = 0x302,
    kCountMode = 0x303,
    kPreset = 0x304,
    kRollValue = 0x305,
    kAccumulator = 0x306,
    kRollover = 0x307,
    kSetpoint = 0x400,
    // The ten setups of the set point take the handles 0x401 to 0x40A in a row, so the status
    // directly after them at 0x40B must not move closer.
    kHighLimit = 0x401,
    kStatus = 0x40B,
    kSetpointTrigger = 0x40C,
    // The three setups of the gate are kGate + 1 to + 3, and its further outputs are kGateResult +
    // 1 to + 3.
    kGate = 0x500,
    kGateResult = 0x510,
    kRecorder = 0x600,
    kDepth = 0x601,
    kDataLog = 0x602,
    kRecordComplete = 0x605,
    kTimer = 0x700,
    kTimerTrigger = 0x701,
    kPeriod = 0x702,
    kSyncMode = 0x703,
    kDiagnostics = 0x800,
    kCalculations = 0x801,
    kDeviceId = 0x802,
    kEventModule = 0x900,
    kEventDepth = 0x901,
    kEventLog = 0x1000,
};

// TreeFile and MapFile name the two files that SetUp writes, and Package and Version give the last
// two parts of their folder, "Calc" and "1". A change here needs the same change in SetUp.
const char* const kDeviceRows = R"(
INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, UnsolicitedTickPeriod_ms, Package,
                        Version) VALUES (42, 'CALC', 7, 0, FALSE, 0, 'Calc', '1');
INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority,
                    OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum,
                    OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1, CustomProperty2,
                    CustomProperty3, CustomProperty4, CustomProperty5, TreeFile, MapFile) VALUES
    (25, 'CALC-25', 42, 2, 1, '5', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, '', '', '', '', '',
     'calc_meter.dat', 'calc_meter_map.xml');
INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (5, 1, 'CALC-25', 'Calc meter 25');
)";

// Ties the volts to holding register 400100 and lists the calculation modules by handle. The Type
// "CalcMeter" is also the name the test passes to StartPool.
const char* const kMap = R"(<?xml version="1.0" encoding="UTF-8"?>
<TranslationMap>
  <DeviceInfo Type="CalcMeter" MaxRequestRegisters="64" GlobalNotAvailable="0x8000"
              LowSpeedUpdateRate="60" HighSpeedUpdateRate="5" TimeSyncInterval="0" DeviceTimeLocale="UTC"/>
  <ModbusInfo KYRHandle="0x120" Name="Volts" ModbusAddress="400100" RequestType="R" Format="U16-21"/>
  <CalcInfo KYRHandle="0x200"/>
  <CalcInfo KYRHandle="0x250"/>
  <CalcInfo KYRHandle="0x300"/>
  <CalcInfo KYRHandle="0x400"/>
  <CalcInfo KYRHandle="0x500"/>
  <CalcInfo KYRHandle="0x600"/>
  <CalcInfo KYRHandle="0x700"/>
  <CalcInfo KYRHandle="0x800"/>
</TranslationMap>
)";

class Objects
{
public:
    // Builds a module object and enters it in the list. The inputs are stored together with the
    // blocks, so a module without blocks gets none even if handles are passed.
    ModuleObj* Module(uint32_t handle, uint32_t classId, const char* name,
                      const std::vector<std::pair<std::vector<uint32_t>, const char*>>& blocks,
                      const std::vector<uint32_t>& inputs, const std::vector<uint32_t>& setups,
                      const std::vector<uint32_t>& outputs)
    {
        auto* module = new ModuleObj(handle, classId, 0, name);
        if (!blocks.empty()) {
            module->inputClasses = std::make_unique<InputClassesList>();
            module->inputNames = std::make_unique<std::vector<QOString>>();
            for (const auto& [words, label] : blocks) {
                // Classes and names are two parallel lists: the entry at one position in each
                // describes the same block.
                module->inputClasses->Append(words);
                module->inputNames->push_back(label);
            }
            module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
            for (uint32_t input : inputs) {
                module->inputs->emplace_back(input);
            }
        }
        // Without setups the pointer stays null, whereas the outputs are stored even when the list
        // is empty.
        if (!setups.empty()) {
            module->setups = std::make_unique<std::vector<uint32_t>>(setups);
        }
        module->outputs = std::make_unique<std::vector<uint32_t>>(outputs);
        list->Insert(handle, module);
        return module;
    }
    void Register(uint32_t handle, uint32_t classId, uint32_t parent, const std::string& name,
                  const char* value = nullptr)
    {
        // Null selects the constructor without a value, so the register has no start value in the
        // tree, which differs from an empty text.
        list->Insert(handle, value != nullptr ? new RegisterObj(handle, classId, parent, name.c_str(), value)
                                              : new RegisterObj(handle, classId, parent, name.c_str()));
    }
    void Bounded(uint32_t handle, uint32_t parent, const std::string& name, const char* value, double low, double high)
    {
        auto* reg = new BoundedObj(handle, 24, parent, name.c_str());
        // Two elements, the lowest value first.
        reg->bounds = std::make_unique<std::vector<double>>(std::vector<double>{low, high});
        reg->SetValueText(new QOString(value));
        list->Insert(handle, reg);
    }

    // DeviceObjects moves the list out at its end, after which the builder holds nothing.
    std::unique_ptr<ObjList> list = std::make_unique<ObjList>();
};

// A polled register, an external pulse and an external numeric module, a counter of the
// pulses, a set point on the polled register, an OR gate of its status, a periodic timer
// whose trigger records the volts and the count, a diagnostics module and the event log.
std::unique_ptr<ObjList> DeviceObjects()
{
    Objects o;
    o.Register(kVolts, 25, 0, "Volts");
    o.Module(kPulseModule, 544, "EP1", {}, {}, {}, {kPulse});
    o.Register(kPulse, 26, kPulseModule, "EP1 Pulse");
    o.Module(kNumericModule, 546, "EN1", {}, {}, {}, {kNumeric});
    o.Register(kNumeric, 25, kNumericModule, "EN1 Value", "0");

    // Counts the external pulse. Enable and Reset have handle 0 and are not linked. The multiplier
    // starts at 1, and the client later sets it to 2.
    o.Module(kCounter, 520, "CNT1", {{{1, 1, 1, 26}, "Source"}, {{1, 1, 1, 21}, "Enable"}, {{1, 1, 1, 26}, "Reset"}},
             {kPulse, 0, 0}, {kMultiplier, kCountMode, kPreset, kRollValue}, {kAccumulator, kRollover});
    o.Bounded(kMultiplier, kCounter, "CNT1 Multiplier", "1", -1e9, 1e9);
    o.Register(kCountMode, 22, kCounter, "CNT1 Count Mode", "\"Up\"");
    o.Bounded(kPreset, kCounter, "CNT1 Preset", "0", -1e9, 1e9);
    o.Bounded(kRollValue, kCounter, "CNT1 RollValue", "0", -1e9, 1e9);
    o.Register(kAccumulator, 25, kCounter, "CNT1 Accumulatr");
    o.Register(kRollover, 26, kCounter, "CNT1 Rollover");

    std::vector<uint32_t> setups;
    // Names, values and handles run in step: position i belongs to kHighLimit + i, so position 0
    // is the high limit of 100 and position 9 the staleness action.
    const char* names[10] = {"High Limit", "Low Limit",  "SusUntlON",      "SusUntlOFF",          "Input Mode",
                             "Eval Mode",  "EvPriority", "Polling Period", "Staleness Threshold", "Staleness Action"};
    const char* values[10] = {
        "100", "90", "0", "0", "\"Signed\"", "\"GreaterThan\"", "25", "10", "30", "\"Use Last-Known-Value\""};
    for (uint32_t i = 0; i < 10; ++i) {
        setups.push_back(kHighLimit + i);
        const std::string name = std::string("SP1 ") + names[i];
        // These three setups are choices given as quoted text and become registers of class 22;
        // the others are numbers with bounds.
        if (i == 4 || i == 5 || i == 9) {
            o.Register(kHighLimit + i, 22, kSetpoint, name, values[i]);
        } else {
            o.Bounded(kHighLimit + i, kSetpoint, name, values[i], -1e9, 1e9);
        }
    }
    // Watches the polled volts. The device reports 120, which is above the limit of 100 in the
    // tree and also above the 110 written later.
    o.Module(kSetpoint, 513, "SP1", {{{1, 1, 1, 25, 24, 21}, "Source"}, {{1, 1, 1, 21}, "Enable"}}, {kVolts, 0}, setups,
             {kStatus, kSetpointTrigger});
    o.Register(kStatus, 21, kSetpoint, "SP1 Status");
    o.Register(kSetpointTrigger, 26, kSetpoint, "SP1 Trigger");

    // Takes the status of the set point as its source, so a result here needs the set point to be
    // evaluated first.
    o.Module(kGate, 521, "AO1", {{{1, 1, 1, 21}, "Source"}, {{1, 1, 1, 26}, "Latch Reset"}}, {kStatus, 0},
             {kGate + 1, kGate + 2, kGate + 3}, {kGateResult, kGateResult + 1, kGateResult + 2, kGateResult + 3});
    o.Register(kGate + 1, 22, kGate, "AO1 Mode", "\"Logical OR\"");
    o.Register(kGate + 2, 22, kGate, "AO1 EvLog Mode", "\"Log Off\"");
    o.Register(kGate + 3, 22, kGate, "AO1 Update Mode", "\"Instantaneous\"");
    o.Register(kGateResult, 21, kGate, "AO1 Result");
    o.Register(kGateResult + 1, 26, kGate, "AO1 Trigger");
    o.Register(kGateResult + 2, 21, kGate, "AO1 Inverse Result");
    o.Register(kGateResult + 3, 21, kGate, "AO1 Previous Latch Result");

    // The source block takes two inputs, so the five handles are volts and accumulator, then
    // Enable, Record and Rearm. Record is linked to the trigger of the timer.
    o.Module(kRecorder, 537, "DR1",
             {{{2, 2, 1, 25, 24, 21}, "Source"},
              {{1, 1, 1, 21}, "Enable"},
              {{1, 1, 1, 26}, "Record"},
              {{1, 1, 1, 26}, "Rearm"}},
             {kVolts, kAccumulator, 0, kTimerTrigger, 0}, {kDepth},
             {kDataLog, kRecorder + 3, kRecorder + 4, kRecordComplete});
    o.Bounded(kDepth, kRecorder, "DR1 Depth", "10", 1, 2000);
    // Inserted directly because a log register has a type of its own, while Register makes a plain
    // RegisterObj.
    o.list->Insert(kDataLog, new LogRegisterObj(kDataLog, 30, kRecorder, "DR1 Data Log"));
    o.Register(kRecorder + 3, 21, kRecorder, "DR1 Log State");
    o.Register(kRecorder + 4, 25, kRecorder, "DR1 Records Left");
    o.Register(kRecordComplete, 26, kRecorder, "DR1 Record Complete");

    o.Module(kTimer, 518, "PT1", {{{1, 1, 1, 21}, "Enable"}, {{1, 1, 1, 26}, "Sync"}}, {0, 0}, {kPeriod, kSyncMode},
             {kTimerTrigger});
    // A period of 2 with ticks of one second gives a trigger on every second tick.
    o.Bounded(kPeriod, kTimer, "PT1 Period", "2", 1, 1e9);
    o.Register(kSyncMode, 22, kTimer, "PT1 Sync Mode", "\"No Trig on Sync\"");
    o.Register(kTimerTrigger, 26, kTimer, "PT1 Trigger");

    o.Module(kDiagnostics, 525, "DIA1", {}, {}, {}, {kCalculations, kDeviceId});
    o.Register(kCalculations, 25, kDiagnostics, "DIA1 NumCalcSecDevice");
    o.Register(kDeviceId, 25, kDiagnostics, "DIA1 DeviceID");

    o.Module(kEventModule, 600, "EVM1", {}, {}, {kEventDepth}, {kEventLog});
    o.Bounded(kEventDepth, kEventModule, "EVM1 Depth", "50", 1, 1000);
    o.list->Insert(kEventLog, new EventLogRegisterObj(kEventLog, 31, kEventModule, "EVM1 Event Log"));
    // A member of a local object is not moved implicitly, and a unique_ptr cannot be copied, so
    // the move has to be spelled out.
    return std::move(o.list);
}

std::string FileText(const std::string& path)
{
    // Opened in binary mode so that the bytes arrive unchanged. A file that cannot be opened gives
    // an empty text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The host side: the scripted device answers every Modbus request of the plug-in.
struct Host
{
    // The host call takes a plain function and a context pointer, so this is static and gets its
    // Host back from the context.
    static void Callback(void* context, const uint8_t* packet, uint32_t length, uint8_t* reply, uint32_t* replyLength)
    {
        auto* host = static_cast<Host*>(context);
        const DL_Info request = hostpackets::ReadInfo(hostpackets::Bytes(packet, packet + length));
        const plughost::Bytes pdu(request.Payload(), request.Payload() + request.PayloadLength);
        DL_Info info;
        info.Status = 0;
        const plughost::Bytes answer = host->device.Answer(pdu);
        info.SetPayload(answer.data(), uint32_t(answer.size()));
        const hostpackets::Bytes bytes = hostpackets::HeaderBytes(info);
        // The length comes in as the capacity of the buffer and goes out as the size of the reply.
        // When there is no buffer or too little room, a length of 0 is returned and nothing is
        // copied.
        if (reply == nullptr || bytes.size() > *replyLength) {
            *replyLength = 0;
            return;
        }
        std::copy(bytes.begin(), bytes.end(), reply);
        *replyLength = uint32_t(bytes.size());
    }

    plughost::ScriptedModbusDevice device;
};

struct Call
{
    uint32_t handle;
    uint32_t method;
    PICType* argument; // null: a void argument
};

// One host call of the statements; the results, or null when the call failed.
class Client
{
public:
    // Packs the calls into one program, sends it through ProcessHostRequest and unpacks the reply.
    // Results stand in the order of the calls. If the host call itself fails, null is returned
    // without a test failure, so the caller has to assert on it and can add the system log; later
    // problems are reported here.
    PICTypeContainer* Run(const std::vector<Call>& calls)
    {
        std::vector<hostpackets::Invocation> invocations;
        for (const Call& call : calls) {
            invocations.push_back({call.handle, call.method, call.argument});
        }
        const hostpackets::Bytes encoded = hostpackets::EncodeProgram(invocations);
        const hostpackets::Bytes request = hostpackets::HeaderBytes(hostpackets::RequestInfo(
            hostpackets::VsinBytes(hostpackets::ProgramBody(0x05, encoded)), kTestModbus, kDevice));
        std::vector<uint8_t> response(65536);
        // Passed in as the capacity of the response buffer and overwritten with the length
        // actually used, which the next step relies on.
        uint32_t size = uint32_t(response.size());
        if (!ProcessHostRequest(&host, request.data(), int32_t(request.size()), response.data(), &size,
                                &Host::Callback)) {
            return nullptr;
        }
        const DL_Info reply = hostpackets::ReadInfo(hostpackets::Bytes(response.begin(), response.begin() + size));
        IRefPtr<VSINMessage> message = hostpackets::ReadReply(reply);
        const PIC_Message& pic = *message->Body()->GetPIC_Message();
        if (pic.GetStatus() != PIC_MessageImpl::Good) {
            ADD_FAILURE() << "program status " << int(pic.GetStatus());
            return nullptr;
        }
        RegisteredMemoryBlob* arena = nullptr;
        auto* results = dynamic_cast<PICTypeContainer*>(hostpackets::DecodeResults(pic, arena));
        // The decoded results lie in the arena. Keeping it until the client is destroyed lets a
        // test go on using the results of earlier calls, and storing it before the check below
        // releases it on failure too.
        arenas_.emplace_back(arena);
        // The tests pick results by position, so fewer or more than one per call would be read
        // wrongly.
        if (results == nullptr || results->Count() != calls.size()) {
            ADD_FAILURE() << "results for " << calls.size() << " calls: " << (results ? results->Count() : 0);
            return nullptr;
        }
        return results;
    }
    // A value made in the client's own blob.
    PICType* Number(double v) { return new (&blob_) Float64Type(&blob_, v); }
    PICType* Text(const char* text) { return MakeStringValue(&blob_, text); }
    // The argument for reading a log register, as opposed to the void argument of the other reads.
    PICType* Range() { return new (&blob_) RangeType(0, 100, &blob_); }

    Host host;

private:
    RegisteredMemoryBlob blob_;
    std::vector<std::unique_ptr<RegisteredMemoryBlob>> arenas_;
};

// The system log's texts, where a failed host call says why.
std::string SystemLogText()
{
    std::string text;
    _RecordsetPtr rows = NOM::Instance()->OpenRecordset("SELECT Description FROM Event ORDER BY ID");
    while (!rows->GetEndOfFile()) {
        const _bstr_t description(rows->GetFields()->GetItem(0L)->GetValue());
        text += std::string(static_cast<const char*>(description), description.length()) + "\n";
        // The loop ends at the end of the recordset, so leaving this step out would repeat the
        // first row forever.
        rows->MoveNext();
    }
    return text;
}

double Number(PICType* value)
{
    // The cast also yields null for a null pointer or an exception value. The result is then
    // -1e300, which no expectation here uses, so the comparison fails instead of the test
    // crashing.
    const auto* number = dynamic_cast<const NumericType*>(value);
    return number != nullptr ? number->AsDouble() : -1e300;
}

bool NotAvailable(PICType* value)
{
    const auto* e = dynamic_cast<const ExceptionType*>(value);
    // Code 5 is the one these tests take as "not available"; exceptions with other codes, such as
    // the refusals with code 3, do not count.
    return e != nullptr && e->Code()->AsUnsigned() == 5;
}

// "" for BooleanType true, else "code <c>: <text>".
std::string Answer(PICType* value)
{
    if (const auto* b = dynamic_cast<const BooleanType*>(value)) {
        return b->AsUnsigned() != 0 ? "" : "false";
    }
    if (const auto* e = dynamic_cast<const ExceptionType*>(value)) {
        QOString text;
        if (e->Message() != nullptr) {
            e->Message()->ToString(text, 0, -1, true);
        }
        return "code " + std::to_string(e->Code()->AsUnsigned()) + ": " + text.Data();
    }
    // Anything that is neither a Boolean nor an exception, including null.
    return "?";
}

std::vector<LogRecordType*> Records(PICType* value)
{
    // Stays empty when the value is no array, for example an exception. The pointers lead into the
    // results of the client and hold as long as those do.
    std::vector<LogRecordType*> records;
    if (auto* array = dynamic_cast<PICStrucArrayBase*>(value)) {
        array->ForEach([&](PICType* r) { records.push_back(static_cast<LogRecordType*>(r)); });
    }
    return records;
}

// Cause texts of the event records.
std::vector<std::string> Causes(PICType* value)
{
    std::vector<std::string> causes;
    for (LogRecordType* record : Records(value)) {
        auto* event = dynamic_cast<EventType*>(record->Values()->At(0));
        QOString text;
        if (event != nullptr) {
            event->Fourth()->ToString(text, 0, -1, true);
        }
        // A record without an event adds an empty text, so positions still correspond to those of
        // the records.
        causes.push_back(text.Data());
    }
    return causes;
}

class CalcEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        const std::string seed = FileText(std::string(QEL_SCHEMA_DIR) + "/sqlite/systemlog.sql") + kDeviceRows;
        // The child process must not build a fixture: that would give it a new installation
        // without the setups the first process saved.
        if (std::getenv(kChildVariable) == nullptr) {
            fixture_ = std::make_unique<testing::NetworkFixture>(testing::DatabaseBackend::SQLite,
                                                                 QEL_METERBRIDGE_FIXTURES, seed);
            namespace fs = std::filesystem;
            // The path follows from the Package and the Version in kDeviceRows.
            const fs::path folder = fs::path(fixture_->Installation().Directory()) / "translators" / "Calc" / "1";
            fs::create_directories(folder);
            fs::create_directories(fs::path(fixture_->Installation().Directory()) / "bin");
            std::ofstream tree(folder / "calc_meter.dat", std::ios::binary);
            // The stream is closed at the end of this block, so the complete tree is on disk
            // before the first host call loads the device.
            SaveObjectTree(*DeviceObjects(), tree);
            std::ofstream(folder / "calc_meter_map.xml", std::ios::binary) << kMap;
        }
        SetDllName("libmeterbridge_testfamily.so");
        RegisterDeviceFamilies();
        RegisterTestFamily();
        RegisterCalculationModules();
        // The list starts at index 0 for register 400001, so index 99 is 400100, the address of
        // the volts in the map.
        client_.host.device.holdingRegisters[99] = 120;
    }
    void TearDown() override
    {
        // Stopped from the top down: first the threads that evaluate, then the saves, then the
        // network objects, and last the installation they work on. Removing the fixture earlier
        // would take files and database away from running threads. In the child it is null, and
        // the reset does nothing.
        CalculationEngine::StopPool();
        XLKYR::StopBackgroundSaves();
        NOM::ResetForTests();
        fixture_.reset();
    }

    // One tick of the pool's thread.
    void Tick()
    {
        auto thread = CalculationEngine::Threads().at(0);
        // Read before the clock moves; taken afterwards, it might already include the new tick,
        // and the wait would run out.
        const uint32_t before = thread->CompletedTicks();
        // One second of manual time. The wait below runs in real time, because the pool's thread
        // needs a moment to finish the tick.
        clock_.Advance(1000);
        ASSERT_TRUE(testing::WaitUntil([&] { return thread->CompletedTicks() > before; }));
    }

    // Runs this program again for the restored device; its exit code, or -1.
    int RunRestoredProcess()
    {
        // The link leads to the running program itself, so the child is the same build wherever it
        // was started from.
        std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
        // Has to be kept in step with the name of the second test.
        std::string filter = "--gtest_filter=CalcEndToEnd.ASecondProcessRestoresTheSetups";
        // posix_spawn wants writable strings and a null at the end, hence the named string
        // objects, which outlive the call.
        char* argv[] = {program.data(), filter.data(), nullptr};
        setenv(kChildVariable, "1", 1);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ);
        // Removed at once, so that this process is not taken for the child by later tests.
        unsetenv(kChildVariable);
        if (spawned != 0) {
            return -1;
        }
        int status = 0;
        // Asks without blocking, so that a child that hangs can be given up after 60 seconds.
        const bool ended = testing::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                              std::chrono::milliseconds(60000));
        if (!ended) {
            kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise remain as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        // An end by a signal has no exit code and counts as a failure.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testing::ManualClock clock_;
    std::unique_ptr<testing::NetworkFixture> fixture_;
    Client client_;
};

TEST_F(CalcEndToEnd, ModulesRunOnTheTicksAndAnswerTheHost)
{
    if (std::getenv(kChildVariable) != nullptr) {
        GTEST_SKIP() << "the restored process runs its own test";
    }
    // Restricts the reported processors to one while the pool starts, which gives a single thread.
    // Tick and the checks below use thread 0, so a larger pool would break them. The 0 afterwards
    // lifts the restriction.
    Win32Platform::SetProcessAffinityMaskForTesting(1);
    CalculationEngine::StartPool("CalcMeter");
    Win32Platform::SetProcessAffinityMaskForTesting(0);
    ASSERT_EQ(CalculationEngine::PoolSize(), 1u);
    auto thread = CalculationEngine::Threads().at(0);
    // The thread completes a first tick on starting; waiting for it keeps that tick from being
    // counted as the result of a later clock step.
    ASSERT_TRUE(testing::WaitUntil([&] { return thread->CompletedTicks() >= 1; }));

    // The first call prepares the device: the modules are built and registered.
    PICTypeContainer* first = client_.Run({{kVolts, 21, nullptr}, {kStatus, 21, nullptr}});
    ASSERT_NE(first, nullptr) << SystemLogText();
    EXPECT_EQ(Number(first->At(0)), 120.0);
    ASSERT_TRUE(thread->ServesDevice(kDevice));
    // After five ticks the volts are known, yet the status still has no value, because the modules
    // are not evaluated during this time.
    for (int i = 0; i < 5; ++i) {
        Tick();
    }
    PICTypeContainer* warm = client_.Run({{kStatus, 21, nullptr}, {kCalculations, 21, nullptr}});
    ASSERT_NE(warm, nullptr);
    EXPECT_TRUE(NotAvailable(warm->At(0))) << "not evaluated during the warm-up";

    // Client writes: three pulses, the external number, two setups and a refused one.
    PICTypeContainer* writes = client_.Run({{kPulse, 22, client_.Number(1)},
                                            {kPulse, 22, client_.Number(1)},
                                            {kPulse, 22, client_.Number(1)},
                                            {kNumeric, 22, client_.Number(42.5)},
                                            {kHighLimit, 22, client_.Number(110)},
                                            {kHighLimit, 22, client_.Number(7.5e10)},
                                            {kMultiplier, 22, client_.Number(2)},
                                            {kCountMode, 22, client_.Text("Sideways")}});
    ASSERT_NE(writes, nullptr);
    ASSERT_EQ(writes->Count(), 8u);
    // Items 5 and 7 are the refused ones. Item 6 comes after a refusal and is still accepted, so
    // one refused write does not stop the rest of the call.
    for (int32_t i : {0, 1, 2, 3, 4, 6}) {
        EXPECT_EQ(Answer(writes->At(i)), "") << i;
    }
    EXPECT_EQ(Answer(writes->At(5)), "code 3: SP1 High Limit value 75000000000.00 is invalid. The values must be in "
                                     "the range from -1000000000.00 to 1000000000.00.");
    EXPECT_EQ(Answer(writes->At(7)), "code 3: Invalid string value for enumerated register");

    for (int i = 0; i < 4; ++i) {
        Tick();
    }
    PICTypeContainer* after = client_.Run({{kStatus, 21, nullptr},
                                           {kGateResult, 21, nullptr},
                                           {kAccumulator, 21, nullptr},
                                           {kCalculations, 21, nullptr},
                                           {kDeviceId, 21, nullptr},
                                           {kNumeric, 21, nullptr},
                                           {kHighLimit, 21, nullptr},
                                           {kRecordComplete, 21, nullptr},
                                           {kDataLog, 21, client_.Range()},
                                           {kEventLog, 21, client_.Range()}});
    ASSERT_NE(after, nullptr);
    ASSERT_EQ(after->Count(), 10u);
    EXPECT_EQ(Number(after->At(0)), 1.0) << "120 V is above the high limit";
    EXPECT_EQ(Number(after->At(1)), 1.0) << "the OR of the status";
    // The multiplier was written after the pulses in the same call and still applies to all three:
    // 3 times 2 is 6.
    EXPECT_EQ(Number(after->At(2)), 6.0) << "three pulses times the multiplier 2";
    EXPECT_EQ(Number(after->At(3)), 3.0) << "the diagnostics show the previous evaluation's count";
    EXPECT_EQ(Number(after->At(4)), double(kDevice));
    EXPECT_EQ(Number(after->At(5)), 42.5);
    EXPECT_EQ(Number(after->At(6)), 110.0);
    // Every trigger of the 2 s period recorded once.
    const std::vector<LogRecordType*> data = Records(after->At(8));
    // How many triggers fall into the ticks depends on the phase of the timer, so the number is
    // left open and compared with the count of completed records instead.
    EXPECT_GE(data.size(), 1u);
    EXPECT_EQ(Number(after->At(7)), double(data.size()));
    for (LogRecordType* record : data) {
        ASSERT_EQ(record->Values()->Count(), 2u);
        EXPECT_EQ(Number(record->Values()->At(0)), 120.0);
        // A record from before the client's writes could not show 6, so this also proves that none
        // was taken earlier.
        EXPECT_EQ(Number(record->Values()->At(1)), 6.0);
    }
    const std::vector<std::string> causes = Causes(after->At(9));
    // The two are the high limit and the multiplier. The refused setups and the writes to the
    // external modules are not logged under this cause.
    EXPECT_EQ(std::count(causes.begin(), causes.end(), "Changed Setup"), 2) << ::testing::PrintToString(causes);

    // Everything queued is saved before the next process starts.
    XLKYR::StopBackgroundSaves();
    // Runs while the fixture still exists, as the child reads the files saved there. An exit code
    // of 0 means that its checks passed.
    EXPECT_EQ(RunRestoredProcess(), 0);
}

TEST_F(CalcEndToEnd, ASecondProcessRestoresTheSetups)
{
    // In a normal run this test is skipped; it has meaning only in the process started by the test
    // above.
    if (std::getenv(kChildVariable) == nullptr) {
        GTEST_SKIP() << "run by the first process";
    }
    // No pool is started here and no tick runs, so the values below come from the restored cache
    // and not from an evaluation.
    PICTypeContainer* restored = client_.Run({{kHighLimit, 21, nullptr},
                                              {kMultiplier, 21, nullptr},
                                              {kAccumulator, 21, nullptr},
                                              {kNumeric, 21, nullptr},
                                              {kEventLog, 21, client_.Range()}});
    ASSERT_NE(restored, nullptr) << SystemLogText();
    ASSERT_EQ(restored->Count(), 5u);
    // The tree itself gives 100 for the high limit, 1 for the multiplier and 0 for the external
    // number, so 110, 2 and 42.5 can come only from what was saved.
    EXPECT_EQ(Number(restored->At(0)), 110.0);
    EXPECT_EQ(Number(restored->At(1)), 2.0);
    EXPECT_EQ(Number(restored->At(2)), 6.0);
    EXPECT_EQ(Number(restored->At(3)), 42.5);
    const std::vector<std::string> causes = Causes(restored->At(4));
    EXPECT_EQ(std::count(causes.begin(), causes.end(), "Changed Setup"), 2) << "a restore is no client write";
}

} // namespace
