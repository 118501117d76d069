/*
 * Checks how a dynamic label turns an ordinal and a device label into text, and when it counts as
 * misconfigured. A table drives one parameterised test: each row configures a fresh label, and the
 * outcome, whether text, no label, an exception or an invalid setup, is folded into one string to
 * compare with the expected one. A separate test changes a label after it was validated.
 */
#include "meterbridge/maps/DynamicLabel.h"

#include <string>

#include <gtest/gtest.h>

#include "tools/utils/QOXmsg.h"

namespace
{

struct LabelCase
{
    const char* name;
    const char* active;
    const char* inactive;
    const char* trigger; // null: not given
    uint32_t ordinalHandle;
    uint32_t labelHandle;
    bool withEnumeration; // "Feeders": 2 -> Main, 3 -> $EO
    const char* defaultText;
    uint32_t ordinal;
    const char* deviceLabel;
    const char* expected; // "=label", "none", "throws text", "invalid description"
};

// Joined by appending: gcc 12 at -O3 warns falsely on "text" + std::string.
std::string Join(const char* head, std::string_view tail)
{
    std::string joined(head);
    joined.append(tail);
    return joined;
}

// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const LabelCase& c, std::ostream* os)
{
    *os << c.name;
}

class DynamicLabelFormat : public ::testing::TestWithParam<LabelCase>
{
};

TEST_P(DynamicLabelFormat, GivesTheLabelOrTheFailure)
{
    const LabelCase& c = GetParam();
    IRefPtr<XLKYR::DynamicLabel> label(new XLKYR::DynamicLabel);
    label->SetEnumOrdinalHandle(c.ordinalHandle);
    label->SetDeviceLabelHandle(c.labelHandle);
    // Without this step the label has no enumeration at all, which the rows for a missing
    // enumeration rely on.
    if (c.withEnumeration) {
        IRefPtr<EnumerationInfo> list(new EnumerationInfo("Feeders"));
        list->AddOption(2, "Main");
        list->AddOption(3, "$EO");
        list->SetDefaultText(c.defaultText);
        label->SetEnumeration(list);
    }
    // A null trigger skips the setter, so the label stays as built; that is not the same input as
    // an empty trigger string.
    if (c.trigger) {
        label->SetDeviceLabelTrigger(c.trigger);
    }
    label->SetActiveFormat(c.active);
    label->SetInactiveFormat(c.inactive);

    std::string got;
    // The empty active format is tested on its own, so such a row lands here whatever IsValid()
    // says. The description then shows which setting was missing.
    if (label->ActiveFormat.text.IsEmpty() || !label->IsValid()) {
        got = Join("invalid ", label->Describe().View());
    } else {
        // A marker value: when FormatLabel returns false, the check below proves that the output
        // was not written.
        QOString out = "untouched";
        try {
            // The equals sign keeps a real label apart from the other outcomes, so a label reading
            // "none" would still differ from no label.
            got = label->FormatLabel(c.ordinal, c.deviceLabel, out) ? Join("=", out.View()) : "none";
            if (got == "none") {
                EXPECT_STREQ(out.Data(), "untouched");
            }
        } catch (const QOXmsg& e) {
            got = Join("throws ", e.Text().View());
        }
    }
    EXPECT_EQ(got, c.expected);
}

// With "PH|Phase", the label "PH1 PH" contains PH; its first PH becomes Phase, and "$DL A" gives
// "Phase1 PH A". A lone bar is itself the trigger, with no replacement. Each token is replaced
// once, and $EO comes after $DL and $EV: "$DL $EO" with label "$EO" and ordinal 7 first becomes
// "$EO $EO", then "7 $EO". An unlisted ordinal takes the default text, and throws when that is
// empty.
const LabelCase kLabelCases[] = {
    {"EnumerationText", "Feeder $EV", "", nullptr, 5, 0, true, "", 2, "", "=Feeder Main"},
    {"TriggerMatches", "$DL A", "Other", "PH", 0, 6, false, "", 0, "PH1", "=PH1 A"},
    {"TriggerMisses", "$DL A", "Other", "PH", 0, 6, false, "", 0, "N1", "=Other"},
    {"TriggerReplaced", "$DL A", "Other", "PH|Phase", 0, 6, false, "", 0, "PH1 PH", "=Phase1 PH A"},
    {"SingleBarIsTheTrigger", "$DL A", "Other", "|", 0, 6, false, "", 0, "x|y", "=x|y A"},
    {"OnlyFirstTokenReplaced", "$EV/$EV", "", nullptr, 5, 0, true, "", 2, "", "=Main/$EV"},
    {"TokenBroughtInByAnEarlierStep", "$DL $EO", "", nullptr, 0, 6, false, "", 7, "$EO", "=7 $EO"},
    {"EnumTextWithAToken", "$EO $EV", "", nullptr, 5, 0, true, "", 3, "", "=3 $EO"},
    {"DefaultText", "F $EV", "", nullptr, 5, 0, true, "Spare", 9, "", "=F Spare"},
    {"NoEnumerationText", "F $EV", "", nullptr, 5, 0, true, "", 9, "",
     "throws Could not obtain a value from enumeration 'Feeders' for ordinal=9"},
    {"EmptyInactiveGivesNothing", "$DL A", "", "PH", 0, 6, false, "", 0, "N1", "none"},
    {"OrdinalAloneNeedsNothing", "No. $EO", "", nullptr, 0, 0, false, "", 4, "", "=No. 4"},
    {"OnlyInactive", "", "Other", nullptr, 0, 0, false, "", 0, "",
     "invalid Ordinal Handle=0; Enumeration Name=; Enumeration Found=no; Device Label Handle=0; Device Label "
     "Trigger=; Active Format=; Inactive Format=Other"},
    {"EnumerationNotFound", "F $EV", "", nullptr, 5, 0, false, "", 0, "",
     "invalid Ordinal Handle=5; Enumeration Name=; Enumeration Found=no; Device Label Handle=0; Device Label "
     "Trigger=; Active Format=F $EV; Inactive Format="},
    {"NoOrdinalHandle", "F $EV", "", nullptr, 0, 0, true, "", 0, "",
     "invalid Ordinal Handle=0; Enumeration Name=Feeders; Enumeration Found=yes; Device Label Handle=0; Device "
     "Label Trigger=; Active Format=F $EV; Inactive Format="},
    {"TriggerWithoutLabelHandle", "A", "B", "PH", 0, 0, false, "", 0, "",
     "invalid Ordinal Handle=0; Enumeration Name=; Enumeration Found=no; Device Label Handle=0; Device Label "
     "Trigger=PH; Active Format=A; Inactive Format=B"},
    {"DeviceLabelWithoutHandle", "A", "$DL", nullptr, 0, 0, false, "", 0, "",
     "invalid Ordinal Handle=0; Enumeration Name=; Enumeration Found=no; Device Label Handle=0; Device Label "
     "Trigger=; Active Format=A; Inactive Format=$DL"},
};

// The case name becomes the last part of the test name, so it must be unique in the table and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DynamicLabelFormat, ::testing::ValuesIn(kLabelCases),
                         [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

TEST(DynamicLabel, AChangeAfterValidationIsCheckedAgain)
{
    XLKYR::DynamicLabel label;
    label.SetActiveFormat("$DL");
    label.SetDeviceLabelHandle(6);
    ASSERT_TRUE(label.IsValid());
    // IsValid() has already returned true once, so this shows that a setter makes the label check
    // its settings afresh and not reuse the earlier answer.
    label.SetDeviceLabelHandle(0);
    EXPECT_FALSE(label.IsValid());
    label.SetDeviceLabelTrigger("PH|Phase");
    // A trigger without a bar replaces only the trigger. The replacement "Phase" and its flag
    // remain from the call before.
    label.SetDeviceLabelTrigger("N");
    EXPECT_TRUE(label.triggerReplacementGiven);
    EXPECT_STREQ(label.triggerReplacement.Data(), "Phase");
    EXPECT_STREQ(label.DeviceLabelTrigger.Data(), "N");
}

} // namespace
