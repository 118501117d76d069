// Texts joined into one string, sized once and appended: g++ 12 at -O2 reports bounds
// faults that cannot happen inside chains of std::string operator+.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace testing
{

inline std::string Concat(std::initializer_list<std::string_view> parts)
{
    size_t size = 0;
    for (const std::string_view part : parts) {
        size += part.size();
    }
    std::string joined;
    joined.reserve(size);
    for (const std::string_view part : parts) {
        joined.append(part);
    }
    return joined;
}

} // namespace testing
