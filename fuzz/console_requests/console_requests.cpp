// What a debug console asks once its buffer decodes, served as a courier serves it:
// through the spy server and the report server to the registered groups (the client's
// options, the object subsystem's, a group with a number, a switch and an information
// item) and tables (the threads, the node tables); and statements on the diagnostics
// module's query register: queries, descriptions, fetches, results and closes. Every
// answer is a response the console reads, and no statement stays open past its input.
//
// Input: [mode u8]. Even: the rest is one debug-log buffer from the console; a new
// file's name is the console's own (the report server keeps it to the debug folder of
// the fixture's installation), a new socket goes to a port of this process that
// refuses. Odd: statements [method u8][kind u8][length u8][length bytes] on the query
// register (with the method's top bit on a cache register, bit 6 picking which); kind
// 0 VoidType, 1 a statement handle (the nth opened, or the number), 2 (VoidType,
// text) as a query takes it, 3 (handle, VoidType), 4 the bytes through the value
// reader.
#include <suite.h>
#include <winsock2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CoordinatorFakes.h"
#include "OwnTreeFixture.h"
#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/ValueReader.h"
#include "qodl/DbgBaseMsg.h"
#include "qodl/QODiagnostic.h"
#include "qodl/SpyServer.h"
#include "qodl/qodl.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/diag/DBRegister.h"
#include "recordpump/diag/DiagTables.h"
#include "recordpump/diag/DiagnosticsHooks.h"
#include "recordpump/node/HypKyr.h"
#include "recordpump/node/KyrSubsystem.h"
#include "testing/NetworkFixture.h"

namespace
{

constexpr uint32_t kModule = 0x300;
constexpr uint32_t kQuery = 0x301;
// The insert cache's two numeric registers, which the module has beside its query register.
constexpr uint32_t kCapacity = 0x302;
constexpr uint32_t kEfficiency = 0x303;
constexpr uint32_t Methods[] = {593, 591, 595, 589, 588, 586, 587, 594, 585, 592, 590, 21, 20, 22};

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_console_requests: %s\n", what);
        std::abort();
    }
}

QODiagnosticExt*& HarnessGroup()
{
    static QODiagnosticExt* group = nullptr;
    return group;
}

bool HarnessCommand(DiagCommand& command)
{
    return HarnessGroup()->Execute(command);
}

// A port of this process that nobody listens on: a socket request connects and is refused.
uint16_t RefusingPort()
{
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "no port");
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    // Kept bound and never listening for the whole run.
    return ntohs(address.sin_port);
}

// The library started once with its groups and tables, the query register in a tree of
// its own and a courier's handler.
struct Console
{
    Console()
    {
        RegisterSuiteComponents();
        network = std::make_unique<testing::NetworkFixture>(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES);
        qodl_init_local("fuzz_console_requests", false, "", false);
        InstallDiagnosticsHooks();
        RegisterClientDiagnostics("");
        StartKyrSubsystemDiagnostics("");
        RH_DiagMod::CreateDiagTables();
        auto* group = new QODiagnosticExt("fuzz", &HarnessCommand);
        group->AddOption("number", std::make_shared<IntegerDiagnosticOption>("a number", 7));
        group->AddOption("switch", std::make_shared<BooleanDiagnosticOption>("a switch"));
        group->AddOption("info", std::make_shared<GetInfoOption>("an item", [](std::ostream& os, const QOString& a) {
                             os << "asked " << a.View();
                         }));
        HarnessGroup() = group;
        for (const char* node : {"METER-20", "METER-22"}) {
            managers.push_back(testing::QuietNodeManager::For(node));
        }
        port = RefusingPort();
        handler = std::make_unique<QODL::SpyReportHandler>(SRR::LookupTask(QOString("SpyServer")));

        auto* module = new ModuleObj(kModule, ClassId::FirstModule, 0x200, "module");
        module->outputs = std::make_unique<std::vector<uint32_t>>();
        tree.AddEntry(module);
        tree.AddEntry(new RegisterObj(kQuery, ClassId::Register, kModule, "Diagnostic Schema"));
        tree.Adopt(new RH_DiagMod::DBRegister(KYRPtr<RegisterObj*>(kQuery, tree.List())));
        tree.AddEntry(new RegisterObj(kCapacity, ClassId::Register, kModule, "SQL Cache Capacity", QOString("0")));
        tree.Adopt(
            new RH_DiagMod::SQLCacheCapacity(KYRPtr<RegisterObj*>(kCapacity, tree.List()), HYP_KYR::kWriteLevel));
        tree.AddEntry(new RegisterObj(kEfficiency, ClassId::Register, kModule, "SQL Cache Efficiency", QOString("0")));
        tree.Adopt(
            new RH_DiagMod::SQLCacheEfficiency(KYRPtr<RegisterObj*>(kEfficiency, tree.List()), HYP_KYR::kWriteLevel));
    }

    std::unique_ptr<testing::NetworkFixture> network;
    std::vector<NodeManager::Reference> managers;
    uint16_t port = 0;
    std::unique_ptr<QODL::SpyReportHandler> handler;
    OwnTreeFixture tree;
};

Console& TheConsole()
{
    static Console* const console = [] {
        auto* made = new Console;
        // The library's threads end before the process's statics go.
        std::atexit([] { qodl_shutdown(); });
        return made;
    }();
    return *console;
}

// A new socket goes to this computer's refusing port: the console's host may be anywhere.
std::vector<uint8_t> Confined(const uint8_t* data, size_t size, uint16_t port)
{
    const QODL::ConsoleDecode decoded = QODL::DecodeConsoleMessage(data, size);
    const QODL::ConsoleRequest& r = decoded.request;
    if (decoded.outcome == QODL::ConsoleDecode::Request && r.kind == QODL::NewSocketRqst) {
        const QODL::NewSocketRqstMsg message(r.action, QOString("127.0.0.1"), port);
        return {message.Bytes(), message.Bytes() + message.Length()};
    }
    return {data, data + size};
}

void Serve(Console& console, const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> request = Confined(data, size, console.port);
    std::vector<uint8_t> answer;
    try {
        answer = console.handler->handleRequest(request.data(), request.size());
    } catch (const QOXmsg&) {
        Check(false, "a forwarding failure");
    }
    const std::unique_ptr<QODL::DbgBaseMsg> parsed = QODL::DbgBaseMsg::Parse(answer.data(), answer.size());
    Check(parsed != nullptr, "an answer the console cannot read");
    const uint8_t kind = parsed->Kind();
    Check(kind == QODL::NullResp || kind == QODL::ErrorResp || kind == QODL::CommandResp ||
              kind == QODL::BufferPtrResp || kind == QODL::RegStatResp || kind == QODL::WhoRqst ||
              kind == QODL::CommandResp,
          "an answer of a request's kind");
}

uint32_t U32(const uint8_t* p, size_t n)
{
    uint32_t value = 0;
    std::memcpy(&value, p, n < 4 ? n : 4);
    return value;
}

void Statements(const uint8_t* data, size_t size)
{
    std::vector<uint32_t> opened;
    size_t at = 0;
    int count = 0;
    while (at + 3 <= size && count < 32) {
        const uint32_t method = Methods[(data[at] & 0x3F) % std::size(Methods)];
        const uint32_t target = (data[at] & 0x80) == 0 ? kQuery : (data[at] & 0x40) == 0 ? kCapacity : kEfficiency;
        const uint8_t kind = data[at + 1];
        size_t length = data[at + 2];
        at += 3;
        length = length < size - at ? length : size - at;
        const uint8_t* bytes = data + at;
        at += length;
        ++count;
        RegisteredMemoryBlob blob;
        std::unique_ptr<RegisteredMemoryBlob> decoded;
        const auto handle = [&]() -> uint32_t {
            const uint32_t value = U32(bytes, length);
            return value < 16 && value < opened.size() ? opened[value] : value;
        };
        const PICType* argument = nullptr;
        switch (kind % 5) {
        case 1:
            argument = new (&blob) UnsignedType(handle(), &blob);
            break;
        case 2: {
            auto* list = new (&blob) PICTypeList(&blob);
            list->Append(new (&blob) VoidType(&blob));
            list->Append(MakeStringValue(&blob, QOString(reinterpret_cast<const char*>(bytes), length)));
            argument = list;
            break;
        }
        case 3: {
            auto* list = new (&blob) PICTypeList(&blob);
            list->Append(new (&blob) UnsignedType(handle(), &blob));
            list->Append(new (&blob) VoidType(&blob));
            argument = list;
            break;
        }
        case 4: {
            RegisteredMemoryBlob* arena = nullptr;
            try {
                argument = DecodeValue(bytes, static_cast<uint32_t>(length), arena);
                decoded.reset(arena);
            } catch (PICErrors) {
            } catch (const PICType::Exceptions&) {
            }
            break;
        }
        default:
            argument = new (&blob) VoidType(&blob);
            break;
        }
        if (argument == nullptr) {
            continue;
        }
        try {
            HYP_KYR::AskObjectDue(target, method, *argument);
            const PICType& result = HYP_KYR::InvokeOnObject(target, method, *argument);
            if (const auto* made = dynamic_cast<const UnsignedType*>(&result); made != nullptr && method == 593) {
                opened.push_back(static_cast<uint32_t>(made->Raw()));
            }
        } catch (const HYP_KYR::ProgramFailure&) {
        }
        Check(RH_DiagMod::DBRegister::OpenStatements() <= RH_DiagMod::DBRegister::kMaxStatements,
              "more statements than the register keeps");
    }
    RH_DiagMod::DBRegister::CloseAll();
    Check(RH_DiagMod::DBRegister::OpenStatements() == 0, "a statement outlives the close");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        // The library and its groups are made inside an input that asks something.
        return 0;
    }
    Console& console = TheConsole();
    if ((data[0] & 1) == 0) {
        Serve(console, data + 1, size - 1);
    } else {
        Statements(data + 1, size - 1);
    }
    return 0;
}
