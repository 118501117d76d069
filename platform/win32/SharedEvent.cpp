/*
 * Keeps a named event in a small file that cooperating processes map shared, and uses the file's
 * flock to tell whether the event still exists. Opening runs under a directory-wide lock: it tests
 * for other holders, clears the state of an unheld file, then keeps a shared lock until the event
 * is let go. Writers change the mapped state first and then bump its sequence, on which watchers
 * sleep through a futex.
 */
#include "SharedEvent.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "PosixIo.h"

namespace Win32Platform::Posix
{

namespace
{

constexpr size_t kMaxPlainName = 100;

// An accepted name holds no slash and so stays one path component; "a|b" fails on the '|' and is
// stored under its digest instead.
bool PlainName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxPlainName) {
        return false;
    }
    for (char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// Serialises the opening processes so that "does anybody hold it" and taking the hold
// happen as one step.
class DirectoryGuard
{
public:
    explicit DirectoryGuard(const std::string& dir)
        : fd_(::open((dir + "/.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
            }
        }
    }
    ~DirectoryGuard()
    {
        if (fd_ >= 0) {
            ::close(fd_); // lets go of the lock
        }
    }
    DirectoryGuard(const DirectoryGuard&) = delete;
    DirectoryGuard& operator=(const DirectoryGuard&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_;
};

// The operations passed here carry no private flag, so a wake reaches sleepers in other processes
// that map the same file.
long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout)
{
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

} // namespace

int EventDirectory(std::string& dir)
{
    return PrivateDirectory("qel-events", dir);
}

SharedEvent::Outcome SharedEvent::Open(const std::string& name, bool create, bool manual, bool initial,
                                       std::unique_ptr<SharedEvent>& event)
{
    if (name.empty() || name.size() > 4096) {
        return Outcome::BadName;
    }
    std::string dir;
    if (EventDirectory(dir) != 0) {
        return Outcome::Failed;
    }
    // Names of any text reach the file system only as a digest.
    const std::string path = dir + "/" + (PlainName(name) ? "e-" + name : "h-" + Sha256Prefix(name));
    DirectoryGuard guard(dir);
    if (!guard.Held()) {
        return Outcome::Failed;
    }
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        return errno == ENOENT ? Outcome::NotFound : Outcome::Failed;
    }
    // Nobody holding the file means the event ended with its last handle.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) < 0;
    if (!held && !create) {
        ::close(fd);
        return Outcome::NotFound;
    }
    // A file left by an ended event still holds its old values; cutting it to zero and growing it
    // below fills it with zeros, the sequence included.
    if (!held && ::ftruncate(fd, 0) < 0) {
        ::close(fd);
        return Outcome::Failed;
    }
    // A held file already has this size, so its contents stay. LOCK_SH turns an exclusive lock
    // taken above into the shared one that later openers detect.
    if (::ftruncate(fd, sizeof(SharedEventState)) < 0 || ::flock(fd, LOCK_SH) < 0) {
        ::close(fd);
        return Outcome::Failed;
    }
    void* memory = ::mmap(nullptr, sizeof(SharedEventState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        ::close(fd);
        return Outcome::Failed;
    }
    auto* state = static_cast<SharedEventState*>(memory);
    if (!held) {
        // The file was emptied above, so the state starts from zeros.
        state->manual = manual ? 1 : 0;
        state->signalled = initial ? 1 : 0;
    }
    event.reset(new SharedEvent(fd, state));
    return held ? Outcome::Opened : Outcome::Created;
}

SharedEvent::~SharedEvent()
{
    ::munmap(state_, sizeof(SharedEventState));
    ::close(fd_);
}

void SharedEvent::Changed()
{
    // The bump comes before the wake: a watcher about to sleep on the old value then finds a
    // different one and returns at once.
    state_->sequence.fetch_add(1);
    Futex(&state_->sequence, FUTEX_WAKE, INT_MAX, nullptr);
}

void SharedEvent::WaitForChange(uint32_t seen, int timeoutMs)
{
    // The timeout is relative: 1500 ms becomes 1 s and 500000000 ns.
    const timespec timeout{timeoutMs / 1000, long(timeoutMs % 1000) * 1000000L};
    Futex(&state_->sequence, FUTEX_WAIT, seen, &timeout);
}

void SharedEvent::LetGo()
{
    ::flock(fd_, LOCK_UN);
    // A watcher asleep on the word looks again.
    Futex(&state_->sequence, FUTEX_WAKE, INT_MAX, nullptr);
}

} // namespace Win32Platform::Posix
