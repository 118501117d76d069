// Results of any type through every result handler of the acquisition client: a node
// manager's setup reads, a boolean input, and a log input's position, check, record
// (with and without a range), re-arm and log-state reads; the tail as a selection
// text of register inputs. Only log lines and notifications may come out.
//
// Input: [length u16 LE][length bytes through the value reader][selection text].
#include <suite.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "SystemLogCapture.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/ValueReader.h"
#include "qodl/QODiagnostic.h"
#include "recordpump/client/BooleanRegisterInput.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/LocalKYRRequest.h"
#include "recordpump/client/LogRegisterInput.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/client/RegisterInputSelection.h"

namespace
{

// Requests that are never sent: the handlers are called directly.
class Manager : public NodeManager
{
public:
    explicit Manager(const QOString& node) : NodeManager(node), poll_(new LocalKYRRequest(node)) {}
    void Start() override {}
    void NotifyTreeDirty() override {}
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override { return new LocalKYRRequest(nodeName_); }
    TreeRetrievalThread* NewTreeRetrieval() override { return nullptr; }
    QOString GetSiteName() override { return "S"; }
    void Stop() override
    {
        // The base class stops first, while GetLockOwner can still hand out poll_; after the reset
        // it returns null.
        NodeManager::Stop();
        poll_.Reset();
    }

private:
    IRefPtr<KYRRequest> poll_;
};

NodeManager::Reference Find(const QOString& node)
{
    return NodeManager::Lookup(node, [](const QOString& n) -> NodeManager* { return new Manager(n); });
}

// The variadic list must hold exactly one std::ostream*, since va_arg reads it with no type check.
// A null input writes nothing and returns false, because dynamic_cast of null is null too.
bool Visit(RegisterInput* input, va_list arguments)
{
    std::ostream* out = va_arg(arguments, std::ostream*);
    if (auto* log = dynamic_cast<LogRegisterInput*>(input)) {
        log->DiagCurrentPosition(*out);
    }
    if (input != nullptr) {
        input->DiagPendingRequests(*out);
    }
    return input != nullptr;
}

struct Setup
{
    // The finder and the watch flags are set before the node and the two inputs are looked up, and
    // all of these use the node name F1.
    Setup()
    {
        RegisterSuiteComponents();
        RegisterClientDiagnostics("");
        GetClientSubsystemDiagnostics().SetLocal(&sink);
        RegisterInput::SetManagerFinder(&Find);
        RegisterInput::SetAllWatchFlags(7, true);
        NodeManager::SetWatchFlagsForAll(7, true);
        NodeManager::SetReceiveQueueCountForTesting(0);
        node = Find("F1");
        boolean = BooleanRegisterInput::Lookup(CompleteObjectHandle(0x10, "F1"));
        log = LogRegisterInput::Find(CompleteObjectHandle(0x20, "F1"));
        log->SetRecordModulus(1000);
        // Both parameter values are built inside blob, so they last as long as this object and
        // serve every Feed call.
        none = new (&blob) VoidType(&blob);
        range = new (&blob) RangeType(995, 4, &blob);
    }
    std::ostringstream sink;
    SystemLogCapture capture;
    NodeManager::Reference node;
    BooleanRegisterInput::Reference boolean;
    LogRegisterInput::Reference log;
    RegisteredMemoryBlob blob;
    PICType* none = nullptr;
    PICType* range = nullptr;
};

// Passes one result to ten handler calls in a fixed order. The node and inputs belong to the
// static Setup, so state left by one call or one fuzz input carries over to the next.
void Feed(Setup& setup, PICType* result)
{
    PICType* none = setup.none;
    PICType* range = setup.range;
    NodeManager& node = *setup.node.Get();
    node.OnSetupCountResponse(2, 100, none, result);
    node.OnDeviceTypeResponse(0x30, 21, none, result);
    node.OnSerialNumberResponse(0x31, 21, none, result);
    setup.boolean->ReceiveStateResponse(0x10, 21, none, result);
    LogRegisterInput& log = *setup.log.Get();
    log.OnPositionResponse(0x20, 40, none, result);
    log.OnPositionCheckResponse(0x20, 40, none, result);
    // The same result goes in twice, first with the range as parameters, then with the void value.
    log.OnRecordResponse(0x20, 21, range, result);
    log.OnRecordResponse(0x20, 21, none, result);
    log.OnReArmResponse(0x21, 22, none, result);
    log.ReceiveStateResponse(0x22, 21, none, result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first call and not deleted, so the sink address registered in it stays valid
    // for later inputs.
    static Setup* setup = new Setup;
    // Without this check, size - 2 below would wrap around to a huge value.
    if (size < 2) {
        return 0;
    }
    uint16_t length = 0;
    std::memcpy(&length, data, 2);
    // Clamps a length that overstates the data: with size 10 and length 500 it becomes 8 and the
    // tail is empty. The cast loses nothing, as size - 2 is below a 16-bit value here.
    if (length > size - 2) {
        length = static_cast<uint16_t>(size - 2);
    }
    RegisteredMemoryBlob* arena = nullptr;
    PICType* result = nullptr;
    try {
        result = DecodeValue(data + 2, length, arena);
    } catch (PICErrors) {
    } catch (const PICType::Exceptions&) {
    }
    // Takes ownership after the try block, so an arena set before a throw is freed as well. It
    // must outlive the Feed loop, which uses the decoded values.
    std::unique_ptr<RegisteredMemoryBlob> owner(arena);
    // The reader gives the stream's values in a container: each goes in, and the
    // container itself.
    std::vector<PICType*> results;
    if (auto* container = dynamic_cast<PICTypeContainer*>(result)) {
        container->ForEach([&](PICType* element) { results.push_back(element); });
    }
    // A failed decode leaves result null and the list empty, yet the tail below is still run. A
    // container of three elements gives four Feed passes, the container last.
    if (result != nullptr) {
        results.push_back(result);
    }
    for (PICType* value : results) {
        Feed(*setup, value);
    }
    // The clamp keeps 2 + length within size: size 10 and length 5 leave three bytes from offset
    // 7.
    const char* tail = reinterpret_cast<const char*>(data + 2 + length);
    std::ostringstream out;
    ApplyToRegisterInputsV(QOString(tail, size - 2 - length), &Visit, static_cast<std::ostream*>(&out));
    // The sink and capture outlive this call, so they are emptied here to keep output from piling
    // up across inputs.
    setup->sink.str("");
    setup->capture.Clear();
    return 0;
}
