// The Alder disturbance (sag/swell) and transient logs: their layouts and the values of
// a transient record.
#include <cmath>

#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/LogBuffer.h"
#include "tools/utils/MemoryBlob.h"

namespace XLKYR
{

// The sag/swell log: entries of ten words, magnitude and duration in words 8 and 9.
const CorvexTranslator::DisturbanceLayout AlderTranslator::kSagSwellLayout = {
    kDisturbanceLog, 9565, 4, {0, 1, 2, 3}, 3212, 3213, 3234, {9600, 9700}, 10, 10, 8, 9, 9550, 16, 15, 20};
// The transient log: no current scale, the stamp spread over the status block.
const CorvexTranslator::DisturbanceLayout AlderTranslator::kTransientLayout = {
    kTransientLog, 9212, 23, {0, 19, 20, 21}, 3212, 0, 3234, {9000, 9100}, 10, 10, 0, 0, 0, 0, 0, 0};

std::vector<PICType*> AlderTranslator::TransientValues(const TransientLogState& state, uint32_t kind, int16_t magnitude,
                                                       uint32_t duration, RegisteredMemoryBlob* blob)
{
    double base = state.nominalVoltage;
    if (kind >= 4 && kind <= 7) {
        base *= 0.5773502691896;
    }
    base /= state.voltageScale;
    std::vector<PICType*> values;
    values.push_back(std::isfinite(base) ? static_cast<PICType*>(new (blob) Float64Type(blob, base))
                                         : NotAvailable(blob));
    const double percent = std::fabs(double(magnitude)) / state.voltageScale / base * 100.0;
    for (uint32_t bit : {1u, 2u, 4u}) {
        const bool set = (kind & bit) != 0;
        values.push_back(new (blob) Float64Type(blob, set ? duration * 0.001 * 0.0001 : 0.0));
        // A zero base or scale would put infinities into the record.
        if (!set) {
            values.push_back(new (blob) Float64Type(blob, 0.0));
        } else if (std::isfinite(percent) && base != 0.0) {
            values.push_back(new (blob) Float64Type(blob, percent));
        } else {
            values.push_back(NotAvailable(blob));
        }
    }
    return values;
}

void AlderTranslator::RecordTransient(uint32_t kind, int16_t magnitude, uint32_t duration, uint64_t recordId,
                                      double time)
{
    if (!transient_) {
        return;
    }
    RegisteredMemoryBlob blob(4096);
    const std::vector<PICType*> values = TransientValues(*transient_, kind, magnitude, duration, &blob);
    LogBuffer::Instance()->Append(ProtocolName(), DeviceID(), kTransientLog, GetTree(), recordId, 1, 1, time, values);
}

} // namespace XLKYR
