// Arbitrary bytes as "LogAcquisitionControl.xml": loaded, resolved against a small
// fixed device map, its schedules asked and compiled. Only the definition's own
// messages may come out, and nothing may crash.
#include <suite.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "SystemLogCapture.h"
#include "recordpump/coordinators/PollingControl.h"
#include "testing/TestInstallation.h"

namespace
{

// Each entry is compared with the start of a log text only. The closing bar keeps one identifier
// from passing for a longer one: a text starting
// "rp_ErrorLoadingLogControlDefinitionFileWithReason|" does not match the second entry.
const char* const kMessages[] = {
    "rp_ErrorLoadingLogControlDefinitionFileWithReason|",
    "rp_ErrorLoadingLogControlDefinitionFile|",
    "rp_LogAcquisitionControlInvalidRecorder|",
    "rp_LogAcquisitionControlInvalidPollingInterval|",
    "rp_LogAcquisitionControlDuplicateRecorderEntries|",
    "rp_LogAcquisitionScheduleIsNotDefined|",
    // What the file names that is ignored: an element, an attribute, a device or type.
    "LogAcquisitionControl.xml: ",
};

// The names and types mix upper and lower case, and the last device has both empty, so a
// definition can be resolved against those cases too.
RefPtr<NOMDeviceMap> Devices()
{
    RefPtr<NOMDeviceMap> map(new NOMDeviceMap());
    const char* const devices[][2] = {{"Site1.M1", "MeterA"}, {"SITE2.m2", "meterB"}, {"GW", "Gateway"}, {"", ""}};
    int32_t id = 1;
    for (const auto& device : devices) {
        NOMDevice record;
        record.ID = id;
        record.Name = device[0];
        record.Type = device[1];
        // The key and the record's ID are the same number, since the increment comes after both
        // are taken: Site1.M1 is stored under 1 with ID 1, the empty device under 4.
        map->Insert(id++, record);
    }
    return map;
}

struct Setup
{
    // The comma expression initialises COM and registers the components before the installation is
    // built. Members are initialised in declaration order, so the device map also comes after
    // both.
    Setup()
        : installation((CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(),
                        testing::TestInstallation::Document("")))
    {
        directory = installation.Directory() + "/server";
        std::filesystem::create_directories(directory);
        SetPollingControlDirectoryForTesting(directory.c_str());
        TariffScheduleTesting::SetSchedule("Peak", true, false);
        TariffScheduleTesting::SetSchedule("Night", false, true);
    }
    testing::TestInstallation installation;
    std::string directory;
    RefPtr<NOMDeviceMap> devices = Devices();
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before the load below. Truncation drops what a longer earlier input
    // left.
    std::ofstream(setup.directory + "/LogAcquisitionControl.xml", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    SystemLogCapture log;
    const IRefPtr<PollingControlDefinition> definition = LoadPollingControlDefinition();
    definition->ResolveNodes(setup.devices);
    definition->RefreshSchedules(true);
    PollingControl::Compile(*definition);
    const IRefPtr<PollingControl> control = PollingControl::GetInstance();
    // Whatever the file held, even one that was refused, compiling must leave an instance.
    if (!control) {
        std::abort();
    }
    for (const auto* name : {"Site1.M1", "SITE2.m2", "GW", ""}) {
        control->Interval(name);
        control->RecorderPollingDisabled(name, 0x10, true);
    }
    static_cast<void>(control->ToCsv());
    static_cast<void>(definition->DefinitionToCsv());
    for (const SystemLogEntry& entry : log.Entries()) {
        bool known = false;
        for (const char* message : kMessages) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            known = known || entry.text.rfind(message, 0) == 0;
        }
        if (!known) {
            std::abort();
        }
    }
    return 0;
}
