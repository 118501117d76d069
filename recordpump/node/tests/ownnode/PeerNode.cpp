// peer_node <node name> <write password>: a node that runs the program layer and
// sends one program of one statement for each line of its standard input,
//   <r|w> <target node> <handle> <method> void | u <number> | b <0|1> | t <text>
//                                          | h <handle>@<node>...
// ("w" sends the installation's write user and the password) and prints the answer
// as a line: the result's text, "failure <code> <message>" or "timeout". It ends with its input.
#include <com.h>
#include <suite.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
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

// One program with one answer. The main thread blocks in Wait while the program layer calls the
// Receive methods and the statement's Deliver from elsewhere, so answer_ and finished_ are touched
// only under lock_.
class Call : public KYRProgram
{
public:
    explicit Call(const QOString& node) : KYRProgram(node) { Register(); }

    void ReceiveStarted() override {}
    // The empty error keeps the text that Deliver stored.
    void ReceiveFinished() override { Finish({}); }
    void ReceiveError(KYRProgram*, uint8_t status, uint16_t) override { Finish("error " + std::to_string(status)); }

    // Stores the text without waking the waiter; only Finish does that, so Wait returns once the
    // program has ended and not at the first result.
    void Answer(const std::string& text)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        answer_ = text;
    }
    std::string Wait()
    {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate also covers a program that finished before the wait began. After a timeout
        // the object must stay alive, because the layer may still call it.
        if (!changed_.wait_for(hold, std::chrono::seconds(20), [&] { return finished_; })) {
            return "timeout";
        }
        return answer_;
    }

private:
    void Finish(const std::string& error)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // An error replaces an answer that was already stored.
        if (!error.empty()) {
            answer_ = error;
        }
        finished_ = true;
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    // Printed when the program finishes without a result having been delivered.
    std::string answer_ = "none";
    bool finished_ = false;
};

// Turns the result of its single statement into the answer's text. It holds the Call by reference,
// which stays valid because main never deletes a Call.
class TextStatement : public ClientStatement
{
public:
    TextStatement(Call& call, uint32_t handle, uint32_t method, const PICType* argument)
        : ClientStatement(handle, method, argument), call_(call)
    {
    }
    void Deliver(uint32_t, uint32_t, PICType*, PICType* result) override
    {
        // A failure arrives as an ordinary result object, so its type has to be tested before the
        // result is turned into text.
        if (const auto* failure = dynamic_cast<const ExceptionType*>(result)) {
            QOString message;
            if (failure->Message() != nullptr) {
                failure->Message()->ToString(message, 0, 3, false);
            }
            call_.Answer("failure " + std::to_string(failure->Code()->Raw()) + " " + message.Data());
            return;
        }
        // Stays empty for a null result, which then prints as an empty line.
        QOString text;
        if (result != nullptr) {
            result->ToString(text, 0, 3, true);
        }
        call_.Answer(text.Data());
    }

private:
    Call& call_;
};

// The argument of a command line's rest; null for bad use.
const PICType* Argument(std::istringstream& words, RegisteredMemoryBlob& blob)
{
    std::string kind;
    words >> kind;
    if (kind == "void") {
        return new (&blob) VoidType(&blob);
    }
    if (kind == "u" || kind == "b") {
        uint32_t value = 0;
        // Read as decimal; a missing or unreadable number leaves 0.
        words >> value;
        if (kind == "u") {
            return new (&blob) UnsignedType(value, &blob);
        }
        return new (&blob) BooleanType(value != 0 ? 1 : 0, &blob);
    }
    if (kind == "t") {
        std::string text;
        // Takes the rest of the line with its inner blanks and drops only the leading ones;
        // nothing after the kind gives an empty string.
        std::getline(words >> std::ws, text);
        return MakeStringValue(&blob, QOString(text.c_str()));
    }
    if (kind == "h") {
        auto* list = new (&blob) PICStrucArray<ExtendedHandleType>(&blob);
        std::string input;
        // Takes handles up to the end of the line; none at all gives an empty list.
        while (words >> input) {
            const size_t at = input.find('@');
            // Base 0 accepts hexadecimal here: "0x10@PEER" has its '@' at 4 and gives handle 16 on
            // node "PEER". Without an '@' the whole word is the handle and the node stays empty.
            const uint32_t handle = uint32_t(std::stoul(input.substr(0, at), nullptr, 0));
            const std::string node = at == std::string::npos ? std::string() : input.substr(at + 1);
            list->Append(new (&blob) ExtendedHandleType(handle, QOString(node.c_str()), &blob));
        }
        return list;
    }
    return nullptr;
}

// Goes to the error stream, so that standard output carries only "ready" and the answers.
void Report(const QOString& text)
{
    std::fprintf(stderr, "peer_node: %s\n", text.Data());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: peer_node <node name> <write password>\n", stderr);
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    try {
        KYRProgram::Initialize(5000, argv[1], &Report, false);
    } catch (const QOXmsg& failure) {
        std::fprintf(stderr, "peer_node: %s\n", failure.Text().Data());
        return 1;
    }
    // Printed only after initialisation succeeded, and flushed so that a caller reading through a
    // pipe can start sending lines.
    std::puts("ready");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string access;
        std::string target;
        uint32_t handle = 0;
        uint32_t method = 0;
        // Handle and method are read as decimal. With "512 2" both are set, but "0x200" stops at
        // the x, the method then fails to parse, Argument finds no kind and the line ends as "bad
        // use".
        words >> access >> target >> handle >> method;
        // Kept with the program the layer holds.
        auto* blob = new RegisteredMemoryBlob;
        const PICType* argument = Argument(words, *blob);
        if (argument == nullptr || (access != "r" && access != "w")) {
            // A rejected line is answered too, so the caller can count on one answer for each line
            // it sends.
            std::puts("bad use");
            std::fflush(stdout);
            continue;
        }
        // The layer holds its programs until the process ends.
        auto* call = new Call(QOString(target.c_str()));
        call->AddStatement(new TextStatement(*call, handle, method, argument));
        ProgramAttributes attributes;
        // The program is to run once, which matches the single answer Call waits for.
        attributes.ProgramFrequency = 1;
        if (access == "w") {
            attributes.SetFirstText("0");
            attributes.SetSecondText(argv[2]);
        }
        call->Send(attributes);
        // Blocks until this answer or the timeout, so the next line is not read before then.
        std::puts(call->Wait().c_str());
        std::fflush(stdout);
    }
    // _Exit does not flush the standard streams, so this has to come first.
    std::fflush(nullptr);
    // The router runs until the process ends.
    std::_Exit(0);
}
