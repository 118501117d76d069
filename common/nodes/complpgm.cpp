/*
 * Runs a program received from another node, or tells whether one of its statements has a change
 * due. Execute and IsChangeDue both take the decoded program, pick out its statements and copy
 * each argument into an arena that lives for the one call. Execute has the results appended to a
 * single reply buffer in statement order and ends by setting both result and status. The reply is
 * all or nothing: one failing statement leaves an empty result.
 */
#include "nodes/complpgm.h"

#include <iomanip>
#include <memory>
#include <string>
#include <vector>

#include "kyr/typescpp/ValueWriteBuffer.h"
#include "kyr/typescpp/picstmt.h"
#include "nodes/kyrpgm.h"
#include "nodes/methodnames.h"
#include "tools/utils/Diagnostics.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/ReportCaught.h"

namespace
{

bool ProgramTracing()
{
    // Level 5 traces, since 5 & 4 is 4; level 3 does not.
    return (CommonDiagnostics::Level() & 4) != 0;
}

std::vector<const Statement*> StatementsOf(const Program& program)
{
    std::vector<const Statement*> statements;
    // The pointers lead into the program's own elements and hold only while it lives; elements of
    // other types are skipped.
    program.ForEach([&](PICType* element) {
        if (const auto* statement = dynamic_cast<const Statement*>(element)) {
            statements.push_back(statement);
        }
    });
    return statements;
}

PICType* CopyArgument(const Statement& statement, RegisteredMemoryBlob* arena)
{
    PICType* argument = statement.Invocation()->Argument();
    return argument != nullptr ? argument->CopyToBlob(arena) : nullptr;
}

void ExecuteStatement(const Statement& statement, RegisteredMemoryBlob* arena, ValueWriteBuffer& writer)
{
    PICType* argument = CopyArgument(statement, arena);
    const uint32_t method = statement.Invocation()->Method();
    const bool tracing = ProgramTracing();
    if (tracing) {
        QOString name = MethodName(method);
        std::ostream& trace = CommonDiagnostics::Instance().Write();
        trace << "\n\nExecuting statement " << std::hex << statement.Handle() << std::dec << ".";
        if (name.IsEmpty()) {
            trace << method;
        } else {
            trace << name.Data();
        }
        trace << ".";
    }
    PICType* result = InvokeOnObject(statement.Handle(), method, argument);
    if (result == nullptr) {
        // Ends the whole program: Execute catches this and sets BadProgram.
        throw QOXmsg("Invalid method ");
    }
    result->write(writer);
    if (tracing) {
        std::ostream& trace = CommonDiagnostics::Instance().Write();
        QOString text;
        result->ToString(text, 8192, 3, true);
        trace << "\n\n  Result is " << text.Data() << ".";
    }
}

// A failed program's entry names the default computer.
constexpr CaughtStyle kProgramFailure{.computer = ""};

} // namespace

CompleteProgram::~CompleteProgram() = default;

bool CompleteProgram::Execute()
{
    // Cleared first, so that a program that cannot be decoded ends with an empty result.
    SetResult(nullptr, 0);
    Program* program = DecodedProgram();
    if (program == nullptr) {
        SetStatus(PIC_MessageImpl::BadProgram);
        return false;
    }
    try {
        RegisteredMemoryBlob arena;
        std::vector<uint8_t> buffer(ReplyBufferSize());
        ValueWriteBuffer writer;
        InitValueWriteBuffer(writer, buffer.data(), buffer.size());
        for (const Statement* statement : StatementsOf(*program)) {
            // What earlier statements did to this node's objects is not undone here when a later
            // one throws; only their results are dropped.
            ExecuteStatement(*statement, &arena, writer);
        }
        SetResult(buffer.data(), static_cast<uint32_t>(writer.Length()));
        SetStatus(PIC_MessageImpl::Good);
        return true;
    } catch (const ProgramFailure& failure) {
        // This failure brings its own status and is not reported, unlike the ones below.
        SetStatus(failure.Status());
    } catch (const QOXmsg& failure) {
        SetStatus(PIC_MessageImpl::BadProgram);
        ReportCaught(KYRProgram::LocalNodeName(), failure.Text().Data(), __FILE__, __LINE__, kProgramFailure);
    } catch (PICErrors code) {
        SetStatus(PIC_MessageImpl::BadProgram);
        const std::string text = "PICError " + std::to_string(static_cast<int>(code));
        ReportCaught(KYRProgram::LocalNodeName(), text.c_str(), __FILE__, __LINE__, kProgramFailure);
    } catch (...) {
        SetStatus(PIC_MessageImpl::BadProgram);
        ReportCaught(KYRProgram::LocalNodeName(), "unknown", __FILE__, __LINE__, kProgramFailure);
    }
    // Reached only from the handlers above, as the try block returns true at its end.
    SetResult(nullptr, 0);
    return false;
}

bool CompleteProgram::IsChangeDue()
{
    Program* program = DecodedProgram();
    if (program == nullptr) {
        return false;
    }
    try {
        RegisteredMemoryBlob arena;
        for (const Statement* statement : StatementsOf(*program)) {
            PICType* argument = CopyArgument(*statement, &arena);
            if (AskObjectDue(statement->Handle(), statement->Invocation()->Method(), argument)) {
                // The first due object settles the answer; later statements are not asked.
                return true;
            }
        }
    } catch (...) {
        // A failing object ends the walk with what was found so far.
    }
    return false;
}
