// Where a recorded value is measured: a walk upstream through the mirrored trees,
// from a recorder input to its module, from a calculation module to its inputs,
// until a module that is a source itself or an import module naming an outside
// source. Objects a tree does not hold yet are collected for the caller to request;
// the steps are counted items the caller keeps between passes.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "CompleteHandleDictionary.h"
#include "kyr/base/CompleteObjectHandle.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class KYRObj;
class ModuleObj;
class ObjList;
struct RequestedObjects;

namespace Traversal
{

struct SourceInfo
{
    // The host is one of the nodes.
    SourceInfo(const QOString& source, const QOString& host);
    SourceInfo(const SourceInfo& other) = default;

    QOString sourceName;
    QOString hostName;
    QOStringSet nodeNames;
};
using SourceInfoRef = RefPtr<SourceInfo>;

class TraversableItem;
using ItemCache = std::unordered_map<CompleteObjectHandle, IRefPtr<TraversableItem>, CompleteObjectHandleHash>;

// Passed unchanged from step to step, except where an input is followed with a
// missing collection or visited set of its own.
struct Context
{
    // The node whose tree is at hand; other nodes' objects wait for their own pass.
    QOString nodeName;
    // Null when the node has no tree yet.
    const ObjList* tree = nullptr;
    // The node's handles requested before, with their levels; null for none.
    const RequestedObjects* requested = nullptr;
    CompleteHandleDictionary* missing = nullptr;
    ItemCache* cache = nullptr;
    // The registers and modules on the current path.
    CompleteHandleSet* visited = nullptr;
};

// Levels objects are wanted as.
constexpr uint32_t kAnyObject = 1;
constexpr uint32_t kRegisterLevel = 20;
constexpr uint32_t kModuleLevel = 500;
// More modules than this on one path fail the search.
constexpr uint32_t kVisitedLimit = 20;

class TraversableItem : public RefBase
{
public:
    explicit TraversableItem(const CompleteObjectHandle& handle) : handle_(handle) {}
    ~TraversableItem() override;

    // Empty when objects are still missing (then recorded in the context).
    virtual SourceInfoRef Traverse(Context& context, TraversableItem* asking) = 0;

    const CompleteObjectHandle& Handle() const noexcept { return handle_; }

protected:
    CompleteObjectHandle handle_;
};

class Register : public TraversableItem
{
public:
    using TraversableItem::TraversableItem;
    ~Register() override;

    // Never raises QOXmsg for a failed search: the register then takes its own node.
    SourceInfoRef Traverse(Context& context, TraversableItem* asking) override;

    // Raise QOXmsg until the source is known.
    QOString SourceName() const;
    // The alias's source name, else SourceName.
    QOString SourceAlias() const;
    QOString HostName() const;
    QOString Label() const;
    QOString Name() const;
    uint32_t ClassId() const;

    bool IsKnown() const noexcept { return !primary_.IsNull(); }
    const SourceInfoRef& Source() const noexcept { return primary_; }

private:
    void RequireSource(const char* what) const;

    SourceInfoRef primary_;
    SourceInfoRef alias_;
    CompleteObjectHandle owner_;
    QOString label_;
    QOString name_;
    uint32_t classId_ = 0;
};

class Module : public TraversableItem
{
public:
    using TraversableItem::TraversableItem;
    ~Module() override;
};

class SingleSourceModule : public Module
{
public:
    using Module::Module;
    ~SingleSourceModule() override;

protected:
    SourceInfoRef cached_;
};

// A source by itself: power meter, AND/OR, data monitor.
class UntraversableModule : public SingleSourceModule
{
public:
    explicit UntraversableModule(const CompleteObjectHandle& handle);
    ~UntraversableModule() override;
    SourceInfoRef Traverse(Context& context, TraversableItem* asking) override;
};

class TraversableSingleSourceModule : public SingleSourceModule
{
public:
    using SingleSourceModule::SingleSourceModule;
    ~TraversableSingleSourceModule() override;

    // A failed search below makes the module its own source.
    SourceInfoRef Traverse(Context& context, TraversableItem* asking) override;
    virtual SourceInfoRef TraverseInputs(Context& context) = 0;
};

class FirstInputModule : public TraversableSingleSourceModule
{
public:
    FirstInputModule(const CompleteObjectHandle& handle, const ModuleObj& module);
    ~FirstInputModule() override;
    SourceInfoRef TraverseInputs(Context& context) override;

private:
    CompleteObjectHandle input_;
};

// Passes on a source its inputs agree on; its last three inputs are not followed.
class ArithmeticModule : public TraversableSingleSourceModule
{
public:
    ArithmeticModule(const CompleteObjectHandle& handle, const ModuleObj& module);
    ~ArithmeticModule() override;
    SourceInfoRef TraverseInputs(Context& context) override;

private:
    std::vector<CompleteObjectHandle> inputs_;
};

// An import module: its setup registers name the outside source.
class DownstreamModule : public SingleSourceModule
{
public:
    DownstreamModule(const CompleteObjectHandle& handle, const ModuleObj& module);
    ~DownstreamModule() override;

    SourceInfoRef Traverse(Context& context, TraversableItem* asking) override;
    // Empty when the setups give no name.
    virtual QOString DeriveSourceName(const QOString& node, const std::vector<uint32_t>& setups,
                                      const ObjList& tree) = 0;
    virtual QOString ProtocolName() const = 0;

protected:
    std::vector<uint32_t> setups_;
};

class ModbusMasterDeviceModule : public DownstreamModule
{
public:
    using DownstreamModule::DownstreamModule;
    ~ModbusMasterDeviceModule() override;
    QOString DeriveSourceName(const QOString& node, const std::vector<uint32_t>& setups, const ObjList& tree) override;
    QOString ProtocolName() const override { return "Modbus"; }
};

class ModbusMasterInputModule : public DownstreamModule
{
public:
    using DownstreamModule::DownstreamModule;
    ~ModbusMasterInputModule() override;
    QOString DeriveSourceName(const QOString& node, const std::vector<uint32_t>& setups, const ObjList& tree) override;
    QOString ProtocolName() const override { return "Modbus"; }
};

class DNPSlaveImportModule : public DownstreamModule
{
public:
    using DownstreamModule::DownstreamModule;
    ~DNPSlaveImportModule() override;
    QOString DeriveSourceName(const QOString& node, const std::vector<uint32_t>& setups, const ObjList& tree) override;
    QOString ProtocolName() const override { return "DNP"; }
};

class LonworksImportModule : public DownstreamModule
{
public:
    using DownstreamModule::DownstreamModule;
    ~LonworksImportModule() override;
    QOString DeriveSourceName(const QOString& node, const std::vector<uint32_t>& setups, const ObjList& tree) override;
    QOString ProtocolName() const override { return "Lonworks"; }
};

// Each output has the source of its paired input; nothing is cached.
class AveragingModule : public Module
{
public:
    AveragingModule(const CompleteObjectHandle& handle, const ModuleObj& module);
    ~AveragingModule() override;
    SourceInfoRef Traverse(Context& context, TraversableItem* asking) override;

private:
    Uint32Dictionary<CompleteObjectHandle> inputOf_;
};

// The step into one input; a handle 0 (nothing connected) is its own node's source.
SourceInfoRef GetSourceInfo(const CompleteObjectHandle& input, Context& context, TraversableItem* asking);
SourceInfoRef TraverseModule(const CompleteObjectHandle& module, Context& context, TraversableItem* asking);
// The item for the module's class.
IRefPtr<TraversableItem> MakeModule(const ModuleObj& module, const QOString& node);

// Null, after recording the object in missing, when the tree at hand cannot show it yet.
const KYRObj* FindObject(const CompleteObjectHandle& object, Context& context);
const ModuleObj* FindModule(const CompleteObjectHandle& module, Context& context);

// "0x" and hexadecimal digits, "@" and the node when there is one.
QOString HandleText(const CompleteObjectHandle& handle);

// Splits "label @ source" at the first "@": text keeps the part before, source gets the
// part after (the node for an empty one); both trimmed of spaces. Without "@" neither
// changes.
void SplitSource(QOString& text, QOString& source, const QOString& node);

// False, after recording the setups in missing, while a setup register is absent.
bool CheckSetupRegisters(const std::vector<uint32_t>& setups, const QOString& node, Context& context);
// The printed value of the first setup register whose name holds what; false when none.
bool GetSetupText(const char* what, const std::vector<uint32_t>& setups, const ObjList& tree, QOString& text);

} // namespace Traversal
