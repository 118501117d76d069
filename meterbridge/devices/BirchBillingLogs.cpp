// The request building of the three billing logs of file 4.
#include "meterbridge/devices/BirchTranslator.h"
#include "meterbridge/devices/LogBuffer.h"

namespace XLKYR
{

// Returns true when at least one record was requested. On false, DataLogStep ends the cycle
// without processing anything.
bool BirchTranslator::RequestBillingLogRecords(uint32_t handle, ModbusTransaction& sub)
{
    const DataLogRow* row = DataLogRowOfRegister(handle);
    if (row == nullptr) {
        return false;
    }
    BirchFileRecord& record = birch_->files[row->slot];
    const BirchFileHeader& header = record.header;
    const uint64_t position = LogBuffer::Instance()->GetUploadPosition(ProtocolName(), DeviceID(), handle,
                                                                       RecorderTree(row->slot));
    // The upload position carries a record id in its high half and the header stamp in its low
    // half. If the stamp differs, the id belongs to another setup of the file, so the count
    // restarts from 0.
    const uint16_t uploaded = uint32_t(position) == header.stamp ? uint16_t(position >> 32) : 0;
    IRefPtr<BillingLogRecordLocator> locator;
    switch (handle) {
    case 0x8100401:
        locator = IRefPtr<BillingLogRecordLocator>(new MonthlyBillingLogRecordLocator(header, uploaded));
        break;
    case 0x8100501:
        locator = IRefPtr<BillingLogRecordLocator>(new DailyBillingLogRecordLocator(header, uploaded));
        break;
    case 0x8100601:
        locator = IRefPtr<BillingLogRecordLocator>(new MinuteBillingLogRecordLocator(header, uploaded));
        break;
    default:
        return false;
    }
    if (locator->LatestRecord() == 0) {
        return false;
    }
    const uint16_t oldest = locator->Oldest();
    const uint16_t newest = locator->Newest();
    uint16_t e = uploaded;
    uint16_t pos = locator->NextPosition();
    record.pending.clear();
    bool added = false;
    for (uint32_t i = 0; i < record.batchSize && e != newest; ++i) {
        uint16_t next = e == 32767 ? locator->RecordCount() : uint16_t(e + 1);
        // Oldest is exclusive and newest inclusive. With uploaded 0, oldest 40 and newest 45, next
        // starts as 1, falls outside the range and becomes 41.
        if (!(oldest < next && next <= newest)) {
            next = uint16_t(oldest + 1);
        }
        e = next;
        // ProcessDataLogs splits this word again. Id 41 at file position 7 is packed as
        // 0x00290007, because a billing id and its place in the file are counted separately.
        record.pending.push_back((uint32_t(e) << 16) | pos);
        // Billing requests do not count against the transaction's record limit.
        sub.AddSpecialRequest(uint16_t(row->file), pos, header.Word(kBirchHeaderWords.recordLength));
        sub.MarkClosed();
        added = true;
        pos = uint16_t(pos + 1);
    }
    return added;
}

} // namespace XLKYR
