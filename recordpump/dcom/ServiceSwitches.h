// The registration switches of the program's command line: -Service, -RegServer and
// -UnregServer in any case, each with an optional node given as -N<name> or -N <name>.
// A switch or -N counts only where a word begins (at the start or after a blank or
// tab); a longer word that begins with a switch is that switch.
#pragma once

#include <string>
#include <string_view>

enum class ServiceSwitch
{
    None,
    Service,
    RegServer,
    UnregServer
};

struct SwitchSearch
{
    ServiceSwitch which = ServiceSwitch::None;
    // Empty: not given.
    std::string node;
    // The words after the switch's word, without the blanks around them; the tail of
    // the service's command line.
    std::string parameters;
};

// The first of -Service, -RegServer, -UnregServer (tested in that order) found in the
// line, its node and parameters; without a switch the node anywhere in the line.
SwitchSearch FindServiceSwitch(std::string_view commandLine);

// The node of the first -N word of the text: the rest of the word, or the next word
// when the rest is empty; "" when there is none.
std::string ParseSwitch(std::string_view text);
