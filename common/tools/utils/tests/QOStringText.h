// A QOString's text as a std::string, so that tests compare and print it plainly.
#pragma once

#include <string>

#include "tools/utils/QOString.h"

inline std::string Str(const QOString& s)
{
    return std::string(s.View());
}
