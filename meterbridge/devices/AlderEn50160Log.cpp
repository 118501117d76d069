// The Alder EN50160 evaluation results: one data record per evaluation week for each
// of eight data logs, read from dataset blocks once the device's clock and settings
// are known.
#include <ctime>
#include <string>

#include <windows.h>

#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/xl/Cache.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/TimeConversion.h"

namespace XLKYR
{

namespace
{

// Ten minutes. Until a reading is this old, the eight logs share one reading of clock and
// settings.
constexpr uint32_t kInfoInterval = 600000; // ms
// The cached Boolean under this handle decides whether the logs are read at all.
constexpr uint32_t kEnabledHandle = 0x0A800001;
// The log whose rows hold two sets of ten elements each. RequestEn50160Data picks the set.
constexpr uint32_t kAlternateHandle = 0x8101701;

// Register 38401 with element 6 gives "438401p6".
QOString ElementText(uint32_t reg, uint32_t element)
{
    return QOString((std::to_string(400000 + reg) + "p" + std::to_string(element)).c_str());
}

// Rows of one handle share their state slot and total, so the first row is enough for callers that
// need just those. A null result means the handle is not one of these logs.
const AlderTranslator::En50160Row* FirstRow(uint32_t handle)
{
    for (const AlderTranslator::En50160Row& row : AlderTranslator::kEn50160Table) {
        if (row.handle == handle) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

// Columns are register, first element, count, handle, state slot, offset within the record and
// total words of the record. For one handle the offsets must run on in table order and the counts
// must add up to the total, because addresses are found by counting through the rows while replies
// are stored by offset. Handle 0x8101301 has four rows of 2 words at offsets 0 to 6 and seven rows
// of 1 word at 8 to 14, which makes 15.
const AlderTranslator::En50160Row AlderTranslator::kEn50160Table[kEn50160Rows] = {
    {38397, 0, 96, 0x8101401, 0, 0, 96},  {38398, 0, 96, 0x8101501, 1, 0, 96},  {38399, 0, 96, 0x8101601, 2, 0, 96},
    {38407, 0, 96, 0x8101801, 3, 0, 96},  {38408, 0, 96, 0x8101901, 4, 0, 96},  {38409, 0, 96, 0x8101A01, 5, 0, 96},
    {38401, 6, 10, 0x8101701, 6, 0, 30},  {38402, 6, 10, 0x8101701, 6, 10, 30}, {38403, 6, 10, 0x8101701, 6, 20, 30},
    {38271, 11, 2, 0x8101301, 7, 0, 15},  {38272, 11, 2, 0x8101301, 7, 2, 15},  {38273, 11, 2, 0x8101301, 7, 4, 15},
    {38274, 11, 2, 0x8101301, 7, 6, 15},  {38275, 11, 1, 0x8101301, 7, 8, 15},  {38276, 11, 1, 0x8101301, 7, 9, 15},
    {38277, 11, 1, 0x8101301, 7, 10, 15}, {38278, 11, 1, 0x8101301, 7, 11, 15}, {38279, 11, 1, 0x8101301, 7, 12, 15},
    {38280, 11, 1, 0x8101301, 7, 13, 15}, {38281, 11, 1, 0x8101301, 7, 14, 15},
};

bool AlderTranslator::IsEn50160Handle(uint32_t handle)
{
    return FirstRow(handle) != nullptr;
}

// Walks the rows of the handle in table order until the running total passes i. For handle
// 0x8101701 and i = 12 the first row covers 0 to 9, so the second row answers with element 6 + 2
// of register 38402, "438402p8". An i beyond the last row gives an empty address.
QOString AlderTranslator::En50160ElementAddress(uint32_t handle, uint32_t i)
{
    uint32_t total = 0;
    for (const En50160Row& row : kEn50160Table) {
        if (row.handle != handle) {
            continue;
        }
        if (i < total + row.count) {
            return ElementText(row.reg, row.firstElement + (i - total));
        }
        total += row.count;
    }
    return QOString();
}

// Finds the latest day, today included, that is the first day of the week, and returns one second
// past its local midnight. Zero means that no start could be found, and ReadEn50160Log then treats
// the info as invalid.
uint64_t AlderTranslator::ComputePeriodStart(uint64_t deviceTime, uint32_t firstWeekDay)
{
    if (firstWeekDay < 1 || firstWeekDay > 7) {
        return 0;
    }
    int64_t t = int64_t(deviceTime);
    // At most a week back.
    for (int steps = 0; steps < 7; ++steps) {
        const std::tm* local = BreakDownTime(1, t);
        if (local == nullptr) {
            return 0;
        }
        // tm_wday counts from 0 for Sunday, so a firstWeekDay of 1 is Sunday and 7 is Saturday.
        if (uint32_t(local->tm_wday) == firstWeekDay - 1) {
            std::tm midnight = *local;
            midnight.tm_hour = 0;
            midnight.tm_min = 0;
            midnight.tm_sec = 0;
            const int64_t start = TimeFromLocalFields(&midnight);
            // The added second keeps a valid start apart from the 0 that reports failure.
            return start < 0 ? 0 : uint64_t(start) + 1;
        }
        t -= 86400;
    }
    return 0;
}

// Looks at the cache alone and sends no request. A missing cache, a missing entry, a value that is
// not a Boolean and a false value all count as not enabled.
bool AlderTranslator::IsEn50160Enabled()
{
    IRefPtr<Cache> cache = DeviceData() != nullptr ? DeviceData()->cache : IRefPtr<Cache>();
    if (!cache) {
        return false;
    }
    // The entry belongs to the cache, so it is examined under the lock and just the resulting bool
    // is used afterwards.
    cache->Lock();
    CacheValue* entry = cache->Find(kEnabledHandle);
    auto* flag = entry != nullptr ? dynamic_cast<BooleanType*>(entry->value) : nullptr;
    const bool enabled = flag != nullptr && flag->AsDouble() != 0.0;
    cache->Unlock();
    return enabled;
}

// A step machine: false asks for another pass, true ends the read. Step 1 checks the shared info,
// 2 evaluates fresh info, 3 compares the week with the upload position, 4 writes the record, and 5
// and 6 end the read without a record.
bool AlderTranslator::ReadEn50160Log(uint32_t handle, ModbusTransaction& sub)
{
    const En50160Row* first = FirstRow(handle);
    if (first == nullptr || !IsEn50160Enabled()) {
        return true;
    }
    En50160Info& info = alder_->en50160;
    En50160State& state = alder_->en50160States[first->state];
    // Resets the slot so that the next read starts at step 1 with no words left over from this
    // week.
    auto finish = [&state] {
        for (uint16_t& word : state.words) {
            word = 0;
        }
        state.received = 0;
        state.step = 0;
        return true;
    };
    if (state.step == 0) {
        state.step = 1;
    }
    if (state.step == 1) {
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to
        // 0x00000100 it gives 512 ms.
        if (!info.read || uint32_t(GetTickCount() - info.readTick) > kInfoInterval) {
            info.valid = 0;
            // Must be set before the replies come in, since HandleSubResponse passes them to
            // StoreEn50160Response just while this flag is on.
            en50160Replies_ = true;
            RequestEn50160Info(sub);
            state.step = 2;
            return false;
        }
        if (info.valid == 0) {
            state.step = 6;
            return false;
        }
        state.step = 3;
    } else if (state.step == 2) {
        // RequestEn50160Info zeroed deviceTime, so a value here shows that the clock reply of this
        // reading arrived.
        if (info.deviceTime != 0 && info.firstWeekDay != 0) {
            info.periodStart = ComputePeriodStart(info.deviceTime, info.firstWeekDay);
            // A first week day outside 1 to 7 leaves the info invalid.
            info.valid = info.periodStart != 0 ? 1 : 0;
            en50160Replies_ = false;
        }
        if (info.valid == 0) {
            state.step = 6;
            return false;
        }
        state.step = 3;
    }
    switch (state.step) {
    case 3: {
        // The position stored for these logs is the period start itself, so the low 32 bits are
        // the whole time.
        const uint64_t position = LogBuffer::Instance()->GetUploadPosition(ProtocolName(), DeviceID(), handle,
                                                                           GetTree()) &
                                  0xFFFFFFFFu;
        // This week has been recorded already; without the test every read would append it again.
        if (position >= info.periodStart) {
            state.step = 5;
            return false;
        }
        en50160Replies_ = true;
        // Kept in the slot because another log may renew the shared periodStart before this record
        // is written.
        state.uploadTime = info.periodStart;
        RequestEn50160Data(handle, sub);
        state.step = 4;
        return false;
    }
    case 4:
        en50160Replies_ = false;
        // A failed or short reply leaves the count below the total, for example 20 of 30. The
        // record is then dropped whole and the upload position stays, so a later read tries the
        // week again.
        if (state.received != first->total) {
            state.step = 6;
            return false;
        }
        ProcessEN50160LogData(handle);
        return finish();
    default:
        return finish();
    }
}

// The read time is taken at the request, not at the reply. After a failed reading the other logs
// therefore find fresh but invalid info and end, instead of each asking the device again.
void AlderTranslator::RequestEn50160Info(ModbusTransaction& sub)
{
    En50160Info& info = alder_->en50160;
    info.readTick = GetTickCount();
    info.read = true;
    info.deviceTime = 0;
    sub.AddReadRequest("403034", ModbusFormat::DateTime4_LOCAL, 4, 0xFFFFFFFF);
    sub.AddReadRequest("403905", ModbusFormat::U16_21, 1, 0xFFFFFFFF);
    sub.AddReadRequest("403912", ModbusFormat::U32_M10k_2143, 2, 0xFFFFFFFF);
    sub.AddReadRequest("403914", ModbusFormat::U32_M10k_2143, 2, 0xFFFFFFFF);
    sub.AddReadRequest("403916", ModbusFormat::U16_21, 1, 0xFFFFFFFF);
    sub.MarkClosed();
}

void AlderTranslator::RequestEn50160Data(uint32_t handle, ModbusTransaction& sub)
{
    const En50160Info& info = alder_->en50160;
    for (const En50160Row& row : kEn50160Table) {
        if (row.handle != handle) {
            continue;
        }
        alder_->en50160States[row.state].received = 0;
        // For the alternate handle the two counters choose the set: with counterA above counterB
        // elements 6 to 15 are read, otherwise 16 to 25. Equal counters take the second set.
        const uint32_t element = handle == kAlternateHandle && info.counterA <= info.counterB ? row.firstElement + 10
                                                                                              : row.firstElement;
        sub.AddReadRequest(ElementText(row.reg, element), ModbusFormat::U16_21_ARRAY, uint16_t(row.count), 0xFFFFFFFF);
    }
    sub.MarkClosed();
}

// The request offset counts from 0, so address 403034 arrives as offset 3033 in table 4 and is
// matched as 3034.
bool AlderTranslator::IsEn50160Response(const ModbusRequest& request)
{
    if (request.IsFileRecord() || request.table != 4) {
        return false;
    }
    const uint32_t number = uint32_t(request.offset) + 1;
    if (number == 3034 || number == 3905 || number == 3912 || number == 3914 || number == 3916) {
        return true;
    }
    for (const En50160Row& row : kEn50160Table) {
        if (row.reg == number) {
            return true;
        }
    }
    return false;
}

void AlderTranslator::StoreEn50160Response(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!IsGoodReply(&response) || request.IsFileRecord()) {
        return;
    }
    En50160Info& info = alder_->en50160;
    const uint32_t number = uint32_t(request.offset) + 1;
    // Negative values, NaN and values too large for 64 bits become 0, which the steps read as not
    // received. Converting them directly would be undefined.
    auto whole = [&response]() -> uint64_t {
        const double v = response.GetValue(0);
        return v > 0.0 && v < 1.8e19 ? uint64_t(v) : 0;
    };
    switch (number) {
    case 3034:
        info.deviceTime = whole();
        return;
    case 3905:
        info.firstWeekDay = uint32_t(whole());
        return;
    case 3912:
        info.counterA = uint32_t(whole());
        return;
    case 3914:
        info.counterB = uint32_t(whole());
        return;
    default:
        break;
    }
    for (const En50160Row& row : kEn50160Table) {
        if (row.reg != number) {
            continue;
        }
        En50160State& state = alder_->en50160States[row.state];
        const uint32_t have = ReplyWordCount(response);
        // Only the row's own words, and only as many as came.
        for (uint32_t k = 0; k < row.count && k < have && row.offset + k < 96; ++k) {
            state.words[row.offset + k] = ReplyWord(response, k);
        }
        // Adds up over the rows of the log, so the replies may come in any order.
        state.received = uint16_t(state.received + std::min(row.count, have));
        return;
    }
}

// Produces one value per received word, in offset order, so the position of a value in the record
// identifies its element.
void AlderTranslator::ProcessEN50160LogData(uint32_t handle)
{
    const En50160Row* first = FirstRow(handle);
    if (first == nullptr) {
        throw QOXmsg("Invalid handle argument to ProcessEN50160LogData");
    }
    En50160State& state = alder_->en50160States[first->state];
    RegisteredMemoryBlob blob(4096 + 96 * 256);
    std::vector<PICType*> values;
    const uint32_t received = std::min<uint32_t>(state.received, 96);
    for (uint32_t i = 0; i < received; ++i) {
        const QOString address = En50160ElementAddress(handle, i);
        uint32_t element = 0;
        TranslationInfo* entry = nullptr;
        if (!address.IsEmpty() && FindHandleForAddress(address, element, false)) {
            entry = FindTranslationInfo(element);
        }
        // A value whose words were not all received is not available.
        if (entry == nullptr || i + entry->NumberOfRegisters > received) {
            values.push_back(NotAvailable(&blob));
            continue;
        }
        // A value of several registers reads on into the words after its own.
        values.push_back(ConvertWords(entry, state.words + i, entry->NumberOfRegisters, &blob));
    }
    LogBuffer* buffer = LogBuffer::Instance();
    buffer->Append(ProtocolName(), DeviceID(), handle, GetTree(), 0, 0, 1, double(state.uploadTime), values);
    // Set after the append, so that an append that throws leaves the week to be read again.
    buffer->SetUploadPosition(ProtocolName(), DeviceID(), handle, GetTree(), state.uploadTime);
}

} // namespace XLKYR
