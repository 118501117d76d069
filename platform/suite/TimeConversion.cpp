/*
 * Packs six clock numbers into a COM object that callers can pass around.
 * TimeConversion::DefineClock builds a ClockDefinition, whose const fields cannot change after
 * construction and need no lock. Its getters return the numbers exactly as given, with no range
 * check or conversion.
 */
#include "suite/TimeConversion.h"

#include "Components.h"

namespace Suite
{

namespace
{

class ClockDefinition : public ComPlatform::Object<IClockDefinition>
{
public:
    // The order matches DefineClock, with daylightBias between start and end. All six are LONG, so
    // the compiler does not notice two swapped arguments.
    ClockDefinition(LONG bias, LONG start, LONG daylightBias, LONG end, LONG reserved, LONG zone)
        : bias_(bias), start_(start), daylightBias_(daylightBias), end_(end), reserved_(reserved), zone_(zone)
    {
    }
    LONG GetBias() override { return bias_; }
    LONG GetDaylightStart() override { return start_; }
    LONG GetDaylightBias() override { return daylightBias_; }
    LONG GetDaylightEnd() override { return end_; }
    LONG GetReserved() override { return reserved_; }
    LONG GetZoneNumber() override { return zone_; }

private:
    const LONG bias_;
    const LONG start_;
    const LONG daylightBias_;
    const LONG end_;
    const LONG reserved_;
    const LONG zone_;
};

class TimeConversion : public ComPlatform::Object<ITimeConversion>
{
public:
    IClockDefinitionPtr DefineClock(LONG bias, LONG daylightStart, LONG daylightBias, LONG daylightEnd, LONG reserved,
                                    LONG zoneNumber) override
    {
        // Each call makes a new object, even for equal numbers.
        return IClockDefinitionPtr(
            new ClockDefinition(bias, daylightStart, daylightBias, daylightEnd, reserved, zoneNumber));
    }
};

} // namespace

ComPlatform::ClassFactory TimeConversionFactory()
{
    return ComPlatform::FactoryOf<TimeConversion>();
}

} // namespace Suite
