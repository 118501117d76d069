// The recorder of a data recorder module's log: per record a time and one value per
// linked input, kept in a binary file of fixed-size slots so that a new record is
// written in place.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "meterbridge/devices/BufRecorder.h"

namespace XLKYR
{

struct DataValue
{
    enum Kind : uint32_t
    {
        None = 0,
        NotAvailable = 1,
        Numeric = 2,
        Boolean = 3,
    };
    uint32_t kind = None;
    double value = 0.0;
};

class DataRecord : public RefBase
{
public:
    explicit DataRecord(size_t count) : values(count) {}
    std::vector<DataValue> values;
};

class DataLogRecorder : public BufRecorder
{
public:
    static constexpr uint32_t kMagic = 0xAAFF55AA;
    static constexpr uint32_t kVersion = 2;
    static constexpr uint32_t kTrailer = 0xAA55FFAA;
    static constexpr size_t kMinimumFileSize = 54;
    static constexpr size_t kMaximumFileSize = 1816000;

    DataLogRecorder(const QOString& protocol, uint32_t deviceId, ModuleObj* module, RegisterObj* reg,
                    const IRefPtr<TranslationTree>& tree, uint32_t position);

    bool AddDataRecord(double time, const std::vector<PICType*>& values, uint64_t recordId, uint32_t channel,
                       uint32_t flag) override;
    void Save() override;
    bool Restore() override;
    LogRecordType* BuildRecord(uint32_t position, RegisteredMemoryBlob* blob) override;
    void ReleaseSavedRecords() override;

    size_t HeaderLength() const { return 46 + 4 * inputHandles.size(); }
    size_t SlotLength() const { return 14 + 9 * size_t(valueCount); }
    const QOString& File() const { return file_; }
    // The text of the last refused restore; empty after a restore that succeeded.
    QOString restoreFailure;

private:
    std::string Header() const;
    std::string SlotBytes(const LogRecord& slot) const;
    std::string ChannelBytes() const;
    // Checks the file's header against the configuration; throws the texts.
    void CheckHeader(const std::string& bytes);
    // Calls found(position, time, record) for every slot whose CRC holds.
    void ReadSlots(const std::string& bytes, const std::function<void(uint32_t, double, IRefPtr<DataRecord>)>& found);
    // Payloads released from memory read back from the file; false when the file
    // does not hold this configuration.
    bool ReloadReleased();

    QOString file_;
};

} // namespace XLKYR
