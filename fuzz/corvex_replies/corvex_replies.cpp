// Scripted meter answers to every PDU of a fixed run of Alder transactions over all
// the Alder log handles: each PDU takes the next step of the input (good from the
// bank, good with these words, exception, silence, a cut reply). Only QOXmsg texts
// may end a call.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <com.h>
#include <suite.h>

#include "CorvexMeter.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/LogBuffer.h"
#include "testing/ManualClock.h"
#include "testing/TestInstallation.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

// The meter's answers come from the input; once it is used up, from the bank.
class ScriptedMeter : public simmeter::CorvexMeter
{
public:
    ScriptedMeter(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    simmeter::Bytes Answer(const simmeter::Bytes& request) override
    {
        const simmeter::Bytes good = Good(request);
        if (at_ >= size_ || request.empty()) {
            return good;
        }
        const uint8_t op = Next() % 5;
        switch (op) {
        case 0:
            return good;
        case 1:
            return {uint8_t(request[0] | 0x80), Next()};
        case 2:
            return {};
        case 3: {
            simmeter::Bytes cut = good;
            cut.resize(std::min<size_t>(cut.size(), Next()));
            return cut;
        }
        default: {
            const uint32_t count = Next() % 126;
            std::vector<uint16_t> words;
            for (uint32_t i = 0; i < count; ++i) {
                words.push_back(uint16_t(Next() << 8 | Next()));
            }
            simmeter::Bytes out = {request[0]};
            if (request[0] == 20) {
                out.push_back(uint8_t(2 * count + 2));
                out.push_back(uint8_t(2 * count + 1));
                out.push_back(6);
            } else if (request[0] == 3) {
                out.push_back(uint8_t(2 * count));
            } else {
                return good;
            }
            for (uint16_t w : words) {
                out.push_back(uint8_t(w >> 8));
                out.push_back(uint8_t(w));
            }
            return out;
        }
        }
    }

private:
    uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

ModuleObj* Module(ObjList& list, uint32_t handle, uint32_t classId, uint32_t inputs)
{
    auto* module = new ModuleObj(handle, classId, 0, "Recorder");
    module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    for (uint32_t i = 0; i < inputs; ++i) {
        module->inputs->emplace_back(0x0A000001 + i);
    }
    module->inputClasses = std::make_unique<InputClassesList>();
    module->inputClasses->Append({0, inputs, 1, 23});
    module->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{handle + 2});
    module->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{handle + 1});
    list.Insert(handle, module);
    list.Insert(handle + 1, new RegisterObj(handle + 1, classId == 540 ? 31 : 30, handle, "Log"));
    auto* depth = new BoundedObj(handle + 2, 24, handle, " Depth");
    depth->SetValueText(new QOString("20u"));
    list.Insert(handle + 2, depth);
    return module;
}

IRefPtr<TranslationTree> AlderTree()
{
    auto* list = new ObjList();
    Module(*list, 0x0F40000, 540, 0);
    list->Insert(0x1000, new RegisterObj(0x1000, 31, 0x0F40000, "Events"));
    Module(*list, 0x8100000, 537, 99);
    Module(*list, 0x8101000, 537, 16);
    Module(*list, 0x8101100, 537, 69);
    Module(*list, 0x8101200, 537, 7);
    Module(*list, 0x8101300, 537, 15);
    Module(*list, 0x8500000, 536, 1);
    Module(*list, 0x8503700, 536, 1);
    for (uint32_t handle : {0x08000001u, 0x09F00001u, 0x09E00001u, 0x0A800205u}) {
        list->Insert(handle, new RegisterObj(handle, 23, 0, "Register", "0"));
    }
    return IRefPtr<TranslationTree>(new TranslationTree(list));
}

struct Read
{
    uint32_t handle;
    uint32_t method;
};

constexpr Read kReads[] = {
    {0x08000001, 21}, {0x0A800205, 21}, {0x1000, 40},    {0x8100001, 40},   {0x8100001, 21},
    {0x8101001, 40},  {0x8101201, 40},  {0x8101101, 40}, {0x8101301, 40},   {0x8500001, 40},
    {0x8503701, 40},  {0x09F00001, 21}, {0x0680, 3},     {154140676, 21},   {154140681, 21},
    {0x08101003, 21}, {0x8100003, 21},  {0x8500003, 21}, {0x8100000, 1000}, {26808, 22},
};

void Exchange(XLKYR::ModbusTransaction& sub, simmeter::CorvexMeter& meter)
{
    for (uint32_t i = 0; i < sub.PacketCount(); ++i) {
        uint8_t* packet = nullptr;
        uint32_t length = 0;
        if (!sub.BuildPacket(i, packet, length)) {
            continue;
        }
        const simmeter::Bytes request(packet, packet + length);
        delete[] packet;
        const simmeter::Bytes reply = meter.Answer(request);
        sub.DecodeResponse(i, reply.empty() ? XL::ResponseTimeout : XL::ResponseOkay,
                           reply.empty() ? nullptr : reply.data(), uint32_t(reply.size()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    struct Setup
    {
        Setup()
            : installation((CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(),
                            testing::TestInstallation::Document("")))
        {
            XLKYR::StopLogBufferSaves();
        }
        testing::TestInstallation installation;
        testing::ManualClock clock;
    };
    static Setup setup;
    static uint32_t device = 9000;
    const uint32_t id = device++;
    ScriptedMeter meter(data, size);
    IRefPtr<TranslationTree> tree = AlderTree();
    IRefPtr<TranslationMap> map(new TranslationMap());
    map->transactionConfig = IRefPtr<TransactionConfig>(new TransactionConfig());
    RegisteredMemoryBlob blob(65536);
    for (int transaction = 0; transaction < 4; ++transaction) {
        IRefPtr<XLKYR::AlderTranslator> translator(new XLKYR::AlderTranslator(id));
        translator->DeviceData()->tree = tree;
        translator->DeviceData()->map = map;
        IRefPtr<XL::Transaction> origin(new XL::Transaction());
        for (const Read& read : kReads) {
            try {
                for (int pass = 0; pass < 6; ++pass) {
                    IRefPtr<XL::Transaction> sub;
                    translator->CreateSubTransaction(sub, origin);
                    PICType* argument = read.method == 22 ? static_cast<PICType*>(new (&blob) UnsignedType(1, &blob))
                                                          : new (&blob) VoidType(&blob);
                    const bool done = translator->TranslateRead(read.handle, read.method, argument, origin, sub);
                    Exchange(XLKYR::ModbusTranslator::RequireModbusTransaction(sub), meter);
                    for (uint32_t i = 0; i < sub->RequestCount(); ++i) {
                        if (sub->GetResponse(i) != nullptr) {
                            translator->HandleSubResponse(sub->GetRequest(i), sub->GetResponse(i));
                        }
                    }
                    if (done) {
                        break;
                    }
                }
                translator->TranslateInvocation(read.handle, read.method, new (&blob) VoidType(&blob));
            } catch (const QOXmsg&) {
                // A call may end with a text; the next one starts afresh.
            }
        }
        setup.clock.Advance(60000);
    }
    return 0;
}
