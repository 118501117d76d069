// Programs of device reads sent through the plug-in host: the plug-in's libraries
// linked into the test program (so the test's clock reaches them), the request packets,
// and the decoding of the answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PluginHost.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "meterbridge/maps/FileManager.h"
#include "meterbridge/xl/TranslatorTable.h"
#include "meterbridge/xl/dli.h"
#include "network/NOM.h"
#include "support/HostPackets.h"
#include "testing/NetworkFixture.h"

namespace host_testing
{

inline std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Call
{
    uint32_t handle;
    uint32_t method;
    // A range argument when last is not 0.
    uint32_t first = 0;
    uint32_t last = 0;
};

// A configuration database made from the seed, with the package's demo files (version
// 1) in the installation's translator folder; the plug-in's process-wide tables of an
// earlier test's installation are forgotten.
inline std::unique_ptr<testing::NetworkFixture> DemoInstallation(const std::string& seed, const std::string& package,
                                                                 std::initializer_list<const char*> files)
{
    auto fixture = std::make_unique<testing::NetworkFixture>(testing::DatabaseBackend::SQLite, QEL_METERBRIDGE_FIXTURES,
                                                             seed);
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(fixture->Installation().Directory()) / "translators" / package / "1";
    fs::create_directories(folder);
    for (const char* file : files) {
        fs::copy_file(fs::path(QEL_DEMO_TRANSLATORS) / package / "1" / file, folder / file);
    }
    SetDllName("libmeterbridge.so");
    FileManager::ResetForTesting();
    translatortable_testing::Reset();
    NOM::ResetForTests();
    return fixture;
}

inline plughost::Bytes Request(const std::vector<Call>& calls, uint16_t translator, uint16_t device)
{
    RegisteredMemoryBlob blob;
    std::vector<hostpackets::Invocation> invocations;
    for (const Call& call : calls) {
        const PICType* argument = call.last == 0 ? nullptr : new (&blob) RangeType(call.first, call.last, &blob);
        invocations.push_back({call.handle, call.method, argument});
    }
    const plughost::Bytes encoded = hostpackets::EncodeProgram(invocations);
    plughost::HostHeader header;
    header.address = 0x12;
    header.protocolId = 0x0909;
    header.translatorId = translator;
    header.flags = 0x40;
    header.deviceId = device;
    header.payload = hostpackets::VsinBytes(hostpackets::ProgramBody(0x05, encoded));
    return header.Write();
}

inline std::vector<LogRecordType*> Records(PICType* value)
{
    std::vector<LogRecordType*> records;
    if (auto* array = dynamic_cast<PICStrucArrayBase*>(value)) {
        array->ForEach([&](PICType* r) { records.push_back(static_cast<LogRecordType*>(r)); });
    }
    return records;
}

// Times of the records of a method-21 answer, in order.
inline std::vector<double> Times(PICType* answer)
{
    std::vector<double> times;
    for (LogRecordType* record : Records(answer)) {
        times.push_back(record->TimeValue()->AsDouble());
    }
    return times;
}

// The system log's texts, where a failed host call says why.
inline std::string SystemLogText()
{
    std::string text;
    try {
        _RecordsetPtr rows = NOM::Instance()->OpenRecordset("SELECT Description FROM Event ORDER BY ID");
        while (!rows->GetEndOfFile()) {
            const _bstr_t description(rows->GetFields()->GetItem(0L)->GetValue());
            text += std::string(static_cast<const char*>(description), description.length()) + "\n";
            rows->MoveNext();
        }
    } catch (const _com_error& error) {
        text += std::string("(the system log cannot be read: ") + static_cast<const char*>(error.Description()) + ")";
    }
    return text;
}

inline bool LinkedInit()
{
    return true;
}

inline bool LinkedProcess(void* context, const uint8_t* request, int32_t length, uint8_t* response, uint32_t* size,
                          plughost::PluginHost::HostCallback callback)
{
    return ProcessHostRequest(context, request, length, response, size, callback);
}

// The results of a host call's program, or null when the call failed (a test failure
// that says why). The decoded values live in arenas.
inline PICTypeContainer* Results(const plughost::PluginHost::Result& result, size_t calls,
                                 std::vector<std::unique_ptr<RegisteredMemoryBlob>>& arenas)
{
    if (!result.ok) {
        ADD_FAILURE() << SystemLogText();
        return nullptr;
    }
    const std::optional<plughost::HostHeader> reply = plughost::HostHeader::Read(result.response.data(), result.length);
    if (!reply) {
        ADD_FAILURE() << "no reply header";
        return nullptr;
    }
    std::istringstream in(std::string(reply->payload.begin(), reply->payload.end()));
    VSINMessage message;
    message.ReadFrom(in);
    const PIC_Message pic = *message.Body()->GetPIC_Message();
    if (pic.GetStatus() != PIC_MessageImpl::Good) {
        ADD_FAILURE() << "program status " << int(pic.GetStatus()) << "\n" << SystemLogText();
        return nullptr;
    }
    RegisteredMemoryBlob* arena = nullptr;
    auto* values = dynamic_cast<PICTypeContainer*>(hostpackets::DecodeResults(pic, arena));
    arenas.emplace_back(arena);
    if (values == nullptr || values->Count() != calls) {
        ADD_FAILURE() << "results for " << calls << " calls";
        return nullptr;
    }
    return values;
}

} // namespace host_testing
