/*
 * Turns a selection text into calls of one function on register inputs. A word without '@' picks a
 * set of handles by name, a word with '@' is read as a single complete handle, and both ways end
 * in Call, which looks the input up just before the function runs. The answers are joined into one
 * result.
 */
#include "RegisterInputSelection.h"

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "RegisterInput.h"

namespace
{

// Runs of blanks, tabs and newlines count as one separator, so " A  0x10@B " gives "A" and
// "0x10@B", and a blank text gives an empty vector.
std::vector<std::string> Words(const QOString& text)
{
    std::vector<std::string> words;
    const std::string_view all(text.Data(), text.Length());
    size_t at = 0;
    while (at < all.size()) {
        const size_t start = all.find_first_not_of(" \t\n", at);
        if (start == std::string_view::npos) {
            break;
        }
        const size_t end = all.find_first_of(" \t\n", start);
        words.emplace_back(all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        at = end == std::string_view::npos ? all.size() : end;
    }
    return words;
}

bool Call(const CompleteObjectHandle& handle, RegisterInputFunction function, va_list arguments)
{
    const RegisterInput::Reference input = RegisterInput::Lookup(handle, nullptr);
    va_list copy;
    // A va_list that has been walked through cannot be used again, and the caller passes the same
    // one for the next handle.
    va_copy(copy, arguments);
    const bool answer = function(input.Get(), copy);
    va_end(copy);
    return answer;
}

bool CallEach(const CompleteHandleSet& handles, RegisterInputFunction function, va_list arguments)
{
    bool result = true;
    for (const CompleteObjectHandle& handle : handles) {
        // The call stands left of the && so that an earlier false cannot short-circuit it.
        result = Call(handle, function, arguments) && result;
    }
    return result;
}

} // namespace

bool ApplyToRegisterInputs(const QOString& selection, RegisterInputFunction function, va_list arguments)
{
    const std::vector<std::string> words = Words(selection);
    if (words.empty()) {
        return CallEach(RegisterInputHandleSet(), function, arguments);
    }
    bool result = true;
    for (const std::string& word : words) {
        if (word.find('@') == std::string::npos) {
            result = CallEach(RegisterInputHandleSet(QOString(word.data(), word.size())), function, arguments) &&
                     result;
            continue;
        }
        std::istringstream in(word);
        in.unsetf(std::ios::basefield); // C notation: 0x hexadecimal, leading 0 octal
        CompleteObjectHandle handle;
        handle.Read(in);
        result = Call(handle, function, arguments) && result;
    }
    return result;
}

bool ApplyToRegisterInputsV(const QOString& selection, RegisterInputFunction function, ...)
{
    va_list arguments;
    va_start(arguments, function);
    const bool result = ApplyToRegisterInputs(selection, function, arguments);
    va_end(arguments);
    return result;
}
