/*
 * Keeps one prepared statement per owner for reuse, and lets go of displaced or forgotten
 * statements only after keptLock_ is released.
 */
#include <utility>

#include "platform/ado/Provider.h"

namespace Ado::Provider
{

std::shared_ptr<Statement> Session::PrepareKept(const void* owner, const std::string& sql)
{
    {
        const std::lock_guard<std::mutex> guard(keptLock_);
        const auto it = kept_.find(owner);
        // A recordset still reading the statement holds another reference to it.
        if (it != kept_.end() && it->second.sql == sql && it->second.statement.use_count() == 1) {
            return it->second.statement;
        }
    }
    // Prepares without holding the lock, so other owners need not wait; if this throws, the
    // owner's entry stays as it was.
    std::shared_ptr<Statement> statement = Prepare(sql);
    std::shared_ptr<Statement> replaced;
    {
        const std::lock_guard<std::mutex> guard(keptLock_);
        Kept& kept = kept_[owner];
        kept.sql = sql;
        replaced = std::exchange(kept.statement, statement);
    }
    return statement;
}

void Session::ForgetKept(const void* owner)
{
    std::shared_ptr<Statement> forgotten;
    {
        const std::lock_guard<std::mutex> guard(keptLock_);
        const auto it = kept_.find(owner);
        if (it == kept_.end()) {
            return;
        }
        forgotten = std::move(it->second.statement);
        kept_.erase(it);
    }
}

void Session::ForgetAllKept()
{
    // The swap empties kept_ under the lock; the statements are released when this map goes out of
    // scope, after the unlock.
    std::unordered_map<const void*, Kept> all;
    {
        const std::lock_guard<std::mutex> guard(keptLock_);
        all.swap(kept_);
    }
}

} // namespace Ado::Provider
