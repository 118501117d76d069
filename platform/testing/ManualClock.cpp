#include "testing/ManualClock.h"

#include "win32/platform_clock.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace testing
{

class ManualClock::Time : public Win32Platform::Clock
{
public:
    Time(ULONGLONG tick, ULONGLONG utc) : tick_(tick), utc_(utc) {}
    ULONGLONG Tick() override { return tick_.load(std::memory_order_acquire); }
    ULONGLONG UtcFileTime() override { return utc_.load(std::memory_order_acquire); }
    bool RunsInRealTime() const override { return false; }

    void Advance(ULONGLONG milliseconds)
    {
        tick_.fetch_add(milliseconds, std::memory_order_acq_rel);
        utc_.fetch_add(milliseconds * 10000, std::memory_order_acq_rel);
    }

private:
    std::atomic<ULONGLONG> tick_;
    std::atomic<ULONGLONG> utc_;
};

namespace
{

// Tick readers do not lock: one that fetched the clock just before it was replaced may
// still call it, so replaced clocks are kept (a few bytes per test) instead of freed.
struct Retired
{
    std::mutex lock;
    std::vector<Win32Platform::Clock*> clocks;
};

Retired& TheRetired()
{
    static Retired* retired = new Retired;
    return *retired;
}

} // namespace

ManualClock::ManualClock(ULONGLONG startTick, ULONGLONG startUtc)
    : time_(new Time(startTick, startUtc)), previous_(Win32Platform::InstallClock(time_))
{
}

ManualClock::~ManualClock()
{
    Win32Platform::InstallClock(previous_);
    Retired& retired = TheRetired();
    std::lock_guard<std::mutex> lk(retired.lock);
    retired.clocks.push_back(time_);
}

void ManualClock::Advance(ULONGLONG milliseconds)
{
    time_->Advance(milliseconds);
    Win32Platform::ClockAdvanced();
}

ULONGLONG ManualClock::Tick() const
{
    return time_->Tick();
}

ULONGLONG ManualClock::UtcFileTime() const
{
    return time_->UtcFileTime();
}

} // namespace testing
