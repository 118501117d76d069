// How often a log makes records: the mean seconds between two records, learnt from
// the new-record counts of its position results, smoothed, restarted when the log
// changes its pace and aged while no records come. The owner (a log register input)
// holds its field lock around every call; times are of the seconds clock.
#pragma once

#include <cstdint>
#include <string>

class RecordRateEstimate
{
public:
    // -2.0 never updated, -1.0 unavailable, else seconds per record.
    static constexpr float kNeverUpdated = -2.0f;
    static constexpr float kUnavailable = -1.0f;

    // The figures of an update that saw new records, for the watch lines.
    struct Observation
    {
        uint32_t records = 0;
        double interval = 0.0; // seconds since the earlier new records
        double effective = 0.0; // seconds per record of this observation
        double maxDeviation = 0.0;
        double oldEstimate = 0.0;
        double newEstimate = 0.0;
    };

    // n new records seen at now; averageUpdateInterval is the node's (seconds, -1.0
    // unknown). True, with the figures, when n is not 0 and the estimate was worked
    // out from an earlier observation.
    bool Update(uint32_t records, double now, double averageUpdateInterval, Observation* observation = nullptr);

    double SecondsSinceNewRecords(double now) const;
    // The estimate, lengthened while the log is silent for longer than it and had
    // been so already when the node's polling request was last sent or answered.
    double Get(double now, double timeSincePollSent) const;
    // Seconds until the next record is due: 0.0 never updated, -1.0 unavailable.
    double GetUpper(double now, double timeSincePollSent) const;
    // Records that should have appeared since the last new ones.
    uint32_t GetLower(double now, double timeSincePollSent) const;

    float Estimate() const { return estimate_; }
    uint32_t LastNewRecordsTenths() const { return lastNewRecords_; }

    // The clock in tenths of a second, rounded, kept in 32 bits.
    static uint32_t Tenths(double seconds);

private:
    float estimate_ = kNeverUpdated;
    uint32_t lastNewRecords_ = 0; // tenths; 0 none yet
};

// The watch lines of an update with new records, after the input's complete handle.
std::string FormatRateObservation(const std::string& completeHandle, const RecordRateEstimate::Observation& o);
