/*
 * Turns a revision text into its ordinal, 1 to 11, by an exact table lookup, and throws QOXmsg
 * with the rejected text for anything else.
 */
#include "ConfigRevision.h"

#include <string>
#include <unordered_map>

#include "tools/utils/QOXmsg.h"

int32_t CheckConfigRevision(const QOString& revision)
{
    // A function-local static: built once, also when the first calls race.
    static const std::unordered_map<std::string, int32_t> table{
        {"", 1},         {"1.4Alpha1", 2}, {"1.4Alpha2", 3}, {"1.4Alpha3", 4}, {"1.4Alpha4", 5}, {"1.4Beta1", 6},
        {"2.0Beta1", 7}, {"2.0Beta2", 8},  {"2.0", 9},       {"3.0", 10},      {"5.0", 11},
    };
    // Ordinals rise in table order: "2.0" gives 9, above its betas at 7 and 8.
    const auto found = table.find(std::string(revision.View()));
    if (found == table.end()) {
        QOString text("Unknown config file revision: ");
        text += std::string(revision.View()).c_str();
        text += "\nPossibly created with newer Record Pump/Lookup Host";
        throw QOXmsg(text);
    }
    return found->second;
}
