// own_node_client <node name> <server node> <write password> first|second: a node
// that runs the program layer against the server's own node and prints one line per
// answer ("<what> <result>", a failure as "failure <code>"). "first" reads names and
// handle lists, creates a module, writes and reads back its setup register and leaves
// a standing program behind; "second", a later run of the same node (and so a new
// session), reads one name.
#include <com.h>
#include <suite.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "messaging/nmm_base.h"
#include "nodes/kyrpgm.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

constexpr uint32_t kRoot = 2;
constexpr uint32_t kModules = 0x200;

class Answers : public KYRProgram
{
public:
    explicit Answers(const QOString& node) : KYRProgram(node) { Register(); }

    void ReceiveStarted() override {}
    void ReceiveFinished() override { Finish(); }
    void ReceiveError(KYRProgram*, uint8_t status, uint16_t) override
    {
        Add("error " + std::to_string(status));
        Finish();
    }

    void Add(const std::string& text)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        results_.push_back(text);
    }
    // Waits (bounded) for the count of answers; the results so far.
    std::vector<std::string> Wait(int answers)
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::seconds(10), [&] { return finished_ >= answers; });
        return results_;
    }

private:
    void Finish()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ++finished_;
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> results_;
    int finished_ = 0;
};

class TextStatement : public ClientStatement
{
public:
    TextStatement(Answers& program, uint32_t handle, uint32_t method, const PICType* argument = nullptr)
        : ClientStatement(handle, method, argument), program_(program)
    {
    }
    void Deliver(uint32_t, uint32_t, PICType*, PICType* result) override
    {
        if (const auto* failure = dynamic_cast<const ExceptionType*>(result)) {
            program_.Add("failure " + std::to_string(failure->Code()->Raw()));
            return;
        }
        QOString text;
        if (result != nullptr) {
            result->ToString(text, 0, 3, true);
        }
        program_.Add(text.Data());
    }

private:
    Answers& program_;
};

ProgramAttributes Attributes(uint32_t frequency, const char* password)
{
    ProgramAttributes attributes;
    attributes.ProgramFrequency = frequency;
    if (password != nullptr) {
        attributes.SetFirstText("0");
        attributes.SetSecondText(password);
    }
    return attributes;
}

void Print(const char* what, const std::vector<std::string>& results)
{
    std::string line = what;
    for (const std::string& result : results) {
        line += " " + result;
    }
    std::puts(line.c_str());
    std::fflush(stdout);
}

// One statement run once. The layer holds its programs until the process ends.
void Once(const char* what, const char* server, uint32_t handle, uint32_t method, const char* password,
          const PICType* argument = nullptr)
{
    auto* program = new Answers(server);
    program->AddStatement(new TextStatement(*program, handle, method, argument));
    program->Send(Attributes(1, password));
    std::vector<std::string> results = program->Wait(1);
    Print(what, results.empty() ? std::vector<std::string>{"timeout"} : results);
}

void Report(const QOString& text)
{
    std::fprintf(stderr, "own_node_client: %s\n", text.Data());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fputs("usage: own_node_client <node name> <server node> <write password> first|second\n", stderr);
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    const char* server = argv[2];
    const char* password = argv[3];
    const std::string phase = argv[4];
    try {
        KYRProgram::Initialize(5000, argv[1], &Report, false);
        std::printf("session %u\n", SessionId);
        if (phase == "first") {
            Once("name", server, kRoot, 2, nullptr);
            Once("setups", server, kRoot, 1004, nullptr);
            Once("create-without-password", server, kModules, 1500, nullptr);
            Once("create", server, kModules, 1500, password);
            RegisteredMemoryBlob blob;
            Once("write", server, 0x301, 22, password, MakeStringValue(&blob, "y"));
            Once("read", server, 0x301, 21, nullptr);
            // Left filed on the server when this run ends.
            auto* standing = new Answers(server);
            auto* statement = new TextStatement(*standing, 0x301, 21);
            standing->AddStatement(statement);
            standing->Send(Attributes(5, nullptr));
            Print("standing", standing->Wait(3));
        } else {
            Once("name", server, kRoot, 2, nullptr);
        }
    } catch (const QOXmsg& failure) {
        std::fprintf(stderr, "own_node_client: %s\n", failure.Text().Data());
        return 1;
    }
    std::fflush(nullptr);
    // The router runs until the process ends.
    std::_Exit(0);
}
