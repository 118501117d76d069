/*
 * Looks up the module and password stored for a node's unattended operations, and tests them by
 * sending that node a one-statement program. The lookup goes through the network model and turns
 * an exception into a log entry and empty information, so a ping after a failed lookup still runs,
 * with empty texts. The waiting thread and the program's callbacks meet in a small shared state:
 * the program is registered, given its statement, sent and waited for, then unregistered whether
 * the wait was answered, ran out or threw.
 */
#include "nodes/security.h"

#include <com.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "messaging/nmm_base.h"
#include "network/NOM.h"
#include "network/NOMRecords.h"
#include "nodes/kyrpgm.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/SynchronizationMessagesDC.h"
#include "tools/utils/SystemLog.h"
#include "tools/utils/Win32Sync.h"

SecurityRetriever::~SecurityRetriever() = default;

namespace
{

// Only a device address names a security entry: a software node's 16-bit part would
// hand it the passwords of the device with that id.
bool FindEntry(const QOString& nodeName, NOMSecurity& entry)
{
    NOM& nom = *NOM::Instance();
    nom.Refresh(false);
    VSIN_Address address;
    if (!nom.AddressOfNode(nodeName, address) || address.GetFlag() != 0) {
        return false;
    }
    // Entries are found by the low 16 bits of the node number, so 0x00010005 asks for entry 5.
    return nom.FindSecurity(static_cast<int32_t>(address.GetNode() & 0xFFFF), entry);
}

void LogFailure(const QOString& nodeName, const std::string& reason)
{
    const std::string text = std::string("An error occurred finding security information for ") + nodeName.Data() +
                             ". Reason: " + reason;
    // The text is an argument to a fixed format, so a percent sign in a node name or an
    // exception's message is not read as a format mark.
    WriteSystemLog(LogPriority::Error, nodeName, LogEventCode::Security, SLMessage("%s", text.c_str()),
                   QOString("Unknown"), QOString());
}

} // namespace

NodeSecurityRef UnattendedSecurityRetriever::GetSecurityInfo(const QOString& nodeName, uint32_t operation)
{
    try {
        NOMSecurity entry;
        if (FindEntry(nodeName, entry)) {
            // Operations 1 to 3 each have their own module and password. Another number, such as
            // 4, falls through to the empty information below without a log entry.
            switch (operation) {
            case 1:
                return NodeSecurityRef(new NodeSecurityInfo(entry.ModuleNumber1, entry.Password1));
            case 2:
                return NodeSecurityRef(new NodeSecurityInfo(entry.ModuleNumber2, entry.Password2));
            case 3:
                return NodeSecurityRef(new NodeSecurityInfo(entry.ModuleNumber3, entry.Password3));
            default:
                break;
            }
        }
    } catch (const _com_error& failure) {
        LogFailure(nodeName, failure.ErrorMessage());
    } catch (const QOXmsg& failure) {
        LogFailure(nodeName, failure.Text().Data());
    } catch (...) {
        LogFailure(nodeName, "An unknown exception occurred");
    }
    return NodeSecurityRef(new NodeSecurityInfo);
}

namespace
{
constexpr uint32_t kFeatureManager = 2;
constexpr uint32_t kRefusedCode = 11;

// Outlives the wait: the reaper deletes the program, and a late answer may still come.
struct PingState
{
    // Holds "no answer" until a callback stores something else.
    std::atomic<int32_t> result{-1};
    EventDC answered{false, false};
};

// Both the error callback and the statement's callback store the result before they set the event,
// so the woken waiter reads a finished value.
class PingProgram : public KYRProgram
{
public:
    PingProgram(const QOString& node, std::shared_ptr<PingState> state) : KYRProgram(node), state_(std::move(state)) {}
    ~PingProgram() override
    {
        CriticalSectionDR::Acquire guard(Lock());
        try {
            CancelOnNode();
        } catch (...) {
            // A destructor must not throw: the program goes whether or not the node heard the cancel.
        }
        statement_.reset();
    }
    void ReceiveStarted() override {}
    void ReceiveFinished() override {}
    void ReceiveError(KYRProgram*, uint8_t, uint16_t) override
    {
        state_->result = -1;
        state_->answered.Set();
    }
    void Add(uint32_t method, const PICType& argument)
    {
        // The callback keeps its own share of the state and uses nothing of the program, whose
        // members may be gone by then.
        std::shared_ptr<PingState> state = state_;
        auto answer = [state](uint32_t, uint32_t, PICType*, PICType* result) {
            const auto* failure = dynamic_cast<const ExceptionType*>(result);
            // Only exception code 11 is a refusal. Code 3, say, gives 0, just as an ordinary value
            // does.
            state->result = failure != nullptr && failure->Code() != nullptr &&
                                    failure->Code()->AsUnsigned() == kRefusedCode
                                ? 1
                                : 0;
            state->answered.Set();
        };
        statement_ = std::make_unique<FClientStatement<decltype(answer)>>(answer, kFeatureManager, method, &argument);
        AddStatement(statement_.get());
    }

private:
    std::shared_ptr<PingState> state_;
    std::unique_ptr<ClientStatement> statement_;
};
} // namespace

SecurityPing::SecurityPing(const QOString& nodeName, const NodeSecurityRef& info, uint32_t timeoutMs,
                           uint32_t operation)
    : nodeName_(nodeName), info_(info), timeoutMs_(timeoutMs), operation_(operation)
{
}

int32_t SecurityPing::Run()
{
    auto state = std::make_shared<PingState>();
    auto* program = new PingProgram(nodeName_, state);
    program->Register();
    RegisteredMemoryBlob arena;
    const auto* on = new (&arena) BooleanType(1, &arena);
    // Operation 4 has no stored pair, so PingSecurity sends it as method 1031 with empty texts.
    program->Add(operation_ == 2 || operation_ == 4 ? 1031 : 1, *on);
    // Named locals keep the character pointers passed below valid through the send and the wait.
    const QOString user = info_ ? info_->User() : QOString();
    const QOString password = info_ ? info_->Password() : QOString();
    const ProgramAttributes attributes(0, 1, 2, 0, 2, 6, 1, 2, user.Data(), password.Data());
    int32_t result = -1;
    try {
        program->Send(attributes);
        const DWORD waited = WaitForSingleObject(state->answered.Handle(), timeoutMs_);
        // Running out of time is a normal outcome and leaves -1; any other outcome means that the
        // wait itself failed.
        if (waited == WAIT_OBJECT_0) {
            result = state->result.load();
        } else if (waited != WAIT_TIMEOUT) {
            throw Win32::Exception();
        }
    } catch (...) {
        KYRProgram::Unregister(program);
        throw;
    }
    KYRProgram::Unregister(program);
    return result;
}

int32_t UnattendedSecurityRetriever::PingSecurity(const QOString& nodeName, uint32_t operation, uint32_t timeoutMs)
{
    SecurityPing ping(nodeName, GetSecurityInfo(nodeName, operation), timeoutMs, operation);
    return ping.Run();
}

SecurityRetriever* GetUnattendedSecurityRetriever()
{
    static std::mutex lock;
    static SecurityRetriever* retriever = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    // After a failed allocation the pointer stays null, so this call throws and the next one tries
    // again. Callers borrow the object and must not delete it.
    if (retriever == nullptr) {
        retriever = new (std::nothrow) UnattendedSecurityRetriever;
    }
    if (dynamic_cast<UnattendedSecurityRetriever*>(retriever) == nullptr) {
        throw QOXmsg(QOString("An error occurred obtaining an unattended security retriever"));
    }
    return retriever;
}
