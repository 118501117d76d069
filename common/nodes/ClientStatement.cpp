/*
 * Keeps one call to an object of another node until its answer comes. The constructor puts a
 * private copy of the argument in the statement's own arena, so the caller may drop its own at
 * once; EncodedLength measures the call by encoding a second, temporary copy.
 */
#include "nodes/ClientStatement.h"

#include <new>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picstmt.h"

ClientStatement::Xmsg::~Xmsg() = default;
ClientStatement::NotValidKYRHandle::~NotValidKYRHandle() = default;

ClientStatement::ClientStatement(uint32_t handle, uint32_t method, const PICType* argument, PICType* preset)
    : handle_(handle), method_(method), preset_(preset)
{
    if (handle == 0xffffffffu) {
        ThrowInvalidHandle();
    }
    arena_ = std::make_unique<RegisteredMemoryBlob>(512);
    // argument_ is never null after this, so EncodedLength copies it without a test.
    argument_ = argument != nullptr ? argument->CopyToBlob(arena_.get()) : new (arena_.get()) VoidType(arena_.get());
}

ClientStatement::~ClientStatement() = default;

void ClientStatement::ThrowInvalidHandle()
{
    throw NotValidKYRHandle();
}

uint32_t ClientStatement::EncodedLength() const
{
    RegisteredMemoryBlob scratch;
    auto* invocation = new (&scratch) MethodInvocation(method_, argument_->CopyToBlob(&scratch), &scratch);
    auto* statement = new (&scratch) Statement(handle_, invocation, &scratch);
    return EncodedValueLength(*statement, 1024);
}
