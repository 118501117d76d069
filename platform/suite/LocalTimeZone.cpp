/*
 * Serves the machine's Windows time zone as a clock definition, read once at construction and then
 * answered from two fields, which stay zero if the read fails.
 */
#include "suite/LocalTimeZone.h"

#include <windows.h>

#include "Components.h"

namespace Suite
{

namespace
{

class LocalTimeZone : public ComPlatform::Object<IClockDefinition>
{
public:
    LocalTimeZone()
    {
        TIME_ZONE_INFORMATION info{};
        if (GetTimeZoneInformation(&info) != TIME_ZONE_ID_INVALID) {
            bias_ = info.Bias;
            // A zero month in StandardDate means the zone has no daylight saving, so its bias is
            // reported as zero.
            daylightBias_ = info.StandardDate.wMonth != 0 ? info.DaylightBias : 0;
        }
    }
    LONG GetBias() override { return bias_; }
    LONG GetDaylightStart() override { return 0; }
    LONG GetDaylightBias() override { return daylightBias_; }
    LONG GetDaylightEnd() override { return 0; }
    LONG GetReserved() override { return 0; }
    LONG GetZoneNumber() override { return 0; }

private:
    LONG bias_ = 0;
    LONG daylightBias_ = 0;
};

} // namespace

ComPlatform::ClassFactory LocalTimeZoneFactory()
{
    return ComPlatform::FactoryOf<LocalTimeZone>();
}

} // namespace Suite
