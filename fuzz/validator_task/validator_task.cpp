// Bytes as a task from the tree watch through the worker's reading, with the
// validation stubbed: either one validation of a node name of at most 575 characters,
// or the parse-error answer whose bracketed bytes are a prefix of the task. The same
// bytes are then the program's command line, split as the C runtime splits it: the
// options it accepts name a node and a worker count that is not negative.
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include "validate/Validator.h"
#include "validate/validate.h"

namespace
{

int g_calls = 0;
std::string g_node;

void Stub(Validator&, const QOString& node, std::istream&)
{
    ++g_calls;
    g_node = std::string(node.View());
}

void CheckCommandLine(const std::string& bytes)
{
    const std::string text = bytes.c_str();
    std::vector<std::string> words = Win32Platform::SplitCommandLine(("validate " + text).c_str());
    std::vector<const char*> pointers;
    for (const auto& word : words) {
        pointers.push_back(word.c_str());
    }
    pointers.push_back(nullptr);
    ValidateOptions chosen;
    if (ReadValidateOptions(CommandLine(static_cast<int>(words.size()), pointers.data()), chosen)) {
        if (chosen.count < 0) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Validator* worker = [] {
        Validator::SetValidateSeam(&Stub);
        return new Validator("FUZZ", Validator::Start::Never);
    }();
    const std::string task(reinterpret_cast<const char*>(data), size);
    CheckCommandLine(task);
    g_calls = 0;
    g_node.clear();
    std::istringstream in(task);
    in >> std::setbase(0);
    worker->ParseTask(in);
    const std::string answer(worker->TakeAnswer().View());
    if (g_calls == 1) {
        if (!answer.empty() || g_node.size() > Validator::kWordBuffer - 1 || task.find(g_node) == std::string::npos) {
            std::abort();
        }
        return 0;
    }
    const std::string head = "validate_failed\n" + std::to_string(worker->WorkerNumber()) +
                             "\nparse_error, stream was \n<";
    if (g_calls != 0 || answer.size() < head.size() + 1 || answer.compare(0, head.size(), head) != 0 ||
        answer.back() != '>') {
        std::abort();
    }
    const std::string consumed = answer.substr(head.size(), answer.size() - head.size() - 1);
    if (task.compare(0, consumed.size(), consumed) != 0) {
        std::abort();
    }
    return 0;
}
