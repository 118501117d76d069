// A translator of one Corvex family over a simulated meter: one new device per test,
// its tree and map made by the test, the manual clock for ticks and wall time, and
// sub-transactions run PDU by PDU against the meter and handed back to the translator.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CorvexMeter.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/devices/BufRecorder.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/xl/ModbusTranslator.h"
#include "testing/ManualClock.h"
#include "tools/utils/MemoryBlob.h"

namespace corvex_testing
{

// The exception code of an answer, or -1 when it is none.
inline int64_t ExceptionCode(PICType* value)
{
    auto* exception = dynamic_cast<ExceptionType*>(value);
    if (exception == nullptr) {
        return -1;
    }
    return static_cast<int64_t>(exception->Code()->AsDouble());
}

inline double Number(PICType* value)
{
    auto* number = dynamic_cast<NumericType*>(value);
    return number == nullptr ? -1.0 : number->AsDouble();
}

template <class Translator, class Meter>
class CorvexFixture : public ::testing::Test
{
protected:
    CorvexFixture(uint32_t deviceId, ULONGLONG startUtc)
        : clock_(std::make_unique<testing::ManualClock>(testing::ManualClock::kDefaultStartTick, startUtc)),
          deviceId_(deviceId)
    {
        list_ = new ObjList();
        tree_ = IRefPtr<TranslationTree>(new TranslationTree(list_));
        map_ = IRefPtr<TranslationMap>(new TranslationMap());
        map_->transactionConfig = IRefPtr<TransactionConfig>(new TransactionConfig());
    }
    ~CorvexFixture() override
    {
        translator_ = IRefPtr<Translator>();
        clock_.reset();
    }

    // A data-log module (class 537) with its log register (module + 1) as output, its
    // depth as first setup (module + 2) and inputs of class 23.
    void AddDataLog(uint32_t module, uint32_t inputs, const char* depth = "100u")
    {
        auto* object = new ModuleObj(module, 537, 0, "Data Recorder");
        object->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
        for (uint32_t i = 0; i < inputs; ++i) {
            object->inputs->emplace_back(0x0A000001 + i);
        }
        object->inputClasses = std::make_unique<InputClassesList>();
        object->inputClasses->Append({0, inputs, 1, 23});
        object->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{module + 2});
        object->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{module + 1});
        list_->Insert(module, object);
        list_->Insert(module + 1, new RegisterObj(module + 1, 30, module, "Data Log"));
        auto* reg = new BoundedObj(module + 2, 24, module, " Depth");
        reg->SetValueText(new QOString(depth));
        list_->Insert(module + 2, reg);
    }
    // The device's event log 0x1000 under its module with a depth register.
    void AddEventLog(const char* depth = "500u")
    {
        constexpr uint32_t kModule = 0x0F40000;
        auto* module = new ModuleObj(kModule, 540, 0, "Event Recorder");
        module->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{kModule + 2});
        list_->Insert(kModule, module);
        list_->Insert(0x1000, new RegisterObj(0x1000, 31, kModule, "Events"));
        auto* reg = new BoundedObj(kModule + 2, 24, kModule, " Depth");
        reg->SetValueText(new QOString(depth));
        list_->Insert(kModule + 2, reg);
    }
    void MapEntry(uint32_t handle, const char* address, uint32_t format = 0, uint16_t count = 1, uint32_t mask = 0xFFFF)
    {
        auto* entry = new ModbusInfo();
        entry->KYRHandle = handle;
        entry->ModbusAddress = address;
        entry->Format = format;
        entry->NumberOfRegisters = count;
        entry->Mask = mask;
        TranslationMapWriter(map_).Insert(handle, entry);
    }

    struct Event
    {
        uint32_t priority;
        uint32_t type;
        double cause;
        std::string value;
        double alarm;
        std::string text;
        double time;
    };
    // The events the log buffer holds for the device under the protocol, oldest first.
    std::vector<Event> EventsOf(const QOString& protocol)
    {
        LogBuffer* buffer = LogBuffer::Instance();
        buffer->LockTable();
        IRefPtr<XLKYR::BufRecorder> recorder = buffer->FindRecorder(protocol, deviceId_, 0x1000, tree_);
        buffer->UnlockTable();
        std::vector<std::pair<uint32_t, Event>> found;
        if (recorder) {
            for (const XLKYR::BufRecorder::LogRecord& slot : recorder->ring) {
                auto* event = dynamic_cast<EventType*>(slot.value);
                if (slot.used == 0 || event == nullptr) {
                    continue;
                }
                QOString value;
                QOString text;
                event->Fourth()->ToString(value, 0, 6, true);
                event->Sixth()->ToString(text, 0, 6, true);
                found.push_back({slot.position,
                                 {uint32_t(event->First()->AsDouble()), uint32_t(event->Second()->AsDouble()),
                                  Number(event->Third()), std::string(value.View()), Number(event->Fifth()),
                                  std::string(text.View()), slot.time}});
            }
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Event> events;
        for (auto& item : found) {
            events.push_back(item.second);
        }
        return events;
    }

    // A new translator object of the device (one per host transaction); the previous
    // one ends first.
    Translator& Next()
    {
        translator_ = IRefPtr<Translator>();
        translator_ = IRefPtr<Translator>(Make());
        DeviceTranslationData* data = translator_->DeviceData();
        data->tree = tree_;
        data->map = map_;
        origin_ = IRefPtr<XL::Transaction>(new XL::Transaction());
        return *translator_;
    }
    Translator& T() { return translator_ ? *translator_ : Next(); }
    virtual Translator* Make() { return new Translator(deviceId_); }

    IRefPtr<XL::Transaction> NewSub()
    {
        IRefPtr<XL::Transaction> sub;
        T().CreateSubTransaction(sub, origin_);
        return sub;
    }
    XLKYR::ModbusTransaction& Modbus(const IRefPtr<XL::Transaction>& sub)
    {
        return XLKYR::ModbusTranslator::RequireModbusTransaction(sub);
    }

    // Sends every PDU of the sub-transaction to the meter and hands the replies back.
    void Run(const IRefPtr<XL::Transaction>& sub)
    {
        Exchange(sub);
        // The family's handling only: the setup-file stamp of configuration writes
        // needs the network directory.
        for (uint32_t i = 0; i < sub->RequestCount(); ++i) {
            if (sub->GetResponse(i) != nullptr) {
                T().HandleSubResponse(sub->GetRequest(i), sub->GetResponse(i));
            }
        }
    }
    // Only the PDU exchange: the responses stay in the sub-transaction.
    void Exchange(const IRefPtr<XL::Transaction>& sub)
    {
        XLKYR::ModbusTransaction& modbus = Modbus(sub);
        for (uint32_t i = 0; i < modbus.PacketCount(); ++i) {
            uint8_t* packet = nullptr;
            uint32_t length = 0;
            ASSERT_TRUE(modbus.BuildPacket(i, packet, length));
            const simmeter::Bytes request(packet, packet + length);
            delete[] packet;
            const simmeter::Bytes reply = meter_.Answer(request);
            modbus.DecodeResponse(i, reply.empty() ? XL::ResponseTimeout : XL::ResponseOkay,
                                  reply.empty() ? nullptr : reply.data(), uint32_t(reply.size()));
        }
    }

    // One read of the handle in a fresh sub-transaction, run against the meter.
    bool ReadPass(uint32_t handle, uint32_t method)
    {
        IRefPtr<XL::Transaction> sub = NewSub();
        const bool done = T().TranslateRead(handle, method, Void(), origin_, sub);
        Run(sub);
        return done;
    }
    PICType* Invoke(uint32_t handle, uint32_t method) { return T().TranslateInvocation(handle, method, Void()); }
    PICType* Void() { return new (&blob_) VoidType(&blob_); }

    std::vector<simmeter::PduRecord> TakeRequests()
    {
        std::vector<simmeter::PduRecord> seen;
        seen.swap(meter_.requests);
        return seen;
    }

    std::unique_ptr<testing::ManualClock> clock_;
    uint32_t deviceId_;
    ObjList* list_;
    IRefPtr<TranslationTree> tree_;
    IRefPtr<TranslationMap> map_;
    IRefPtr<Translator> translator_;
    IRefPtr<XL::Transaction> origin_;
    Meter meter_;
    RegisteredMemoryBlob blob_{65536};
};

} // namespace corvex_testing
