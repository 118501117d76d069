// POSIX side of events opened by name: the state lives in a small file of the user's
// private runtime directory, mapped shared, so the user's processes see one event.
// A process that has the event open holds a shared lock on its file; a file that nobody
// holds is an event that no longer exists. Sees no Windows declaration.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Win32Platform::Posix
{

struct SharedEventState
{
    std::atomic<uint32_t> manual;
    std::atomic<uint32_t> signalled;
    // Bumped by every change; the processes' watchers wait on it.
    std::atomic<uint32_t> sequence;
};

class SharedEvent
{
public:
    enum class Outcome
    {
        Created,
        Opened,
        NotFound,
        BadName,
        Failed
    };

    // With create, makes the event when nobody holds it (manual and initial then apply).
    static Outcome Open(const std::string& name, bool create, bool manual, bool initial,
                        std::unique_ptr<SharedEvent>& event);
    ~SharedEvent();
    SharedEvent(const SharedEvent&) = delete;
    SharedEvent& operator=(const SharedEvent&) = delete;

    SharedEventState& State() const { return *state_; }
    // Bumps the sequence and wakes every process's watcher.
    void Changed();
    // Returns when the sequence differs from seen, on a wake, or after timeoutMs.
    void WaitForChange(uint32_t seen, int timeoutMs);
    // This process no longer holds the name; the mapping stays usable.
    void LetGo();

private:
    SharedEvent(int fd, SharedEventState* state) : fd_(fd), state_(state) {}

    int fd_;
    SharedEventState* state_;
};

// "<runtime dir>/qel-events" (or /tmp/qel-events-<uid>), made private to the user.
int EventDirectory(std::string& dir);

} // namespace Win32Platform::Posix
