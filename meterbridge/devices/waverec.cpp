/*
 * Keeps waveform captures in a ring of slots and stores each slot as its own checksummed binary
 * file beside one XML metadata file. AddRecord converts a capture to 16-bit samples and marks it
 * as unsaved; Save then writes the metadata, if changed, and the slots not yet on disk. Restore
 * accepts the stored slots only when the metadata matches the present configuration, and moves the
 * next position past the newest capture found. BuildRecord serves one capture by position and
 * marks it releasable, after which a save may drop its samples from memory and a later read loads
 * them again from the slot's file.
 */
#include "meterbridge/devices/waverec.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include <com.h>

#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/picarry.h"
#include "meterbridge/devices/DeviceFiles.h"
#include "meterbridge/devices/RecorderXml.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

using namespace devices_detail;

namespace XLKYR
{

namespace
{

// Bytes before the samples: four 32-bit words (16), two doubles (16), then three floats and the
// sample count (16). RecordImage and ParseRecordFile both place the samples here.
constexpr size_t kHeader = 48;

uint32_t FloatBits(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

float BitsFloat(uint32_t bits)
{
    float value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Toward zero, held to the 16-bit range (a value outside it would be undefined).
int16_t Sample(double value)
{
    // NaN must be caught first: it fails both range comparisons below and would reach the cast.
    if (std::isnan(value)) {
        return 0;
    }
    // 2.9 becomes 2 and -2.9 becomes -2. The limits are tested afterwards, so 40000.0 and positive
    // infinity both end as 32767.
    const double t = std::trunc(value);
    if (t >= 32767.0) {
        return 32767;
    }
    if (t <= -32768.0) {
        return -32768;
    }
    return int16_t(t);
}

} // namespace

WaveformLogRecorder::WaveformLogRecorder(const QOString& protocol, uint32_t deviceId, ModuleObj* module,
                                         RegisterObj* reg, const IRefPtr<TranslationTree>& tree, uint32_t position)
    : BufRecorder(protocol, deviceId, module, reg, tree, position)
{
    // The metadata path is set only when the base class has accepted the module and register.
    if (valid) {
        mFileNameMetaData = RecorderFile(".kyr");
    }
}

// Returns a folder ending in a slash, not a file, and creates it on each call. A failure to create
// it is dropped here; it surfaces when a slot file in it cannot be opened.
QOString WaveformLogRecorder::FileName()
{
    const QOString folder = BufRecorder::FileName() + KeyText() + "/";
    std::error_code ignored;
    std::filesystem::create_directories(std::string(folder.View()), ignored);
    return folder;
}

// Named by the slot and not by the record's position, so the number of files stays within the
// ring's depth and a new capture replaces the file of the one it displaced. Slot 7 gives
// ".0007.dat"; a slot above 9999 simply uses more digits.
QOString WaveformLogRecorder::SlotFile(uint32_t slot)
{
    char suffix[24];
    std::snprintf(suffix, sizeof(suffix), ".%04u.dat", slot);
    return FileName() + KeyText() + suffix;
}

// A value of another type throws before the ring is touched. The record is filled completely
// before its slot is overwritten, so a failure while reading the value leaves the older capture in
// place.
bool WaveformLogRecorder::AddRecord(double time, PICType* value, uint64_t recordId, uint32_t channel)
{
    auto* waveform = dynamic_cast<WaveformType*>(value);
    if (waveform == nullptr) {
        throw QOXmsg("Not supported type of record value");
    }
    IRefPtr<WaveformRecord> record(new WaveformRecord);
    record->first = float(waveform->First()->AsDouble());
    record->second = float(waveform->Second()->AsDouble());
    record->third = float(waveform->Third()->AsDouble());
    // Stays a double while the other three are narrowed to float. A value such as 1700000000.25
    // would lose its fraction as a float, whose steps are 128 wide at that size.
    record->fourth = waveform->Fourth()->AsDouble();
    SimpleArray* samples = waveform->Samples();
    record->sampleCount = samples != nullptr ? samples->Count() : 0;
    record->samples.resize(record->sampleCount);
    for (uint32_t i = 0; i < record->sampleCount; ++i) {
        record->samples[i] = Sample(samples->ElementAsDouble(i));
    }
    LogRecord& slot = SlotOf(position);
    // Resetting the slot also clears the inFile mark of the capture it held. Were it left set,
    // SaveIndividualRecord would skip the new capture and the old file would stay.
    slot = LogRecord{};
    slot.used = 1;
    slot.releasable = 0;
    slot.time = time;
    slot.position = position;
    slot.payload = record;
    recordsChanged = true;
    // Both numbers must be non-zero for an auxiliary entry; the capture itself is kept either way.
    if (recordId != 0 && channel != 0) {
        AddAuxValue(recordId, channel);
    }
    ++position;
    return true;
}

std::string WaveformLogRecorder::RecordImage(uint32_t position, double time, const WaveformRecord& record)
{
    // The length stored in the header covers the header and samples but not the two checksum
    // bytes. Four samples give 48 + 8 = 56, and a file of 58 bytes.
    const size_t length = kHeader + 2 * record.samples.size();
    std::string bytes(length + 2, '\0');
    auto* at = reinterpret_cast<uint8_t*>(bytes.data());
    PutU32(at, kMagic);
    PutU32(at + 4, kVersion);
    PutU32(at + 8, uint32_t(length));
    PutU32(at + 12, position);
    PutDouble(at + 16, time);
    PutDouble(at + 24, record.fourth);
    PutU32(at + 32, FloatBits(record.first));
    PutU32(at + 36, FloatBits(record.second));
    PutU32(at + 40, FloatBits(record.third));
    PutU32(at + 44, uint32_t(record.samples.size()));
    for (size_t i = 0; i < record.samples.size(); ++i) {
        PutU16(at + kHeader + 2 * i, uint16_t(record.samples[i]));
    }
    // Computed last because it covers all the bytes before it, the length field included.
    PutU16(at + length, Crc16Modbus(at, length));
    return bytes;
}

std::optional<WaveformLogRecorder::Stored> WaveformLogRecorder::ParseRecordFile(const std::string& bytes)
{
    // The size is tested first so that the fixed header offsets below lie inside the buffer.
    if (bytes.size() < kMinimumFileSize || bytes.size() > kMaximumFileSize) {
        return std::nullopt;
    }
    const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t length = GetU32(at + 8);
    // The stored length must hold a header and leave two bytes for the checksum, or the checksum
    // would be read past the end. Bytes beyond it are tolerated.
    if (length < kHeader || size_t(length) + 2 > bytes.size()) {
        return std::nullopt;
    }
    if (Crc16Modbus(at, length) != GetU16(at + length) || GetU32(at) != kMagic || GetU32(at + 4) != kVersion) {
        return std::nullopt;
    }
    const uint32_t count = GetU32(at + 44);
    // Keeps the sample loop inside the checked bytes: a length of 56 allows at most (56 - 48) / 2
    // = 4 samples.
    if (size_t(count) > (length - kHeader) / 2) {
        return std::nullopt;
    }
    Stored stored{GetU32(at + 12), GetDouble(at + 16), IRefPtr<WaveformRecord>(new WaveformRecord)};
    WaveformRecord& record = *stored.record;
    record.fourth = GetDouble(at + 24);
    record.first = BitsFloat(GetU32(at + 32));
    record.second = BitsFloat(GetU32(at + 36));
    record.third = BitsFloat(GetU32(at + 40));
    record.sampleCount = count;
    record.samples.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        record.samples[i] = int16_t(GetU16(at + kHeader + 2 * i));
    }
    return stored;
}

void WaveformLogRecorder::SaveIndividualRecord()
{
    for (uint32_t k = 0; k < ring.size(); ++k) {
        LogRecord& slot = ring[k];
        // A slot whose samples were released has inFile set, so it is skipped here and its file is
        // left alone.
        if (!slot.used || slot.inFile || !slot.payload) {
            continue;
        }
        const QOString path = SlotFile(k);
        const std::string image = RecordImage(slot.position, slot.time,
                                              *static_cast<const WaveformRecord*>(slot.payload.Get()));
        // Tells a file that could not be opened, which throws, from one that could not be written,
        // which only leaves the slot unmarked.
        bool opened = true;
        const bool written = ReplaceFile(std::string(path.View()), [&](const std::string& temporary) {
            std::FILE* file = std::fopen(temporary.c_str(), "wb");
            if (file == nullptr) {
                opened = false;
                return false;
            }
            const bool ok = std::fwrite(image.data(), 1, image.size(), file) == image.size();
            // fclose comes first in the expression so that the file is closed even after a short
            // write. Its result counts too, since buffered data may fail to reach the disk only
            // then.
            return std::fclose(file) == 0 && ok;
        });
        if (!opened) {
            throw QOXmsg("A file open error occurred in WaveformLogRecorder::SaveIndividualRecord");
        }
        if (written) {
            // Set only once the file is in place, because this mark lets ReleaseSavedRecords drop
            // the samples from memory.
            slot.inFile = 1;
        }
    }
    recordsChanged = false;
}

void WaveformLogRecorder::Save()
{
    try {
        if (structureChanged || headerChanged || auxChanged) {
            // The auxiliary registers are in the object list only while the document is written.
            // They are taken out again on both paths, so a failed save does not leave them behind.
            StoreAuxRegisters();
            try {
                SaveTreeDocument(*objects, mFileNameMetaData,
                                 "outDomDoc->save(CComVariant((mFileNameMetaData).c_str()))", "waverec", 222);
            } catch (...) {
                ClearAuxRegisters();
                throw;
            }
            // Cleared only after the document was saved; if saving throws, the flags stay set and
            // the next Save tries again.
            headerChanged = false;
            auxChanged = false;
            ClearAuxRegisters();
        }
        if (structureChanged || recordsChanged) {
            SaveIndividualRecord();
        }
        // Cleared after both parts, as either one failing must leave the whole structure due for
        // saving.
        structureChanged = false;
        ReleaseSavedRecords();
    } catch (const _com_error& error) {
        throw QOXmsg(QOString("Could not save WaveformLogRecorder cache. Reason: ") + error.ErrorMessage());
    } catch (const QOXmsg&) {
        // Passes on an error that already has its reason, such as the open error from
        // SaveIndividualRecord. Without this clause the last one would replace it with the general
        // text.
        throw;
    } catch (...) {
        throw QOXmsg("Could not save WaveformLogRecorder cache.");
    }
}

bool WaveformLogRecorder::Restore()
{
    try {
        if (depth == 0) {
            return false;
        }
        std::unique_ptr<ObjList> loaded = LoadTreeDocument(mFileNameMetaData);
        if (!loaded) {
            return false;
        }
        ring.assign(depth, LogRecord{});
        KYRObj* reg = loaded->Find(registerHandle);
        auto* module = dynamic_cast<ModuleObj*>(loaded->Find(moduleHandle));
        // The register must still belong to the same module, or the stored log describes another
        // configuration.
        if (reg == nullptr || reg->parent != moduleHandle || module == nullptr) {
            return false;
        }
        std::vector<uint32_t> stored;
        if (module->inputs) {
            for (const CompleteObjectHandle& input : *module->inputs) {
                stored.push_back(input.handle);
            }
        }
        RegisterObj* depthRegister = nullptr;
        // Inputs must agree in number and order, and the depth must be unchanged because it
        // decides the slot of a position: position 9 is in slot 1 at depth 4 but in slot 4 at
        // depth 5.
        if (stored != inputHandles ||
            ReadDepth(
                *module, [&](uint32_t handle) { return loaded->Find(handle); }, depthRegister) != depth) {
            return false;
        }
        for (uint32_t k = 0; k < depth; ++k) {
            std::string bytes;
            if (ReadWholeFile(std::string(SlotFile(k).View()), kMinimumFileSize, kMaximumFileSize, bytes) !=
                ReadResult::Read) {
                // A slot file that is absent or refused leaves only its own slot empty; the others
                // are still loaded.
                continue;
            }
            std::optional<Stored> found = ParseRecordFile(bytes);
            if (!found) {
                continue;
            }
            LogRecord& slot = ring[k];
            slot = LogRecord{};
            slot.inFile = 1;
            slot.used = 1;
            slot.time = found->time;
            slot.position = found->position;
            slot.payload = found->record;
            // Raises the next position past the newest capture and does not lower it. Starting
            // from 5, files holding 7, 8 and 6 give 8, then 9, and it stays at 9.
            if (found->position != kEmptyPosition && found->position + 1 > position) {
                position = found->position + 1;
            }
        }
        RestoreAuxRegisters(*loaded);
        structureChanged = headerChanged = recordsChanged = auxChanged = false;
        return true;
    } catch (...) {
        // A saved file that cannot be read back: start empty, as without one.
        ring.assign(depth, LogRecord{});
        auxChannels.clear();
        return false;
    }
}

bool WaveformLogRecorder::ReloadSlot(uint32_t k)
{
    std::string bytes;
    if (ReadWholeFile(std::string(SlotFile(k).View()), kMinimumFileSize, kMaximumFileSize, bytes) != ReadResult::Read) {
        return false;
    }
    std::optional<Stored> found = ParseRecordFile(bytes);
    // The file must hold the very capture the slot describes; samples of another position would
    // otherwise be returned under this slot's time.
    if (!found || found->position != ring[k].position) {
        return false;
    }
    ring[k].payload = found->record;
    return true;
}

// Returns null when the ring no longer holds the position, or when its released samples cannot be
// read back from the file.
LogRecordType* WaveformLogRecorder::BuildRecord(uint32_t p, RegisteredMemoryBlob* blob)
{
    LogRecord* slot = Holding(p);
    if (slot == nullptr) {
        return nullptr;
    }
    if (!slot->payload && !ReloadSlot(p % depth)) {
        return nullptr;
    }
    const auto& record = *static_cast<const WaveformRecord*>(slot->payload.Get());
    // The samples are copied into the caller's blob, so the result stays whole when the slot later
    // releases them. At least two bytes are requested, so an empty capture does not ask for zero.
    auto* storage = static_cast<int16_t*>(blob->Allocate(std::max<size_t>(2, 2 * record.samples.size())));
    if (!record.samples.empty()) {
        std::memcpy(storage, record.samples.data(), 2 * record.samples.size());
    }
    auto* samples = new (blob) Sint16Array(uint32_t(record.samples.size()), storage, blob);
    auto* waveform = new (blob) WaveformType(
        new (blob) Float64Type(blob, record.first), new (blob) Float64Type(blob, record.second),
        new (blob) Float64Type(blob, record.third), new (blob) Float64Type(blob, record.fourth), samples, blob);
    auto* values = new (blob) PICTypeContainer(blob);
    values->Append(waveform);
    slot->releasable = 1;
    return new (blob)
        LogRecordType(new (blob) UnsignedType(p, blob), new (blob) Float64Type(blob, slot->time), values, blob);
}

void WaveformLogRecorder::ReleaseSavedRecords()
{
    for (LogRecord& slot : ring) {
        // Both marks are needed: inFile means the samples can be loaded again, releasable that
        // they have been read. Time and position stay in the slot, so BuildRecord can still find
        // the capture.
        if (slot.inFile && slot.releasable) {
            slot.payload = nullptr;
        }
    }
}

} // namespace XLKYR
