/*
 * Replaces the log database with a recording COM class and gives tests a node whose setup they can
 * fill in. Each WriteNodeInfo call is copied into one process-wide script, which also decides
 * whether the call succeeds and what status it returns. FrameTest clears the script and registers
 * the class before it looks up the schema, the node and the tree coordinator; TearDown lets them
 * go in reverse order and checks that no schema object is left. The Add functions build the object
 * trees, and Journal keeps the names of the messages it receives.
 */
#include "FrameFixture.h"

#include <algorithm>
#include <string>
#include <utility>

#include "LAMInteropStub.h"
#include "recordpump/client/NodeManager.h"

namespace frametest
{
namespace
{

constexpr CLSID kFrameSchemaClsid = {0x7A11C0DE, 0x0002, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x54, 0x53, 0x02}};
constexpr const char* kFrameSchemaProgId = "QELTest.FrameLogSchema";

// Keeps a null argument apart from an empty string in the recorded call; building a std::string
// from null would be undefined.
std::string TextOr(const char* text)
{
    return text != nullptr ? std::string(text) : std::string("<none>");
}

// Counts itself in and out of the script's live, under the script's lock, which is how TearDown
// can tell that a schema reference was kept too long.
class RecordingSchema : public LAMInteropStub
{
public:
    RecordingSchema()
    {
        const std::lock_guard<std::mutex> hold(Script().lock);
        ++Script().live;
    }
    ~RecordingSchema() override
    {
        const std::lock_guard<std::mutex> hold(Script().lock);
        --Script().live;
    }

    HRESULT Open(const char* dataSource) override
    {
        // Open only remembers the name, so that each recorded call can say which data source it
        // went to.
        dataSource_ = dataSource;
        return S_OK;
    }
    HRESULT WriteNodeInfo(const char* node, const char* deviceType, uint32_t deviceTypeHandle, const char* serialNumber,
                          uint32_t serialNumberHandle, uint32_t setupCount, IUnknown* timeZone, const char* factory1,
                          const char* factory2, const char* factory3, const char* factory4, const char* factory5,
                          const char* phaseLabels, const char* voltsMode, int32_t* status) override
    {
        NodeInfoCall call;
        call.dataSource = dataSource_;
        call.node = TextOr(node);
        call.deviceType = TextOr(deviceType);
        call.deviceTypeHandle = deviceTypeHandle;
        call.serialNumber = TextOr(serialNumber);
        call.serialNumberHandle = serialNumberHandle;
        call.setupCount = setupCount;
        if (timeZone != nullptr) {
            IClockDefinition* zone = nullptr;
            // A successful QueryInterface hands out a counted reference, so the Release below is
            // needed for each one. A time zone object without this interface is recorded like none
            // at all.
            if (SUCCEEDED(timeZone->QueryInterface(IClockDefinition::kIID, reinterpret_cast<void**>(&zone)))) {
                call.hasTimeZone = true;
                call.timeZoneBias = zone->GetBias();
                zone->Release();
            }
        }
        for (const char* text : {factory1, factory2, factory3, factory4, factory5}) {
            call.factory.push_back(TextOr(text));
        }
        call.phaseLabels = TextOr(phaseLabels);
        call.voltsMode = TextOr(voltsMode);
        const std::lock_guard<std::mutex> hold(Script().lock);
        // The call is recorded before the result is looked at, so a scripted failure still shows
        // up in calls. On failure *status is left untouched and the script's error text goes to
        // error_.
        Script().calls.push_back(std::move(call));
        if (FAILED(Script().result)) {
            error_ = Script().error;
            return Script().result;
        }
        *status = Script().status;
        return S_OK;
    }

private:
    std::string dataSource_;
};

} // namespace

SchemaScript& Script()
{
    // Allocated on first use and never deleted, so a schema object destroyed late in the process
    // can still take the lock and count itself out.
    static SchemaScript* const script = new SchemaScript;
    return *script;
}

void SetupNodeManager::SetSetup(const char* deviceType, uint32_t deviceTypeHandle, const char* serialNumber,
                                uint32_t serialNumberHandle, int32_t setupCount)
{
    // All five fields change under one hold of the lock, so a reader that takes it too never sees
    // a new handle beside an old serial number.
    const CriticalSectionDR::Acquire hold(FieldLock());
    fields_.deviceType = deviceType;
    fields_.deviceTypeHandle = deviceTypeHandle;
    fields_.serialNumber = serialNumber;
    fields_.serialNumberHandle = serialNumberHandle;
    fields_.aggregateSetupCount = setupCount;
}

// Gives an empty list both for no request and for a request without handles; HasRequest tells the
// two apart.
std::vector<uint32_t> SetupNodeManager::RequestedHandles()
{
    std::vector<uint32_t> handles;
    const CriticalSectionDR::Acquire hold(FieldLock());
    if (fields_.requested) {
        for (const auto& [handle, level] : fields_.requested->levels) {
            handles.push_back(handle);
        }
    }
    // Sorted so that a test can compare with a fixed list, whatever order the levels are walked
    // in.
    std::sort(handles.begin(), handles.end());
    return handles;
}

bool SetupNodeManager::HasRequest()
{
    const CriticalSectionDR::Acquire hold(FieldLock());
    return fields_.requested != nullptr;
}

void SetupNodeManager::ClearRequested()
{
    const CriticalSectionDR::Acquire hold(FieldLock());
    fields_.requested.reset();
}

NodeManager::Reference SetupNodeManager::For(const char* node)
{
    // The function given to Lookup makes a node of this class when one has to be created. SetUp
    // checks with a cast that this is the kind it got.
    return NodeManager::Lookup(node, [](const QOString& name) -> NodeManager* { return new SetupNodeManager(name); });
}

void FrameTest::SetUp()
{
    RegisterSuiteComponents();
    {
        // live is not reset with the rest, so an object left over from an earlier test still
        // counts. The block gives the lock back before the class is registered.
        const std::lock_guard<std::mutex> hold(Script().lock);
        Script().calls.clear();
        Script().status = 0;
        Script().result = S_OK;
        Script().error.clear();
    }
    cookie_ = ComPlatform::RegisterClass(kFrameSchemaClsid, kFrameSchemaProgId,
                                         ComPlatform::FactoryOf<RecordingSchema>());
    // The ProgID has to point at the recording class before the schema is looked up by data
    // source.
    LogSchemaReference::SetProgIdForTesting(kFrameSchemaProgId);
    schema_ = LogSchemaReference::Lookup(kDataSource);
    node_ = SetupNodeManager::For(kNode);
    ASSERT_NE(dynamic_cast<SetupNodeManager*>(node_.Get()), nullptr);
    tree_ = KYRTreeCoordinatorReference::Lookup(schema_, node_);
}

void FrameTest::TearDown()
{
    // The coordinator was made from the schema and the node, so it goes first; after that none may
    // be left in the cache.
    tree_.Reset();
    node_.Reset();
    schema_.Reset();
    EXPECT_EQ(KYRTreeCoordinatorReference::CachedForTesting(), 0u);
    // The ProgID is process-wide, so the usual one is put back for the tests that follow.
    LogSchemaReference::SetProgIdForTesting(kLAMInteropProgId);
    ComPlatform::RevokeClass(cookie_);
    EXPECT_EQ(Script().live, 0);
}

std::vector<std::string> EntriesWithCode(const SystemLogCapture& log, int32_t code)
{
    std::vector<std::string> texts;
    for (const SystemLogEntry& entry : log.Entries()) {
        if (entry.eventCode == code) {
            texts.push_back(entry.text);
        }
    }
    return texts;
}

RegisterObj* AddRegister(ObjList& tree, uint32_t handle, uint32_t parent, const char* name, const char* value,
                         uint32_t classId)
{
    auto* reg = new RegisterObj(handle, classId, parent, QOString(name), QOString(value));
    tree.Insert(handle, reg);
    return reg;
}

// setupCount is given apart from the list and is not derived from it, so a test can make the two
// differ.
ModuleObj* AddModule(ObjList& tree, uint32_t handle, uint32_t parent, std::vector<uint32_t> setups, uint32_t setupCount,
                     uint32_t classId)
{
    auto* module = new ModuleObj(handle, classId, parent, QOString("Module"));
    module->setups = std::make_unique<std::vector<uint32_t>>(std::move(setups));
    module->setupCount = setupCount;
    tree.Insert(handle, module);
    return module;
}

ManagerObj* AddManager(ObjList& tree, uint32_t handle, uint32_t parent, std::vector<uint32_t> modules,
                       uint32_t setupCount, uint32_t managedClass)
{
    auto* manager = new ManagerObj(handle, 2000, parent, QOString("Manager"));
    // A manager keeps its modules in the same setups field that a module uses for its setup
    // registers.
    manager->setups = std::make_unique<std::vector<uint32_t>>(std::move(modules));
    manager->setupCount = setupCount;
    manager->managedClass = managedClass;
    tree.Insert(handle, manager);
    return manager;
}

LogRegisterObj* AddLogRegister(ObjList& tree, uint32_t handle, uint32_t parent, uint32_t rollover)
{
    auto* reg = new LogRegisterObj(handle, 30, parent, QOString("Data Log"));
    reg->rollover = rollover;
    tree.Insert(handle, reg);
    return reg;
}

void Journal::Update(PTModel*, PTModel::Message* message)
{
    std::string line = message->Name();
    if (message->Name() == KYRTreeCoordinator::kInsertionError) {
        // The name decides the type: only a message called kInsertionError may be cast this way,
        // and its line becomes the name, a blank and the error text.
        line += " " + std::string(static_cast<KYRTreeCoordinator::InsertionError*>(message)->Text().Data());
    }
    const std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(line);
}

std::vector<std::string> Journal::Lines() const
{
    // Returns a copy made under the lock, so a test can go through it while Update adds more
    // lines.
    const std::lock_guard<std::mutex> hold(lock_);
    return lines_;
}

} // namespace frametest
