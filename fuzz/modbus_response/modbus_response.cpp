// Arbitrary reply bytes against a fixed set of Modbus transactions, one per kind of
// PDU: through the PDU decoder and the transaction's reply decoding. Only the
// transaction's own messages may come out, and nothing is read or written outside
// the reply and the work array.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "meterbridge/xl/ModbusPdu.h"
#include "meterbridge/xl/ModbusTransaction.h"
#include "tools/utils/QOXmsg.h"

namespace
{

using XLKYR::ModbusTransaction;

class HostTransaction : public XL::Transaction
{
public:
    uint16_t DeviceID() override { return 7; }
};

constexpr int kScenarios = 10;

IRefPtr<ModbusTransaction> Make(int scenario)
{
    IRefPtr<TransactionConfig> config(new TransactionConfig);
    config->MultiplePresetSupported = scenario != 3;
    config->ScatteredReadSupported = scenario == 7;
    config->DiagnosticFlags = scenario == 9 ? 3 : 0;
    config->datasetAddressBlocks.push_back({100, 109, 10});
    IRefPtr<ModbusTransaction> t(new ModbusTransaction(new HostTransaction, config));
    switch (scenario) {
    case 0:
    case 9: {
        t->AddReadRequest("400001", 0, 1, 0x00FF);
        t->AddReadRequest("400002", 4, 2, 0xFFFFFFFF);
        t->AddReadRequest("400004", 12, 2, 0xFFFFFFFF);
        t->AddReadRequest("400006", 14, 4, 0xFFFFFFFF);
        t->AddReadRequest("400010", 34, 3, 0xFF00);
        t->AddReadRequest("400013", 44, 4, 0xFFFFFFFF);
        t->AddReadRequest("400017", 83, 6, 0xFFFFFFFF);
        t->AddReadRequest("400023", 32, 2, 0xFFFFFFFF);
        t->AddRequest(IRefPtr<XL::Request>(t->CreateReadRequest("400025", 1, 1, 0xFFFF, true, 0xFFFF)));
        t->AddReadRequest("400026", 36, 100, 0xFFFFFFFF);
        break;
    }
    case 1:
        t->AddReadRequest("000001", 0, 20, 0xFFFF);
        t->AddReadRequest("100001", 0, 3, 0xFFFF);
        break;
    case 2:
        t->AddReadRequest("300001", 9, 2, 0xFFFFFFFF);
        t->AddReadRequest("300003", 80, 8, 0xFFFFFFFF);
        break;
    case 3:
        t->AddScaledWriteRequest("400002", 0, 1, 0xFFFF, false, 7);
        break;
    case 4:
        t->AddFormattedWriteRequest("400002", 34, "ABCD", 2, true);
        break;
    case 5:
        t->AddScaledWriteRequest("000001", 0, 3, 0xFFFF, false, 5);
        break;
    case 6:
        t->AddSpecialRequest(4, 1, 10);
        break;
    case 7:
        t->AddReadRequest("400001", 4, 2, 0xFFFFFFFF);
        t->AddReadRequest("400100", 0, 1, 0xFFFF);
        t->AddReadRequest("400003", 34, 2, 0xFFFFFFFF);
        break;
    case 8:
        t->AddReadRequest("400101p2", 0, 1, 0xFFFF);
        t->AddReadRequest("400101p8", 4, 2, 0xFFFFFFFF);
        break;
    }
    return t;
}

void DecodePdu(const uint8_t* reply, size_t size)
{
    if (size == 0) {
        return;
    }
    std::vector<uint8_t> bytes(reply, reply + size);
    uint16_t work[kModbusWorkWords + 1];
    work[kModbusWorkWords] = 0xA5A5;
    ModbusPdu pdu;
    pdu.functionCode = bytes[0];
    pdu.values = work;
    pdu.valueCapacity = kModbusWorkWords;
    ByteBuffer buffer{uint32_t(bytes.size()), 1, bytes.data()};
    const int result = DecodeModbusPdu(buffer, pdu);
    if ((result != 1 && result != -1 && result != -2) || buffer.position > buffer.capacity ||
        work[kModbusWorkWords] != 0xA5A5 ||
        (result == 1 && pdu.count > kModbusWorkWords && (pdu.flags & kModbusKindMask) != kModbusWrite)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const int scenario = data[0] % kScenarios;
    const int statusCode = data[0] / kScenarios % 8;
    const auto status = XL::ResponseStatus(statusCode > 5 ? 0 : statusCode);
    // The reply in a buffer of its own size, so a read past it is seen.
    const std::vector<uint8_t> reply(data + 1, data + size);
    DecodePdu(reply.data(), reply.size());
    try {
        IRefPtr<ModbusTransaction> transaction = Make(scenario);
        for (uint32_t i = 0; i < transaction->PacketCount(); ++i) {
            uint8_t* packet = nullptr;
            uint32_t length = 0;
            transaction->BuildPacket(i, packet, length);
            delete[] packet;
        }
        for (uint32_t i = 0; i < transaction->PacketCount(); ++i) {
            try {
                transaction->DecodeResponse(i, status, reply.empty() ? nullptr : reply.data(), uint32_t(reply.size()));
            } catch (const QOXmsg&) {
            }
        }
        for (uint32_t i = 0; i < transaction->RequestCount(); ++i) {
            XL::Response* response = transaction->GetResponse(i);
            if (response != nullptr && dynamic_cast<XLKYR::ModbusResponse*>(response) == nullptr) {
                std::abort();
            }
        }
    } catch (const QOXmsg&) {
    }
    return 0;
}
