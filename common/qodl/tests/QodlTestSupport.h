// Support shared by the debug-log library's tests: one installation directory for
// the whole test program (the debug directory is asked once per process and then
// kept), waits for SRR task states, and exchanges with a task's mailbox.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <suite.h>

#include "messaging/Mailbox.h"
#include "qodl/DbgBaseMsg.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"
#include "tools/utils/VantoroDirectories.h"

namespace qodltest
{

// The installation of the test program, made on first use with the suite's
// components registered. Tests may Rewrite its
// installation.xml but keep its debug folder "debug".
inline testing::TestInstallation& Installation()
{
    static testing::TestInstallation* const installation = [] {
        RegisterSuiteComponents();
        auto* made = new testing::TestInstallation(testing::TestInstallation::Document(""));
        static const std::string directory = made->Directory();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(directory, ec);
        });
        return made;
    }();
    return *installation;
}

// The debug directory as the library sees it, made when missing.
inline std::string DebugDirectory()
{
    Installation();
    const std::string directory(VantoroDirectories::Instance().GetDirectoryC().View());
    std::filesystem::create_directories(directory);
    return directory;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The state of the first task whose name begins with prefix; -1 when there is none.
inline int64_t TaskState(const std::string& prefix)
{
    SRRTaskStatus* records = nullptr;
    uint32_t count = 0;
    SRR::GetTaskStatus(records, count);
    int64_t state = -1;
    for (uint32_t i = 0; i < count; ++i) {
        if (std::string(records[i].taskName).rfind(prefix, 0) == 0) {
            state = records[i].state;
            break;
        }
    }
    delete[] records;
    return state;
}

inline bool WaitForTaskState(const std::string& prefix, uint32_t state)
{
    return testing::WaitUntil([&] { return TaskState(prefix) == int64_t{state}; });
}

// Sends the message from the calling thread's mailbox and waits for the answer.
inline std::unique_ptr<QODL::DbgBaseMsg> Exchange(const TaskAddress& target, const QODL::DbgBaseMsg& request)
{
    const TaskAddress me = SRR::MyAddress();
    SRRMessage out;
    out.data = const_cast<uint8_t*>(request.Bytes());
    out.length = out.capacity = request.Length();
    std::vector<uint8_t> buffer(65536);
    SRRMessage reply;
    reply.capacity = static_cast<uint32_t>(buffer.size());
    reply.data = buffer.data();
    if (SRR::LocalSend(me, target, out, reply) != SRR::Done) {
        return nullptr;
    }
    return QODL::DbgBaseMsg::Parse(buffer.data(), reply.length);
}

// The answer's text (CommandResp, ErrorResp) with its kind in front, for comparisons.
inline std::string Answer(const std::unique_ptr<QODL::DbgBaseMsg>& answer)
{
    if (!answer) {
        return "<none>";
    }
    const char* kind = answer->Kind() == QODL::CommandResp ? "CommandResp: "
                       : answer->Kind() == QODL::ErrorResp ? "ErrorResp: "
                       : answer->Kind() == QODL::NullResp  ? "NullResp"
                                                           : "other: ";
    std::string text = kind;
    if (answer->Kind() == QODL::CommandResp || answer->Kind() == QODL::ErrorResp) {
        text += std::string(answer->Text().View());
    }
    return text;
}

} // namespace qodltest
