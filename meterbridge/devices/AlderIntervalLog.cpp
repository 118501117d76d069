// The Alder interval log (file 27, records into the data log 0x08101101) and the
// extreme-value file (file 28).
#include <algorithm>

#include <windows.h>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/LogBuffer.h"
#include "tools/utils/MemoryBlob.h"

namespace XLKYR
{

namespace
{

// Record numbers run from 1 to this value and then start again at 1.
constexpr uint32_t kMaxRecord = 32000;
// The most records requested in one pass; the rest of the plan waits for later passes.
constexpr uint32_t kRecordReads = 10;
// Record words the decoding reads: 0 to 15.
constexpr uint16_t kIntervalRecordWords = 16;

// Tells whether r lies between the oldest and newest record, also when the numbering has wrapped.
// With first 31990 and last 5, records 31995 and 3 are inside and 100 is outside.
bool InRange(uint32_t r, uint32_t first, uint32_t last)
{
    if (first <= last) {
        return r >= first && r <= last;
    }
    return (r >= first && r <= kMaxRecord) || (r >= 1 && r <= last);
}

} // namespace

// The register expected at each position of the device's interval setup. The order also fixes the
// order of values in a written record. The two zeros are unused positions, which
// RecordIntervalGroup leaves out, so a record has 23 times 3 values.
const uint16_t AlderTranslator::kIntervalRegisters[25] = {1100, 1101, 1102, 1103, 1104, 1120, 1121, 1122, 1127,
                                                          1143, 1147, 1151, 1163, 1171, 1207, 1208, 1209, 1211,
                                                          1212, 1213, 2150, 2165, 2180, 0,    0};

bool AlderTranslator::IsIntervalStatusHandle(uint32_t handle)
{
    return (handle >= 0x08101102 && handle <= 0x08101104) || handle == 0x08101109;
}

// Bits 8 to 19 carry the index, 0 to 199, and the mask removes them before the comparison. Handle
// 0x09E00501 has index 5.
bool AlderTranslator::IsExtremeHandle(uint32_t handle)
{
    const uint32_t top = handle & 0xFFF000FFu;
    return (top == 0x09E00001u || top == 0x09F00001u) && ((handle >> 8) & 0xFFF) < 200;
}

// Returns true when it has queued requests, in which case the setup can be used after their
// replies. A recent header gives false and sends nothing.
bool AlderTranslator::RefreshIntervalLogSetup(ModbusTransaction& sub)
{
    AlderIntervalLogState& log = alder_->interval;
    if (log.setupRead && uint32_t(GetTickCount() - log.header.readTick) <= kSetupInterval) {
        return false;
    }
    sub.AddReadRequest(HoldingRegisterAddress(FileHeaderRegister(kIntervalFile)), ModbusFormat::U16_21_ARRAY, 20,
                       0xFFFFFFFF);
    sub.AddReadRequest("403299", ModbusFormat::U16_21_ARRAY, 27, 0xFFFFFFFF);
    // Both marks are dropped at the request, so a reply that fails leaves the setup unusable
    // rather than out of date.
    log.header.valid = 0;
    log.configurationRead = 0;
    if (sub.RequestCount() != 0) {
        sub.MarkClosed();
    }
    return true;
}

// Takes both replies of RefreshIntervalLogSetup and tells them apart by register: the file header,
// or 27 words holding the position count, one further word and 25 register numbers.
void AlderTranslator::HandleIntervalLogSetup(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!IsGoodReply(&response)) {
        return;
    }
    AlderIntervalLogState& log = alder_->interval;
    if (request.offset + 1 == FileHeaderRegister(kIntervalFile)) {
        InsertFileHeader(log.header, response);
        log.setupRead = log.setupRead || log.header.valid != 0;
        return;
    }
    uint16_t words[27];
    if (!ReplyWords(response, 0, 27, words)) {
        return;
    }
    log.count = std::min<uint32_t>(words[0], AlderIntervalLogState::kPositions);
    log.word = words[1];
    // The setup is accepted when the count is exactly 25 and no position names a register other
    // than the expected one. A zero is allowed: position 3 may hold 1103 or 0, but not 1104.
    bool accepted = words[0] == AlderIntervalLogState::kPositions;
    for (uint32_t i = 0; i < AlderIntervalLogState::kPositions; ++i) {
        log.configured[i] = i < log.count ? words[i + 2] : 0;
        if (log.configured[i] != 0 && log.configured[i] != kIntervalRegisters[i]) {
            accepted = false;
        }
    }
    log.accepted = accepted ? 1 : 0;
    log.configurationRead = 1;
}

// Lists the next records to fetch, continuing after the last one uploaded. At most one record per
// configured position is planned, enough for one interval group. False means there is nothing to
// fetch.
bool AlderTranslator::PlanIntervalRecords()
{
    AlderIntervalLogState& log = alder_->interval;
    const uint64_t position = LogBuffer::Instance()->GetUploadPosition(ProtocolName(), DeviceID(), kIntervalLog,
                                                                       GetTree());
    // The position packs the file stamp into the low 32 bits and the last record number into the
    // 16 bits above, as RecordIntervalGroup writes it.
    const auto stamp = uint32_t(position);
    const uint32_t stored = uint32_t(position >> 32) & 0xFFFF;
    const uint32_t first = log.header.Word(kAlderHeaderWords.oldest);
    const uint32_t last = log.header.Word(kAlderHeaderWords.newest);
    uint32_t r = 0;
    bool nothing = false;
    // An equal stamp means the stored record number still refers to this file. With another stamp
    // the number has no meaning, and reading starts at the oldest record.
    if (stamp == log.header.stamp) {
        r = stored;
        nothing = r == last;
    } else {
        // One before the oldest, because the loop steps ahead before it uses r.
        r = first - 1;
        nothing = first == 0 || last == 0;
    }
    // Record numbers outside the device's range give nothing to plan.
    nothing = nothing || first > kMaxRecord || last > kMaxRecord;
    if (nothing) {
        // IntervalLogStatus compares these two with the header and reports the log as caught up
        // when they agree.
        log.lastRecord = uint16_t(last);
        log.lastStamp = log.header.stamp;
        return false;
    }
    log.pending.clear();
    log.groups.clear();
    for (uint32_t i = 0; i < log.count; ++i) {
        // With 31999 stored, oldest 20000 and newest 3, the plan becomes 32000, 1, 2, 3.
        r = r >= kMaxRecord ? 1 : r + 1;
        // The record after the stored one is no longer in the file, so the plan goes on from the
        // oldest there is.
        if (!InRange(r, first, last)) {
            r = first;
        }
        log.pending.push_back(r);
        if (r == last) {
            break;
        }
    }
    return !log.pending.empty();
}

// Step 0 checks the setup and plans, step 5 requests records, and other values return to 0 and end
// the read. Step 5 stays in place after its requests, so a later call goes on with the records
// still pending.
bool AlderTranslator::ReadIntervalLog(ModbusTransaction& sub)
{
    AlderIntervalLogState& log = alder_->interval;
    switch (log.step) {
    case 0: {
        if (RefreshIntervalLogSetup(sub)) {
            return false;
        }
        // A record must hold the 16 words that HandleIntervalRecord decodes, and more than 124
        // words are not requested.
        const uint16_t length = log.header.Word(kAlderHeaderWords.recordLength);
        const bool usable = log.header.valid != 0 && log.header.Word(kAlderHeaderWords.status) == 0 &&
                            log.configurationRead != 0 && log.accepted != 0 && length >= kIntervalRecordWords &&
                            length <= 124;
        log.step = usable && PlanIntervalRecords() ? 5 : 3;
        return false;
    }
    case 5: {
        if (log.pending.empty()) {
            log.step = 3;
            return false;
        }
        const size_t reads = std::min<size_t>(log.pending.size(), kRecordReads);
        for (size_t i = 0; i < reads; ++i) {
            sub.AddSpecialRequest(kIntervalFile, log.pending[i], log.header.Word(kAlderHeaderWords.recordLength));
            sub.MarkClosed();
        }
        return true;
    }
    default:
        log.step = 0;
        return true;
    }
}

// Matches a reply to the plan and files it under its time. Word 0 names the register, words 1 to 3
// hold the time, and words 5, 10 and 15 hold the values.
void AlderTranslator::HandleIntervalRecord(const ModbusRequest& request, const ModbusResponse& response)
{
    AlderIntervalLogState& log = alder_->interval;
    if (!IsGoodReply(&response)) {
        // One failed reply gives up the whole plan. The upload position has not moved, so the same
        // records are planned again.
        log.pending.clear();
        log.groups.clear();
        return;
    }
    const uint32_t record = request.registers.recordNumber;
    const auto found = std::find(log.pending.begin(), log.pending.end(), record);
    if (found == log.pending.end()) {
        return;
    }
    // Removed before decoding, so a record with an unreadable time does not keep the plan from
    // running empty.
    log.pending.erase(found);
    uint16_t words[kIntervalRecordWords];
    double seconds = 0.0;
    if (!ReplyWords(response, 0, kIntervalRecordWords, words) ||
        !DecodeTimeWords(words + 1, 3, TimeSyncWithDst() ? 49 : 48, seconds) || seconds < 0.0 ||
        seconds > 4294967295.0) {
        return;
    }
    // The range check above makes this conversion valid, since a double outside 32 bits may not be
    // cast.
    const auto time = static_cast<uint32_t>(seconds);
    auto inserted = log.groups.try_emplace(time);
    IntervalGroup& group = inserted.first->second;
    group.time = time;
    bool matched = false;
    for (uint32_t i = 0; i < log.count; ++i) {
        // Unused positions hold 0, so a record with 0 in its first word marks them all present.
        // The group needs such a record to become complete.
        if (log.configured[i] == words[0]) {
            group.present[i] = 1;
            group.registers[i] = words[0];
            group.raw[i][0] = words[5];
            group.raw[i][1] = words[10];
            group.raw[i][2] = words[15];
            matched = true;
        }
    }
    if (matched && record > log.lastRecord) {
        log.lastRecord = uint16_t(record);
    }
    bool complete = true;
    for (uint32_t i = 0; i < log.count; ++i) {
        complete = complete && group.present[i] != 0;
    }
    if (complete && log.pending.empty()) {
        // Copied because RecordIntervalGroup clears log.groups, where the referenced group lives.
        const IntervalGroup done = group;
        RecordIntervalGroup(done);
    }
}

void AlderTranslator::RecordIntervalGroup(const IntervalGroup& group)
{
    AlderIntervalLogState& log = alder_->interval;
    RegisteredMemoryBlob blob(16384);
    std::vector<PICType*> values;
    for (uint32_t i = 0; i < log.count; ++i) {
        if (kIntervalRegisters[i] == 0) {
            continue;
        }
        uint32_t handle = 0;
        TranslationInfo* entry = nullptr;
        if (FindNamedHandle(0, HoldingRegisterAddress(kIntervalRegisters[i]), handle)) {
            entry = FindTranslationInfo(handle);
        }
        // Values go out in the order of record words 10, 15, 5.
        for (uint32_t word : {1u, 2u, 0u}) {
            values.push_back(group.registers[i] == 0 ? NotAvailable(&blob)
                                                     : ConvertWord(entry, group.raw[i][word], &blob));
        }
    }
    LogBuffer* buffer = LogBuffer::Instance();
    buffer->Append(ProtocolName(), DeviceID(), kIntervalLog, GetTree(), 0, 0, 1, double(group.time), values);
    // Stored in the form that PlanIntervalRecords unpacks: record 120 becomes 120 in the upper
    // half and the file stamp in the lower.
    buffer->SetUploadPosition(ProtocolName(), DeviceID(), kIntervalLog, GetTree(),
                              (uint64_t(log.lastRecord) << 32) | log.header.stamp);
    log.lastStamp = log.header.stamp;
    log.pending.clear();
    log.groups.clear();
}

// Answers from the kept header and upload state, without a request. The early return for a count
// of 0 also protects the divisions below.
PICType* AlderTranslator::IntervalLogStatus(uint32_t handle, PICType* invocation)
{
    RegisteredMemoryBlob* blob = invocation->Blob();
    const AlderIntervalLogState& log = alder_->interval;
    const uint32_t d = log.count;
    const AlderFileHeader& header = log.header;
    if (d == 0) {
        return NotAvailable(blob);
    }
    const uint32_t last = header.Word(kAlderHeaderWords.newest);
    const bool caughtUp = (log.lastRecord == last && log.lastStamp == header.stamp) || last == 0;
    // Signed, so that a difference below zero can be recognised and counted as 0. Records are
    // divided by positions to get intervals: 500 against 450 records with 25 positions gives 2.
    const int32_t behind = int32_t(header.Word(kAlderHeaderWords.fileRecords)) -
                           int32_t(header.Word(kAlderHeaderWords.recordsHeld));
    const uint32_t behindRecords = behind > 0 ? uint32_t(behind) / d : 0;
    const bool valid = header.valid != 0;
    switch (handle) {
    case 0x08101102:
        return new (blob)
            BooleanType(valid && header.Word(kAlderHeaderWords.mode) != 0 && caughtUp && behindRecords < 1, blob);
    case 0x08101103:
        if (valid && header.Word(kAlderHeaderWords.mode) != 0) {
            return new (blob) UnsignedType(behindRecords, blob);
        }
        return NotAvailable(blob);
    case 0x08101104:
        return new (blob) BooleanType(valid && caughtUp, blob);
    default:
        return valid ? new (blob) UnsignedType(header.Word(kAlderHeaderWords.fileRecords) / d, blob)
                     : NotAvailable(blob);
    }
}

// ---------------------------------------------------------------------------------------
// Extreme values

bool AlderTranslator::ReadExtremeValue(uint32_t handle, ModbusTransaction& sub)
{
    // The first extreme value read through this translator drops the kept entries, so its answers
    // come from newly requested records.
    if (!extremeStepDone_) {
        extremeStepDone_ = true;
        alder_->extremes.clear();
    }
    // Record numbers start at 1 while the index in the handle starts at 0. The value and time of
    // both handle families for one index share this record, so it is requested once.
    const uint32_t n = ((handle >> 8) & 0xFFF) + 1;
    ExtremeEntry& entry = alder_->extremes[n];
    if (entry.requested == 0) {
        sub.AddSpecialRequest(kExtremeFile, n, 10);
        entry.requested = 1;
    }
    return true;
}

// A record is two groups of five words: four of time and then one value. A time that cannot be
// decoded is marked missing, and the value beside it is still kept.
void AlderTranslator::HandleExtremeRecord(const ModbusRequest& request, const ModbusResponse& response)
{
    const uint32_t n = request.registers.recordNumber;
    uint16_t words[10];
    if (!IsGoodReply(&response) || n < 1 || n > 200 || !ReplyWords(response, 0, 10, words)) {
        return;
    }
    ExtremeEntry& entry = alder_->extremes[n];
    const uint32_t format = TimeSyncWithDst() ? ModbusFormat::DateTime4_DST : ModbusFormat::DateTime4_LOCAL;
    double time = 0.0;
    entry.firstValue = words[4];
    entry.firstTimeMissing = DecodeTimeWords(words, 4, format, time) ? 0 : 1;
    if (entry.firstTimeMissing == 0) {
        entry.firstTime = time;
    }
    entry.secondValue = words[9];
    entry.secondTimeMissing = DecodeTimeWords(words + 5, 4, format, time) ? 0 : 1;
    if (entry.secondTimeMissing == 0) {
        entry.secondTime = time;
    }
    // ExtremeValue answers not available until this is set.
    entry.received = 1;
}

PICType* AlderTranslator::ExtremeValue(uint32_t handle, uint32_t method, PICType* invocation)
{
    RegisteredMemoryBlob* blob = invocation->Blob();
    const uint32_t mm = (handle >> 8) & 0xFFF;
    const auto found = alder_->extremes.find(mm + 1);
    if (found == alder_->extremes.end() || found->second.received == 0) {
        return NotAvailable(blob);
    }
    const ExtremeEntry& entry = found->second;
    // Handles from 0x09F00000 take the first half of the record, the 0x09E00000 family the second.
    const bool first = (handle & 0xFFF00000u) == 0x09F00000u;
    if (method == Method::Register_read_time) {
        const bool missing = first ? entry.firstTimeMissing != 0 : entry.secondTimeMissing != 0;
        return missing ? NotAvailable(blob) : new (blob) Float64Type(blob, first ? entry.firstTime : entry.secondTime);
    }
    uint32_t quantity = 0;
    TranslationInfo* info = nullptr;
    // The raw word is converted like the quantity it belongs to: index 5 uses the entry of
    // register 1105.
    if (FindNamedHandle(1, HoldingRegisterAddress(1100 + mm), quantity)) {
        info = FindTranslationInfo(quantity);
    }
    return ConvertWord(info, first ? entry.firstValue : entry.secondValue, blob);
}

} // namespace XLKYR
