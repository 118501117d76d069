/*
 * Keeps the failing data sources in a set, keyed by the name Shown returns, under a mutex that
 * also covers the print, so lines come out in the order of the changes.
 */
#include "StoreNotice.h"

#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "recordpump/node/ConnectionString.h"
#include "recordpump/node/LamFlags.h"

namespace
{

std::mutex& FailingLock()
{
    static std::mutex lock;
    return lock;
}

// Under FailingLock: the data sources (as shown) whose last store failed.
std::set<std::string>& Failing()
{
    static std::set<std::string> failing;
    return failing;
}

std::string Shown(const QOString& text)
{
    return std::string(StripConnectionStringCredentials(text).View());
}

} // namespace

void NoteStoreFailed(const QOString& dataSource, const QOString& reason)
{
    if (dataSource.IsEmpty()) {
        return;
    }
    const std::string name = Shown(dataSource);
    const std::lock_guard<std::mutex> hold(FailingLock());
    // True only for a name not yet in the set: fail, fail, stored, fail prints at the first, third
    // and fourth call.
    if (Failing().insert(name).second) {
        std::cerr << CurrentTimeText().View() << " Records cannot be stored in the data source \"" << name
                  << "\": " << Shown(reason) << std::endl;
    }
}

void NoteStored(const QOString& dataSource)
{
    if (dataSource.IsEmpty()) {
        return;
    }
    const std::string name = Shown(dataSource);
    const std::lock_guard<std::mutex> hold(FailingLock());
    // Zero when no failure was noted for the name, so ordinary stores print nothing.
    if (Failing().erase(name) != 0) {
        std::cerr << CurrentTimeText().View() << " Records are stored in the data source \"" << name << "\" again."
                  << std::endl;
    }
}
