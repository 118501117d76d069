/*
 * Checks how ParseModbusAddress splits a register text into a table digit and a zero-based offset.
 * For 300101 that is table 3 and offset 101 - 1 = 100; register numbers run from 1 to 65536. A
 * list of texts drives one test, and a null pointer gets its own.
 */
#include "meterbridge/maps/ModbusAddress.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace
{

struct AddressCase
{
    const char* text;
    bool parses;
    uint16_t table;
    uint16_t offset;
};

void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class AddressText : public ::testing::TestWithParam<AddressCase>
{
};

TEST_P(AddressText, NamesATableAndOffsetOrNothing)
{
    const AddressCase& c = GetParam();
    // Starts at 7, 7, so a refused text has to reset both fields to 0.
    ModbusAddress address{7, 7};
    EXPECT_EQ(ParseModbusAddress(c.text, address), c.parses);
    EXPECT_EQ(address.table, c.table);
    EXPECT_EQ(address.offset, c.offset);
}

// 4000012 gives offset 0 because five digits after the table digit count.
const AddressCase kAddressCases[] = {
    {"400001", true, 4, 0},   {"40001", true, 4, 0},   {"465536", true, 4, 65535}, {"4000012", true, 4, 0},
    {"000001", true, 0, 0},   {"100010", true, 1, 9},  {"300101", true, 3, 100},   {"41", true, 4, 0},
    {"400000", false, 0, 0},  {"465537", false, 0, 0}, {"200001", false, 0, 0},    {"4", false, 0, 0},
    {"40001p3", false, 0, 0}, {"", false, 0, 0},       {"x00001", false, 0, 0},    {"4 0001", false, 0, 0},
    {"499999", false, 0, 0},  {"4000x", false, 0, 0},
};

// The index keeps names unique; the empty text becomes Case13_.
std::string Name(const ::testing::TestParamInfo<AddressCase>& info)
{
    std::string name = "Case" + std::to_string(info.index) + "_";
    for (const char* p = info.param.text; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressText, ::testing::ValuesIn(kAddressCases), Name);

TEST(AddressText, NullIsNoAddress)
{
    ModbusAddress address{4, 4};
    EXPECT_FALSE(ParseModbusAddress(nullptr, address));
    EXPECT_EQ(address.table, 0);
}

} // namespace
