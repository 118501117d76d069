/*
 * Runs FindServiceSwitch over a table of command lines and compares the switch, node name and
 * parameter text it returns with the expected ones. Each row is handed to one shared test body, so
 * a new case needs only a new row. Together the rows fix the search rules: letter case does not
 * matter, the parameters are the text after the switch's word with outer blanks trimmed, and once
 * a switch is found the node is sought only behind it.
 */
#include <gtest/gtest.h>

#include "recordpump/dcom/ServiceSwitches.h"

namespace
{

struct SwitchCase
{
    // Becomes the suffix of the test's name, so GoogleTest needs it unique and made of letters,
    // digits and underscores.
    const char* name;
    const char* line;
    ServiceSwitch which;
    const char* node;
    const char* parameters;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the command line for a
// failing row instead of the struct's raw bytes.
void PrintTo(const SwitchCase& c, std::ostream* os)
{
    *os << c.line;
}

class SwitchSearchTable : public ::testing::TestWithParam<SwitchCase>
{
};

TEST_P(SwitchSearchTable, FindsTheSwitchItsNodeAndParameters)
{
    const SwitchSearch found = FindServiceSwitch(GetParam().line);
    EXPECT_EQ(found.which, GetParam().which);
    EXPECT_EQ(found.node, GetParam().node);
    EXPECT_EQ(found.parameters, GetParam().parameters);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SwitchSearchTable,
    ::testing::Values(
        SwitchCase{"Service", "recordpump -Service", ServiceSwitch::Service, "", ""},
        SwitchCase{"ServiceLowerCase", "recordpump -service -Nsite1", ServiceSwitch::Service, "site1", "-Nsite1"},
        SwitchCase{"RegServerUpperCase", "recordpump -REGSERVER -N site1", ServiceSwitch::RegServer, "site1",
                   "-N site1"},
        SwitchCase{"UnregServer", "recordpump -UnRegServer -Nsite1", ServiceSwitch::UnregServer, "site1", "-Nsite1"},
        SwitchCase{"ServiceNodeWithBlank", "recordpump -Service -N site1 -s plant", ServiceSwitch::Service, "site1",
                   "-N site1 -s plant"},
        SwitchCase{"ServiceNodeAttached", "recordpump -Service  -Nsite1 -s plant ", ServiceSwitch::Service, "site1",
                   "-Nsite1 -s plant"},
        SwitchCase{"LongerWordIsTheSwitch", "recordpump -Services -Nsite1", ServiceSwitch::Service, "site1", "-Nsite1"},
        SwitchCase{"InsideAWordIsNoSwitch", "recordpump -Nplant-service2", ServiceSwitch::None, "plant-service2", ""},
        SwitchCase{"NodeBeforeTheSwitchIsNotSeen", "recordpump -Nsite0 -RegServer", ServiceSwitch::RegServer, "", ""},
        SwitchCase{"ServiceWinsOverRegServer", "recordpump -RegServer -Service -Nx", ServiceSwitch::Service, "x",
                   "-Nx"},
        SwitchCase{"NoSwitch", "recordpump -q -Nsite1", ServiceSwitch::None, "site1", ""},
        SwitchCase{"NoSwitchNoNode", "recordpump", ServiceSwitch::None, "", ""},
        SwitchCase{"NodeInsideAWordIsNoNode", "recordpump -s my-Nothing", ServiceSwitch::None, "", ""},
        SwitchCase{"NodeMissingAfterN", "recordpump -Service -N", ServiceSwitch::Service, "", "-N"},
        SwitchCase{"Tabs", "recordpump\t-Service\t-N\tsite1", ServiceSwitch::Service, "site1", "-N\tsite1"}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

} // namespace
