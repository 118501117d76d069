/*
 * Turns counts of new records into a smoothed number of seconds per record. Update feeds the
 * shared state, the estimate and the time of the last new records. Get reads that state and
 * lengthens the result for a silent log; GetUpper and GetLower build on Get. The getters store
 * nothing, so their lengthening ends with the silence.
 */
#include "RateEstimate.h"

#include <cmath>
#include <sstream>

// Rounds half up, so 12.36 gives 124. Negative times and NaN fail the test below and give 0.
uint32_t RecordRateEstimate::Tenths(double seconds)
{
    const double tenths = std::floor(seconds * 10.0 + 0.5);
    if (!(tenths >= 0.0)) {
        return 0;
    }
    return uint32_t(uint64_t(std::fmod(tenths, 4294967296.0)));
}

bool RecordRateEstimate::Update(uint32_t records, double now, double averageUpdateInterval, Observation* observation)
{
    if (estimate_ < kUnavailable) {
        estimate_ = kUnavailable;
    }
    const uint32_t t = Tenths(now);
    const uint32_t t0 = lastNewRecords_;
    if (records != 0) {
        lastNewRecords_ = t;
    }
    // The first records merely set the starting time; a rate needs two observations.
    if (t0 == 0) {
        return false;
    }
    // Unsigned subtraction keeps the distance right when the tenths wrapped in between.
    const double interval = double(uint32_t(t - t0)) / 10.0;
    const double old = estimate_;
    if (records == 0 && interval <= old) {
        return false;
    }
    const double maxDeviation = averageUpdateInterval >= 10.0 ? averageUpdateInterval : 10.0;
    const double effective = records > 1 ? interval / records : interval;
    double next;
    // With an old estimate of 20 and a limit of 10, 2 records in 30 s mean 15 each and are
    // smoothed to (80 + 30) / 6, about 18.3; 2 records in 100 s mean 50 each and replace the
    // estimate.
    if (std::fabs(effective - old) > maxDeviation || old < 0.0) {
        if (records == 0) {
            estimate_ = kUnavailable;
            return false;
        }
        next = effective;
    } else {
        // In double: a long silence or a large count must not overflow.
        next = (4.0 * old + interval) / (double(records) + 4.0);
    }
    estimate_ = float(next);
    if (records == 0) {
        return false;
    }
    if (observation != nullptr) {
        *observation = {records, interval, effective, maxDeviation, old, double(estimate_)};
    }
    return true;
}

double RecordRateEstimate::SecondsSinceNewRecords(double now) const
{
    return now - lastNewRecords_ / 10.0;
}

double RecordRateEstimate::Get(double now, double timeSincePollSent) const
{
    const double estimate = estimate_;
    if (estimate < 0.0) {
        return estimate;
    }
    const double silent = SecondsSinceNewRecords(now);
    // Estimate 20, silent for 50 s, poll sent 10 s ago: 40 s of silence came before the poll, so
    // the result is 20 + 10 = 30.
    if (silent > estimate) {
        const double beforePoll = silent - timeSincePollSent;
        if (beforePoll > estimate) {
            return estimate + 0.25 * beforePoll;
        }
    }
    return estimate;
}

double RecordRateEstimate::GetUpper(double now, double timeSincePollSent) const
{
    const double estimate = Get(now, timeSincePollSent);
    if (estimate < -1.0) {
        return 0.0;
    }
    if (estimate < 0.0) {
        return -1.0;
    }
    // Ten seconds of grace: estimate 20 after 12 s of silence leaves 18.
    const double due = estimate + 10.0 - SecondsSinceNewRecords(now);
    return due < 0.0 ? 0.0 : due;
}

uint32_t RecordRateEstimate::GetLower(double now, double timeSincePollSent) const
{
    const double estimate = Get(now, timeSincePollSent);
    if (!(estimate > 0.0)) {
        return 0;
    }
    // The same grace is taken off here: 55 s of silence at an estimate of 20 gives 45 / 20, so 2
    // whole records.
    const double t = (SecondsSinceNewRecords(now) - 10.0) / estimate;
    if (!(t >= 0.0)) {
        return 0;
    }
    return t >= 4294967295.0 ? 4294967295u : uint32_t(t);
}

std::string FormatRateObservation(const std::string& completeHandle, const RecordRateEstimate::Observation& o)
{
    std::ostringstream out;
    out << completeHandle << " record generation:\n";
    out << " rate: ";
    if (o.newEstimate > 0.0) {
        out << 1.0 / o.newEstimate;
    } else {
        out << (o.newEstimate < 0.0 ? 1 : 0);
    }
    out << "\t new records: " << o.records << "\n";
    out << " current interval: " << o.interval << "\t effective interval: " << o.effective
        << "\t max deviation: " << o.maxDeviation << "\n";
    out << " old estimate: ";
    if (o.oldEstimate < 0.0) {
        out << "unavailable";
    } else {
        out << o.oldEstimate;
    }
    out << "\t new estimate: ";
    if (o.newEstimate < 0.0) {
        out << "unavailable";
    } else {
        out << o.newEstimate;
    }
    return out.str();
}
