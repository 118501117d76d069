/*
 * Keeps one 32-bit position per 64-bit key in memory and mirrors the table in a binary file that
 * ends in a Modbus CRC-16. The constructor fills the table from the file if it can be read and
 * passes its checks; later changes reach the disk only through WritePositionFile. A vector holds
 * the pairs in insertion order and the map holds each key's index into it, so pairs are never
 * removed or moved. One lock guards both containers, and the file work runs outside it.
 */
#include "meterbridge/devices/LogPosition.h"

#include <cstdio>
#include <string>

#include "meterbridge/devices/DeviceFiles.h"

using namespace devices_detail;

namespace
{

// Three entries make 16 + 3 * 16 + 2 = 66 bytes: the header, the entries and the closing CRC.
constexpr size_t kHeaderSize = 16;
constexpr size_t kEntrySize = 16;
constexpr size_t kMinimumFileSize = 32;

size_t BucketsFor(size_t entries)
{
    static const std::pair<size_t, size_t> steps[] = {
        {10000, 13163}, {5000, 7013}, {2000, 3019}, {1250, 2131}, {250, 433}, {50, 103},
    };
    // The steps run from large to small, so the first one exceeded wins: 50 entries stay at 11
    // buckets, 51 get 103.
    for (const auto& [above, buckets] : steps) {
        if (entries > above) {
            return buckets;
        }
    }
    return 11;
}

} // namespace

LogBuffer::LogPosition::LogPosition(const QOString& folder) : folder_(folder)
{
    // The lock must exist before the file is read, since each entry read goes through SetPosition,
    // which takes it.
    InitializeCriticalSection(&lock_);
    index_.rehash(11);
    ReadPositionFile();
}

LogBuffer::LogPosition::~LogPosition()
{
    DeleteCriticalSection(&lock_);
}

QOString LogBuffer::LogPosition::FilePath() const
{
    return folder_ + "log_position.dat";
}

void LogBuffer::LogPosition::Report(const char* text)
{
    trace.Print(trace.name, text);
}

void LogBuffer::LogPosition::SetPosition(uint64_t key, uint32_t position)
{
    EnterCriticalSection(&lock_);
    // The size before the append is the new pair's index. For a known key emplace changes nothing,
    // and the index already stored leads to the pair to overwrite.
    auto [it, added] = index_.emplace(key, positions_.size());
    if (added) {
        positions_.emplace_back(key, position);
        const size_t buckets = BucketsFor(positions_.size());
        if (index_.bucket_count() < buckets) {
            index_.rehash(buckets);
        }
    } else {
        positions_[it->second].second = position;
    }
    LeaveCriticalSection(&lock_);
}

uint32_t LogBuffer::LogPosition::GetPosition(uint64_t key)
{
    EnterCriticalSection(&lock_);
    auto it = index_.find(key);
    const uint32_t position = it == index_.end() ? 0 : positions_[it->second].second;
    LeaveCriticalSection(&lock_);
    return position;
}

size_t LogBuffer::LogPosition::Entries()
{
    EnterCriticalSection(&lock_);
    const size_t count = positions_.size();
    LeaveCriticalSection(&lock_);
    return count;
}

void LogBuffer::LogPosition::WritePositionFile()
{
    std::string bytes;
    // The whole image is built under the lock and written after its release, so other threads do
    // not wait for the disk.
    EnterCriticalSection(&lock_);
    const size_t count = positions_.size();
    if (count != 0) {
        const size_t length = kHeaderSize + kEntrySize * count + 2;
        bytes.assign(length, '\0');
        auto* at = reinterpret_cast<uint8_t*>(bytes.data());
        PutU32(at, kMagic);
        PutU32(at + 4, kVersion);
        PutU32(at + 8, uint32_t(length));
        PutU32(at + 12, uint32_t(count));
        uint8_t* entry = at + kHeaderSize;
        for (const auto& [key, position] : positions_) {
            PutU32(entry, uint32_t(key >> 32));
            PutU32(entry + 4, uint32_t(key));
            PutU32(entry + 8, 0);
            PutU32(entry + 12, position);
            entry += kEntrySize;
        }
        PutU16(entry, Crc16Modbus(at, length - 2));
    }
    LeaveCriticalSection(&lock_);
    // An empty table leaves an existing file as it is.
    if (bytes.empty()) {
        return;
    }
    const char* failure = nullptr;
    ReplaceFile(std::string(FilePath().View()), [&](const std::string& temporary) {
        std::FILE* file = std::fopen(temporary.c_str(), "wb");
        if (file == nullptr) {
            failure = "Could not open log position file for writing";
            return false;
        }
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        // The file is closed even after a short write, and the close counts too, as buffered bytes
        // may fail to go out only then.
        const bool closed = std::fclose(file) == 0;
        if (!written || !closed) {
            failure = "Could not write log position file";
        }
        return written && closed;
    });
    if (failure != nullptr) {
        Report(failure);
    }
}

void LogBuffer::LogPosition::ReadPositionFile()
{
    std::string bytes;
    switch (ReadWholeFile(std::string(FilePath().View()), kMinimumFileSize, kMaximumFileSize, bytes)) {
    case ReadResult::CannotOpen:
        Report("Could not open log position file for reading");
        return;
    case ReadResult::BadSize:
        Report("Bad file size 1 occurred in LogBuffer::LogPosition::ReadPositionFile");
        return;
    case ReadResult::ShortRead:
        Report("Bad file size 2 occurred in LogBuffer::LogPosition::ReadPositionFile");
        return;
    case ReadResult::Read:
        break;
    }
    ProcessBody(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool LogBuffer::LogPosition::ProcessBody(const uint8_t* buffer, size_t length)
{
    if (length < kHeaderSize || GetU32(buffer) != kMagic || GetU32(buffer + 4) != kVersion) {
        Report("Previous version of file LogBuffer::LogPosition::ProcessBody");
        return false;
    }
    const uint32_t count = GetU32(buffer + 12);
    // The length test comes first so that taking 18 away cannot wrap. 66 bytes give (66 - 18) / 16
    // = 3 entries, and a matching count keeps the loop below inside the buffer.
    if (length < kHeaderSize + 2 || GetU32(buffer + 8) != length || count != (length - 18) / kEntrySize) {
        Report("Invalid contents of file 1 LogBuffer::LogPosition::ProcessBody");
        return false;
    }
    if (Crc16Modbus(buffer, length - 2) != GetU16(buffer + length - 2)) {
        Report("Invalid contents of file 2 LogBuffer::LogPosition::ProcessBody");
        return false;
    }
    const uint8_t* entry = buffer + kHeaderSize;
    // Every check is done before the first entry is stored, so refused bytes leave the table
    // unchanged. The word at offset 8 of an entry is written as 0 and not read back.
    for (uint32_t i = 0; i < count; ++i, entry += kEntrySize) {
        SetPosition((uint64_t(GetU32(entry)) << 32) | GetU32(entry + 4), GetU32(entry + 12));
    }
    return true;
}
