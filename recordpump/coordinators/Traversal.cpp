/*
 * Finds where a value is measured by walking upstream, from a register to its owning module to
 * that module's inputs, reading one node's tree per pass. GetSourceInfo and TraverseModule call
 * each other until a label, a module that is its own source or an import module's setup registers
 * settle the answer. A step ends in a source, in an empty reference while objects are still
 * absent, or in a QOXmsg, which a register or single-source module further down the path turns
 * into its own node. Items stay in the context's cache, so a later pass resumes from what they
 * hold.
 */
#include "Traversal.h"

#include <sstream>

#include "kyr/base/ClassTables.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICType.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/node/KyrSubsystem.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLog.h"

namespace Traversal
{

namespace
{

void LogSearch(const char* format, const QOString& text, const QOString& other)
{
    WriteSystemLog(LogPriority::Warning, KyrSubsystemNodeName(), LogEventCode::ObjectTree,
                   SLMessage(format, text.Data(), other.Data()), "RECORDPUMP", "");
}

// A failed search: the item's own node is its source, once and for good.
SourceInfoRef OwnNodeSource(const QOXmsg& e, const QOString& node)
{
    LogSearch("Unable to complete search for downstream source. %s Choosing the host device (%s) as the source.",
              e.Text(), node);
    return SourceInfoRef(new SourceInfo(node, node));
}

// The level the node's earlier request gave the handle; false when none.
bool RequestedLevel(const Context& context, uint32_t handle, uint32_t& level)
{
    if (context.requested == nullptr) {
        return false;
    }
    auto it = context.requested->levels.find(handle);
    if (it == context.requested->levels.end()) {
        return false;
    }
    level = it->second;
    return true;
}

QOString Trimmed(std::string_view text)
{
    size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return QOString();
    }
    size_t last = text.find_last_not_of(' ');
    return QOString(text.substr(first, last - first + 1));
}

// With a node name left empty, the module's own node.
CompleteObjectHandle OnNode(const CompleteObjectHandle& input, const QOString& node)
{
    CompleteObjectHandle h(input);
    if (h.node.IsEmpty()) {
        h.node = node;
    }
    return h;
}

// The result may be the very object that a register or module keeps as its source, so the node is
// added to a copy; inserting in place would change the set for the other holders.
SourceInfoRef WithNode(const SourceInfoRef& result, const QOString& node)
{
    if (result.IsNull() || result->nodeNames.Contains(node)) {
        return result;
    }
    auto* copy = new SourceInfo(*result);
    copy->nodeNames.Insert(node);
    return SourceInfoRef(copy);
}

} // namespace

QOString HandleText(const CompleteObjectHandle& handle)
{
    std::ostringstream os;
    handle.Write(os);
    return QOString(os.str());
}

SourceInfo::SourceInfo(const QOString& source, const QOString& host) : sourceName(source), hostName(host)
{
    nodeNames.Insert(host);
}

TraversableItem::~TraversableItem() = default;
Register::~Register() = default;
Module::~Module() = default;
SingleSourceModule::~SingleSourceModule() = default;
UntraversableModule::~UntraversableModule() = default;
TraversableSingleSourceModule::~TraversableSingleSourceModule() = default;
FirstInputModule::~FirstInputModule() = default;
ArithmeticModule::~ArithmeticModule() = default;
DownstreamModule::~DownstreamModule() = default;
ModbusMasterDeviceModule::~ModbusMasterDeviceModule() = default;
ModbusMasterInputModule::~ModbusMasterInputModule() = default;
DNPSlaveImportModule::~DNPSlaveImportModule() = default;
LonworksImportModule::~LonworksImportModule() = default;
AveragingModule::~AveragingModule() = default;

// Module inputs have had their node filled in by OnNode. Handle 0 is answered before the cache is
// touched, so an unconnected input gets no Register.
SourceInfoRef GetSourceInfo(const CompleteObjectHandle& input, Context& context, TraversableItem* asking)
{
    (void)asking;
    if (input.node.IsEmpty()) {
        throw QOXmsg("Unexpected null node in input handle.");
    }
    if (input.handle == 0) {
        return SourceInfoRef(new SourceInfo(input.node, input.node));
    }
    IRefPtr<TraversableItem>& item = (*context.cache)[input];
    if (item.IsNull()) {
        item = new Register(input);
    }
    // The cache may grow while the register is traversed: hold the item, not the slot.
    IRefPtr<TraversableItem> held = item;
    return held->Traverse(context, nullptr);
}

// An "@" part in the label settles the source without consulting the owning module; otherwise that
// module is asked. An empty return leaves primary_ unset for the next pass, while owner_, once
// read, spares a second lookup.
SourceInfoRef Register::Traverse(Context& context, TraversableItem* asking)
{
    (void)asking;
    // Must precede the visited check: a settled register may be reached again through another
    // input, and that is no circle.
    if (primary_) {
        return primary_;
    }
    try {
        // Meeting an unsettled register again on its path means a loop. The catch below settles it
        // as its own node, and the outer call goes on with that answer. A visited set reused from
        // an earlier pass would make a register that is still waiting look circular.
        if (!context.visited->Insert(handle_)) {
            throw QOXmsg("There is a circular reference in the tree.");
        }
        if (owner_.handle == 0) {
            if (const KYRObj* object = FindObject(handle_, context)) {
                owner_ = CompleteObjectHandle(object->parent, handle_.node);
                classId_ = object->classId;
                name_ = object->name;
                QOString label = object->LabelOrName();
                QOString source;
                SplitSource(label, source, handle_.node);
                label_ = label;
                if (!source.IsEmpty()) {
                    primary_ = SourceInfoRef(new SourceInfo(source, handle_.node));
                }
                QOString display = object->DisplayName();
                QOString alias;
                SplitSource(display, alias, handle_.node);
                if (!alias.IsEmpty()) {
                    alias_ = SourceInfoRef(new SourceInfo(alias, handle_.node));
                }
            }
        }
        if (!primary_ && owner_.handle != 0) {
            // The register passes itself along because an averaging module picks its input by the
            // output that asks.
            primary_ = TraverseModule(owner_, context, this);
        }
    } catch (const QOXmsg& e) {
        // Failures of the owning module end here too, such as an unmatched averaging output or too
        // long a path, so the caller sees an ordinary source instead of an exception.
        primary_ = OwnNodeSource(e, handle_.node);
    }
    return primary_;
}

// Label, name and class are refused as well until the source is known, even if an earlier pass has
// read them. A search that failed before the object was read does set primary_, and the getters
// then return empty texts and class 0.
void Register::RequireSource(const char* what) const
{
    if (!primary_) {
        throw QOXmsg(QOString(what) + HandleText(handle_) + ".");
    }
}

QOString Register::SourceName() const
{
    RequireSource("Source name has not been determined for ");
    return primary_->sourceName;
}

// An alias is returned without RequireSource, so this can succeed while SourceName still raises.
QOString Register::SourceAlias() const
{
    if (alias_) {
        return alias_->sourceName;
    }
    return SourceName();
}

QOString Register::HostName() const
{
    RequireSource("Host name has not been determined for ");
    return primary_->hostName;
}

QOString Register::Label() const
{
    RequireSource("Label has not been retrieved for ");
    return label_;
}

QOString Register::Name() const
{
    RequireSource("Name has not been retrieved for ");
    return name_;
}

uint32_t Register::ClassId() const
{
    RequireSource("Class ID has not been retrieved for ");
    return classId_;
}

void SplitSource(QOString& text, QOString& source, const QOString& node)
{
    std::string_view view = text.View();
    // "Volts @ METER-20" gives "Volts" and "METER-20"; "Volts @" gives the node as source; "a@b@c"
    // gives "a" and "b@c".
    size_t at = view.find('@');
    if (at == std::string_view::npos) {
        return;
    }
    // Both parts are taken before text is assigned, because view refers to text's own characters.
    source = Trimmed(view.substr(at + 1));
    QOString before = Trimmed(view.substr(0, at));
    text = before;
    if (source.IsEmpty()) {
        source = node;
    }
}

const KYRObj* FindObject(const CompleteObjectHandle& object, Context& context)
{
    if (object.node != context.nodeName) {
        context.missing->RecordHandle(object.handle, object.node, kAnyObject);
        return nullptr;
    }
    if (context.tree == nullptr) {
        throw QOXmsg("KYR object " + HandleText(object) + " does not exist - unknown device.");
    }
    if (const KYRObj* found = context.tree->Find(object.handle)) {
        return found;
    }
    uint32_t level = 0;
    // An object requested before and still absent counts as nonexistent. Without this it would be
    // recorded again pass after pass and the register would stay open.
    if (RequestedLevel(context, object.handle, level)) {
        throw QOXmsg("KYR object " + HandleText(object) + " does not exist.");
    }
    context.missing->RecordHandle(object.handle, object.node, kAnyObject);
    return nullptr;
}

const ModuleObj* FindModule(const CompleteObjectHandle& module, Context& context)
{
    if (module.node != context.nodeName) {
        context.missing->RecordHandle(module.handle, module.node, kModuleLevel);
        return nullptr;
    }
    if (context.tree == nullptr) {
        throw QOXmsg("KYR module " + HandleText(module) + " does not exist - unknown device.");
    }
    const KYRObj* found = context.tree->Find(module.handle);
    if (const auto* asModule = dynamic_cast<const ModuleObj*>(found)) {
        return asModule;
    }
    uint32_t level = 0;
    // After an earlier request, absence is final. An object of another class is final if it was
    // requested at module level; after a request at a lower level, such as the 1 used by
    // FindObject, it is recorded again at 500.
    if (RequestedLevel(context, module.handle, level)) {
        if (found == nullptr) {
            throw QOXmsg("KYR module " + HandleText(module) + " does not exist.");
        }
        if (ClassIsA(level, kModuleLevel)) {
            throw QOXmsg("Requested " + HandleText(module) + " as a module but found different class in tree.");
        }
    }
    context.missing->RecordHandle(module.handle, module.node, kModuleLevel);
    return nullptr;
}

// The cache is consulted before the tree, so a module built in another node's pass can still be
// walked in this one.
SourceInfoRef TraverseModule(const CompleteObjectHandle& module, Context& context, TraversableItem* asking)
{
    IRefPtr<TraversableItem> item;
    auto it = context.cache->find(module);
    if (it != context.cache->end()) {
        item = it->second;
    } else {
        const ModuleObj* object = FindModule(module, context);
        if (object == nullptr) {
            return SourceInfoRef();
        }
        item = MakeModule(*object, module.node);
        (*context.cache)[module] = item;
    }
    // The insert's result is ignored because passing a module twice can be legitimate, as with an
    // averaging module reached through two outputs; loops are detected at the registers.
    context.visited->Insert(module);
    // The set counts registers as well as modules. Starting empty, a chain of register and module
    // pairs has 20 entries at the tenth module, which passes, and 22 at the eleventh, which
    // throws.
    if (context.visited->Entries() > kVisitedLimit) {
        throw QOXmsg("Traversed an inordinate number of modules.");
    }
    return WithNode(item->Traverse(context, asking), module.node);
}

// The constructors copy what they need from the module object, so cached items keep no pointer
// into the tree. A class without a case is followed through its first input.
IRefPtr<TraversableItem> MakeModule(const ModuleObj& module, const QOString& node)
{
    CompleteObjectHandle handle(module.handle, node);
    switch (module.classId) {
    case ClassId::PowerMeter_Module: // Power Meter
    case ClassId::AndOr_Module: // AND/OR
    case ClassId::DataMonitor_Module: // Data Monitor
        return new UntraversableModule(handle);
    case ClassId::Arithmetic_Module:
        return new ArithmeticModule(handle, module);
    case ClassId::Averaging_Module:
        return new AveragingModule(handle, module);
    case ClassId::Modbus_Master_Input_Module: // Modbus Import
        return new ModbusMasterInputModule(handle, module);
    case ClassId::Modbus_Master_Device_Module:
        return new ModbusMasterDeviceModule(handle, module);
    case ClassId::DNP_Slave_Import_Module:
        return new DNPSlaveImportModule(handle, module);
    case ClassId::Lonworks_Import_Module: // LON Import
        return new LonworksImportModule(handle, module);
    default:
        return new FirstInputModule(handle, module);
    }
}

UntraversableModule::UntraversableModule(const CompleteObjectHandle& handle) : SingleSourceModule(handle)
{
    cached_ = SourceInfoRef(new SourceInfo(handle.node, handle.node));
}

SourceInfoRef UntraversableModule::Traverse(Context&, TraversableItem*)
{
    return cached_;
}

// An empty result leaves cached_ empty, so the next pass walks the inputs again; a source or a
// failure is final.
SourceInfoRef TraversableSingleSourceModule::Traverse(Context& context, TraversableItem*)
{
    if (cached_) {
        return cached_;
    }
    try {
        cached_ = TraverseInputs(context);
    } catch (const QOXmsg& e) {
        cached_ = OwnNodeSource(e, handle_.node);
    }
    return cached_;
}

FirstInputModule::FirstInputModule(const CompleteObjectHandle& handle, const ModuleObj& module)
    : TraversableSingleSourceModule(handle), input_(0, handle.node)
{
    if (module.inputs && !module.inputs->empty()) {
        input_ = OnNode(module.inputs->front(), handle.node);
    }
}

SourceInfoRef FirstInputModule::TraverseInputs(Context& context)
{
    return GetSourceInfo(input_, context, this);
}

// With 8 inputs, indexes 0 to 4 are followed and 5 to 7 are not. Unconnected inputs are dropped,
// or they would count as sources on the module's own node and upset the agreement.
ArithmeticModule::ArithmeticModule(const CompleteObjectHandle& handle, const ModuleObj& module)
    : TraversableSingleSourceModule(handle)
{
    if (!module.inputs || module.inputs->size() <= 3) {
        return;
    }
    for (size_t i = 0; i + 3 < module.inputs->size(); ++i) {
        const CompleteObjectHandle& input = (*module.inputs)[i];
        if (input.handle != 0) {
            inputs_.push_back(OnNode(input, handle.node));
        }
    }
}

// Inputs that agree on a source name pass it on; differing names, or more than two nodes, give the
// module's own node. On node A, two inputs with source X hosted on B yield X, while one input from
// B and one from C make three nodes and yield A. Without connected inputs the result is A too.
SourceInfoRef ArithmeticModule::TraverseInputs(Context& context)
{
    const QOString& own = handle_.node;
    QOString chosen;
    QOString first;
    QOStringSet nodes;
    nodes.Insert(own);
    CompleteHandleDictionary localMissing;
    for (size_t i = inputs_.size(); i-- > 0;) {
        // Each input follows its own copy of the path; with a shared set, two inputs leading to
        // the same unsettled register would look like a circle.
        CompleteHandleSet visited(*context.visited);
        Context inner = context;
        // Gathered apart from the caller's collection, so the requests can still be dropped if the
        // module becomes its own source.
        inner.missing = &localMissing;
        inner.visited = &visited;
        SourceInfoRef source = GetSourceInfo(inputs_[i], inner, this);
        if (source) {
            for (const QOString& n : source->nodeNames) {
                nodes.Insert(n);
            }
            if (chosen.IsEmpty()) {
                if (first.IsEmpty()) {
                    first = source->sourceName;
                } else if (source->sourceName != first) {
                    chosen = own;
                }
            }
        } else {
            // Nodes of absent objects count too, so the limit can be reached before their trees
            // have been read.
            for (const auto& entry : localMissing.Nodes()) {
                nodes.Insert(entry.key);
            }
        }
        // The own node plus two others decides the answer whatever the remaining inputs say, so
        // the absences recorded so far are discarded.
        if (nodes.Entries() > 2) {
            chosen = own;
            nodes.Clear();
            nodes.Insert(own);
            localMissing = CompleteHandleDictionary();
            break;
        }
    }
    if (!localMissing.IsEmpty()) {
        context.missing->Merge(localMissing);
        return SourceInfoRef();
    }
    if (chosen.IsEmpty()) {
        chosen = first.IsEmpty() ? own : first;
    }
    auto* result = new SourceInfo(chosen, own);
    result->nodeNames = nodes;
    return SourceInfoRef(result);
}

AveragingModule::AveragingModule(const CompleteObjectHandle& handle, const ModuleObj& module) : Module(handle)
{
    if (!module.outputs || !module.inputs) {
        return;
    }
    // Output i pairs with input i. Surplus entries of the longer list are left out, and a search
    // from such an output raises QOXmsg.
    for (size_t i = 0; i < module.outputs->size() && i < module.inputs->size(); ++i) {
        inputOf_.Insert((*module.outputs)[i], OnNode((*module.inputs)[i], handle.node));
    }
}

SourceInfoRef AveragingModule::Traverse(Context& context, TraversableItem* asking)
{
    if (asking == nullptr) {
        throw QOXmsg("Unable to identify Averaging Module's output.");
    }
    CompleteObjectHandle input;
    if (!inputOf_.FindValue(asking->Handle().handle, input)) {
        throw QOXmsg("Unable to identify Averaging Module input.");
    }
    return GetSourceInfo(input, context, this);
}

DownstreamModule::DownstreamModule(const CompleteObjectHandle& handle, const ModuleObj& module)
    : SingleSourceModule(handle)
{
    if (module.setups) {
        setups_ = *module.setups;
    }
}

SourceInfoRef DownstreamModule::Traverse(Context& context, TraversableItem*)
{
    if (cached_) {
        return cached_;
    }
    const QOString& node = handle_.node;
    // Setup registers are read from the tree at hand, so another node's module yields nothing in
    // this pass.
    if (node != context.nodeName) {
        return SourceInfoRef();
    }
    if (!CheckSetupRegisters(setups_, node, context)) {
        return SourceInfoRef();
    }
    QOString name;
    try {
        if (context.tree == nullptr) {
            throw QOXmsg("Device does not exist.");
        }
        name = DeriveSourceName(node, setups_, *context.tree);
        if (name.IsEmpty()) {
            throw QOXmsg("Source name could not be derived from setup registers.");
        }
    } catch (const QOXmsg& e) {
        // The handle is printed in decimal: module 327936 on METER-20 may become
        // "Modbus(327936):METER-20". This name is cached like a derived one.
        std::ostringstream fallback;
        fallback << ProtocolName() << "(" << handle_.handle << "):" << node;
        name = QOString(fallback.str());
        LogSearch("Unable to determine downstream source name. %s Using %s as the source.", e.Text(), name);
    }
    cached_ = SourceInfoRef(new SourceInfo(name, node));
    return cached_;
}

bool CheckSetupRegisters(const std::vector<uint32_t>& setups, const QOString& node, Context& context)
{
    // Passing without a tree lets Traverse reach its exception and the fallback name instead of
    // waiting.
    if (context.tree == nullptr) {
        return true;
    }
    for (uint32_t handle : setups) {
        if (dynamic_cast<const RegisterObj*>(context.tree->Find(handle)) != nullptr) {
            continue;
        }
        uint32_t level = 0;
        // A setup already requested as a register is logged and skipped, since waiting on would
        // keep the module open while other setups may suffice.
        if (RequestedLevel(context, handle, level) && ClassIsA(level, kRegisterLevel)) {
            WriteSystemLog(LogPriority::Warning, KyrSubsystemNodeName(), LogEventCode::ObjectTree,
                           SLMessage("Requested %s as register but found different class in tree.",
                                     HandleText(CompleteObjectHandle(handle, node)).Data()),
                           "RECORDPUMP", "");
            continue;
        }
        // The whole list is recorded at the first absent setup, because the loop ends here with
        // later ones not yet looked at.
        for (uint32_t setup : setups) {
            context.missing->RecordHandle(setup, node, kRegisterLevel);
        }
        return false;
    }
    return true;
}

// The first object whose name contains the word decides. True means found, not filled: a value
// that cannot be parsed gives true with empty text. Without a match text is left unchanged. The
// exception for a non-register leads DownstreamModule to its fallback name.
bool GetSetupText(const char* what, const std::vector<uint32_t>& setups, const ObjList& tree, QOString& text)
{
    for (uint32_t handle : setups) {
        const KYRObj* object = tree.Find(handle);
        if (object == nullptr || !object->name.Contains(what)) {
            continue;
        }
        const auto* reg = dynamic_cast<const RegisterObj*>(object);
        if (reg == nullptr) {
            throw QOXmsg("Not a register!");
        }
        RegisteredMemoryBlob arena;
        if (const PICType* value = reg->ParseValue(&arena)) {
            value->ToString(text, 0, 6, true);
        } else {
            text = QOString();
        }
        return true;
    }
    return false;
}

QOString ModbusMasterDeviceModule::DeriveSourceName(const QOString&, const std::vector<uint32_t>& setups,
                                                    const ObjList& tree)
{
    QOString name;
    GetSetupText("Slave Name", setups, tree, name);
    return name;
}

// Without a Device_Name, connection COM1 and address 5 on METER-20 give "Modbus.COM1.5:METER-20",
// or "Modbus.5:METER-20" if no connection is found. "Device Name", with a space, is tried when
// there is no address either.
QOString ModbusMasterInputModule::DeriveSourceName(const QOString& node, const std::vector<uint32_t>& setups,
                                                   const ObjList& tree)
{
    QOString name;
    // A Device_Name that is present but prints empty ends the derivation here; the fallback name
    // follows, not the address.
    if (GetSetupText("Device_Name", setups, tree, name)) {
        return name;
    }
    QOString address;
    if (GetSetupText("Slave Addr", setups, tree, address)) {
        QOString connection;
        for (const char* setup : {"Connection", "CommPort", "Comm Port"}) {
            if (GetSetupText(setup, setups, tree, connection)) {
                break;
            }
        }
        name = "Modbus.";
        if (!connection.IsEmpty()) {
            name += connection;
            name += ".";
        }
        name += address;
        name += ":";
        name += node;
        return name;
    }
    GetSetupText("Device Name", setups, tree, name);
    return name;
}

QOString DNPSlaveImportModule::DeriveSourceName(const QOString& node, const std::vector<uint32_t>& setups,
                                                const ObjList& tree)
{
    QOString point;
    // Point 3 on METER-20 gives "DNP.3:METER-20"; without the setup, the empty name makes Traverse
    // use its fallback.
    if (!GetSetupText("DNPPoint", setups, tree, point)) {
        return QOString();
    }
    QOString name("DNP.");
    name += point;
    name += ":";
    name += node;
    return name;
}

QOString LonworksImportModule::DeriveSourceName(const QOString& node, const std::vector<uint32_t>& setups,
                                                const ObjList& tree)
{
    QOString snvt;
    if (!GetSetupText("SNVT", setups, tree, snvt)) {
        return QOString();
    }
    QOString name("Lonworks.");
    name += snvt;
    name += ":";
    name += node;
    return name;
}

} // namespace Traversal
