/*
 * Drives HYP_KYR::InvokeOnObject and AskObjectDue against a small object tree and checks the
 * value, failure or exception that comes back. The fixture puts entries into the tree first and
 * then makes objects over them; tests hang lambdas on an object with Offer and reach them by
 * method number. Arguments are placed in a memory blob, and small helpers downcast the returned
 * PICType to read its code, message or raw value. A parameterised table covers how failures are
 * worded and what they carry, while single tests cover labels, security levels, diagnostics,
 * registration and the lifetime of an object during a call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "OwnTreeFixture.h"
#include "SystemLogCapture.h"
#include "com/comerror.h"
#include "kyr/base/ClassTables.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "recordpump/node/HypKyr.h"
#include "recordpump/node/KyrSubsystem.h"
#include "tools/utils/Diagnostics.h"
#include "tools/utils/Win32Sync.h"

namespace
{

// The handles show up in hexadecimal in the expected texts, so a new value for Plain also changes
// every "on object 0x10" below.
constexpr uint32_t Plain = 0x10;
constexpr uint32_t Secured = 0x11;
// Has neither a tree entry nor an object. The table also uses decimal 4711 as an absent method
// number; that one is printed without the 0x.
constexpr uint32_t Missing = 0x4711;

// Returns the text by value, so a caller that takes Data() from the result may use the pointer
// only within the same full expression, as the EXPECT_STREQ calls do.
QOString TextOf(const PICType& value)
{
    QOString text;
    value.ToString(text, 0, 3, true);
    return text;
}

// Copies of a failure's parts as plain strings, so that they can be compared and printed without
// touching the failure value again.
struct Failure
{
    uint32_t code;
    std::string message;
    std::string valueType;
};

// A result that is no failure is reported with ADD_FAILURE, which does not throw or return, and an
// empty Failure follows. The test goes on and its comparisons against a non-zero code fail as
// well.
Failure FailureOf(const PICType& result)
{
    const auto* failure = dynamic_cast<const ExceptionType*>(&result);
    if (failure == nullptr) {
        ADD_FAILURE() << "not a failure value: " << result.TypeName().Data();
        return {};
    }
    QOString message;
    // The message may be null. The text then stays empty, so the table's "" stands for a missing
    // message as well as for an empty one.
    if (failure->Message() != nullptr) {
        failure->Message()->ToString(message, 0, 3, true);
    }
    return {failure->Code()->Raw(), message.Data(), failure->Value()->TypeName().Data()};
}

// Gives 0 for a value of another type. A test that expects 0 still fails then, because the
// EXPECT_NE has already recorded the mismatch.
uint32_t UnsignedOf(const PICType& result)
{
    const auto* value = dynamic_cast<const UnsignedType*>(&result);
    EXPECT_NE(value, nullptr) << result.TypeName().Data();
    return value ? value->Raw() : 0;
}

// Any non-zero raw value counts as true. A wrong type gives false, yet it cannot slip through an
// EXPECT_FALSE, since the type check has recorded its own failure.
bool BooleanOf(const PICType& result)
{
    const auto* value = dynamic_cast<const BooleanType*>(&result);
    EXPECT_NE(value, nullptr) << result.TypeName().Data();
    return value && value->Raw() != 0;
}

// Searches the class table for the first class with a parent other than itself, so that the tests
// depend on no particular class number. Without such a row the first row is returned, which needs
// a table that is not empty.
ClassParentRow DerivedClass()
{
    for (const ClassParentRow& row : ClassParentTable) {
        if (row.classId != row.parentId && ClassIsA(row.classId, row.parentId)) {
            return row;
        }
    }
    return ClassParentTable[0];
}

// Looks for a class that is neither above nor below the given one; checking a single direction
// would let a parent or a child through. If every row is related, a number is returned that was
// not taken from the table.
uint32_t UnrelatedClass(uint32_t classId)
{
    for (const ClassParentRow& row : ClassParentTable) {
        if (!ClassIsA(classId, row.classId) && !ClassIsA(row.classId, classId)) {
            return row.classId;
        }
    }
    return 0xFFFFFFF0;
}

class HypKyrTest : public ::testing::Test
{
protected:
    // The entries go in before AddObject is called for the same handles, because an object reads
    // its class, name and label through its entry. MissingEntryRaisesFromTheReaders shows what
    // happens without one.
    void SetUp() override
    {
        // These values come back through the common methods: the class from method 1, the 2 from
        // method 131, and the name from method 2 and, while no label is written, from method 3.
        tree.AddEntry(new KYRObj(Plain, DerivedClass().classId, 2, "plain"));
        auto* secured = new KYRObj(Secured, DerivedClass().classId, 2, "secured");
        // Secured alone gets a level table. Plain must stay without one, or the LevelsWithoutTable
        // case would no longer answer code 5.
        secured->securityLevels = std::make_unique<SecurityLevels>();
        // Three kinds of record: 16 on method 128 makes the label write fail with code 4, 48 on
        // method 3 is read back as it stands, and 0 on method 2 counts as no level, so reading it
        // gives code 5.
        secured->securityLevels->Set(128, 16);
        secured->securityLevels->Set(3, 48);
        secured->securityLevels->Set(2, 0);
        tree.AddEntry(secured);
        plain = &tree.AddObject(Plain);
        tree.AddObject(Secured);
    }

    // The builders place their values in the fixture's blob and hand out references. Nothing here
    // deletes a value; each reference is good for as long as the blob is.
    const PICType& Void() { return *new (&blob) VoidType(&blob); }
    const PICType& Unsigned(uint32_t value) { return *new (&blob) UnsignedType(value, &blob); }
    const PICType& Text(const char* text) { return *MakeStringValue(&blob, text); }
    // One statement around one method invocation is enough to make the array refuse a copy.
    // Failures about this argument therefore carry a VoidType in its place.
    const PICType& Statements()
    {
        auto* array = new (&blob) PICStrucArray<Statement>(&blob);
        array->Append(new (&blob)
                          Statement(2, new (&blob) MethodInvocation(1, new (&blob) VoidType(&blob), &blob), &blob));
        return *array;
    }
    const PICType& Invoke(uint32_t handle, uint32_t method, const PICType& argument)
    {
        return HYP_KYR::InvokeOnObject(handle, method, argument);
    }

    // Declared before the tree and so destroyed after it: values in the blob outlive the objects
    // that may have seen them.
    RegisteredMemoryBlob blob;
    OwnTreeFixture tree;
    // Borrowed from the tree, not owned. It dangles once UnregisterAll has released the object.
    TestObject* plain = nullptr;
};

// The case table is built before any fixture exists, so a case can name only the kind of its
// argument. The test body makes the value in its own blob.
enum class Argument
{
    Void,
    Unsigned,
    // An array holding a statement: such a value refuses to be copied.
    Statements,
};

// The valueType is the type of the value carried inside the failure, which is not in every case
// the type of the argument.
struct DispatchCase
{
    const char* name;
    uint32_t handle;
    uint32_t method;
    Argument argument;
    uint32_t code;
    const char* message;
    const char* valueType;
};

class DispatchTest : public HypKyrTest, public ::testing::WithParamInterface<DispatchCase>
{
protected:
    void SetUp() override
    {
        // Must run first, because it sets the pointer on which the offers below are made.
        HypKyrTest::SetUp();
        // The same exception is thrown from 584, which has a name, and from 4000, which has none,
        // so that both wordings of the method can be compared.
        plain->Offer(584, [](const PICType&) -> const PICType& { throw QOXmsg("x"); });
        plain->Offer(4000, [](const PICType&) -> const PICType& { throw QOXmsg("x"); });
        // This exception brings its own code and text. The caller sees 7 and "xm", without the
        // "Caught ... while executing" frame and with a VoidType instead of the argument.
        plain->Offer(585, [](const PICType&) -> const PICType& { throw HYP_KYR::Xmsg(7, "xm"); });
        plain->Offer(586, [](const PICType&) -> const PICType& { throw _com_error(E_FAIL, "described"); });
        // An int belongs to no exception class, so it can be caught only by a handler for
        // everything, which has no text to quote.
        plain->Offer(588, [](const PICType&) -> const PICType& { throw 42; });
        plain->Offer(589, [](const PICType& argument) -> const PICType& {
            throw HYP_KYR::InvalidArgument(argument, "Float64Type", argument.Blob());
        });
    }
};

TEST_P(DispatchTest, GivesTheFailureValue)
{
    const DispatchCase& c = GetParam();
    // The 77 matters in one more way than its type: LevelOfUnknownMethod passes it to method 129
    // as the number of the method whose level is asked for.
    const PICType& argument = c.argument == Argument::Void       ? Void()
                              : c.argument == Argument::Unsigned ? Unsigned(77)
                                                                 : Statements();
    const Failure failure = FailureOf(Invoke(c.handle, c.method, argument));
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.valueType, c.valueType);
}

// Code 9 stands for an unknown handle, 6 for an absent method, 3 for a wrong argument type or a
// caught exception, 4 for a refusal and 5 for no recorded level. Codes 9, 6 and 3 carry the
// argument's own type, except for Statements, which become VoidType; 4, 5 and 7 carry VoidType
// even for an unsigned argument. The two spaces before "unknown method (4000)" belong to the
// expected text.
INSTANTIATE_TEST_SUITE_P(
    Statements, DispatchTest,
    ::testing::Values(DispatchCase{"UnknownHandle", Missing, 1, Argument::Void, 9, "Invalid object 0x4711", "VoidType"},
                      DispatchCase{"HandleZero", 0, 1, Argument::Unsigned, 9, "Invalid object 0", "UnsignedType"},
                      DispatchCase{"NamedMethodAbsent", Plain, 20, Argument::Void, 6,
                                   "Invalid method 'Register_read_time'", "VoidType"},
                      DispatchCase{"UnnamedMethodAbsent", Plain, 4711, Argument::Void, 6, "Invalid method (4711)",
                                   "VoidType"},
                      DispatchCase{"WrongArgumentType", Plain, 1, Argument::Unsigned, 3,
                                   "Invalid argument type UnsignedType.  Expecting VoidType.", "UnsignedType"},
                      DispatchCase{"CaughtQOXmsg", Plain, 584, Argument::Unsigned, 3,
                                   "Caught x while executing EventView_acknowledge on object 0x10", "UnsignedType"},
                      DispatchCase{"CaughtUnnamed", Plain, 4000, Argument::Void, 3,
                                   "Caught x while executing  unknown method (4000) on object 0x10", "VoidType"},
                      DispatchCase{"OwnCode", Plain, 585, Argument::Unsigned, 7, "xm", "VoidType"},
                      DispatchCase{"ComErrorDescription", Plain, 586, Argument::Void, 3,
                                   "Caught described while executing DBReg_connect on object 0x10", "VoidType"},
                      DispatchCase{"AnythingElse", Plain, 588, Argument::Void, 3,
                                   "Caught Unknown Exception while executing DBReg_fetch on object 0x10", "VoidType"},
                      DispatchCase{"InvalidArgumentFromMethod", Plain, 589, Argument::Unsigned, 3,
                                   "Invalid argument type UnsignedType.  Expecting Float64Type.", "UnsignedType"},
                      DispatchCase{"ReadOwners", Plain, 132, Argument::Unsigned, 4, "", "VoidType"},
                      DispatchCase{"CheckSanity", Plain, 134, Argument::Void, 4, "", "VoidType"},
                      DispatchCase{"LabelOfWrongType", Plain, 128, Argument::Unsigned, 3,
                                   "Invalid argument type UnsignedType.  Expecting CharArrayType.", "UnsignedType"},
                      DispatchCase{"LevelOfUnknownMethod", Plain, 129, Argument::Unsigned, 5, "", "VoidType"},
                      DispatchCase{"LevelOfWrongType", Plain, 129, Argument::Void, 3,
                                   "Invalid argument type VoidType.  Expecting UnsignedType.", "VoidType"},
                      DispatchCase{"LevelsWithoutTable", Plain, 130, Argument::Void, 5, "", "VoidType"},
                      DispatchCase{"IsaOfWrongType", Plain, 133, Argument::Void, 3,
                                   "Invalid argument type VoidType.  Expecting UnsignedType.", "VoidType"},
                      DispatchCase{"RefusedBySecurity", Secured, 128, Argument::Void, 4, "", "VoidType"},
                      DispatchCase{"UnknownHandleWithStatements", Missing, 1, Argument::Statements, 9,
                                   "Invalid object 0x4711", "VoidType"},
                      DispatchCase{"MethodAbsentWithStatements", Plain, 4711, Argument::Statements, 6,
                                   "Invalid method (4711)", "VoidType"},
                      DispatchCase{"WrongArgumentTypeWithStatements", Plain, 1, Argument::Statements, 3,
                                   "Invalid argument type Program.  Expecting VoidType.", "VoidType"},
                      DispatchCase{"CaughtQOXmsgWithStatements", Plain, 584, Argument::Statements, 3,
                                   "Caught x while executing EventView_acknowledge on object 0x10", "VoidType"}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

// The expected text is put together from ErrorMessage() at run time, because the system's wording
// for E_FAIL can differ between platforms and languages.
TEST_F(HypKyrTest, ComErrorWithoutDescriptionGivesItsSystemMessage)
{
    plain->Offer(587, [](const PICType&) -> const PICType& { throw _com_error(E_FAIL); });
    const std::string expected = std::string("Caught ") + _com_error(E_FAIL).ErrorMessage() +
                                 " while executing DBReg_disconnect on object 0x10";
    EXPECT_EQ(FailureOf(Invoke(Plain, 587, Void())).message, expected);
}

// The address must differ while the value, 77, stays the same: a failure that pointed at the
// caller's argument would pass the second check but not the first. The failure itself lies in the
// argument's blob.
TEST_F(HypKyrTest, CaughtFailureCarriesACopyOfTheArgument)
{
    plain->Offer(584, [](const PICType&) -> const PICType& { throw QOXmsg("x"); });
    const PICType& argument = Unsigned(77);
    const auto& failure = dynamic_cast<const ExceptionType&>(Invoke(Plain, 584, argument));
    EXPECT_NE(failure.Value(), &argument);
    EXPECT_EQ(UnsignedOf(*failure.Value()), 77u);
    EXPECT_EQ(failure.Blob(), &blob);
}

// Other exceptions become failure values; this one has to leave InvokeOnObject as an exception,
// with status and text intact.
TEST_F(HypKyrTest, ProgramFailurePassesUnchanged)
{
    plain->Offer(590, [](const PICType&) -> const PICType& { throw HYP_KYR::ProgramFailure(2, "cannot answer"); });
    try {
        Invoke(Plain, 590, Void());
        FAIL() << "no exception";
    } catch (const HYP_KYR::ProgramFailure& failure) {
        EXPECT_EQ(failure.Status(), 2);
        EXPECT_STREQ(failure.Text().Data(), "cannot answer");
    }
}

TEST_F(HypKyrTest, DiagnosticsOnWriteTwoLineFeedsAndTheMessage)
{
    std::ostringstream stream;
    const uint32_t level = CommonDiagnostics::Level();
    CommonDiagnostics::Instance().RedirectFirst(stream);
    // Sets the lowest bit and keeps the others, so that the saved level can be put back exactly.
    CommonDiagnostics::Instance().SetLevel(level | 1);
    Invoke(Missing, 1, Void());
    plain->Offer(584, [](const PICType&) -> const PICType& { throw QOXmsg("x"); });
    Invoke(Plain, 584, Void());
    CommonDiagnostics::Instance().SetLevel(level);
    // Invoked with the old level restored. The expected text holds two messages, so this third one
    // must leave no trace in the stream.
    Invoke(Missing, 1, Void());
    CommonDiagnostics::Instance().DiscardFirst();
    EXPECT_EQ(stream.str(),
              "\n\nInvalid object 0x4711\n\nCaught x while executing EventView_acknowledge on object 0x10");
}

TEST_F(HypKyrTest, CommonReadMethods)
{
    EXPECT_EQ(UnsignedOf(Invoke(Plain, 1, Void())), DerivedClass().classId);
    EXPECT_STREQ(TextOf(Invoke(Plain, 2, Void())).Data(), "plain");
    EXPECT_STREQ(TextOf(Invoke(Plain, 3, Void())).Data(), "plain");
    EXPECT_EQ(UnsignedOf(Invoke(Plain, 131, Void())), 2u);
}

// A text sets the label and a Void argument resets it. Each write raises setupChanges by one, and
// labelResets notes for each whether it was a reset, hence false and then true.
TEST_F(HypKyrTest, LabelWrittenAndResetCountOneSetupChangeEach)
{
    EXPECT_TRUE(BooleanOf(Invoke(Plain, 128, Text("Feeder A"))));
    EXPECT_STREQ(TextOf(Invoke(Plain, 3, Void())).Data(), "Feeder A");
    EXPECT_EQ(plain->setupChanges.load(), 1u);
    EXPECT_TRUE(BooleanOf(Invoke(Plain, 128, Void())));
    EXPECT_STREQ(TextOf(Invoke(Plain, 3, Void())).Data(), "plain");
    // A reset leaves no label at all rather than an empty one, which is why method 3 falls back to
    // the name.
    EXPECT_EQ(tree.FindEntry(Plain)->Label(), nullptr);
    EXPECT_EQ(plain->setupChanges.load(), 2u);
    EXPECT_EQ(plain->labelResets, (std::vector<bool>{false, true}));
}

class LabelLevelTest : public HypKyrTest, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(LabelLevelTest, RecordedLevelDecides)
{
    // Replaces the 16 that SetUp recorded for the label method.
    tree.FindEntry(Secured)->securityLevels->Set(128, GetParam());
    const PICType& result = Invoke(Secured, 128, Text("new"));
    // The level is not a threshold: 16 is refused, yet 0 below it and 32 and 48 above it are let
    // through for a local caller.
    if (GetParam() == 16) {
        EXPECT_EQ(FailureOf(result).code, 4u);
    } else {
        EXPECT_TRUE(BooleanOf(result));
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, LabelLevelTest, ::testing::Values(0u, 16u, 32u, 48u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Level" + std::to_string(info.param);
                         });

// Methods 128 and 3 are listed in the order in which SetUp recorded them. Method 2, recorded with
// 0, is left out, so the count is 2 and not 3.
TEST_F(HypKyrTest, SecurityLevelsReadBack)
{
    EXPECT_EQ(UnsignedOf(Invoke(Secured, 129, Unsigned(128))), 16u);
    EXPECT_EQ(FailureOf(Invoke(Secured, 129, Unsigned(2))).code, 5u);
    const auto& levels = dynamic_cast<const PICStrucArray<MethodSecurityType>&>(Invoke(Secured, 130, Void()));
    ASSERT_EQ(levels.Count(), 2);
    EXPECT_EQ(levels.At(0)->First()->Raw(), 128u);
    EXPECT_EQ(levels.At(0)->Second()->Raw(), 16u);
    EXPECT_EQ(levels.At(1)->First()->Raw(), 3u);
    EXPECT_EQ(levels.At(1)->Second()->Raw(), 48u);
}

// Asks for the object's own class, its parent and a class on no common line, so that both a plain
// equality test and an answer of true for everything would fail.
TEST_F(HypKyrTest, IsaFollowsTheClassTree)
{
    const ClassParentRow row = DerivedClass();
    EXPECT_TRUE(BooleanOf(Invoke(Plain, 133, Unsigned(row.classId))));
    EXPECT_TRUE(BooleanOf(Invoke(Plain, 133, Unsigned(row.parentId))));
    EXPECT_FALSE(BooleanOf(Invoke(Plain, 133, Unsigned(UnrelatedClass(row.classId)))));
}

// The question answers false where an invocation would give a failure value: for an unknown
// handle, for an object without a due function, and for a due function that throws.
TEST_F(HypKyrTest, AskObjectDue)
{
    EXPECT_FALSE(HYP_KYR::AskObjectDue(Missing, 595, Void()));
    EXPECT_FALSE(HYP_KYR::AskObjectDue(Plain, 595, Void()));
    plain->due = [](uint32_t method, const PICType&) { return method == 595; };
    EXPECT_TRUE(HYP_KYR::AskObjectDue(Plain, 595, Void()));
    plain->due = [](uint32_t, const PICType&) -> bool { throw QOXmsg("broken"); };
    EXPECT_FALSE(HYP_KYR::AskObjectDue(Plain, 595, Void()));
}

TEST_F(HypKyrTest, ReregisteringReleasesTheFirstObject)
{
    std::atomic<bool> firstGone{false};
    plain->destroyed = &firstGone;
    tree.UnregisterAll();
    EXPECT_TRUE(firstGone.load());

    // Declared before the reference named second, so it is destroyed after it. The object reports
    // its end through this flag and can die with that last reference.
    std::atomic<bool> secondGone{false};
    tree.AddObject(Plain).destroyed = &secondGone;
    HypKyrReference replacement;
    ReferenceCount<HYP_KYR>::Create(replacement, new TestObject(KYRPtr<KYRObj*>(Plain, tree.List())));
    // Taken before the replacement is registered, since afterwards the handle finds the new
    // object. A count of 1 further down shows that neither the registry nor the tree still holds
    // the old one.
    const HypKyrReference second = tree.Reference(Plain);
    RegisterHypKyr(replacement);
    EXPECT_EQ(FindHypKyrByHandle(Plain).Get(), replacement.Get());
    tree.UnregisterAll();
    EXPECT_EQ(second.Record()->Count(), 1u);
    UnregisterHypKyr(replacement);
    EXPECT_TRUE(FindHypKyrByHandle(Plain).IsNull());
}

// The call runs in a second thread and stops inside the method. The object is then unregistered,
// must still exist because the call holds it, and must be gone once the method has returned.
TEST_F(HypKyrTest, UnregisteringDuringAMethodKeepsTheObjectUntilItReturns)
{
    std::atomic<bool> gone{false};
    plain->destroyed = &gone;
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE latch = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    plain->Offer(584, [&](const PICType& argument) -> const PICType& {
        SetEvent(entered);
        // The limit of ten seconds keeps a failing run from hanging here.
        WaitForSingleObject(latch, 10000);
        return argument;
    });
    // The object is about to go, so the borrowed pointer is dropped first.
    plain = nullptr;
    // The thread builds its argument in a blob of its own, apart from the fixture's. The method
    // returns that argument, so the result stays readable after the object is gone.
    RegisteredMemoryBlob other;
    const PICType* result = nullptr;
    std::thread caller([&] { result = &HYP_KYR::InvokeOnObject(Plain, 584, *new (&other) VoidType(&other)); });
    ASSERT_EQ(WaitForSingleObject(entered, 10000), WAIT_OBJECT_0);
    tree.UnregisterAll();
    EXPECT_FALSE(gone.load());
    SetEvent(latch);
    // Both checks below rely on the join: the result is an ordinary pointer written by the other
    // thread, and the call's hold on the object ends there.
    caller.join();
    EXPECT_TRUE(gone.load());
    EXPECT_NE(dynamic_cast<const VoidType*>(result), nullptr);
    CloseHandle(entered);
    CloseHandle(latch);
}

TEST_F(HypKyrTest, NodeNameAndCompleteHandle)
{
    SetKyrSubsystemNodeName("SERVER.NODE");
    plain->AdoptSubsystemNodeName();
    EXPECT_STREQ(plain->NodeName().Data(), "SERVER.NODE");
    EXPECT_STREQ(plain->CompleteHandle().node.Data(), "SERVER.NODE");
    EXPECT_EQ(plain->CompleteHandle().handle, Plain);
    // The names are set outside the fixture and would otherwise still be there for the next test.
    SetHypNodeName("");
    SetKyrSubsystemNodeName("");
}

// The object stays registered while its entry is gone. Handle() raises, but the object's pointer
// still knows its number. An invocation therefore finds the object and ends with code 3 for the
// caught exception, not with 9 for an unknown handle.
TEST_F(HypKyrTest, MissingEntryRaisesFromTheReaders)
{
    tree.RemoveEntry(Plain);
    EXPECT_THROW(plain->Handle(), QOXmsg);
    EXPECT_EQ(plain->ObjectPointer().Handle(), Plain);
    const Failure failure = FailureOf(Invoke(Plain, 1, Void()));
    EXPECT_EQ(failure.code, 3u);
}

// A remote caller at 16 may read the name but not write the label, and gets code 11 with an empty
// message instead of the 4 of a recorded level. At 48 the same write succeeds. Plain has no level
// table, so the limit does not come from there.
TEST_F(HypKyrTest, RemoteCallerBelowTheRequiredLevelIsRefusedAndLogged)
{
    SystemLogCapture log;
    {
        const RemoteCallerScope caller(16, "CLIENT.NODE");
        EXPECT_STREQ(TextOf(Invoke(Plain, 2, Void())).Data(), "plain");
        const Failure failure = FailureOf(Invoke(Plain, 128, Text("changed")));
        EXPECT_EQ(failure.code, 11u);
        EXPECT_EQ(failure.message, "");
        EXPECT_EQ(failure.valueType, "VoidType");
    }
    // Read outside the caller's scope, to show that the refused write left the label alone.
    EXPECT_STREQ(TextOf(Invoke(Plain, 3, Void())).Data(), "plain");
    {
        const RemoteCallerScope caller(48, "CLIENT.NODE");
        EXPECT_TRUE(BooleanOf(Invoke(Plain, 128, Text("changed"))));
    }
    EXPECT_TRUE(BooleanOf(Invoke(Plain, 128, Void())));
    const auto entries = log.Entries();
    // One refusal, one line: neither the permitted remote calls nor the local ones are logged.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 63);
    EXPECT_EQ(entries[0].eventCode, 100);
    EXPECT_EQ(entries[0].text, "Refused KYR_write_label on object 0x10 from node CLIENT.NODE");
}

} // namespace

namespace
{

// The leading :: picks the global functions, which take a pointer and go through the installed
// hooks, instead of the HYP_KYR members used elsewhere. The answers must be the same.
TEST_F(HypKyrTest, InstalledHooksReachTheOwnObjects)
{
    InstallObjectFrameworkHooks(&OwnObjectFrameworkHooks());
    PICType* argument = new (&blob) VoidType(&blob);
    EXPECT_EQ(UnsignedOf(*::InvokeOnObject(Plain, 1, argument)), DerivedClass().classId);
    EXPECT_EQ(FailureOf(*::InvokeOnObject(Missing, 1, argument)).code, 9u);
    plain->due = [](uint32_t, const PICType&) { return true; };
    EXPECT_TRUE(::AskObjectDue(Plain, 595, argument));
    EXPECT_FALSE(::AskObjectDue(Missing, 595, argument));
    // The hooks are global, so they are taken out again before the next test.
    InstallObjectFrameworkHooks(nullptr);
}

} // namespace
