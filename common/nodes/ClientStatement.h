// One call of a requester on an object of another node: the object's handle, the
// method and a copy of the argument in the statement's own arena, and the callback
// that takes the result when the program's reply comes. Statements belong to a
// KYRProgram ("nodes/kyrpgm.h"), which calls Deliver under its own lock.
#pragma once

#include <cstdint>
#include <memory>

#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

class PICType;

class ClientStatement
{
public:
    class Xmsg : public QOXmsg
    {
    public:
        explicit Xmsg(const QOString& text) : QOXmsg(text) {}
        ~Xmsg() override;
    };
    class NotValidKYRHandle : public Xmsg
    {
    public:
        NotValidKYRHandle() : Xmsg("0xffffffff is not a valid KYR Handle") {}
        ~NotValidKYRHandle() override;
    };

    // The argument is copied into the statement's own arena; none sends a void value.
    ClientStatement(uint32_t handle, uint32_t method, const PICType* argument = nullptr, PICType* preset = nullptr);
    virtual ~ClientStatement();
    ClientStatement(const ClientStatement&) = delete;
    ClientStatement& operator=(const ClientStatement&) = delete;

    // The result lives in the reply's scratch arena: keep a copy.
    virtual void Deliver(uint32_t handle, uint32_t method, PICType* argument, PICType* result) = 0;

    [[noreturn]] static void ThrowInvalidHandle();

    uint32_t EncodedLength() const;
    uint32_t Handle() const { return handle_; }
    uint32_t Method() const { return method_; }
    PICType* Argument() const { return argument_; }
    PICType* Preset() const { return preset_; }

private:
    uint32_t handle_;
    uint32_t method_;
    std::unique_ptr<RegisteredMemoryBlob> arena_;
    PICType* argument_;
    PICType* preset_;
};

// A requester's member function as a statement callback.
template <class X>
struct TKYRCallback
{
    using Member = void (X::*)(uint32_t handle, uint32_t method, PICType* argument, PICType* result);
    X* object;
    Member member;
    void operator()(uint32_t handle, uint32_t method, PICType* argument, PICType* result) const
    {
        (object->*member)(handle, method, argument, result);
    }
};

template <class Callback>
class FClientStatement : public ClientStatement
{
public:
    FClientStatement(const Callback& callback, uint32_t handle, uint32_t method, const PICType* argument = nullptr,
                     PICType* preset = nullptr)
        : ClientStatement(handle, method, argument, preset), callback_(callback)
    {
    }
    void Deliver(uint32_t handle, uint32_t method, PICType* argument, PICType* result) override
    {
        callback_(handle, method, argument, result);
    }

private:
    Callback callback_;
};

template <class X>
class TClientStatement : public FClientStatement<TKYRCallback<X>>
{
public:
    TClientStatement(X* object, typename TKYRCallback<X>::Member member, uint32_t handle, uint32_t method,
                     const PICType* argument = nullptr, PICType* preset = nullptr)
        : FClientStatement<TKYRCallback<X>>(TKYRCallback<X>{object, member}, handle, method, argument, preset)
    {
    }
};
