/*
 * Calls register objects by handle and method number through HYP_KYR::InvokeOnObject and checks
 * the answers, which are either values or failures carrying a code and a message. The fixture puts
 * a module into the tree; a test then adds the entry for Reg under it and makes the register
 * object that reaches this entry through a KYRPtr. The entry holds the stored state, so a test can
 * change it behind the object and see the effect in the next call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FailureValues.h"
#include "OwnTreeFixture.h"
#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "recordpump/node/RHKyrRegisterKinds.h"

namespace
{

constexpr uint32_t Module = 0x300;
constexpr uint32_t Reg = 0x301;

// The choices sit in a public field and are copied out on request, so a test can change them while
// the register exists.
class Options : public RH_EnumeratedRegister
{
public:
    using RH_EnumeratedRegister::RH_EnumeratedRegister;
    std::vector<QOString> Enumerations() override { return options; }
    std::vector<QOString> options{"Hourly", "Daily"};
};

std::string TextOf(const PICType& value)
{
    QOString text;
    value.ToString(text, 0, 3, true);
    return text.Data();
}

class RegisterKindsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto* module = new ModuleObj(Module, ClassId::FirstModule, 0x200, "module");
        // The setups list is present but empty: Reg is not listed as a setup of this module.
        module->setups = std::make_unique<std::vector<uint32_t>>();
        tree.AddEntry(module);
    }
    template <class T, class... A>
    T& Make(A... args)
    {
        // The raw object goes straight to the tree, so tests work with the reference and delete
        // nothing.
        auto* object = new T(args...);
        tree.Adopt(object);
        return *object;
    }
    const PICType& Void() { return *new (&blob) VoidType(&blob); }
    const PICType& Text(const char* text) { return *MakeStringValue(&blob, text); }
    const PICType& Invoke(uint32_t method, const PICType& argument)
    {
        return HYP_KYR::InvokeOnObject(Reg, method, argument);
    }
    KYRPtr<RegisterObj*> Pointer() { return KYRPtr<RegisterObj*>(Reg, tree.List()); }

    // Declared before the tree and so destroyed after it; values placed in the blob outlast the
    // tree's teardown.
    RegisteredMemoryBlob blob;
    OwnTreeFixture tree;
};

TEST_F(RegisterKindsTest, EnumeratedAcceptsOnlyItsTexts)
{
    // The stored text carries its own quotes, the form in which the entry keeps a string value.
    tree.AddEntry(new RegisterObj(Reg, ClassId::Register, Module, "period", QOString("\"Hourly\"")));
    Options& reg = Make<Options>(Pointer());
    EXPECT_EQ(FailureCode(Invoke(22, Text("Daily"))), 0u);
    EXPECT_STREQ(RegisterValueText(reg).Data(), "Daily");
    // Matching is by exact case: "daily" is refused although "Daily" is an option. The failure
    // puts "Invalid option." where a type name would otherwise stand.
    EXPECT_EQ(FailureMessage(Invoke(22, Text("daily"))),
              "Invalid argument type Char08Array.  Expecting Invalid option.");
    EXPECT_EQ(FailureMessage(Invoke(22, Text("Weekly"))),
              "Invalid argument type Char08Array.  Expecting Invalid option.");
    // A number fails on its type, so the message names the expected type and not the options.
    EXPECT_EQ(FailureMessage(Invoke(22, *new (&blob) UnsignedType(1, &blob))),
              "Invalid argument type UnsignedType.  Expecting CharArrayType.");
    EXPECT_STREQ(RegisterValueText(reg).Data(), "Daily");
    const auto& options = dynamic_cast<const StringArrayType&>(Invoke(520, Void()));
    ASSERT_EQ(options.Count(), 2u);
    EXPECT_EQ(TextOf(*options.At(1)), "Daily");
    // Method 520 asks for the options anew on a call, and an empty list gives an array of zero
    // elements, not a failure.
    reg.options.clear();
    EXPECT_EQ(dynamic_cast<const StringArrayType&>(Invoke(520, Void())).Count(), 0u);
}

TEST_F(RegisterKindsTest, StringRegisterAcceptsAnyTextAndItsValueTextReadsBack)
{
    tree.AddEntry(new RegisterObj(Reg, ClassId::Register, Module, "dsn"));
    RH_StringRegister& reg = Make<RH_StringRegister>(Pointer(), 32u);
    EXPECT_STREQ(RegisterValueText(reg).Data(), "");
    EXPECT_EQ(FailureCode(Invoke(22, Text(""))), 0u);
    EXPECT_EQ(FailureCode(Invoke(22, Text("Server=db"))), 0u);
    EXPECT_STREQ(RegisterValueText(reg).Data(), "Server=db");
    EXPECT_EQ(FailureCode(Invoke(22, *new (&blob) Float64Type(&blob, 2.0))), 3u);
    // Without quotes the stored 42 does not read back as a string, and the value text comes out
    // empty instead of "42".
    static_cast<RegisterObj*>(tree.FindEntry(Reg))->SetValueText(new QOString("42"));
    EXPECT_STREQ(RegisterValueText(reg).Data(), "");
}

// The bounds as stored in the entry, in doubles, and the unsigned numbers that reading them must
// give.
struct BoundsCase
{
    const char* name;
    double lower;
    double upper;
    uint32_t lowerRead;
    uint32_t upperRead;
};

class BoundsTest : public RegisterKindsTest, public ::testing::WithParamInterface<BoundsCase>
{
};

TEST_P(BoundsTest, ReadAsUnsigned)
{
    auto* entry = new BoundedObj(Reg, ClassId::Register, Module, "bounded");
    entry->bounds = std::make_unique<std::vector<double>>(std::vector<double>{GetParam().lower, GetParam().upper});
    tree.AddEntry(entry);
    Make<RH_NumericBoundedRegister>(Pointer());
    const auto& bounds = dynamic_cast<const SimpleArrayTBase<PICULong>&>(Invoke(540, Void()));
    ASSERT_EQ(bounds.Count(), 2u);
    EXPECT_EQ(bounds.Element(0), GetParam().lowerRead);
    EXPECT_EQ(bounds.Element(1), GetParam().upperRead);
}

// Fractions are cut, not rounded: 10.9 reads as 10 and 4294967294.5 as 4294967294. Negative
// numbers and NaN read as 0, and 1e12 stops at 4294967295. The limits matter because C++ leaves
// the conversion of a double outside the unsigned range undefined.
INSTANTIATE_TEST_SUITE_P(Bounds, BoundsTest,
                         ::testing::Values(BoundsCase{"Truncated", 10.9, 250.2, 10, 250},
                                           BoundsCase{"NegativeAndNaN", -3.0, std::numeric_limits<double>::quiet_NaN(),
                                                      0, 0},
                                           BoundsCase{"TooLarge", 0.0, 1e12, 0, 4294967295u},
                                           BoundsCase{"Largest", 4294967294.5, 4294967295.0, 4294967294u, 4294967295u}),
                         [](const ::testing::TestParamInfo<BoundsCase>& info) { return std::string(info.param.name); });

TEST_F(RegisterKindsTest, BoundsMissing)
{
    // The bounds pointer is left unset here. The error comes back as a failure value that names
    // the method and the handle; it does not leave InvokeOnObject as an exception.
    tree.AddEntry(new BoundedObj(Reg, ClassId::Register, Module, "bounded"));
    Make<RH_NumericBoundedRegister>(Pointer());
    EXPECT_EQ(FailureMessage(Invoke(540, Void())),
              "Caught Bounds are not available while executing NBReg_read_bounds on object 0x301");
}

TEST_F(RegisterKindsTest, BooleanNamesAndLabels)
{
    auto* entry = new BoolObj(Reg, ClassId::Register, Module, "switch");
    entry->onName = std::make_unique<QOString>("On");
    entry->offName = std::make_unique<QOString>("Off");
    entry->SetValueText(new QOString("1"));
    tree.AddEntry(entry);
    RH_BooleanRegister& reg = Make<RH_BooleanRegister>(KYRPtr<BoolObj*>(Reg, tree.List()), 32u);
    EXPECT_EQ(TextOf(Invoke(30, Void())), "On");
    EXPECT_EQ(TextOf(Invoke(29, Void())), "Off");
    EXPECT_EQ(TextOf(Invoke(32, Void())), "On");
    // Writing through 500 replaces what 30 reads, while 28 still gives the entry's own name "On".
    EXPECT_EQ(FailureCode(Invoke(500, Text("Running"))), 0u);
    EXPECT_EQ(TextOf(Invoke(30, Void())), "Running");
    EXPECT_EQ(TextOf(Invoke(28, Void())), "On");
    // The label change counted as a setup change on the parent module, even though its setups list
    // is empty.
    EXPECT_EQ(static_cast<ModuleObj*>(tree.FindEntry(Module))->setupCount, 1u);
    // A void argument takes the label away again, and 30 falls back to the entry's name.
    EXPECT_EQ(FailureCode(Invoke(500, Void())), 0u);
    EXPECT_EQ(TextOf(Invoke(30, Void())), "On");
    EXPECT_EQ(FailureCode(Invoke(501, *new (&blob) UnsignedType(1, &blob))), 3u);
    entry->SetValueText(new QOString("0"));
    EXPECT_EQ(TextOf(Invoke(32, Void())), "Off");
    // An entry with no value text reads as off, the same as "0".
    entry->SetValueText(nullptr);
    EXPECT_EQ(TextOf(Invoke(32, Void())), "Off");
    // Method 500, which changes a label, needs the level given to the constructor; 28, which
    // reads, needs 16.
    EXPECT_EQ(reg.MethodSecurityLevel(500), 32u);
    EXPECT_EQ(reg.MethodSecurityLevel(28), 16u);
}

TEST_F(RegisterKindsTest, DatabaseRegisterRefusesValuesAndUnsupportedOperations)
{
    tree.AddEntry(new RegisterObj(Reg, ClassId::Register, Module, "db"));
    RH_DatabaseRegister& reg = Make<RH_DatabaseRegister>(Pointer());
    EXPECT_EQ(FailureCode(Invoke(22, *new (&blob) Float64Type(&blob, 1.0))), 4u);
    EXPECT_EQ(FailureCode(Invoke(21, Void())), 4u);
    // Both ends are included, so eleven methods are called; the number is streamed to show which
    // one failed.
    for (uint32_t method = 585; method <= 595; ++method) {
        const PICType& result = Invoke(method, Void());
        EXPECT_EQ(FailureCode(result), 4u) << method;
        EXPECT_EQ(FailureMessage(result), "Not supported") << method;
    }
    // The levels still differ between methods, although both calls end in the same refusal.
    EXPECT_EQ(reg.MethodSecurityLevel(590), 32u);
    EXPECT_EQ(reg.MethodSecurityLevel(588), 16u);
    EXPECT_FALSE(reg.IsQueryable());
    EXPECT_TRUE(reg.DatabaseName().IsEmpty());
}

} // namespace
