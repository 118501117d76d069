/*
 * Checks CheckConfigRevision from both sides. One table sends each known text through the call and
 * compares the number that comes back, from 1 for the empty text to 11 for 5.0. The other sends
 * texts that are not known and expects a thrown QOXmsg with the exact message. The suites share no
 * state, so their cases need no order.
 */
#include <gtest/gtest.h>

#include "recordpump/node/ConfigRevision.h"
#include "tools/utils/QOXmsg.h"

namespace
{

struct KnownRevision
{
    const char* text;
    int32_t ordinal;
};

class KnownRevisionTest : public ::testing::TestWithParam<KnownRevision>
{
};

TEST_P(KnownRevisionTest, GivesItsOrdinal)
{
    EXPECT_EQ(CheckConfigRevision(GetParam().text), GetParam().ordinal);
}

INSTANTIATE_TEST_SUITE_P(Table, KnownRevisionTest,
                         ::testing::Values(KnownRevision{"", 1}, KnownRevision{"1.4Alpha1", 2},
                                           KnownRevision{"1.4Alpha2", 3}, KnownRevision{"1.4Alpha3", 4},
                                           KnownRevision{"1.4Alpha4", 5}, KnownRevision{"1.4Beta1", 6},
                                           KnownRevision{"2.0Beta1", 7}, KnownRevision{"2.0Beta2", 8},
                                           KnownRevision{"2.0", 9}, KnownRevision{"3.0", 10}, KnownRevision{"5.0", 11}),
                         [](const ::testing::TestParamInfo<KnownRevision>& info) {
                             // Test names may hold letters, digits and underscores but must not be
                             // empty, so the empty text is named Empty and 1.4Alpha1 becomes
                             // 1_4Alpha1.
                             std::string name = info.param.text[0] ? info.param.text : "Empty";
                             for (char& c : name) {
                                 if (c == '.') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

class UnknownRevisionTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(UnknownRevisionTest, RaisesTheNewerProgramText)
{
    try {
        CheckConfigRevision(GetParam());
        // Without this line a call that returns normally would let the test pass.
        FAIL() << "no error";
    } catch (const QOXmsg& error) {
        EXPECT_EQ(std::string(error.Text().Data()), std::string("Unknown config file revision: ") + GetParam() +
                                                        "\nPossibly created with newer Record Pump/Lookup Host");
    }
}

// Each text is a near miss, by number, letter case or a trailing blank, so only exact matching
// passes.
INSTANTIATE_TEST_SUITE_P(Texts, UnknownRevisionTest, ::testing::Values("1.4Alpha5", "1.4alpha1", "6.0", "5.0 "),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("Case") + std::to_string(info.index);
                         });

} // namespace
