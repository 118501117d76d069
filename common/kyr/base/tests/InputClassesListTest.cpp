/*
 * Checks a growable list that holds one vector of numbers per input. Such a vector has the start
 * and end of a range, an input type and then class numbers, though the list stores whatever it is
 * given. The tests cover the type words, appending and indexing, and the independence of copies
 * from their source.
 */
#include "kyr/base/InputClassesList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{

TEST(InputClassesList, InputTypeNames)
{
    struct Case
    {
        uint32_t code;
        const char* word;
    };
    // Codes above 3 fall back to the same word as code 1.
    const Case cases[] = {
        {0, "pre_programmed"}, {1, "local_only"}, {2, "local_extended"},       {3, "extended_only"},
        {4, "local_only"},     {7, "local_only"}, {0xFFFFFFFFu, "local_only"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(InputTypeName(c.code)), c.word) << c.code;
    }
}

TEST(InputClassesList, NewListIsEmptyWithRoomForThree)
{
    InputClassesList list;
    EXPECT_EQ(list.Entries(), 0u);
    EXPECT_EQ(list.Capacity(), 3u);
}

TEST(InputClassesList, HoldsOneVectorPerInputInOrder)
{
    // The log monitor's single input: any number of log registers, local or extended.
    const std::vector<uint32_t> logInput = {0, InputClassesList::NoUpperEnd, InputLocalExtended, 30};
    const std::vector<uint32_t> enable = {1, 1, InputLocalOnly, 21};
    // Has no range or type in front; the list does not check the layout and keeps this, and even
    // an empty vector, as given.
    const std::vector<uint32_t> headerless = {25, 24};

    InputClassesList list;
    list.Append(logInput);
    list.Append(enable);
    list.Append(headerless);
    list.Append({});
    ASSERT_EQ(list.Entries(), 4u);
    EXPECT_EQ(list[0], logInput);
    EXPECT_EQ(list[0][InputClassesList::StartRangePosition], 0u);
    EXPECT_EQ(list[0][InputClassesList::EndRangePosition], 0xFFFFFFFFu);
    EXPECT_EQ(list[0][InputClassesList::InputTypePosition], 2u);
    EXPECT_EQ(list[0][InputClassesList::FirstClassPosition], 30u);
    EXPECT_EQ(list[1], enable);
    EXPECT_EQ(list[2], headerless);
    EXPECT_TRUE(list[3].empty());

    // Indexing gives access to the stored vector itself, so the change must be seen by the next
    // access.
    list[1].push_back(26);
    EXPECT_EQ(list[1].back(), 26u);
}

TEST(InputClassesList, CopyIsDeepAndSized)
{
    const std::vector<std::vector<uint32_t>> inputs = {
        {96, 96, 1, 25, 24, 21},
        {1, 1, 1, 21},
        {1, 1, 1, 26},
    };
    auto source = std::make_unique<InputClassesList>();
    for (const auto& input : inputs) {
        source->Append(input);
    }

    auto copy = std::make_unique<InputClassesList>(*source);
    ASSERT_EQ(copy->Entries(), 3u);
    EXPECT_EQ(copy->Capacity(), 3u);
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ((*copy)[i], inputs[i]);
        EXPECT_NE(&(*copy)[i], &(*source)[i]);
    }

    (*copy)[0][0] = 5;
    EXPECT_EQ((*source)[0][0], 96u);
    // Destroying the copy first, and the source first further down, would expose vectors shared
    // between two lists.
    copy.reset();
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ((*source)[i], inputs[i]);
    }

    InputClassesList assigned;
    // An entry is present beforehand, so that assignment has to replace the content: three entries
    // are expected afterwards, not four.
    assigned.Append({9});
    assigned = *source;
    source.reset();
    ASSERT_EQ(assigned.Entries(), 3u);
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(assigned[i], inputs[i]);
    }

    InputClassesList empty;
    InputClassesList emptyCopy(empty);
    EXPECT_EQ(emptyCopy.Entries(), 0u);
}

TEST(InputClassesListDeathTest, IndexPastTheEndIsFatal)
{
    InputClassesList list;
    list.Append({1});
    // One entry makes 0 the last valid index. The access ends the process with code 1 instead of
    // throwing, so it runs in a child process.
    EXPECT_EXIT(list[1], testing::ExitedWithCode(1), "");
}

} // namespace
