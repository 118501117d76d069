/*
 * Sets up and shuts down the process-wide program layer and tracks which programs exist.
 * Initialize must come first: it records the local node, installs the reply handler, builds the
 * shared objects and starts the reaper thread. Register puts a program into the live set;
 * Unregister only adds it to the retired set and signals the reaper, which later removes it from
 * the live set and deletes it. Where both sets are locked, the live lock is taken before the
 * retired lock. Terminate stops the reaper before it empties the live set.
 */
#include "nodes/kyrpgmLayer.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "network/MessagePasser.h"
#include "network/NOM.h"
#include "nodes/mssngr.h"
#include "qodl/QODiagnostic.h"
#include "qodl/qodl.h"
#include "tools/utils/CreatedThread.h"
#include "tools/utils/Environment.h"
#include "tools/utils/VantoroDirectories.h"

namespace kyrpgm
{

namespace
{

// The caller must hold the live lock, because the set is read here. The count is copied to an
// atomic so that LiveCount needs no lock. The discard threshold follows it at twice the size: 50
// live programs give 100.
void UpdateLiveCount(Layer& layer)
{
    layer.liveCount = layer.live->Entries();
    NodeMessenger::SetDiscardThreshold(2 * layer.liveCount);
}

} // namespace

Layer& TheLayer()
{
    static Layer* layer = new Layer;
    return *layer;
}

void LogLine(int priority, const SLMessage& message)
{
    // LocalNodeName takes the layer lock for a moment, so a caller that holds other locks takes
    // this one inside them.
    WriteSystemLog(priority, KYRProgram::LocalNodeName(), LogEventCode::Common, message, "", "");
}

QOString Decimal(uint64_t value)
{
    return QOString(std::to_string(value).c_str());
}

class ReaperThread : public CreatedThread
{
public:
    ReaperThread() : CreatedThread(0) {}
    ~ReaperThread() override { Wait(); }

protected:
    DWORD Main() override
    {
        // Waits for the event, then frees everything retired so far in one pass. The stop flag is
        // tested before the wait, after it and again under the locks, so a shutdown that begins at
        // any of these points ends the thread before it starts on another batch.
        Layer& layer = TheLayer();
        try {
            for (;;) {
                if (layer.stop) {
                    return 1;
                }
                // Half a second passes in each round before the wait, so programs retired close
                // together are freed in one pass. Terminate may have to wait this long for the
                // thread to notice the stop flag.
                Sleep(500);
                WaitForSingleObject(layer.reaperEvent->Handle(), INFINITE);
                if (layer.stop) {
                    return 1;
                }
                {
                    // Both locks are held for the whole pass: the live lock keeps walkers and
                    // reply delivery off a program that is being deleted, and the retired lock
                    // keeps Unregister from adding to the set during the walk.
                    CriticalSectionDR::Acquire live(*layer.live);
                    CriticalSectionDR::Acquire retired(*layer.retired);
                    if (layer.stop) {
                        return 1;
                    }
                    for (KYRProgram* program : layer.retired->Elements()) {
                        // Removed from the live set before the delete, so the set never holds a
                        // pointer to a freed program.
                        layer.live->Remove(program);
                        UpdateLiveCount(layer);
                        delete program;
                    }
                    // Cleared after the loop, not during it, because the loop is still walking
                    // this set. The stale pointers stay hidden behind the lock until then.
                    layer.retired->Clear();
                }
                layer.reaperEvent->Reset();
            }
        } catch (...) {
            // The reaper only frees retired programs: a failure ends it, not the process.
            return 1;
        }
    }
};

} // namespace kyrpgm

using namespace kyrpgm;

namespace
{

constexpr const char* kPidLimitVariable = "QEL_APPPIC_PID_LIMIT";

uint16_t ReadPidLimit(const QOString& nodeName)
{
    const QOString text = GetEnvString(kPidLimitVariable);
    // An empty text alone cannot tell an unset variable from one set to nothing. Unset takes the
    // default silently; set but empty goes on to be refused and logged.
    if (text.IsEmpty() && std::getenv(kPidLimitVariable) == nullptr) {
        return 65535;
    }
    const std::string digits(text.View());
    // At most five digits are let through, so stoul can neither throw nor overflow. The range test
    // then does the rest: "1000" is accepted, "99999" passes here but is refused as above 65535,
    // and "0" and "-5" are refused too.
    bool valid = !digits.empty() && digits.size() <= 5 &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    const unsigned long value = valid ? std::stoul(digits) : 0;
    if (!valid || value == 0 || value > 65535) {
        WriteSystemLog(
            LogPriority::Error, nodeName, LogEventCode::Common,
            SLMessage("Environment '%s' refused the value '%s'; using 65535", kPidLimitVariable, text.Data()), "", "");
        return 65535;
    }
    return static_cast<uint16_t>(value);
}

void TerminateAtExit()
{
    KYRProgram::Terminate();
}

} // namespace

// The program layer.

void KYRProgram::Initialize(uint32_t connectArgument, const QOString& nodeName, ErrorReport report,
                            bool terminateAtExit)
{
    Layer& layer = TheLayer();
    // A second call throws before it changes anything in the layer.
    if (layer.initialized) {
        throw AlreadyInitialized();
    }
    layer.terminateAtExit = terminateAtExit;
    layer.report = report;
    {
        CriticalSectionDR::Acquire guard(layer.layerLock);
        layer.ownName = nodeName;
    }
    NodeMessenger::CheckLocalNode(nodeName, connectArgument);
    const uint32_t address = NodeMessenger::AddressOfNode(nodeName);
    {
        CriticalSectionDR::Acquire guard(layer.layerLock);
        layer.ownAddress = address;
    }
    // Replies may come in from here on, though the live set is made only later; DispatchReply
    // returns early while that set is null.
    NodeMessenger::SetResponseHandler(&KYRProgram::HandleResponse);
    layer.initialized = true;
    CreateLayerObjects(nodeName);
    CloseHandle(NodeMessenger::Instance(nodeName));
    if (terminateAtExit) {
        // Registered last, so a failure while the objects are made leaves no exit handler behind.
        std::atexit(TerminateAtExit);
    }
}

void KYRProgram::CreateLayerObjects(const QOString& nodeName)
{
    Layer& layer = TheLayer();
    // The sets and the event must exist before the reaper starts, since its loop uses them without
    // a null test.
    layer.live = std::make_unique<KYRPrograms>();
    layer.retired = std::make_unique<KYRPrograms>();
    layer.reaperEvent = std::make_unique<EventDC>(true, false);
    layer.pidLock = std::make_unique<CriticalSectionDR>();

    NOMSoftwareNode record;
    bool found = false;
    try {
        NOM* nom = NOM::Instance();
        nom->Refresh(false);
        found = nom->FindSoftwareNode(nodeName, record);
    } catch (...) {
        // Failing to read the node record ends the initialization, unlike a failure of the debug
        // log below.
        throw QOXmsg(QOString("An error occurred while obtaining the client diagnostic service ") + nodeName +
                     " from the NOM database.");
    }
    try {
        const QOString file = VantoroDirectories::Instance().GetDirectoryC() + "/" + nodeName + ".dbg";
        // A node record with a port opens the log with that port; no record, or a port of 0,
        // selects the local form.
        if (found && record.DiagnosticPort != 0) {
            qodl_init("some-bogus-app", Decimal(static_cast<uint32_t>(record.DiagnosticPort)), file, true, false);
        } else {
            qodl_init_local("some-bogus-app", true, file, false);
        }
    } catch (...) {
        // The debug log is a convenience; the layer runs without it.
    }
    {
        CriticalSectionDR::Acquire guard(layer.groupLock);
        if (layer.group == nullptr) {
            layer.group = new QODiagnosticExt("apppic", &KYRProgram::DiagnosticCommand);
        }
    }
    layer.limit = ReadPidLimit(nodeName);
    if (layer.limit != 65535) {
        WriteSystemLog(LogPriority::Diagnostic, nodeName, LogEventCode::Common,
                       SLMessage("Environment '%s' set to '%i' ", kPidLimitVariable, static_cast<int>(layer.limit)), "",
                       "");
    }
    // One above the limit: the pool never hands out its own maximum.
    layer.pool = std::make_unique<UnsignedPool>(1, static_cast<uint32_t>(layer.limit) + 1);
    // 65536 bits, so every value of a 16-bit pid is a valid index whatever the configured limit.
    layer.awaiting = std::make_unique<BitVector>(kPidBits);
    layer.freed = std::make_unique<BitVector>(kPidBits);
    layer.reaper = std::make_unique<ReaperThread>();
    // Last step, when everything the thread touches has been built.
    layer.reaper->Resume();
}

void KYRProgram::Terminate()
{
    Layer& layer = TheLayer();
    // Does nothing before Initialize, and the exchange lets just one caller through, so an
    // explicit call followed by the exit handler shuts down once.
    if (!layer.initialized || layer.terminated.exchange(true)) {
        return;
    }
    // The flag is set before the event: the reaper may be in an endless wait, and once woken it
    // must find the flag set. After Wait returns, the reaper can no longer touch the sets.
    layer.stop = true;
    layer.reaperEvent->Set();
    layer.reaper->Wait();
    {
        CriticalSectionDR::Acquire guard(*layer.live);
        layer.live->Clear();
        layer.liveCount = 0;
    }
    if (MessagePasser* connection = NodeMessenger::Connection()) {
        try {
            connection->Disconnect(INFINITE);
        } catch (...) {
            // Shutting down: nothing is left to tell.
        }
    }
}

QOString KYRProgram::LocalNodeName()
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(layer.layerLock);
    return layer.ownName;
}

uint32_t KYRProgram::LocalNodeAddress()
{
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(layer.layerLock);
    return layer.ownAddress;
}

KYRProgram* KYRProgram::Register()
{
    Layer& layer = TheLayer();
    // Needs an initialized layer, because the live set is dereferenced without a test.
    CriticalSectionDR::Acquire guard(*layer.live);
    layer.live->Insert(this);
    UpdateLiveCount(layer);
    return this;
}

void KYRProgram::Unregister(KYRProgram* program)
{
    if (program == nullptr) {
        return;
    }
    // Done before the program is retired, because from then on the reaper may delete it at any
    // moment. For the same reason the caller must not use the pointer after this method returns.
    program->CancelOnNode();
    Layer& layer = TheLayer();
    {
        // Only the retired lock is taken, not the live lock, so the reaper's lock order cannot be
        // reversed here. The program stays in the live set, and in LiveCount, until the reaper has
        // run.
        CriticalSectionDR::Acquire guard(*layer.retired);
        if (layer.retired->Contains(program)) {
            throw NoSuchProgram();
        }
        layer.retired->Insert(program);
    }
    layer.reaperEvent->Set();
}

uint32_t KYRProgram::LiveCount()
{
    return TheLayer().liveCount;
}

bool KYRProgram::IsLive(const KYRProgram* program)
{
    Layer& layer = TheLayer();
    if (!layer.live) {
        return false;
    }
    // The answer holds only while the lock does; the program may be reaped right after the return.
    CriticalSectionDR::Acquire guard(*layer.live);
    return layer.live->Contains(const_cast<KYRProgram*>(program));
}
