// A table of armed functions, installed as the I/O stand-in's fault source.
#include "testing/FaultInjection.h"

#include "win32/faultsource.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace Win32Platform
{

namespace
{

struct Armed
{
    // Calls still to fail; an entry is erased when this reaches zero, and one armed with 0 fails
    // nothing.
    DWORD count;
    DWORD code;
};

std::mutex g_lock;
std::map<std::string, Armed>* g_table = nullptr;
std::atomic<bool> g_any{false};

bool TakeArmed(const char* function, DWORD& code)
{
    // Lets calls pass without the mutex while nothing is armed. InjectFault sets the flag under
    // the lock after making the table, so g_table is not null past this point.
    if (!g_any.load(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = g_table->find(function);
    if (it == g_table->end() || it->second.count == 0) {
        return false;
    }
    code = it->second.code;
    // Armed with 2, an entry fails two calls and the third passes.
    if (--it->second.count == 0) {
        g_table->erase(it);
    }
    return true;
}

} // namespace

void InjectFault(const char* function, DWORD count, DWORD code)
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_table == nullptr) {
        g_table = new std::map<std::string, Armed>;
        SetFaultSource(&TakeArmed);
    }
    (*g_table)[function] = Armed{count, code};
    g_any = true;
}

void ClearFaults()
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_table != nullptr) {
        g_table->clear();
    }
    g_any = false;
}

} // namespace Win32Platform
