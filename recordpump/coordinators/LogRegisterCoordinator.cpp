/*
 * Holds the named streams of one log and passes suspension, restoring and tree updates on to them.
 * Streams are made on first request and stay listed until DropDataCoordinators or destruction. The
 * node lock guards the list and the position modulus; tree updates and detaching work on a copy or
 * on the list taken out, so that the streams are called without this lock.
 */
#include "LogRegisterCoordinator.h"

#include "kyr/objects/KYRReg.h"

LogRegisterCoordinator::LogRegisterCoordinator(uint32_t handle, KYRCoordinator* parent)
    : RegisterCoordinator(handle, parent)
{
}

LogRegisterCoordinator::~LogRegisterCoordinator()
{
    // The streams' destructors leave their inputs; their count is their own.
    streams_.clear();
}

void LogRegisterCoordinator::AddRef() noexcept
{
    RegisterCoordinator::AddRef();
}

void LogRegisterCoordinator::Release() noexcept
{
    RegisterCoordinator::Release();
}

void LogRegisterCoordinator::Suspend()
{
    // Held over both steps, so the list cannot change while it is walked. The streams stay listed,
    // and Restore polls these same objects.
    const CriticalSectionDR::Acquire node(GetLock());
    RegisterCoordinator::Suspend();
    for (auto& [name, stream] : streams_) {
        stream->Reset();
    }
}

void LogRegisterCoordinator::Restore()
{
    const CriticalSectionDR::Acquire node(GetLock());
    // The register layer comes first, so the streams are polled only after their owner has been
    // restored.
    RegisterCoordinator::Restore();
    for (auto& [name, stream] : streams_) {
        stream->Poll();
    }
}

bool LogRegisterCoordinator::IsNodeAlive()
{
    return RegisterCoordinator::IsNodeAlive();
}

bool LogRegisterCoordinator::IsConfigured()
{
    // The module coordinator knows whether its recorded inputs are configured.
    KYRCoordinator* parent = GetParent();
    return parent != nullptr ? parent->IsConfigured() : RegisterCoordinator::IsConfigured();
}

// A null description or another kind of register leaves the former modulus in place, whereas
// FindLogRegister throws. A rollover of 999 gives a modulus of 1000.
void LogRegisterCoordinator::ApplyRegister(const RegisterObj* description)
{
    const LogRegisterObj* log = dynamic_cast<const LogRegisterObj*>(description);
    if (log == nullptr) {
        return;
    }
    const CriticalSectionDR::Acquire node(GetLock());
    // Rollover plus one; a log that never wraps (4294967295) gives 0.
    positionModulus_ = log->rollover + 1;
}

// Sends the general lookup through the stricter one, so callers of either get a log register or an
// exception.
const RegisterObj* LogRegisterCoordinator::FindRegister(const ObjList* objects)
{
    return FindLogRegister(objects);
}

const LogRegisterObj* LogRegisterCoordinator::FindLogRegister(const ObjList* objects)
{
    // The qualified call matters: an unqualified one would come back through the override above
    // and never end. A register that is not found fails the cast as well and throws.
    const LogRegisterObj* log = dynamic_cast<const LogRegisterObj*>(RegisterCoordinator::FindRegister(objects));
    if (log == nullptr) {
        throw QOXmsg("Not a Log Register");
    }
    return log;
}

void LogRegisterCoordinator::DropDataCoordinators()
{
    std::vector<std::pair<QOString, ChildHold<DataCoordinator>>> dropped;
    {
        const CriticalSectionDR::Acquire node(GetLock());
        // The list is empty from here on, so a GetDataCoordinator call during the detaching makes
        // a new stream instead of finding one being dropped.
        dropped.swap(streams_);
    }
    for (auto& [name, stream] : dropped) {
        // Detached before the hold is released, because a stream still referenced elsewhere lives
        // on and must not keep its input. The reset that follows releases the hold; it is not the
        // stream's own Reset that Suspend calls.
        stream->SetLogRegisterInput(LogRegisterInput::Reference());
        stream.Reset();
    }
}

void LogRegisterCoordinator::UpdateDataCoordinators(const QOString& node, bool refresh, const ObjList* objects,
                                                    const RequestedObjects* requested, uint32_t commStatus,
                                                    const RequestedObjects* passThrough)
{
    // Counted references keep each stream alive during its call, even if the list is emptied on
    // the way. A stream dropped in that time still gets this update.
    std::vector<IRefPtr<DataCoordinator>> streams;
    CollectDataCoordinators(streams);
    for (auto stream = streams.rbegin(); stream != streams.rend(); ++stream) {
        (*stream)->OnTreeUpdate(node, refresh, objects, requested, commStatus, passThrough);
    }
}

IRefPtr<DataCoordinator> LogRegisterCoordinator::GetDataCoordinator(const QOString& stream)
{
    // Held from the search to the entry, so two callers asking for the same new name get one
    // stream.
    const CriticalSectionDR::Acquire node(GetLock());
    for (auto& [name, held] : streams_) {
        if (name == stream && held) {
            return IRefPtr<DataCoordinator>(held.Get());
        }
    }
    DataCoordinator* made = CreateDataCoordinator(stream);
    // Counted before it is entered, so the entry's hold is not its only count while
    // the caller's reference is taken.
    IRefPtr<DataCoordinator> result(made);
    bool replaced = false;
    for (auto& [name, held] : streams_) {
        if (name == stream) {
            // An entry whose hold is empty is filled again, which avoids a second entry of the
            // same name.
            held = ChildHold<DataCoordinator>(made);
            replaced = true;
        }
    }
    if (!replaced) {
        streams_.emplace_back(stream, ChildHold<DataCoordinator>(made));
    }
    return result;
}

uint32_t LogRegisterCoordinator::GetPositionModulus()
{
    const CriticalSectionDR::Acquire node(GetLock());
    return positionModulus_;
}

// Appends without clearing the caller's list. Each reference has its own count, so the streams can
// be used after the lock is released.
void LogRegisterCoordinator::CollectDataCoordinators(std::vector<IRefPtr<DataCoordinator>>& coordinators)
{
    const CriticalSectionDR::Acquire node(GetLock());
    for (auto& [name, stream] : streams_) {
        if (stream) {
            coordinators.emplace_back(stream.Get());
        }
    }
}

void LogRegisterCoordinator::CollectDataCoordinators(std::vector<IRefPtr<LAM::IDataCoordinator>>& coordinators)
{
    const CriticalSectionDR::Acquire node(GetLock());
    for (auto& [name, stream] : streams_) {
        if (stream) {
            coordinators.emplace_back(stream.Get());
        }
    }
}
