// Programs another node sends to the server's own node, through the router over a fake
// connection, the program manager's header-password check and the own tree with its
// first log acquisition module; before each program the installation's write password
// may change and be loaded again. A write that reaches the data-source register never
// leaves a credential item in its text; with writes closed, a program that carries no
// password changes nothing; the credential stripper strips its own result to itself.
//
// Input: [access u8] (with the fuzzed forms: [length u8][length bytes]), then
// [password form u8][user u8][length u8][length bytes], then statements as in
// own_object_fuzz: [selector u8][method u16 LE][kind u8][length u8][length bytes];
// kind 0 VoidType, 1 UnsignedType, 2 Char08Array of the bytes, 3 BooleanType.
#include <suite.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "NodesTestSupport.h"
#include "ProgramRequests.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "messaging/nmm_included.h"
#include "network/NOM.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/node/ConnectionString.h"
#include "recordpump/node/HypKyr.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "recordpump/node/progman.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"

namespace
{

using nodestest::FakePasser;
using nodestest::kLocalAddress;
using nodestest::kLocalNode;
using nodestest::kRemoteAddress;

constexpr uint32_t kManager = 327680;
constexpr uint32_t kLam = kManager + 256;
constexpr uint32_t kDataSource = kLam + 1;

// The module's own setups and the tree's root. Not its manager: every module made
// there would keep threads of its own for the rest of the run.
constexpr uint32_t Handles[] = {kDataSource, kLam + 2, kLam,     2,        kLam + 3,
                                kLam + 4,    kLam + 5, kLam + 6, kLam + 7, kLam + 8};

// The own node's write settings; the last two take their text from the input, sealed
// and as it stands.
const char* const Access[] = {
    "",
    "<ownNode writeUser=\"0\" writePassword=\"{{PASSWORD:ownNode:4711}}\"/>",
    "<ownNode writeUser=\"3\" writePassword=\"{{PASSWORD:ownNode:secret}}\"/>",
    "<ownNode writeUser=\"0\" writePassword=\"{{PASSWORD:ownNodeX:4711}}\"/>",
    "<ownNode writeUser=\"0\" writePassword=\"4711\"/>",
    "<ownNode writeUser=\"0\" writePassword=\"{{PASSWORD:ownNode:70000}}\"/>",
    nullptr,
    nullptr,
};
constexpr size_t kSealed = 6;
constexpr size_t kStored = 7;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_remote_writes: %s\n", what);
        std::abort();
    }
}

class Reader
{
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Has(size_t n) const { return size_ - at_ >= n; }
    size_t Taken() const { return at_; }
    uint8_t Byte() { return Has(1) ? data_[at_++] : 0; }
    std::string Text()
    {
        size_t n = Byte();
        n = n < size_ - at_ ? n : size_ - at_;
        std::string text(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The router over the fake connection, the fixture directory and installation, the own
// tree in a folder of its own and the program manager running; made once.
struct Server
{
    Server()
    {
        RegisterSuiteComponents();
        RegisterClientDiagnostics("");
        NOM::ResetForTests();
        scenario = std::make_unique<nodestest::Scenario>();
        NOM::Instance()->Refresh(true);
        folder = (std::filesystem::temp_directory_path() / "remote_writes.XXXXXX").string();
        Check(mkdtemp(folder.data()) != nullptr, "no tree folder");
        HYP_ProgramManager::Start(kLocalNode, 5000);
        InitializeKyrSubsystem(kLocalNode, QOString(folder.c_str()), "", "");
        manager = &HYP_ProgramManager::CreateInstance(kLocalNode);
        manager->Resume();
    }

    void SetAccess(const std::string& ownNode)
    {
        if (ownNode == current) {
            return;
        }
        testing::NetworkFixture& fixture = scenario->Fixture();
        std::string sealed;
        try {
            sealed = fixture.WithPasswords(ownNode);
        } catch (const _com_error&) {
            // A text the sealing refuses never reaches an installation: the setting stays.
            return;
        }
        current = ownNode;
        fixture.Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" + testing::TestInstallation::Escape(fixture.Database().ConnectionString()) +
            "\"/><passwordKey file=\"passwordkey\"/>" + sealed));
        HYP_ProgramManager::LoadWriteAccess();
        // As the manager took it: an installation that does not read leaves writes open.
        closed = HYP_ProgramManager::GrantedLevel("NO-SUCH-SENDER") == HYP_KYR::kReadLevel;
    }

    std::unique_ptr<nodestest::Scenario> scenario;
    std::string folder;
    HYP_ProgramManager* manager = nullptr;
    std::string current = "-";
    bool closed = false;
    uint32_t session = 1000;
};

Server& TheServer()
{
    static Server* const server = [] {
        auto* made = new Server;
        // The manager's thread ends before the process's statics go.
        std::atexit([] { HYP_ProgramManager::DestroyInstance(); });
        return made;
    }();
    return *server;
}

std::string OwnNodeSetting(Reader& in)
{
    const size_t choice = in.Byte() % std::size(Access);
    if (choice == kSealed || choice == kStored) {
        const std::string text = in.Text();
        const std::string escaped = testing::TestInstallation::Escape(text);
        return "<ownNode writeUser=\"0\" writePassword=\"" +
               (choice == kSealed ? "{{PASSWORD:ownNode:" + escaped + "}}" : escaped) + "\"/>";
    }
    return Access[choice];
}

VSIN_Password HeaderPassword(Reader& in, bool& announced)
{
    const uint8_t form = in.Byte();
    const std::string user = std::to_string(in.Byte());
    const std::string password = in.Text();
    announced = false;
    if ((form & 1) == 0) {
        return VSIN_Password();
    }
    try {
        VSIN_Password made((form & 2) != 0 ? user.c_str() : nullptr, password.c_str());
        announced = made.GetLength() != 0;
        return made;
    } catch (const QOXmsg&) {
        return VSIN_Password();
    }
}

std::vector<StatementCall> Statements(const uint8_t* data, size_t size, size_t at)
{
    std::vector<StatementCall> calls;
    while (at + 5 <= size && calls.size() < 16) {
        const uint32_t handle = Handles[data[at] % std::size(Handles)];
        const uint32_t method = data[at + 1] | (data[at + 2] << 8);
        const uint8_t kind = data[at + 3];
        size_t length = data[at + 4];
        at += 5;
        length = length < size - at ? length : size - at;
        const std::string bytes(reinterpret_cast<const char*>(data + at), length);
        at += length;
        if (method == 0) {
            // No program holds method 0: the encoding refuses it.
            continue;
        }
        StatementCall call{handle, method};
        switch (kind % 4) {
        case 1: {
            uint32_t value = 0;
            std::memcpy(&value, bytes.data(), length < 4 ? length : 4);
            call.argument = [value](RegisteredMemoryBlob* blob) -> PICType* {
                return new (blob) UnsignedType(value, blob);
            };
            break;
        }
        case 2:
            call.argument = [bytes](RegisteredMemoryBlob* blob) -> PICType* {
                return MakeStringValue(blob, QOString(bytes.data(), bytes.size()));
            };
            break;
        case 3: {
            const uint8_t on = length > 0 ? static_cast<uint8_t>(bytes[0]) : 0;
            call.argument = [on](RegisteredMemoryBlob* blob) -> PICType* { return new (blob) BooleanType(on, blob); };
            break;
        }
        default:
            break;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

std::string DataSourceText()
{
    TimedKyrObjListPtrWithSave tree = KyrSubsystemTree();
    const GuardedKYRObjListPtr list = tree.Lock();
    const auto* entry = dynamic_cast<const RegisterObj*>(list->Find(kDataSource));
    return entry != nullptr && entry->valueText ? std::string(entry->valueText->View()) : std::string();
}

// The register's text unquoted, as a reader of it gets it.
std::string Unquoted(const std::string& text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        // The server is made inside an input that sends something.
        return 0;
    }
    Server& server = TheServer();
    Reader in(data, size);
    server.SetAccess(OwnNodeSetting(in));
    bool announced = false;
    const VSIN_Password password = HeaderPassword(in, announced);
    const std::vector<StatementCall> calls = Statements(data, size, in.Taken());

    const std::string before = DataSourceText();
    FakePasser& fake = server.scenario->Fake();
    const size_t sent = fake.SentCount();
    // A program id of its own, so that only this program's reply ends the wait.
    const uint16_t pid = static_cast<uint16_t>(1 + ++server.session % 30000);
    const PIC_Message program = RequestProgram(
        pid, PIC_MessageImpl::Create | PIC_MessageImpl::Execute | PIC_MessageImpl::Destroy, 1, calls);
    fake.Inject(RequestMessage(kRemoteAddress, kLocalAddress, server.session, program, password));
    size_t seen = sent;
    Check(testing::WaitUntil([&] {
              for (; seen < fake.SentCount(); ++seen) {
                  const VSIN_Message reply = fake.SentMessage(seen);
                  if (reply.GetPIC_Message() != nullptr && reply.GetPIC_Message()->GetPID() == pid) {
                      return true;
                  }
              }
              return false;
          }),
          "a program got no reply");

    const std::string after = DataSourceText();
    const QOString stored(Unquoted(after).c_str());
    Check(StripConnectionStringCredentials(stored) == stored, "the data source keeps a credential item");
    if (server.closed && !announced) {
        Check(after == before, "a program without the password wrote the data source");
    }
    for (const StatementCall& call : calls) {
        if (call.argument) {
            RegisteredMemoryBlob blob;
            QOString text;
            call.argument(&blob)->ToString(text, PIC_FIXED, 3, false);
            const QOString stripped = StripConnectionStringCredentials(text);
            Check(StripConnectionStringCredentials(stripped) == stripped, "stripping twice strips more");
        }
    }
    return 0;
}
