/*
 * Edits connection strings in place or as copies, in two ways. The single-key functions search for
 * the key text as given, while the credential functions walk the string item by item with
 * NextItem, which compares keys without case or blanks and uses ValueEnd to step over braced or
 * quoted values. CopyConnectionStringCredentials joins both: it strips the target, appends the
 * source's credentials and then moves the time-out to the end.
 */
#include "ConnectionString.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

// Each key carries its "=", because the functions search for the key as it stands and put or read
// the value directly behind it.
const char* const kUserIdKey = "User Id=";
const char* const kPasswordKey = "Password=";
const char* const kIntegratedSecurityKey = "Integrated Security=";
const char* const kConnectTimeoutKey = "Connect Timeout=";
const char* const kProviderKey = "Provider=";

namespace
{

// Keys as drivers compare them: letters in one case, blanks ignored.
const std::string_view kCredentialKeys[] = {"userid", "uid", "user", "password", "pwd", "integratedsecurity"};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One item of a text: [keyStart, end) with end at its ";" or the text's end.
struct Item
{
    // Offsets into the scanned text, valid until that text changes. For "UID=x;" keyStart is 0,
    // equals is 3 and end is 5.
    size_t keyStart = 0;
    size_t equals = 0;
    size_t end = 0;
    bool credential = false;
};

// The end of a value that starts at from: a braced or quoted value runs to its closing
// mark (a doubled one stands for itself), then to the next ";".
size_t ValueEnd(std::string_view text, size_t from)
{
    // Blanks are skipped first so that an opening mark after them is still seen. A mark further
    // inside the value is an ordinary character.
    while (from < text.size() && IsBlank(text[from])) {
        ++from;
    }
    if (from < text.size() && (text[from] == '{' || text[from] == '"' || text[from] == '\'')) {
        const char close = text[from] == '{' ? '}' : text[from];
        size_t at = from + 1;
        while (at < text.size()) {
            if (text[at] == close) {
                // In "{a}};b};" the doubled brace at 2 and 3 is stepped over, the one at 6 closes
                // the value, and the end is the ";" at 7, not the one at 4.
                if (at + 1 < text.size() && text[at + 1] == close) {
                    at += 2;
                    continue;
                }
                break;
            }
            ++at;
        }
        // With no closing mark the value takes the rest of the text.
        from = std::min(at, text.size());
    }
    const size_t end = text.find(';', from);
    return end == std::string_view::npos ? text.size() : end;
}

// The next item with a key and "=" at or after from; none when the text ends first.
std::optional<Item> NextItem(std::string_view text, size_t from)
{
    // Callers pass the last item's end plus one, which may lie past the text; the loop then does
    // not run and there is no item.
    while (from < text.size()) {
        size_t keyStart = from;
        while (keyStart < text.size() && IsBlank(text[keyStart])) {
            ++keyStart;
        }
        const size_t stop = text.find_first_of(";=", keyStart);
        if (stop == std::string_view::npos) {
            return std::nullopt;
        }
        // A piece without "=" is no item and is passed over: "a;b=1" gives the item b.
        if (text[stop] == ';') {
            from = stop + 1;
            continue;
        }
        Item item;
        item.keyStart = keyStart;
        item.equals = stop;
        item.end = ValueEnd(text, stop + 1);
        std::string key;
        // Brings the key to the form of kCredentialKeys: "User Id" becomes "userid".
        for (const char c : text.substr(keyStart, stop - keyStart)) {
            if (!IsBlank(c)) {
                key += char(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        item.credential = std::find(std::begin(kCredentialKeys), std::end(kCredentialKeys), key) !=
                          std::end(kCredentialKeys);
        return item;
    }
    return std::nullopt;
}

std::string_view TrimmedView(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

void RemoveConnectionStringItem(QOString& text, const char* key)
{
    if (text.IsEmpty()) {
        return;
    }
    const uint32_t start = text.Index(key);
    if (start == QOString::NPOS) {
        return;
    }
    const uint32_t end = text.Index(";", start);
    if (end == QOString::NPOS) {
        return;
    }
    // Removing "B=" from "A=1; B=2; C=3" finds start 5 and end 8, so the length is 4, then 5 with
    // the blank, and "A=1; C=3" remains.
    uint32_t length = end - start + 1;
    if (end + 1 < text.Length() && text[end + 1] == ' ') {
        ++length;
    }
    text.Replace(start, length, QOString());
}

QOString StripConnectionStringCredentials(const QOString& text)
{
    std::string copy(text.View());
    size_t from = 0;
    while (const std::optional<Item> item = NextItem(copy, from)) {
        if (!item->credential) {
            from = item->end + 1;
            continue;
        }
        if (item->end < copy.size()) {
            size_t end = item->end + 1;
            if (end < copy.size() && copy[end] == ' ') {
                ++end;
            }
            copy.erase(item->keyStart, end - item->keyStart);
            // The following text has moved up to keyStart, so the scan goes on from there; going
            // on from the old end would skip items.
            from = item->keyStart;
        } else {
            // The last item has no ";" of its own, so the one before it goes too: "Server=a;
            // PWD=b" becomes "Server=a". With no separator it was the sole item and the text
            // becomes empty.
            const size_t separator = copy.rfind(';', item->keyStart);
            copy.erase(separator == std::string::npos ? 0 : separator);
            break;
        }
    }
    return QOString(copy.c_str());
}

QOString GetConnectionStringItem(const QOString& text, const char* key)
{
    if (text.IsEmpty()) {
        return QOString();
    }
    const uint32_t start = text.Index(key);
    if (start == QOString::NPOS) {
        return QOString();
    }
    // The value starts right behind the key and keeps its blanks. An item with an empty value
    // cannot be told from an absent one.
    const uint32_t from = start + uint32_t(std::char_traits<char>::length(key));
    const uint32_t end = text.Index(";", start);
    return text.SubString(from, end == QOString::NPOS ? text.Length() - from : end - from);
}

void AppendConnectionStringItem(QOString& text, const char* key, const QOString& value)
{
    if (value.IsEmpty()) {
        return;
    }
    if (!text.IsEmpty()) {
        text += "; ";
    }
    text += key;
    text += value;
}

void CopyConnectionStringCredentials(const QOString& source, QOString& target)
{
    // Stripped first, so that none of the target's own credentials remain beside the source's. The
    // source is read through a view while the target changes, so the two must be different
    // objects.
    target = StripConnectionStringCredentials(target);
    const std::string_view text = source.View();
    size_t from = 0;
    while (const std::optional<Item> item = NextItem(text, from)) {
        from = item->end + 1;
        if (!item->credential) {
            continue;
        }
        // Blanks around key and value go, but the spelling stays: "Uid = x" is appended as
        // "Uid=x".
        const std::string key(TrimmedView(text.substr(item->keyStart, item->equals - item->keyStart)));
        const std::string value(TrimmedView(text.substr(item->equals + 1, item->end - item->equals - 1)));
        AppendConnectionStringItem(target, (key + "=").c_str(), QOString(value.c_str()));
    }
    // The credentials were appended behind the time-out, so it is taken out and added again:
    // "Server=a; Connect Timeout=15; UID=u" becomes "Server=a; UID=u; Connect Timeout=15".
    const QOString timeout = GetConnectionStringItem(target, kConnectTimeoutKey);
    if (!timeout.IsEmpty()) {
        const std::string before(target.View());
        RemoveConnectionStringItem(target, kConnectTimeoutKey);
        // The last item is not removed, and it is at the end already.
        if (std::string_view(target.View()) != before) {
            AppendConnectionStringItem(target, kConnectTimeoutKey, timeout);
        }
    }
}
