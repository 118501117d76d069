// The Alder disturbance (sag/swell) and transient logs: twin uploads of two entry
// blocks each, announced by a status block whose stamp changes with every capture.
#include <cmath>

#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/LogBuffer.h"
#include "tools/utils/MemoryBlob.h"

namespace XLKYR
{

namespace
{

// Decodes the ten entries of a 100-register block with decode(first word, record ID).
template <class Decode>
void DecodeBlock(const ModbusResponse& response, const QOString& protocol, uint32_t deviceId, uint32_t handle,
                 const IRefPtr<TranslationTree>& tree, Decode&& decode)
{
    for (uint32_t k = 0; k < 10; ++k) {
        const uint32_t first = 10 * k;
        uint16_t w[10];
        if (CorvexTranslator::IsEmptyEntry(response, first) || !ReplyWords(response, first, 10, w)) {
            continue;
        }
        const uint64_t id = CorvexTranslator::LogStamp(w[2], w[3], w[4], w[5]);
        if (LogBuffer::Instance()->HasRecord(protocol, deviceId, handle, tree, id)) {
            continue;
        }
        decode(w, first, id);
    }
}

// The status block's verdict: a capture is new when its stamp is not the position.
template <class State>
void NoteCapture(State& state, uint64_t stamp, uint64_t position)
{
    state.newCapture = stamp != position ? 1 : 0;
    if (state.newCapture != 0) {
        state.stamp = stamp;
    }
}

// Decodes one entry block; true after the second, when the upload's state goes. The
// position moves only when both blocks were decoded.
template <class State, class Record>
bool TakeEntryBlock(State& state, bool second, const ModbusResponse& response, const QOString& protocol,
                    uint32_t deviceId, uint32_t handle, const IRefPtr<TranslationTree>& tree, Record&& record)
{
    DecodeBlock(response, protocol, deviceId, handle, tree, record);
    if (!second) {
        state.firstBlockDecoded = 1;
        return false;
    }
    if (state.firstBlockDecoded != 0) {
        LogBuffer::Instance()->SetUploadPosition(protocol, deviceId, handle, tree, state.stamp);
    }
    return true;
}

} // namespace

AlderTranslator::TransientLogState::~TransientLogState() = default;

bool AlderTranslator::ReadDisturbanceLog(ModbusTransaction& sub)
{
    const uint32_t step = SagSwell() ? SagSwell()->step : 0;
    switch (step) {
    case 0:
        sub.AddReadRequest("409565", ModbusFormat::U16_21_ARRAY, 4, 0xFFFFFFFF);
        SetSagSwell(IRefPtr<SagSwellTransientState>(new SagSwellTransientState()));
        sub.MarkClosed();
        SagSwell()->step = 1;
        return false;
    case 1:
        if (SagSwell()->newCapture == 0) {
            SagSwell()->step = 0;
            sub.MarkClosed();
            return true;
        }
        sub.AddReadRequest("403212", ModbusFormat::S16_21, 1, 0xFFFFFFFF);
        sub.AddReadRequest("403213", ModbusFormat::S16_21, 1, 0xFFFFFFFF);
        sub.AddReadRequest("403234", ModbusFormat::U16_21, 1, 0xFFFFFFFF);
        SagSwell()->step = 2;
        sub.MarkClosed();
        return false;
    case 2:
        if (SagSwell()->newCapture == 0) {
            SagSwell()->step = 0;
            return true;
        }
        for (const char* block : {"409600", "409700"}) {
            sub.AddRequest(
                IRefPtr<XL::Request>(
                    sub.CreateReadRequest(block, ModbusFormat::U16_21_ARRAY, 100, 0xFFFFFFFF, false, 0).Get()),
                true);
        }
        SagSwell()->step = 3;
        return true;
    default:
        SetSagSwell(IRefPtr<SagSwellTransientState>());
        return true;
    }
}

bool AlderTranslator::ReadTransientLog(ModbusTransaction& sub)
{
    const uint32_t step = transient_ ? transient_->step : 0;
    switch (step) {
    case 0:
        sub.AddReadRequest("409212", ModbusFormat::U16_21_ARRAY, 23, 0xFFFFFFFF);
        transient_ = IRefPtr<TransientLogState>(new TransientLogState());
        sub.MarkClosed();
        transient_->step = 1;
        return false;
    case 1:
        if (transient_->newCapture == 0) {
            transient_->step = 0;
            sub.MarkClosed();
            return true;
        }
        sub.AddReadRequest("403212", ModbusFormat::S16_21, 1, 0xFFFFFFFF);
        sub.AddReadRequest("403234", ModbusFormat::U16_21, 1, 0xFFFFFFFF);
        transient_->step = 2;
        sub.MarkClosed();
        return false;
    case 2:
        if (transient_->newCapture == 0) {
            transient_->step = 0;
            return true;
        }
        for (const char* block : {"409000", "409100"}) {
            sub.AddRequest(
                IRefPtr<XL::Request>(
                    sub.CreateReadRequest(block, ModbusFormat::U16_21_ARRAY, 100, 0xFFFFFFFF, false, 0).Get()),
                true);
        }
        transient_->step = 3;
        return true;
    default:
        transient_ = IRefPtr<TransientLogState>();
        return true;
    }
}

void AlderTranslator::HandleDisturbanceLogResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!SagSwell() || !IsGoodReply(&response)) {
        return;
    }
    SagSwellTransientState& state = *SagSwell();
    LogBuffer* buffer = LogBuffer::Instance();
    switch (uint32_t(request.offset) + 1) {
    case 9565: {
        uint16_t w[4];
        if (!ReplyWords(response, 0, 4, w) || w[0] < 1 || w[0] == 0x8000) {
            state.newCapture = 0;
            return;
        }
        NoteCapture(state, LogStamp(w[0], w[1], w[2], w[3]),
                    buffer->GetUploadPosition(ProtocolName(), DeviceID(), kDisturbanceLog, GetTree()));
        return;
    }
    case 3212:
        state.voltageScale = ScaleMultiplier(static_cast<int32_t>(response.GetValue(0)));
        return;
    case 3213:
        state.currentScale = ScaleMultiplier(static_cast<int32_t>(response.GetValue(0)));
        return;
    case 3234:
        state.nominalVoltage = response.GetValue(0);
        return;
    case 9600:
    case 9700: {
        const bool dst = TimeSyncWithDst();
        if (TakeEntryBlock(state, request.offset + 1 == 9700, response, ProtocolName(), DeviceID(), kDisturbanceLog,
                           GetTree(), [&](const uint16_t* w, uint32_t first, uint64_t id) {
                               double time = 0.0;
                               if (DecodeDeviceTime(response, first, dst, time)) {
                                   RecordSagSwell(w[4], w[5] >> 8, w[8], w[9], uint32_t(id), uint32_t(id >> 32),
                                                  kDisturbanceLog, time);
                               }
                           })) {
            SetSagSwell(IRefPtr<SagSwellTransientState>());
        }
        return;
    }
    default:
        return;
    }
}

void AlderTranslator::HandleTransientLogResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!transient_ || !IsGoodReply(&response)) {
        return;
    }
    TransientLogState& state = *transient_;
    LogBuffer* buffer = LogBuffer::Instance();
    switch (uint32_t(request.offset) + 1) {
    case 9212: {
        uint16_t w[23];
        if (!ReplyWords(response, 0, 23, w) || w[0] < 1 || w[0] == 0x8000) {
            state.newCapture = 0;
            return;
        }
        NoteCapture(state, LogStamp(w[0], w[19], w[20], w[21]),
                    buffer->GetUploadPosition(ProtocolName(), DeviceID(), kTransientLog, GetTree()));
        return;
    }
    case 3212:
        state.voltageScale = ScaleMultiplier(static_cast<int32_t>(response.GetValue(0)));
        return;
    case 3234:
        state.nominalVoltage = response.GetValue(0);
        return;
    case 9000:
    case 9100: {
        const bool dst = TimeSyncWithDst();
        if (TakeEntryBlock(state, request.offset + 1 == 9100, response, ProtocolName(), DeviceID(), kTransientLog,
                           GetTree(), [&](const uint16_t* w, uint32_t first, uint64_t id) {
                               double time = 0.0;
                               if (DecodeDeviceTime(response, first, dst, time)) {
                                   RecordTransient(w[4], int16_t(w[6]), w[7], id, time);
                               }
                           })) {
            transient_ = IRefPtr<TransientLogState>();
        }
        return;
    }
    default:
        return;
    }
}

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

PICType* AlderTranslator::DisturbanceStatus(uint32_t handle, PICType* invocation)
{
    RegisteredMemoryBlob* blob = invocation->Blob();
    LogBuffer* buffer = LogBuffer::Instance();
    if (handle == 0x8101004 || handle == 0x8101204) {
        const bool transient = handle == 0x8101204;
        const uint16_t count = transient ? 23 : 4;
        uint16_t w[23];
        const ModbusResponse* reply = StatusReply(transient ? "409212" : "409565", count);
        if (reply == nullptr || !ReplyWords(*reply, 0, count, w) || w[0] == 0x8000) {
            return NotAvailable(blob);
        }
        if (w[0] == 0) {
            return new (blob) BooleanType(1, blob);
        }
        const uint64_t stamp = transient ? LogStamp(w[0], w[19], w[20], w[21]) : LogStamp(w[0], w[1], w[2], w[3]);
        const uint64_t stored = buffer->GetUploadPosition(ProtocolName(), DeviceID(),
                                                          transient ? kTransientLog : kDisturbanceLog, GetTree());
        return new (blob) BooleanType(stamp == stored ? 1 : 0, blob);
    }
    uint16_t w[16];
    const ModbusResponse* reply = StatusReply("409550", 16);
    if (reply == nullptr || !ReplyWords(*reply, 0, 16, w)) {
        return NotAvailable(blob);
    }
    if (handle == 0x8101003) {
        if (w[0] != 1 || w[15] == 0x8000) {
            return NotAvailable(blob);
        }
        return new (blob) UnsignedType(uint32_t(20) - uint32_t(w[15]), blob);
    }
    if (w[0] == 0x8000 || w[15] == 0x8000) {
        return NotAvailable(blob);
    }
    return new (blob) BooleanType(w[0] == 1 && w[15] == 20 ? 1 : 0, blob);
}

} // namespace XLKYR
