/*
 * Holds the newest events of one register in a ring of depth slots, with their values in a blob
 * that the recorder owns. AddRecord fills the slot of the next position and moves on. Save writes
 * the ring into the log register of an XML tree file, and Restore reads such a file back through
 * CollectGeneralRecords. The memory of overwritten values is regained when Compact copies the live
 * ones to a new blob, so a pointer to a slot's value must not be kept across AddRecord. The change
 * flags decide whether Save writes at all.
 */
#include "meterbridge/devices/evt_rec.h"

#include <com.h>

#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "meterbridge/devices/RecorderXml.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace XLKYR
{

namespace
{

constexpr size_t kValueChunk = 4096;

} // namespace

EventLogRecorder::EventLogRecorder(const QOString& protocol, uint32_t deviceId, ModuleObj* module, RegisterObj* reg,
                                   const IRefPtr<TranslationTree>& tree, uint32_t position)
    : BufRecorder(protocol, deviceId, module, reg, tree, position),
      values_(std::make_unique<RegisteredMemoryBlob>(kValueChunk))
{
    // The file name stays empty when the base class did not end up valid.
    if (valid) {
        mFileName = RecorderFile(".kyr");
    }
}

EventLogRecorder::~EventLogRecorder()
{
    // The slots point into the value blob.
    ring.clear();
}

bool EventLogRecorder::AddRecord(double time, PICType* value, uint64_t recordId, uint32_t channel)
{
    if (dynamic_cast<EventType*>(value) == nullptr) {
        throw QOXmsg("Not supported type of record value");
    }
    // A record with a new ID pair is stored without any comparison, even if it equals an older
    // one. With an incomplete or already known pair it is refused if a held record has the same
    // time and an equal value.
    const bool identified = recordId != 0 && channel != 0;
    if (!(identified && !HasAuxValue(recordId, channel))) {
        // Searches from the newest record back. Adding depth before subtracting keeps the index
        // from wrapping at position 0; position 5 and depth 4 give slots 0, 3, 2, 1.
        for (uint32_t back = 1; back <= depth; ++back) {
            const LogRecord& slot = ring[(position + depth - back) % depth];
            if (slot.used && slot.value != nullptr && slot.time == time && slot.value->Equals(*value)) {
                return false;
            }
        }
    }
    LogRecord& slot = SlotOf(position);
    slot = LogRecord{};
    slot.used = 1;
    slot.value = value->CopyToBlob(values_.get());
    slot.position = position;
    slot.time = time;
    recordsChanged = true;
    if (identified) {
        AddAuxValue(recordId, channel);
    }
    ++position;
    if (position % kCompactEvery == 0) {
        Compact();
    }
    return true;
}

// Each slot must point into the fresh blob before the move, which frees the old blob together with
// the values of overwritten records.
void EventLogRecorder::Compact()
{
    auto fresh = std::make_unique<RegisteredMemoryBlob>(kValueChunk);
    for (LogRecord& slot : ring) {
        if (slot.value != nullptr) {
            slot.value = slot.value->CopyToBlob(fresh.get());
        }
    }
    values_ = std::move(fresh);
}

// Notes an ID pair without storing a record; a later AddRecord with the same pair then goes
// through the duplicate search.
bool EventLogRecorder::AddRecordId(uint64_t recordId, uint32_t channel)
{
    if (recordId == 0 || channel == 0 || HasAuxValue(recordId, channel)) {
        return false;
    }
    AddAuxValue(recordId, channel);
    return true;
}

// The record and its copy of the value are made in the caller's blob, so the result does not
// depend on the recorder's blob and survives a later Compact.
LogRecordType* EventLogRecorder::BuildRecord(uint32_t p, RegisteredMemoryBlob* blob)
{
    LogRecord* slot = Holding(p);
    if (slot == nullptr || slot->value == nullptr) {
        return nullptr;
    }
    auto* values = new (blob) PICTypeContainer(blob);
    values->Append(slot->value->CopyToBlob(blob));
    return new (blob)
        LogRecordType(new (blob) UnsignedType(p, blob), new (blob) Float64Type(blob, slot->time), values, blob);
}

void EventLogRecorder::Save()
{
    if (!structureChanged && !headerChanged && !recordsChanged && !auxChanged) {
        return;
    }
    auto* reg = dynamic_cast<RegisterObj*>(objects->Find(registerHandle));
    try {
        RegisteredMemoryBlob scratch(kValueChunk);
        auto* records = new (&scratch) PICStrucArray<LogRecordType>(&scratch);
        // Oldest first: the slot of the next position holds the oldest record.
        for (uint32_t k = 0; k < depth; ++k) {
            // Position 5 and depth 4 visit slots 1, 2, 3, 0, which hold records 1 to 4; slots not
            // yet filled are skipped. CollectGeneralRecords needs this order, as it takes the next
            // position from the last element.
            const LogRecord& slot = ring[(position + k) % depth];
            if (slot.used && slot.value != nullptr) {
                if (LogRecordType* record = BuildRecord(slot.position, &scratch)) {
                    records->Append(record);
                }
            }
        }
        if (reg != nullptr) {
            reg->SetValue(records);
        }
        // The auxiliary registers are filled for the document and cleared again on success and on
        // each failure path. A failure also leaves the change flags set, so the next Save tries
        // again.
        StoreAuxRegisters();
        devices_detail::SaveTreeDocument(*objects, mFileName, "outDomDoc->save(CComVariant((mFileName).c_str()))",
                                         "evt_rec", 246);
    } catch (const _com_error& error) {
        ClearAuxRegisters();
        throw QOXmsg(QOString("Could not save recorder cache. Reason: ") + error.ErrorMessage());
    } catch (const QOXmsg&) {
        ClearAuxRegisters();
        throw;
    } catch (...) {
        ClearAuxRegisters();
        throw QOXmsg("Could not save recorder cache.");
    }
    if (reg != nullptr) {
        reg->SetValueText(new QOString("0u"));
    }
    ClearAuxRegisters();
    structureChanged = headerChanged = recordsChanged = auxChanged = false;
}

bool EventLogRecorder::CollectGeneralRecords(PICType* value)
{
    auto* array = dynamic_cast<PICStrucArrayBase*>(value);
    if (array == nullptr || array->StructureKey() != PICStrucArrayInfo<LogRecordType>::kind) {
        return false;
    }
    uint32_t next = position;
    bool any = false;
    array->ForEach([&](PICType* element) {
        auto* record = dynamic_cast<LogRecordType*>(element);
        if (record == nullptr) {
            throw QOXmsg("Log buffer file is corrupted. EventLogRecorder::CollectGeneralRecords");
        }
        PICTypeContainer* values = record->Values();
        if (values == nullptr || values->Count() == 0 || record->TimeValue() == nullptr) {
            return;
        }
        // The value is copied into the recorder's blob because Restore parses the array into a
        // scratch blob that ends with the call.
        PICType* copy = values->At(0)->CopyToBlob(values_.get());
        const uint32_t number = record->RecordNumber();
        LogRecord& slot = SlotOf(number);
        slot = LogRecord{};
        slot.inFile = 1;
        slot.used = 1;
        slot.releasable = 1;
        slot.value = copy;
        slot.time = record->TimeValue()->AsDouble();
        slot.position = number;
        next = number + 1;
        any = true;
    });
    // Positions never go back: a table that had a larger one keeps it.
    if (any && next > position) {
        // If the last record in the file is 41, a position of 0 becomes 42, while a position of 50
        // stays.
        position = next;
    }
    return true;
}

bool EventLogRecorder::Restore()
{
    try {
        if (depth == 0) {
            return false;
        }
        std::unique_ptr<ObjList> loaded = devices_detail::LoadTreeDocument(mFileName);
        if (!loaded) {
            return false;
        }
        // The slots are reset before the blob they point into is replaced. A refusal further down
        // therefore leaves the ring empty.
        ring.assign(depth, LogRecord{});
        values_ = std::make_unique<RegisteredMemoryBlob>(kValueChunk);
        auto* reg = dynamic_cast<RegisterObj*>(loaded->Find(registerHandle));
        KYRObj* object = loaded->Find(registerHandle);
        auto* module = object == nullptr ? nullptr : dynamic_cast<ModuleObj*>(loaded->Find(object->parent));
        if (module == nullptr) {
            return false;
        }
        RegisterObj* depthRegister = nullptr;
        // The handles are looked up in the loaded list, so this is the depth at the time of the
        // save, not the recorder's own.
        const uint32_t stored = ReadDepth(
            *module, [&](uint32_t handle) { return loaded->Find(handle); }, depthRegister);
        // A file of another depth is refused, as a record's slot depends on it: record 5 belongs
        // in slot 1 of 4 but in slot 5 of 8.
        if (stored != depth || reg == nullptr) {
            return false;
        }
        RegisteredMemoryBlob scratch(kValueChunk);
        PICType* value = reg->ParseValue(&scratch);
        if (!CollectGeneralRecords(value)) {
            ring.assign(depth, LogRecord{});
            return false;
        }
        RestoreAuxRegisters(*loaded);
        // Memory now matches the file, so Save writes nothing until something changes.
        structureChanged = headerChanged = recordsChanged = auxChanged = false;
        return true;
    } catch (...) {
        // A saved file that cannot be read back: start empty, as without one.
        ring.assign(depth, LogRecord{});
        auxChannels.clear();
        return false;
    }
}

} // namespace XLKYR
