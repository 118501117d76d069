// An Alder translator over a simulated meter (see CorvexFixture), with the helpers the
// Alder tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CorvexFixture.h"
#include "CorvexMeter.h"
#include "meterbridge/devices/AlderTranslator.h"

namespace alder_testing
{

using corvex_testing::ExceptionCode;
using corvex_testing::Number;

inline uint32_t NextDeviceId()
{
    static uint32_t next = 4100;
    return next++;
}

class AlderFixture : public corvex_testing::CorvexFixture<XLKYR::AlderTranslator, simmeter::CorvexMeter>
{
protected:
    explicit AlderFixture(ULONGLONG startUtc = testing::ManualClock::kDefaultStartUtc)
        : CorvexFixture(NextDeviceId(), startUtc)
    {
    }

    void AddRegister(uint32_t handle, uint32_t classId = 23, const char* value = "0")
    {
        list_->Insert(handle, new RegisterObj(handle, classId, 0, "Register", value));
    }
    // The events the log buffer holds for the device, oldest first.
    std::vector<Event> Events() { return EventsOf("Alder"); }
};

// The four words of a "DATETIME4" time.
inline std::vector<uint16_t> DateTime4(int year, int month, int day, int hour, int minute, int second, int ms = 0)
{
    return {uint16_t(month << 8 | day), uint16_t((year - 1900) << 8 | hour), uint16_t(minute << 8 | second),
            uint16_t(ms)};
}

inline simmeter::PduRecord Read(uint32_t address, uint16_t count)
{
    return {3, address, count, 0, 0};
}
inline simmeter::PduRecord FileRead(uint16_t file, uint16_t record, uint16_t count)
{
    return {20, 0, count, file, record};
}

} // namespace alder_testing

namespace simmeter
{
inline void PrintTo(const PduRecord& r, std::ostream* os)
{
    *os << "{fn " << int(r.function) << " @" << r.address << " n" << r.count << " file " << r.file << " rec "
        << r.record << "}";
}
} // namespace simmeter
