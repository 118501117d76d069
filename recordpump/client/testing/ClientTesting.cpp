/*
 * Gives client tests a scripted node and the tools to watch the client's reactions.
 * ScriptedClientNode hooks into the fake passer and the object framework: a sent program is
 * answered from its tree, a value set by the test takes precedence for its handle, and the reply
 * is injected at once or held. NotificationJournal turns messages into lines that a test can count
 * or wait for. The remaining helpers build the device tree, the configuration and the values.
 */
#include "ClientTesting.h"

#include <cstdint>
#include <utility>

#include "TreeBuilders.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "messaging/nmm_mesg.h"
#include "nodes/nodalpgm.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/KYRRequest.h"
#include "recordpump/client/NodeManager.h"

namespace clienttest
{

namespace
{

// The hooks are plain functions without a context argument, so they find the node here. That
// allows one ScriptedClientNode at a time.
std::atomic<ScriptedClientNode*> g_node{nullptr};

PICType* Invoke(uint32_t handle, uint32_t method, PICType* argument)
{
    ScriptedClientNode* node = g_node.load();
    if (node == nullptr) {
        throw QOXmsg("Invalid object ");
    }
    return node->Answer(handle, method, argument);
}

bool NeverDue(uint32_t, uint32_t, PICType*)
{
    return false;
}

uint32_t BufferSize()
{
    return 65536;
}

const ObjectFrameworkHooks kHooks = {Invoke, NeverDue, BufferSize};

} // namespace

// The feature manager is the root, with the factory module and the meter manager below it; the
// meter module hangs under the latter with registers 20 and 21 and its output. The setup count
// goes to the two managers only.
std::unique_ptr<ObjList> DeviceTree(uint32_t setupCount, const char* deviceType, const char* serialNumber)
{
    using namespace nodestest;
    auto tree = std::make_unique<ObjList>();
    Manager(*tree, kFeatureManager, 0, "Feature Manager", {kMeterManager}, setupCount);
    Module(*tree, kFactoryModule, kFeatureManager, "Factory", {30, 31, 32, 33, 34});
    // The quotes are part of the value and mark it as text: register 31 gets "31" with quotes,
    // while PT Primary gets a bare 120.
    const auto quoted = [](const char* text) { return "\"" + std::string(text) + "\""; };
    Reg(*tree, kDeviceTypeRegister, kFactoryModule, "Device Type", quoted(deviceType).c_str());
    // Texts, so that a device moving its numbers on leaves the factory's values alone.
    for (uint32_t h = 31; h <= 33; ++h) {
        Reg(*tree, h, kFactoryModule, ("Factory " + std::to_string(h)).c_str(),
            quoted(std::to_string(h).c_str()).c_str());
    }
    Reg(*tree, kSerialNumberRegister, kFactoryModule, "Serial Number", quoted(serialNumber).c_str());
    Manager(*tree, kMeterManager, kFeatureManager, "Power Meter Manager", {kMeterModule}, setupCount);
    Module(*tree, kMeterModule, kMeterManager, "Power Meter", {20, 21}, {kMeterOutput});
    Reg(*tree, 20, kMeterModule, "Volts Mode", "\"4W-WYE\"");
    Reg(*tree, 21, kMeterModule, "PT Primary", "120");
    Reg(*tree, kMeterOutput, kMeterModule, "Vll avg", "0");
    return tree;
}

void ClientScenario::Start(const char* node)
{
    RegisterClientDiagnostics(QOString());
    nodestest::Scenario::Start(node);
}

void ClientScenario::UseTreeWatchPort(uint16_t port)
{
    // The console stays on the free port the fixture chose.
    ISystemInformationPtr information(kSystemInformationProgId);
    // Rewrite replaces the whole document, so the values to keep are read first and written into
    // the new one.
    const std::string portBase = std::to_string(information->GetDiagnosticPortBase());
    Fixture().Installation().Rewrite(testing::TestInstallation::Document(
        "<configuration connection=\"" + testing::TestInstallation::Escape(Fixture().Database().ConnectionString()) +
        "\" diagnosticPortBase=\"" + portBase + "\"/><passwordKey file=\"passwordkey\"/><network treeWatchPort=\"" +
        std::to_string(port) + "\"/>"));
}

// The maker captures the plain value and builds a new object in the arena of each call, so one
// maker can answer any number of calls.
ValueMaker UnsignedValue(uint32_t value)
{
    return
        [value](RegisteredMemoryBlob* arena, uint32_t) -> PICType* { return new (arena) UnsignedType(value, arena); };
}

ValueMaker TextValue(const std::string& text)
{
    return [text](RegisteredMemoryBlob* arena, uint32_t) -> PICType* {
        return MakeStringValue(arena, QOString(text.c_str()));
    };
}

ValueMaker BooleanValue(bool value)
{
    return [value](RegisteredMemoryBlob* arena, uint32_t) -> PICType* {
        return new (arena) BooleanType(value ? 1 : 0, arena);
    };
}

ValueMaker ExceptionValue(uint32_t code)
{
    return [code](RegisteredMemoryBlob* arena, uint32_t) -> PICType* {
        const VoidType* none = new (arena) VoidType(arena);
        return new (arena) ExceptionType(code, *none, arena);
    };
}

// Each line starts with the message's name, which is what the prefix searches rely on. A failure
// with code 5 and detail 2 adds " 5/2"; a clean tree adds its entry count, or " none" without a
// list.
void NotificationJournal::Update(PTModel*, PTModel::Message* message)
{
    std::string line = message->Name();
    if (auto* failure = dynamic_cast<KYRRequest::Failure*>(message)) {
        line += " " + std::to_string(failure->Code()) + "/" + std::to_string(failure->Detail());
    } else if (auto* refused = dynamic_cast<KYRRequest::CannotSend*>(message)) {
        line += " " + std::string(refused->GetText().View());
    } else if (auto* clean = dynamic_cast<NodeManager::CleanTree*>(message)) {
        line += " " + (clean->Objects() != nullptr ? std::to_string(clean->Objects()->Entries()) : std::string("none"));
    }
    Add(line);
}

void NotificationJournal::Add(const std::string& line)
{
    CriticalSectionDR::Acquire guard(lock_);
    lines_.push_back(line);
}

std::vector<std::string> NotificationJournal::Lines() const
{
    CriticalSectionDR::Acquire guard(lock_);
    return lines_;
}

size_t NotificationJournal::Count(const std::string& prefix) const
{
    size_t n = 0;
    for (const std::string& line : Lines()) {
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test; an empty prefix counts every line.
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

bool NotificationJournal::WaitFor(const std::string& prefix, size_t count) const
{
    // Lines already in the journal count too, so a test waiting for a further message must ask for
    // a higher count.
    return testing::WaitUntil([&] { return Count(prefix) >= count; });
}

ScriptedClientNode::ScriptedClientNode(FakePasser& fake, ObjList* tree) : fake_(fake), answers_(tree)
{
    // Set before the hooks go in, so that Invoke finds a node from its first call.
    g_node = this;
    InstallObjectFrameworkHooks(&kHooks);
    fake_.SetOnSend([this](const VSIN_Message& message) { OnSend(message); });
}

ScriptedClientNode::~ScriptedClientNode()
{
    // Undoes the constructor in reverse, so the hooks are out before the pointer they use is
    // cleared.
    fake_.SetOnSend(nullptr);
    InstallObjectFrameworkHooks(nullptr);
    g_node = nullptr;
}

void ScriptedClientNode::SetValue(uint32_t handle, ValueMaker value)
{
    CriticalSectionDR::Acquire guard(lock_);
    values_[handle] = std::move(value);
}

void ScriptedClientNode::ClearValue(uint32_t handle)
{
    CriticalSectionDR::Acquire guard(lock_);
    values_.erase(handle);
}

// Switching it off does not send the replies already held; Release does that.
void ScriptedClientNode::Hold(bool on)
{
    CriticalSectionDR::Acquire guard(lock_);
    holding_ = on;
}

void ScriptedClientNode::Release()
{
    std::deque<VSIN_Message> replies;
    {
        CriticalSectionDR::Acquire guard(lock_);
        // Taken out under the lock but injected without it, since a reply may set off a new send
        // and OnSend needs the same lock. Holding stays as it was, so later replies may be held
        // again.
        replies.swap(held_);
    }
    for (const VSIN_Message& reply : replies) {
        fake_.Inject(reply);
    }
}

size_t ScriptedClientNode::HeldCount()
{
    CriticalSectionDR::Acquire guard(lock_);
    return held_.size();
}

bool ScriptedClientNode::WaitForPrograms(size_t count) const
{
    return testing::WaitUntil([&] { return ProgramCount() >= count; });
}

PICType* ScriptedClientNode::Answer(uint32_t handle, uint32_t method, PICType* argument)
{
    ValueMaker value;
    {
        CriticalSectionDR::Acquire guard(lock_);
        auto it = values_.find(handle);
        if (it != values_.end()) {
            // Copied so that the maker can run outside the lock, even if the test replaces or
            // clears the value meanwhile.
            value = it->second;
        }
    }
    if (value) {
        return value(argument->Blob(), method);
    }
    return answers_.Answer(handle, method, argument);
}

void ScriptedClientNode::OnSend(const VSIN_Message& message)
{
    const PIC_Message* pic = message.GetPIC_Message();
    // Only a message that carries a program to execute gets an answer.
    if (pic == nullptr || (pic->GetActions() & PIC_MessageImpl::Execute) == 0 || pic->GetProgramLength() == 0) {
        return;
    }
    const PIC_Message answer = answers_.AnswerProgram(QOString(kOwnNode), *pic);
    // Checked after the program has been answered, so a silent node still processes it and merely
    // keeps back the reply.
    if (silent.load()) {
        return;
    }
    // The reply goes back the way the request came: source and destination change places, and the
    // session id is carried over.
    VSIN_Header header(0, VSIN_Header::Nakable, message.Header()->destination, message.Header()->source,
                       VSIN_Password());
    header.sessionId = message.Header()->sessionId;
    VSIN_Message reply(header, PIC_MessageIncluded(answer));
    {
        CriticalSectionDR::Acquire guard(lock_);
        if (holding_) {
            held_.push_back(reply);
            return;
        }
    }
    fake_.Inject(reply);
}

} // namespace clienttest
