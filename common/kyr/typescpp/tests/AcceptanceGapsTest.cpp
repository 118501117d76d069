// Limits of the printed form that stored trees rely on, each pinned once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/ValueTextParse.h"
#include "testing/StderrCapture.h"

namespace
{

std::string Characters(const PICType* value)
{
    const auto* array = dynamic_cast<const Char08Array*>(value);
    if (array == nullptr) {
        return "<not a Char08Array>";
    }
    std::string text;
    for (uint32_t i = 0; i < array->Count(); ++i) {
        text += static_cast<char>(array->Element(i));
    }
    return text;
}

TEST(PrintedFormGaps, StringEndingInABackslashDoesNotReadBackWhole)
{
    RegisteredMemoryBlob arena;
    const PICType* original = MakeStringValue(&arena, "dir\\");
    std::unique_ptr<QOString> text(original->FormatText(PIC_FIXED, 16, false));
    const std::string printed(text->View());
    ASSERT_EQ(printed.substr(printed.size() - 6), "\"dir\\\"");

    testing::StderrCapture capture;
    const PICType* back = ParseValueText(text.get(), &arena);
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(back->Equals(*original));
    // The final quote is taken as escaped, so the literal never ends: the whole printed
    // text comes back as the string.
    EXPECT_EQ(Characters(back), printed + std::string(1, '\0'));
    EXPECT_NE(capture.Text().find("Syntax error"), std::string::npos);
}

} // namespace
