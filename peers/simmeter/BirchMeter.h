// The Birch layout of the simulated Corvex meter: the 20-word log file headers at
// 406980 + 20 f (the alarm file 5 at 407080, the stamp file 6 at 407100), the alarm
// records of file 5 with the setup blocks of the 74 alarm positions, and the
// disturbance status and entry blocks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "CorvexMeter.h"

namespace simmeter
{

// The three "DATETIME3" words of a time.
std::array<uint16_t, 3> DateTime3(int year, int month, int day, int hour, int minute, int second);

struct BirchFileHeader
{
    uint16_t first = 1;
    uint16_t last = 100;
    uint16_t fileSize = 100;
    uint16_t recordSize = 0;
    uint16_t inUse = 1; // word 5
    uint16_t busy = 0; // word 6
    uint16_t count = 0; // word 7
    uint16_t start = 0;
    uint16_t end = 0;
    uint16_t later[4] = {};
    std::array<uint16_t, 3> stamp = {};
};

class BirchMeter : public CorvexMeter
{
public:
    static uint32_t HeaderRegister(uint16_t file) { return 6980u + 20u * file; }
    // The first setup register of alarm position i.
    static uint32_t AlarmSetup(uint32_t i) { return 10182u + 20u * i; }

    BirchFileHeader& Header(uint16_t file) { return headers_[file]; }
    // Writes the header words of the file into the register bank.
    void Publish(uint16_t file);
    // Appends a record at the file's next number, wrapping from last to first and
    // dropping the oldest when the file is full; publishes the header.
    uint16_t Append(uint16_t file, std::vector<uint16_t> words);
    // A new stamp and an empty file.
    void Reset(uint16_t file, const std::array<uint16_t, 3>& stamp);

    // A new record of billing log kind (0 monthly, 1 daily, 2 interval) in file 4: the
    // log's records move down one position, the new one goes to its last, and its
    // running number (header word 12 + kind) rises.
    void WriteBilling(uint32_t kind, const std::vector<uint16_t>& words);
    // Writes a record of that kind just before answering the n-th later read of the
    // file-4 header (1 = the next one).
    void WriteBillingBeforeHeaderRead(uint32_t n, uint32_t kind, std::vector<uint16_t> words);

    Bytes Answer(const Bytes& request) override;

    // An alarm record of file 5: code, number, byte code, type word, raw value, time.
    static std::vector<uint16_t> AlarmRecord(uint16_t code, uint16_t number, uint16_t byteCode, uint16_t typeCode,
                                             uint16_t value, const std::vector<uint16_t>& time4);

private:
    std::map<uint16_t, BirchFileHeader> headers_;
    uint32_t billingAfter_ = 0;
    uint32_t billingKind_ = 0;
    std::vector<uint16_t> billingWords_;
};

} // namespace simmeter
