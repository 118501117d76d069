// A Birch (or CedarX) translator over the Birch layout of the simulated meter: one new
// device per test, its tree and map made by the test, the manual clock, and
// sub-transactions run PDU by PDU against the meter.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AlderFixture.h"
#include "BirchMeter.h"
#include "meterbridge/devices/BirchTranslator.h"

namespace birch_testing
{

using alder_testing::ExceptionCode;
using alder_testing::FileRead;
using alder_testing::Number;
using alder_testing::Read;

inline uint32_t NextDeviceId()
{
    static uint32_t next = 5200;
    return next++;
}

class BirchFixture : public ::testing::Test
{
protected:
    BirchFixture()
        : clock_(std::make_unique<testing::ManualClock>(testing::ManualClock::kDefaultStartTick,
                                                        testing::ManualClock::kDefaultStartUtc)),
          deviceId_(NextDeviceId())
    {
        list_ = new ObjList();
        tree_ = IRefPtr<TranslationTree>(new TranslationTree(list_));
        map_ = IRefPtr<TranslationMap>(new TranslationMap());
        map_->transactionConfig = IRefPtr<TransactionConfig>(new TransactionConfig());
    }
    ~BirchFixture() override
    {
        translator_ = IRefPtr<XLKYR::BirchTranslator>();
        clock_.reset();
    }

    void AddEventLog()
    {
        constexpr uint32_t kModule = 0x0F40000;
        auto* module = new ModuleObj(kModule, 540, 0, "Event Recorder");
        module->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{kModule + 2});
        list_->Insert(kModule, module);
        list_->Insert(0x1000, new RegisterObj(0x1000, 31, kModule, "Events"));
        auto* reg = new BoundedObj(kModule + 2, 24, kModule, " Depth");
        reg->SetValueText(new QOString("500u"));
        list_->Insert(kModule + 2, reg);
    }
    // A data-log module (class 537) with its log register (module + 1) as output.
    void AddDataLog(uint32_t module, uint32_t inputs)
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
        reg->SetValueText(new QOString("100u"));
        list_->Insert(module + 2, reg);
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
    void AddRegister(uint32_t handle, uint32_t parent, uint32_t classId = 30)
    {
        list_->Insert(handle, new RegisterObj(handle, classId, parent, "Register"));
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
    // The events the log buffer holds for the device, oldest first.
    std::vector<Event> Events()
    {
        LogBuffer* buffer = LogBuffer::Instance();
        buffer->LockTable();
        IRefPtr<XLKYR::BufRecorder> recorder = buffer->FindRecorder(T().ProtocolName(), deviceId_, 0x1000, tree_);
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

    XLKYR::BirchTranslator& Next()
    {
        translator_ = IRefPtr<XLKYR::BirchTranslator>();
        translator_ = cedar_ ? IRefPtr<XLKYR::BirchTranslator>(new XLKYR::CedarXTranslator(deviceId_))
                             : IRefPtr<XLKYR::BirchTranslator>(new XLKYR::BirchTranslator(deviceId_));
        DeviceTranslationData* data = translator_->DeviceData();
        data->tree = tree_;
        data->map = map_;
        origin_ = IRefPtr<XL::Transaction>(new XL::Transaction());
        return *translator_;
    }
    XLKYR::BirchTranslator& T() { return translator_ ? *translator_ : Next(); }

    IRefPtr<XL::Transaction> NewSub()
    {
        IRefPtr<XL::Transaction> sub;
        T().CreateSubTransaction(sub, origin_);
        return sub;
    }
    void Run(const IRefPtr<XL::Transaction>& sub)
    {
        XLKYR::ModbusTransaction& modbus = XLKYR::ModbusTranslator::RequireModbusTransaction(sub);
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
        for (uint32_t i = 0; i < sub->RequestCount(); ++i) {
            if (sub->GetResponse(i) != nullptr) {
                T().HandleSubResponse(sub->GetRequest(i), sub->GetResponse(i));
            }
        }
    }
    bool ReadPass(uint32_t handle, uint32_t method)
    {
        IRefPtr<XL::Transaction> sub = NewSub();
        const bool done = T().TranslateRead(handle, method, Void(), origin_, sub);
        Run(sub);
        return done;
    }
    // Passes until the read is done, at most limit of them; the count of passes.
    uint32_t ReadAll(uint32_t handle, uint32_t method, uint32_t limit = 20)
    {
        for (uint32_t i = 1; i <= limit; ++i) {
            try {
                if (ReadPass(handle, method)) {
                    return i;
                }
            } catch (const QOXmsg& error) {
                if (reportErrors_) {
                    ADD_FAILURE() << "pass " << i << ": " << error.Text();
                }
                throw;
            }
        }
        ADD_FAILURE() << "read not done after " << limit << " passes";
        return limit;
    }
    PICType* Invoke(uint32_t handle, uint32_t method) { return T().TranslateInvocation(handle, method, Void()); }
    PICType* Void() { return new (&blob_) VoidType(&blob_); }
    std::vector<simmeter::PduRecord> TakeRequests()
    {
        std::vector<simmeter::PduRecord> seen;
        seen.swap(meter_.requests);
        return seen;
    }
    // Publishes empty headers of every file the header refresh reads.
    void PublishHeaders()
    {
        for (uint16_t file : {1, 2, 3, 9, 4, 8}) {
            meter_.Header(file).stamp = simmeter::DateTime3(2024, 1, 2, 3, 4, 5);
            meter_.Publish(file);
        }
        meter_.Header(5).recordSize = 11;
        meter_.Publish(5);
    }

    bool cedar_ = false;
    // ReadAll reports a QOXmsg as a failure unless the test expects it.
    bool reportErrors_ = true;
    std::unique_ptr<testing::ManualClock> clock_;
    uint32_t deviceId_;
    ObjList* list_;
    IRefPtr<TranslationTree> tree_;
    IRefPtr<TranslationMap> map_;
    IRefPtr<XLKYR::BirchTranslator> translator_;
    IRefPtr<XL::Transaction> origin_;
    simmeter::BirchMeter meter_;
    RegisteredMemoryBlob blob_{65536};
};

} // namespace birch_testing
