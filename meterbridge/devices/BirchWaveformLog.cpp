// The Birch waveform captures of file 8: the directory, the records of the oldest
// capture not yet held, the assembly into one waveform per recorded channel and the
// status answers.
#include <algorithm>
#include <cmath>
#include <string>

#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/devices/BirchTranslator.h"
#include "meterbridge/devices/LogBuffer.h"

namespace XLKYR
{

namespace
{

// Requests for this record number fetch the directory. InsertWaveformLogResponse tells directory
// replies from sample records by it.
constexpr uint16_t kDirectory = 32701;
constexpr uint32_t kPerTransaction = 8;
constexpr uint32_t kSamplesPerRecord = 96;

constexpr LogHeaderWords kWords = kBirchHeaderWords;
// Zero is also the initial step of a BirchWaveformRecord, so a new device state starts here.
constexpr uint32_t kCheckDirectory = 0;
// No case of its own: the next call ends the failed upload.
constexpr uint32_t kFailed = 1;

QOString Decimal(uint64_t n)
{
    return QOString(std::to_string(n).c_str());
}

} // namespace

// Row order matters: the assembly gives the n-th row whose bit is in the capture's mask the n-th
// of the interleaved channels. The last column indexes the capture's scales.
const BirchTranslator::WaveformChannel BirchTranslator::kWaveformTable[kWaveformChannels] = {
    {0x8500001, 0x001, 3}, {0x8500101, 0x002, 3}, {0x8500201, 0x004, 3}, {0x8500301, 0x008, 3}, {0x8500401, 0x010, 3},
    {0x8500501, 0x020, 3}, {0x8500701, 0x080, 0}, {0x8500801, 0x100, 0}, {0x8500901, 0x200, 0}, {0x8500A01, 0x400, 1},
};

// Runs one step of the upload for each call. False asks for another call, whether or not requests
// were added to sub; true ends the round. The step is kept in the device state while the done flag
// belongs to this translator, so an upload can go on across translators.
bool BirchTranslator::GetWaveformLogRequests(uint32_t handle, uint32_t method, ModbusTransaction& sub)
{
    if (waveformUploadDone_) {
        return true;
    }
    try {
        return WaveformStep(sub);
    } catch (const QOXmsg&) {
        // The step outlives the exception, so it must not stay where it was: with kFailed the next
        // call takes the default case, which drops the fetched records and starts over.
        birch_->waveform.step = kFailed;
        throw;
    } catch (...) {
        birch_->waveform.step = kFailed;
        throw QOXmsg("Unknown error in BirchTranslator::GetWaveformLogRequests handle=" + Decimal(handle) +
                     " method=" + Decimal(method));
    }
}

bool BirchTranslator::WaveformStep(ModbusTransaction& sub)
{
    BirchWaveformRecord& record = birch_->waveform;
    const BirchFileHeader& header = record.header;
    const uint32_t first = header.Word(BirchFileHeader::kFileFirstWord);
    const uint32_t last = header.Word(BirchFileHeader::kFileLastWord);
    const uint32_t end = header.Word(kWords.newest);
    switch (record.step) {
    case kCheckDirectory:
        if (header.valid == 0 || header.Word(kWords.status) != 0) {
            return true;
        }
        // An empty file counts as processed up to its present end, with no directory read.
        if (header.Word(kWords.oldest) == 0 || end == 0) {
            record.processedEnd = uint16_t(end);
            record.processedStamp = header.stamp;
            return true;
        }
        // The directory is read again only when the file's end or stamp has moved since the last
        // processing, or none is held. It is invalidated first, so a failed or short reply leaves
        // it invalid and the next step ends the upload.
        if (end != record.processedEnd || header.stamp != record.processedStamp || record.directoryValid == 0) {
            record.directoryValid = 0;
            std::fill(std::begin(record.directory), std::end(record.directory), BirchWaveformRecord::DirectoryEntry{});
            sub.AddSpecialRequest(kWaveformFile, kDirectory, 15);
            sub.MarkClosed();
        }
        record.step = kWaveformChooseCapture;
        return false;
    case kWaveformChooseCapture: {
        // The file's numbering must hold a record; a span never exceeds the file.
        if (record.directoryValid == 0 || first == 0 || last < first) {
            record.step = kWaveformEnded;
            return false;
        }
        const int32_t records = int32_t(last - first + 1);
        record.startRecord = 0;
        record.failedReplies = 0;
        LogBuffer* buffer = LogBuffer::Instance();
        // The spans below come from walking back from the end of the file, so each entry's capture
        // runs up to the start of the one before it in the directory. With end 200 and entries 169
        // and 137, the spans are 201 - 169 = 32 and 169 - 137 = 32.
        uint32_t previous = end + 1;
        int32_t fetchSpan = 0;
        for (const BirchWaveformRecord::DirectoryEntry& entry : record.directory) {
            const uint32_t r = entry.first;
            if (r == 0) {
                continue;
            }
            int32_t span = int32_t(previous) - int32_t(r);
            // A negative difference means the capture wraps past the last record. In a file of
            // records 1 to 256, a start of 234 followed by a capture at 10 gives -224 + 256 = 32.
            if (span < 0) {
                span += records;
            }
            span = std::clamp(span, 0, records);
            previous = r;
            const uint64_t id = (uint64_t(r) << 32) | header.stamp;
            bool held = false;
            // One channel found under this id is enough to count the capture as held. The id must
            // be built as in AssembleWaveformCapture, start record above header stamp, or captures
            // would be uploaded again.
            for (uint32_t m = 0; m <= 10 && !held; ++m) {
                held = buffer->HasRecord(ProtocolName(), DeviceID(), 0x8500001 + 0x100 * m, GetTree(), id);
            }
            // Later entries overwrite earlier ones, so the last capture not held, the oldest in
            // this walk, is the one fetched.
            if (!held) {
                record.startRecord = uint16_t(r);
                fetchSpan = span;
            }
        }
        if (record.startRecord == 0) {
            record.step = kWaveformEnded;
            record.processedEnd = uint16_t(end);
            record.processedStamp = header.stamp;
            return false;
        }
        record.fetch.clear();
        record.span = uint16_t(fetchSpan);
        uint32_t r = record.startRecord;
        for (int32_t i = 0; i < fetchSpan; ++i) {
            record.fetch.push_back(uint16_t(r));
            // Record numbers wrap from the last back to the first, as the span does.
            r = r >= last ? first : r + 1;
        }
        record.step = kWaveformFetchRecords;
        return false;
    }
    case kWaveformFetchRecords: {
        const uint16_t size = header.Word(kWords.recordLength);
        // Replies take their records out of the list, so it is empty only once each record has
        // been answered.
        if (record.fetch.empty()) {
            record.step = kWaveformRereadDirectory;
            return false;
        }
        // Cached records are 125 words long, so a greater record length cannot be held, and a
        // length of zero would ask for nothing.
        if (size == 0 || size > 125) {
            record.step = kWaveformEnded;
            return false;
        }
        const size_t n = std::min<size_t>(kPerTransaction, record.fetch.size());
        for (size_t i = 0; i < n; ++i) {
            sub.AddSpecialRequest(kWaveformFile, record.fetch[i], size);
        }
        // The step stays at fetching and the list is left alone here, so records without a good
        // reply are asked for again. A capture of 32 records takes four such rounds of eight.
        waveformUploadDone_ = true;
        sub.MarkClosed();
        return true;
    }
    // The meter may have overwritten the capture during the fetch. The directory is read anew so
    // that the next step can check that the start record is still listed before the samples are
    // used.
    case kWaveformRereadDirectory:
        record.directoryValid = 0;
        sub.AddSpecialRequest(kWaveformFile, kDirectory, 15);
        sub.MarkClosed();
        record.step = kWaveformAssemble;
        return false;
    case kWaveformAssemble: {
        const bool listed = record.directoryValid != 0 &&
                            std::any_of(std::begin(record.directory), std::end(record.directory),
                                        [&](const auto& entry) { return entry.first == record.startRecord; });
        if (listed) {
            AssembleWaveformCapture();
            record.step = kWaveformEnded;
        } else {
            record.step = kFailed;
        }
        return false;
    }
    // Reached from kWaveformEnded and kFailed alike. Clearing the cache keeps records of one
    // capture from being mixed into the next.
    default:
        record.step = kCheckDirectory;
        waveformUploadDone_ = true;
        record.fetch.clear();
        record.cache.clear();
        return true;
    }
}

// Stores replies for WaveformStep: the directory, or one record in the cache. Failed replies are
// counted from the choice of the capture, and the sixth fails the upload.
void BirchTranslator::InsertWaveformLogResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    BirchWaveformRecord& record = birch_->waveform;
    if (!IsGoodReply(&response)) {
        if (++record.failedReplies > 5) {
            record.step = kFailed;
        }
        return;
    }
    const uint32_t r = request.registers.recordNumber;
    if (r == kDirectory) {
        uint16_t w[15];
        if (!ReplyWords(response, 0, 15, w)) {
            return;
        }
        // Each entry takes three words, of which the first two are kept: entry 1 comes from words
        // 3 and 4.
        for (uint32_t k = 0; k < 5; ++k) {
            record.directory[k] = {w[3 * k], w[3 * k + 1]};
        }
        record.directoryValid = 1;
        return;
    }
    if (r < record.header.Word(BirchFileHeader::kFileFirstWord) ||
        r > record.header.Word(BirchFileHeader::kFileLastWord)) {
        return;
    }
    record.fetch.erase(std::remove(record.fetch.begin(), record.fetch.end(), uint16_t(r)), record.fetch.end());
    const uint32_t keep = std::min<uint32_t>(std::min<uint32_t>(record.header.Word(kWords.recordLength), 125),
                                             ReplyWordCount(response));
    // Padding to 125 words lets the assembly index the header words and all 96 samples without
    // checking how long the reply was.
    std::vector<uint16_t> words(125, 0);
    ReplyWords(response, 0, keep, words.data());
    record.cache[r] = std::move(words);
}

// Builds the waveforms from the cached records and appends them to the log buffer. Appending comes
// after the whole walk, so a missing record leaves no partial capture in the buffer.
bool BirchTranslator::AssembleWaveformCapture()
{
    BirchWaveformRecord& record = birch_->waveform;
    const BirchFileHeader& header = record.header;
    const uint32_t first = header.Word(BirchFileHeader::kFileFirstWord);
    const uint32_t last = header.Word(BirchFileHeader::kFileLastWord);
    const uint32_t start = record.startRecord;
    const auto head = record.cache.find(start);
    WaveformCapture capture;
    if (head == record.cache.end() || !DecodeWaveformCapture(head->second, capture)) {
        return false;
    }
    const std::vector<uint16_t>& h = head->second;
    const uint32_t channels = capture.channels;

    // Sample records the fetched span holds: record j (the header is 0) carries none
    // when j is a multiple of 32.
    const uint32_t span = record.span;
    // A span of 32 holds 31 sample records, 2976 samples; a span of 64 holds 62, as record 32
    // carries none.
    uint64_t capacity = 0;
    for (uint32_t j = 1; j < span; ++j) {
        capacity += j % 32 == 0 ? 0 : kSamplesPerRecord;
    }
    const uint64_t perChannel = uint64_t(capture.cycles) * capture.samplesPerCycle;
    const uint64_t needed = perChannel * channels;
    if (needed > capacity) {
        TraceNumber("Waveform capture larger than its records, start record: ", start);
        return false;
    }
    // One array per mask row in table order, no more than the channels.
    std::vector<const WaveformChannel*> rows;
    for (const WaveformChannel& row : kWaveformTable) {
        if ((capture.mask & row.maskBit) != 0 && rows.size() < channels) {
            rows.push_back(&row);
        }
    }
    std::vector<std::vector<int16_t>> arrays(rows.size(), std::vector<int16_t>(perChannel, 0));

    uint16_t remaining = uint16_t(h[10] * channels);
    uint64_t filled = 0;
    // Walks on past the records that carry no samples until every position is filled.
    for (uint32_t j = 1; j < span && filled < needed; ++j) {
        // With records 1 to 256 and start 250, j = 7 gives 257, which wraps to record 1.
        uint32_t r = start + j;
        if (r > last) {
            r = first + (r - last - 1);
        }
        const auto cached = record.cache.find(r);
        if (cached == record.cache.end()) {
            return false;
        }
        if (j % 32 == 0) {
            remaining = uint16_t(h[10] * channels);
            continue;
        }
        const uint32_t copy = std::min<uint32_t>(remaining, kSamplesPerRecord);
        // The position follows from j alone, less the records without samples before it: j = 31
        // starts at 30 * 96 = 2880, and j = 33 at 31 * 96 = 2976, leaving no gap for record 32.
        const uint64_t base = uint64_t(j - (j + 31) / 32) * kSamplesPerRecord;
        for (uint32_t k = 0; k < copy; ++k) {
            const uint64_t s = base + k;
            if (s >= needed) {
                break;
            }
            // Samples are interleaved by channel: with 3 channels, sample 7 is entry 2 of channel
            // 1. Channels without a row are dropped but still counted as filled.
            const uint64_t channel = s % channels;
            if (channel < arrays.size()) {
                arrays[channel][s / channels] = int16_t(cached->second[k]);
            }
            ++filled;
        }
        remaining = uint16_t(remaining - kSamplesPerRecord);
        record.processedEnd = uint16_t(r);
        record.processedStamp = header.stamp;
    }
    LogBuffer* buffer = LogBuffer::Instance();
    const uint64_t id = (uint64_t(start) << 32) | header.stamp;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Two bytes for each sample, and 4096 more for the rest of the value.
        RegisteredMemoryBlob blob(2 * arrays[i].size() + 4096);
        PICType* value = MakeWaveformValue(uint32_t(arrays[i].size()), arrays[i].data(), &blob,
                                           capture.scales[rows[i]->scaleIndex], capture.start, capture.rate);
        buffer->Append(ProtocolName(), DeviceID(), rows[i]->logRegister, GetTree(), value, id, 1, capture.trigger);
    }
    if (capture.kind == 0) {
        RecordControlActionCapture(capture.trigger);
    }
    return true;
}

void BirchTranslator::RecordControlActionCapture(double time)
{
    RecordLogEntry(15, 0, 0, 0x68AE, "Wrote Control Action", "Pulsed", 0, 0, 0, time);
}

// The low byte of the handle picks the kind of status answer.
PICType* BirchTranslator::WaveformLogStatus(uint32_t handle, PICType* invocation)
{
    const BirchWaveformRecord& record = birch_->waveform;
    // A capture takes 32 records.
    return FileStatus(handle & 0xFF, record.header, record.processedEnd, record.processedStamp, 32, invocation->Blob());
}

} // namespace XLKYR
