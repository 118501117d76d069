/*
 * Implements the log acquisition module, which turns its setup registers and inputs into one node
 * coordinator per node and has the linkage thread link or unlink them. CreateSetups or CheckSetups
 * prepares the registers and connects the data source, BuildCoordinators fills coordinators_, and
 * StartUp watches the enable input, whose value decides between LinkAll and UnlinkAll. A changed
 * register arrives in Receive, which drops the coordinators; GoingOnLine builds them again. Lock()
 * guards the connection, the local tree, the enable input and the coordinator map, and while
 * connected_ is 0 no request goes to the linkage thread.
 */
#include "LogAcquisition.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "ConnectionString.h"
#include "KyrSubsystem.h"
#include "LamFlags.h"
#include "LamHooks.h"
#include "ModuleHelpers.h"
#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICText.h"
#include "network/NodeGroups.h"
#include "recordpump/client/PollingControl.h"
#include "tools/utils/SystemLog.h"

namespace
{

constexpr uint32_t kClass = 538;
const char* const kInputLogs = "Input Logs";

// Gathers names in a set, so a node reported by several groups counts once and the names come out
// sorted.
class NameCollector : public NodeNameReceiver
{
public:
    void Report(const QOString& name) override { names.insert(name); }
    std::set<QOString> names;
};

// The data-source register: a written text keeps no credential item, so neither the
// tree nor a reader of the register ever holds one.
class DataSourceRegister : public RH_StringRegister
{
public:
    using RH_StringRegister::RH_StringRegister;
    ~DataSourceRegister() override = default;

    void CheckValue(const PICType& argument) override
    {
        RH_StringRegister::CheckValue(argument);
        // The checks read a text up to its first zero, the tree's form holds every
        // character: characters past a zero would reach the tree unchecked.
        const auto& characters = static_cast<const CharArrayBase&>(argument);
        // Set at the first zero and kept from then on. Trailing zeros pass, as in "A", "B", 0, 0,
        // while "A", 0, "B" throws at the "B".
        bool ended = false;
        for (uint32_t i = 0; i < characters.Count(); ++i) {
            const bool zero = (characters.Element(i) & 0xFF) == 0;
            if (ended && !zero) {
                throw UnquotableDataSource();
            }
            ended = ended || zero;
        }
        QOString text;
        argument.ToString(text, PIC_FIXED, 3, false);
        // Called for its exception alone: a text that cannot be quoted is refused here, before
        // StoreValueText would have to quote it.
        QuoteValueText(StripConnectionStringCredentials(text));
    }

    // Stores the text as given, reads it back in its plain form and replaces it when stripping
    // took something out. A text without credentials keeps the form in which it was written.
    void StoreValueText(RegisterObj& entry, QOString* formatted) override
    {
        entry.SetValueText(formatted);
        const QOString text = RegisterEntryText(entry);
        const QOString stripped = StripConnectionStringCredentials(text);
        if (stripped != text) {
            entry.valueText = std::make_unique<QOString>(QuoteValueText(stripped));
        }
    }
};

// Compares the node as written, so an empty node and the own node's name count as different inputs
// here, although InputAdded and InputRemoved take both to the same coordinator.
bool SameInput(const CompleteObjectHandle& a, const CompleteObjectHandle& b)
{
    return a.handle == b.handle && a.node.View() == b.node.View();
}

bool ContainsInput(const std::vector<CompleteObjectHandle>& list, const CompleteObjectHandle& input)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const CompleteObjectHandle& other) { return SameInput(other, input); });
}

// The members of the groups, devices whose polling is off left out.
std::set<QOString> ResolveNodes(const std::set<QOString>& groups)
{
    // Without a polling control the set stays empty and no node is left out.
    QOStringSet excluded;
    if (const IRefPtr<IPollingControl> polling = CurrentPollingControl()) {
        excluded = polling->PollingDisabledNodes();
    }
    NameCollector nodes;
    for (const QOString& group : groups) {
        EnumerateGroupMembers(group, nodes, &excluded);
    }
    return nodes.names;
}

} // namespace

RH_LogAcquisitionModule::RH_LogAcquisitionModule(const KYRPtr<ModuleObj*>& entry) : RH_KYRModule(entry)
{
}

RH_LogAcquisitionModule::~RH_LogAcquisitionModule()
{
    // The input would otherwise keep a pointer to a destroyed view. This has to come before
    // enableInput_ is reset, since viewed_ is a plain pointer that does not keep the input alive.
    if (viewed_ != nullptr) {
        viewed_->RemoveView(this);
    }
    coordinators_.clear();
    localTree_ = nullptr;
    enableInput_.Reset();
    dataSource_ = nullptr;
}

QOString RH_LogAcquisitionModule::OwnNode()
{
    return KyrSubsystemNodeName();
}

// Turns the module number round, so that the lower number is the more urgent for the linkage
// thread: module 3 gets 0xFFFC and goes ahead of module 4 with 0xFFFB.
uint16_t RH_LogAcquisitionModule::Priority()
{
    return uint16_t(0xFFFF - ModuleNumber(Handle()));
}

// Returns 0 when the module has no setup at this position; callers take that as a missing
// register.
uint32_t RH_LogAcquisitionModule::SetupHandle(size_t position)
{
    const auto entry = ModulePointer().Guard();
    if (!entry->setups || entry->setups->size() <= position) {
        return 0;
    }
    return (*entry->setups)[position];
}

// Combines the text of the first setup register with the installation's and the build's connection
// strings. The result also tells whether the text is permitted, which ConnectDataSource checks
// before it looks up a schema. A missing setup, or one that is no string register, raises QOXmsg.
DataSourceConnection RH_LogAcquisitionModule::DataSourceText()
{
    const auto entry = ModulePointer().Guard();
    if (!entry->setups || entry->setups->empty()) {
        throw QOXmsg("Invalid Configuration");
    }
    const HypKyrReference object = FindHypKyrByHandle(entry->setups->front());
    auto* reg = dynamic_cast<RH_StringRegister*>(object.Get());
    if (reg == nullptr) {
        throw QOXmsg("Invalid Configuration");
    }
    const QOString text = RegisterValueText(*reg);
    return ComposeDataSourceText(InstallationConnectionString(), BuildConnectionString(), text);
}

QOString RH_LogAcquisitionModule::LogSourceText()
{
    uint32_t handle = 0;
    {
        const auto entry = ModulePointer().Guard();
        // A module without a second setup has no log source register and is treated as taking the
        // logs wired to its inputs.
        if (!entry->setups || entry->setups->size() < 2) {
            return QOString(kInputLogs);
        }
        handle = (*entry->setups)[1];
    }
    const HypKyrReference object = FindHypKyrByHandle(handle);
    auto* reg = dynamic_cast<RH_EnumeratedRegister*>(object.Get());
    if (reg == nullptr) {
        throw QOXmsg("Invalid Configuration");
    }
    return RegisterValueText(*reg);
}

// The enable input is the last entry of the input list and the logs stand before it. Code that
// adds to or walks the list depends on this order. Handle 0 stands for no enable input.
CompleteObjectHandle RH_LogAcquisitionModule::EnableInputHandle()
{
    const auto entry = ModulePointer().Guard();
    if (!entry->inputs || entry->inputs->empty()) {
        return CompleteObjectHandle(0, QOString());
    }
    return entry->inputs->back();
}

// The module registers itself as observer of both registers, which is how a newly written value
// reaches Receive.
void RH_LogAcquisitionModule::MakeRegisters(uint32_t dataSource, uint32_t logSource)
{
    RegisterObserved(new DataSourceRegister(KYRPtr<RegisterObj*>(dataSource, ObjectPointer().List()), kWriteLevel),
                     this);
    RegisterObserved(new LAM::LogSourceRegister(KYRPtr<RegisterObj*>(logSource, ObjectPointer().List())), this);
}

void RH_LogAcquisitionModule::CreateSetups()
{
    const uint32_t h = Handle();
    const uint16_t n = uint16_t(ModuleNumber(h));
    const QOString text = QuoteValueText(StripConnectionStringCredentials(BuildConnectionString()));
    AddSetupRegister(new RegisterObj(h + 1, 47, h, ObjectNameFor(kClass, n, 2), text));
    AddSetupRegister(new RegisterObj(h + 2, 22, h, ObjectNameFor(kClass, n, 3), QOString("\"ALL\"")));
    MakeRegisters(h + 1, h + 2);
    // The slot of the enable input, still unwired. It must exist even so, because
    // BuildCoordinators and InputsChanged refuse an empty list; with handle 0 the module counts as
    // enabled.
    ModulePointer().Guard()->inputs->push_back(CompleteObjectHandle(0, QOString()));
    if (IsOnLine()) {
        ConnectDataSource(DataSourceText(), true);
    }
}

// Checks the setups of a module read from a stored tree and brings older trees up to date, one
// revision step after another. Each step that alters the tree calls NoteSetupChange. The register
// objects are made and the data source is connected at the end, when the stored texts have their
// final form.
void RH_LogAcquisitionModule::CheckSetups()
{
    const uint32_t h = Handle();
    const uint16_t n = uint16_t(ModuleNumber(h));
    const auto list = ObjectPointer().List();
    const auto before = [&](const char* revision) { return TreeBefore(*this, revision); };
    size_t count = 0;
    {
        const auto entry = ModulePointer().Guard();
        count = entry->setups ? entry->setups->size() : 0;
    }
    if (count == 0) {
        throw QOXmsg("LogAcquisitionModule setup register missing");
    }
    if (count > 2) {
        throw QOXmsg("LogAcquisitionModule has too many setup registers");
    }
    const uint32_t dataSource = SetupHandle(0);
    if (KYRPtr<RegisterObj*>(dataSource, list).Get() == nullptr) {
        throw QOXmsg("LogAcquistionModule data source register missing");
    }
    // Only an older tree may lack the log source register and gets one set to "ALL". In a newer
    // tree a single setup falls through to the exception below.
    if (count == 1 && before("1.4Beta1")) {
        AddSetupRegister(new RegisterObj(h + 2, 22, h, ObjectNameFor(kClass, n, 3), QOString("\"ALL\"")));
        NoteSetupChange(1);
    }
    const uint32_t logSource = SetupHandle(1);
    if (logSource == 0 || KYRPtr<RegisterObj*>(logSource, list).Get() == nullptr) {
        throw QOXmsg("LogAcquistionModule log source register missing");
    }
    if (!ModulePointer().Guard()->inputs) {
        throw QOXmsg("LogAcquisitionModule definition is invalid");
    }
    // Such a tree has no slot for the enable input. Without the appended entry its last log would
    // be taken for the enable input, or an empty list would be refused just below.
    if (before("1.4Alpha1")) {
        ModulePointer().Guard()->inputs->push_back(CompleteObjectHandle(0, QOString()));
        NoteSetupChange(1);
    }
    if (ModulePointer().Guard()->inputs->empty()) {
        throw QOXmsg("LogAcquisitionModule enable input missing");
    }
    if (before("1.4Alpha2")) {
        KYRPtr<RegisterObj*>(dataSource, list).Guard()->SetName(ObjectNameFor(kClass, n, 2));
        NoteSetupChange(1);
    }
    // Three cases for the old text: the default name gives way to the build's connection string,
    // an empty text stays as it is, and any other name is kept but marked, so "Archive1" becomes
    // "-- Archive1" and a warning goes to the system log.
    if (before("5.0")) {
        QOString old;
        {
            const auto entry = KYRPtr<RegisterObj*>(dataSource, list).Guard();
            entry->classId = 47;
            old = RegisterEntryText(*entry.Get());
        }
        if (old == DefaultDataSourceName()) {
            const QOString text = QuoteValueText(StripConnectionStringCredentials(BuildConnectionString()));
            KYRPtr<RegisterObj*>(dataSource, list).Guard()->valueText = std::make_unique<QOString>(text);
        } else if (!old.IsEmpty()) {
            const QOString choice = RegisterEntryText(*KYRPtr<RegisterObj*>(logSource, list).Guard().Get());
            // A list of size 1 holds just the enable input. With "Input Logs" chosen as well, no
            // log is wired to the module, so the warning speaks of the data source and not of data
            // that cannot be inserted.
            const bool inputsOnly = choice == kInputLogs && ModulePointer().Guard()->inputs->size() == 1;
            WriteSystemLog(LogPriority::Warning, HypNodeName(), LogEventCode::Storage,
                           SLMessage(inputsOnly ? "Cannot automatically update data source %s"
                                                : "Cannot insert new data into archive %s",
                                     old.Data()),
                           QOString("RECORDPUMP"), QOString());
            QOString marked("-- ");
            marked += old;
            const QOString text = QuoteValueText(marked);
            KYRPtr<RegisterObj*>(dataSource, list).Guard()->valueText = std::make_unique<QOString>(text);
        }
        NoteSetupChange(1);
    }
    // Overwrites whatever the steps above left, whatever the tree's revision, and counts as a
    // setup change each time.
    if (ForceDefaultDataSource()) {
        const QOString text = QuoteValueText(StripConnectionStringCredentials(BuildConnectionString()));
        KYRPtr<RegisterObj*>(dataSource, list).Guard()->valueText = std::make_unique<QOString>(text);
        NoteSetupChange(1);
    }
    {
        // A tree written before credentials were kept out is not written with them again.
        const QOString stored = RegisterEntryText(*KYRPtr<RegisterObj*>(dataSource, list).Guard().Get());
        const QOString stripped = StripConnectionStringCredentials(stored);
        if (stripped != stored) {
            QOString text("\"\"");
            try {
                text = QuoteValueText(stripped);
            } catch (const UnquotableDataSource&) {
                // Rather no data source than one that keeps its secret.
            }
            KYRPtr<RegisterObj*>(dataSource, list).Guard()->valueText = std::make_unique<QOString>(text);
            NoteSetupChange(1);
        }
    }
    MakeRegisters(dataSource, logSource);
    if (IsOnLine()) {
        ConnectDataSource(DataSourceText(), true);
    }
}

// A module from before 5.0 must have exactly one output, which is unregistered, detached from the
// tree and destroyed when the block ends. The check that follows applies to old and new trees
// alike and accepts no output at all, so the detaching has to come first.
void RH_LogAcquisitionModule::CheckOutputs()
{
    if (TreeBefore(*this, "5.0")) {
        uint32_t output = 0;
        {
            const auto entry = ModulePointer().Guard();
            if (!entry->outputs || entry->outputs->size() != 1) {
                throw QOXmsg("Invalid Configuration");
            }
            output = entry->outputs->front();
        }
        if (KYRPtr<KYRObj*>(output, ObjectPointer().List()).Get() == nullptr) {
            throw QOXmsg("Invalid Configuration");
        }
        UnregisterHypKyr(FindHypKyrByHandle(output));
        std::unique_ptr<KYRObj> detached = DetachOutputObject(BoundObject(output));
        NoteSetupChange(1);
    }
    const auto entry = ModulePointer().Guard();
    if (entry->outputs && !entry->outputs->empty()) {
        throw QOXmsg("Invalid Configuration");
    }
}

std::shared_ptr<const InputClassesList> RH_LogAcquisitionModule::InputClasses()
{
    if (auto own = HYP_KYRModule::InputClasses()) {
        return own;
    }
    // In the same order as the default InputNames: the logs first, then the enable input.
    auto classes = std::make_shared<InputClassesList>();
    classes->Append({0, 4294967295u, 2, 30});
    classes->Append({1, 1, 2, 21});
    return classes;
}

std::shared_ptr<const std::vector<QOString>> RH_LogAcquisitionModule::InputNames()
{
    if (auto own = HYP_KYRModule::InputNames()) {
        return own;
    }
    return std::make_shared<std::vector<QOString>>(std::vector<QOString>{QOString("Log"), QOString("Enable")});
}

const PICType& RH_LogAcquisitionModule::UpdatePeriod(const PICType& argument)
{
    CheckMethodSecurity(1005, kReadLevel, argument);
    if (!IsVoid(argument)) {
        HYP_KYR::ThrowInvalidArgument(argument);
    }
    // Judged by the configured text and not by connected_, so a data source that failed to open
    // still reads as "event driven".
    const bool active = !DataSourceText().text.IsEmpty();
    return *MakeStringValue(argument.Blob(), QOString(active ? "event driven" : "not active"));
}

namespace
{

// A data source that does not open at start ends no start: said, and the start goes on.
void SayUnopened(const QOString& text, const char* why, const char* then)
{
    QOString message("The data source \"");
    message += MaskedDataSourceText(text);
    message += "\" cannot be opened (";
    message += why;
    message += "); ";
    message += then;
    message += ".";
    std::cout << "\n" << message.Data() << std::endl;
    // The message is passed as an argument of "%s", so a percent sign in the data source text is
    // not taken for a format.
    WriteSystemLog(LogPriority::Warning, HypNodeName(), LogEventCode::Storage, SLMessage("%s", message.Data()),
                   QOString("RECORDPUMP"), QOString());
}

} // namespace

// Resets the connection before trying the new one, so that an early return or an exception leaves
// the module disconnected. An empty text is the way to disconnect on purpose. The lock is held
// throughout, so no other thread sees a half-made connection.
void RH_LogAcquisitionModule::ConnectDataSource(const DataSourceConnection& text, bool atStartUp)
{
    const CriticalSectionDR::Acquire hold(Lock());
    dataSource_ = nullptr;
    connected_ = 0;
    if (text.text.IsEmpty()) {
        return;
    }
    if (atStartUp && !text.permitted) {
        // Like a database that does not open, this ends no start: the module stays
        // disconnected until its data source is written anew.
        SayUnopened(text.text,
                    "it names a Provider, Driver or DSN that installation.xml's <dataSource connection=\"...\"/> "
                    "does not",
                    "log acquisition stays off for it until its data source is changed");
        return;
    }
    IRefPtr<LAM::ILogSchema> schema;
    QOString reason;
    // A text that is not permitted gets no lookup. Outside start-up it ends in the same exception
    // as a data source that does not open.
    if (text.permitted) {
        schema = atStartUp ? LAM::LookupLogSchemaOpenedLater(text.text, reason) : LAM::LookupLogSchema(text.text);
    }
    // A schema that comes with a reason is kept although it is not open, and HasInterfaceObject is
    // not asked. Without a reason the data source must be open by now.
    if (schema && !reason.IsEmpty()) {
        // The server starts all the same: a database that comes up later is found by
        // the coordinators' retries, as one that goes away at run time is.
        SayUnopened(text.text, reason.Data(), "log acquisition will retry");
    } else if (!schema || !schema->HasInterfaceObject()) {
        // The installation's credentials never reach a message.
        QOString message("Unable to connect to data source \"");
        message += MaskedDataSourceText(text.text);
        message += "\"";
        throw QOXmsg(message);
    }
    dataSource_ = schema;
    // Set last and only on success. From here on the handle marks the module as connected and
    // names it in the requests to the linkage thread.
    connected_ = Handle();
}

IRefPtr<LAM::ITreeCoordinator> RH_LogAcquisitionModule::TreeCoordinatorFor(const QOString& node)
{
    const NodeManager::Reference manager = node == OwnNode() ? NodeManager::FindLocal(node)
                                                             : NodeManager::FindRemote(node);
    return LAM::LookupTreeCoordinator(DataSource(), manager);
}

IRefPtr<LAM::INodeCoordinator> RH_LogAcquisitionModule::FindNodeCoordinator(const QOString& node)
{
    const CriticalSectionDR::Acquire hold(Lock());
    const auto found = coordinators_.find(node);
    return found != coordinators_.end() ? found->second : nullptr;
}

uint32_t RH_LogAcquisitionModule::ConnectedHandle()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return connected_;
}

IRefPtr<LAM::ILogSchema> RH_LogAcquisitionModule::DataSource()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return dataSource_;
}

BooleanRegisterInput::Reference RH_LogAcquisitionModule::EnableInput()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return enableInput_;
}

IRefPtr<LAM::ITreeCoordinator> RH_LogAcquisitionModule::LocalTree()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return localTree_;
}

// A copy, so the caller can go through the coordinators without the lock while the module changes
// its own map.
LAM::NodeCoordinators RH_LogAcquisitionModule::NodeCoordinators()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return coordinators_;
}

// Brings coordinators_ in line with the log source setting. For "Input Logs" each wired log goes
// through InputAdded; otherwise the groups are resolved to nodes, and each node gets an automatic
// coordinator. Without a schema only the enable input is set. No linking happens here; that
// follows from StartUp.
void RH_LogAcquisitionModule::BuildCoordinators()
{
    std::vector<CompleteObjectHandle> inputs;
    {
        const auto entry = ModulePointer().Guard();
        if (entry->inputs) {
            inputs = *entry->inputs;
        }
    }
    if (inputs.empty()) {
        throw QOXmsg("The LAM enable input is missing");
    }
    const IRefPtr<LAM::ILogSchema> schema = DataSource();
    if (schema) {
        // The own node's manager first: the enable input's lookup goes through it.
        const IRefPtr<LAM::ITreeCoordinator> local = LAM::LookupTreeCoordinator(schema,
                                                                                NodeManager::FindLocal(OwnNode()));
        {
            const CriticalSectionDR::Acquire hold(Lock());
            localTree_ = local;
        }
        if (ConnectedHandle() != 0) {
            const QOString source = LogSourceText();
            if (source == kInputLogs) {
                // Stops before the last entry, the enable input: of three inputs, 0 and 1 are logs
                // and 2 is left to SetEnableInput.
                for (size_t i = 0; i + 1 < inputs.size(); ++i) {
                    InputAdded(inputs[i]);
                }
            } else {
                std::set<QOString> groups;
                if (source == "ALL") {
                    NameCollector all;
                    EnumerateNodeGroups(all);
                    groups = all.names;
                } else {
                    groups.insert(source);
                }
                const std::set<QOString> nodes = ResolveNodes(groups);
                {
                    const CriticalSectionDR::Acquire hold(Lock());
                    // Drops the coordinators of nodes that are no longer in the chosen groups.
                    // erase returns the next valid position, so the loop advances by itself only
                    // when it keeps an entry.
                    for (auto it = coordinators_.begin(); it != coordinators_.end();) {
                        it = nodes.count(it->first) == 0 ? coordinators_.erase(it) : std::next(it);
                    }
                }
                for (const QOString& node : nodes) {
                    const IRefPtr<LAM::ITreeCoordinator> tree = TreeCoordinatorFor(node);
                    IRefPtr<LAM::INodeCoordinator> made;
                    {
                        const CriticalSectionDR::Acquire hold(Lock());
                        const auto found = coordinators_.find(node);
                        // An automatic coordinator already there is kept as it is. One made for
                        // wired inputs is replaced, since it covers just those logs and not all of
                        // the node's.
                        if (found == coordinators_.end() || !found->second->IsAuto()) {
                            made = LAM::MakeNodeCoordinator(true, connected_, tree);
                            coordinators_[node] = made;
                        }
                    }
                    // The view is added after the lock is released, so the module's lock is not
                    // held during the call into the tree.
                    if (made && tree) {
                        tree->AddView(made.Get());
                    }
                }
            }
        }
    }
    SetEnableInput(inputs.back());
}

// Gives the log to its node's coordinator, which is made with the node's first log and shared by
// the later ones. An unwired input (handle 0) or a module without a schema is passed over. An
// empty node means the own node.
void RH_LogAcquisitionModule::InputAdded(const CompleteObjectHandle& input)
{
    if (input.handle == 0 || !DataSource()) {
        return;
    }
    const QOString node = input.node.IsEmpty() ? OwnNode() : input.node;
    const IRefPtr<LAM::ITreeCoordinator> tree = TreeCoordinatorFor(node);
    IRefPtr<LAM::INodeCoordinator> coordinator;
    IRefPtr<LAM::INodeCoordinator> made;
    {
        const CriticalSectionDR::Acquire hold(Lock());
        const auto found = coordinators_.find(node);
        if (found == coordinators_.end()) {
            made = LAM::MakeNodeCoordinator(false, connected_, tree);
            coordinators_[node] = made;
            coordinator = made;
        } else {
            coordinator = found->second;
        }
    }
    if (made && tree) {
        tree->AddView(made.Get());
    }
    coordinator->AddInput(input.handle);
}

void RH_LogAcquisitionModule::InputRemoved(const CompleteObjectHandle& input)
{
    if (input.handle == 0) {
        return;
    }
    const QOString node = input.node.IsEmpty() ? OwnNode() : input.node;
    const IRefPtr<LAM::INodeCoordinator> coordinator = FindNodeCoordinator(node);
    if (!coordinator) {
        return;
    }
    coordinator->RemoveInput(input.handle);
    const CriticalSectionDR::Acquire hold(Lock());
    if (coordinator->GetLogCount() == 0) {
        const auto found = coordinators_.find(node);
        // The lock was not held between the lookup and this point, so another coordinator may
        // stand under the node by now. Only the very one that ran out of logs is erased.
        if (found != coordinators_.end() && found->second.Get() == coordinator.Get()) {
            coordinators_.erase(found);
        }
    }
}

// Applies just the difference between the two lists. Removals go before additions: when an input
// changes from an empty node to the own node's name, both mean the same log, and the opposite
// order would add it and then take it away.
bool RH_LogAcquisitionModule::InputsChanged(const std::vector<CompleteObjectHandle>& newInputs,
                                            const std::vector<CompleteObjectHandle>& oldInputs)
{
    if (newInputs.empty()) {
        throw HYP_KYR::Xmsg(3, QOString("LAM enable input is missing"));
    }
    if (DataSource() && LogSourceText() == kInputLogs) {
        // Leaves out the enable input and walks backwards: four old inputs give i = 2, 1, 0, while
        // one or none gives no pass. The test for size avoids a wrap below zero on an empty list.
        for (size_t i = oldInputs.size() > 1 ? oldInputs.size() - 1 : 0; i-- > 0;) {
            if (IsShutdownRequested()) {
                break;
            }
            if (!ContainsInput(newInputs, oldInputs[i])) {
                InputRemoved(oldInputs[i]);
            }
        }
        for (size_t i = 0; i + 1 < newInputs.size(); ++i) {
            if (IsShutdownRequested()) {
                break;
            }
            if (!ContainsInput(oldInputs, newInputs[i])) {
                InputAdded(newInputs[i]);
            }
        }
    }
    if (oldInputs.empty() || !SameInput(newInputs.back(), oldInputs.back())) {
        SetEnableInput(newInputs.back());
    }
    return true;
}

// Exchanges the enable input and takes down the view of the old one. It does not add a view to the
// new input or evaluate it; StartUp does both. Handle 0 leaves the module without an enable input,
// which counts as enabled.
void RH_LogAcquisitionModule::SetEnableInput(const CompleteObjectHandle& input)
{
    BooleanRegisterInput::Reference next;
    if (input.handle != 0) {
        next = BooleanRegisterInput::Lookup(
            CompleteObjectHandle(input.handle, input.node.IsEmpty() ? OwnNode() : input.node));
    }
    // Holds the old input until the function returns, because viewed_ may still point to it when
    // RemoveView is called below.
    BooleanRegisterInput::Reference previous;
    {
        const CriticalSectionDR::Acquire hold(Lock());
        previous = std::move(enableInput_);
        enableInput_ = std::move(next);
    }
    // Never left a view of an input this module no longer holds.
    if (viewed_ != nullptr && viewed_ != EnableInput().Get()) {
        viewed_->RemoveView(this);
        viewed_ = nullptr;
    }
}

void RH_LogAcquisitionModule::StartUp()
{
    BooleanRegisterInput* input = EnableInput().Get();
    if (input != nullptr && viewed_ != input) {
        if (viewed_ != nullptr) {
            viewed_->RemoveView(this);
        }
        // The view is added before the input is evaluated, so a change that falls between the two
        // still arrives as a message and is not missed.
        input->AddView(this);
        viewed_ = input;
    }
    EvaluateEnableInput();
}

void RH_LogAcquisitionModule::WriteEnableLine(bool enabled)
{
    const CompleteObjectHandle source = EnableInputHandle();
    std::ostringstream line;
    line << "\n" << CurrentTimeText() << " ";
    CompleteHandle().Write(line);
    line << (enabled ? " enabled" : " disabled") << " by ";
    if (source.handle == 0) {
        line << "default";
    } else {
        source.Write(line);
    }
    std::cout << line.str() << std::flush;
}

void RH_LogAcquisitionModule::WriteOffLine()
{
    std::ostringstream line;
    line << "\n";
    CompleteHandle().Write(line);
    line << " disabled because off-line";
    std::cout << line.str() << std::flush;
}

// Links or unlinks by the enable input's present value; without an input the module is enabled.
// StartUp calls it for the value already there, Receive for each change.
void RH_LogAcquisitionModule::EvaluateEnableInput()
{
    const BooleanRegisterInput::Reference input = EnableInput();
    if (!input) {
        WriteEnableLine(true);
        LinkAll();
        return;
    }
    bool state = false;
    {
        // The value state and the value are read under the input's own lock, so that they belong
        // together. It is released before LinkAll or UnlinkAll takes the module's lock.
        const CriticalSectionDR::Acquire hold(*input->GetLock());
        // No value is known yet, so nothing is linked or unlinked; a value that comes later is
        // reported through Receive.
        if (input->GetValueState() == 0) {
            return;
        }
        state = input->GetState();
    }
    WriteEnableLine(state);
    if (state) {
        LinkAll();
    } else {
        UnlinkAll();
    }
}

void RH_LogAcquisitionModule::LinkAll()
{
    const CriticalSectionDR::Acquire hold(Lock());
    if (connected_ != 0) {
        // Hands over the coordinators as they are now. Ones added to the module afterwards are not
        // linked by this request and need a new one.
        LAM::LAMLinkageThread::RequestLink(connected_, dataSource_, coordinators_, Priority());
    }
}

void RH_LogAcquisitionModule::UnlinkAll()
{
    const CriticalSectionDR::Acquire hold(Lock());
    if (connected_ != 0) {
        LAM::LAMLinkageThread::RequestUnlink(connected_, dataSource_, coordinators_, Priority());
    }
}

// Empties the coordinator map and cancels linkage work for it, queued or in hand. The local
// variables take over the references and are declared outside the locked block, so the
// coordinators and the tree are released after the lock is given up.
void RH_LogAcquisitionModule::DropAll()
{
    IRefPtr<LAM::ITreeCoordinator> tree;
    LAM::NodeCoordinators dropped;
    {
        const CriticalSectionDR::Acquire hold(Lock());
        tree = std::move(localTree_);
        localTree_ = nullptr;
        dropped.swap(coordinators_);
        if (connected_ != 0) {
            LAM::LAMLinkageThread::RequestCancel(connected_, dataSource_, Priority());
        }
    }
}

void RH_LogAcquisitionModule::Refresh()
{
    BuildCoordinators();
    if (IsOnLine()) {
        StartUp();
    } else {
        WriteOffLine();
    }
}

void RH_LogAcquisitionModule::GoingOnLine()
{
    // An empty local tree means that nothing has been built yet or that DropAll has run since.
    // Otherwise the coordinators kept while off-line are used again and only need linking.
    if (!LocalTree()) {
        const DataSourceConnection text = DataSourceText();
        if (!DataSource() && !text.text.IsEmpty()) {
            ConnectDataSource(text);
        }
        BuildCoordinators();
    }
    StartUp();
}

void RH_LogAcquisitionModule::GoingOffLine()
{
    // The view goes first, so that a change of the enable input cannot link the coordinators again
    // after they are unlinked. The coordinators themselves stay for the next GoingOnLine.
    if (viewed_ != nullptr) {
        viewed_->RemoveView(this);
        viewed_ = nullptr;
    }
    WriteOffLine();
    UnlinkAll();
}

void RH_LogAcquisitionModule::Receive(PTModel* model, PTModel::Message* message)
{
    const char* name = message->Name();
    if (name == RegisterInput::kValueChanged) {
        // A message from any other model, such as an enable input replaced in the meantime, is
        // ignored.
        if (model != nullptr && model == static_cast<PTModel*>(EnableInput().Get())) {
            EvaluateEnableInput();
        }
        return;
    }
    if (name == RH_KYRRegister::ValueUpdated::kName) {
        auto* updated = static_cast<RH_KYRRegister::ValueUpdated*>(message);
        // Either text may be missing. One missing and one present is a change; two present texts
        // are compared; two missing ones are equal. The first test makes sure that newText is not
        // null where it is dereferenced.
        const bool changed = (updated->oldText == nullptr) != (updated->newText == nullptr) ||
                             (updated->oldText != nullptr && *updated->oldText != *updated->newText);
        if (changed) {
            // Must come before the disconnect below: the cancel needs the old connected_ and
            // dataSource_ to match the requests it is to displace.
            DropAll();
            // The data source is the string register, and a new text for it also closes the
            // connection, which GoingOnLine opens again with the new text. A new log source keeps
            // the connection and loses just the coordinators.
            if (dynamic_cast<RH_StringRegister*>(updated->Register()) != nullptr) {
                ConnectDataSource(DataSourceConnection{});
            }
        }
        NoteSetupChange(1);
        return;
    }
    RH_KYRModule::Receive(model, message);
}

void RH_LogAcquisitionModule::DestroyRegisters()
{
    DropAll();
    DestroyOutputs();
    DestroySetups();
}

// Copies the map under the lock and gathers without it, so that slow coordinators do not hold up
// the module. A disconnected module reports nothing.
void RH_LogAcquisitionModule::AcceptStatisticsVisitor(DiagnosticStatistics::LogPerformance& visitor)
{
    LAM::NodeCoordinators copy;
    {
        const CriticalSectionDR::Acquire hold(Lock());
        if (connected_ != 0) {
            copy = coordinators_;
        }
    }
    for (const auto& [node, coordinator] : copy) {
        if (visitor.AcceptNode(node)) {
            GatherNodeStatistics(node, coordinator, visitor);
        }
    }
}

// Reports one node's logs to the visitor. Counts that concern the log as such are made once per
// log; rates, times and record counts are added once for each of its data coordinators.
void RH_LogAcquisitionModule::GatherNodeStatistics(const QOString& node,
                                                   const IRefPtr<LAM::INodeCoordinator>& coordinator,
                                                   DiagnosticStatistics::LogPerformance& visitor)
{
    if (!coordinator) {
        return;
    }
    int32_t requested = 0;
    if (const IRefPtr<LAM::ITreeCoordinator> tree = coordinator->TreeCoordinator()) {
        if (const NodeManager::Reference manager = tree->GetNodeManager()) {
            requested = manager->GetRequestedObjectCount();
        }
    }
    bool enabled = true;
    if (const BooleanRegisterInput::Reference input = EnableInput()) {
        const CriticalSectionDR::Acquire hold(*input->GetLock());
        // An input whose value is not known yet counts as disabled here, while a module without an
        // enable input counts as enabled.
        enabled = input->GetValueState() != 0 && input->GetState();
    }
    std::set<uint32_t> logs;
    coordinator->CollectRequestHandles(logs);
    if (logs.empty()) {
        // The node's logs are not known yet but requests are still open, so the node is entered
        // once as a log with handle 0 and does not drop out of the statistics.
        if (requested != 0 && coordinator->IsAuto()) {
            const CompleteObjectHandle nodeLog(0, node);
            visitor.CountUnconfirmedLog(nodeLog);
            visitor.NoteLog(nodeLog);
            if (coordinator->GetNodeManagerState() == 0) {
                visitor.CountNotRespondingLog(nodeLog);
            }
        }
        return;
    }
    for (const uint32_t handle : logs) {
        if (handle == 0 || !visitor.AcceptLog(handle, node)) {
            continue;
        }
        const CompleteObjectHandle log(handle, node);
        if (requested != 0) {
            visitor.CountUnconfirmedLog(log);
        }
        const IRefPtr<LAM::ILogCoordinator> logCoordinator = coordinator->FindLogCoordinator(handle);
        if (!logCoordinator) {
            // Nothing is expected of a log while acquisition is disabled, so it counts as caught
            // up even without a log coordinator.
            if (!enabled) {
                visitor.CountCaughtUpLog(log);
            }
            if (coordinator->GetNodeManagerState() == 0) {
                visitor.CountNotRespondingLog(log);
            }
        } else {
            std::vector<IRefPtr<LAM::IDataCoordinator>> data;
            logCoordinator->CollectDataCoordinators(data);
            const bool accessible = logCoordinator->IsNodeAlive();
            // Once per log, however many data sources it goes to (none while they fail):
            // "Responding" compares this count with the number of logs.
            if (!accessible) {
                visitor.CountNotRespondingLog(log);
            }
            // Holds until a data coordinator disproves it, so a log without any data coordinator
            // counts as caught up.
            bool caughtUp = true;
            double generation = 0.0;
            for (auto it = data.rbegin(); it != data.rend(); ++it) {
                LAM::IDataCoordinator& d = **it;
                // Counted per data coordinator: a log that goes to two data sources counts twice
                // as restored and, if enabled and configured, twice as managed and configured.
                visitor.CountRestoredLog(log);
                if (enabled) {
                    visitor.CountManagedLog(log);
                    visitor.AddRetrievalRate(log, d.GetRetrievalRate());
                }
                const bool configured = logCoordinator->IsConfigured();
                if (configured) {
                    visitor.CountConfiguredLog(log);
                }
                generation += d.GetGenerationRate();
                LAM::DataCoordinatorStatistics statistics;
                const bool has = d.GetStatistics(statistics);
                visitor.AddRetrievalTime(log, has ? statistics.retrievalTime : 0.0);
                visitor.AddProcessingTime(log, has ? statistics.processingTime : 0.0);
                visitor.AddProcessedRecords(log, has ? statistics.processedRecords : 0);
                const bool input = d.HasLogRegisterInput();
                visitor.AddLowerRateEstimate(log, input ? d.GetLowerEstimate() : 0);
                visitor.AddPendingRecords(log, has ? statistics.pendingRecords : 0);
                visitor.AddMissedRecords(log, has ? statistics.missedRecords : 0);
                // -1.0 marks a missing upper estimate, whereas a missing lower one is added as 0.
                visitor.NoteUpperRateEstimate(log, input ? d.GetUpperEstimate() : -1.0);
                const uint32_t outstanding = d.GetPendingRecords();
                visitor.AddOutstandingRecords(log, outstanding);
                // While enabled, an unreachable node or an open request is enough to be behind.
                // Pending records matter only for a configured log: with 5 outstanding it is
                // behind, but the same 5 on an unconfigured log change nothing.
                if (enabled &&
                    (!accessible || requested != 0 || (configured && (outstanding != 0 || !d.IsCaughtUp())))) {
                    caughtUp = false;
                }
            }
            if (caughtUp) {
                visitor.CountCaughtUpLog(log);
            }
            // The sum over all data coordinators, handed over once for the log.
            visitor.AddGenerationRate(log, generation);
        }
        visitor.NoteLog(log);
    }
}

RH_LogAcquisitionManager::RH_LogAcquisitionManager(const KYRPtr<ManagerObj*>& entry)
    : RH_GenericKYRManager<RH_LogAcquisitionModule>(entry)
{
    // Called for its side effect: it creates the "lam" diagnostic group, so the group's option
    // exists as soon as the manager does.
    LAM::Flags::Instance();
}

RH_LogAcquisitionManager::~RH_LogAcquisitionManager() = default;

void RH_LogAcquisitionManager::CreateRegisters()
{
    AddModule(kClass, 0);
}

namespace LAM
{

LogSourceRegister::LogSourceRegister(const KYRPtr<RegisterObj*>& entry) : RH_EnumeratedRegister(entry)
{
}

LogSourceRegister::~LogSourceRegister() = default;

// Lists the choices for the log source: the node groups in sorted order, then "Input Logs", and
// "ALL" in front only while fewer than two nodes are log servers. One log server still offers
// "ALL", two do not.
std::vector<QOString> LogSourceRegister::Enumerations()
{
    NameCollector groups;
    EnumerateNodeGroups(groups);
    NameCollector nodes;
    for (const QOString& group : groups.names) {
        EnumerateGroupMembers(group, nodes);
    }
    uint32_t logServers = 0;
    // The set holds each node once, so a log server that belongs to two groups is not counted
    // twice.
    for (const QOString& node : nodes.names) {
        if (CheckDeviceOrSoftwareNode(node) == "NodeType_LOG") {
            ++logServers;
        }
    }
    std::vector<QOString> result;
    if (logServers < 2) {
        result.emplace_back("ALL");
    }
    result.insert(result.end(), groups.names.begin(), groups.names.end());
    result.emplace_back(kInputLogs);
    return result;
}

} // namespace LAM
