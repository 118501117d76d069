/*
 * Tests which modules the factory accepts and which setup values a module accepts. The first half
 * starts from a valid minimum module, lets each case change its layout, and compares the failure
 * text of the creation. The second half makes one external numeric module with a plain, a bounded
 * and a string register, then calls the write and check methods of the module base directly. There
 * a refusal must leave both the register and the caller's result variable as they were.
 */
#include <functional>

#include "CalcTestSupport.h"

using namespace calctest;

namespace
{

constexpr uint32_t kModule = 0x100;

// A minimum module whose tree the case changes before the factory reads it.
struct Layout
{
    // The defaults describe a module that validates, so a case needs to state just what it
    // changes.
    std::vector<Block> blocks = {{{1, 1, 1, RegisterClass::NumericVariable}, "Source"},
                                 {{1, 1, 1, RegisterClass::Boolean}, "Enable"},
                                 {{1, 1, 1, RegisterClass::Pulse}, "Reset"}};
    // Assigned to the blocks in order: 0x10 is Source, 0x11 Enable and 0x12 Reset. A case that
    // resizes a block has to adapt this list, unless the mismatch is what it tests.
    std::vector<uint32_t> inputs = {0x10, 0x11, 0x12};
    std::vector<uint32_t> outputs = {0x101, 0x102};
    // Made of the module's abbreviation "MN1" and the suffix " Minimum 1"; the validation expects
    // exactly this combination.
    const char* minimumName = "MN1 Minimum 1";
    uint32_t minimumClass = RegisterClass::NumericVariable;
    uint32_t enableClass = RegisterClass::Boolean;
};

struct ValidationCase
{
    const char* name;
    // Gets a fresh Layout for each case, so changes do not carry over to the next one.
    std::function<void(Layout&)> change;
    const char* text; // "" validates
};

void PrintTo(const ValidationCase& c, std::ostream* os)
{
    *os << c.name;
}

class MinimumValidation : public ::testing::TestWithParam<ValidationCase>
{
};

// Texts are compared in full, including the two wordings "Minimum Modules module" and "Minimum
// Module". Handles appear in decimal: 256 is the module 0x100, 17 is Enable 0x11 and 119 is the
// unknown 0x77.
const ValidationCase kCases[] = {
    {"Fits", [](Layout&) {}, ""},
    {"HandleZeroPasses",
     [](Layout& l) {
         // Handle 0 stands for an input that is not linked, so there is no register to look up.
         l.inputs = {0, 0, 0};
     },
     ""},
    {"NinetySevenSources",
     [](Layout& l) {
         l.blocks[0].words = {97, 97, 1, RegisterClass::NumericVariable};
         // 97 sources plus Enable and Reset make 99, so the number of inputs fits the blocks and
         // only the size of the source block is at fault.
         l.inputs = std::vector<uint32_t>(99, 0);
     },
     "Too many inputs for Minimum Modules module handle 256"},
    {"ThreeInputsForTwo",
     [](Layout& l) {
         // The blocks now ask for 1 + 1 + 0 = 2 inputs while the list still has three.
         l.blocks[2].words = {0, 0, 1, RegisterClass::Pulse};
     },
     "Invalid number of inputs for Minimum Modules module handle 256. Expecting 2 but got 3"},
    {"TwoBlocks",
     [](Layout& l) {
         l.blocks.pop_back();
         // Shortened together with the blocks, so that the missing block is reported rather than a
         // wrong number of inputs.
         l.inputs = {0x10, 0x11};
     },
     "Invalid module configuration for Minimum Module handle 256."},
    {"EnableOnANumericRegister", [](Layout& l) { l.enableClass = RegisterClass::NumericVariable; },
     "Input linked to invalid KYR register type for Minimum Modules module handle 256. Bad handle 17."},
    {"InputMissingFromTheTree", [](Layout& l) { l.inputs[1] = 0x77; },
     "Input handle not found in KYR tree for Minimum Modules module handle 256. Missing handle 119."},
    {"InputIsAModule", [](Layout& l) { l.inputs[1] = kModule; },
     "Input linked to invalid KYR class for Minimum Modules module handle 256. Bad handle 256."},
    {"EnableBlockOfTwo",
     [](Layout& l) {
         l.blocks[1].words = {2, 2, 1, RegisterClass::Boolean};
         // Four handles match 1 + 2 + 1, which leaves the size of the Enable block as the reason
         // for the refusal.
         l.inputs = {0x10, 0x11, 0x11, 0x12};
     },
     "Wrong number of inputs for Minimum Modules module handle 256"},
    {"BlockClassNotAllowed",
     [](Layout& l) {
         // The message counts blocks from 0, so #1 is Enable.
         l.blocks[1].words = {1, 1, 1, RegisterClass::Pulse};
     },
     "Invalid input class for Minimum Modules module handle 256. input block #1."},
    {"WrongBlockName", [](Layout& l) { l.blocks[2].name = "Clear"; },
     "Invalid input name for Minimum Modules module handle 256.  Should be Reset"},
    {"ThreeOutputs", [](Layout& l) { l.outputs.push_back(0x103); },
     "One or more required output registers missing for Minimum Module handle 256."},
    {"OutputOfTheWrongClass", [](Layout& l) { l.minimumClass = RegisterClass::Pulse; },
     "Required output register ( Minimum 1) missing for Minimum Module handle 256."},
    {"OutputOfTheWrongName", [](Layout& l) { l.minimumName = "MN1 Minimum"; },
     "Required output register ( Minimum 1) missing for Minimum Module handle 256."},
};

TEST_P(MinimumValidation, GivesTheText)
{
    Layout layout;
    GetParam().change(layout);
    TreeBuilder t;
    t.Register(0x10, RegisterClass::NumericVariable, 0, "source");
    t.Register(0x11, layout.enableClass, 0, "enable");
    t.Register(0x12, RegisterClass::Pulse, 0, "reset");
    t.Module(kModule, 511, "MN1", layout.blocks, layout.inputs, {}, layout.outputs);
    t.Register(0x101, layout.minimumClass, kModule, layout.minimumName);
    t.Register(0x102, RegisterClass::Pulse, kModule, "MN1 Trigger 1");
    // Present in the tree for all cases, so that the case with three outputs fails because of
    // their number and not because of an unknown handle.
    t.Register(0x103, RegisterClass::Pulse, kModule, "MN1 Trigger 2");
    Device d(t.Build());
    IRefPtr<HYPP_ModuleBase> module;
    EXPECT_EQ(FailureOf([&] { module = d.Create(kModule); }), GetParam().text);
    // The text is empty when its first character is the terminator. In the other cases the
    // creation fails before the assignment, and the module must still be null.
    EXPECT_EQ(bool(module), *GetParam().text == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MinimumValidation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

// An external numeric module whose setup writes the tests make through the base.
class SetupWrites : public ::testing::Test
{
protected:
    // Register 0x101 has no bounds of its own, 0x102 allows -1 to 1, and 0x103 holds a string; the
    // tests below choose among them by handle.
    SetupWrites()
    {
        TreeBuilder t;
        t.Module(kModule, 546, "ENV1", {}, {}, {}, {0x101, 0x102, 0x103});
        t.Register(0x101, RegisterClass::NumericVariable, kModule, "ENV1 Number 1", "1");
        t.Bounded(0x102, kModule, "ENV1 Number 2", -1.0, 1.0);
        t.Register(0x103, RegisterClass::String, kModule, "ENV1 Number 3", "\"Up\"");
        device = std::make_unique<Device>(t.Build());
        module = device->Create(kModule);
    }

    PICType* Number(double v) { return new (&device->blob) Float64Type(&device->blob, v); }
    PICType* Text(const char* text) { return MakeStringValue(&device->blob, text); }

    std::unique_ptr<Device> device;
    IRefPtr<HYPP_ModuleBase> module;
};

TEST_F(SetupWrites, ANumberOutsideTheBoundsIsRefusedAndChangesNothing)
{
    // Bounds given by the caller, lowest first. Both ends belong to the range, as the accepted 5.0
    // shows.
    const double bounds[2] = {0.0, 5.0};
    // A start value that no accepted write here produces, so the check after the refusal can tell
    // whether the result was touched.
    double result = -1.0;
    EXPECT_EQ(AnswerText(module->WriteNumericSetup(0x101, bounds, Number(7.5), result)),
              "refused 3: ENV1 Number 1 value 7.50 is invalid. The values must be in the range from 0.00 to 5.00.");
    EXPECT_EQ(device->Number(0x101), 1.0);
    EXPECT_EQ(result, -1.0);
    EXPECT_EQ(AnswerText(module->WriteNumericSetup(0x101, bounds, Number(5.0), result)), "");
    EXPECT_EQ(device->Number(0x101), 5.0);
    EXPECT_EQ(result, 5.0);
}

TEST_F(SetupWrites, TheRegistersOwnBoundsAndKindAreChecked)
{
    double result = 0.0;
    // Without bounds from the caller, those of the register apply.
    EXPECT_EQ(AnswerText(module->WriteNumericSetup(0x102, nullptr, Number(2.0), result)),
              "refused 3: ENV1 Number 2 value 2.00 is invalid. The values must be in the range from -1.00 to 1.00.");
    // The text "1" is not converted to a number, neither for the bounded register nor for the
    // plain one.
    EXPECT_EQ(AnswerText(module->WriteNumericSetup(0x102, nullptr, Text("1"), result)),
              "refused 3: Value must be numeric");
    EXPECT_EQ(AnswerText(module->WriteNumericSetup(0x101, nullptr, Text("1"), result)),
              "refused 3: Value must be numeric");
    EXPECT_EQ(AnswerText(module->CheckRegisterValue(0x103, nullptr, Number(1.0))),
              "refused 3: Value must be a valid string");
    // A check that finds nothing wrong returns null, unlike a write, which returns an answer
    // value.
    EXPECT_EQ(module->CheckRegisterValue(0x103, nullptr, Text("x")), nullptr);
    EXPECT_EQ(AnswerText(module->CheckRegisterValue(kModule, nullptr, Number(1.0))),
              "refused 3: Invalid register setup");
}

TEST_F(SetupWrites, AHandleOutsideTheTreeIsAccepted)
{
    // The check has no register to compare with and lets even 1e300 pass. The write of the same
    // handle fails later, as there is no cache entry to store the number in.
    EXPECT_EQ(module->CheckRegisterValue(0x999, nullptr, Number(1e300)), nullptr);
    double result = 0.0;
    EXPECT_EQ(AnswerText(module->WriteNumericSetup(0x999, nullptr, Number(1.0), result)),
              "refused 3: Invalid numeric value for numeric register")
        << "no cache entry";
}

TEST_F(SetupWrites, UnsignedResultsAreTruncated)
{
    uint32_t result = 0;
    // 7.9 becomes 7, so the fraction is cut off and not rounded.
    EXPECT_EQ(AnswerText(module->WriteUnsignedSetup(0x101, nullptr, Number(7.9), result)), "");
    EXPECT_EQ(result, 7u);
}

TEST_F(SetupWrites, EnumeratedSetupsMatchByContainmentInListOrder)
{
    // The entry with the null name ends the list. An option matches when its name occurs anywhere
    // in the text: "Count Down" contains "Down". Order decides between several matches, so
    // "UpDown" gives "Up".
    static const EnumOption kOptions[] = {{0, "Up"}, {1, "Down"}, {0, nullptr}};
    int32_t position = -1;
    EXPECT_EQ(AnswerText(module->WriteEnumSetup(0x103, Text("Count Down"), kOptions, position)), "");
    EXPECT_EQ(position, 1);
    // Set back to -1 so that the last check proves that neither refusal wrote a position.
    position = -1;
    EXPECT_EQ(AnswerText(module->WriteEnumSetup(0x103, Text("Sideways"), kOptions, position)),
              "refused 3: Invalid string value for enumerated register");
    EXPECT_EQ(AnswerText(module->WriteEnumSetup(0x103, Number(1.0), kOptions, position)),
              "refused 3: Invalid string value for enumerated register");
    EXPECT_EQ(position, -1);
    EXPECT_EQ(HYPP_ModuleBase::FindEnumOption("UpDown", kOptions), 0);
}

} // namespace
