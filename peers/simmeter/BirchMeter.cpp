/*
 * Keeps log file headers beside the record store of CorvexMeter and mirrors them into its
 * registers. Append, Reset and WriteBilling change a header and its records, then call Publish,
 * without which a register read would still show the old header. Answer can slip in a prepared
 * billing record just before a chosen header read, to imitate a log that grows while it is being
 * read.
 */
#include "BirchMeter.h"

namespace simmeter
{

// Each word packs two bytes: 2024-03-15 10:30:45 gives 0x030F, 0x7C0A and 0x1E2D. The year must
// lie from 1900 to 2155 to fit its byte.
std::array<uint16_t, 3> DateTime3(int year, int month, int day, int hour, int minute, int second)
{
    return {uint16_t(month << 8 | day), uint16_t((year - 1900) << 8 | hour), uint16_t(minute << 8 | second)};
}

void BirchMeter::Publish(uint16_t file)
{
    const BirchFileHeader& h = headers_[file];
    // Words not assigned below are published as 0.
    std::vector<uint16_t> words(20, 0);
    words[0] = h.first;
    words[1] = h.last;
    words[3] = h.fileSize;
    words[4] = h.recordSize;
    words[5] = h.inUse;
    words[6] = h.busy;
    words[7] = h.count;
    words[8] = h.start;
    words[9] = h.end;
    for (int i = 0; i < 4; ++i) {
        words[12 + i] = h.later[i];
    }
    for (int i = 0; i < 3; ++i) {
        words[16 + i] = h.stamp[i];
    }
    SetWords(HeaderRegister(file), words);
}

uint16_t BirchMeter::Append(uint16_t file, std::vector<uint16_t> words)
{
    BirchFileHeader& h = headers_[file];
    const uint32_t capacity = uint32_t(h.last) - h.first + 1;
    // An end of 0 marks an empty file. With records 1 to 100 all in use and end at 100, the next
    // number is 1 and start moves to 2.
    const uint16_t next = h.end == 0 ? h.first : (h.end >= h.last ? h.first : uint16_t(h.end + 1));
    if (h.start == 0) {
        h.start = next;
    } else if (h.count >= capacity) {
        h.start = h.start >= h.last ? h.first : uint16_t(h.start + 1);
    }
    // Raised after the test of start above; done earlier, the record that just fills the file
    // would already push out the oldest.
    if (h.count < capacity) {
        ++h.count;
    }
    h.end = next;
    SetRecord(file, next, std::move(words));
    Publish(file);
    return next;
}

void BirchMeter::Reset(uint16_t file, const std::array<uint16_t, 3>& stamp)
{
    BirchFileHeader& h = headers_[file];
    h.stamp = stamp;
    h.count = 0;
    h.start = 0;
    h.end = 0;
    for (auto it = files.begin(); it != files.end();) {
        // Records numbered 32700 and up survive a reset. erase returns the following entry, so the
        // loop does not step from a removed one.
        it = it->first.first == file && it->first.second < 32700 ? files.erase(it) : std::next(it);
    }
    Publish(file);
}

void BirchMeter::WriteBilling(uint32_t kind, const std::vector<uint16_t>& words)
{
    BirchFileHeader& h = headers_[4];
    // With first at 1, kind 0 fills records 1 to 24, kind 1 fills 25 to 56, and kind 2 runs from
    // 57 to the header's end, which must be set beforehand.
    const uint16_t first = uint16_t(h.first + (kind == 0 ? 0 : kind == 1 ? 24 : 56));
    const uint16_t last = kind == 0 ? uint16_t(h.first + 23) : kind == 1 ? uint16_t(h.first + 55) : h.end;
    // Goes upwards so that each record is copied down before it is overwritten itself.
    for (uint16_t p = first; p < last; ++p) {
        const auto next = files.find({4, uint16_t(p + 1)});
        if (next != files.end()) {
            files[{4, p}] = next->second;
        }
    }
    SetRecord(4, last, words);
    ++h.later[kind];
    Publish(4);
}

// One write can be pending: a second call replaces the first, and n = 0 cancels it.
void BirchMeter::WriteBillingBeforeHeaderRead(uint32_t n, uint32_t kind, std::vector<uint16_t> words)
{
    billingAfter_ = n;
    billingKind_ = kind;
    billingWords_ = std::move(words);
}

Bytes BirchMeter::Answer(const Bytes& request)
{
    // Function 3 at 7060 - 1 (0-based) reads the file-4 header.
    const bool header = request.size() >= 5 && request[0] == 3 && ((request[1] << 8) | request[2]) <= 7059 &&
                        ((request[1] << 8) | request[2]) + ((request[3] << 8) | request[4]) >= 7060;
    // Any read that covers register 7060 counts, whatever its start. The write comes before the
    // base class answers, so this very reply shows the raised running number.
    if (header && billingAfter_ != 0 && --billingAfter_ == 0) {
        WriteBilling(billingKind_, billingWords_);
    }
    return CorvexMeter::Answer(request);
}

std::vector<uint16_t> BirchMeter::AlarmRecord(uint16_t code, uint16_t number, uint16_t byteCode, uint16_t typeCode,
                                              uint16_t value, const std::vector<uint16_t>& time4)
{
    // The type code's upper part and its low four bits go into separate bytes: 0x23 becomes
    // 0x0203.
    std::vector<uint16_t> words = {code, number, uint16_t(byteCode << 8),
                                   uint16_t(((typeCode >> 4) << 8) | (typeCode & 0x0F)), value};
    words.insert(words.end(), time4.begin(), time4.end());
    // Five words and a four-word time make nine, so two zeros fill the record up.
    words.resize(11, 0);
    return words;
}

} // namespace simmeter
