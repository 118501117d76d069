// The recorder of a waveform recorder module's log: one binary file per ring slot
// holding one capture, and an XML metadata file with the configuration, the upload
// position and the auxiliary channels. A read returns one capture at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meterbridge/devices/BufRecorder.h"

namespace XLKYR
{

class WaveformRecord : public RefBase
{
public:
    std::vector<int16_t> samples;
    uint32_t sampleCount = 0;
    float first = 0;
    float second = 0;
    float third = 0;
    double fourth = 0;
};

class WaveformLogRecorder : public BufRecorder
{
public:
    static constexpr uint32_t kMagic = 0x66203DF3;
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kMinimumFileSize = 56;
    static constexpr size_t kMaximumFileSize = 1500000;

    struct Stored
    {
        uint32_t position;
        double time;
        IRefPtr<WaveformRecord> record;
    };

    WaveformLogRecorder(const QOString& protocol, uint32_t deviceId, ModuleObj* module, RegisterObj* reg,
                        const IRefPtr<TranslationTree>& tree, uint32_t position);

    bool AddRecord(double time, PICType* value, uint64_t recordId, uint32_t channel) override;
    void Save() override;
    bool Restore() override;
    LogRecordType* BuildRecord(uint32_t position, RegisteredMemoryBlob* blob) override;
    void ReleaseSavedRecords() override;
    QOString FileName() override;

    void SaveIndividualRecord();
    QOString SlotFile(uint32_t slot);
    const QOString& MetaDataFile() const { return mFileNameMetaData; }

    // A record file's image, and its reading; nothing for a file it refuses.
    static std::string RecordImage(uint32_t position, double time, const WaveformRecord& record);
    static std::optional<Stored> ParseRecordFile(const std::string& bytes);

    QOString mFileNameMetaData;

private:
    bool ReloadSlot(uint32_t slot);
};

} // namespace XLKYR
