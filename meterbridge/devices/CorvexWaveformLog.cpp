// The parts of the families' waveform uploads that only differ by their numbers: the
// words of a capture's first record and the waveform value of one channel.
#include <algorithm>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picarry.h"
#include "meterbridge/devices/CorvexTranslator.h"
#include "meterbridge/maps/ModbusFormatter.h"
#include "tools/utils/MemoryBlob.h"

namespace XLKYR
{

double CorvexTranslator::DecodeFloatWords(const uint16_t* words)
{
    ModbusDecodeRecord record;
    record.format = ModbusFormat::F32_4321;
    // A failed decode, a missing value and a valueKind other than 0 all come out as 0.0, so a
    // caller cannot tell them from a stored zero.
    if (!GetModbusFormatter()->Decode(words, 2, record) || !record.hasValue || record.valueKind != 0) {
        return 0.0;
    }
    return record.number;
}

// The record must hold at least 29 words, as words up to 28 are read without a check.
bool CorvexTranslator::DecodeWaveformCapture(const std::vector<uint16_t>& h, WaveformCapture& capture)
{
    if (!DecodeTimeWords(h.data(), 4, TimeSyncWithDst() ? ModbusFormat::DateTime4_DST : ModbusFormat::DateTime4_LOCAL,
                         capture.trigger)) {
        return false;
    }
    capture.cycles = h[12];
    capture.channels = h[13] == 0 ? 1 : h[13];
    capture.mask = h[14];
    capture.preTriggerCycles = h[15];
    capture.samplesPerCycle = h[16];
    capture.kind = h[17];
    for (uint32_t i = 0; i < 5; ++i) {
        capture.scales[i] = DecodeFloatWords(&h[18 + 2 * i]);
    }
    // A word 28 of 0 counts as 1, which keeps the divisor below above 0. A word of 540 gives 540 *
    // 512 * 6.02816e-08, about 0.016667 s a cycle; 128 samples a cycle then make about 7680
    // samples a second, and 2 pre-trigger cycles put the start about 0.0333 s before the trigger.
    capture.period = double(h[28] == 0 ? 1 : h[28]) * 512 * 6.02816e-08;
    capture.rate = capture.samplesPerCycle / capture.period;
    capture.start = capture.trigger - capture.preTriggerCycles * capture.period;
    return true;
}

PICType* CorvexTranslator::MakeWaveformValue(uint32_t count, const int16_t* samples, RegisteredMemoryBlob* blob,
                                             double scale, double start, double rate)
{
    // The samples are copied into the blob, so the value does not depend on the caller's buffer. A
    // count of 0 still allocates 2 bytes.
    auto* storage = static_cast<int16_t*>(blob->Allocate(std::max<size_t>(2, 2 * size_t(count))));
    std::copy(samples, samples + count, storage);
    return new (blob) WaveformType(new (blob) Float64Type(blob, rate), new (blob) SignedType(0, blob),
                                   new (blob) Float64Type(blob, scale), new (blob) Float64Type(blob, start),
                                   new (blob) Sint16Array(count, storage, blob), blob);
}

} // namespace XLKYR
