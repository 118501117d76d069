// Arbitrary bytes as the files the log buffer reads back, and as the value cache a
// translator loads at start and a meter's upload-on-event file: the first byte picks the reader, the rest is the file.
// Only the readers' own outcomes may come out: a refusal, an empty or partial table, a
// recorder or cache that starts empty.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include <com.h>
#include <suite.h>

#include "RecorderFixtures.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICType.h"
#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/DataLogRecorder.h"
#include "meterbridge/devices/FamilyTranslators.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/devices/LogPosition.h"
#include "meterbridge/devices/evt_rec.h"
#include "meterbridge/devices/waverec.h"
#include "meterbridge/xl/Cache.h"
#include "meterbridge/xl/ModbusTranslator.h"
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

// Persistent entries for handles 0x101..0x103 of a module, one that is not kept
// (0x104) and one the tree lacks (0x105).
IRefPtr<XLKYR::Cache> MakeCache()
{
    auto* list = new ObjList;
    list->Insert(0x100, new ModuleObj(0x100, 537, 0, "Module"));
    for (uint32_t handle = 0x101; handle <= 0x104; ++handle) {
        list->Insert(handle, new RegisterObj(handle, 9, 0x100, " Setpoint", "0"));
    }
    IRefPtr<XLKYR::Cache> cache(new XLKYR::Cache);
    cache->protocolName = "FUZZ";
    cache->deviceId = 1;
    cache->tree = IRefPtr<TranslationTree>(new TranslationTree(list));
    cache->Lock();
    for (uint32_t handle : {0x101u, 0x102u, 0x103u, 0x105u}) {
        cache->AddHandle(handle, XLKYR::Cache::kPersistent, 0);
    }
    cache->AddHandle(0x104, 0x10, 0);
    cache->Unlock();
    return cache;
}

// The cache file read back as a translator starts; every restored value stays whole.
void LoadCache(const uint8_t* data, size_t size)
{
    IRefPtr<XLKYR::ModbusTranslator> translator(new XLKYR::ModbusTranslator(1));
    const IRefPtr<XLKYR::Cache> cache = MakeCache();
    translator->DeviceData()->cache = cache;
    const std::filesystem::path file(std::string(cache->FileName().View()));
    std::filesystem::create_directories(file.parent_path());
    Write(cache->FileName(), data, size);
    translator->LoadCacheFile();
    cache->Lock();
    for (uint32_t handle = 0x101; handle <= 0x105; ++handle) {
        if (XLKYR::CacheValue* entry = cache->Find(handle)) {
            if (entry->value != nullptr) {
                QOString text;
                entry->value->ToString(text, 0, -1, true);
            }
        }
    }
    cache->Unlock();
    translator->DeviceData()->cache = IRefPtr<XLKYR::Cache>();
}

// Every entry of the table comes from a line within the file's bounds.
void ReadUploadOnEvent(const uint8_t* data, size_t size)
{
    constexpr uint32_t kDevice = 4242;
    const QOString path = XLKYR::AlderDeviceState::UploadOnEventPath(kDevice);
    std::filesystem::create_directories(std::filesystem::path(std::string(path.View())).parent_path());
    Write(path, data, size);
    const XLKYR::AlderDeviceState state(kDevice);
    if (state.uploadOnEvent) {
        for (const auto& [position, entries] : *state.uploadOnEvent) {
            for (const uint32_t entry : entries) {
                if (position < 1 || position > 185 || (entry & 0xFFFF) < 1 || (entry & 0xFFFF) > 14 ||
                    (entry >> 16) > 100) {
                    std::abort();
                }
            }
        }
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
            // The cache's file is the devices' to name and read.
            RegisterDeviceFamilies();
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
        case 5:
            LoadCache(data, size);
            break;
        case 6:
            ReadUploadOnEvent(data, size);
            break;
        default:
            break;
        }
    } catch (const QOXmsg&) {
        // The readers' documented refusals.
    }
    return 0;
}
