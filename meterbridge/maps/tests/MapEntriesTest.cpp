/*
 * Checks the three ordinal-to-text lists: plain enumerations, configurable values and configurable
 * labels. A table drives the conversion of a text into a typed value, which depends on the kind of
 * list and on the class of the register it is read for. The remaining tests cover the fallback
 * order for texts, the reverse lookup, duplicate ordinals and the collection of distinct texts.
 * Results are compared as short strings, so one table can hold values of different types.
 */
#include "meterbridge/maps/MapEntries.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picarry.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

// What a value is, in a form a table can hold.
std::string Describe(const PICType* value)
{
    if (value == nullptr) {
        return "null";
    }
    // The first cast that matches decides the form, so the order of these tests is part of the
    // result.
    if (auto* e = dynamic_cast<const ExceptionType*>(value)) {
        return "exception " + std::to_string(e->Code()->AsUnsigned());
    }
    if (auto* b = dynamic_cast<const BooleanType*>(value)) {
        return b->AsBoolean() ? "bool true" : "bool false";
    }
    if (auto* d = dynamic_cast<const Float64Type*>(value)) {
        // to_string writes six decimals, which is why 1.5 appears as "double 1.500000" in the
        // table.
        return "double " + std::to_string(d->AsDouble());
    }
    if (auto* u = dynamic_cast<const UnsignedType*>(value)) {
        return "unsigned " + std::to_string(u->AsUnsigned());
    }
    if (auto* text = dynamic_cast<const CharArrayBase*>(value)) {
        QOString s;
        text->ToString(s, 0, -1, true);
        return "text " + std::string(s.View());
    }
    return "other";
}

// One row: a list holding a single text under ordinal 1, the ordinal asked for, and the register
// it is asked for. Asking for any other ordinal tests the missing case.
struct ValueCase
{
    const char* name;
    char kind; // E enumeration, V config values, L config labels
    const char* text; // the text of ordinal 1
    uint32_t ordinal;
    int classId; // -1: no register
    bool labelled;
    const char* expected;
};

void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListValue : public ::testing::TestWithParam<ValueCase>
{
};

TEST_P(ListValue, TurnsTheTextIntoTheValueOfItsClass)
{
    const ValueCase& c = GetParam();
    IRefPtr<EnumerationInfo> list;
    if (c.kind == 'E') {
        list = new EnumerationInfo("e");
        list->AddOption(1, c.text);
    } else if (c.kind == 'V') {
        // Kept under its own type until the entry is added, because AddValue is called on the
        // derived class; the base pointer then takes it over.
        auto* values = new ConfigValueInfo("v");
        values->AddValue(1, c.text);
        list = values;
    } else {
        auto* labels = new ConfigLabelInfo("l");
        labels->AddLabel(1, c.text);
        list = labels;
    }
    RegisteredMemoryBlob blob;
    std::optional<RegisterObj> reg;
    // Stays empty for a class of -1, and GetValue then gets a null register. "Name" and "Label"
    // differ so that a row can tell which of them replaced {LBL}.
    if (c.classId >= 0) {
        reg.emplace(40, uint32_t(c.classId), 10, "Name");
        if (c.labelled) {
            reg->SetLabel(new QOString("Label"));
        }
    }
    std::string got;
    try {
        // The value is described at once, while the blob it was made with is still alive.
        got = Describe(list->GetValue(c.ordinal, &blob, reg ? &*reg : nullptr, QOString()));
    } catch (const QOXmsg& e) {
        got = "throws " + std::string(e.Text().View());
    }
    EXPECT_EQ(got, c.expected);
}

// Numeric classes 23 and 25 read the leading number, so " 1.5 units" gives 1.5, while class 22 or
// no register keeps the text. For class 21, "0" is false and "2" is true, but a word stays text. A
// missing ordinal differs by kind: an enumeration gives the ordinal itself, config values give
// null and config labels throw. Only the first {LBL} is replaced, by the label if there is one,
// else by the name; with no register it stays.
const ValueCase kValueCases[] = {
    {"EnumNumberForNumeric23", 'E', " 1.5 units", 1, 23, false, "double 1.500000"},
    {"EnumNumberForNumeric25", 'E', "1.5", 1, 25, false, "double 1.500000"},
    {"EnumNumberForEnumerated", 'E', "1.5", 1, 22, false, "text 1.5"},
    {"EnumNumberWithoutRegister", 'E', "1.5", 1, -1, false, "text 1.5"},
    {"EnumZeroForBoolean", 'E', "0", 1, 21, false, "bool false"},
    {"EnumTwoForBoolean", 'E', "2", 1, 21, false, "bool true"},
    {"EnumWordForBoolean", 'E', "Open", 1, 21, false, "text Open"},
    {"EnumWordForNumeric", 'E', "Open", 1, 23, false, "text Open"},
    {"EnumMissingOrdinal", 'E', "Open", 2, 22, false, "unsigned 2"},
    {"EnumEmptyText", 'E', "", 1, 22, false, "unsigned 1"},
    {"ValueNotAvailable", 'V', "-NA-", 1, 23, false, "exception 5"},
    {"ValueNumber", 'V', "7", 1, 24, false, "double 7.000000"},
    {"ValueMissing", 'V', "7", 2, 24, false, "null"},
    {"LabelWithLabel", 'L', "{LBL} of {LBL}", 1, 22, true, "text Label of {LBL}"},
    {"LabelWithName", 'L', "{LBL} of {LBL}", 1, 22, false, "text Name of {LBL}"},
    {"LabelWithoutRegister", 'L', "{LBL} x", 1, -1, false, "text {LBL} x"},
    {"LabelNumberStaysText", 'L', "1.5", 1, 23, false, "text 1.5"},
    {"LabelMissing", 'L', "x", 4, 22, false, "throws Could not find a configurable label value for configLabel=4"},
};

// The names allow a single row to be run by filter, for example
// Cases/ListValue.TurnsTheTextIntoTheValueOfItsClass/EnumZeroForBoolean.
INSTANTIATE_TEST_SUITE_P(Cases, ListValue, ::testing::ValuesIn(kValueCases),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Fixes the order of lookup: the ordinal's own text, then the caller's fallback, then the list's
// default. With none of them the call returns false and leaves the output alone.
TEST(EnumerationInfo, TextFallsBackToTheFallbackThenTheDefault)
{
    EnumerationInfo list("e");
    list.AddOption(0, "Off");
    list.AddOption(1, "On");
    QOString text = "untouched";
    EXPECT_FALSE(list.GetText(2, text, QOString()));
    EXPECT_STREQ(text.Data(), "untouched");
    list.SetDefaultText("Other");
    ASSERT_TRUE(list.GetText(2, text, QOString()));
    EXPECT_STREQ(text.Data(), "Other");
    // Ordinal 2 has no text of its own, so the fallback wins although a default is set; for
    // ordinal 1 below, its own text wins over the same fallback.
    ASSERT_TRUE(list.GetText(2, text, "Given"));
    EXPECT_STREQ(text.Data(), "Given");
    ASSERT_TRUE(list.GetText(1, text, "Given"));
    EXPECT_STREQ(text.Data(), "On");
    // Starts at a value no option has, so the 1 checked below can only come from the lookup. The
    // search is case-sensitive: "on" does not match "On".
    uint32_t ordinal = 99;
    EXPECT_TRUE(list.FindOrdinal("On", ordinal));
    EXPECT_EQ(ordinal, 1u);
    EXPECT_FALSE(list.FindOrdinal("on", ordinal));
}

// False comes back both for the text "-NA-" under ordinal 1 and for ordinal 3, which was never
// added; the number under ordinal 2 gives true.
TEST(EnumerationInfo, HasValueIsFalseOnlyForAnException)
{
    ConfigValueInfo values("v");
    values.AddValue(1, "-NA-");
    values.AddValue(2, "3");
    EXPECT_FALSE(values.HasValue(1));
    EXPECT_TRUE(values.HasValue(2));
    EXPECT_FALSE(values.HasValue(3));
}

// Each kind of list names itself in the message, so the same two additions run once per kind and
// the text is compared in full.
TEST(EnumerationInfo, DuplicateOrdinalsAreRefusedWithTheirListsText)
{
    struct Case
    {
        char kind;
        const char* text;
    };
    for (const Case& c : {Case{'E', "Duplicate ordinal in enumeration list - ordinal: 3 value: second"},
                          Case{'V', "Duplicate ordinal in ConfigValue list - ordinal: 3 value: second"},
                          Case{'L', "Duplicate ordinal in ConfigLabel list - ordinal: 3 value: second"}}) {
        // All three lists are built in each round, but the lambda fills just the one that the
        // case's kind selects.
        ConfigLabelInfo labels("l");
        ConfigValueInfo values("v");
        EnumerationInfo options("e");
        auto add = [&](const char* text) {
            c.kind == 'E'   ? options.AddOption(3, text)
            : c.kind == 'V' ? values.AddValue(3, text)
                            : labels.AddLabel(3, text);
        };
        add("first");
        try {
            add("second");
            // Reached only if the second addition did not throw; without it, a list that accepts
            // duplicates would pass unnoticed.
            ADD_FAILURE() << c.kind;
        } catch (const QOXmsg& e) {
            EXPECT_STREQ(e.Text().Data(), c.text);
        }
        // The cast gives the branches of the conditional a common base type, so one reference can
        // stand for any of the three lists.
        const EnumerationInfo& list = c.kind == 'E'   ? options
                                      : c.kind == 'V' ? static_cast<EnumerationInfo&>(values)
                                                      : labels;
        // A refused addition must change nothing: the first text stays and there is still one
        // ordinal.
        EXPECT_STREQ(list.OwnText(3)->Data(), "first");
        EXPECT_EQ(list.Ordinals().size(), 1u);
    }
}

// Ordinals 1, 2 and 3 hold A, B and A. The second A is dropped and the first keeps its place, so
// the result is A, B.
TEST(EnumerationInfo, OptionTextsKeepOrdinalOrderAndDropRepeats)
{
    EnumerationInfo list("e");
    list.AddOption(1, "A");
    list.AddOption(2, "B");
    list.AddOption(3, "A");
    RegisteredMemoryBlob blob;
    StringArrayType* texts = list.GetOptionTexts(&blob);
    // An ASSERT rather than an EXPECT, because the test must stop here if there are too few
    // entries for the two reads below.
    ASSERT_EQ(texts->Count(), 2u);
    QOString first, second;
    texts->At(0)->ToString(first, 0, -1, true);
    texts->At(1)->ToString(second, 0, -1, true);
    EXPECT_STREQ(first.Data(), "A");
    EXPECT_STREQ(second.Data(), "B");
}

} // namespace
