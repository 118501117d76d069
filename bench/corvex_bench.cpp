// The Alder translator over a zero-latency simulated meter: alarm and data-log records
// uploaded per second against answering and decoding the same PDUs alone, and the
// assembly of a three-channel capture against a plain de-interleave of the same words.
// The Birch translator likewise: a data log of 96 columns, and a ten-channel capture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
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
#include "meterbridge/xl/ModbusPdu.h"
#include "testing/ManualClock.h"
#include "testing/TestInstallation.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

struct Setup
{
    // The comma expression runs before the installation is constructed, so the apartment and the
    // components are ready for it. The device families are registered only once the installation
    // stands.
    Setup()
        : installation((CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(),
                        testing::TestInstallation::Document("")))
    {
        // The translators' events and logs go to the log buffer.
        RegisterDeviceFamilies();
        XLKYR::StopLogBufferSaves();
    }
    testing::TestInstallation installation;
    testing::ManualClock clock;
};

// Every benchmark calls this before it creates a device. The first call builds the setup and the
// later ones cost nothing of note.
Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

// Each device object takes a number of its own, starting at 30000. The library may call a
// benchmark function repeatedly, and a fresh number keeps anything held per device from carrying
// over between calls.
uint32_t NextDevice()
{
    static uint32_t next = 30000;
    return next++;
}

// Adds three objects under consecutive handles: the module itself, its output register at handle +
// 1 and its depth setting at handle + 2. Callers must keep modules at least three handles apart.
// Reads of the log go to handle + 1.
void Module(ObjList& list, uint32_t handle, uint32_t classId, const char* depth)
{
    auto* module = new ModuleObj(handle, classId, 0, "Recorder");
    module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    module->inputs->emplace_back(0x0A000001);
    module->inputClasses = std::make_unique<InputClassesList>();
    // The second number equals the count of inputs, 1 here; DataLogDevice replaces both the inputs
    // and this entry when it needs three.
    module->inputClasses->Append({0, 1, 1, 23});
    module->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{handle + 2});
    module->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{handle + 1});
    list.Insert(handle, module);
    list.Insert(handle + 1, new RegisterObj(handle + 1, classId == 540 ? 31 : 30, handle, "Log"));
    auto* reg = new BoundedObj(handle + 2, 24, handle, " Depth");
    reg->SetValueText(new QOString(depth));
    list.Insert(handle + 2, reg);
}

// Plays the network between translator and meter: each packet is built, answered in memory and
// decoded under the same index, so reply and request stay paired.
void Exchange(XLKYR::ModbusTransaction& sub, simmeter::CorvexMeter& meter)
{
    for (uint32_t i = 0; i < sub.PacketCount(); ++i) {
        uint8_t* packet = nullptr;
        uint32_t length = 0;
        sub.BuildPacket(i, packet, length);
        // BuildPacket hands over an array that the caller deletes, so the bytes are copied first.
        const simmeter::Bytes request(packet, packet + length);
        delete[] packet;
        const simmeter::Bytes reply = meter.Answer(request);
        sub.DecodeResponse(i, XL::ResponseOkay, reply.data(), uint32_t(reply.size()));
    }
}

// Only the third word depends on the argument and it wraps after 60, so 61 gives the same words as
// 1. The second word is 124 * 256, or 0x7C00.
std::vector<uint16_t> Time(int second)
{
    return {0x0101, uint16_t(124 << 8), uint16_t(second % 60), 0};
}

// Up to passes sub-transactions of one read of the handle, each exchanged with the
// meter and its responses handed back; ends when the read is done.
template <class Translator>
void Upload(Translator& translator, uint32_t handle, int passes, simmeter::CorvexMeter& meter)
{
    // One origin serves the whole read, while each pass gets a new sub-transaction. The blob
    // supplies the argument values and lives until the read is over.
    IRefPtr<XL::Transaction> origin(new XL::Transaction());
    RegisteredMemoryBlob blob(4096);
    for (int pass = 0; pass < passes; ++pass) {
        IRefPtr<XL::Transaction> sub;
        translator.CreateSubTransaction(sub, origin);
        // The result is kept instead of leaving at once, because the last pass can still carry
        // requests. They are exchanged and handed back before the loop ends.
        const bool done = translator.TranslateRead(handle, 40, new (&blob) VoidType(&blob), origin, sub);
        Exchange(XLKYR::ModbusTranslator::RequireModbusTransaction(sub), meter);
        for (uint32_t i = 0; i < sub->RequestCount(); ++i) {
            // A request without a response is passed over.
            if (sub->GetResponse(i) != nullptr) {
                translator.HandleSubResponse(sub->GetRequest(i), sub->GetResponse(i));
            }
        }
        if (done) {
            break;
        }
    }
}

// The requests answered by the meter and their replies decoded, as the baseline of an
// upload through the translator.
void AnswerAndDecode(simmeter::CorvexMeter& meter, const std::vector<simmeter::Bytes>& requests)
{
    // All replies are decoded into this one work area, each overwriting the one before, so the
    // baseline pays for decoding but not for keeping results.
    uint16_t work[kModbusWorkWords];
    for (const simmeter::Bytes& request : requests) {
        simmeter::Bytes reply = meter.Answer(request);
        ByteBuffer buffer{uint32_t(reply.size()), 1, reply.data()};
        ModbusPdu pdu;
        // A Modbus reply repeats the function code in its first byte, so the reply must not be
        // empty. Code 20 is Read File Record, used for the log records; the header requests use
        // code 3 and are decoded as a plain read.
        pdu.functionCode = reply[0];
        pdu.flags = reply[0] == 20 ? kModbusReadFileRecord : kModbusRead;
        pdu.values = work;
        pdu.valueCapacity = kModbusWorkWords;
        benchmark::DoNotOptimize(DecodeModbusPdu(buffer, pdu));
    }
}

// The capture's words split into channels by plain indexing, as the baseline of the
// capture's assembly.
template <class Device>
void PlainDeinterleave(benchmark::State& state)
{
    // Device has to provide kChannels, kSamples and words_, with the words in time order and the
    // channels taking turns. With three channels, word 7 goes to channel 1 as its sample 2. The
    // device is built outside the loop, but the channel vectors are part of the measured time.
    TheSetup();
    Device device;
    for (auto _ : state) {
        std::vector<std::vector<int16_t>> channels(Device::kChannels);
        for (auto& channel : channels) {
            channel.reserve(Device::kSamples);
        }
        for (size_t t = 0; t < device.words_.size(); ++t) {
            channels[t % Device::kChannels].push_back(int16_t(device.words_[t]));
        }
        benchmark::DoNotOptimize(channels.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * Device::kChannels * Device::kSamples);
}

// An Alder device whose alarm log always holds new records: each cycle moves the
// newest record on by three.
class AlarmDevice
{
public:
    AlarmDevice() : id_(NextDevice())
    {
        auto* list = new ObjList();
        Module(*list, 0x0F40000, 540, "1000u");
        list->Insert(0x1000, new RegisterObj(0x1000, 31, 0x0F40000, "Events"));
        tree_ = IRefPtr<TranslationTree>(new TranslationTree(list));
        map_ = IRefPtr<TranslationMap>(new TranslationMap());
        map_->transactionConfig = IRefPtr<TransactionConfig>(new TransactionConfig());
        // Stores records 1 to 3001, since the check comes after the record is set. That covers
        // each value newest_ can take, the highest being 2997.
        for (uint16_t r = 1; r <= 32000; r += 1) {
            std::vector<uint16_t> w(16, 0);
            w[3] = 0x0300;
            const std::vector<uint16_t> t = Time(r);
            // The four time words go to words 5 to 8 of the 16-word record.
            std::copy(t.begin(), t.end(), w.begin() + 5);
            meter_.SetRecord(26, r, w);
            if (r > 3000) {
                break;
            }
        }
        std::vector<uint16_t> ser(20, 0);
        ser[2] = 0x8000;
        meter_.SetWords(7600, ser);
    }
    // One upload cycle of three records; the number of records recorded.
    void Cycle()
    {
        // The newest record runs 3, 6, 9 up to 2997 and then returns to 3, so it never passes the
        // stored records.
        newest_ = newest_ >= 2997 ? 3 : newest_ + 3;
        std::vector<uint16_t> w(20, 0);
        w[3] = 16;
        w[6] = 3000;
        w[7] = 1;
        w[8] = newest_;
        w[18] = uint16_t(generation_);
        meter_.SetWords(7500, w);
        // A new translator is made for the same device number in each cycle, and making it is part
        // of the measured time. Tree and map are shared between cycles and must be attached before
        // the upload starts.
        IRefPtr<XLKYR::AlderTranslator> translator(new XLKYR::AlderTranslator(id_));
        translator->DeviceData()->tree = tree_;
        translator->DeviceData()->map = map_;
        Upload(*translator, 0x1000, 6, meter_);
        // The generation goes up once per run through the log, after the upload, so the new number
        // reaches the meter with the next cycle's header.
        if (newest_ == 3) {
            ++generation_;
        }
    }

    simmeter::CorvexMeter meter_;

private:
    uint32_t id_;
    IRefPtr<TranslationTree> tree_;
    IRefPtr<TranslationMap> map_;
    uint16_t newest_ = 0;
    uint32_t generation_ = 1;
};

void BM_AlarmRecordsThroughTheTranslator(benchmark::State& state)
{
    TheSetup();
    AlarmDevice device;
    for (auto _ : state) {
        device.Cycle();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 3);
}
BENCHMARK(BM_AlarmRecordsThroughTheTranslator);

// The same PDUs answered by the bank and decoded, without the translator.
void BM_AlarmRecordsMeterAndPduOnly(benchmark::State& state)
{
    TheSetup();
    AlarmDevice device;
    // Modbus addresses on the wire count from 0: 0x1D4B is 7499, which is the register 7500 where
    // Cycle places the header. The last two bytes ask for 120 words.
    const simmeter::Bytes header = {3, 0x1D, 0x4B, 0, 120};
    uint16_t record = 1;
    for (auto _ : state) {
        std::vector<simmeter::Bytes> requests = {header};
        for (int i = 0; i < 3; ++i) {
            record = record >= 3000 ? 1 : uint16_t(record + 1);
            // A Read File Record request: function 20, 7 bytes to follow, reference type 6, then
            // file 26, the record number and the length of 16 words, each with the high byte
            // first. Record 300 is sent as 1 and 44.
            requests.push_back({20, 7, 6, 0, 26, uint8_t(record >> 8), uint8_t(record), 0, 16});
        }
        AnswerAndDecode(device.meter_, requests);
    }
    // Three records per pass, as in the benchmark through the translator, so that the two rates
    // compare directly; the header counts as overhead in both.
    state.SetItemsProcessed(int64_t(state.iterations()) * 3);
}
BENCHMARK(BM_AlarmRecordsMeterAndPduOnly);

// An Alder device whose data log 1 always holds new records: each cycle moves the end
// record on by one batch of ten.
class DataLogDevice
{
public:
    DataLogDevice() : id_(NextDevice())
    {
        auto* list = new ObjList();
        Module(*list, 0x8100000, 537, "1000u");
        // Module has given the recorder a single input, so that list is emptied and refilled with
        // three, and the input classes are replaced to match.
        auto* module = static_cast<ModuleObj*>(list->Find(0x8100000));
        module->inputs->clear();
        for (uint32_t i = 0; i < 3; ++i) {
            module->inputs->emplace_back(0x0A000001 + i);
        }
        module->inputClasses = std::make_unique<InputClassesList>();
        module->inputClasses->Append({0, 3, 1, 23});
        tree_ = IRefPtr<TranslationTree>(new TranslationTree(list));
        map_ = IRefPtr<TranslationMap>(new TranslationMap());
        map_->transactionConfig = IRefPtr<TransactionConfig>(new TransactionConfig());
        const char* addresses[3] = {"401100", "401101", "401102"};
        for (uint32_t i = 0; i < 3; ++i) {
            auto* entry = new ModbusInfo();
            entry->KYRHandle = 0x0A000001 + i;
            // The map lists 401100 to 401102 and record 32700 of the file lists 1100 to 1102, the
            // same three registers in the same order without the leading 400000. The two lists
            // have to be changed together.
            entry->ModbusAddress = addresses[i];
            TranslationMapWriter(map_).Insert(entry->KYRHandle, entry);
        }
        meter_.SetRecord(1, 32700, {1100, 1101, 1102});
        // A record is four time words and three values, seven words in all. Record 5 carries the
        // values 5, 6 and 7. The 7 returns in the header words of Cycle and in the request length
        // of the baseline.
        for (uint16_t r = 1; r <= 2000; ++r) {
            std::vector<uint16_t> w = Time(r);
            w.insert(w.end(), {r, uint16_t(r + 1), uint16_t(r + 2)});
            meter_.SetRecord(1, r, w);
        }
    }
    void Cycle()
    {
        // The end record runs 10, 20 up to 1990 and then starts again at 10, which stays within
        // the 2,000 records stored.
        end_ = end_ >= 1990 ? 10 : uint16_t(end_ + 10);
        std::vector<uint16_t> w(20, 0);
        w[2] = 2000;
        w[3] = 7;
        w[4] = 1;
        w[6] = 2000;
        w[7] = 1;
        w[8] = end_;
        w[14] = 15;
        w[19] = uint16_t(generation_);
        meter_.SetWords(7000, w);
        IRefPtr<XLKYR::AlderTranslator> translator(new XLKYR::AlderTranslator(id_));
        translator->DeviceData()->tree = tree_;
        translator->DeviceData()->map = map_;
        // The header words in the meter have just changed, so the header held in the translator's
        // state is marked as not valid before the upload.
        translator->State().dataLogs[0].header.valid = 0;
        // The handle is the module's plus 1, the output register that Module created. Twelve
        // passes are the upper limit, not the expected number.
        Upload(*translator, 0x8100001, 12, meter_);
        if (end_ == 10) {
            ++generation_;
        }
    }

    simmeter::CorvexMeter meter_;

private:
    uint32_t id_;
    IRefPtr<TranslationTree> tree_;
    IRefPtr<TranslationMap> map_;
    uint16_t end_ = 0;
    uint32_t generation_ = 1;
};

void BM_DataLogRecordsThroughTheTranslator(benchmark::State& state)
{
    TheSetup();
    DataLogDevice device;
    for (auto _ : state) {
        device.Cycle();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10);
}
BENCHMARK(BM_DataLogRecordsThroughTheTranslator);

// The batch's ten record PDUs and the header answered by the bank and decoded alone.
void BM_DataLogRecordsMeterAndPduOnly(benchmark::State& state)
{
    TheSetup();
    DataLogDevice device;
    uint16_t record = 1;
    for (auto _ : state) {
        // 0x1B57 is 6999, the wire address of register 7000 where Cycle writes its 20 header
        // words.
        std::vector<simmeter::Bytes> requests = {{3, 0x1B, 0x57, 0, 20}};
        for (int i = 0; i < 10; ++i) {
            record = record >= 2000 ? 1 : uint16_t(record + 1);
            requests.push_back({20, 7, 6, 0, 1, uint8_t(record >> 8), uint8_t(record), 0, 7});
        }
        AnswerAndDecode(device.meter_, requests);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10);
}
BENCHMARK(BM_DataLogRecordsMeterAndPduOnly);

// A three-channel capture of 40000 samples per channel in the record cache.
class CaptureDevice
{
public:
    CaptureDevice() : id_(NextDevice())
    {
        auto* list = new ObjList();
        for (uint32_t k = 0; k < 3; ++k) {
            // The modules lie 0x100 apart, so their three handles each do not overlap.
            Module(*list, 0x8500000 + 0x100 * k, 536, "4u");
        }
        tree_ = IRefPtr<TranslationTree>(new TranslationTree(list));
        map_ = IRefPtr<TranslationMap>(new TranslationMap());
        translator_ = IRefPtr<XLKYR::AlderTranslator>(new XLKYR::AlderTranslator(id_));
        translator_->DeviceData()->tree = tree_;
        translator_->DeviceData()->map = map_;
        XLKYR::AlderWaveformLogState& log = translator_->State().waveforms[0];
        log.header.words[2] = 96;
        log.current = 1;
        // 120000 samples: 1250 sample records in blocks of 31 behind a block header.
        uint32_t left = kChannels * kSamples;
        uint32_t r = 1;
        // j counts records from 0 and r is the key in the cache, which starts at 1. Every 32nd
        // record is a block header, so the 1,250 sample records come with 41 headers and fill keys
        // 1 to 1291.
        for (uint32_t j = 0; left > 0; ++j, ++r) {
            std::vector<uint16_t> w(125, 0);
            if (j % 32 == 0) {
                // A full block has 31 * 96 = 2,976 words, or 992 samples for each of the three
                // channels. After 40 such blocks 960 words are left, so the last header says 320,
                // and 40 * 992 + 320 is the full 40,000.
                const uint32_t block = std::min<uint32_t>(left, 31 * 96);
                w[10] = uint16_t(block / kChannels);
                // Only the first header describes the capture as a whole, with its time and
                // channel count. The later ones carry just the size of their block.
                if (j == 0) {
                    const std::vector<uint16_t> t = Time(0);
                    std::copy(t.begin(), t.end(), w.begin());
                    w[13] = kChannels;
                    w[14] = 0x0007;
                    w[16] = 64;
                    w[17] = 1;
                    w[28] = 1;
                }
            } else {
                const uint32_t take = std::min<uint32_t>(left, 96);
                for (uint32_t s = 0; s < take; ++s) {
                    w[s] = uint16_t(s + j);
                    // The sample words are also collected here without the headers, in the same
                    // order, so that the plain de-interleave works on identical data.
                    words_.push_back(w[s]);
                }
                left -= take;
            }
            log.cache[r] = w;
        }
    }
    // Unlike the upload devices, this one keeps a single translator for all passes, so only the
    // assembly from the filled cache is measured. The argument selects waveforms[0], the state
    // filled in the constructor.
    void Assemble() { translator_->AssembleWaveformCapture(0); }

    static constexpr uint32_t kChannels = 3;
    static constexpr uint32_t kSamples = 40000;
    std::vector<uint16_t> words_;

private:
    uint32_t id_;
    IRefPtr<TranslationTree> tree_;
    IRefPtr<TranslationMap> map_;
    IRefPtr<XLKYR::AlderTranslator> translator_;
};

void BM_CaptureAssembly(benchmark::State& state)
{
    TheSetup();
    CaptureDevice device;
    for (auto _ : state) {
        device.Assemble();
    }
    // The items are samples over all channels, 120,000 per pass, the same count that
    // PlainDeinterleave reports.
    state.SetItemsProcessed(int64_t(state.iterations()) * CaptureDevice::kChannels * CaptureDevice::kSamples);
}
BENCHMARK(BM_CaptureAssembly)->Unit(benchmark::kMillisecond);

void BM_PlainDeinterleave(benchmark::State& state)
{
    PlainDeinterleave<CaptureDevice>(state);
}
BENCHMARK(BM_PlainDeinterleave)->Unit(benchmark::kMillisecond);

// A Birch device whose data file 1 of 96 columns always holds new records: each cycle
// moves the end record on by one batch of ten.
class BirchDataLogDevice
{
public:
    static constexpr uint16_t kColumns = 96;

    BirchDataLogDevice() : id_(NextDevice())
    {
        auto* list = new ObjList();
        Module(*list, 0x8100000, 537, "1000u");
        tree_ = IRefPtr<TranslationTree>(new TranslationTree(list));
        map_ = IRefPtr<TranslationMap>(new TranslationMap());
        map_->transactionConfig = IRefPtr<TransactionConfig>(new TransactionConfig());
        std::vector<uint16_t> columns;
        for (uint16_t i = 0; i < kColumns; ++i) {
            auto* entry = new ModbusInfo();
            entry->KYRHandle = 0x0A000001 + i;
            // Column i has the address 401100 + i in the map and 1100 + i in the column list,
            // which is stored below as record 32700. Both come from one loop so that they stay in
            // the same order.
            entry->ModbusAddress = QOString(std::to_string(401100 + i).c_str());
            TranslationMapWriter(map_).Insert(entry->KYRHandle, entry);
            columns.push_back(uint16_t(1100 + i));
        }
        const auto stamp = simmeter::DateTime3(2024, 1, 1, 0, 0, 0);
        for (uint16_t file : {1, 2, 3, 9, 4, 8}) {
            meter_.Header(file).stamp = stamp;
            meter_.Publish(file);
        }
        simmeter::BirchFileHeader& h = meter_.Header(1);
        h.last = 2000;
        h.fileSize = 2000;
        // Three time words and 96 values make 99 words. Time returns four words, so only its first
        // three are taken for the records below.
        h.recordSize = 3 + kColumns;
        h.start = 1;
        meter_.SetRecord(1, 32700, columns);
        for (uint16_t r = 1; r <= 2000; ++r) {
            const std::vector<uint16_t> t = Time(r);
            std::vector<uint16_t> w(t.begin(), t.begin() + 3);
            for (uint16_t i = 0; i < kColumns; ++i) {
                w.push_back(uint16_t(r + i));
            }
            meter_.SetRecord(1, r, w);
        }
    }
    void Cycle()
    {
        simmeter::BirchFileHeader& h = meter_.Header(1);
        // The end record moves from 10 to 1990 in steps of ten and then returns to 10, and the
        // count follows it.
        h.end = h.end >= 1990 ? 10 : uint16_t(h.end + 10);
        h.count = h.end;
        // The stamp changes in the same cycle in which the end record returns to 10, and Publish
        // comes after both, so the two changes reach the meter together.
        if (h.end == 10) {
            h.stamp[2] = uint16_t(h.stamp[2] + 1);
        }
        meter_.Publish(1);
        IRefPtr<XLKYR::BirchTranslator> translator(new XLKYR::BirchTranslator(id_));
        translator->DeviceData()->tree = tree_;
        translator->DeviceData()->map = map_;
        // The published header has moved on, so the tick held in the translator's state is marked
        // as not set before the upload.
        translator->State().files[0].header.tickSet = false;
        Upload(*translator, 0x8100001, 14, meter_);
    }

    simmeter::BirchMeter meter_;

private:
    uint32_t id_;
    IRefPtr<TranslationTree> tree_;
    IRefPtr<TranslationMap> map_;
};

void BM_BirchDataLogRecordsThroughTheTranslator(benchmark::State& state)
{
    TheSetup();
    BirchDataLogDevice device;
    for (auto _ : state) {
        device.Cycle();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10);
}
BENCHMARK(BM_BirchDataLogRecordsThroughTheTranslator);

// The batch's ten record PDUs and the header answered by the bank and decoded alone.
void BM_BirchDataLogRecordsMeterAndPduOnly(benchmark::State& state)
{
    TheSetup();
    BirchDataLogDevice device;
    uint16_t record = 1;
    for (auto _ : state) {
        std::vector<simmeter::Bytes> requests = {{3, 0x1B, 0x57, 0, 20}};
        for (int i = 0; i < 10; ++i) {
            record = record >= 2000 ? 1 : uint16_t(record + 1);
            // The length, 3 + 96 = 99 words, is a constant that fits the low byte of the request.
            // With more than 252 columns it would not, and the braces would no longer compile.
            requests.push_back(
                {20, 7, 6, 0, 1, uint8_t(record >> 8), uint8_t(record), 0, 3 + BirchDataLogDevice::kColumns});
        }
        AnswerAndDecode(device.meter_, requests);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10);
}
BENCHMARK(BM_BirchDataLogRecordsMeterAndPduOnly);

// A ten-channel file-8 capture of 4096 samples per channel in the record cache.
class BirchCaptureDevice
{
public:
    static constexpr uint32_t kChannels = 10;
    static constexpr uint32_t kSamples = 4096;

    BirchCaptureDevice() : id_(NextDevice())
    {
        auto* list = new ObjList();
        // Eleven modules are created for ten channels. The mask 0x07BF set below has ten of its
        // lowest eleven bits set, all but bit 6.
        for (uint32_t m = 0; m <= 10; ++m) {
            Module(*list, 0x8500000 + 0x100 * m, 536, "4u");
        }
        tree_ = IRefPtr<TranslationTree>(new TranslationTree(list));
        map_ = IRefPtr<TranslationMap>(new TranslationMap());
        translator_ = IRefPtr<XLKYR::BirchTranslator>(new XLKYR::BirchTranslator(id_));
        translator_->DeviceData()->tree = tree_;
        translator_->DeviceData()->map = map_;
        XLKYR::BirchWaveformRecord& record = translator_->State().waveform;
        record.header.words[0] = 1;
        record.header.words[1] = 32000;
        record.header.words[4] = 96;
        record.startRecord = 1;
        std::vector<uint16_t> head(125, 0);
        const std::vector<uint16_t> t = Time(0);
        std::copy(t.begin(), t.end(), head.begin());
        // The channels do not divide a block evenly: 2,976 words are 297.6 samples each, so the
        // division gives 297 and the 1 rounds it up to 298. A set of ten samples can therefore run
        // on from one block into the next.
        head[10] = 31 * 96 / kChannels + 1;
        head[12] = 64;
        head[13] = kChannels;
        head[14] = 0x07BF;
        head[16] = kSamples / 64;
        head[17] = 1;
        head[28] = 1;
        record.cache[1] = head;
        uint32_t left = kChannels * kSamples;
        // Record 1 is the head, so j starts at 1 and its record goes to key 1 + j.
        uint32_t j = 1;
        for (; left > 0; ++j) {
            std::vector<uint16_t> w(125, 0);
            // Every 32nd record stands in a block header's place and stays all zero; no samples
            // are taken from the stream for it.
            if (j % 32 != 0) {
                // 40,960 words fill 426 records of 96, and the 427th takes the remaining 64.
                const uint32_t take = std::min<uint32_t>(left, 96);
                for (uint32_t s = 0; s < take; ++s) {
                    w[s] = uint16_t(s + j);
                    words_.push_back(w[s]);
                }
                left -= take;
            }
            record.cache[1 + j] = w;
        }
        // With 427 sample records and 13 zero records the loop ends at j = 441. That is also the
        // highest key in the cache and the number of records including the head.
        record.span = uint16_t(j);
    }
    void Assemble() { translator_->AssembleWaveformCapture(); }

    std::vector<uint16_t> words_;

private:
    uint32_t id_;
    IRefPtr<TranslationTree> tree_;
    IRefPtr<TranslationMap> map_;
    IRefPtr<XLKYR::BirchTranslator> translator_;
};

void BM_BirchCaptureAssembly(benchmark::State& state)
{
    TheSetup();
    BirchCaptureDevice device;
    for (auto _ : state) {
        device.Assemble();
    }
    // 40,960 samples per pass, matching what PlainDeinterleave counts for this device.
    state.SetItemsProcessed(int64_t(state.iterations()) * BirchCaptureDevice::kChannels * BirchCaptureDevice::kSamples);
}
BENCHMARK(BM_BirchCaptureAssembly)->Unit(benchmark::kMillisecond);

void BM_BirchPlainDeinterleave(benchmark::State& state)
{
    PlainDeinterleave<BirchCaptureDevice>(state);
}
BENCHMARK(BM_BirchPlainDeinterleave)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
