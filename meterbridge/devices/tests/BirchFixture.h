// A Birch (or CedarX) translator over the Birch layout of the simulated meter (see
// CorvexFixture), with the helpers the Birch tests share.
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

class BirchFixture : public corvex_testing::CorvexFixture<XLKYR::BirchTranslator, simmeter::BirchMeter>
{
protected:
    BirchFixture() : CorvexFixture(NextDeviceId(), testing::ManualClock::kDefaultStartUtc) {}

    void AddRegister(uint32_t handle, uint32_t parent, uint32_t classId = 30)
    {
        list_->Insert(handle, new RegisterObj(handle, classId, parent, "Register"));
    }
    // The events the log buffer holds for the device, oldest first.
    std::vector<Event> Events() { return EventsOf(T().ProtocolName()); }
    XLKYR::BirchTranslator* Make() override
    {
        return cedar_ ? new XLKYR::CedarXTranslator(deviceId_) : new XLKYR::BirchTranslator(deviceId_);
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
};

} // namespace birch_testing
