// The linkage thread: links and unlinks the node coordinators of log acquisition
// modules, most urgent request first, pre-empting the work in hand between two
// coordinators.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "LamInterfaces.h"
#include "tools/utils/CreatedThread.h"

namespace LAM
{

using NodeCoordinators = std::map<QOString, IRefPtr<INodeCoordinator>>;

struct LinkageRequest
{
    enum Class : uint32_t
    {
        Link = 0,
        Unlink = 1,
        Cancel = 2,
    };

    LinkageRequest(Class kind, uint32_t module, const IRefPtr<ILogSchema>& dataSource,
                   const NodeCoordinators* coordinators, uint16_t priority);

    uint32_t Class() const { return key >> 16; }
    // Same module and data sources of equal names (none counts as "").
    bool SameTarget(const LinkageRequest& other) const;

    uint32_t key;
    uint32_t module;
    uint32_t link;
    IRefPtr<ILogSchema> dataSource;
    QOString dataSourceName;
    // A copy of the module's dictionary, shared by the request's copies; none for a
    // cancel.
    std::shared_ptr<const NodeCoordinators> coordinators;
};

class LAMLinkageThread : public CreatedThread
{
public:
    LAMLinkageThread();
    ~LAMLinkageThread() override;

    static void RequestLink(uint32_t module, const IRefPtr<ILogSchema>& dataSource,
                            const NodeCoordinators& coordinators, uint16_t priority);
    static void RequestUnlink(uint32_t module, const IRefPtr<ILogSchema>& dataSource,
                              const NodeCoordinators& coordinators, uint16_t priority);
    static void RequestCancel(uint32_t module, const IRefPtr<ILogSchema>& dataSource, uint16_t priority);

    // The keys queued, front first (for tests).
    static std::vector<LinkageRequest> QueuedRequests();

protected:
    DWORD Main() override;

private:
    static void Enqueue(const LinkageRequest& request);
    static void ProcessQueue();
    static void CheckPreemption(const LinkageRequest& request);
};

// Ends the thread (it leaves on KyrShutdownEvent) and waits for it; the queue is
// emptied. A new request after the shutdown event is reset starts it again.
void StopLinkageThread();

} // namespace LAM
