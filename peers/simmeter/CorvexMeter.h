// A simulated Corvex meter: a holding-register bank and file records keyed by (file,
// record), answering Modbus PDUs (functions 3, 6, 16 and 20) with exception replies,
// silence or short replies when scripted, and recording every request for traces.
// Unset words read 0x8000. Writing 1310 to register 8000 sets its clock from the six
// words at 8001.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace simmeter
{

using Bytes = std::vector<uint8_t>;

struct MeterStep
{
    enum Kind
    {
        Good,
        Exception,
        Timeout,
        Short
    };

    static MeterStep Normal() { return {Good, 0}; }
    static MeterStep ExceptionCode(uint8_t code) { return {Exception, code}; }
    static MeterStep Silence() { return {Timeout, 0}; }
    // The good reply cut to this many bytes.
    static MeterStep Cut(uint32_t bytes) { return {Short, bytes}; }

    Kind kind;
    uint32_t value;
};

// One request as the meter saw it; function 20 gives one per sub-request.
struct PduRecord
{
    uint8_t function = 0;
    uint32_t address = 0; // register number, 1-based (7640 for 407640)
    uint16_t count = 0;
    uint16_t file = 0;
    uint16_t record = 0;

    bool operator==(const PduRecord& other) const
    {
        return function == other.function && address == other.address && count == other.count && file == other.file &&
               record == other.record;
    }
};

class CorvexMeter
{
public:
    static constexpr uint16_t kUnset = 0x8000;

    virtual ~CorvexMeter();

    // The reply PDU to a request PDU; empty for silence.
    virtual Bytes Answer(const Bytes& request);

    uint16_t Get(uint32_t number) const;
    void Set(uint32_t number, uint16_t value) { holding[number] = value; }
    void SetWords(uint32_t number, const std::vector<uint16_t>& words);
    void SetRecord(uint16_t file, uint16_t record, std::vector<uint16_t> words)
    {
        files[{file, record}] = std::move(words);
    }

    // Register number -> word.
    std::map<uint32_t, uint16_t> holding;
    std::map<std::pair<uint16_t, uint16_t>, std::vector<uint16_t>> files;
    // Dataset blocks: a read starting at the register gives these words (unset 0x8000).
    std::map<uint32_t, std::vector<uint16_t>> datasets;
    // The next request's step; a good answer once it is empty.
    std::deque<MeterStep> script;
    std::vector<PduRecord> requests;

    // The six clock words of each clock setting, in order.
    std::vector<std::vector<uint16_t>> clockSettings;

protected:
    // The checks of functions 3, 6 and 16 come in the standard's order: the length
    // and quantity (exception 3), then this (exception 2).
    virtual bool InRange(uint32_t first, uint32_t count) const;
    Bytes Good(const Bytes& request);
    // Words written at number; the clock command is noticed here.
    virtual void Written(uint32_t number, uint16_t count);
};

} // namespace simmeter
