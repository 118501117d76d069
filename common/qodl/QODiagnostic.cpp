/*
 * Routes the output of a diagnostic group and answers console commands about its options. Execute
 * looks an option up by name and calls its Get or Set, which may read or change a stored value,
 * run an information function or switch the group's output. Text arrives through Write, which
 * under the output lock sends it to the report server, prints it on a local stream or drops it.
 * The option list has a separate lock.
 */
#include "qodl/QODiagnostic.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "messaging/Channel.h"
#include "qodl/DbgBaseMsg.h"
#include "qodl/DiagStream.h"
#include "qodl/qodl.h"

namespace
{

// Words separated by blanks, tabs and line feeds.
std::vector<std::string> Words(const QOString& text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text.View()) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty()) {
                words.push_back(std::move(word));
                // A moved-from string has unspecified content, so it is emptied before the next
                // word is collected.
                word.clear();
            }
        } else {
            word += c;
        }
    }
    // The last word has no separator after it, so the loop has not stored it yet.
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        // The cast matters where char is signed: tolower is undefined for negative values other
        // than EOF.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

DiagnosticOption::~DiagnosticOption() = default;

// ---- RedirectOutputOption ----

bool RedirectOutputOption::IsEnabled(int) const
{
    return true;
}

QOString RedirectOutputOption::Name(int) const
{
    return "redirect output";
}

QOString RedirectOutputOption::Usage(int mode) const
{
    return mode == SetMode ? QOString("rem|loc|off") : QOString();
}

// Answers in the same words that Set accepts. Remote output is tested first, as in Write.
QOString RedirectOutputOption::Get(const QOString&, QODiagnostic& group)
{
    if (group.IsRemote()) {
        return "rem";
    }
    return group.LocalStream() != nullptr ? "loc" : "off";
}

QOString RedirectOutputOption::Set(const QOString& argument, QODiagnostic& group)
{
    if (argument == "rem") {
        group.SetRemote();
    } else if (argument == "loc") {
        group.SetLocal(&std::cout);
    } else {
        // Any argument other than "rem" and "loc", the empty one included, turns the output off.
        group.SetLocal(nullptr);
    }
    // The answer is read back from the group, so it shows the state now in force; the argument is
    // ignored by Get.
    return Get(argument, group);
}

// ---- IntegerDiagnosticOption ----

IntegerDiagnosticOption::IntegerDiagnosticOption(const QOString& explanation, int32_t value)
    : value_(value), explanation_(explanation)
{
}

bool IntegerDiagnosticOption::IsEnabled(int) const
{
    return true;
}

QOString IntegerDiagnosticOption::Name(int) const
{
    return explanation_;
}

QOString IntegerDiagnosticOption::Usage(int mode) const
{
    return mode == SetMode ? QOString("<int>") : QOString();
}

QOString IntegerDiagnosticOption::Get(const QOString&, QODiagnostic&)
{
    return ValueText();
}

QOString IntegerDiagnosticOption::Set(const QOString& argument, QODiagnostic&)
{
    // strtol rather than atoi: an out-of-range number from the console is clamped,
    // not undefined.
    const long value = std::strtol(argument.Data(), nullptr, 10);
    // Where long has 64 bits, strtol does not stop at the 32-bit limits, so 3000000000 is cut to
    // 2147483647 here. Text that does not start with a number gives 0, and "12abc" gives 12.
    SetValue(value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : int32_t(value));
    return ValueText();
}

void IntegerDiagnosticOption::SetValue(int32_t value)
{
    value_.store(value);
}

QOString IntegerDiagnosticOption::ValueText() const
{
    return NumberToText(value_.load());
}

// ---- BooleanDiagnosticOption ----

BooleanDiagnosticOption::BooleanDiagnosticOption(const QOString& explanation, bool value)
    : IntegerDiagnosticOption(explanation, value ? 1 : 0)
{
}

QOString BooleanDiagnosticOption::Usage(int mode) const
{
    return mode == SetMode ? QOString("on|off") : QOString();
}

// Looks at the first word without regard to case, so "ON now" switches the option on. Any other
// word, or an empty argument, leaves the value as it was and says so in the answer.
QOString BooleanDiagnosticOption::Set(const QOString& argument, QODiagnostic&)
{
    const std::vector<std::string> words = Words(argument);
    const std::string first = words.empty() ? std::string() : Lower(words.front());
    if (first == "on") {
        SetValue(1);
    } else if (first == "off") {
        SetValue(0);
    } else {
        return "Invalid argument " + argument + "\n\tState unchanged - " + ValueText();
    }
    return ValueText();
}

void BooleanDiagnosticOption::SetValue(int32_t value)
{
    // Any nonzero number is stored as 1, so the value is either 0 or 1 after this call.
    value_.store(value != 0 ? 1 : 0);
}

QOString BooleanDiagnosticOption::ValueText() const
{
    return value_.load() != 0 ? "on" : "off";
}

// ---- GetInfoOption ----

GetInfoOption::GetInfoOption(const QOString& explanation, InfoFunction function)
    : explanation_(explanation), function_(std::move(function))
{
}

bool GetInfoOption::IsEnabled(int mode) const
{
    // Being disabled for SetMode makes Execute reject a set as an invalid option before Set is
    // called, and keeps the set line out of the help.
    return mode != SetMode;
}

QOString GetInfoOption::Name(int) const
{
    return explanation_;
}

QOString GetInfoOption::Usage(int) const
{
    return "[dump]";
}

// Runs the information function on the argument and returns what it wrote. A first word "dump", in
// any case, is taken out of the argument and also sends the answer to the group's output; "dump"
// in a later position is passed on as an ordinary word. Splitting and rejoining reduces runs of
// blanks, tabs and line feeds to single blanks.
QOString GetInfoOption::Get(const QOString& argument, QODiagnostic& group)
{
    const std::vector<std::string> words = Words(argument);
    bool dump = false;
    std::string rebuilt;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i == 0 && Lower(words[i]) == "dump") {
            dump = true;
            continue;
        }
        if (i > 0) {
            rebuilt += ' ';
        }
        rebuilt += words[i];
    }
    std::ostringstream info;
    // Without a function the answer stays empty.
    if (function_) {
        function_(info, QOString(rebuilt));
    }
    const QOString answer = StreamToString(info);
    if (dump) {
        // The stream delivers its text when it is destroyed at the end of this block, so the group
        // has the output before the answer is returned.
        DiagStream out(group);
        out << answer;
    }
    return answer;
}

QOString GetInfoOption::Set(const QOString&, QODiagnostic&)
{
    return "Not supported";
}

// ---- QODiagnostic ----

QODiagnostic::QODiagnostic(const QOString& groupName, DiagCommandFunction commandFunction)
    : QODebug(groupName, commandFunction), name_(groupName)
{
}

QODiagnostic::~QODiagnostic() = default;

void QODiagnostic::SetRemote()
{
    // Both fields change under one lock, so a concurrent Write sees either the old target or the
    // new one, not a mixture.
    CriticalSectionDR::Acquire hold(outputLock_);
    remote_ = true;
    local_ = nullptr;
}

void QODiagnostic::SetLocal(std::ostream* stream)
{
    CriticalSectionDR::Acquire hold(outputLock_);
    remote_ = false;
    // Only the pointer is kept, so the stream must outlive its use by the group. Null turns the
    // output off.
    local_ = stream;
}

std::ostream* QODiagnostic::LocalStream() const
{
    CriticalSectionDR::Acquire hold(outputLock_);
    return local_;
}

bool QODiagnostic::IsRemote() const
{
    CriticalSectionDR::Acquire hold(outputLock_);
    return remote_;
}

bool QODiagnostic::IsEnabled() const
{
    CriticalSectionDR::Acquire hold(outputLock_);
    return remote_ || local_ != nullptr;
}

QOString QODiagnostic::Name() const
{
    return name_;
}

void QODiagnostic::Write(DiagStream& stream)
{
    // Held until the text is delivered, so texts written to one group do not mix and its target
    // cannot change halfway. A slow report server therefore also holds up SetRemote, SetLocal and
    // the state queries.
    CriticalSectionDR::Acquire hold(outputLock_);
    const QOString text = StreamToString(stream);
    if (remote_) {
        SendReport(text);
    } else if (local_ != nullptr) {
        *local_ << text;
        local_->flush();
    }
}

// ---- QODiagnosticExt ----

QODiagnosticExt::QODiagnosticExt(const QOString& groupName, DiagCommandFunction commandFunction)
    : QODiagnostic(groupName, commandFunction), optionLock_(std::make_unique<CriticalSectionDR>())
{
    // As the first option added, it heads the help list.
    AddOption("diag", std::make_shared<RedirectOutputOption>());
}

QODiagnosticExt::~QODiagnosticExt() = default;

// The index maps a name to its position in the option list. Adding a name again replaces the
// option in place, so the help order and the stored positions stay valid.
void QODiagnosticExt::AddOption(const QOString& name, std::shared_ptr<DiagnosticOption> option)
{
    CriticalSectionDR::Acquire hold(*optionLock_);
    auto found = index_.find(name);
    if (found != index_.end()) {
        options_[found->second].second = std::move(option);
        return;
    }
    // The current size is the position that the entry appended next will take.
    index_.emplace(name, options_.size());
    options_.emplace_back(name, std::move(option));
}

// Returns a shared pointer, so the caller can go on using the option after the lock is released,
// even if AddOption replaces it meanwhile.
std::shared_ptr<DiagnosticOption> QODiagnosticExt::FindOption(const QOString& name) const
{
    CriticalSectionDR::Acquire hold(*optionLock_);
    auto found = index_.find(name);
    return found == index_.end() ? nullptr : options_[found->second].second;
}

namespace
{

// Left-aligned columns; a usage longer than its column still keeps a blank before the
// explanation.
constexpr int kCommandColumn = 8;
constexpr int kUsageColumn = 40;

void HelpLine(std::ostream& stream, const std::string& command, std::string usage, const std::string& explanation)
{
    // An option without usage text leaves a blank after its name.
    while (!usage.empty() && usage.back() == ' ') {
        usage.pop_back();
    }
    // The command takes 8 characters and the usage 39 plus a blank, so explanations start after 48
    // characters unless a field is longer. Unlike setw, std::left stays in force on the stream,
    // hence std::right at the end.
    stream << std::left << std::setw(kCommandColumn) << command << std::setw(kUsageColumn - 1) << usage << ' '
           << explanation << std::right << '\n';
}

} // namespace

void QODiagnosticExt::PrintOptionHelp(int mode, const QOString& optionName, const DiagnosticOption& option,
                                      std::ostream& stream) const
{
    if (!option.IsEnabled(mode)) {
        return;
    }
    // For a group "net", the "diag" option in set mode gives the usage "net diag rem|loc|off",
    // followed by "- redirect output".
    const QOString usage = Name() + " " + optionName + " " + option.Usage(mode);
    HelpLine(stream, mode == DiagnosticOption::GetMode ? "get" : "set", usage.Data(),
             "- " + std::string(option.Name(mode).View()));
}

void QODiagnosticExt::PrintHelp(const QOString& optionName, std::ostream& stream, bool& found) const
{
    stream << "Help:\n";
    HelpLine(stream, "Command", "Usage", "Explanation");
    // FindOption takes and releases the option lock itself; the full listing below takes it again
    // for its loop.
    const std::shared_ptr<DiagnosticOption> option = FindOption(optionName);
    found = option != nullptr;
    if (found) {
        PrintOptionHelp(DiagnosticOption::GetMode, optionName, *option, stream);
        PrintOptionHelp(DiagnosticOption::SetMode, optionName, *option, stream);
        return;
    }
    stream << "ping\n";
    // Keeps AddOption from changing the list while it is being walked.
    CriticalSectionDR::Acquire hold(*optionLock_);
    for (const auto& [name, each] : options_) {
        PrintOptionHelp(DiagnosticOption::GetMode, name, *each, stream);
        PrintOptionHelp(DiagnosticOption::SetMode, name, *each, stream);
    }
}

// Puts the answer into the command's result and returns whether the command was carried out. A get
// of "diag" on a remote group answers "diag: rem"; an unknown option, or one disabled for the
// mode, gives an error text and false.
bool QODiagnosticExt::Execute(DiagCommand& command)
{
    std::ostringstream answer;
    bool done = false;
    switch (command.code) {
    case DiagCommand::Ping:
        answer << "ok";
        done = true;
        break;
    case DiagCommand::Help:
        PrintHelp(command.optionName, answer, done);
        break;
    case DiagCommand::Set:
    case DiagCommand::Get: {
        const int mode = command.code == DiagCommand::Set ? DiagnosticOption::SetMode : DiagnosticOption::GetMode;
        const std::shared_ptr<DiagnosticOption> option = FindOption(command.optionName);
        if (option && option->IsEnabled(mode)) {
            // The option lock is no longer held here, so a slow option does not block lookups by
            // other threads.
            const QOString value = mode == DiagnosticOption::SetMode ? option->Set(command.argument, *this)
                                                                     : option->Get(command.argument, *this);
            answer << command.optionName << ": " << value;
            done = true;
        } else {
            answer << "Error: invalid option:" << command.optionName;
        }
        break;
    }
    default:
        // An unknown code leaves the result empty and returns false.
        break;
    }
    command.result = StreamToString(answer);
    return done;
}

void QODiagnostic::SendReport(const QOString& text)
{
    // Text written while the group is unregistered is dropped without a message.
    if (!IsRegistered() || ReportChannel() == nullptr) {
        return;
    }
    // Write also runs from the destructor of DiagStream, where an escaping exception would end the
    // program, so failures of the exchange are handled here.
    try {
        const QODL::ReportRqstMsg request(Key(), text);
        char* reply = nullptr;
        uint32_t replyLength = 0;
        ReportChannel()->SendData(request.Bytes(), request.Length(), reply, replyLength, SRR::Infinite);
        // The reply's content is not used, but its buffer has to be freed by the caller.
        delete[] reply;
    } catch (const QOShutdown&) {
        CriticalSectionDR::Acquire hold(QODL::LibraryLock());
        // Later reports then stop at the check above instead of trying the channel again.
        SetRegistered(false);
    } catch (const QOXmsg& error) {
        // The debug log's own failures go to standard error, here and in this file's other
        // handlers: it cannot report itself.
        if (QODL::IsRunning()) {
            std::cerr << "ERROR: QODebug::report " << error.Text() << std::endl;
        } else {
            // An error after the library has stopped is treated like a shutdown: the group is
            // marked unregistered and nothing is printed.
            CriticalSectionDR::Acquire hold(QODL::LibraryLock());
            SetRegistered(false);
        }
    } catch (...) {
        std::cerr << "ERROR: QODebug::report unknown" << std::endl;
    }
}
