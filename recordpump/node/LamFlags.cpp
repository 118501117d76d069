/*
 * Keeps diagnostic flag bits for logs at three levels and lets the "watch_stats" option of the
 * "lam" group switch and show them. A lookup takes the log's own entry, else its node's entry,
 * else the defaults. The setters store an entry only where it differs from the level above, and
 * drop it when both agree. Switching a node also switches the entries of its logs, and switching
 * the defaults also switches the node entries. All of this shares one FlagState under one lock,
 * which the functions take again while calling each other.
 */
#include "LamFlags.h"

#include <windows.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "tools/utils/CriticalSectionDR.h"

namespace LAM
{

namespace
{

// Sorts by node first and by handle within a node, so Show lists the logs of one node together: 9
// on node A comes before 2 on node B.
struct HandleOrder
{
    bool operator()(const CompleteObjectHandle& a, const CompleteObjectHandle& b) const
    {
        const int byNode = a.node.CompareTo(b.node);
        return byNode != 0 ? byNode < 0 : a.handle < b.handle;
    }
};

struct FlagState
{
    // Must allow the same thread to enter repeatedly: SetNode holds it while calling SetLog, which
    // calls Find, which calls NodeFlags, and each acquires it.
    CriticalSectionDR lock;
    uint32_t defaults = 0;
    // Both maps exist only while they have entries; a null pointer means that nothing overrides
    // the level above.
    std::unique_ptr<std::map<QOString, uint32_t>> nodes;
    std::unique_ptr<std::map<CompleteObjectHandle, uint32_t, HandleOrder>> logs;
    QODiagnosticExt* group = nullptr;
};

FlagState& State()
{
    // Never deleted, so the flags stay readable during process exit.
    static FlagState* const state = new FlagState;
    return *state;
}

bool GroupCommand(DiagCommand& command)
{
    return Flags::Instance().Execute(command);
}

// "on" when every mask bit is set.
const char* StateWord(uint32_t flags, uint32_t mask)
{
    // A partly set mask counts as off: flags 0x2 with mask 0x6 give "off".
    return (flags & mask) == mask ? "on" : "off";
}

// The state word after a switch, and whether it took effect.
bool Judge(std::ostream& os, uint32_t flags, uint32_t mask, bool on)
{
    // On needs all mask bits, off needs none of them. With mask 0x6 and flags 0x2 either switch is
    // reported as failed.
    if (on) {
        const bool done = (flags & mask) == mask;
        os << (done ? "on" : "off (failed)");
        return done;
    }
    const bool done = (flags & mask) == 0;
    os << (done ? "off" : "on (failed)");
    return done;
}

bool ReadLog(const QOString& word, CompleteObjectHandle& log)
{
    std::istringstream stream(std::string(word.View()));
    // Without a fixed base, integers extracted from the stream follow their prefix: "0x1F" reads
    // as 31, "31" as 31 and "010" as 8.
    stream.unsetf(std::ios::basefield);
    log.Read(stream);
    return !stream.fail();
}

void WriteHandle(std::ostream& os, const CompleteObjectHandle& log)
{
    log.Write(os);
}

} // namespace

Flags::Flags() : RH_DiagFlags(kRetrievalRateCalc, QOString("retrieval rate calc"))
{
}

Flags::~Flags() = default;

QOString Flags::ArgumentUsage(int mode) const
{
    return QOString(mode == SetMode ? "on|off [<handle@>][<node>]" : "[<handle@>][<node>]");
}

// Creates the group with its option on first use; the lock keeps two threads from each creating
// one.
QODiagnosticExt& Flags::Instance()
{
    FlagState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    if (state.group == nullptr) {
        state.group = new QODiagnosticExt("lam", &GroupCommand);
        state.group->AddOption("watch_stats", std::make_shared<Flags>());
    }
    return *state.group;
}

uint32_t Flags::NodeFlags(const QOString& node)
{
    FlagState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    if (state.nodes) {
        const auto found = state.nodes->find(node);
        if (found != state.nodes->end()) {
            return found->second;
        }
    }
    return state.defaults;
}

// The log's own entry wins outright; it is not combined with the bits of the node or the defaults.
uint32_t Flags::Find(const CompleteObjectHandle& log)
{
    FlagState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    if (state.logs) {
        const auto found = state.logs->find(log);
        if (found != state.logs->end()) {
            return found->second;
        }
    }
    return NodeFlags(log.node);
}

void Flags::SetLog(const CompleteObjectHandle& log, uint32_t mask, bool on)
{
    FlagState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    // Starts from the effective flags, so bits outside the mask that came from the node or the
    // defaults are carried into a new entry.
    const uint32_t now = Find(log);
    const uint32_t flags = on ? now | mask : now & ~mask;
    // With node flags 0, switching mask 1 on stores 1 for the log; switching it off gives 0 again,
    // which equals the node, so the entry goes and the log follows its node from then on.
    if (flags != NodeFlags(log.node)) {
        if (!state.logs) {
            state.logs = std::make_unique<std::map<CompleteObjectHandle, uint32_t, HandleOrder>>();
        }
        (*state.logs)[log] = flags;
    } else if (state.logs) {
        state.logs->erase(log);
        if (state.logs->empty()) {
            state.logs.reset();
        }
    }
}

void Flags::SetNode(const QOString& node, uint32_t mask, bool on)
{
    FlagState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    const uint32_t now = NodeFlags(node);
    const uint32_t flags = on ? now | mask : now & ~mask;
    if (flags != state.defaults) {
        if (!state.nodes) {
            state.nodes = std::make_unique<std::map<QOString, uint32_t>>();
        }
        (*state.nodes)[node] = flags;
    } else if (state.nodes) {
        state.nodes->erase(node);
        if (state.nodes->empty()) {
            state.nodes.reset();
        }
    }
    // Runs after the node's own flags are settled, because SetLog compares with them. With
    // defaults 0 and a log entry of 1, switching mask 1 on sets the node to 1; the log's 1 now
    // equals it and its entry is dropped.
    if (state.logs) {
        // The keys are collected first because SetLog can erase entries and even free the whole
        // map, which would invalidate a running iteration.
        std::vector<CompleteObjectHandle> logs;
        for (const auto& [log, value] : *state.logs) {
            if (log.node == node) {
                logs.push_back(log);
            }
        }
        for (const CompleteObjectHandle& log : logs) {
            SetLog(log, mask, on);
        }
    }
}

void Flags::SetDefault(uint32_t mask, bool on)
{
    FlagState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    // Changed before the node entries are visited, since SetNode measures each of them against the
    // new defaults.
    state.defaults = on ? state.defaults | mask : state.defaults & ~mask;
    if (state.nodes) {
        // A copy of the names for the same reason as in SetNode: entries may vanish during the
        // loop.
        std::set<QOString> nodes;
        for (const auto& [node, value] : *state.nodes) {
            nodes.insert(node);
        }
        for (const QOString& node : nodes) {
            SetNode(node, mask, on);
        }
    }
}

// Applies one switch to each word: a word with "@" names a log, any other a node, and no words at
// all mean the defaults. The result is false as soon as one target fails, but the remaining words
// are still handled.
bool Flags::SetTargets(const QOString& targets, std::ostream& os, uint32_t mask, bool on)
{
    const std::vector<QOString> words = Words(targets);
    if (words.empty()) {
        os << "\nAll logs ";
        SetDefault(mask, on);
        uint32_t flags = 0;
        {
            FlagState& state = State();
            const CriticalSectionDR::Acquire hold(state.lock);
            flags = state.defaults;
        }
        return Judge(os, flags, mask, on);
    }
    bool result = true;
    for (const QOString& word : words) {
        if (!word.Contains("@")) {
            os << "\nAll logs on node " << word << " ";
            SetNode(word, mask, on);
            // Judge stands on the left of && so that its text is written even after an earlier
            // word has failed.
            result = Judge(os, NodeFlags(word), mask, on) && result;
            continue;
        }
        CompleteObjectHandle log;
        if (!ReadLog(word, log)) {
            // Nothing was switched for an unreadable word, so the state opposite to the requested
            // one is reported as failed.
            os << "\nLog " << word << " " << (on ? "off (failed)" : "on (failed)");
            result = false;
            continue;
        }
        os << "\nLog ";
        WriteHandle(os, log);
        os << " ";
        SetLog(log, mask, on);
        result = Judge(os, Find(log), mask, on) && result;
    }
    return result;
}

// Reports stored entries, not effective flags. A named node or log without an entry of its own
// shows "n/a" and makes the result false, even though Find would still give it inherited flags.
bool Flags::Show(const QOString& targets, std::ostream& os, uint32_t mask)
{
    FlagState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    const std::vector<QOString> words = Words(targets);
    if (words.empty()) {
        if (state.logs) {
            for (const auto& [log, flags] : *state.logs) {
                os << "\n";
                WriteHandle(os, log);
                os << " " << StateWord(flags, mask);
            }
        }
        if (state.nodes) {
            for (const auto& [node, flags] : *state.nodes) {
                os << "\n" << node << " " << StateWord(flags, mask);
            }
        }
        os << "\nDefault " << StateWord(state.defaults, mask);
        return true;
    }
    bool result = true;
    for (const QOString& word : words) {
        if (!word.Contains("@")) {
            // For a node, the entries of its logs come first, then the line of the node itself.
            if (state.logs) {
                for (const auto& [log, flags] : *state.logs) {
                    if (log.node == word) {
                        os << "\n";
                        WriteHandle(os, log);
                        os << " " << StateWord(flags, mask);
                    }
                }
            }
            const bool has = state.nodes && state.nodes->count(word) != 0;
            os << "\n" << word << " " << (has ? StateWord(state.nodes->at(word), mask) : "n/a");
            result = result && has;
            continue;
        }
        CompleteObjectHandle log;
        const bool read = ReadLog(word, log);
        const bool has = read && state.logs && state.logs->count(log) != 0;
        os << "\n";
        if (read) {
            WriteHandle(os, log);
        } else {
            // A word that could not be read is echoed as typed, since log holds no usable handle.
            os << word;
        }
        os << " " << (has ? StateWord(state.logs->at(log), mask) : "n/a");
        result = result && has;
    }
    return result;
}

// Clears all three levels but leaves the group and its option in place.
void Flags::ResetForTesting()
{
    FlagState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    state.defaults = 0;
    state.nodes.reset();
    state.logs.reset();
}

} // namespace LAM

QOString CurrentTimeText()
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    SYSTEMTIME now{};
    GetLocalTime(&now);
    // The values index the two tables, so anything out of range yields an empty text instead of a
    // read past their ends.
    if (now.wDayOfWeek > 6 || now.wMonth < 1 || now.wMonth > 12) {
        return QOString();
    }
    char text[64];
    // Months count from 1, hence the - 1: month 5 picks "May". A day of 7 is padded to "  7" and
    // an hour of 9 to "09". Even with each number at the WORD maximum of 65535 the text has 36
    // characters, well within the buffer.
    std::snprintf(text, sizeof text, "%.3s %.3s%3u %.2u:%.2u:%.2u %u", kDays[now.wDayOfWeek], kMonths[now.wMonth - 1],
                  unsigned(now.wDay), unsigned(now.wHour), unsigned(now.wMinute), unsigned(now.wSecond),
                  unsigned(now.wYear));
    return QOString(text);
}
