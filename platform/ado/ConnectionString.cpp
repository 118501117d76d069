/*
 * Parses a connection string of key=value items separated by semicolons and looks values up by
 * key. Parse scans from left to right and stores the items in their order, duplicates included;
 * Find then searches them from the end. Malformed text raises a provider error that gives the
 * item's number. KeyEquals, the ASCII case-insensitive comparison behind Find, also serves column
 * and parameter names.
 */
#include "ado/ConnectionString.h"

#include "platform/ado/Provider.h"

namespace Ado
{

namespace
{

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Items are counted from 1, and empty ones between semicolons count too.
[[noreturn]] void Fail(size_t item, const std::string& what)
{
    Provider::RaiseError(Provider::kFail, "Connection string: item " + std::to_string(item) + ": " + what);
}

} // namespace

// Folds only A to Z, so the result does not depend on the locale, and other bytes must match
// exactly.
bool KeyEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

ConnectionString ConnectionString::Parse(std::string_view text)
{
    ConnectionString result;
    size_t pos = 0;
    size_t item = 0;
    while (pos < text.size()) {
        ++item;
        size_t semi = text.find(';', pos);
        size_t eq = text.find('=', pos);
        // A semicolon before the next '=' means this item has no '='. Blank items, as in
        // "A=1;;B=2", are skipped; other text is an error.
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            size_t end = semi == std::string_view::npos ? text.size() : semi;
            if (!Trim(text.substr(pos, end - pos)).empty()) {
                Fail(item, "no '=' after the key");
            }
            pos = end + 1;
            continue;
        }
        std::string_view key = Trim(text.substr(pos, eq - pos));
        if (key.empty()) {
            Fail(item, "empty key");
        }
        const std::string keyText(key);
        // Only the first '=' splits the item, so "A=b=c" gives the value "b=c".
        pos = eq + 1;
        while (pos < text.size() && IsBlank(text[pos])) {
            ++pos;
        }
        std::string value;
        if (pos < text.size() && (text[pos] == '"' || text[pos] == '{')) {
            const char close = text[pos] == '"' ? '"' : '}';
            ++pos;
            bool closed = false;
            while (pos < text.size()) {
                if (text[pos] == close) {
                    // A doubled closing character stands for itself: "a""b" gives a"b, and {a}}b}
                    // gives a}b. Semicolons and blanks inside the quotes are kept.
                    if (pos + 1 < text.size() && text[pos + 1] == close) {
                        value += close;
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    closed = true;
                    break;
                }
                value += text[pos++];
            }
            if (!closed) {
                Fail(item, "the quoted value of '" + keyText + "' has no closing " + std::string(1, close));
            }
            while (pos < text.size() && IsBlank(text[pos])) {
                ++pos;
            }
            if (pos < text.size() && text[pos] != ';') {
                Fail(item, "text after the quoted value of '" + keyText + "'");
            }
            // Steps over the semicolon, or past the end of the text, which simply ends the loop.
            ++pos;
        } else {
            size_t end = text.find(';', pos);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            value = std::string(Trim(text.substr(pos, end - pos)));
            pos = end + 1;
        }
        result.items_.push_back({keyText, std::move(value)});
    }
    return result;
}

// The last of several equal keys wins: "A=1;a=2" gives 2. Null means the key is absent, while a
// key without a value gives an empty string. The pointer refers into items_ and must not outlive
// this object.
const std::string* ConnectionString::Find(std::string_view key) const
{
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (KeyEquals(it->key, key)) {
            return &it->value;
        }
    }
    return nullptr;
}

} // namespace Ado
