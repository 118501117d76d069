// The recorder of an event-log register: refuses duplicates, keeps the event values
// in one blob that is compacted every 16 records, and saves itself as an XML tree file
// whose log register holds all records. An event log is always wholly in memory.
#pragma once

#include <memory>

#include "meterbridge/devices/BufRecorder.h"

class RegisteredMemoryBlob;

namespace XLKYR
{

class EventLogRecorder : public BufRecorder
{
public:
    static constexpr uint32_t kCompactEvery = 16;

    EventLogRecorder(const QOString& protocol, uint32_t deviceId, ModuleObj* module, RegisterObj* reg,
                     const IRefPtr<TranslationTree>& tree, uint32_t position);
    ~EventLogRecorder() override;

    bool AddRecord(double time, PICType* value, uint64_t recordId, uint32_t channel) override;
    bool AddRecordId(uint64_t recordId, uint32_t channel) override;
    void Save() override;
    bool Restore() override;
    LogRecordType* BuildRecord(uint32_t position, RegisteredMemoryBlob* blob) override;
    void ReleaseSavedRecords() override {}

    // The loaded register value's records into the ring; false when it is no record
    // array. An element of another type throws "Log buffer file is corrupted. ...".
    bool CollectGeneralRecords(PICType* value);

    const QOString& File() const { return mFileName; }
    const RegisteredMemoryBlob* ValueBlob() const { return values_.get(); }
    QOString mFileName;

private:
    void Compact();

    std::unique_ptr<RegisteredMemoryBlob> values_;
};

} // namespace XLKYR
