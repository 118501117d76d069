/*
 * Implements the out-of-line parts of the test doubles: node managers that hand out local
 * requests, a mutex-guarded list of calls, and coordinators that write to that list.
 * RecordingNodeCoordinator::Link can also be held by a test, which waits for entered and then sets
 * release.
 */
#include "CoordinatorFakes.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "recordpump/client/LocalKYRRequest.h"

namespace testing
{

QuietNodeManager::QuietNodeManager(const QOString& node) : NodeManager(node), poll_(new LocalKYRRequest(node))
{
}

QuietNodeManager::~QuietNodeManager() = default;

KYRRequest* QuietNodeManager::NewRequest()
{
    return new LocalKYRRequest(nodeName_);
}

NodeManager::Reference QuietNodeManager::For(const QOString& node)
{
    return NodeManager::Lookup(node, [](const QOString& name) -> NodeManager* { return new QuietNodeManager(name); });
}

// A value of -99.0 means none was given and is left off the line; at the stream's default
// precision 1234567 is written as 1.23457e+06.
void RecordingVisitor::Add(const char* what, const CompleteObjectHandle& log, double value)
{
    std::ostringstream line;
    line << what << " ";
    log.Write(line);
    if (value != -99.0) {
        line << " " << value;
    }
    lines.push_back(line.str());
}

void CallLog::Add(const std::string& call)
{
    const std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
}

std::vector<std::string> CallLog::Calls() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return calls_;
}

bool CallLog::Contains(const std::string& call) const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
}

void CallLog::Clear()
{
    const std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
}

void RecordingNodeCoordinator::AddInput(uint32_t log)
{
    log_.Add(name_ + ".AddInput " + std::to_string(log));
    logs.insert(log);
}

void RecordingNodeCoordinator::RemoveInput(uint32_t log)
{
    log_.Add(name_ + ".RemoveInput " + std::to_string(log));
    logs.erase(log);
}

void RecordingNodeCoordinator::Link()
{
    // Logged before any wait or throw, so the call shows up even while Link is held or when it
    // raises.
    log_.Add(name_ + ".Link");
    if (holdFirstLink && !held_) {
        held_ = true;
        entered.Set();
        WaitForSingleObject(release.Handle(), INFINITE);
    }
    if (throwForeign) {
        throw std::runtime_error("foreign");
    }
}

} // namespace testing
