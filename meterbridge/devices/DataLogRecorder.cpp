/*
 * Keeps the newest data-log records in a ring of depth slots and mirrors them in a file, so that
 * they survive a restart and their values need not stay in memory. AddDataRecord fills the slot of
 * the next position, Save writes what changed, and BuildRecord turns a held record into a reply. A
 * payload that is both saved and already used in a reply is dropped from memory and read back on
 * demand. The file holds the header, depth slots of equal length, one block per aux channel and a
 * trailer; the writing and reading methods must agree on these offsets.
 */
#include "meterbridge/devices/DataLogRecorder.h"

#include <stdexcept>

#include "kyr/typescpp/PICTypeContainer.h"
#include "meterbridge/devices/DeviceFiles.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

using namespace devices_detail;

namespace XLKYR
{

namespace
{

// Closes the file on each way out, including a throw from Seek or Write. Opening does not throw:
// get() is null after a failure and must be checked before the other calls, which use the handle
// unchecked.
class OpenFile
{
public:
    OpenFile(const std::string& path, const char* mode) : file_(std::fopen(path.c_str(), mode)) {}
    ~OpenFile()
    {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    std::FILE* get() const { return file_; }
    void Seek(size_t offset, const char* failure)
    {
        if (std::fseek(file_, long(offset), SEEK_SET) != 0) {
            throw QOXmsg(failure);
        }
    }
    void Write(const std::string& bytes, const char* failure)
    {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            throw QOXmsg(failure);
        }
    }

private:
    std::FILE* file_;
};

uint8_t* Bytes(std::string& s)
{
    return reinterpret_cast<uint8_t*>(s.data());
}

const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

} // namespace

DataLogRecorder::DataLogRecorder(const QOString& protocol, uint32_t deviceId, ModuleObj* module, RegisterObj* reg,
                                 const IRefPtr<TranslationTree>& tree, uint32_t position)
    : BufRecorder(protocol, deviceId, module, reg, tree, position)
{
    // The file is named only when the base class has accepted the setup.
    if (valid) {
        file_ = RecorderFile(".kyr");
    }
}

// Stores one record at position and moves on by one. Values beyond valueCount are ignored, while a
// shorter, non-empty list makes at() throw before the ring is touched. An empty list counts as
// success and uses up no position.
bool DataLogRecorder::AddDataRecord(double time, const std::vector<PICType*>& values, uint64_t recordId,
                                    uint32_t channel, uint32_t)
{
    if (values.empty()) {
        return true;
    }
    IRefPtr<DataRecord> record(new DataRecord(valueCount));
    for (uint32_t i = 0; i < valueCount; ++i) {
        PICType* value = values.at(i);
        DataValue& out = record->values[i];
        if (value == nullptr) {
            continue;
        }
        if (auto* number = dynamic_cast<NumericType*>(value)) {
            // A boolean passes the numeric test too, so its kind is kept apart; BuildRecord needs
            // it to give back a BooleanType rather than a float.
            out.kind = dynamic_cast<BooleanType*>(value) != nullptr ? DataValue::Boolean : DataValue::Numeric;
            out.value = number->AsDouble();
        } else {
            out.kind = DataValue::NotAvailable;
        }
    }
    LogRecord& slot = SlotOf(position);
    // The slot may still hold the record of an older position. Resetting it first keeps that
    // record's flags from making Save skip the new one.
    slot = LogRecord{};
    slot.used = 1;
    slot.releasable = 0;
    slot.time = time;
    slot.position = position;
    slot.payload = record;
    recordsChanged = true;
    // A record ID is kept only with a channel to file it under; 0 in either means there is none.
    if (recordId != 0 && channel != 0) {
        AddAuxValue(recordId, channel);
    }
    ++position;
    return true;
}

// Fixed fields fill bytes 0 to 43 and the input handles follow, 4 bytes each: with three of them
// they start at 44, 48 and 52. The CRC in the last two bytes covers all before it, so it must be
// put in last. CheckHeader and Restore read the same offsets.
std::string DataLogRecorder::Header() const
{
    std::string header(HeaderLength(), '\0');
    uint8_t* at = Bytes(header);
    PutU32(at, kMagic);
    PutU32(at + 4, kVersion);
    PutU32(at + 8, uint32_t(HeaderLength()));
    PutU32(at + 12, moduleHandle);
    PutU32(at + 16, registerHandle);
    PutU32(at + 20, depth);
    // The 64-bit upload position goes out high half first, and Restore joins it in that order.
    PutU32(at + 24, uint32_t(uploadPosition >> 32));
    PutU32(at + 28, uint32_t(uploadPosition));
    PutU32(at + 32, uint32_t(auxChannels.size()));
    PutU32(at + 36, uint32_t(inputHandles.size()));
    PutU32(at + 40, valueCount);
    for (size_t i = 0; i < inputHandles.size(); ++i) {
        PutU32(at + 44 + 4 * i, inputHandles[i]);
    }
    PutU16(at + header.size() - 2, Crc16Modbus(at, header.size() - 2));
    return header;
}

// The position takes bytes 0 to 3, the time 4 to 11, then each value 9 bytes: its kind and a
// double. Value 2 thus starts at 12 + 9 * 2 = 30. The payload must be in memory, which Save checks
// before the call.
std::string DataLogRecorder::SlotBytes(const LogRecord& slot) const
{
    std::string bytes(SlotLength(), '\0');
    uint8_t* at = Bytes(bytes);
    PutU32(at, slot.position);
    PutDouble(at + 4, slot.time);
    const auto* record = static_cast<const DataRecord*>(slot.payload.Get());
    for (uint32_t i = 0; i < valueCount; ++i) {
        uint8_t* value = at + 12 + 9 * i;
        value[0] = uint8_t(record->values[i].kind);
        PutDouble(value + 1, record->values[i].value);
    }
    PutU16(at + bytes.size() - 2, Crc16Modbus(at, bytes.size() - 2));
    return bytes;
}

std::string DataLogRecorder::ChannelBytes() const
{
    // Each block has room for depth values whatever the channel holds, plus 8 bytes for its number
    // and count. With a depth of 100 that is 808 bytes, so a block's place follows from its index
    // alone.
    const size_t block = 8 * (size_t(depth) + 1);
    std::string bytes(block * auxChannels.size(), '\0');
    uint8_t* at = Bytes(bytes);
    for (const auto& [channel, values] : auxChannels) {
        PutU32(at, channel);
        PutU32(at + 4, uint32_t(values->values.size()));
        for (size_t i = 0; i < values->values.size() && i < depth; ++i) {
            const uint64_t value = uint64_t(values->values[i]);
            PutU32(at + 8 + 8 * i, uint32_t(value >> 32));
            PutU32(at + 12 + 8 * i, uint32_t(value));
        }
        at += block;
    }
    return bytes;
}

// Writes only the changed parts while the layout stands, and the whole file when structureChanged
// is set. A failed write throws, and flags not yet cleared by then leave their part to be written
// by a later call.
void DataLogRecorder::Save()
{
    const std::string path(file_.View());
    if (structureChanged) {
        // The file is made anew: payloads released from memory come back first, so
        // that every used slot is written again.
        ReloadReleased();
    }
    std::unique_ptr<OpenFile> file;
    if (!structureChanged) {
        file = std::make_unique<OpenFile>(path, "r+b");
    }
    // Mode r+b needs an existing file. When it cannot be opened, a new one is made, and
    // structureChanged then has the header, slots and trailer written in full.
    if (!file || file->get() == nullptr) {
        structureChanged = true;
        file = std::make_unique<OpenFile>(path, "wb");
        if (file->get() == nullptr) {
            throw QOXmsg("A file open error occurred in DataLogRecorder::Save");
        }
    }
    const size_t h = HeaderLength();
    const size_t r = SlotLength();
    if (structureChanged || headerChanged) {
        file->Seek(0, "File write error 1 occurred in DataLogRecorder::SaveHeaderData");
        file->Write(Header(), "File write error 1 occurred in DataLogRecorder::SaveHeaderData");
    }
    headerChanged = false;
    for (LogRecord& slot : ring) {
        // Slots already in the file are skipped unless the file is new. A slot without a payload
        // has nothing to write.
        if (!slot.used || (slot.inFile && !structureChanged) || !slot.payload) {
            continue;
        }
        // A record's place in the file depends on its position only: with a depth of 100, position
        // 105 goes to slot 5, over position 5.
        file->Seek(h + (slot.position % depth) * r, "File seek error occurred in DataLogRecorder::SaveRecordData");
        file->Write(SlotBytes(slot), "File write error 2 occurred in DataLogRecorder::SaveRecordData");
        slot.inFile = 1;
    }
    recordsChanged = false;
    const size_t channelsAt = h + size_t(depth) * r;
    if (!auxChannels.empty() && auxChanged) {
        file->Seek(channelsAt, "File seek error occurred in DataLogRecorder::SaveAuxChannelData");
        file->Write(ChannelBytes(), "File write error 4 occurred in DataLogRecorder::SaveAuxChannelData");
        auxChanged = false;
    }
    // The trailer follows the last channel block. Writing it also stretches a new file over the
    // slots that were skipped, so ReadSlots finds the full slot area.
    if (structureChanged) {
        file->Seek(channelsAt + auxChannels.size() * 8 * (size_t(depth) + 1),
                   "File seek error occurred in DataLogRecorder::SaveTrailerData");
        std::string trailer(4, '\0');
        PutU32(Bytes(trailer), kTrailer);
        file->Write(trailer, "File write error 3 occurred in DataLogRecorder::SaveTrailerData");
    }
    structureChanged = false;
    // This comes after the writes, since only slots marked inFile may lose their payload.
    ReleaseSavedRecords();
}

// Throws unless the file was written for the same module, register, depth, inputs and value count,
// because the slot offsets and the meaning of the values rest on them. The upload position and
// channel count are not compared, as they change while logging goes on.
void DataLogRecorder::CheckHeader(const std::string& bytes)
{
    const size_t h = HeaderLength();
    if (bytes.size() < h) {
        throw QOXmsg("Could not read file header in DataLogRecorder::RestoreHeaderData");
    }
    const uint8_t* at = Bytes(bytes);
    if (GetU32(at) != kMagic || GetU32(at + 4) != kVersion || GetU32(at + 12) != moduleHandle ||
        GetU32(at + 16) != registerHandle || GetU32(at + 20) != depth || GetU32(at + 36) != inputHandles.size() ||
        GetU32(at + 40) != valueCount) {
        throw QOXmsg("Configuration does not match 1 so file not restored in DataLogRecorder::RestoreHeaderData");
    }
    for (size_t i = 0; i < inputHandles.size(); ++i) {
        if (GetU32(at + 44 + 4 * i) != inputHandles[i]) {
            throw QOXmsg("Configuration does not match 2 so file not restored in DataLogRecorder::RestoreHeaderData");
        }
    }
    if (Crc16Modbus(at, h - 2) != GetU16(at + h - 2)) {
        throw QOXmsg("Invalid CRC on header so file not restored in DataLogRecorder::RestoreHeaderData");
    }
}

// Hands each intact slot to found, in file order, which is not position order once the ring has
// wrapped.
void DataLogRecorder::ReadSlots(const std::string& bytes,
                                const std::function<void(uint32_t, double, IRefPtr<DataRecord>)>& found)
{
    const size_t h = HeaderLength();
    const size_t r = SlotLength();
    if (bytes.size() < h + size_t(depth) * r) {
        throw QOXmsg("File read error occurred in DataLogRecorder::RestoreRecordData");
    }
    for (uint32_t i = 0; i < depth; ++i) {
        const uint8_t* at = Bytes(bytes) + h + size_t(i) * r;
        // A damaged slot is passed over and the others still count. A slot never written that
        // reads as zeros fails here too, as the Modbus CRC starts from 0xFFFF and does not end at
        // 0 over zero bytes.
        if (Crc16Modbus(at, r - 2) != GetU16(at + r - 2)) {
            continue;
        }
        IRefPtr<DataRecord> record(new DataRecord(valueCount));
        for (uint32_t k = 0; k < valueCount; ++k) {
            record->values[k].kind = at[12 + 9 * k];
            record->values[k].value = GetDouble(at + 13 + 9 * k);
        }
        found(GetU32(at), GetDouble(at + 4), record);
    }
}

// Replaces the ring, aux channels and upload position with those of the file. False means that
// nothing usable was restored; restoreFailure then holds the reason, except for a depth of 0,
// where it stays empty.
bool DataLogRecorder::Restore()
{
    restoreFailure = QOString();
    if (depth == 0) {
        return false;
    }
    std::string bytes;
    if (ReadWholeFile(std::string(file_.View()), kMinimumFileSize, kMaximumFileSize, bytes) != ReadResult::Read) {
        restoreFailure = "size";
        return false;
    }
    try {
        CheckHeader(bytes);
        const uint8_t* at = Bytes(bytes);
        uploadPosition = (uint64_t(GetU32(at + 24)) << 32) | GetU32(at + 28);
        ring.assign(depth, LogRecord{});
        // The next position ends up one past the highest restored and never falls below the
        // current one. With a depth of 4 and slots holding 8, 5, 6 and 7, a position of 0 becomes
        // 9.
        uint32_t next = position;
        ReadSlots(bytes, [&](uint32_t p, double time, IRefPtr<DataRecord> record) {
            LogRecord& slot = SlotOf(p);
            slot = LogRecord{};
            slot.inFile = 1;
            slot.used = 1;
            slot.time = time;
            slot.position = p;
            slot.payload = record;
            if (p != kEmptyPosition && p + 1 > next) {
                next = p + 1;
            }
        });
        const uint32_t channels = GetU32(at + 32);
        const size_t block = 8 * (size_t(depth) + 1);
        size_t offset = HeaderLength() + size_t(depth) * SlotLength();
        auxChannels.clear();
        for (uint32_t c = 0; c < channels; ++c, offset += block) {
            if (bytes.size() < offset + block) {
                throw QOXmsg("File read error occurred in DataLogRecorder::RestoreAuxChannelData");
            }
            const uint8_t* channel = Bytes(bytes) + offset;
            // A block has room for depth values only, so a larger stored count is cut to that and
            // the reads stay inside the block.
            const uint32_t count = std::min<uint32_t>(GetU32(channel + 4), depth);
            for (uint32_t k = 0; k < count; ++k) {
                AddAuxValue((uint64_t(GetU32(channel + 8 + 8 * k)) << 32) | GetU32(channel + 12 + 8 * k),
                            GetU32(channel));
            }
        }
        position = next;
        // Memory now matches the file, so the next Save has nothing to write until something
        // changes.
        structureChanged = headerChanged = recordsChanged = auxChanged = false;
        return true;
    } catch (const QOXmsg& error) {
        restoreFailure = error.Text();
    } catch (...) {
        restoreFailure = "unknown";
    }
    // A short file can fail after some channels are filled, so the partial set is dropped.
    auxChannels.clear();
    return false;
}

// Brings back the payloads that ReleaseSavedRecords dropped, reading the file only when a used
// slot lacks one. True does not promise that each was found, as a damaged slot is passed over, so
// BuildRecord looks at its payload again.
bool DataLogRecorder::ReloadReleased()
{
    bool missing = false;
    for (const LogRecord& slot : ring) {
        missing = missing || (slot.used && !slot.payload);
    }
    if (!missing) {
        return true;
    }
    std::string bytes;
    if (ReadWholeFile(std::string(file_.View()), kMinimumFileSize, kMaximumFileSize, bytes) != ReadResult::Read) {
        return false;
    }
    try {
        CheckHeader(bytes);
        ReadSlots(bytes, [&](uint32_t p, double, IRefPtr<DataRecord> record) {
            // The lookup goes by position, so an older record still in the file does not fill a
            // slot since given to a newer one. Payloads in memory are left alone.
            if (LogRecord* slot = Holding(p); slot != nullptr && !slot->payload) {
                slot->payload = record;
            }
        });
    } catch (const QOXmsg&) {
        return false;
    }
    return true;
}

// Gives null when the position is not held or its payload cannot be read back. The reply is built
// in the blob from copied numbers, so it outlasts a later release of the payload.
LogRecordType* DataLogRecorder::BuildRecord(uint32_t p, RegisteredMemoryBlob* blob)
{
    LogRecord* slot = Holding(p);
    if (slot == nullptr) {
        return nullptr;
    }
    if (!slot->payload) {
        ReloadReleased();
        if (!slot->payload) {
            return nullptr;
        }
    }
    auto* values = new (blob) PICTypeContainer(blob);
    const auto* record = static_cast<const DataRecord*>(slot->payload.Get());
    for (const DataValue& value : record->values) {
        switch (value.kind) {
        case DataValue::NotAvailable:
            // A value that was not numeric when recorded still takes its place in the list, as an
            // exception of code 5, so the values after it keep their columns.
            values->Append(new (blob) ExceptionType(5, *new (blob) VoidType(blob), "", blob));
            break;
        case DataValue::Numeric:
            values->Append(new (blob) Float64Type(blob, value.value));
            break;
        case DataValue::Boolean:
            values->Append(new (blob) BooleanType(value.value != 0.0 ? 1 : 0, blob));
            break;
        default:
            break;
        }
    }
    auto* reply = new (blob)
        LogRecordType(new (blob) UnsignedType(p, blob), new (blob) Float64Type(blob, slot->time), values, blob);
    // Once used in a reply, the payload may leave memory at the end of the next Save.
    slot->releasable = 1;
    return reply;
}

void DataLogRecorder::ReleaseSavedRecords()
{
    for (LogRecord& slot : ring) {
        // Both flags are needed: a payload not in the file would be lost, and one not yet used in
        // a reply would soon have to be read back.
        if (slot.inFile && slot.releasable) {
            slot.payload = nullptr;
        }
    }
}

} // namespace XLKYR
