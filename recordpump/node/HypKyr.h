// The objects of the server's own node: each joins an entry of the own tree, a table
// of remote methods called by number, and the model side of the observer pair.
// Statements of received programs reach them through HYP_KYR::InvokeOnObject.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/kyrptrs.h"
#include "kyr/typescpp/PICType.h"
#include "nodes/nodalpgm.h"
#include "nodes/ptmodel.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/RefBase.h"

template <class R, class A>
class MethodOperator
{
public:
    virtual ~MethodOperator() = default;
    virtual R Invoke(A argument) = 0;
};

template <class C, class R, class A>
class MethodPointerBase
{
public:
    using Member = R (C::*)(A);
    MethodPointerBase(C* object, Member member) : object_(object), member_(member) {}

protected:
    C* object_;
    Member member_;
};

template <class C, class R, class A>
class MethodPointerWithUnboundArg : public MethodPointerBase<C, R, A>, public MethodOperator<R, A>
{
public:
    using MethodPointerBase<C, R, A>::MethodPointerBase;
    R Invoke(A argument) override { return (this->object_->*this->member_)(argument); }
};

template <class C>
class KYRMethod : public MethodPointerWithUnboundArg<C, const PICType&, const PICType&>
{
public:
    using MethodPointerWithUnboundArg<C, const PICType&, const PICType&>::MethodPointerWithUnboundArg;
};

using KYRMethodOperator = MethodOperator<const PICType&, const PICType&>;

class ExceptionType;

class HYP_KYR : public PTModel
{
public:
    // A failure value made in the argument's blob.
    class Exception
    {
    public:
        Exception(uint32_t code, const PICType& value, const QOString& text, RegisteredMemoryBlob* blob);
        virtual ~Exception();
        virtual const PICType& FailureValue() const;

    protected:
        Exception() = default;

    private:
        ExceptionType* exception_ = nullptr;
    };

    class InvalidArgument : public Exception
    {
    public:
        InvalidArgument(const PICType& actual, const QOString& expectedType, RegisteredMemoryBlob* blob);
        ~InvalidArgument() override;
        const PICType& FailureValue() const override;

    private:
        ExceptionType* invalid_ = nullptr;
    };

    // A failure whose value is a VoidType with this code and text.
    class Xmsg : public QOXmsg
    {
    public:
        Xmsg(uint32_t code, const QOString& text) : QOXmsg(text), code_(code) {}
        ~Xmsg() override;
        uint32_t Code() const noexcept { return code_; }

    private:
        uint32_t code_;
    };

    // The store's type: statement execution lets it pass unchanged.
    using ProgramFailure = ::ProgramFailure;

    explicit HYP_KYR(const KYRPtr<KYRObj*>& entry);
    ~HYP_KYR() override;

    virtual bool IsOnLine() = 0;
    virtual void NoteSetupChange(uint32_t count) = 0;
    virtual void LabelWritten(bool resetToName);
    // 0 means no level for the method.
    virtual uint32_t MethodSecurityLevel(uint32_t method);
    // Empty when the entry has no security table.
    virtual std::shared_ptr<const ::SecurityLevels> SecurityLevels();
    // Works on the given entry: a manager of modules keeps its modules in ascending
    // handle order, everything else in arrival order.
    virtual void AddSetupHandle(ModuleObj& entry, uint32_t handle);

    virtual const PICType& Method1(const PICType& argument);
    virtual const PICType& Method2(const PICType& argument);
    virtual const PICType& Method3(const PICType& argument);
    virtual const PICType& Method128(const PICType& argument);
    virtual const PICType& Method129(const PICType& argument);
    virtual const PICType& MethodSecurity(const PICType& argument);
    virtual const PICType& Method131(const PICType& argument);
    virtual const PICType& Method132(const PICType& argument);
    virtual const PICType& Method133(const PICType& argument);
    virtual const PICType& Method134(const PICType& argument);

    virtual uint32_t ClassId();
    virtual bool IsDue(uint32_t method, const PICType& argument);
    virtual const PICType& InvokeMethod(uint32_t method, const PICType& argument);

    // One statement against the registered objects; failures become failure values.
    static const PICType& InvokeOnObject(uint32_t handle, uint32_t method, const PICType& argument);
    static bool AskObjectDue(uint32_t handle, uint32_t method, const PICType& argument);

    uint32_t Handle();
    uint32_t ParentHandle();
    KYRPtr<KYRObj*> ObjectPointer() const;
    KYRPtr<ModuleObj*> ModulePointer() const;
    KYRPtr<KYRObj*> BoundObject(uint32_t handle) const;
    QOString NodeName() const;
    CompleteObjectHandle CompleteHandle();
    void AdoptSubsystemNodeName();

    // The levels a caller needs to read an object, to change it, and to change a tree.
    static constexpr uint32_t kReadLevel = 16;
    static constexpr uint32_t kWriteLevel = 32;
    static constexpr uint32_t kModuleLevel = 48;

    void CheckMethodSecurity(uint32_t method, uint32_t requiredLevel, const PICType& argument);
    static bool IsVoid(const PICType& argument);
    // The invalid-argument failure unless the argument is void.
    static void RequireVoid(const PICType& argument);
    [[noreturn]] static void ThrowInvalidArgument(const PICType& argument);
    [[noreturn]] static void ThrowInvalidArgument(const PICType& argument, const char* expectedType);
    [[noreturn]] static void ThrowNotOffLine();

    // The entry taken out of its module's list and its tree, for the caller to delete;
    // null when nothing was detached.
    static std::unique_ptr<KYRObj> DetachSetupObject(const KYRPtr<KYRObj*>& entry);
    static std::unique_ptr<KYRObj> DetachOutputObject(const KYRPtr<KYRObj*>& entry);

    // The object's lock for the classes built on it; the framework never takes it.
    const CriticalSectionDR& ObjectLock() const { return record_->lock; }

protected:
    // Numbers bound by the levels of one class are distinct; a later binding of a
    // number replaces the earlier one.
    template <class C>
    void Bind(uint32_t method, C* object, const PICType& (C::*member)(const PICType&))
    {
        BindOperator(method, std::make_unique<KYRMethod<C>>(object, member));
    }
    void BindOperator(uint32_t method, std::unique_ptr<KYRMethodOperator> binding);

private:
    struct BindingRecord
    {
        explicit BindingRecord(const KYRPtr<KYRObj*>& entry) : entry(entry) {}
        std::unique_ptr<std::unordered_map<uint32_t, std::unique_ptr<KYRMethodOperator>>> methods;
        KYRPtr<KYRObj*> entry;
        CriticalSectionDR lock;
    };
    void EnsureMethodTable();

    std::unique_ptr<BindingRecord> record_;
};

using HypKyrReference = ReferenceHandle<HYP_KYR>;

void RegisterHypKyr(const HypKyrReference& object);
void UnregisterHypKyr(const HypKyrReference& object);
HypKyrReference FindHypKyrByHandle(uint32_t handle);
// Takes every object out of the registry (the objects go with their last reference,
// outside the lock).
void UnregisterAllHypKyr();
const CriticalSectionDR& HypKyrRegistryLock();

// Written once before the threads start.
QOString HypNodeName();
void SetHypNodeName(const QOString& name);

// The levels a node's request was granted; threads without one are not restricted.
class RemoteCallerScope
{
public:
    RemoteCallerScope(uint32_t level, const QOString& sender);
    ~RemoteCallerScope();
    RemoteCallerScope(const RemoteCallerScope&) = delete;
    RemoteCallerScope& operator=(const RemoteCallerScope&) = delete;

private:
    int64_t previousLevel_;
    const QOString* previousSender_;
    QOString sender_;
};

// The node whose request the thread is serving; empty when it serves none.
QOString RemoteCallerNode();

// The hooks the program store reaches the own objects through.
const ObjectFrameworkHooks& OwnObjectFrameworkHooks();
