/*
 * Method calls are dispatched against a fixed object tree and their results compared with what the
 * tree holds. A row of kCases gives an object handle, a method number, an argument and a Check, a
 * closure that casts the result to the expected type and compares its contents. One parameterised
 * test runs the rows over a shared tree and also verifies that the result lies in the argument's
 * arena and that the object count stays the same. Failures are results too, in the form of an
 * ExceptionType with code, message and value. Two further tests cover an overridden handler and
 * the release of the tree's lock.
 */
#include "meterbridge/xl/KYRMethodInvoker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "support/FixtureTree.h"

namespace
{

using namespace fixturetree;

// Selects the argument that the test builds for a row: a VoidType, an UnsignedType holding the
// row's number, or a Float64Type of 22.0.
enum class Argument
{
    Void,
    Unsigned,
    Float
};

using Check = std::function<void(PICType* result, PICType* argument)>;

// One row of the table. The number is read for Argument::Unsigned and ignored for the other kinds,
// whose rows pass 0.
struct InvokeCase
{
    // Becomes part of the gtest test name, so it must be unique and made of letters, digits and
    // underscores. Hence Refused20 and BoolRefused20 for one method on two objects.
    const char* name;
    uint32_t handle;
    uint32_t method;
    Argument kind;
    uint32_t number;
    Check check;
};

std::string TextOf(const PICType* value)
{
    QOString text;
    value->ToString(text, 0, -1, true);
    return std::string(text.View());
}

Check Unsigned(uint32_t expected)
{
    return [expected](PICType* result, PICType*) {
        auto* number = dynamic_cast<UnsignedType*>(result);
        // A wrong type ends the check here, before the null pointer is used, and the message names
        // the type that came back.
        ASSERT_NE(number, nullptr) << result->TypeName().Data();
        EXPECT_EQ(number->AsUnsigned(), expected);
    };
}

// Compares truth rather than the stored number, so any non-zero value passes as true.
Check Boolean(bool expected)
{
    return [expected](PICType* result, PICType*) {
        auto* value = dynamic_cast<BooleanType*>(result);
        ASSERT_NE(value, nullptr) << result->TypeName().Data();
        EXPECT_EQ(value->AsUnsigned() != 0, expected);
    };
}

// Checks the length as well as the text: for Open the array must count 5, which catches a lost or
// doubled terminator.
Check String(const char* expected)
{
    return [expected](PICType* result, PICType*) {
        auto* text = dynamic_cast<CharArrayBase*>(result);
        ASSERT_NE(text, nullptr) << result->TypeName().Data();
        EXPECT_EQ(TextOf(text), expected);
        EXPECT_EQ(text->Count(), std::string(expected).size() + 1) << "the count holds the zero";
    };
}

// Reads the elements as doubles, so one check serves bounds such as 0.5 and 100.0 as well as
// arrays of class numbers and handles; 32-bit integers are exact in a double.
Check Numbers(std::vector<double> expected)
{
    return [expected](PICType* result, PICType*) {
        auto* array = dynamic_cast<SimpleArray*>(result);
        ASSERT_NE(array, nullptr) << result->TypeName().Data();
        // Has to stop on a wrong count, or the loop would index beyond the array.
        ASSERT_EQ(array->Count(), expected.size());
        for (uint32_t i = 0; i < expected.size(); ++i) {
            EXPECT_DOUBLE_EQ(array->ElementAsDouble(i), expected[i]);
        }
    };
}

// Compares the texts in list order; a list with the right entries in another order fails.
Check Strings(std::vector<std::string> expected)
{
    return [expected](PICType* result, PICType*) {
        auto* list = dynamic_cast<StringArrayType*>(result);
        ASSERT_NE(list, nullptr) << result->TypeName().Data();
        ASSERT_EQ(list->Count(), expected.size());
        for (uint32_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(TextOf(list->At(static_cast<int32_t>(i))), expected[i]);
        }
    };
}

// The expected pairs are method number and level, in the order in which the list gives them. On
// kSecured, for example, the pair 22 and 130 is the entry behind the level 130 that method 129
// returns for 22.
Check Security(std::vector<std::pair<uint32_t, uint32_t>> expected)
{
    return [expected](PICType* result, PICType*) {
        auto* list = dynamic_cast<PICStrucArray<MethodSecurityType>*>(result);
        ASSERT_NE(list, nullptr) << result->TypeName().Data();
        ASSERT_EQ(list->Count(), expected.size());
        for (uint32_t i = 0; i < expected.size(); ++i) {
            MethodSecurityType* entry = list->At(static_cast<int32_t>(i));
            EXPECT_EQ(entry->First()->AsUnsigned(), expected[i].first);
            EXPECT_EQ(entry->Second()->AsUnsigned(), expected[i].second);
        }
    };
}

// The exception value: its code, its message, and whether it carries the argument or
// a void value.
Check Code(uint32_t code, const char* message = "", bool carriesArgument = false)
{
    // The closure copies the message pointer, not the text, so callers must pass a string that
    // outlives the table, such as a literal.
    return [=](PICType* result, PICType* argument) {
        auto* failure = dynamic_cast<ExceptionType*>(result);
        ASSERT_NE(failure, nullptr) << result->TypeName().Data();
        EXPECT_EQ(failure->Code()->AsUnsigned(), code);
        // A missing message object and an empty text count as the same, so rows without a message
        // need not tell them apart.
        const std::string text = failure->Message() != nullptr ? TextOf(failure->Message()) : "";
        EXPECT_EQ(text, message);
        ASSERT_NE(failure->Value(), nullptr);
        if (carriesArgument) {
            // Equal contents are enough here; the exception may hold the argument itself or a
            // copy.
            EXPECT_TRUE(failure->Value()->Equals(*argument));
        } else {
            EXPECT_NE(dynamic_cast<VoidType*>(failure->Value()), nullptr);
        }
    };
}

// Code 4 with no message and a void value. Method 128 also answers with code 4 but carries its
// argument, so its row calls Code directly.
Check Refused()
{
    return Code(4);
}

// The tree is built once and shared by the rows, so a dispatch that changed it would affect the
// rows run after it.
class InvokerTest : public ::testing::TestWithParam<InvokeCase>
{
protected:
    static void SetUpTestSuite() { tree_ = new IRefPtr<TranslationTree>(MakeTree()); }
    static void TearDownTestSuite()
    {
        delete tree_;
        tree_ = nullptr;
    }

    // A plain pointer to the smart pointer, so that the tree is released in TearDownTestSuite and
    // not during static destruction.
    static IRefPtr<TranslationTree>* tree_;
};

IRefPtr<TranslationTree>* InvokerTest::tree_ = nullptr;

TEST_P(InvokerTest, AnswersFromTheTreeAlone)
{
    const InvokeCase& c = GetParam();
    // Holds the argument and the result, which are placed in it and not deleted one by one. It has
    // to live until the check has run.
    RegisteredMemoryBlob blob;
    PICType* argument = nullptr;
    switch (c.kind) {
    case Argument::Void:
        argument = new (&blob) VoidType(&blob);
        break;
    case Argument::Unsigned:
        argument = new (&blob) UnsignedType(c.number, &blob);
        break;
    case Argument::Float:
        // For a register, 22 is a method with a default level, so the refusal of this argument
        // there comes from its type and not from its value.
        argument = new (&blob) Float64Type(&blob, 22.0);
        break;
    }
    XLKYR::KYRMethodInvoker invoker;
    // Taken before the call, to show below that the dispatch neither added nor removed objects.
    const uint32_t before = (*tree_)->Count();
    PICType* result = invoker.Dispatch(*tree_, c.handle, c.method, argument);
    // Errors come back as ExceptionType results, so a non-null pointer is required even for a
    // missing handle or an unknown method.
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->Blob(), &blob) << "results live in the argument's arena";
    c.check(result, argument);
    EXPECT_EQ((*tree_)->Count(), before);
}

// In these rows code 3 stands for an argument that does not fit or a calendar without a value, 4
// for a refused method, 5 for a known method with nothing to return, 6 for a method the object
// does not have, and 9 for a missing handle, which the message shows in hexadecimal. Levels come
// from the object's security table if it has one, and a method without an entry there gets 0, as
// 128 does on kSecured. Without a table a register uses a default list, and a method outside that
// list, such as 20, gives code 3.
const InvokeCase kCases[] = {
    {"MissingHandle", 0xFF, 1, Argument::Unsigned, 7, Code(9, "Invalid object ff", true)},
    {"ClassId", kRegister, 1, Argument::Void, 0, Unsigned(23)},
    {"Name", kModule, 2, Argument::Void, 0, String("Module")},
    {"LabelWhenThereIsOne", kModule, 3, Argument::Void, 0, String("Module Label")},
    {"NameWithoutLabel", kRegister, 3, Argument::Void, 0, String("Volts")},
    {"Method4AsMethod3", kRegister, 4, Argument::Void, 0, String("Volts")},
    {"Parent", kRegister, 131, Argument::Void, 0, Unsigned(kModule)},
    {"IsItsOwnClass", kRegister, 133, Argument::Unsigned, 23, Boolean(true)},
    {"IsNotAnotherClass", kRegister, 133, Argument::Unsigned, 537, Boolean(false)},
    {"ClassQueryNeedsUnsigned", kRegister, 133, Argument::Float, 0, Code(3, "", true)},
    {"Method128CarriesTheArgument", kPlain, 128, Argument::Unsigned, 5, Code(4, "", true)},
    {"Refused132", kPlain, 132, Argument::Void, 0, Refused()},
    {"Refused134", kPlain, 134, Argument::Void, 0, Refused()},
    {"UnknownMethod", kPlain, 77, Argument::Void, 0, Code(6)},
    {"PlainSecurityLevel", kPlain, 129, Argument::Unsigned, 22, Unsigned(0)},
    {"PlainSecurityList", kPlain, 130, Argument::Void, 0, Code(5)},
    {"RegisterDefaultList", kRegister, 130, Argument::Void, 0, Security({{128, 1}, {22, 1}})},
    {"RegisterDefaultLevel", kRegister, 129, Argument::Unsigned, 22, Unsigned(1)},
    {"RegisterNoDefaultLevel", kRegister, 129, Argument::Unsigned, 20, Code(3, "", true)},
    {"SecurityNeedsUnsigned", kRegister, 129, Argument::Float, 0, Code(3, "", true)},
    {"ModuleSecurityNeedsUnsigned", kModule, 129, Argument::Float, 0, Code(3, "", true)},
    {"ManagerSecurityNeedsUnsigned", kManager, 129, Argument::Float, 0, Code(3, "", true)},
    {"BoolSecurityNeedsUnsigned", kBoolOn, 129, Argument::Float, 0, Code(3, "", true)},
    {"PlainSecurityNeedsUnsigned", kPlain, 129, Argument::Float, 0, Code(3, "", true)},
    {"TableLevel", kSecured, 129, Argument::Unsigned, 22, Unsigned(130)},
    {"TableWithoutEntry", kSecured, 129, Argument::Unsigned, 128, Unsigned(0)},
    {"TableList", kSecured, 130, Argument::Void, 0, Security({{21, 129}, {22, 130}})},
    {"BoolDefaultList", kBoolOn, 130, Argument::Void, 0, Security({{128, 1}, {500, 1}, {501, 1}, {22, 1}})},
    {"ModuleDefaultList", kModule, 130, Argument::Void, 0, Security({{128, 1}, {1001, 1}})},
    {"ManagerDefaultList", kManager, 130, Argument::Void, 0, Security({{128, 1}, {1500, 1}, {1501, 1}})},
    {"ManagerDefaultLevel", kManager, 129, Argument::Unsigned, 1501, Unsigned(1)},
    {"RegisterValue", kRegister, 21, Argument::Void, 0, [](PICType* result, PICType*) {
         // Tested through NumericType, so the row does not fix the concrete number class. The
         // value 12.5 is exact in binary, so no rounding enters the comparison.
         auto* number = dynamic_cast<NumericType*>(result);
         ASSERT_NE(number, nullptr);
         EXPECT_DOUBLE_EQ(number->AsDouble(), 12.5);
     }},
    {"RegisterWithoutValue", kEmptyString, 21, Argument::Void, 0, Code(5)},
    {"Refused20", kRegister, 20, Argument::Void, 0, Refused()},
    {"Refused22", kRegister, 22, Argument::Void, 0, Refused()},
    {"Refused300", kRegister, 300, Argument::Void, 0, Refused()},
    {"Refused583", kRegister, 583, Argument::Void, 0, Refused()},
    {"Refused595", kRegister, 595, Argument::Void, 0, Refused()},
    {"Refused621", kRegister, 621, Argument::Void, 0, Refused()},
    {"Refused624", kRegister, 624, Argument::Void, 0, Refused()},
    {"Unknown596", kRegister, 596, Argument::Void, 0, Code(6)},
    {"Bounds", kBounded, 540, Argument::Void, 0, Numbers({0.5, 100.0})},
    {"OneBoundGivesNothing", kOneBound, 540, Argument::Void, 0, Code(5)},
    {"Refused541", kBounded, 541, Argument::Void, 0, Refused()},
    {"BoundedValueFallsThrough", kBounded, 1, Argument::Void, 0, Unsigned(24)},
    {"OnNameGiven", kBoolOff, 28, Argument::Void, 0, String("Open")},
    {"OffNameDefault", kBoolOff, 29, Argument::Void, 0, String("OFF")},
    {"OnLabelFromName", kBoolOff, 30, Argument::Void, 0, String("Open")},
    {"OffLabelGiven", kBoolOff, 31, Argument::Void, 0, String("Closed")},
    {"StateTextOfZero", kBoolOff, 32, Argument::Void, 0, String("Closed")},
    {"StateTextOfOne", kBoolOn, 32, Argument::Void, 0, String("ON")},
    {"StateTextWithoutValue", kBoolEmpty, 32, Argument::Void, 0, Code(5)},
    {"Refused500", kBoolOn, 500, Argument::Void, 0, Refused()},
    {"Refused501", kBoolOn, 501, Argument::Void, 0, Refused()},
    {"BoolRefused20", kBoolOn, 20, Argument::Void, 0, Refused()},
    {"EnumOptions", kEnum, 520, Argument::Void, 0, Strings({"Auto", "Manual"})},
    {"EnumWithoutOptions", kRegister, 520, Argument::Void, 0, Code(6)},
    {"CalendarWithoutValue", kCalendar, 601, Argument::Void, 0, Code(3, "Unknown error", true)},
    {"ActivityDepth", kCalendar, 608, Argument::Void, 0, Unsigned(6)},
    {"Refused602", kCalendar, 602, Argument::Void, 0, Refused()},
    {"Refused604", kCalendar, 604, Argument::Void, 0, Refused()},
    {"Refused606", kCalendar, 606, Argument::Void, 0, Refused()},
    {"ArrayDepth", kArray, 35, Argument::Void, 0, Unsigned(10)},
    {"ArrayRollover", kArray, 37, Argument::Void, 0, Unsigned(2)},
    {"Refused36", kArray, 36, Argument::Void, 0, Refused()},
    {"LogPosition", kLog, 40, Argument::Void, 0, Unsigned(42)},
    {"LogHasNoDepthMethod", kLog, 35, Argument::Void, 0, Code(6)},
    {"LogHasNoRolloverMethod", kEventLog, 37, Argument::Void, 0, Code(6)},
    {"Refused41", kLog, 41, Argument::Void, 0, Refused()},
    {"EventLogPosition", kEventLog, 40, Argument::Void, 0, Unsigned(5)},
    {"AlarmRollover", kEventLog, 560, Argument::Void, 0, Unsigned(9)},
    {"Refused45", kEventLog, 45, Argument::Void, 0, Refused()},
    {"Refused46", kEventLog, 46, Argument::Void, 0, Refused()},
    {"EventLogRefused41", kEventLog, 41, Argument::Void, 0, Refused()},
    {"AllowedClasses", kAddress, 627, Argument::Void, 0, Numbers({21, 23})},
    {"SetupCount", kModule, 80, Argument::Void, 0, Unsigned(3)},
    {"UpdateCount", kModule, 81, Argument::Void, 0, Unsigned(9)},
    {"Inputs", kModule, 1000, Argument::Void, 0, [](PICType* result, PICType*) {
         auto* list = dynamic_cast<PICStrucArray<ExtendedHandleType>*>(result);
         ASSERT_NE(list, nullptr);
         // Confirms that there is an entry before At(0) is used.
         ASSERT_EQ(list->Count(), 1u);
         EXPECT_EQ(list->At(0)->NodeText(), "NODE");
     }},
    {"InputClasses", kModule, 1002, Argument::Void, 0, [](PICType* result, PICType*) {
         // The result is nested, with one inner array of class numbers per input. The module has a
         // single input, whose array holds two classes, the second being 23.
         auto* list = dynamic_cast<UnsignedArrayArrayType*>(result);
         ASSERT_NE(list, nullptr);
         ASSERT_EQ(list->Count(), 1u);
         ASSERT_EQ(list->At(0)->Count(), 2u);
         EXPECT_EQ(list->At(0)->Element(1), 23u);
     }},
    {"Outputs", kModule, 1003, Argument::Void, 0, Numbers({kRegister, kBounded})},
    {"NoSetups", kModule, 1004, Argument::Void, 0, Code(5)},
    {"UpdatePeriod", kModule, 1005, Argument::Void, 0, String("1s")},
    {"InputNames", kModule, 1007, Argument::Void, 0, Strings({"In"})},
    {"ModuleState", kModule, 1030, Argument::Void, 0, Boolean(true)},
    {"Refused1001", kModule, 1001, Argument::Void, 0, Refused()},
    {"Refused1006", kModule, 1006, Argument::Void, 0, Refused()},
    {"Refused1020", kModule, 1020, Argument::Void, 0, Refused()},
    {"Refused1021", kModule, 1021, Argument::Void, 0, Refused()},
    {"Refused1022", kModule, 1022, Argument::Void, 0, Refused()},
    {"Refused1031", kModule, 1031, Argument::Void, 0, Refused()},
    {"Refused1032", kModule, 1032, Argument::Void, 0, Refused()},
    {"ModuleFallsToObject", kModule, 131, Argument::Void, 0, Unsigned(kManager)},
    {"NoInputsOnManager", kManager, 1000, Argument::Void, 0, Code(5)},
    {"AggregateSetupCounter", kManager, 100, Argument::Void, 0, Unsigned(7)},
    {"ManagedClass", kManager, 1502, Argument::Void, 0, Unsigned(23)},
    {"CollectiveState", kManager, 1505, Argument::Void, 0, Boolean(true)},
    {"Capacity", kManager, 1506, Argument::Void, 0, Boolean(true)},
    {"Refused101", kManager, 101, Argument::Void, 0, Refused()},
    {"Refused1500", kManager, 1500, Argument::Void, 0, Refused()},
    {"Refused1501", kManager, 1501, Argument::Void, 0, Refused()},
    {"Refused1503", kManager, 1503, Argument::Void, 0, Refused()},
    {"Refused1504", kManager, 1504, Argument::Void, 0, Refused()},
    {"ManagerFallsToModule", kManager, 80, Argument::Void, 0, Unsigned(0)},
};

// Each row runs as a test of its own, so one failing row does not keep the others from being
// reported.
INSTANTIATE_TEST_SUITE_P(Table, InvokerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InvokeCase>& info) { return info.param.name; });

// An override in a derived invoker is honoured by the chain.
class LoudRegisters : public XLKYR::KYRMethodInvoker
{
public:
    // Answers method 21 with 999, which no row of the table expects, and leaves the other methods
    // to the base class. A 999 therefore proves that this override was reached.
    PICType* InvokeRegisterCommon(RegisterObj* object, uint32_t method, PICType* argument) override
    {
        if (method == 21) {
            // Placed in the argument's arena, as Dispatch results are expected to be.
            return new (argument->Blob()) UnsignedType(999, argument->Blob());
        }
        return KYRMethodInvoker::InvokeRegisterCommon(object, method, argument);
    }
};

TEST(InvokerChainTest, HandlersCallTheNextThroughTheTable)
{
    IRefPtr<TranslationTree> tree = MakeTree();
    RegisteredMemoryBlob blob;
    auto* argument = new (&blob) VoidType(&blob);
    LoudRegisters invoker;
    // Four kinds of object that reach the register handler by way of more specific handlers.
    // Method 21 must be passed on by virtual calls; a call qualified with the base class name
    // inside the chain would bypass the override, and 999 would not come back.
    for (uint32_t handle : {kBoolOff, kBounded, kLog, kEventLog}) {
        auto* value = dynamic_cast<UnsignedType*>(invoker.Dispatch(tree, handle, 21, argument));
        // The handle is printed because the loop runs through four objects and the failing line
        // alone would not tell them apart.
        ASSERT_NE(value, nullptr) << handle;
        EXPECT_EQ(value->AsUnsigned(), 999u);
    }
}

TEST(InvokerChainTest, TheTreeIsReadLockedOnlyDuringTheCall)
{
    IRefPtr<TranslationTree> tree = MakeTree();
    RegisteredMemoryBlob blob;
    XLKYR::KYRMethodInvoker invoker;
    invoker.Dispatch(tree, kRegister, 1, new (&blob) VoidType(&blob));
    // Write access is taken after Dispatch has returned, when a read lock left behind by it would
    // still stand in the way.
    TranslationTreeWriter writer(tree);
    EXPECT_TRUE(writer.Contains(kRegister));
}

} // namespace
