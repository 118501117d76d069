// Scripted meter answers to every PDU of a short run of transactions over the log
// handles of one family: the first byte picks the family (Alder, or Birch against a
// meter with the Birch layout) and the first of up to kWindow consecutive reads of its
// fixed list; each PDU then takes the next step of the input (good from the bank, good
// with these words, exception, silence, a cut reply). Only QOXmsg texts may end a
// call. Every input starts from a device the translators have never seen.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <com.h>
#include <suite.h>

#include "BirchMeter.h"
#include "CorvexMeter.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/BirchTranslator.h"
#include "meterbridge/devices/FamilyTranslators.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/maps/FileManager.h"
#include "meterbridge/xl/Cache.h"
#include "meterbridge/xl/ModbusDeviceState.h"
#include "testing/ManualClock.h"
#include "testing/TestInstallation.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

// The meter's answers come from the input; once it is used up, from the bank.
class ScriptedMeter : public simmeter::BirchMeter
{
public:
    explicit ScriptedMeter(const simmeter::BirchMeter& bank) : simmeter::BirchMeter(bank), bank_(bank) {}

    void Script(const uint8_t* data, size_t size)
    {
        data_ = data;
        size_ = size;
        at_ = 0;
    }

    // Back to the bank as laid out, within the input that changed it: libFuzzer takes
    // an input that leaves more allocated than it found for a leak. Assigning reuses
    // the nodes of the words the input left alone.
    void Restore()
    {
        static_cast<simmeter::BirchMeter&>(*this) = bank_;
        Script(nullptr, 0);
    }

    simmeter::Bytes Answer(const simmeter::Bytes& request) override
    {
        if (at_ >= size_ || request.empty()) {
            return Good(request);
        }
        // A write changes the bank whatever the reply says, so its good reply is made
        // at once; a read's only when it is sent.
        std::optional<simmeter::Bytes> made;
        if (request[0] == 6 || request[0] == 16) {
            made = Good(request);
        }
        auto good = [&] {
            if (!made) {
                made = Good(request);
            }
            return *made;
        };
        const uint8_t op = Next() % 5;
        switch (op) {
        case 0:
            return good();
        case 1:
            return {uint8_t(request[0] | 0x80), Next()};
        case 2:
            return {};
        case 3: {
            simmeter::Bytes cut = good();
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
                return good();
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

    const simmeter::BirchMeter& bank_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t at_ = 0;
};

ModuleObj* Module(ObjList& list, uint32_t handle, uint32_t classId, uint32_t inputs)
{
    auto* module = new ModuleObj(handle, classId, 0, "Recorder");
    module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    module->inputs->reserve(inputs);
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

IRefPtr<TranslationTree> BirchTree()
{
    auto* list = new ObjList();
    Module(*list, 0x0F40000, 540, 0);
    list->Insert(0x1000, new RegisterObj(0x1000, 31, 0x0F40000, "Events"));
    for (uint32_t m = 0; m <= 7; ++m) {
        Module(*list, 0x8100000 + 0x100 * m, 537, m == 7 ? 16 : 99);
    }
    for (uint32_t m = 0; m <= 10; ++m) {
        Module(*list, 0x8500000 + 0x100 * m, 536, 1);
    }
    for (uint32_t handle : {0x08000001u, 0x0A800205u, 0x0680u}) {
        list->Insert(handle, new RegisterObj(handle, 23, 0, "Register", "0"));
    }
    return IRefPtr<TranslationTree>(new TranslationTree(list));
}

// The Birch layout the bank answers from: file headers, alarms, a data file with its
// columns, billing records, a capture and the disturbance blocks.
void LayOutBirch(simmeter::BirchMeter& meter)
{
    const auto stamp = simmeter::DateTime3(2024, 1, 2, 3, 4, 5);
    for (uint16_t file : {1, 2, 3, 9, 4, 8, 5}) {
        meter.Header(file).stamp = stamp;
        meter.Publish(file);
    }
    const std::vector<uint16_t> time = {0x0102, 0x7C03, 0x0405, 0};
    meter.Header(5).recordSize = 11;
    for (uint16_t i = 1; i <= 4; ++i) {
        meter.Append(5, simmeter::BirchMeter::AlarmRecord(i, 1, 0, 0x11, i, time));
    }
    meter.Header(1).recordSize = 5;
    meter.SetRecord(1, 32700, {1100, 3037});
    for (uint16_t r = 1; r <= 12; ++r) {
        meter.Append(1, {stamp[0], stamp[1], stamp[2], r, 250});
    }
    simmeter::BirchFileHeader& billing = meter.Header(4);
    billing.last = 200;
    billing.count = 200;
    billing.start = 1;
    billing.end = 200;
    billing.recordSize = 4;
    meter.Publish(4);
    meter.SetRecord(4, 32700, {1100});
    for (uint16_t n = 1; n <= 3; ++n) {
        meter.WriteBilling(0, {stamp[0], stamp[1], stamp[2], n});
        meter.WriteBilling(1, {stamp[0], stamp[1], stamp[2], n});
    }
    simmeter::BirchFileHeader& waves = meter.Header(8);
    waves.recordSize = 96;
    waves.start = 1;
    waves.end = 3;
    waves.count = 3;
    meter.Publish(8);
    std::vector<uint16_t> head(96, 0);
    std::copy(time.begin(), time.end(), head.begin());
    head[10] = 2976;
    head[12] = 2;
    head[13] = 1;
    head[14] = 0x001;
    head[16] = 64;
    head[28] = 1;
    meter.SetRecord(8, 1, head);
    meter.SetRecord(8, 2, std::vector<uint16_t>(96, 7));
    meter.SetRecord(8, 3, std::vector<uint16_t>(96, 9));
    meter.SetRecord(8, 32701, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    meter.SetWords(9550, {1, 2, 0, 0, 7});
    meter.Set(3238, 120);
    std::vector<uint16_t> entry = time;
    entry.insert(entry.end(), {1, 80 << 8, 54, 500});
    meter.SetWords(9600, entry);
}

// The Alder alarm and SER logs the bank answers from: both headers, three alarm
// records (file 26) and two SER records (file 31).
void LayOutAlder(simmeter::CorvexMeter& meter)
{
    std::vector<uint16_t> alarms(20, 0);
    alarms[2] = 500;
    alarms[3] = 16;
    alarms[4] = 1;
    alarms[6] = 3;
    alarms[7] = 1;
    alarms[8] = 3;
    alarms[17] = 1;
    alarms[18] = 2;
    meter.SetWords(7500, alarms);
    std::vector<uint16_t> ser(20, 0);
    ser[2] = 100;
    ser[3] = 10;
    ser[4] = 1;
    ser[6] = 2;
    ser[7] = 1;
    ser[8] = 2;
    ser[18] = 9;
    meter.SetWords(7600, ser);
    for (uint16_t r = 1; r <= 3; ++r) {
        std::vector<uint16_t> alarm(16, 0);
        alarm[0] = r == 2 ? 7 : 0;
        alarm[1] = r;
        alarm[3] = r == 3 ? 0x0101 : 0x0300;
        alarm[4] = 0x8000;
        alarm[5] = 0x0101;
        alarm[6] = 0x7C00;
        alarm[7] = r;
        meter.SetRecord(26, r, alarm);
    }
    for (uint16_t r = 1; r <= 2; ++r) {
        meter.SetRecord(31, r, {0x0101, 0x7C01, r, 0, r, uint16_t(r % 2), 0, 0x8000, 0, 0});
    }
}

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

constexpr Read kBirchReads[] = {
    {0x08000001, 21}, {0x0A800205, 21}, {0x1000, 40},    {0x8100001, 40},   {0x8100001, 21}, {0x8100101, 40},
    {0x8100201, 40},  {0x8100301, 40},  {0x8100401, 40}, {0x8100501, 40},   {0x8100601, 40}, {0x8100701, 40},
    {0x8500001, 40},  {0x8500701, 40},  {0x0680, 3},     {0x8100702, 21},   {0x8100703, 21}, {0x8100704, 21},
    {0x8100003, 21},  {0x8500003, 21},  {0x8500004, 21}, {0x8100000, 1000},
};

// The map entries of the Birch layout's column registers.
void AddColumnEntries(const IRefPtr<TranslationMap>& map)
{
    TranslationMapWriter writer(map);
    const std::pair<uint32_t, const char*> entries[] = {{0x0A000001, "401100"}, {0x0A000002, "403037"}};
    for (const auto& [handle, address] : entries) {
        auto* entry = new ModbusInfo();
        entry->KYRHandle = handle;
        entry->ModbusAddress = address;
        entry->NumberOfRegisters = 1;
        writer.Insert(handle, entry);
    }
}

constexpr size_t kWindow = 3;
constexpr int kTransactions = 2;

template <class Translator>
void RunTransactions(uint32_t id, simmeter::CorvexMeter& meter, const IRefPtr<TranslationTree>& tree, const Read* reads,
                     size_t count, testing::ManualClock& clock)
{
    IRefPtr<TranslationMap> map(new TranslationMap());
    map->transactionConfig = IRefPtr<TransactionConfig>(new TransactionConfig());
    AddColumnEntries(map);
    RegisteredMemoryBlob blob(4096);
    for (int transaction = 0; transaction < kTransactions; ++transaction) {
        IRefPtr<Translator> translator(new Translator(id));
        translator->DeviceData()->tree = tree;
        translator->DeviceData()->map = map;
        IRefPtr<XL::Transaction> origin(new XL::Transaction());
        for (const Read* read = reads; read != reads + count; ++read) {
            try {
                for (int pass = 0; pass < 8; ++pass) {
                    IRefPtr<XL::Transaction> sub;
                    translator->CreateSubTransaction(sub, origin);
                    PICType* argument = read->method == 22 ? static_cast<PICType*>(new (&blob) UnsignedType(1, &blob))
                                                           : new (&blob) VoidType(&blob);
                    const bool done = translator->TranslateRead(read->handle, read->method, argument, origin, sub);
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
                translator->TranslateInvocation(read->handle, read->method, new (&blob) VoidType(&blob));
            } catch (const QOXmsg&) {
                // A call may end with a text; the next one starts afresh.
            } catch (const _com_error&) {
                // A column register the map lacks is looked up in the configuration
                // database, which the harness has none of; the host takes COM errors
                // as texts.
            }
        }
        clock.Advance(60000);
    }
}

constexpr uint32_t kDevices[] = {9000, 9001};

// What the translators kept of the device, which the next input must not see.
void Forget(uint32_t device)
{
    LogBuffer::Instance()->ForgetDeviceForTesting(device);
    DeviceStateRegistry::ForgetForTesting(device);
    *GetDeviceTranslationData(device) = DeviceTranslationData();
}

// The banks as laid out once; each input's meter starts as a copy.
const simmeter::BirchMeter& AlderBank()
{
    static const simmeter::BirchMeter bank = [] {
        simmeter::BirchMeter meter;
        LayOutAlder(meter);
        return meter;
    }();
    return bank;
}

const simmeter::BirchMeter& BirchBank()
{
    static const simmeter::BirchMeter bank = [] {
        simmeter::BirchMeter meter;
        LayOutBirch(meter);
        meter.requests.clear();
        return meter;
    }();
    return bank;
}

// A family's tree and meter, made once and shared by the inputs. The reads only look
// at the tree, except that a register the map lacks is added to it; the tree is then
// built again before the input ends.
class Family
{
public:
    Family(IRefPtr<TranslationTree> (*build)(), const simmeter::BirchMeter& bank)
        : meter(bank), build_(build), tree_(build()), count_(tree_->Count())
    {
    }

    const IRefPtr<TranslationTree>& Tree() const { return tree_; }

    void Restore()
    {
        if (tree_->Count() != count_) {
            tree_ = build_();
        }
        meter.Restore();
    }

    ScriptedMeter meter;

private:
    IRefPtr<TranslationTree> (*build_)();
    IRefPtr<TranslationTree> tree_;
    uint32_t count_;
};

template <size_t N>
size_t WindowOf(const Read (&reads)[N], size_t first, const Read*& start)
{
    start = reads + first % N;
    return std::min(kWindow, N - first % N);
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
            // The translators' events and logs go to the log buffer.
            RegisterDeviceFamilies();
            // Nothing is written: every input starts from an unseen device.
            XLKYR::StopLogBufferSaves();
            XLKYR::DiscardLogBufferSavesForTesting();
        }
        testing::TestInstallation installation;
        testing::ManualClock clock;
    };
    static Setup setup;
    if (size == 0) {
        return 0;
    }
    // Made by the first input, whose coverage libFuzzer keeps (not by its empty probe).
    static Family alder{AlderTree, AlderBank()};
    static Family birch{BirchTree, BirchBank()};
    const uint8_t selector = data[0];
    const uint32_t device = kDevices[selector & 1];
    const Read* reads = nullptr;
    Family& family = (selector & 1) == 0 ? alder : birch;
    family.meter.Script(data + 1, size - 1);
    if (&family == &alder) {
        const size_t count = WindowOf(kReads, selector >> 1, reads);
        RunTransactions<XLKYR::AlderTranslator>(device, family.meter, family.Tree(), reads, count, setup.clock);
    } else {
        const size_t count = WindowOf(kBirchReads, selector >> 1, reads);
        RunTransactions<XLKYR::BirchTranslator>(device, family.meter, family.Tree(), reads, count, setup.clock);
    }
    Forget(device);
    family.Restore();
    return 0;
}
