// Arbitrary reply bytes against a fixed set of Modbus transactions, one per kind of
// PDU: through the PDU decoder and the transaction's reply decoding; then as the
// meter's answer to a register read and a write of the Modbus translator, whose
// response handlers file it and whose second pass turns it into the register's value.
// Only the transaction's and the translator's own messages may come out, and nothing
// is read or written outside the reply and the work array.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/xl/Cache.h"
#include "meterbridge/xl/ModbusPdu.h"
#include "meterbridge/xl/ModbusTransaction.h"
#include "meterbridge/xl/ModbusTranslator.h"
#include "support/FixtureTree.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

using XLKYR::ModbusTransaction;
using XLKYR::ModbusTranslator;

class HostTransaction : public XL::Transaction
{
public:
    uint16_t DeviceID() override { return 7; }
};

// Must match the cases of Make, 0 to 9. The entry point takes the first byte's remainder by this
// number as the scenario and its quotient for the status, so changing it gives stored inputs
// another meaning.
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
        // Each address is the one before plus its register count: 400002 with 2 leads to 400004,
        // and 400010 with 3 to 400013. The list thus covers one unbroken run of registers under
        // changing formats, up to the 100 registers from 400026.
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

// Calls the decoder alone, without a transaction. Results other than 1, -1 and -2 abort, as does a
// position past the reply's end.
void DecodePdu(const uint8_t* reply, size_t size)
{
    if (size == 0) {
        return;
    }
    std::vector<uint8_t> bytes(reply, reply + size);
    uint16_t work[kModbusWorkWords + 1];
    // The guard word lies one past valueCapacity, so a decoder that writes one word too many
    // changes it and the check below aborts.
    work[kModbusWorkWords] = 0xA5A5;
    ModbusPdu pdu;
    pdu.functionCode = bytes[0];
    pdu.values = work;
    pdu.valueCapacity = kModbusWorkWords;
    // Decoding starts at position 1 because byte 0 has already been taken as the function code. A
    // reply of one byte therefore starts with position equal to capacity and nothing left to read.
    ByteBuffer buffer{uint32_t(bytes.size()), 1, bytes.data()};
    const int result = DecodeModbusPdu(buffer, pdu);
    // A write may report a count above kModbusWorkWords and still pass; for the other kinds a
    // larger count would send a caller past the end of values.
    if ((result != 1 && result != -1 && result != -2) || buffer.position > buffer.capacity ||
        work[kModbusWorkWords] != 0xA5A5 ||
        (result == 1 && pdu.count > kModbusWorkWords && (pdu.flags & kModbusKindMask) != kModbusWrite)) {
        std::abort();
    }
}

class MeterTranslator : public XLKYR::ModbusTranslator
{
public:
    using ModbusTranslator::ModbusTranslator;
    // The overrides hand back what ThroughTranslator has put into the device's data, so tree and
    // map must be set there before a lookup that loads them.
    IRefPtr<TranslationTree> LoadTree(uint32_t) override { return DeviceData()->tree; }
    IRefPtr<TranslationMap> LoadMap(uint32_t) override { return DeviceData()->map; }
};

// The register's map entry: its format, mask and request type from the selector.
TranslationInfo* Entry(uint8_t selector)
{
    static const char* const kTypes[] = {"RW", "R", "W", "CW"};
    auto* entry = new ModbusInfo();
    entry->KYRHandle = fixturetree::kRegister;
    // The selector's bits serve more than one field. 0xE2 gives address 300001 (0x40), format 34
    // with 4 registers, mask 0x00F0 (0x80), type CW (226 / 64 = 3) and scaling (0x20). As the type
    // uses the two top bits too, R and CW come with 300001, and W and CW with the narrow mask.
    entry->ModbusAddress = selector & 0x40 ? "300001" : "400001";
    entry->Format = selector % 64;
    entry->NumberOfRegisters = entry->Format >= 34 && entry->Format <= 37 ? 4 : 1;
    entry->Mask = selector & 0x80 ? 0x00F0 : 0xFFFF;
    entry->RequestType = kTypes[selector / 64 % 4];
    entry->scalingGiven = selector & 0x20;
    entry->Scale = 10;
    entry->Multiplier = 1;
    return entry;
}

// One device for the run: its data is made anew for every input.
void ThroughTranslator(uint8_t selector, XL::ResponseStatus status, const std::vector<uint8_t>& reply)
{
    constexpr uint32_t kDevice = 7;
    IRefPtr<MeterTranslator> translator(new MeterTranslator(kDevice));
    DeviceTranslationData* data = translator->DeviceData();
    *data = DeviceTranslationData();
    data->tree = fixturetree::MakeTree();
    data->map = IRefPtr<TranslationMap>(new TranslationMap());
    data->map->transactionConfig = IRefPtr<TransactionConfig>(new TransactionConfig());
    TranslationMapWriter(data->map).Insert(fixturetree::kRegister, Entry(selector));
    IRefPtr<XL::Transaction> origin(new HostTransaction());
    RegisteredMemoryBlob blob(4096);
    // Method 21 goes with an empty argument for the read and 22 with 12.5 for the write. The try
    // is inside the loop, so a message from the read does not keep the write from running.
    for (const uint32_t method : {21u, 22u}) {
        try {
            IRefPtr<XL::Transaction> sub;
            translator->CreateSubTransaction(sub, origin);
            PICType* argument = method == 22 ? static_cast<PICType*>(new (&blob) Float64Type(&blob, 12.5))
                                             : new (&blob) VoidType(&blob);
            TranslationInfo* entry = translator->FindTranslationInfo(fixturetree::kRegister);
            KYRObj* object = translator->FindTreeObject(fixturetree::kRegister);
            translator->TranslateRegisterAccess(entry, object, method, argument, origin, sub);
            ModbusTransaction& modbus = ModbusTranslator::RequireModbusTransaction(sub);
            for (uint32_t i = 0; i < modbus.PacketCount(); ++i) {
                uint8_t* packet = nullptr;
                uint32_t length = 0;
                // BuildPacket hands over an array that the caller deletes. The packet's content is
                // not looked at; a packet that was built gets the fuzzed reply, whatever it asked
                // for.
                if (modbus.BuildPacket(i, packet, length)) {
                    delete[] packet;
                    modbus.DecodeResponse(i, status, reply.empty() ? nullptr : reply.data(), uint32_t(reply.size()));
                }
            }
            // Filing has to come before the second pass below, which turns what was filed into the
            // value. A request without a response is skipped.
            for (uint32_t i = 0; i < sub->RequestCount(); ++i) {
                if (sub->GetResponse(i) != nullptr) {
                    translator->HandleSubResponse(sub->GetRequest(i), sub->GetResponse(i));
                }
            }
            translator->TranslateInvocation(fixturetree::kRegister, method, argument);
        } catch (const QOXmsg&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const int scenario = data[0] % kScenarios;
    // The first byte divided by 10 is 0 to 25, taken modulo 8; 6 and 7 become 0. Byte 47 gives
    // scenario 7 and status 4, byte 65 scenario 5 and status 0.
    const int statusCode = data[0] / kScenarios % 8;
    const auto status = XL::ResponseStatus(statusCode > 5 ? 0 : statusCode);
    // The reply in a buffer of its own size, so a read past it is seen.
    const std::vector<uint8_t> reply(data + 1, data + size);
    DecodePdu(reply.data(), reply.size());
    try {
        IRefPtr<ModbusTransaction> transaction = Make(scenario);
        // The result of BuildPacket is ignored here, unlike in ThroughTranslator, so the loop
        // below also answers packets that were not built. Deleting a null packet does nothing.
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
        // A request may end without a response, but one that is there must be a ModbusResponse.
        for (uint32_t i = 0; i < transaction->RequestCount(); ++i) {
            XL::Response* response = transaction->GetResponse(i);
            if (response != nullptr && dynamic_cast<XLKYR::ModbusResponse*>(response) == nullptr) {
                std::abort();
            }
        }
    } catch (const QOXmsg&) {
    }
    // The same first byte serves again as the map entry's selector, so scenario, status and
    // register format vary together.
    ThroughTranslator(data[0], status, reply);
    return 0;
}
