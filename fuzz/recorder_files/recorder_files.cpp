// Arbitrary bytes as the files the log buffer reads back: the first byte picks the
// reader, the rest is the file. Only the readers' own outcomes may come out: a
// refusal, an empty or partial table, a recorder that starts empty.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include <com.h>
#include <suite.h>

#include "RecorderFixtures.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/devices/DataLogRecorder.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/devices/LogPosition.h"
#include "meterbridge/devices/evt_rec.h"
#include "meterbridge/devices/waverec.h"
#include "testing/TestInstallation.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

using namespace devices_testing;

void Write(const QOString& path, const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(std::string(path.View()).c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    if (size != 0 && std::fwrite(data, 1, size, file) != size) {
        std::abort();
    }
    std::fclose(file);
}

template <typename Recorder>
IRefPtr<Recorder> Make(uint32_t moduleHandle, uint32_t registerHandle, const IRefPtr<TranslationTree>& tree)
{
    KYRObj* module = nullptr;
    KYRObj* reg = nullptr;
    tree->Find(moduleHandle, module);
    tree->Find(registerHandle, reg);
    return IRefPtr<Recorder>(new Recorder("Fuzz", uint32_t(getpid()), static_cast<ModuleObj*>(module),
                                          static_cast<RegisterObj*>(reg), tree, 0));
}

// Reads what a restore kept, which must hold what it says.
void ReadAll(XLKYR::BufRecorder& recorder)
{
    RegisteredMemoryBlob blob;
    PICType* reply = recorder.GetLogs(new (&blob) RangeType(0, 0x7FFFFFFF, &blob));
    if (auto* records = dynamic_cast<PICStrucArrayBase*>(reply)) {
        records->ForEach([](PICType* record) {
            if (dynamic_cast<LogRecordType*>(record) == nullptr) {
                std::abort();
            }
        });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    struct Setup
    {
        Setup()
            : installation((CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(),
                            testing::TestInstallation::Document("")))
        {
            // Saves run inline: no thread outlives the run.
            XLKYR::StopLogBufferSaves();
        }
        testing::TestInstallation installation;
    };
    static Setup setup;
    if (size == 0) {
        return 0;
    }
    static const IRefPtr<TranslationTree> tree = RecorderTree();
    const uint8_t selector = data[0];
    ++data;
    --size;
    try {
        switch (selector) {
        case 0: {
            LogBuffer::LogPosition table(LogBuffer::LogsFolder() + "fuzz-none/");
            table.ProcessBody(data, size);
            break;
        }
        case 1: {
            auto recorder = Make<XLKYR::DataLogRecorder>(kDataModule, kDataLog, tree);
            Write(recorder->File(), data, size);
            if (recorder->Restore()) {
                ReadAll(*recorder);
            }
            break;
        }
        case 2: {
            const std::string bytes(reinterpret_cast<const char*>(data), size);
            auto stored = XLKYR::WaveformLogRecorder::ParseRecordFile(bytes);
            if (stored && 48 + 2 * size_t(stored->record->sampleCount) > size) {
                std::abort();
            }
            break;
        }
        case 3: {
            auto recorder = Make<XLKYR::DataLogRecorder>(kDataModule, kDataLog, tree);
            Write(recorder->RecorderFile(".override"), data, size);
            QOString value;
            recorder->ReadOverride("StartRecordID", value);
            break;
        }
        case 4: {
            auto recorder = Make<XLKYR::EventLogRecorder>(kEventModule, kEventLog, tree);
            Write(recorder->File(), data, size);
            if (recorder->Restore()) {
                ReadAll(*recorder);
            }
            break;
        }
        default:
            break;
        }
    } catch (const QOXmsg&) {
        // The readers' documented refusals.
    }
    return 0;
}
