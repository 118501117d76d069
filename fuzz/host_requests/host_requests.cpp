// Host requests through the plug-in's exported Process, as a host calls it, against a
// configuration database and a translator folder of the demo families, with a Modbus
// device behind the host callback whose answers come from the input. The input is
// sections split at "\n@@\n":
//   0  control bytes: translator, device, flags, request count, then a request each:
//      its body kind, its statement count and three bytes a statement (handle, method,
//      argument)
//   1  the device's row: TreeFile, MapFile, Package and Version split at tabs
//   2  the tree file, 3 the map file, 4 and 5 their extension files
//   6  a whole node message, sent instead of the built one
//   7  the host's steps, a byte a device request (answer, host status, silence, ...)
//   8  the device's answers: a byte picks each, the words follow
// Flags: 1 row, 2-16 the files of sections 2-5, 32 the clock set due before every
// request, 64 the raw message, 128 a reply buffer too small for most replies.
// Process returns true or false; every failure is a system-log row, never a crash, and
// a true call's reply is a host packet of the buffer's size at most. Every input starts
// from the demo files and devices the translators have never seen.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <com.h>
#include <suite.h>

#include "PluginHost.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "messaging/nmm_included.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/maps/FileManager.h"
#include "meterbridge/xl/Cache.h"
#include "meterbridge/xl/ModbusDeviceState.h"
#include "meterbridge/xl/TranslatorTable.h"
#include "network/NOM.h"
#include "support/HostPackets.h"
#include "testing/ManualClock.h"
#include "testing/NetworkFixture.h"
#include "tools/utils/MemoryBlob.h"

extern "C" bool Init();
extern "C" bool Terminate();
extern "C" bool Process(void* context, const uint8_t* request, int32_t requestLength, uint8_t* response,
                        uint32_t* responseLength, HostCallback callback);

namespace
{

namespace fs = std::filesystem;
using plughost::Bytes;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_host_requests: %s\n", what);
        std::abort();
    }
}

// The demo package's device (21), its twin (24), the one the network hides (22), the
// one whose name is no file name (23), an Alder (31) and a Birch (32) meter.
constexpr uint16_t kDevices[] = {21, 24, 22, 23, 31, 32};
constexpr uint16_t kTranslators[] = {7, 11, 10, 14, 8, 9, 12, 13, 20, 21, 22, 23, 24, 99};

// Handles of the demo, Alder and Birch trees and of none.
constexpr uint32_t kHandles[] = {0x2,       0x100,     0x110,     0x111,     0x112,     0x120,     0x121,     0x122,
                                 0x123,     0x124,     0x125,     0x126,     0x1000,    0x0680,    0x8100000, 0x8100001,
                                 0x8100003, 0x8500001, 0x0F40000, 0x8000001, 0x9F00001, 0xA800205, 0x0F40001, 0x8101001,
                                 0xA000001, 0xA000002, 0xA800001, 0x68B8,    0x7FFFFFFF};
constexpr uint32_t kMethods[] = {21,  22,  20,  40,  41,  45,  1,    2,    3,    128,  129,  131, 23,
                                 28,  30,  500, 520, 540, 541, 35,   1000, 1003, 1004, 80,   81,  1030,
                                 100, 101, 300, 583, 584, 560, 1031, 1020, 1503, 1500, 1501, 9999};

const char* const kDemoFiles[] = {"Demo/1/demo_meter.xml", "Demo/1/demo_meter_map.xml", "ext_Demo/1/demo_meter.xml",
                                  "ext_Demo/1/demo_meter_map.xml"};

std::string FileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Sections(const std::string& input)
{
    static const std::string kMark = "\n@@\n";
    std::vector<std::string> sections;
    size_t start = 0;
    for (;;) {
        const size_t at = input.find(kMark, start);
        if (at == std::string::npos) {
            sections.push_back(input.substr(start));
            break;
        }
        sections.push_back(input.substr(start, at - start));
        start = at + kMark.size();
    }
    sections.resize(std::max<size_t>(sections.size(), 9));
    return sections;
}

class Bytestream
{
public:
    explicit Bytestream(const std::string& text) : text_(text) {}
    uint8_t Next() { return at_ < text_.size() ? uint8_t(text_[at_++]) : 0; }
    bool Empty() const { return at_ >= text_.size(); }

private:
    const std::string& text_;
    size_t at_ = 0;
};

// The device's answers: the bank's, or taken from the input.
class InputAnswerer : public plughost::ModbusAnswerer
{
public:
    InputAnswerer(plughost::ScriptedModbusDevice& bank, const std::string& script) : bank_(bank), script_(script) {}

    Bytes Answer(const Bytes& request) override
    {
        if (script_.Empty() || request.empty()) {
            return bank_.Answer(request);
        }
        switch (script_.Next() % 5) {
        case 0:
            return bank_.Answer(request);
        case 1:
            return {uint8_t(request[0] | 0x80), script_.Next()};
        case 2: {
            Bytes cut = bank_.Answer(request);
            cut.resize(std::min<size_t>(cut.size(), script_.Next()));
            return cut;
        }
        case 3:
            return {};
        default: {
            const uint8_t count = script_.Next() % 126;
            Bytes out = {request[0]};
            if (request[0] == 20) {
                out.push_back(uint8_t(2 * count + 2));
                out.push_back(uint8_t(2 * count + 1));
                out.push_back(6);
            } else {
                out.push_back(uint8_t(2 * count));
            }
            for (uint8_t i = 0; i < count; ++i) {
                out.push_back(script_.Next());
                out.push_back(script_.Next());
            }
            return out;
        }
        }
    }

private:
    plughost::ScriptedModbusDevice& bank_;
    Bytestream script_;
};

void AddSteps(std::deque<plughost::ScriptStep>& steps, const std::string& text)
{
    using plughost::ScriptStep;
    static const uint32_t kStatuses[] = {1, 2, 3, 4, 7};
    for (char c : text) {
        const auto byte = uint8_t(c);
        switch (byte % 8) {
        case 4:
            steps.push_back(ScriptStep::Status(kStatuses[(byte >> 3) % 5]));
            break;
        case 5:
            steps.push_back(ScriptStep::Timeout());
            break;
        case 6:
            steps.push_back(ScriptStep::TooLong());
            break;
        case 7:
            steps.push_back(ScriptStep::ExceptionCode(byte >> 3));
            break;
        default:
            steps.push_back(ScriptStep::Normal());
            break;
        }
    }
}

PICType* Argument(uint8_t pick, uint32_t method, RegisteredMemoryBlob& blob)
{
    switch (pick % 6) {
    case 0:
        return nullptr;
    case 1:
        return new (&blob) UnsignedType(pick >> 3, &blob);
    case 2:
        return new (&blob) Float64Type(&blob, double(int(pick) - 128) / 4);
    case 3:
        return new (&blob) BooleanType(pick & 8, &blob);
    case 4:
        return MakeStringValue(&blob, (pick & 8) ? "Delta" : "4W-Wye");
    default:
        if (method == 21 || method == 583) {
            return new (&blob) RangeType(pick >> 4, (pick >> 4) + (pick & 7), &blob);
        }
        return new (&blob) UnsignedType(0x10000u * pick, &blob);
    }
}

Bytes Body(Bytestream& statements)
{
    const uint8_t kind = statements.Next();
    switch (kind % 6) {
    case 1:
        return hostpackets::VsinBytes(TimeMessageIncluded());
    case 2:
        return hostpackets::VsinBytes(TimeMessageIncludedFull(1704067350, 5));
    case 3:
        return hostpackets::VsinBytes(ChangePasswordMessage());
    default:
        break;
    }
    RegisteredMemoryBlob blob;
    std::vector<hostpackets::Invocation> calls;
    const uint8_t count = statements.Next() % 7;
    while (!statements.Empty() && calls.size() < count) {
        const uint32_t handle = kHandles[statements.Next() % std::size(kHandles)];
        const uint32_t method = kMethods[statements.Next() % std::size(kMethods)];
        calls.push_back({handle, method, Argument(statements.Next(), method, blob)});
    }
    const uint16_t actions = kind % 6 == 4 ? 0x0001 : 0x0005;
    return hostpackets::VsinBytes(hostpackets::ProgramBody(actions, hostpackets::EncodeProgram(calls)));
}

Bytes Request(uint16_t translator, uint16_t device, const Bytes& message)
{
    plughost::HostHeader header;
    header.address = 0x12;
    header.protocolId = 0x0909;
    header.translatorId = translator;
    header.flags = 0x40;
    header.deviceId = device;
    header.payload = message;
    return header.Write();
}

// The installation, the demo files and the device bank, made once.
struct Setup
{
    Setup()
        // The clock stands at 00:02:30, between the time-sync blackouts.
        : clock(testing::ManualClock::kDefaultStartTick, testing::ManualClock::kDefaultStartUtc + 150 * 10000000ull),
          fixture(testing::DatabaseBackend::SQLite, QEL_METERBRIDGE_FIXTURES, ExtraSql())
    {
        root = fs::path(fixture.Installation().Directory());
        fs::copy(QEL_DEMO_TRANSLATORS, root / "translators", fs::copy_options::recursive);
        fs::create_directories(root / "bin");
        for (const char* name : kDemoFiles) {
            demo.push_back(FileText(root / "translators" / name));
        }
        written = demo;
        SetDllName("libmeterbridge_testfamily.so");
        XLKYR::StopLogBufferSaves();
        XLKYR::DiscardLogBufferSavesForTesting();
        for (uint16_t r = 0; r < 4200; ++r) {
            bank.holdingRegisters[r] = uint16_t(r * 7 + 1);
        }
        for (uint16_t r = 7400; r < 9700; ++r) {
            bank.holdingRegisters[r] = uint16_t(r & 0xFF);
        }
        bank.inputRegisters = {{0, 1}, {1, 2}};
        pristine = bank.holdingRegisters;
    }

    static std::string ExtraSql()
    {
        std::string sql = FileText(fs::path(QEL_SCHEMA_DIR) / "sqlite" / "systemlog.sql");
        sql += "UPDATE Translator SET DLL='libmeterbridge_testfamily.so' WHERE ID IN (10, 11, 12);\n"
               "INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, "
               "UnsolicitedTickPeriod_ms, Package, Version) VALUES (41, 'ALDER', 11, 0, FALSE, 0, 'Alder', '1'), "
               "(42, 'BIRCH', 10, 0, FALSE, 0, 'Birch', '1');\n"
               "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, "
               "OnlineEventPriority, OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, "
               "OfflineAttemptNum, OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, TreeFile, MapFile) VALUES "
               "(31, 'ALDER-31', 41, 2, 1, '5', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, 'alder_meter.xml', "
               "'alder_meter_map.xml'), (32, 'BIRCH-32', 42, 2, 1, '6', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, "
               "'birch_meter.xml', 'birch_meter_map.xml');\n"
               "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (31, 1, 'ALDER-31', 'Alder'), "
               "(32, 1, 'BIRCH-32', 'Birch');\n";
        return sql;
    }

    // The demo files as the input has them, written only where they differ.
    void WriteFiles(const std::vector<std::string>& sections, uint8_t flags)
    {
        for (size_t i = 0; i < std::size(kDemoFiles); ++i) {
            const bool fromInput = (flags & (2u << i)) != 0;
            const std::string& wanted = fromInput ? sections[2 + i] : demo[i];
            const bool present = i < 3 || fromInput;
            const fs::path path = root / "translators" / kDemoFiles[i];
            if (!present) {
                if (written[i] != "\x01") {
                    fs::remove(path);
                    written[i] = "\x01";
                }
                continue;
            }
            if (written[i] != wanted) {
                std::ofstream(path, std::ios::binary | std::ios::trunc) << wanted;
                written[i] = wanted;
            }
        }
    }

    bool components = (CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(), true);
    testing::ManualClock clock;
    testing::NetworkFixture fixture;
    fs::path root;
    std::vector<std::string> demo;
    std::vector<std::string> written;
    plughost::ScriptedModbusDevice bank;
    std::map<uint16_t, uint16_t> pristine;
    bool rowChanged = false;
};

// The demo device's row (21, and the package of its type) as the input names it.
void SetRow(Setup& setup, const std::string& text)
{
    std::vector<QOString> fields;
    size_t start = 0;
    while (fields.size() < 4) {
        const size_t tab = text.find('\t', start);
        fields.emplace_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        start = tab == std::string::npos ? text.size() : tab + 1;
    }
    setup.rowChanged = true;
    // A database that takes no writes (its disk full) leaves the row as it was.
    try {
        NOM* nom = NOM::Instance();
        nom->OpenRecordset("UPDATE Device SET TreeFile=?, MapFile=? WHERE ID=21", {fields[0], fields[1]});
        nom->OpenRecordset("UPDATE DeviceType SET Package=?, Version=? WHERE ID=40", {fields[2], fields[3]});
    } catch (const _com_error&) {
    }
}

void RestoreRow(Setup& setup)
{
    if (!setup.rowChanged) {
        return;
    }
    try {
        setup.fixture.Execute("UPDATE Device SET TreeFile='demo_meter.xml', MapFile='demo_meter_map.xml' WHERE ID=21;"
                              "UPDATE DeviceType SET Package='Demo', Version='1' WHERE ID=40;");
        setup.rowChanged = false;
    } catch (const _com_error&) {
        // Put back with the next input's.
    }
}

void Forget()
{
    for (uint16_t device : kDevices) {
        LogBuffer::Instance()->ForgetDeviceForTesting(device);
        DeviceStateRegistry::ForgetForTesting(device);
        *GetDeviceTranslationData(device) = DeviceTranslationData();
    }
    FileManager::ResetForTesting();
    translatortable_testing::Reset();
}

bool Wrote(const std::vector<Bytes>& requests)
{
    return std::any_of(requests.begin(), requests.end(), [](const Bytes& pdu) {
        return !pdu.empty() && (pdu[0] == 5 || pdu[0] == 6 || pdu[0] == 15 || pdu[0] == 16);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    static plughost::PluginHost host(plughost::PluginHost::EntryPoints{&Init, &Terminate, &Process});
    // A host may call Init before every use and Terminate after; neither changes a thing.
    Check(host.Init(), "the plug-in did not attach");
    const std::vector<std::string> sections = Sections(std::string(reinterpret_cast<const char*>(data), size));
    Bytestream control(sections[0]);
    const uint8_t translatorPick = control.Next();
    const uint16_t translator = kTranslators[translatorPick % std::size(kTranslators)];
    const uint16_t device = kDevices[control.Next() % std::size(kDevices)];
    const uint8_t flags = control.Next();
    const int requests = 1 + control.Next() % 3;

    if ((flags & 0x01) != 0) {
        SetRow(setup, sections[1]);
    }
    setup.WriteFiles(sections, flags);
    InputAnswerer answerer(host.device, sections[8]);
    host.answerer = &answerer;
    host.device.holdingRegisters.swap(setup.bank.holdingRegisters);
    host.device.inputRegisters = setup.bank.inputRegisters;
    AddSteps(host.device.script, sections[7]);

    const uint32_t capacity = (flags & 0x80) != 0 ? 40 : 0x10000;
    for (int i = 0; i < requests; ++i) {
        if ((flags & 0x20) != 0) {
            if (ModbusDeviceState* state = DeviceStateRegistry::Find(device)) {
                state->lastTimeSync.store(1);
            }
        }
        const Bytes message = (flags & 0x40) != 0 ? Bytes(sections[6].begin(), sections[6].end()) : Body(control);
        const plughost::PluginHost::Result result = host.Process(Request(translator, device, message), capacity);
        if (result.ok) {
            Check(result.length <= capacity, "a reply longer than the buffer");
            Check(result.length == 0 || plughost::HostHeader::Read(result.response.data(), result.length).has_value(),
                  "a reply that is no host packet");
        }
    }

    host.answerer = nullptr;
    host.device.script.clear();
    host.packets.clear();
    host.capacities.clear();
    const bool wrote = Wrote(host.device.requests);
    host.device.requests.clear();
    host.device.holdingRegisters.swap(setup.bank.holdingRegisters);
    if (wrote) {
        setup.bank.holdingRegisters = setup.pristine;
    }
    RestoreRow(setup);
    Forget();
    Check(host.Terminate(), "the plug-in did not stay attached");
    return 0;
}
