/*
 * Turns a list of statement calls into an encoded program, wraps it in a PIC message and that in a
 * node message; on the way back it decodes a reply's result into texts. Values being built or
 * decoded live in a memory arena, so they are used only while it exists, and what leaves these
 * functions is copied out. RequestProgram's message is what RequestMessage expects as its program.
 */
#include "ProgramRequests.h"

#include <cstdlib>
#include <memory>

#include "FailureValues.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picstmt.h"
#include "messaging/nmm_mesg.h"
#include "nodes/mssngr.h"
#include "tools/utils/MemoryBlob.h"

std::vector<uint8_t> EncodedProgram(const std::vector<StatementCall>& calls)
{
    RegisteredMemoryBlob arena;
    // The program, its statements and the default arguments are placed in the arena, so none of
    // them is deleted singly.
    auto* program = new (&arena) Program(&arena);
    for (const StatementCall& call : calls) {
        PICType* argument = call.argument ? call.argument(&arena) : new (&arena) VoidType(&arena);
        auto* invocation = new (&arena) MethodInvocation(call.method, argument, &arena);
        program->Append(new (&arena) Statement(call.handle, invocation, &arena));
    }
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    EncodeValue(*program, bytes, length, 0);
    // EncodeValue hands back a buffer that is released with free, so the bytes are copied first.
    std::vector<uint8_t> out(bytes, bytes + length);
    std::free(bytes);
    return out;
}

PIC_Message RequestProgram(uint16_t pid, uint16_t actions, uint8_t frequency, const std::vector<StatementCall>& calls)
{
    PIC_Message pic;
    pic.SetActions(static_cast<uint16_t>(actions | PIC_MessageImpl::Request));
    pic.SetPID(pid);
    pic.SetFrequency(frequency);
    // Without calls the message carries no program at all, which differs from carrying an encoded
    // empty one.
    if (!calls.empty()) {
        const std::vector<uint8_t> program = EncodedProgram(calls);
        pic.SetProgram(program.data(), static_cast<uint32_t>(program.size()));
    }
    return pic;
}

VSIN_Message RequestMessage(uint32_t source, uint32_t destination, uint32_t session, const PIC_Message& program,
                            const VSIN_Password& password)
{
    VSIN_Header header(0, VSIN_Header::Request | VSIN_Header::Nakable, AddressFromValue(source),
                       AddressFromValue(destination), password);
    header.sessionId = session;
    return VSIN_Message(header, PIC_MessageIncluded(program));
}

std::vector<std::string> ResultTexts(const PIC_Message& reply)
{
    std::vector<std::string> texts;
    if (reply.GetResultLength() == 0) {
        return texts;
    }
    RegisteredMemoryBlob* arena = nullptr;
    PICType* results = DecodeValue(reply.GetResult(), reply.GetResultLength(), arena);
    // The decoded values sit in this arena, so the owner must live until the last one is printed.
    const std::unique_ptr<RegisteredMemoryBlob> owner(arena);
    const auto print = [&texts](const PICType* value) {
        // A failure with code 5 becomes "failure 5". One whose code is 0 cannot be told from an
        // ordinary value here and is printed as text.
        if (FailureCode(*value) != 0) {
            texts.push_back("failure " + std::to_string(FailureCode(*value)));
            return;
        }
        QOString text;
        value->ToString(text, 0, 3, true);
        texts.emplace_back(text.Data());
    };
    // A container gives one text per element, in its own order; a single value gives one text, and
    // a null result none.
    if (const auto* container = dynamic_cast<const PICTypeContainer*>(results)) {
        container->ForEach([&](PICType* value) { print(value); });
    } else if (results != nullptr) {
        print(results);
    }
    return texts;
}
