/*
 * Searches a raw command line for a registration switch and the node name that goes with it.
 * FindServiceSwitch looks for the switches, cuts off what follows the one it found as the
 * parameters, and has ParseSwitch pick the node out of them. Words are separated by blanks and
 * tabs alone; quotes have no special meaning.
 */
#include "ServiceSwitches.h"

#include <cctype>

namespace
{

bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

// Compares the beginning of the text, not the whole. The casts are needed because tolower is
// undefined for negative char values.
bool SameLetters(std::string_view text, std::string_view word)
{
    if (text.size() < word.size()) {
        return false;
    }
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(word[i]))) {
            return false;
        }
    }
    return true;
}

// The position of the first word that begins with the switch, npos when none.
size_t FindWordStart(std::string_view line, std::string_view word, bool ignoreCase)
{
    for (size_t at = 0; at < line.size(); ++at) {
        if (at > 0 && !Blank(line[at - 1])) {
            continue;
        }
        const std::string_view rest = line.substr(at);
        if (ignoreCase ? SameLetters(rest, word) : rest.substr(0, word.size()) == word) {
            return at;
        }
    }
    return std::string_view::npos;
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && Blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && Blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view WordAt(std::string_view text)
{
    size_t end = 0;
    while (end < text.size() && !Blank(text[end])) {
        ++end;
    }
    return text.substr(0, end);
}

} // namespace

// Both "-NA1" and "-N A1" give "A1"; a lone "-N" at the end gives an empty text. The N must be a
// capital.
std::string ParseSwitch(std::string_view text)
{
    const size_t at = FindWordStart(text, "-N", false);
    if (at == std::string_view::npos) {
        return {};
    }
    std::string_view rest = text.substr(at + 2);
    const std::string_view attached = WordAt(rest);
    if (!attached.empty()) {
        return std::string(attached);
    }
    return std::string(WordAt(Trimmed(rest)));
}

SwitchSearch FindServiceSwitch(std::string_view commandLine)
{
    struct Candidate
    {
        ServiceSwitch which;
        std::string_view word;
    };
    static constexpr Candidate kSwitches[] = {{ServiceSwitch::Service, "-Service"},
                                              {ServiceSwitch::RegServer, "-RegServer"},
                                              {ServiceSwitch::UnregServer, "-UnregServer"}};
    SwitchSearch found;
    // The order of the table decides, not the place on the line, when several switches are
    // present.
    for (const Candidate& candidate : kSwitches) {
        const size_t at = FindWordStart(commandLine, candidate.word, true);
        if (at == std::string_view::npos) {
            continue;
        }
        // Skips the whole word, so letters attached to the switch do not end up in the parameters.
        const std::string_view after = commandLine.substr(at + WordAt(commandLine.substr(at)).size());
        found.which = candidate.which;
        found.parameters = std::string(Trimmed(after));
        found.node = ParseSwitch(found.parameters);
        return found;
    }
    // Without a switch the node is still read, here from the entire line.
    found.node = ParseSwitch(commandLine);
    return found;
}
