// Shared by the map library's tests.
#pragma once

#include <functional>
#include <string>

#include "tools/utils/QOXmsg.h"

namespace mapstest
{

// The text of the QOXmsg that the action raises; empty when it raises none.
inline std::string FailureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const QOXmsg& e) {
        return e.Text().Data();
    }
    return "";
}

} // namespace mapstest
