// A task from the tree watch through the worker's real validation: the program layer
// started once over a fake connection, a scripted device behind it answering from a
// fixed tree, and the task's known tree text from the input. The first byte picks
// how the device answers the security ping and the programs after it (refused, failed
// programs, on which handle); the rest is the task. Every task ends in one answer,
// "validated_tree" or "validate_failed", naming the worker.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>

#include "NodesTestSupport.h"
#include "ScriptedNode.h"
#include "TreeBuilders.h"
#include "kyr/objects/ObjList.h"
#include "validate/Validator.h"

namespace
{

void Check(bool condition, const char* what, const std::string& answer)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_validate_node: %s\n%s\n", what, answer.c_str());
        std::abort();
    }
}

struct Setup
{
    Setup()
    {
        // Bounds every wait of a validation that goes wrong.
        setenv("QEL_ARBWATCH_WAIT_TIME", "2", 1);
        Validator::ReadWaitTime();
        unsetenv("QEL_ARBWATCH_WAIT_TIME");
        scenario.Start();
        scripted = std::make_unique<nodestest::ScriptedNode>(scenario.Fake(), tree.get());
    }

    nodestest::Scenario scenario;
    std::unique_ptr<ObjList> tree = nodestest::MeterTree();
    std::unique_ptr<nodestest::ScriptedNode> scripted;
    Validator worker{"RECORDPUMP.LOCAL", Validator::Start::Never};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* setup = new Setup;
    if (size == 0) {
        return 0;
    }
    static const uint32_t kHandles[] = {0, 2, 9, 3, 10, 20, 22, 30};
    const uint8_t pick = data[0];
    TreeAnswers& answers = setup->scripted->Answers();
    answers.SetRefusedHandle((pick & 0x08) != 0 ? kHandles[pick & 7] : 0);
    answers.SetBadProgramHandle((pick & 0x10) != 0 ? kHandles[(pick >> 5) & 7] : 0);

    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    in >> std::setbase(0);
    setup->worker.ParseTask(in);
    const std::string answer(setup->worker.TakeAnswer().View());
    const std::string number = "\n" + std::to_string(setup->worker.WorkerNumber()) + "\n";
    Check(answer.rfind("validated_tree" + number, 0) == 0 || answer.rfind("validate_failed" + number, 0) == 0,
          "an answer of another kind", answer);
    answers.SetRefusedHandle(0);
    answers.SetBadProgramHandle(0);
    return 0;
}
