#include "meterbridge/devices/SaveThread.h"

namespace devices_detail
{

BatchSaveThread::BatchSaveThread()
    : wake_(new Win32::Event(Win32::Event::AutoReset)), stop_(new Win32::Event(Win32::Event::ManualReset))
{
    InitializeCriticalSection(&lock_);
}

BatchSaveThread::~BatchSaveThread()
{
    DeleteCriticalSection(&lock_);
}

bool BatchSaveThread::StopAndJoin(const char* what)
{
    stop_->Set();
    if (Wait(kStopBoundMs)) {
        return true;
    }
    std::fprintf(stderr, "The %s save thread did not end within %u ms\n", what, unsigned(kStopBoundMs));
    return false;
}

DWORD BatchSaveThread::Main()
{
    for (;;) {
        try {
            DWORD index = 0;
            Win32::SyncVector::WaitAny(&index, kWakeWaitMs, wake_.Get(), stop_.Get(), nullptr);
            // The gathering wait also ends at the stop, which saves what is queued.
            const bool stopping = index == 1 || stop_->Wait(kGatherMs);
            Pass();
            if (stopping) {
                return 0;
            }
        } catch (...) {
            // A failed pass must not end the saves: what it left is written when its
            // owner is queued again.
            if (stop_->Wait(0)) {
                return 0;
            }
        }
    }
}

} // namespace devices_detail
