// The input as the server's own tree file in a fresh folder, then the object
// subsystem's start over recording coordinators: only QOXmsg failures (BadDataFile,
// NotQuotable and the start-up's own texts) may come out, and a loaded tree saves and
// loads again. The input's last line also goes to the "lam" group as a "watch_stats"
// command.
#include <suite.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "CoordinatorFakes.h"
#include "VersionStub.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamFlags.h"
#include "recordpump/node/LamHooks.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "tools/utils/QOXmsg.h"

namespace
{

namespace fs = std::filesystem;

void Setup()
{
    RegisterSuiteComponents();
    ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                               ComPlatform::FactoryOf<treetest::FixedVersionInformation>());
    LAM::CoordinatorHooks hooks;
    hooks.lookupLogSchema = [](const QOString& text) {
        return IRefPtr<LAM::ILogSchema>(new testing::RecordingLogSchema(text, true));
    };
    LAM::SetCoordinatorHooks(hooks);
}

bool Start(const fs::path& folder)
{
    try {
        InitializeKyrSubsystem("FUZZ.NODE", QOString(folder.c_str()), "", "");
        return true;
    } catch (const QOXmsg&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = (Setup(), true);
    (void)ready;
    static unsigned serial = 0;
    const fs::path folder = fs::temp_directory_path() /
                            ("own_tree_fuzz-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        std::ofstream file(folder / "FUZZ.NODE", std::ios::binary);
        file.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    if (Start(folder)) {
        SaveKyrTree(1);
        ResetKyrSubsystemForTesting();
        if (!Start(folder)) {
            std::fprintf(stderr, "a saved tree did not load again\n");
            std::abort();
        }
    }
    ResetKyrSubsystemForTesting();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto lineStart = text.find_last_of('\n', text.empty() ? 0 : text.size() - 2);
    DiagCommand command;
    command.code = DiagCommand::Set;
    command.optionName = "watch_stats";
    command.argument = QOString(text.substr(lineStart == std::string::npos ? 0 : lineStart + 1).c_str());
    LAM::Flags::Instance().Execute(command);
    LAM::Flags::ResetForTesting();
    fs::remove_all(folder);
    return 0;
}
