#include "kyr/objects/TreeFileHeader.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace
{

// Keys of connection-string credential items, in any letter case; a blank in a key
// stands for any number of blanks.
const char* const kCredentialKeys[] = {"user id", "userid", "uid", "user", "password", "pwd", "integrated security"};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The end of a credential key at `at` followed by blanks and "=", just after the "=";
// 0 when none starts there.
size_t CredentialKeyEnd(std::string_view text, size_t at)
{
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) != 0 || text[at - 1] == '_')) {
        return 0;
    }
    for (const char* key : kCredentialKeys) {
        size_t i = at;
        bool matched = true;
        for (const char* k = key; *k != '\0'; ++k) {
            if (*k == ' ') {
                while (i < text.size() && IsBlank(text[i])) {
                    ++i;
                }
                continue;
            }
            if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != *k) {
                matched = false;
                break;
            }
            ++i;
        }
        while (matched && i < text.size() && IsBlank(text[i])) {
            ++i;
        }
        if (matched && i < text.size() && text[i] == '=') {
            return i + 1;
        }
    }
    return 0;
}

// The backslashes at `at`, and the quote after them when they make it a literal one (an
// odd number), as the command line's splitting reads them.
size_t EscapeRun(std::string_view text, size_t at)
{
    size_t end = at;
    while (end < text.size() && text[end] == '\\') {
        ++end;
    }
    if (end < text.size() && text[end] == '"' && (end - at) % 2 == 1) {
        ++end;
    }
    return end - at;
}

// The command line with the value of every credential item replaced by "***". A value
// ends at ";", at the quote that closes the argument it stands in, or at a blank
// outside quotes; quotes within it are masked with it.
std::string MaskedCommandLine(std::string_view text)
{
    std::string masked;
    bool quoted = false;
    size_t i = 0;
    while (i < text.size()) {
        const size_t valueStart = CredentialKeyEnd(text, i);
        if (valueStart == 0) {
            if (text[i] == '\\') {
                const size_t run = EscapeRun(text, i);
                masked.append(text.substr(i, run));
                i += run;
                continue;
            }
            if (text[i] == '"') {
                quoted = !quoted;
            }
            masked.push_back(text[i++]);
            continue;
        }
        masked.append(text.substr(i, valueStart - i));
        const bool argumentQuoted = quoted;
        size_t j = valueStart;
        while (j < text.size() && IsBlank(text[j])) {
            ++j;
        }
        // A value in escaped quotes, single quotes or braces may hold ";" and blanks.
        const std::string_view rest = text.substr(j);
        const std::string_view close = rest.starts_with("\\\"") ? "\\\""
                                       : rest.starts_with("'")  ? "'"
                                       : rest.starts_with("{")  ? "}"
                                                                : "";
        if (!close.empty()) {
            const size_t end = text.find(close, j + close.size());
            j = end == std::string_view::npos ? text.size() : end + close.size();
        }
        while (j < text.size()) {
            const char c = text[j];
            if (c == '\\') {
                j += EscapeRun(text, j);
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                if (argumentQuoted && !quoted) {
                    quoted = true;
                    break;
                }
            } else if (c == ';' || (!quoted && IsBlank(c))) {
                break;
            }
            ++j;
        }
        masked += "***";
        i = std::min(j, text.size());
    }
    return masked;
}

void WriteHeaderLine(std::ostream& os, std::string_view prefix, std::string_view text)
{
    std::string line(prefix);
    const size_t room = kTreeHeaderLineLimit - 1 - line.size();
    for (char c : text.substr(0, room)) {
        line.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    line.push_back('\n');
    os << line;
}

} // namespace

void WriteTreeFileHeader(std::ostream& os, std::string_view commandLine, std::string_view version,
                         std::string_view build)
{
    os << "#\n";
    WriteHeaderLine(os, "#\tgenerator: ", MaskedCommandLine(commandLine));
    WriteHeaderLine(os, "#\tversion: ", version);
    WriteHeaderLine(os, "#\tbuild: ", build);
    os << "#\n";
}
