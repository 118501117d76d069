// The four Alder waveform logs (files 23, 24, 25 and 40): headers and directories,
// one capture at a time in record batches, its assembly into waveform records per
// channel, and the status answers.
#include <algorithm>
#include <cmath>

#include <windows.h>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/xl/Cache.h"
#include "tools/utils/MemoryBlob.h"

namespace XLKYR
{

namespace
{

// A capture is chosen at most once in this time. Until it has passed, the choosing step sleeps
// briefly and returns.
constexpr uint32_t kScanInterval = 20000; // ms
constexpr uint32_t kHeaderInterval = 30000; // ms
// Longest stretch, in samples per channel, that AssembleCapture stores as one waveform value for
// the three slower logs.
constexpr uint32_t kPieceSamples = 15360;
// Cached records are padded with zeros to this length, so the assembly can index fixed word
// positions even after a short reply.
constexpr uint32_t kRecordWords = 125;
constexpr LogHeaderWords kWords = kAlderHeaderWords;
// Low byte: the captures the file holds while its directory lists none.
constexpr uint32_t kCaptureLimitWord = 14;
constexpr uint32_t kRefreshHeaders = 0;
constexpr uint32_t kCheckDirectory = 1;
// No case of its own: the next call ends the failed upload.
constexpr uint32_t kFailed = 7;

// A block is 32 records in the first three logs and 80 in file 40; a directory entry is 3 words or
// 4. For file 40 that fits 7500 values: 79 records of 96 words after one head record. A last
// column of 0 means no control action is recorded.
const AlderTranslator::WaveformLogRow kLogs[4] = {
    {23, 32, 3, 0x8500064, 26798},
    {24, 32, 3, 0x8500C64, 26799},
    {25, 32, 3, 0x8501864, 26836},
    {40, 80, 4, 0x8502464, 0},
};

// Fills 36 rows for the first three logs, 6 for file 40 and 16 digital ones, so kWaveformChannels
// must be at least 58. Row order matters: AssembleCapture hands out sample arrays in this order
// and relies on the digital rows coming last.
const AlderTranslator::WaveformChannelRow* MakeChannels()
{
    // Index into the capture's scales for each of the 12 channels: the first six share scale 3,
    // and channels 7 to 9 share scale 0.
    static constexpr uint32_t kScales[12] = {3, 3, 3, 3, 3, 3, 4, 0, 0, 0, 1, 2};
    auto* rows = new AlderTranslator::WaveformChannelRow[AlderTranslator::kWaveformChannels];
    uint32_t n = 0;
    const uint32_t bases[3] = {0x8500001, 0x8500C01, 0x8501801};
    for (uint32_t log = 0; log < 3; ++log) {
        for (uint32_t k = 0; k < 12; ++k) {
            rows[n++] = {log, kLogs[log].file, bases[log] + 0x100 * k, kScales[k], 1u << k, false, 0, 0};
        }
    }
    // Six registers share three scales through k % 3. Their mask bits 0 to 5 are the only ones
    // AssembleCapture accepts for this log.
    const uint32_t fast[6] = {0x8503701, 0x8503801, 0x8503901, 0x8502401, 0x8502501, 0x8502601};
    for (uint32_t k = 0; k < 6; ++k) {
        rows[n++] = {3, 40, fast[k], k % 3, 1u << k, false, 0, 0};
    }
    // The 16 digital rows share mask bit 0x8000 because they are the single bits of one sample
    // word. Their log field is 0, although AssembleCapture uses them for each of the first three
    // logs.
    for (uint32_t k = 0; k < 16; ++k) {
        // The enable registers lie two apart in three groups: k = 5 gives 0xA700A04, and k = 15
        // gives 0xA700F10.
        const uint32_t enable = k < 4 ? 0xA700702 + 2 * k : k < 8 ? 0xA700A02 + 2 * (k - 4) : 0xA700F02 + 2 * (k - 8);
        rows[n++] = {0, 0, 0x8502701 + 0x100 * k, 0, 0x8000, true, k, enable};
    }
    return rows;
}

// Record numbers run from 1 to 32000, so 32001 becomes 1. One lap at most is taken off, so the
// argument must not exceed 64000 if the result is to lie on the ring.
uint32_t Ring(uint32_t record)
{
    return record > 32000 ? record - 32000 : record;
}

// A last record below the first means the log has wrapped. With first 31990 and last 20, records
// 31995 and 5 are in use and 100 is not.
bool InUse(uint32_t r, uint32_t first, uint32_t last)
{
    return last < first ? (r >= first && r <= 32000) || (r >= 1 && r <= last) : r >= first && r <= last;
}

} // namespace

// An index out of range yields the row of file 23 instead of reading past the table.
const AlderTranslator::WaveformLogRow& AlderTranslator::WaveformLog(uint32_t log)
{
    return kLogs[log < 4 ? log : 0];
}

const AlderTranslator::WaveformChannelRow* AlderTranslator::WaveformChannels()
{
    static const WaveformChannelRow* rows = MakeChannels();
    return rows;
}

// Needs the exact register whose low byte is 1; status handles must be mapped to it first. Digital
// registers yield 0, the log field of their rows.
int32_t AlderTranslator::WaveformLogOfRegister(uint32_t handle)
{
    for (uint32_t i = 0; i < kWaveformChannels; ++i) {
        if (WaveformChannels()[i].logRegister == handle) {
            return int32_t(WaveformChannels()[i].log);
        }
    }
    return -1;
}

bool AlderTranslator::IsWaveformFile(uint16_t file)
{
    return std::any_of(std::begin(kLogs), std::end(kLogs),
                       [file](const WaveformLogRow& row) { return row.file == file; });
}

// Bits 8 to 19 select the channel and the low byte must be 1. 0x8502601 gives 0x026 and passes;
// 0x8502701, the first digital register, gives 0x027 and does not.
bool AlderTranslator::IsWaveformLogHandle(uint32_t handle)
{
    return ((handle >> 20) & 0xFF) == 0x85 && ((handle >> 8) & 0xFFF) < 0x27 && (handle & 0xFF) == 1;
}

// The low bytes accepted here are the cases GetWaveformLogRegResult answers, so the two lists must
// change together.
bool AlderTranslator::IsWaveformStatusHandle(uint32_t handle)
{
    const uint32_t r = handle & 0xFF;
    return ((handle >> 20) & 0xFF) == 0x85 && ((handle >> 8) & 0xFFF) < 0x27 &&
           (r == 2 || r == 3 || r == 4 || r == 5 || r == 11 || r == 13);
}

// The request offset counts from zero and register numbers from one, hence the added 1.
// InsertWaveformLogFileHeaderResponse makes the same conversion.
bool AlderTranslator::IsWaveformHeaderResponse(const ModbusRequest& request)
{
    if (request.IsFileRecord() || request.IsWrite() || request.table != 4 || request.registers.count != 20) {
        return false;
    }
    const uint32_t number = uint32_t(request.offset) + 1;
    return std::any_of(std::begin(kLogs), std::end(kLogs),
                       [number](const WaveformLogRow& row) { return FileHeaderRegister(row.file) == number; });
}

// Asks for the headers of all four logs that are due, whichever log the caller is working on. The
// flag is tested before force, so once it is set even a forced call adds nothing.
bool AlderTranslator::RefreshWaveformHeaders(ModbusTransaction& sub, bool force)
{
    if (waveformHeadersRefreshed_) {
        return true;
    }
    // The unsigned difference stays right when the tick count wraps to zero.
    const uint32_t now = GetTickCount();
    for (uint32_t log = 0; log < 4; ++log) {
        AlderWaveformLogState& state = alder_->waveforms[log];
        // A header never read is due at once.
        if (force || state.header.readTick == 0 || uint32_t(now - state.header.readTick) > kHeaderInterval) {
            sub.AddReadRequest(HoldingRegisterAddress(FileHeaderRegister(kLogs[log].file)), ModbusFormat::U16_21_ARRAY,
                               20, 0xFFFFFFFF);
            // This must come before valid is cleared: the directory is requested on the strength
            // of the header read earlier. On the first pass there is no such header, and the
            // directory check asks for it later.
            RequestWaveformDirectory(log, sub);
            state.header.valid = 0;
        }
    }
    if (sub.RequestCount() != 0) {
        sub.MarkClosed();
    }
    waveformHeadersRefreshed_ = true;
    return true;
}

// Forgets the directory held so far, and requests its three records only if the header is valid,
// has status 0 and names an oldest and a newest record. The forgetting happens in either case, so
// a stale directory is never taken for a complete one.
void AlderTranslator::RequestWaveformDirectory(uint32_t log, ModbusTransaction& sub)
{
    AlderWaveformLogState& state = alder_->waveforms[log];
    const AlderFileHeader& header = state.header;
    if (header.valid != 0 && header.Word(kWords.status) == 0 && header.Word(kWords.oldest) != 0 &&
        header.Word(kWords.newest) != 0) {
        for (uint16_t r = 32701; r <= 32703; ++r) {
            sub.AddSpecialRequest(kLogs[log].file, r, 96);
        }
        std::fill(std::begin(state.directoryRecords), std::end(state.directoryRecords), 0);
    }
    state.directoryComplete = 0;
    std::fill(std::begin(state.directory), std::end(state.directory), WaveformDirectoryEntry{});
}

// Number of records to request in one batch, taken from a register of the device's tree. A missing
// register, a value that is not a number, or one outside the range above 0 and below 201 gives 10;
// 25.7 is cut to 25.
uint16_t AlderTranslator::WaveformRecordLimit(uint32_t log)
{
    RegisteredMemoryBlob blob(4096);
    KYRObj* object = nullptr;
    IRefPtr<TranslationTree> tree = GetTree();
    if (!tree || !tree->Find(kLogs[log < 4 ? log : 0].recordLimitHandle, object) ||
        dynamic_cast<RegisterObj*>(object) == nullptr) {
        return 10;
    }
    auto* number = dynamic_cast<NumericType*>(FindRegisterObject(object->handle, &blob));
    const double v = number != nullptr ? number->AsDouble() : 0.0;
    return v > 0.0 && v < 201.0 ? uint16_t(v) : uint16_t(10);
}

// Runs one step of a log's upload per call: refresh headers, check the directory, choose a
// capture, fetch its records batch by batch, read the directory again, assemble, clean up. Replies
// arrive between calls through the two Insert methods, which fill the header, directory and cache
// that the next step reads. The state lives in alder_->waveforms, one per log, so an upload
// carries on over many calls.
bool AlderTranslator::GetWaveformLogRequests(uint32_t handle, ModbusTransaction& sub)
{
    const int32_t found = WaveformLogOfRegister(handle);
    if (found < 0) {
        throw QOXmsg("Invalid handle passed to AlderTranslator::GetWaveformLogRequests");
    }
    // One flag serves all four logs: after one of them has placed a batch, further calls add
    // nothing while it is set.
    if (waveformRequestsPlaced_) {
        return true;
    }
    const auto log = uint32_t(found);
    const WaveformLogRow& row = kLogs[log];
    AlderWaveformLogState& state = alder_->waveforms[log];
    const AlderFileHeader& header = state.header;
    const uint32_t first = header.Word(kWords.oldest);
    const uint32_t last = header.Word(kWords.newest);
    LogBuffer* buffer = LogBuffer::Instance();
    switch (state.step) {
    case kRefreshHeaders:
        RefreshWaveformHeaders(sub, false);
        state.step = kCheckDirectory;
        return false;
    case kCheckDirectory:
        if (header.valid != 0 && header.Word(kWords.status) == 0) {
            if (first != 0 && last != 0) {
                // The directory is read again only if the newest record or the stamp has moved
                // since the last capture was handled, or if the copy held is incomplete.
                if (last != state.lastEnd || header.stamp != state.lastStamp || state.directoryComplete == 0) {
                    RequestWaveformDirectory(log, sub);
                    sub.MarkClosed();
                }
                state.step = kWaveformChooseCapture;
                return false;
            }
            // An empty log counts as handled up to its present end.
            state.lastEnd = uint16_t(last);
            state.lastStamp = header.stamp;
        }
        // Reached with an invalid header, a non-zero status or an empty log; the next call begins
        // again with the headers.
        state.step = kRefreshHeaders;
        return true;
    case kWaveformChooseCapture: {
        // At least one directory reply failed or is still missing, so the listing can't be relied
        // on and the cycle ends.
        if (state.directoryComplete == 0) {
            state.step = kWaveformEnded;
            return false;
        }
        const uint32_t now = GetTickCount();
        // The step is left as it is, so later calls come back here until the interval is over. The
        // scanned flag keeps a tick that was never set from counting.
        if (state.scanned && uint32_t(now - state.scanTick) < kScanInterval) {
            Sleep(10);
            return true;
        }
        state.failed = 0;
        state.consecutiveFailed = 0;
        state.current = 0;
        state.currentRecords = 0;
        // The done list needs no more IDs than the directory has captures; the ones added first go
        // first.
        while (state.done.size() > state.captures) {
            state.done.erase(state.done.begin());
        }
        // Each unknown entry replaces the one before it, so the last unknown entry ahead of the
        // upload position wins. With entries A, B, C and the position at C, B is taken.
        for (const WaveformDirectoryEntry& entry : state.directory) {
            if (entry.first == 0) {
                continue;
            }
            // The first record fills the high half and the header stamp the low half, so a record
            // number used again under another stamp makes a new ID. AssembleCapture builds the
            // same ID when it stores the capture.
            const uint64_t id = (uint64_t(entry.first) << 32) | header.stamp;
            bool stop = false;
            bool known = false;
            for (uint32_t i = 0; i < kWaveformChannels && !known; ++i) {
                const WaveformChannelRow& channel = WaveformChannels()[i];
                if (channel.log != log) {
                    continue;
                }
                if (buffer->GetUploadPosition(ProtocolName(), DeviceID(), channel.logRegister, GetTree()) == id) {
                    stop = true;
                    break;
                }
                // One channel holding the ID is enough. The done list covers captures that were
                // given up and so never reached the buffer.
                known = buffer->HasRecord(ProtocolName(), DeviceID(), channel.logRegister, GetTree(), id) ||
                        std::find(state.done.begin(), state.done.end(), id) != state.done.end();
            }
            if (stop) {
                break;
            }
            if (!known) {
                state.current = entry.first;
                state.currentRecords = uint32_t(entry.blocks) * row.recordsPerBlock;
            }
        }
        // Nothing new: the log is marked as handled up to its newest record, which spares the next
        // directory read and lets the status answers report it as caught up.
        if (state.current == 0) {
            state.step = kWaveformEnded;
            state.lastEnd = uint16_t(last);
            state.lastStamp = header.stamp;
            return false;
        }
        state.pending.clear();
        const uint64_t id = (uint64_t(state.current) << 32) | header.stamp;
        // A capture larger than the ring cannot be held by the device.
        bool inside = state.currentRecords >= 1 && state.currentRecords <= 32000;
        // Lists each record of the capture, following the ring past 32000. A single record outside
        // the range in use rejects the whole capture.
        for (uint32_t r = 0; inside && r < state.currentRecords; ++r) {
            const uint32_t record = Ring(uint32_t(state.current) + r);
            inside = InUse(record, first, last);
            if (inside) {
                state.pending.push_back(uint16_t(record));
            }
        }
        // Put on the done list, so the next scan does not choose the same capture again.
        if (!inside) {
            state.done.push_back(id);
            state.current = 0;
            state.pending.clear();
            state.step = kWaveformEnded;
            return true;
        }
        state.scanTick = now;
        state.scanned = true;
        // A fifth of the records, plus one, may fail: 64 records allow 12 + 1 = 13 failures.
        state.allowedFailed = uint16_t(std::min<uint32_t>(state.currentRecords * 20 / 100 + 1, 0xFFFF));
        state.step = kWaveformFetchRecords;
        return false;
    }
    // Places one batch per round. Only good replies remove numbers from pending, so failed reads
    // stay there and are asked for again. An empty list means the capture is fully cached.
    case kWaveformFetchRecords: {
        if (state.pending.empty()) {
            state.step = kWaveformRereadDirectory;
            return false;
        }
        const uint16_t length = header.Word(kWords.recordLength);
        const size_t m = std::min<size_t>(state.pending.size(), WaveformRecordLimit(log));
        for (size_t i = 0; i < m && length >= 1 && length <= 124; ++i) {
            sub.AddSpecialRequest(row.file, state.pending[i], length);
        }
        waveformRequestsPlaced_ = true;
        sub.MarkClosed();
        // An unusable record length has kept the loop from adding requests; without this exit the
        // pending list would never shrink.
        if (length < 1 || length > 124) {
            state.step = kFailed;
        }
        return true;
    }
    // The device may have overwritten the capture during the fetch, so header and directory are
    // read once more before the cached records are used.
    case kWaveformRereadDirectory:
        RefreshWaveformHeaders(sub, true);
        sub.MarkClosed();
        state.step = kWaveformAssemble;
        return false;
    case kWaveformAssemble: {
        const bool listed = state.directoryComplete != 0 &&
                            std::any_of(std::begin(state.directory), std::end(state.directory),
                                        [&state](const WaveformDirectoryEntry& e) { return e.first == state.current; });
        if (!listed) {
            state.step = kFailed;
            return false;
        }
        // On the done list before assembling: a failed assembly is not retried.
        state.done.push_back((uint64_t(state.current) << 32) | header.stamp);
        // Set before assembling because assembly can throw; the next call then still cleans up.
        state.step = kWaveformEnded;
        AssembleWaveformCapture(log);
        return false;
    }
    // Takes ended and failed uploads alike. The cache must be emptied, since AssembleCapture uses
    // its size as the record count of the capture.
    default:
        state.step = kRefreshHeaders;
        state.pending.clear();
        state.cache.clear();
        return true;
    }
}

// Takes data records (1 to 32000) and directory records (32701 to 32703) of the four files, and
// ignores other files and numbers.
void AlderTranslator::InsertWaveformLogResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    int32_t found = -1;
    for (uint32_t log = 0; log < 4; ++log) {
        if (kLogs[log].file == request.registers.fileNumber) {
            found = int32_t(log);
        }
    }
    if (found < 0) {
        return;
    }
    const WaveformLogRow& row = kLogs[found];
    AlderWaveformLogState& state = alder_->waveforms[found];
    // Failed directory reads count as well. The upload is given up beyond the allowed total or at
    // the sixth failure in a row.
    if (!IsGoodReply(&response)) {
        ++state.failed;
        ++state.consecutiveFailed;
        if (state.failed > state.allowedFailed || state.consecutiveFailed > 5) {
            state.step = kFailed;
        }
        return;
    }
    state.consecutiveFailed = 0;
    const uint32_t r = request.registers.recordNumber;
    if (r >= 1 && r <= 32000) {
        const auto at = std::find(state.pending.begin(), state.pending.end(), uint16_t(r));
        if (at != state.pending.end()) {
            state.pending.erase(at);
        }
        std::vector<uint16_t> words(kRecordWords, 0);
        const uint32_t count = std::min<uint32_t>(
            {uint32_t(state.header.Word(kWords.recordLength)), kRecordWords, ReplyWordCount(response)});
        for (uint32_t i = 0; i < count; ++i) {
            words[i] = ReplyWord(response, i);
        }
        state.cache[r] = std::move(words);
        return;
    }
    if (r < 32701 || r > 32703) {
        return;
    }
    // Three-word entries give 32 per record and four-word entries 24. Entry 5 of record 32702 in a
    // three-word directory therefore gets index 37.
    const uint32_t perRecord = 96 / row.wordsPerEntry;
    const uint32_t have = ReplyWordCount(response);
    for (uint32_t e = 0; e < perRecord; ++e) {
        const uint32_t index = (r - 32701) * perRecord + e;
        const uint32_t at = e * row.wordsPerEntry;
        // An entry is taken only if its three words arrived; a short reply leaves the remaining
        // entries empty.
        if (index >= 96 || at + 2 >= have) {
            break;
        }
        state.directory[index] = {ReplyWord(response, at), ReplyWord(response, at + 1), ReplyWord(response, at + 2)};
    }
    state.directoryRecords[r - 32701] = 1;
    // The replies may come in any order; the totals below wait until all three are in.
    state.directoryComplete = state.directoryRecords[0] != 0 && state.directoryRecords[1] != 0 &&
                                      state.directoryRecords[2] != 0
                                  ? 1
                                  : 0;
    if (state.directoryComplete == 0) {
        return;
    }
    uint32_t captures = 0;
    uint32_t records = 0;
    for (const WaveformDirectoryEntry& entry : state.directory) {
        if (entry.first != 0) {
            ++captures;
            records += uint32_t(entry.blocks) * row.recordsPerBlock;
        }
    }
    state.captures = uint16_t(captures);
    state.totalRecords = uint16_t(std::min<uint32_t>(records, 0xFFFF));
    uint16_t capacity = 0;
    if (captures == 0) {
        capacity = state.header.Word(kCaptureLimitWord) & 0xFF;
    } else {
        // No records listed gives no capacity rather than a division by zero.
        const float perCapture = float(state.totalRecords) / float(captures);
        // Capacity is the file size divided by the average capture: 5 captures totalling 320
        // records average 64, so a file of 3200 records holds 50.
        const float value = perCapture >= 1.0f ? float(state.header.Word(kWords.fileRecords)) / perCapture : 0.0f;
        capacity = uint16_t(std::min(value, 65535.0f));
    }
    IRefPtr<TranslationTree> tree = GetTree();
    if (state.header.stamp == state.reportedStamp && tree.Get() == state.reportedTree.Get() &&
        capacity == state.capacity) {
        return;
    }
    // The first report is not a change. Later ones, caused by a new stamp, tree or capacity, raise
    // the count.
    if (state.reportedStamp != 0) {
        ++alder_->familySetupChangeCount;
    }
    state.capacity = capacity;
    state.reportedTree = tree;
    state.reportedStamp = state.header.stamp;
}

// A failed reply leaves the header invalid, as RefreshWaveformHeaders marked it when asking, so
// the directory check then starts over.
void AlderTranslator::InsertWaveformLogFileHeaderResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!IsGoodReply(&response)) {
        return;
    }
    const uint32_t number = uint32_t(request.offset) + 1;
    int32_t found = -1;
    for (uint32_t log = 0; log < 4; ++log) {
        if (FileHeaderRegister(kLogs[log].file) == number) {
            found = int32_t(log);
        }
    }
    if (found < 0 || request.registers.count != 20) {
        throw QOXmsg("AlderTranslator::InsertWaveformLogFileHeaderResponse: invalid file request");
    }
    AlderWaveformLogState& state = alder_->waveforms[found];
    InsertFileHeader(state.header, response);
    const AlderFileHeader& header = state.header;
    // No directory is requested for such a log, so its capacity must come straight from the
    // header.
    if (header.valid != 0 &&
        (header.Word(kWords.status) != 0 || header.Word(kWords.oldest) == 0 || header.Word(kWords.newest) == 0)) {
        state.capacity = header.Word(kCaptureLimitWord) & 0xFF;
    }
}

void AlderTranslator::AssembleWaveformCapture(uint32_t log)
{
    // Index 3 is file 40, whose records need the high-speed layout.
    AssembleCapture(log, log == 3);
}

// Turns the cached records into one sample array per channel, cuts these into pieces and appends
// them to the log buffer. A missing record or a head that can't be decoded ends it before anything
// is appended.
void AlderTranslator::AssembleCapture(uint32_t log, bool highSpeed)
{
    AlderWaveformLogState& state = alder_->waveforms[log];
    const WaveformLogRow& row = kLogs[log];
    const uint32_t f = state.current;
    const auto head = state.cache.find(f);
    if (head == state.cache.end()) {
        return;
    }
    const std::vector<uint16_t>& h = head->second;
    WaveformCapture capture;
    if (!DecodeWaveformCapture(h, capture)) {
        return;
    }
    if (highSpeed) {
        // The high-speed capture's first record has a layout of its own: three channels
        // at a fixed rate from the trigger on.
        const double triggerTime = capture.trigger;
        // Only the trigger time survives from the general decoding; the other fields start from
        // their defaults.
        capture = WaveformCapture();
        capture.trigger = triggerTime;
        capture.channels = 3;
        capture.mask = h[8];
        if ((capture.mask & ~0x3Fu) != 0) {
            return;
        }
        for (uint32_t i = 0; i < 3; ++i) {
            capture.scales[i] = DecodeFloatWords(&h[32 + 2 * i]);
        }
        capture.rate = 5000000.0;
        capture.start = capture.trigger;
    }
    const double trigger = capture.trigger;
    const uint32_t channels = capture.channels;
    const uint32_t mask = capture.mask;
    const uint32_t perCycle = capture.samplesPerCycle;
    const double period = capture.period;
    const double rate = capture.rate;
    const double start = capture.start;
    const uint32_t cached = uint32_t(state.cache.size());
    // An upper bound, since head records carry no samples: 64 records with 8 channels give room
    // for 768 each. The count really filled is derived from t afterwards.
    const uint32_t length = cached * 96 / channels;
    std::vector<std::vector<int16_t>> arrays(channels, std::vector<int16_t>(length, 0));
    uint32_t remaining = 0;
    uint32_t t = 0;
    for (uint32_t j = 0; j < cached; ++j) {
        const uint32_t record = Ring(f + j);
        const auto found = state.cache.find(record);
        if (found == state.cache.end()) {
            return;
        }
        // After a full walk this is the capture's last record, which the status answers compare
        // with the newest one.
        state.lastEnd = uint16_t(record);
        state.lastStamp = state.header.stamp;
        const std::vector<uint16_t>& w = found->second;
        // The first record of each block is a head that tells how many values follow, so it yields
        // no samples itself.
        if (j % row.recordsPerBlock == 0) {
            // With w[10] = 256 and 8 channels the block holds 2048 values: 21 full records and 32
            // words of the next. The high-speed block has 2500 for each of its three channels.
            remaining = highSpeed ? 7500 : uint32_t(w[10]) * channels;
            continue;
        }
        const uint32_t take = std::min<uint32_t>(remaining, 96);
        for (uint32_t i = 0; i < take; ++i, ++t) {
            // Values are interleaved by channel: with 8 channels, value 17 is sample 2 of channel
            // 1. Since t runs on across blocks, their samples join up.
            const uint32_t position = t / channels;
            if (position >= length) {
                throw QOXmsg("Waveform corrupted on device.  Aborting further processing.");
            }
            arrays[t % channels][position] = int16_t(w[i]);
        }
        remaining -= take;
    }
    const uint32_t n = t / channels;
    uint32_t pieces = 1;
    if (!highSpeed) {
        // Finds the smallest number of pieces that fits the limit: 40000 samples give 3 pieces of
        // 13333.
        while (n / pieces > kPieceSamples) {
            ++pieces;
        }
    }
    const uint32_t m = n / pieces;
    // Shifts the start time of each later piece: 1280 samples at 128 per cycle and a period of
    // 0.02 last 0.2. Without a cycle length it is 0, which avoids dividing by zero.
    const double pieceDuration = !highSpeed && perCycle != 0 ? double(m) / perCycle * period : 0.0;
    const uint64_t id = (uint64_t(f) << 32) | state.header.stamp;
    LogBuffer* buffer = LogBuffer::Instance();
    IRefPtr<Cache> cache = DeviceData() != nullptr ? DeviceData()->cache : IRefPtr<Cache>();
    // The entry belongs to the cache, so it is found and read under the lock. With no cache, no
    // entry or a value other than 1, the digital channel counts as disabled.
    auto enabled = [&cache](uint32_t handle) {
        if (!cache) {
            return false;
        }
        cache->Lock();
        CacheValue* entry = cache->Find(handle);
        auto* number = entry != nullptr ? dynamic_cast<NumericType*>(entry->value) : nullptr;
        const bool on = number != nullptr && number->AsUnsigned() == 1;
        cache->Unlock();
        return on;
    };
    // Arrays exist only for channels set in the mask, so index advances once per recorded analog
    // row. With seven analog bits set it stands at 7 when the digital rows come; they leave it
    // there, because all 16 read the same array.
    uint32_t index = 0;
    std::vector<int16_t> piece(m);
    for (uint32_t i = 0; i < kWaveformChannels; ++i) {
        const WaveformChannelRow& channel = WaveformChannels()[i];
        const bool logMatches = highSpeed ? channel.log == 3 && !channel.digital
                                          : channel.log == log || channel.digital;
        if ((mask & channel.maskBit) == 0 || !logMatches) {
            continue;
        }
        // Rows beyond the channel arrays have nothing to record.
        if (index >= channels) {
            continue;
        }
        const std::vector<int16_t>& samples = arrays[index];
        const double scale = channel.digital ? 1.0 : capture.scales[channel.scaleIndex];
        if (!channel.digital) {
            ++index;
        }
        bool recorded = false;
        for (uint32_t p = 0; p < pieces; ++p) {
            if (channel.digital && !enabled(channel.enableRegister)) {
                continue;
            }
            for (uint32_t s = 0; s < m; ++s) {
                const int16_t sample = samples[p * m + s];
                // A digital channel is one bit of the shared word: 0x0024 gives 1 for bit 5 and 0
                // for bit 4.
                piece[s] = channel.digital ? int16_t((sample >> channel.digitalBit) & 1) : sample;
            }
            RegisteredMemoryBlob blob(4096 + 2 * size_t(m));
            PICType* value = MakeWaveformValue(m, piece.data(), &blob, scale, start + p * pieceDuration, rate);
            // The capture's ID goes with its first piece only: the ID history then holds
            // each capture once, so it keeps as many captures as the recorder keeps.
            buffer->Append(ProtocolName(), DeviceID(), channel.logRegister, GetTree(), value, recorded ? 0 : id,
                           recorded ? 0 : 1, trigger);
            recorded = true;
        }
        // Set even for a disabled digital channel that recorded nothing. The next scan stops at
        // the entry with this ID.
        buffer->SetUploadPosition(ProtocolName(), DeviceID(), channel.logRegister, GetTree(), id);
    }
    if (!highSpeed && capture.kind == 0 && row.controlAction != 0) {
        RecordControlAction(row.controlAction, trigger);
    }
}

// Replacing the low byte by 1 leads from a status handle to its channel register: 0x850030D
// becomes 0x8500301. The result is built in the invocation's blob.
PICType* AlderTranslator::GetWaveformLogRegResult(uint32_t handle, PICType* invocation)
{
    const int32_t found = WaveformLogOfRegister((handle & 0xFFFFFF00u) | 1);
    if (found < 0) {
        throw QOXmsg("Invalid handle to AlderTranslator::GetWaveformLogRegResult");
    }
    RegisteredMemoryBlob* blob = invocation->Blob();
    const AlderWaveformLogState& state = alder_->waveforms[found];
    const AlderFileHeader& header = state.header;
    const uint32_t k = kLogs[found].recordsPerBlock;
    const bool valid = header.valid != 0;
    switch (handle & 0xFF) {
    // True when the log is enabled, uploaded to its end and full. Fullness is compared in whole
    // blocks: with 32 per block, 3210 file records and 3200 held both make 100.
    case 2:
        return new (blob)
            BooleanType(valid && header.Word(kWords.mode) != 0 && state.lastEnd == header.Word(kWords.newest) &&
                                state.lastStamp == header.stamp &&
                                header.Word(kWords.fileRecords) / k <= header.Word(kWords.recordsHeld) / k
                            ? 1
                            : 0,
                        blob);
    // How many more captures fit: 3200 file records with 2880 held and 64 per capture leave room
    // for 5. Without listed captures the header's own limit is given.
    case 3: {
        if (!valid || header.Word(kWords.mode) == 0) {
            return NotAvailable(blob);
        }
        if (state.captures == 0) {
            return new (blob) UnsignedType(header.Word(kCaptureLimitWord) & 0xFF, blob);
        }
        const float perCapture = float(state.totalRecords) / float(state.captures);
        if (perCapture < 1.0f) {
            return NotAvailable(blob);
        }
        const float room = (float(header.Word(kWords.fileRecords)) - float(header.Word(kWords.recordsHeld))) /
                           perCapture;
        return new (blob) UnsignedType(room > 0.0f ? uint32_t(room) : 0, blob);
    }
    // Caught up with the newest record under the same stamp, or nothing logged at all.
    case 4:
        return new (blob)
            BooleanType(valid && ((state.lastEnd == header.Word(kWords.newest) && state.lastStamp == header.stamp) ||
                                  header.Word(kWords.newest) == 0)
                            ? 1
                            : 0,
                        blob);
    case 5:
        return new (blob) UnsignedType(state.capacity, blob);
    case 11:
        return new (blob) UnsignedType(uint32_t(state.pending.size()), blob);
    // Adding 32000 keeps the distance right across the wrap: newest 10 and last handled 31990 are
    // 20 records apart. Records already in the cache are taken off.
    case 13:
        return new (blob)
            UnsignedType(uint32_t((uint32_t(header.Word(kWords.newest)) - state.lastEnd + 32000) % 32000) -
                             uint32_t(state.cache.size()),
                         blob);
    default:
        return nullptr;
    }
}

} // namespace XLKYR
