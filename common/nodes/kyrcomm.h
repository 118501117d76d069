// Client-side proxies of a remote node's objects: each fills a local description of
// its object from the statements it adds to a group's programs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nodes/kyrpgm.h"

class ExceptionType;
class KYRObj;
class PICType;
class ProgramGroup;

// A program that owns the statements added to it.
class StatementOwner
{
public:
    virtual void Adopt(std::unique_ptr<ClientStatement> statement) = 0;

protected:
    ~StatementOwner() = default;
};

class KyrCommunicator
{
public:
    KyrCommunicator(uint32_t handle, ProgramGroup* group);
    virtual ~KyrCommunicator();
    KyrCommunicator(const KyrCommunicator&) = delete;
    KyrCommunicator& operator=(const KyrCommunicator&) = delete;

    // The program pointed to may be replaced by a fresh one. Always true.
    virtual bool BuildRetrieveStatements(KYRProgram** current, bool retrieve);
    virtual bool BuildWriteStatements(KYRProgram** current);

    // Takes the object; registers this communicator in the group under its handle.
    void SetObject(KYRObj* object);
    KYRObj* Object() const { return object_; }
    uint32_t KindClass() const { return kindClass_; }
    ProgramGroup* Group() const { return group_; }
    bool ReadsDisplayName() const { return readsDisplayName_; }
    void SetReadsDisplayName(bool on) { readsDisplayName_ = on; }

    void TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result);

    template <class K>
    using Callback = void (K::*)(uint32_t handle, uint32_t method, PICType* argument, PICType* result);

    // The one way a statement is added: the preset answer asked for, the statement
    // handed to the program and the group told which communicator it serves.
    template <class K>
    static void AddStatement(KYRProgram* program, uint32_t handle, uint32_t method, K* c, Callback<K> callback,
                             const PICType* argument = nullptr, bool preset = true)
    {
        PICType* answer = preset ? PresetAnswer(program, method, c->KindClass(), handle) : nullptr;
        auto statement = std::make_unique<TClientStatement<K>>(c, callback, handle, method, argument, answer);
        c->Hand(program, std::move(statement));
    }

    // As AddStatement, but a statement that would take the program past the node's
    // byte limit goes into a fresh program once the full one is sent.
    template <class K>
    static void AddWriteStatement(KYRProgram** current, uint32_t handle, uint32_t method, K* c, Callback<K> callback,
                                  const PICType* argument, bool preset = true)
    {
        PICType* answer = preset ? PresetAnswer(*current, method, c->KindClass(), handle) : nullptr;
        auto statement = std::make_unique<TClientStatement<K>>(c, callback, handle, method, argument, answer);
        if (c->WouldOverflow(*current, *statement)) {
            c->FlushCurrent(current);
            answer = CopyPreset(answer, *current);
            statement = std::make_unique<TClientStatement<K>>(c, callback, handle, method, argument, answer);
        }
        c->Hand(*current, std::move(statement));
    }

protected:
    KyrCommunicator(uint32_t kindClass, KYRObj* object, ProgramGroup* group);

    // The failure of a statement whose result has another type than expected: the
    // exception it carries, else none.
    void RecordMismatch(uint32_t handle, uint32_t method, PICType* result);
    // Stores a result of the expected type, else records it by the result rules.
    template <class T, class F>
    void Take(uint32_t handle, uint32_t method, PICType* result, F store)
    {
        if (auto* value = dynamic_cast<T*>(result)) {
            store(*value);
            Record(handle, method, nullptr);
        } else {
            RecordMismatch(handle, method, result);
        }
    }
    void Record(uint32_t handle, uint32_t method, ExceptionType* failure);
    // The one method a kind's callback stores; any other is answered without failure.
    template <class T, class F>
    void TakeOnly(uint32_t wanted, uint32_t handle, uint32_t method, PICType* result, F store)
    {
        if (method != wanted) {
            Record(handle, method, nullptr);
        } else {
            Take<T>(handle, method, result, store);
        }
    }
    // Whether the object's comment marks the write of the method.
    bool Pending(uint32_t method) const;
    bool PendingReset(uint32_t method) const;
    // A label write (128, or a boolean's 500/501) from a label, the name standing in.
    template <class K>
    void AddLabelWrite(KYRProgram** current, uint32_t method, K* c, Callback<K> callback, const QOString* label,
                       const QOString& name);

    void Hand(KYRProgram* program, std::unique_ptr<ClientStatement> statement);

private:
    static PICType* PresetAnswer(KYRProgram* program, uint32_t method, uint32_t kindClass, uint32_t handle);
    static PICType* CopyPreset(const PICType* answer, KYRProgram* program);
    bool WouldOverflow(KYRProgram* program, const ClientStatement& statement) const;
    void FlushCurrent(KYRProgram** current);

    KYRObj* object_ = nullptr;
    uint32_t kindClass_;
    ProgramGroup* group_;
    bool readsDisplayName_ = false;
    // Statements of programs that do not own their statements.
    std::vector<std::unique_ptr<ClientStatement>> kept_;
};

class RegisterCommunicator : public KyrCommunicator
{
public:
    RegisterCommunicator(uint32_t handle, ProgramGroup* group);
    bool BuildRetrieveStatements(KYRProgram** current, bool retrieve) override;
    bool BuildWriteStatements(KYRProgram** current) override;
    void TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result);

    // A register communicator for the handle, made in the group, that adds only its
    // value read.
    static bool ReadValueOf(KYRProgram* program, uint32_t handle, ProgramGroup* group);

protected:
    RegisterCommunicator(uint32_t kindClass, KYRObj* object, ProgramGroup* group);
    // The register's own writes after a kind's.
    bool BuildRegisterWrites(KYRProgram** current);
};

class BooleanCommunicator : public RegisterCommunicator
{
public:
    BooleanCommunicator(uint32_t handle, ProgramGroup* group);
    bool BuildRetrieveStatements(KYRProgram** current, bool retrieve) override;
    bool BuildWriteStatements(KYRProgram** current) override;
    void TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result);
};

class CalendarCommunicator : public RegisterCommunicator
{
public:
    CalendarCommunicator(uint32_t handle, ProgramGroup* group);
    bool BuildRetrieveStatements(KYRProgram** current, bool retrieve) override;
    bool BuildWriteStatements(KYRProgram** current) override;
    void TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result);
};

class ArrayRegCommunicator : public RegisterCommunicator
{
public:
    bool BuildRetrieveStatements(KYRProgram** current, bool retrieve) override;
    void TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result);

protected:
    ArrayRegCommunicator(uint32_t kindClass, KYRObj* object, ProgramGroup* group);
};

// A kind whose own part is one read, asked before its base's reads. The Read row in
// kyrcomm.cpp gives the object, its class, the method and where the result goes.
template <class Base, class Read>
class OneReadCommunicator : public Base
{
public:
    OneReadCommunicator(uint32_t handle, ProgramGroup* group);
    bool BuildRetrieveStatements(KYRProgram** current, bool retrieve) override;
    void TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result);
};

namespace kyrcomm_detail
{
struct EnumRead;
struct AddressRead;
struct BoundsRead;
struct LogPositionRead;
struct EventRolloverRead;
} // namespace kyrcomm_detail

extern template class OneReadCommunicator<RegisterCommunicator, kyrcomm_detail::EnumRead>;
extern template class OneReadCommunicator<RegisterCommunicator, kyrcomm_detail::AddressRead>;
extern template class OneReadCommunicator<RegisterCommunicator, kyrcomm_detail::BoundsRead>;
extern template class OneReadCommunicator<ArrayRegCommunicator, kyrcomm_detail::LogPositionRead>;
extern template class OneReadCommunicator<ArrayRegCommunicator, kyrcomm_detail::EventRolloverRead>;

using EnumCommunicator = OneReadCommunicator<RegisterCommunicator, kyrcomm_detail::EnumRead>;
using AddrCommunicator = OneReadCommunicator<RegisterCommunicator, kyrcomm_detail::AddressRead>;
using BoundedCommunicator = OneReadCommunicator<RegisterCommunicator, kyrcomm_detail::BoundsRead>;
// The logs read no value; an event log reads no position either.
using LogRegCommunicator = OneReadCommunicator<ArrayRegCommunicator, kyrcomm_detail::LogPositionRead>;
using EventRegCommunicator = OneReadCommunicator<ArrayRegCommunicator, kyrcomm_detail::EventRolloverRead>;

class ModuleCommunicator : public KyrCommunicator
{
public:
    ModuleCommunicator(uint32_t handle, ProgramGroup* group);
    bool BuildRetrieveStatements(KYRProgram** current, bool retrieve) override;
    bool BuildWriteStatements(KYRProgram** current) override;
    void TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result);

    bool AddSetupHandlesRead(KYRProgram* program);

protected:
    ModuleCommunicator(uint32_t kindClass, KYRObj* object, ProgramGroup* group);
};

class ManagerCommunicator : public ModuleCommunicator
{
public:
    ManagerCommunicator(uint32_t handle, ProgramGroup* group);
    bool BuildRetrieveStatements(KYRProgram** current, bool retrieve) override;
    bool BuildWriteStatements(KYRProgram** current) override;
    virtual void BuildSecurityLevelStatements(KYRProgram* program);
    void TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result);

    bool AddAggregateSetupCounterRead(KYRProgram* program);
    // Created and destroyed module handles, in arrival order; null before the first.
    const std::vector<uint32_t>* ChangedHandles() const { return changedHandles_.get(); }

private:
    std::unique_ptr<std::vector<uint32_t>> changedHandles_;
};

// The communicator kind for an object of the class; null when the handle is skipped.
KyrCommunicator* MakeCommunicator(uint32_t handle, uint32_t classId, bool fullRead, ProgramGroup* group);
