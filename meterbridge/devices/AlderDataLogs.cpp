// The sixteen Alder data logs (files 1 to 14, 29 and 30): headers, settings, record
// batches with the catch-up after an alarm, the records into the log buffer and the
// status answers.
#include <algorithm>
#include <cmath>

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

// A marker stored in place of a record number; NextRecordInRange answers it with the start of the
// range.
constexpr uint32_t kStartAtFirst = 0x80E8;

// The module handle is the log register with a low byte of 0. Index 2, for example, gives file 3,
// register 0x8100201 and module 0x8100200. The first fourteen logs take their interval from the
// header and have their times cut to whole seconds; the last two do neither.
AlderTranslator::DataLogRow MakeRow(uint32_t index)
{
    if (index < 14) {
        const uint32_t reg = 0x8100001 + 0x100 * index;
        return {index + 1, reg, reg - 1, true, true, 96};
    }
    if (index == 14) {
        return {29, 0x8100E01, 0x8100E00, false, false, 20};
    }
    return {30, 0x8100F01, 0x8100F00, false, false, 8};
}

const AlderTranslator::DataLogRow* Rows()
{
    // The table is built once, on first use, and is not freed, so pointers and references to its
    // rows stay good for the life of the process.
    static const auto* rows = [] {
        auto* table = new AlderTranslator::DataLogRow[AlderTranslator::kDataLogs];
        for (uint32_t i = 0; i < AlderTranslator::kDataLogs; ++i) {
            table[i] = MakeRow(i);
        }
        return table;
    }();
    return rows;
}

uint32_t NowSeconds()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts units of 100 ns from 1601. Subtracting the distance to 1970 and dividing by
    // ten million gives Unix seconds.
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return uint32_t((ticks - 116444736000000000ull) / 10000000ull);
}

// Tests bits 20 to 27 for the class and bits 8 to 19 for the log index: 0x8100E01 gives 0x81 and
// 14. The low byte is left for the callers to judge.
bool IsDataLogClass(uint32_t handle)
{
    return ((handle >> 20) & 0xFF) == 0x81 && ((handle >> 8) & 0xFFF) < 16;
}

} // namespace

// A catch-up may raise the batch to requestedRecords, but a third of depth still caps it, and the
// result stays between 5 and 100. A batch size of 50 with a depth of 100 gives 33; a depth of 9
// gives 3, which is raised to 5.
uint32_t AlderDataLogState::BatchSize() const
{
    uint32_t v = batchSize;
    if (catchUp != 0) {
        v = std::max(v, requestedRecords);
    }
    v = std::min(v, depth / 3);
    return std::clamp<uint32_t>(v, 5, 100);
}

// Resets what belongs to one pass through the steps. The header, the accepted inputs and the
// catch-up state are kept for the next cycle.
void AlderDataLogState::EndCycle()
{
    requested.clear();
    cache.clear();
    forcedRefresh = 0;
    forcedInputUpdate = 0;
    validationAttempts = 0;
}

const AlderTranslator::DataLogRow& AlderTranslator::DataLogEntry(uint32_t index)
{
    // An index out of range falls back to the first row, so a caller that has to notice a bad
    // index must check it beforehand.
    return Rows()[index < kDataLogs ? index : 0];
}

int32_t AlderTranslator::DataLogIndexOfFile(uint32_t file)
{
    for (uint32_t i = 0; i < kDataLogs; ++i) {
        if (Rows()[i].file == file) {
            return int32_t(i);
        }
    }
    return -1;
}

int32_t AlderTranslator::DataLogIndexOfRegister(uint32_t handle)
{
    for (uint32_t i = 0; i < kDataLogs; ++i) {
        if (Rows()[i].logRegister == handle) {
            return int32_t(i);
        }
    }
    return -1;
}

int32_t AlderTranslator::DataLogIndexOfModule(uint32_t handle)
{
    for (uint32_t i = 0; i < kDataLogs; ++i) {
        if (Rows()[i].module == handle) {
            return int32_t(i);
        }
    }
    return -1;
}

bool AlderTranslator::IsDataLogHandle(uint32_t handle, uint32_t method)
{
    return (method == Method::LogReg_read_position || method == Method::Register_read_value) &&
           IsDataLogClass(handle) && (handle & 0xFF) == 1;
}

// Low bytes 2 to 4 are the status registers answered by DataLogStatus; 1 is the log register
// itself, accepted on request.
bool AlderTranslator::IsDataLogStatusHandle(uint32_t handle, bool withLogRegister)
{
    const uint32_t r = handle & 0xFF;
    return IsDataLogClass(handle) && ((r >= 2 && r <= 4) || (withLogRegister && r == 1));
}

bool AlderTranslator::IsDataLogModuleHandle(uint32_t handle)
{
    return IsDataLogClass(handle) && (handle & 0xFF) == 0;
}

// Gives the record after r in a ring that runs from 1 to kMaxRecordNumber, or start if that record
// lies outside the range. With start 10 and end 20, 14 gives 15 and 20 gives 10.
uint16_t AlderTranslator::NextRecordInRange(uint32_t r, uint32_t start, uint32_t end)
{
    if (r == kStartAtFirst || r > kMaxRecordNumber) {
        return uint16_t(start);
    }
    const uint32_t next = r % kMaxRecordNumber + 1;
    // When start is greater than end, the range runs over the top of the ring. With start 500 and
    // end 20, 501 and 3 are inside and 21 is not.
    const bool inside = start <= end ? (start <= next && next <= end) : (next >= start || next <= end);
    return uint16_t(inside ? next : start);
}

// Runs one step of a log's cycle per call and returns true when there is nothing left to do. Step
// 0 brings headers and inputs up to date, step 1 requests records, step 2 stores them, and steps 3
// and 4 end the cycle. The step is kept in the log state, so replies can be inserted between
// calls.
bool AlderTranslator::TranslateDataLogRead(uint32_t handle, uint32_t method, ModbusTransaction& sub)
{
    const bool forced = method == Method::Module_read_input_handles;
    const int32_t found = forced ? DataLogIndexOfModule(handle) : DataLogIndexOfRegister(handle);
    if (found < 0 || dataLogUploadDone_) {
        return true;
    }
    const auto index = uint32_t(found);
    const DataLogRow& row = Rows()[index];
    AlderDataLogState& log = alder_->dataLogs[index];
    switch (log.step) {
    case 0: {
        // The flag lets the forced update start once per cycle. Without it each pass through step
        // 0 would set inputsValid back to 0 and request the header again, and the step could not
        // be completed.
        if (forced && log.forcedInputUpdate == 0) {
            log.forcedInputUpdate = 1;
            log.forcedRefresh = 1;
            log.inputsValid = 0;
            TraceNumber("Forced input update for log index: ", index);
        }
        // The step stays at 0, so the next call judges the log by the header that was just
        // requested.
        if (RefreshDataLogHeaders(sub)) {
            return false;
        }
        if (log.header.valid != 0 && log.header.Word(kAlderHeaderWords.status) == 0) {
            if (log.IsInputListStale(GetTree(), GetMap())) {
                TraceNumber("Stale input list for log index: ", index);
                if (!RefreshDataLogInputs(index, sub)) {
                    TraceNumber("Could not refresh inputs for log index: ", index);
                    log.step = 4;
                }
                return false;
            }
            // Reading a register value or the input handles needs the header and the list but no
            // records, so both go straight to the end of the cycle.
            if (method != Method::Register_read_value && !forced) {
                log.step = 1;
                return false;
            }
        }
        log.step = 3;
        return false;
    }
    case 1:
        if (log.header.valid != 0 && log.header.Word(kAlderHeaderWords.status) == 0 && log.inputsValid != 0) {
            log.step = RequestDataLogRecords(row.logRegister, sub) ? 2 : 3;
        } else {
            log.step = 3;
        }
        return false;
    case 2:
        ProcessDataLogs(row.logRegister);
        log.step = 3;
        return false;
    default:
        log.step = 0;
        log.EndCycle();
        // The count runs over all the logs of this translator and is compared at the end of a
        // cycle, so a batch already begun may go past the limit. Once the flag is set, later calls
        // return at once.
        if (alder_->dataLogRecordLimit <= dataLogRecordsRequested_) {
            dataLogUploadDone_ = true;
        }
        return true;
    }
}

// Requests the header of each log whose copy is too old, not valid or forced, whichever log the
// read was for. True means that at least one header was requested.
bool AlderTranslator::RefreshDataLogHeaders(ModbusTransaction& sub)
{
    bool requested = false;
    const uint32_t now = GetTickCount();
    // One blob for the pass: a blob per log made a chunk for a handful of small values.
    RegisteredMemoryBlob blob(4096);
    for (uint32_t i = 0; i < kDataLogs; ++i) {
        AlderDataLogState& log = alder_->dataLogs[i];
        // The unsigned difference stays right when the tick counter wraps: now 0x10 and readTick
        // 0xFFFFFFF0 give 32 ms.
        if (uint32_t(now - log.header.readTick) > alder_->dataLogHeaderPeriod || log.forcedRefresh != 0 ||
            log.header.valid == 0) {
            // The settings of log 0 include the header period, so a new period already applies to
            // the later logs in this same loop.
            RefreshDataLogSettings(i, blob);
            RequestDataLogHeader(i, sub);
            log.forcedRefresh = 0;
            // The old words must not be used while a new read is under way.
            log.header.valid = 0;
            // Kept in seconds for InsertDataLogFileHeaderResponse, which measures from it how long
            // the header took to arrive.
            log.header.requestTime = NowSeconds();
            if (sub.RequestCount() != 0) {
                sub.MarkClosed();
            }
            requested = true;
        }
    }
    return requested;
}

void AlderTranslator::RefreshDataLogSettings(uint32_t index, RegisteredMemoryBlob& blob)
{
    // Leaves value untouched when the register is missing or not numeric, so a default assigned
    // before the call stays in force.
    auto setting = [&](uint32_t handle, uint32_t& value) {
        auto* number = dynamic_cast<NumericType*>(FindRegisterObject(handle, &blob));
        if (number == nullptr) {
            return false;
        }
        value = number->AsUnsigned();
        return true;
    };
    AlderDeviceState& state = *alder_;
    AlderDataLogState& log = state.dataLogs[index];
    const uint32_t module = Rows()[index].module;
    // The record limit and the header period are shared by all the logs and are read along with
    // log 0. The period register holds seconds, while the stored period is in milliseconds, with
    // 60000 as the default.
    if (index == 0) {
        state.dataLogRecordLimit = 30;
        setting(0x8100085, state.dataLogRecordLimit);
        uint32_t seconds = 0;
        state.dataLogHeaderPeriod = setting(0x8100086, seconds) ? seconds * 1000 : 60000;
    }
    log.batchSize = 10;
    // The depth is renewed along with the batch size; when that register cannot be read, depth
    // keeps its earlier value.
    if (setting(module + 0x0C, log.batchSize)) {
        log.depth = 100;
        setting(module + 5, log.depth);
    }
    log.fastThreshold = 60;
    setting(module + 0x0D, log.fastThreshold);
}

// IsDataLogHeaderResponse recognises the reply by the 20 registers asked for here, so the two must
// change together.
void AlderTranslator::RequestDataLogHeader(uint32_t index, ModbusTransaction& sub)
{
    sub.AddReadRequest(HoldingRegisterAddress(FileHeaderRegister(Rows()[index].file)), ModbusFormat::U16_21_ARRAY, 20,
                       0xFFFFFFFF);
}

bool AlderTranslator::IsDataLogHeaderResponse(const ModbusRequest& request)
{
    if (request.IsFileRecord() || request.IsWrite() || request.registers.count != 20 || request.table != 4) {
        return false;
    }
    // The request offset counts from 0 and register numbers from 1.
    const uint32_t number = uint32_t(request.offset) + 1;
    for (uint32_t i = 0; i < kDataLogs; ++i) {
        if (FileHeaderRegister(Rows()[i].file) == number) {
            return true;
        }
    }
    return false;
}

// Stores the header, then decides whether a catch-up starts and, during one, moves the oldest
// record forward. A bad reply changes nothing, and the header remains as RefreshDataLogHeaders
// left it.
void AlderTranslator::InsertDataLogFileHeaderResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!IsGoodReply(&response)) {
        return;
    }
    const uint32_t number = uint32_t(request.offset) + 1;
    int32_t found = -1;
    for (uint32_t i = 0; i < kDataLogs; ++i) {
        if (FileHeaderRegister(Rows()[i].file) == number) {
            found = int32_t(i);
        }
    }
    if (found < 0) {
        throw QOXmsg("AlderTranslator::InsertDataLogFileHeaderResponse: invalid file request");
    }
    const DataLogRow& row = Rows()[found];
    AlderDataLogState& log = alder_->dataLogs[found];
    AlderFileHeader& header = log.header;
    InsertFileHeader(header, response);
    // The interval is in seconds: 15 in word 14 and 0 in word 15 give 900. Logs without an
    // interval in the header get 0.
    header.interval = row.intervalFromHeader ? uint32_t(header.Word(14)) * 60 + header.Word(15) : 0;
    // A log faster than the threshold is not uploaded routinely, so a requested upload starts a
    // catch-up that ends at the record which is newest now. The request is used up below whether
    // or not a catch-up starts.
    if (header.interval < log.fastThreshold && log.uploadRequested != 0) {
        log.catchUpTarget = header.Word(kAlderHeaderWords.newest);
        log.catchUp = 1;
    }
    log.uploadRequested = 0;
    if (log.catchUp != 0) {
        uint16_t n = 1;
        // An interval of 0 gives the margin 1 before any division by it.
        if (header.interval != 0) {
            // Estimates how many records the log may have written since the header was requested,
            // with 10 seconds added. The difference is signed, so a clock set back gives a small
            // negative number and not a huge one.
            const float margin = (float(int64_t(header.readTime) - int64_t(header.requestTime)) + 10.0f) /
                                 float(header.interval);
            // Rounds to the nearest whole number and adds one. With 5 seconds elapsed and an
            // interval of 30, the margin is 0.5, which rounds to 1 and gives n = 2. A result below
            // 1 or too large for 16 bits falls back to 1.
            const float rounded = std::trunc(margin + 0.5f) + 1.0f;
            n = rounded >= 1.0f && rounded < 65536.0f ? uint16_t(rounded) : uint16_t(1);
        }
        // The margin must not skip the whole file.
        if (n >= header.Word(kAlderHeaderWords.fileRecords)) {
            n = 1;
        }
        // Moves the oldest record n places along the ring: 100 with n = 2 becomes 102, and
        // kMaxRecordNumber with n = 1 becomes 1. Word numbers count from 1, hence the - 1 in the
        // index.
        header.words[kAlderHeaderWords.oldest - 1] = uint16_t(
            (uint32_t(header.Word(kAlderHeaderWords.oldest)) + n - 1) % kMaxRecordNumber + 1);
    }
}

// Sorts a file reply into the candidate input list or the record cache. A reply that did not
// arrive properly is ignored. An error reported by the meter drops the header, so that it is read
// again before anything else is requested.
void AlderTranslator::HandleDataLogFileResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    const int32_t index = DataLogIndexOfFile(request.registers.fileNumber);
    if (index < 0 || response.status != XL::ResponseOkay) {
        return;
    }
    AlderDataLogState& log = alder_->dataLogs[index];
    if (response.modbusStatus != 0) {
        log.forcedRefresh = 0;
        log.header.valid = 0;
        return;
    }
    const uint32_t record = request.registers.recordNumber;
    // This is the record that RequestDataLogInputs asks for; other numbers are log records.
    if (record == 32700) {
        log.candidate.Clear();
        const uint32_t words = std::min<uint32_t>(ReplyWordCount(response), request.registers.count);
        for (uint32_t i = 0; i < words; ++i) {
            if (!log.candidate.Append(ReplyWord(response, i))) {
                TraceNumber("Candidate datalog inputs full for log index: ", uint32_t(index));
                break;
            }
        }
        // Tells the next RefreshDataLogInputs to check the candidate instead of requesting it
        // again.
        log.candidatesReceived = 1;
        return;
    }
    // The vector has the full record size and is zero beyond the words received, so decoding can
    // index it up to kRecordWords.
    std::vector<uint16_t> words(AlderDataLogState::kRecordWords, 0);
    const uint32_t count = std::min<uint32_t>({uint32_t(log.header.Word(kAlderHeaderWords.recordLength)),
                                               AlderDataLogState::kRecordWords, ReplyWordCount(response)});
    for (uint32_t i = 0; i < count; ++i) {
        words[i] = ReplyWord(response, i);
    }
    log.cache[record] = std::move(words);
}

// Requests the next batch after the stored upload position and returns true if ProcessDataLogs has
// replies to expect. With position 17, newest record 20 and a batch of 10, it requests 18, 19 and
// 20.
bool AlderTranslator::RequestDataLogRecords(uint32_t handle, ModbusTransaction& sub)
{
    const int32_t index = DataLogIndexOfRegister(handle);
    if (index < 0) {
        return false;
    }
    const DataLogRow& row = Rows()[index];
    AlderDataLogState& log = alder_->dataLogs[index];
    const AlderFileHeader& header = log.header;
    const uint32_t first = header.Word(kAlderHeaderWords.oldest);
    const uint32_t last = header.Word(kAlderHeaderWords.newest);
    LogBuffer* buffer = LogBuffer::Instance();
    const uint64_t position = buffer->GetUploadPosition(ProtocolName(), DeviceID(), handle, log.dataLogTree);
    const auto low = uint32_t(position);
    const auto high = uint32_t(position >> 32);
    uint32_t r = 0;
    // The low half of the position is the header stamp under which its record was uploaded. With
    // another stamp the record number means nothing in the present file, and the upload starts at
    // the oldest record.
    if (low == header.stamp) {
        r = high & 0xFFFF;
        if (r == last || (log.catchUp != 0 && r == log.catchUpTarget)) {
            log.requestedRecords = 0;
            log.catchUp = 0;
            return false;
        }
    } else {
        r = kStartAtFirst;
        // An empty log has nothing to upload. Noting its newest record and stamp lets
        // DataLogStatus report it as caught up.
        if (first == 0 || last == 0) {
            log.lastRecord = uint16_t(last);
            log.lastStamp = header.stamp;
            return false;
        }
    }
    if (header.interval > 0 && header.interval < log.fastThreshold && log.catchUp == 0) {
        // Outside a catch-up a fast log has just its position looked after. With records 10 to 20,
        // position 12 leads to 13 and is left alone, while 5 leads to 6, which is gone, so the
        // marker is stored.
        if (NextRecordInRange(high, first, last) != high % kMaxRecordNumber + 1) {
            buffer->SetUploadPosition(ProtocolName(), DeviceID(), handle, log.dataLogTree,
                                      (uint64_t(kStartAtFirst) << 32) | low);
        }
        return false;
    }
    // Ends the catch-up when its target is no longer in the file. The range is extended by one so
    // that a target equal to the newest record passes: with records 10 to 20, target 20 leads to
    // 21 and goes on, while target 5 leads to 10 and stops.
    if (log.catchUp != 0 && NextRecordInRange(log.catchUpTarget, first, last % kMaxRecordNumber + 1) == first) {
        log.requestedRecords = 0;
        log.catchUp = 0;
        return false;
    }
    const uint16_t length = header.Word(kAlderHeaderWords.recordLength);
    // A record must hold its time and fit one reply.
    if (length < 4 || length > 124) {
        return false;
    }
    log.requested.clear();
    const uint32_t n = log.BatchSize();
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t record = NextRecordInRange(r, first, last);
        // ProcessDataLogs reads the record number from the low 16 bits.
        log.requested.push_back((uint32_t(record) << 16) | record);
        ++dataLogRecordsRequested_;
        sub.AddSpecialRequest(uint16_t(row.file), record, length);
        sub.MarkClosed();
        // Without this stop, the step after the newest record would return to the oldest, and a
        // large batch would request records twice.
        if (record == last || (log.catchUp != 0 && record == log.catchUpTarget)) {
            break;
        }
        r = record;
    }
    return true;
}

// Stores the replies in the order of the requests and stops at the first one that is missing or
// has no readable time. The upload position therefore does not pass a gap: if 18 and 20 arrive but
// 19 does not, it stays at 18 and the next batch begins with 19.
void AlderTranslator::ProcessDataLogs(uint32_t handle)
{
    const int32_t index = DataLogIndexOfRegister(handle);
    if (index < 0) {
        throw QOXmsg("Invalid handle argument to ProcessDataLogs");
    }
    const DataLogRow& row = Rows()[index];
    AlderDataLogState& log = alder_->dataLogs[index];
    IRefPtr<TranslationMap> map = GetMap();
    LogBuffer* buffer = LogBuffer::Instance();
    const uint32_t length = std::min<uint32_t>(log.header.Word(kAlderHeaderWords.recordLength),
                                               AlderDataLogState::kRecordWords);
    const uint32_t format = TimeSyncWithDst() ? ModbusFormat::DateTime4_DST : ModbusFormat::DateTime4_LOCAL;
    for (size_t i = 0; i < log.cache.size() && i < log.requested.size(); ++i) {
        const uint32_t record = log.requested[i] & 0xFFFF;
        const auto cached = log.cache.find(record);
        if (cached == log.cache.end()) {
            break;
        }
        const std::vector<uint16_t>& words = cached->second;
        double time = 0.0;
        if (!DecodeTimeWords(words.data(), 4, format, time)) {
            break;
        }
        if (row.wholeSeconds) {
            time = std::floor(time);
        }
        RegisteredMemoryBlob blob(16384);
        std::vector<PICType*> values;
        // The values follow the 4 time words. Each input starts where the one before it ended:
        // counts of 2 and 1 put the first at word 4 and the second at word 6.
        uint32_t at = 4;
        for (uint32_t k = 0; k < log.inputCount && k < AlderDataLogState::kMaxInputs; ++k) {
            const DataLogInput& input = log.inputs[k];
            values.push_back(DataLogValue(map, words.data(), length, at, input.handle, input.count, &blob, time));
            at += input.count;
        }
        // The recorder's module also counts its own inputs beyond the meter's list:
        // those columns are not available, never missing.
        while (values.size() < row.maxInputs + 3) {
            values.push_back(NotAvailable(&blob));
        }
        buffer->Append(ProtocolName(), DeviceID(), handle, log.dataLogTree, 0, 0, 1, time, values);
        // The position moves after the record has been appended. If appending throws, the record
        // is requested again and not skipped.
        buffer->SetUploadPosition(ProtocolName(), DeviceID(), handle, log.dataLogTree,
                                  (uint64_t(record) << 32) | log.header.stamp);
        // DataLogStatus compares this pair with the header to tell whether the upload has reached
        // the newest record.
        log.lastRecord = uint16_t(record);
        log.lastStamp = log.header.stamp;
    }
    // Replies left behind a gap must not be taken for answers to a later request.
    log.cache.clear();
}

// Answers the status registers beside a log register; the low byte is replaced by 1 to find the
// log, so 0x8100203 leads to 0x8100201. Other handles get nullptr.
PICType* AlderTranslator::DataLogStatus(uint32_t handle, PICType* invocation)
{
    const int32_t index = DataLogIndexOfRegister((handle & 0xFFFFFF00u) | 1);
    if (index < 0) {
        return nullptr;
    }
    RegisteredMemoryBlob* blob = invocation->Blob();
    const AlderDataLogState& log = alder_->dataLogs[index];
    const AlderFileHeader& header = log.header;
    const bool valid = header.valid != 0;
    constexpr LogHeaderWords kWords = kAlderHeaderWords;
    const uint16_t newest = header.Word(kWords.newest);
    // The record number alone is not enough, since it may come from a file with another stamp. A
    // newest record of 0 means that there is nothing to upload.
    const bool caughtUp = (log.lastRecord == newest && log.lastStamp == header.stamp) || newest == 0;
    const bool counts = valid && header.Word(kWords.mode) != 0;
    const uint16_t room = header.Word(kWords.fileRecords);
    const uint16_t held = header.Word(kWords.recordsHeld);
    switch (handle & 0xFF) {
    case 2:
        // True when the file is full and all of it has been uploaded. The difference is signed, so
        // more records held than the file size also counts as full.
        return new (blob) BooleanType(counts && caughtUp && int32_t(room) - int32_t(held) < 1 ? 1 : 0, blob);
    case 3:
        // The number of free records is given while the header is valid and its mode word is not
        // 0: a size of 1000 with 990 held gives 10.
        if (counts) {
            return new (blob) UnsignedType(uint32_t(room) - uint32_t(held), blob);
        }
        return NotAvailable(blob);
    case 4:
        return new (blob) BooleanType(valid && caughtUp ? 1 : 0, blob);
    default:
        return nullptr;
    }
}

} // namespace XLKYR
