// The Birch disturbance (sag/swell) log: two blocks of fifteen entries, announced by a
// four-word capture stamp, and the three status answers of its module.
#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/devices/BirchTranslator.h"
#include "meterbridge/devices/LogBuffer.h"

namespace XLKYR
{

bool BirchTranslator::TranslateDisturbanceLogRead(ModbusTransaction& sub)
{
    const uint32_t step = SagSwell() ? SagSwell()->step : 0;
    switch (step) {
    case 0:
        sub.AddReadRequest("409551", ModbusFormat::U16_21_ARRAY, 4, 0xFFFFFFFF);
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
        sub.AddReadRequest("403238", ModbusFormat::U16_21, 1, 0xFFFFFFFF);
        SagSwell()->step = 2;
        sub.MarkClosed();
        return false;
    case 2:
        if (SagSwell()->newCapture == 0) {
            SagSwell()->step = 0;
            return true;
        }
        for (const char* block : {"409600", "409720"}) {
            sub.AddRequest(
                IRefPtr<XL::Request>(
                    sub.CreateReadRequest(block, ModbusFormat::U16_21_ARRAY, 120, 0xFFFFFFFF, false, 0).Get()),
                true);
        }
        SagSwell()->step = 3;
        return true;
    default:
        SetSagSwell(IRefPtr<SagSwellTransientState>());
        return true;
    }
}

void BirchTranslator::DecodeDisturbanceBlock(const ModbusResponse& response)
{
    LogBuffer* buffer = LogBuffer::Instance();
    const bool dst = TimeSyncWithDst();
    for (uint32_t k = 0; k < 15; ++k) {
        const uint32_t first = 8 * k;
        uint16_t w[8];
        if (IsEmptyEntry(response, first) || !ReplyWords(response, first, 8, w)) {
            continue;
        }
        const uint64_t id = LogStamp(w[2], w[3], w[4], w[5]);
        if (buffer->HasRecord(ProtocolName(), DeviceID(), kDisturbanceLog, GetTree(), id)) {
            continue;
        }
        double time = 0.0;
        if (DecodeDeviceTime(response, first, dst, time)) {
            RecordSagSwell(w[4], w[5] >> 8, w[6], w[7], uint32_t(id), uint32_t(id >> 32), kDisturbanceLog, time);
        }
    }
}

void BirchTranslator::HandleDisturbanceLogResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!SagSwell() || !IsGoodReply(&response)) {
        return;
    }
    SagSwellTransientState& state = *SagSwell();
    LogBuffer* buffer = LogBuffer::Instance();
    switch (uint32_t(request.offset) + 1) {
    case 9551: {
        uint16_t w[4];
        if (!ReplyWords(response, 0, 4, w) || w[0] < 1 || w[0] == 0x8000) {
            state.newCapture = 0;
            return;
        }
        const uint64_t stamp = LogStamp(w[0], w[1], w[2], w[3]);
        state.newCapture = stamp != buffer->GetUploadPosition(ProtocolName(), DeviceID(), kDisturbanceLog, GetTree())
                               ? 1
                               : 0;
        if (state.newCapture != 0) {
            state.stamp = stamp;
        }
        return;
    }
    case 3212:
        state.voltageScale = ScaleMultiplier(static_cast<int32_t>(response.GetValue(0)));
        return;
    case 3213:
        state.currentScale = ScaleMultiplier(static_cast<int32_t>(response.GetValue(0)));
        return;
    case 3238:
        state.nominalVoltage = response.GetValue(0);
        return;
    case 9600:
        DecodeDisturbanceBlock(response);
        state.firstBlockDecoded = 1;
        return;
    case 9720:
        DecodeDisturbanceBlock(response);
        // The position moves only when both blocks were decoded.
        if (state.firstBlockDecoded != 0) {
            buffer->SetUploadPosition(ProtocolName(), DeviceID(), kDisturbanceLog, GetTree(), state.stamp);
        }
        SetSagSwell(IRefPtr<SagSwellTransientState>());
        return;
    default:
        return;
    }
}

const ModbusResponse* BirchTranslator::StatusReply(const char* address, uint16_t count)
{
    const ModbusResponse* reply = FindResponse(ModbusRegisterSpec::Read(address, 36, 0xFFFFFFFF, count, false, 0));
    return reply != nullptr && IsGoodReply(reply) ? reply : nullptr;
}

PICType* BirchTranslator::DisturbanceCaptureUploaded(PICType* invocation)
{
    RegisteredMemoryBlob* blob = invocation->Blob();
    uint16_t w[4];
    const ModbusResponse* reply = StatusReply("409551", 4);
    if (reply == nullptr || !ReplyWords(*reply, 0, 4, w) || w[0] == 0x8000) {
        return NotAvailable(blob);
    }
    if (w[0] == 0) {
        return new (blob) BooleanType(1, blob);
    }
    const uint64_t stored = LogBuffer::Instance()->GetUploadPosition(ProtocolName(), DeviceID(), kDisturbanceLog,
                                                                     GetTree());
    return new (blob) BooleanType(LogStamp(w[0], w[1], w[2], w[3]) == stored ? 1 : 0, blob);
}

PICType* BirchTranslator::DisturbanceEntriesFree(PICType* invocation)
{
    RegisteredMemoryBlob* blob = invocation->Blob();
    uint16_t w[2];
    const ModbusResponse* reply = StatusReply("409550", 2);
    if (reply == nullptr || !ReplyWords(*reply, 0, 2, w) || w[0] != 1 || w[1] == 0x8000 || w[1] > 30) {
        return NotAvailable(blob);
    }
    return new (blob) UnsignedType(30u - w[1], blob);
}

PICType* BirchTranslator::DisturbanceLogFull(PICType* invocation)
{
    RegisteredMemoryBlob* blob = invocation->Blob();
    uint16_t w[2];
    const ModbusResponse* reply = StatusReply("409550", 2);
    if (reply == nullptr || !ReplyWords(*reply, 0, 2, w) || w[0] == 0x8000 || w[1] == 0x8000) {
        return NotAvailable(blob);
    }
    return new (blob) BooleanType(w[0] == 1 && w[1] == 30 ? 1 : 0, blob);
}

} // namespace XLKYR
