// diag_query_peer <node name> <server node> <register handle> <query>: a node that
// runs the program layer, opens the query on the server's query register, fetches
// one page and closes the statement. It prints "open <statement>", one line per row
// ("row" and the cells, each after a '|'), "rows <count>" and "close <answer>"; a
// refusal as "failure <code> <message>", no answer as "timeout".
#include <com.h>
#include <suite.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picstmt.h"
#include "messaging/nmm_base.h"
#include "nodes/kyrpgm.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

// A cell's text on one line: texts print indented and quoted.
std::string CellText(const PICType* cell)
{
    // Tested before printing, so a void cell reads "void" whatever text it would print itself.
    if (dynamic_cast<const VoidType*>(cell) != nullptr) {
        return "void";
    }
    QOString printed;
    cell->ToString(printed, 0, 3, false);
    std::string text;
    // Line breaks and tabs are dropped wherever they stand, those inside the cell's own text
    // included, so that one row stays on one output line.
    for (const char c : std::string(printed.View())) {
        if (c != '\n' && c != '\t') {
            text += c;
        }
    }
    // Takes off one outer pair of quotes and leaves inner ones alone. The size test keeps a lone
    // quote from being taken for both ends.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

// One statement sent once; its result kept as the printed lines.
class Call : public KYRProgram
{
public:
    explicit Call(const QOString& node) : KYRProgram(node) { Register(); }

    void ReceiveStarted() override {}
    // Wait wakes only through Finish, so a result must have passed through Take before this is
    // called.
    void ReceiveFinished() override { Finish(); }
    // The inner block gives the lock back before Finish takes it again; std::mutex is not
    // recursive, so holding it across the call would block for good.
    void ReceiveError(KYRProgram*, uint8_t status, uint16_t) override
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            lines_ = "error " + std::to_string(status);
        }
        Finish();
    }
    // Sorts the answer by its type. A failure replaces the lines and ends there. An unsigned value
    // is kept for Value and also printed as text further down. A list is read as rows, and a null
    // result matches no cast and leaves an empty text.
    void Take(const PICType* result)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (const auto* failure = dynamic_cast<const ExceptionType*>(result)) {
            QOString message;
            if (failure->Message() != nullptr) {
                failure->Message()->ToString(message, 0, 3, false);
            }
            lines_ = "failure " + std::to_string(failure->Code()->Raw()) + " " + message.Data();
            return;
        }
        if (const auto* handle = dynamic_cast<const UnsignedType*>(result)) {
            value_ = static_cast<uint32_t>(handle->Raw());
        }
        if (const auto* rows = dynamic_cast<const PICTypeList*>(result)) {
            for (uint32_t i = 0; i < rows->Count(); ++i) {
                const auto* row = dynamic_cast<const PICTypeList*>(rows->At(static_cast<int32_t>(i)));
                lines_ += "row";
                // An entry that is not a list prints as a bare "row" and still counts in the
                // total. A row with the cells A and void prints as "row|A|void".
                for (uint32_t c = 0; row != nullptr && c < row->Count(); ++c) {
                    lines_ += "|" + CellText(row->At(static_cast<int32_t>(c)));
                }
                lines_ += "\n";
            }
            // Appended after the row lines, so an empty page gives just "rows 0".
            lines_ += "rows " + std::to_string(rows->Count());
            return;
        }
        QOString text;
        if (result != nullptr) {
            result->ToString(text, 0, 3, true);
        }
        lines_ = text.Data();
    }

    // The lines, "timeout" when no answer came within the bound.
    std::string Wait()
    {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate covers an answer that came before the wait began as well as a wake-up
        // without one.
        if (!changed_.wait_for(hold, std::chrono::seconds(20), [&] { return finished_; })) {
            return "timeout";
        }
        return lines_;
    }
    // Stays 0 unless Take met an unsigned result; main reads 0 as no statement opened.
    uint32_t Value() const { return value_; }

private:
    void Finish()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        finished_ = true;
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::string lines_;
    uint32_t value_ = 0;
    bool finished_ = false;
};

// Hands its result on to the Call it was made for. It keeps only a reference, so the Call must
// outlive it.
class Statement : public ClientStatement
{
public:
    Statement(Call& call, uint32_t handle, uint32_t method, const PICType* argument)
        : ClientStatement(handle, method, argument), call_(call)
    {
    }
    void Deliver(uint32_t, uint32_t, PICType*, PICType* result) override { call_.Take(result); }

private:
    Call& call_;
};

// The layer holds its programs until the process ends.
Call& Send(const char* server, uint32_t handle, uint32_t method, const PICType* argument)
{
    // Neither object is deleted here, so the returned reference stays good, also when an answer
    // arrives after Wait has given up.
    auto* call = new Call(server);
    call->AddStatement(new Statement(*call, handle, method, argument));
    ProgramAttributes attributes;
    attributes.ProgramFrequency = 1;
    call->Send(attributes);
    return *call;
}

// Messages go to stderr, which leaves stdout to the answer lines alone.
void Report(const QOString& text)
{
    std::fprintf(stderr, "diag_query_peer: %s\n", text.Data());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fputs("usage: diag_query_peer <node name> <server node> <register handle> <query>\n", stderr);
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    const char* server = argv[2];
    // Base 0 lets the prefix choose: 0x10 and 16 are the same handle. Text that is no number gives
    // 0.
    const auto reg = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    try {
        KYRProgram::Initialize(5000, argv[1], &Report, false);
        // Never deleted, as the statements hold arguments made in it and may still be under way
        // after a timeout.
        auto* blob = new RegisteredMemoryBlob;
        auto* query = new (blob) PICTypeList(blob);
        // The argument list has two places, and the query text must be the second, after a void.
        query->Append(new (blob) VoidType(blob));
        query->Append(const_cast<PICType*>(static_cast<const PICType*>(MakeStringValue(blob, QOString(argv[4])))));
        Call& open = Send(server, reg, 593, query);
        const std::string opened = open.Wait();
        // Without a statement there is nothing to fetch or close, so the refusal, error or timeout
        // is printed as it came. The process still ends with 0; a usage error gives 2 and a raised
        // QOXmsg gives 1.
        if (open.Value() == 0) {
            std::printf("%s\n", opened.c_str());
        } else {
            std::printf("open %u\n", open.Value());
            Call& fetch = Send(server, reg, 595, new (blob) UnsignedType(open.Value(), blob));
            std::printf("%s\n", fetch.Wait().c_str());
            // Sent whatever the fetch answered, so an opened statement is closed even after a
            // failed or late page.
            Call& close = Send(server, reg, 589, new (blob) UnsignedType(open.Value(), blob));
            std::printf("close %s\n", close.Wait().c_str());
        }
    } catch (const QOXmsg& failure) {
        std::fprintf(stderr, "diag_query_peer: %s\n", failure.Text().Data());
        return 1;
    }
    // _Exit does not flush the C streams, so without this the printed lines could be lost when
    // stdout is a pipe or a file.
    std::fflush(nullptr);
    // The router runs until the process ends.
    std::_Exit(0);
}
