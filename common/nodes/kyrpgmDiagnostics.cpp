/*
 * Prints live programs, their statements and discarded messages, and answers the commands of the
 * program layer's diagnostic group. A command enters through DiagnosticCommand, which adds the
 * options on its first run and then lets the group execute the line. The two information options
 * walk the live set and print from it. A walk holds the live lock, and PrintStatements takes the
 * program's own lock inside it, which is the order the reply path uses too. SwitchOn is the test
 * made before anything is traced.
 */
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "kyr/typescpp/PICText.h"
#include "messaging/nmm_mesg.h"
#include "nodes/kyrpgmLayer.h"
#include "nodes/methodnames.h"
#include "qodl/DiagStream.h"
#include "qodl/QODiagnostic.h"

using namespace kyrpgm;

namespace
{

// The readable form of a run-time type name.
std::string TypeNameOf(const std::type_info& type)
{
    // With a null buffer the demangler allocates the text with malloc, so it is copied into a
    // string and then released with free. If demangling fails, the raw name is used instead, and
    // free accepts the null pointer.
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable != nullptr ? readable : type.name();
    std::free(readable);
    return name;
}

void PrintStatementLine(std::ostream& os, const ClientStatement& statement)
{
    // A method without a known name is shown by its value. The stream is put back to decimal after
    // the handle, so that value is not printed in hex.
    const QOString name = MethodName(statement.Method());
    os << "\t0x" << std::hex << statement.Handle() << std::dec << " ";
    if (name.IsEmpty()) {
        os << statement.Method();
    } else {
        os << name.Data();
    }
    os << " ";
    PrintValueToStream(os, statement.Argument());
    os << "\n";
}

} // namespace

// ---------------------------------------------------------------------------------------
// Diagnostics.

void KYRProgram::Print(std::ostream& os) const
{
    // The address printed here is the one the "display" command expects as its argument.
    os << "KYRProgram: < Type: " << TypeNameOf(typeid(*this)).c_str()
       << "\n\tAddress: " << static_cast<const void*>(this) << "\n\tNode: " << nodeName_.Data();
    // Saved because std::hex stays set on a stream; without the restore the caller's later numbers
    // would come out in hex. A pid of 255 is printed here as ff.
    const std::ios_base::fmtflags saved = os.flags();
    const ProgramAttributes attributes = Attributes();
    os << std::hex << "\n\tpid: " << CurrentPid() << "\n\tFrequency: " << attributes.Frequency
       << "\n\tPriority: " << attributes.Priority << "\n\tServices: " << attributes.Services << ">\n\t\n";
    os.flags(saved);
}

void KYRProgram::PrintStatements(std::ostream& os) const
{
    // Keeps the statement list from changing during the walk. A program without a list still
    // prints the empty braces.
    CriticalSectionDR::Acquire guard(*lock_);
    os << "\n{\n";
    if (statements_) {
        for (const ClientStatement* statement : *statements_) {
            PrintStatementLine(os, *statement);
        }
    }
    os << "\n}\n"
       << "\n";
}

void KYRProgram::PrintAll(std::ostream& os)
{
    Layer& layer = TheLayer();
    if (!layer.live) {
        return;
    }
    // The reaper deletes programs only while it holds this lock, so no element can vanish while it
    // is being printed.
    CriticalSectionDR::Acquire guard(*layer.live);
    for (const KYRProgram* program : layer.live->Elements()) {
        program->Print(os);
    }
}

void KYRProgram::PrintBytes(std::ostream& os, const uint8_t* bytes, uint32_t length)
{
    const std::ios_base::fmtflags saved = os.flags();
    // The length is forced to decimal whatever base the caller had set, and only the bytes are in
    // hex. A row starts at every index divisible by 8, so 10 bytes give a row of 8 and a row of 2.
    os << "\nKYRProgram containing " << std::dec << length << "bytes:" << std::hex;
    for (uint32_t i = 0; i < length; ++i) {
        if (i % 8 == 0) {
            os << "\n";
        }
        // Without the cast a uint8_t would be written as a character.
        os << static_cast<unsigned>(bytes[i]);
    }
    os.flags(saved);
}

void KYRProgram::LogDiscarded(VSIN_Message* message)
{
    if (message == nullptr || !SwitchOn("log_discards")) {
        return;
    }
    DiagStream trace(DiagnosticGroup());
    message->Print(trace, VSIN_Message::PrintEnable | VSIN_Message::PrintAllPrograms | VSIN_Message::PrintDump);
}

QODiagnosticExt* KYRProgram::DiagnosticGroup()
{
    // Null until CreateLayerObjects has made the group, so callers must test the result.
    Layer& layer = TheLayer();
    CriticalSectionDR::Acquire guard(layer.groupLock);
    return layer.group;
}

bool KYRProgram::SwitchOn(const char* key)
{
    QODiagnosticExt* group = DiagnosticGroup();
    if (group == nullptr) {
        return false;
    }
    // The cast yields null for an absent option and for one that is not a boolean switch; both
    // count as off.
    auto option = std::dynamic_pointer_cast<BooleanDiagnosticOption>(group->FindOption(key));
    return option && option->IsOn();
}

bool KYRProgram::DiagnosticCommand(DiagCommand& command)
{
    Layer& layer = TheLayer();
    QODiagnosticExt* group = DiagnosticGroup();
    if (group == nullptr) {
        return false;
    }
    // The exchange lets one caller alone add the options, even if commands arrive on several
    // threads. Until a first command has come, none of these switches exists and SwitchOn answers
    // false for them.
    if (!layer.optionsRegistered.exchange(true)) {
        group->AddOption("show_programs_sent", std::make_shared<BooleanDiagnosticOption>("Show programs sent"));
        group->AddOption("log_discards", std::make_shared<BooleanDiagnosticOption>("Show discarded programs"));
        group->AddOption("show_pic_messages", std::make_shared<BooleanDiagnosticOption>("Show pic messages"));
        group->AddOption("show_pid_changes", std::make_shared<BooleanDiagnosticOption>("Show pid allocates and frees"));
        group->AddOption("show_mssngr_transactions",
                         std::make_shared<BooleanDiagnosticOption>("Show mssngr transactions"));
        group->AddOption("show",
                         std::make_shared<GetInfoOption>("Show program information",
                                                         [](std::ostream& os, const QOString&) { PrintAll(os); }));
        group->AddOption("display", std::make_shared<GetInfoOption>(
                                        "Display the contents of a program", [](std::ostream& os, const QOString& arg) {
                                            // Base 0 takes the prefix into account: "0x1f" and
                                            // "31" both give 31. Text that is no number gives 0,
                                            // which matches no program.
                                            const uintptr_t address = std::strtoull(arg.Data(), nullptr, 0);
                                            Layer& l = TheLayer();
                                            bool shown = false;
                                            if (l.live) {
                                                CriticalSectionDR::Acquire guard(*l.live);
                                                for (const KYRProgram* program : l.live->Elements()) {
                                                    // The typed address is only compared, not followed;
                                                    // printing goes through the pointer from the live
                                                    // set, so a wrong address cannot be dereferenced.
                                                    if (reinterpret_cast<uintptr_t>(program) == address) {
                                                        program->PrintStatements(os);
                                                        shown = true;
                                                        break;
                                                    }
                                                }
                                            }
                                            if (!shown) {
                                                os << "#No program at address "
                                                   << reinterpret_cast<const void*>(address);
                                            }
                                            os << "\n";
                                        }));
    }
    return group->Execute(command);
}
