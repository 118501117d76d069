// The families' disturbance (sag/swell) and transient uploads, read from a layout: a
// status block whose stamp changes with every capture, the scale registers, then two
// entry blocks; and the status answers of the log.
#include <vector>

#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/devices/CorvexTranslator.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/maps/ModbusNumbers.h"

namespace XLKYR
{

namespace
{

// Builds the stamp of the newest capture from the four status words the layout names. The upload
// and the status answer both use it, so the stored position and the device's stamp stay
// comparable.
uint64_t CaptureStamp(const CorvexTranslator::DisturbanceLayout& layout, const std::vector<uint16_t>& w)
{
    const uint16_t* at = layout.stampWords;
    return CorvexTranslator::LogStamp(w[at[0]], w[at[1]], w[at[2]], w[at[3]]);
}

} // namespace

// Queues one step of the upload per call and returns true when nothing more is to be asked for.
// HandleDisturbanceReply fills the state between the calls, so a step may rely on the replies to
// the step before. A null state counts as step 0.
bool CorvexTranslator::ReadDisturbanceStep(const DisturbanceLayout& layout, IRefPtr<SagSwellTransientState>& state,
                                           ModbusTransaction& sub)
{
    const uint32_t step = state ? state->step : 0;
    switch (step) {
    case 0:
        sub.AddReadRequest(HoldingRegisterAddress(layout.status), ModbusFormat::U16_21_ARRAY, layout.statusWords,
                           0xFFFFFFFF);
        state = IRefPtr<SagSwellTransientState>(new SagSwellTransientState());
        sub.MarkClosed();
        state->step = 1;
        return false;
    case 1:
        // newCapture was set from the status reply. If it is 0, the upload ends here without
        // reading the scales or the entry blocks.
        if (state->newCapture == 0) {
            state->step = 0;
            sub.MarkClosed();
            return true;
        }
        sub.AddReadRequest(HoldingRegisterAddress(layout.voltageScale), ModbusFormat::S16_21, 1, 0xFFFFFFFF);
        // A register number of 0 means that the layout has no current scale.
        if (layout.currentScale != 0) {
            sub.AddReadRequest(HoldingRegisterAddress(layout.currentScale), ModbusFormat::S16_21, 1, 0xFFFFFFFF);
        }
        sub.AddReadRequest(HoldingRegisterAddress(layout.nominalVoltage), ModbusFormat::U16_21, 1, 0xFFFFFFFF);
        state->step = 2;
        sub.MarkClosed();
        return false;
    case 2:
        // Tested again because another status reply between the steps can clear newCapture.
        if (state->newCapture == 0) {
            state->step = 0;
            return true;
        }
        for (const uint32_t block : layout.blocks) {
            sub.AddRequest(
                IRefPtr<XL::Request>(sub.CreateReadRequest(HoldingRegisterAddress(block), ModbusFormat::U16_21_ARRAY,
                                                           uint16_t(layout.blockEntries * layout.entryWords),
                                                           0xFFFFFFFF, false, 0)
                                         .Get()),
                true);
        }
        state->step = 3;
        return true;
    // Reached when the state outlived step 2, since the second block's reply would have dropped
    // it. This call asks for nothing and clears the state, so the next one starts over with the
    // status block.
    default:
        state = IRefPtr<SagSwellTransientState>();
        return true;
    }
}

bool CorvexTranslator::IsDisturbanceSetupReply(const DisturbanceLayout& layout, uint32_t number)
{
    // Without the test for 0, number 0 would match a layout that has no current scale register.
    return number == layout.status || number == layout.voltageScale ||
           (layout.currentScale != 0 && number == layout.currentScale) || number == layout.nominalVoltage;
}

bool CorvexTranslator::IsDisturbanceReply(const DisturbanceLayout& layout, uint32_t number)
{
    return IsDisturbanceSetupReply(layout, number) || number == layout.blocks[0] || number == layout.blocks[1];
}

// Feeds one reply into the upload state, told apart by register number. The status block decides
// whether there is a new capture, the scale registers set how magnitudes are read, and the entry
// blocks hand their new entries to record. Failed replies and replies without a state are ignored,
// which leaves the position where it was.
void CorvexTranslator::HandleDisturbanceReply(const DisturbanceLayout& layout, IRefPtr<SagSwellTransientState>& state,
                                              const ModbusRequest& request, const ModbusResponse& response,
                                              const DisturbanceRecord& record)
{
    if (!state || !IsGoodReply(&response)) {
        return;
    }
    SagSwellTransientState& s = *state;
    LogBuffer* buffer = LogBuffer::Instance();
    const uint32_t number = uint32_t(request.offset) + 1;
    if (number == layout.status) {
        std::vector<uint16_t> w(layout.statusWords);
        // A first stamp word of 0 or 0x8000 holds no capture, so the upload stops at its next
        // step.
        if (!ReplyWords(response, 0, layout.statusWords, w.data()) || w[layout.stampWords[0]] < 1 ||
            w[layout.stampWords[0]] == 0x8000) {
            s.newCapture = 0;
            return;
        }
        const uint64_t stamp = CaptureStamp(layout, w);
        // A capture is new when its stamp is not the position.
        s.newCapture = stamp != buffer->GetUploadPosition(ProtocolName(), DeviceID(), layout.log, GetTree()) ? 1 : 0;
        if (s.newCapture != 0) {
            // Kept until both blocks are decoded, so that the position stored at the end is the
            // capture that started this upload.
            s.stamp = stamp;
        }
        return;
    }
    if (number == layout.voltageScale) {
        s.voltageScale = ScaleMultiplier(static_cast<int32_t>(response.GetValue(0)));
        return;
    }
    if (layout.currentScale != 0 && number == layout.currentScale) {
        s.currentScale = ScaleMultiplier(static_cast<int32_t>(response.GetValue(0)));
        return;
    }
    if (number == layout.nominalVoltage) {
        s.nominalVoltage = response.GetValue(0);
        return;
    }
    if (number != layout.blocks[0] && number != layout.blocks[1]) {
        return;
    }
    const bool dst = TimeSyncWithDst();
    std::vector<uint16_t> w(layout.entryWords);
    for (uint32_t k = 0; k < layout.blockEntries; ++k) {
        const uint32_t first = uint32_t(layout.entryWords) * k;
        if (IsEmptyEntry(response, first) || !ReplyWords(response, first, layout.entryWords, w.data())) {
            continue;
        }
        // Words 2 to 5 of an entry form its id. A block is read whole for every new capture, so
        // entries uploaded earlier turn up again and are skipped by this id.
        const uint64_t id = LogStamp(w[2], w[3], w[4], w[5]);
        if (buffer->HasRecord(ProtocolName(), DeviceID(), layout.log, GetTree(), id)) {
            continue;
        }
        double time = 0.0;
        if (DecodeDeviceTime(response, first, dst, time)) {
            record(w.data(), id, time);
        }
    }
    // The first block is only noted here; the second one closes the upload, so the blocks have to
    // be answered in that order.
    if (number == layout.blocks[0]) {
        s.firstBlockDecoded = 1;
        return;
    }
    // The position moves only when both blocks were decoded.
    if (s.firstBlockDecoded != 0) {
        buffer->SetUploadPosition(ProtocolName(), DeviceID(), layout.log, GetTree(), s.stamp);
    }
    // The state is dropped even if the first block failed. The position then still differs from
    // the device's stamp, so the next upload reads the capture again.
    state = IRefPtr<SagSwellTransientState>();
}

void CorvexTranslator::RecordSagSwellEntry(const DisturbanceLayout& layout, const uint16_t* entry, uint64_t id,
                                           double time)
{
    // Word 4 is the channel and the high byte of word 5 the event type: 0x5A00 gives 90. The id is
    // split into halves that RecordSagSwell joins again.
    RecordSagSwell(entry[4], entry[5] >> 8, entry[layout.magnitudeWord], entry[layout.durationWord], uint32_t(id),
                   uint32_t(id >> 32), layout.log, time);
}

const ModbusResponse* CorvexTranslator::StatusReply(const QOString& address, uint16_t count)
{
    // The specification repeats the address, format, mask and count that AddDisturbanceStatusRead
    // asks for; change them together, or the reply may not be found.
    const ModbusResponse* reply = FindResponse(
        ModbusRegisterSpec::Read(address, ModbusFormat::U16_21_ARRAY, 0xFFFFFFFF, count, false, 0));
    return reply != nullptr && IsGoodReply(reply) ? reply : nullptr;
}

bool CorvexTranslator::IsDisturbanceStatusRead(const DisturbanceLayout& layout, uint32_t handle)
{
    // The handle at log + 3 is answered from the status block. Those at log + 1 and log + 2 need
    // the entries block, which a layout leaves out with an entriesStatus of 0.
    return handle == layout.log + 3 ||
           (layout.entriesStatus != 0 && (handle == layout.log + 1 || handle == layout.log + 2));
}

bool CorvexTranslator::AddDisturbanceStatusRead(const DisturbanceLayout& layout, uint32_t handle,
                                                ModbusTransaction& sub)
{
    if (!IsDisturbanceStatusRead(layout, handle)) {
        return false;
    }
    const bool uploaded = handle == layout.log + 3;
    sub.AddReadRequest(HoldingRegisterAddress(uploaded ? layout.status : layout.entriesStatus),
                       ModbusFormat::U16_21_ARRAY, uploaded ? layout.statusWords : layout.entriesWords, 0xFFFFFFFF);
    return true;
}

// Answers three handles after the log's own: log + 1 whether the log is full, log + 2 how many
// entries are free, log + 3 whether the newest capture is uploaded. A missing or failed reply
// gives a value that is not available.
PICType* CorvexTranslator::DisturbanceStatus(const DisturbanceLayout& layout, uint32_t handle, PICType* invocation)
{
    RegisteredMemoryBlob* blob = invocation->Blob();
    LogBuffer* buffer = LogBuffer::Instance();
    if (handle == layout.log + 3) {
        std::vector<uint16_t> w(layout.statusWords);
        const ModbusResponse* reply = StatusReply(HoldingRegisterAddress(layout.status), layout.statusWords);
        if (reply == nullptr || !ReplyWords(*reply, 0, layout.statusWords, w.data()) ||
            w[layout.stampWords[0]] == 0x8000) {
            return NotAvailable(blob);
        }
        // No capture was taken yet, so nothing waits for upload and the answer is true.
        if (w[layout.stampWords[0]] == 0) {
            return new (blob) BooleanType(1, blob);
        }
        const uint64_t stored = buffer->GetUploadPosition(ProtocolName(), DeviceID(), layout.log, GetTree());
        return new (blob) BooleanType(CaptureStamp(layout, w) == stored ? 1 : 0, blob);
    }
    std::vector<uint16_t> w(layout.entriesWords);
    const ModbusResponse* reply = StatusReply(HoldingRegisterAddress(layout.entriesStatus), layout.entriesWords);
    if (reply == nullptr || !ReplyWords(*reply, 0, layout.entriesWords, w.data())) {
        return NotAvailable(blob);
    }
    const uint16_t mode = w[0];
    const uint16_t used = w[layout.usedWord];
    if (handle == layout.log + 2) {
        // A used count above the capacity would wrap the unsigned subtraction below. With a
        // capacity of 128 and 100 used, the answer is 28.
        if (mode != 1 || used == 0x8000 || used > layout.capacity) {
            return NotAvailable(blob);
        }
        return new (blob) UnsignedType(uint32_t(layout.capacity) - uint32_t(used), blob);
    }
    if (mode == 0x8000 || used == 0x8000) {
        return NotAvailable(blob);
    }
    return new (blob) BooleanType(mode == 1 && used == layout.capacity ? 1 : 0, blob);
}

} // namespace XLKYR
