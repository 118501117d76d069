/*
 * Checks the basic register object: who may write, what a write tells its views, and what stays
 * untouched when a write fails. The fixture builds a module with one setup register holding "12",
 * and Make attaches a recording view to the register object. A call goes through InvokeOnObject to
 * the object, which notifies the view and changes the tree entry; tests then compare the answer,
 * the recorded messages and the entry. The last test covers the static argument checks without a
 * tree.
 */
#include <gtest/gtest.h>

#include "FailureValues.h"
#include "OwnTreeFixture.h"
#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICCompat.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/RHKyrRegister.h"

namespace
{

constexpr uint32_t Module = 0x300;
constexpr uint32_t Reg = 0x301;

// Holds copies of the texts, so a record does not depend on how long the message lives.
struct Seen
{
    std::string name;
    std::string oldText;
    std::string newText;
};

class RecordingView : public PTView
{
public:
    void Update(PTModel*, PTModel::Message* message) override
    {
        Seen seen{message->Name(), "", ""};
        if (std::string(message->Name()) == RH_KYRRegister::ValueUpdated::kName) {
            auto* updated = static_cast<RH_KYRRegister::ValueUpdated*>(message);
            seen.oldText = updated->oldText ? updated->oldText->Data() : "<none>";
            seen.newText = updated->newText ? updated->newText->Data() : "<none>";
        }
        messages.push_back(seen);
        // Throws after recording, so a refused attempt still appears in messages.
        if (refuse && seen.name == RH_KYRRegister::TryValueUpdate::kName) {
            throw QOXmsg("refused by view");
        }
    }
    bool refuse = false;
    std::vector<Seen> messages;
};

class RegisterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto* module = new ModuleObj(Module, ClassId::FirstModule, 0x200, "module");
        module->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{Reg});
        tree.AddEntry(module);
        tree.AddEntry(new RegisterObj(Reg, ClassId::Register, Module, "setup", QOString("12")));
    }

    RH_KYRRegister& Make(uint32_t writeLevel)
    {
        auto* object = new RH_KYRRegister(KYRPtr<RegisterObj*>(Reg, tree.List()), writeLevel);
        tree.Adopt(object);
        object->AddView(&view);
        return *object;
    }
    RegisterObj& Entry() { return *static_cast<RegisterObj*>(tree.FindEntry(Reg)); }
    const PICType& Void() { return *new (&blob) VoidType(&blob); }
    const PICType& Number(double value) { return *new (&blob) Float64Type(&blob, value); }
    const PICType& Invoke(uint32_t method, const PICType& argument)
    {
        return HYP_KYR::InvokeOnObject(Reg, method, argument);
    }
    // The view is declared after the tree and is destroyed before it, so it must be detached here
    // or the register would keep a pointer to a dead view. The lookup is tested because no object
    // need exist for the handle.
    void TearDown() override
    {
        if (auto reference = FindHypKyrByHandle(Reg)) {
            reference->RemoveView(&view);
        }
    }

    RegisteredMemoryBlob blob;
    OwnTreeFixture tree;
    RecordingView view;
};

TEST_F(RegisterTest, WriteLevelDecidesWhetherWritesPass)
{
    Make(16);
    // Level 16 is too low for a write: it fails with code 4 before the view hears of it, while
    // reading still works.
    EXPECT_EQ(FailureCode(Invoke(22, Number(5))), 4u);
    EXPECT_STREQ(Entry().valueText->Data(), "12");
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(FailureCode(Invoke(21, Void())), 0u);
}

TEST_F(RegisterTest, TableLevelOverridesTheWriteLevelAndZeroIsNoEntry)
{
    RH_KYRRegister& reg = Make(16);
    Entry().securityLevels = std::make_unique<SecurityLevels>();
    // An entry of 48 for method 22 wins over the write level 16, and the write passes. Setting it
    // to 0 counts as no entry, so 16 applies again and the next write is refused.
    Entry().securityLevels->Set(22, 48);
    EXPECT_EQ(reg.MethodSecurityLevel(22), 48u);
    // The pointer form of dynamic_cast gives null on another type, so a failure value shows up as
    // a failed check, not an exception.
    EXPECT_NE(dynamic_cast<const BooleanType*>(&Invoke(22, Number(5))), nullptr);
    Entry().securityLevels->Set(22, 0);
    EXPECT_EQ(reg.MethodSecurityLevel(22), 16u);
    EXPECT_EQ(reg.MethodSecurityLevel(128), 32u);
    EXPECT_EQ(reg.MethodSecurityLevel(1), 16u);
    EXPECT_EQ(FailureCode(Invoke(22, Number(6))), 4u);
}

TEST_F(RegisterTest, WriteNotifiesBeforeAndAfterWithBothTexts)
{
    Make(32);
    const PICType& value = Number(0.1);
    // The expected text comes from the value's own formatting, with 16 decimals; the returned
    // string is owned by the caller.
    const std::unique_ptr<QOString> formatted(value.FormatText(PIC_FIXED, 16, false));
    const QOString expected = *formatted;
    EXPECT_TRUE(expected.Contains("0.1000000000000000")) << expected.Data();
    EXPECT_NE(dynamic_cast<const BooleanType*>(&Invoke(22, value)), nullptr);
    // Writing the same value again still notifies, so two writes give four messages: try, updated,
    // try, updated. The last one has the first write's text as its old text.
    EXPECT_NE(dynamic_cast<const BooleanType*>(&Invoke(22, value)), nullptr);
    ASSERT_EQ(view.messages.size(), 4u);
    EXPECT_EQ(view.messages[0].name, RH_KYRRegister::TryValueUpdate::kName);
    EXPECT_EQ(view.messages[1].name, RH_KYRRegister::ValueUpdated::kName);
    EXPECT_EQ(view.messages[1].oldText, "12");
    EXPECT_EQ(view.messages[1].newText, expected.Data());
    EXPECT_EQ(view.messages[3].oldText, expected.Data());
    EXPECT_STREQ(Entry().valueText->Data(), expected.Data());
}

TEST_F(RegisterTest, RefusedWritesChangeNothing)
{
    Make(32);
    view.refuse = true;
    // The view's exception stops the write and comes back as a failure with the method and handle
    // added.
    EXPECT_EQ(FailureMessage(Invoke(22, Number(5))),
              "Caught refused by view while executing Register_write_value on object 0x301");
    view.refuse = false;
    EXPECT_EQ(FailureMessage(Invoke(22, *MakeStringValue(&blob, "5"))),
              "Invalid argument type Char08Array.  Expecting NumericType.");
    EXPECT_STREQ(Entry().valueText->Data(), "12");
    // One message per attempt: the string write also reached the view before its type was refused,
    // so a view can be asked about a value that is never written.
    ASSERT_EQ(view.messages.size(), 2u);
    EXPECT_EQ(view.messages[1].name, RH_KYRRegister::TryValueUpdate::kName);
    EXPECT_EQ(static_cast<ModuleObj*>(tree.FindEntry(Module))->setupCount, 0u);
}

TEST_F(RegisterTest, ReadTimeIsRefusedAndReadValueParsesTheText)
{
    Make(32);
    const PICType& time = Invoke(20, Void());
    // Reading the time is refused with an empty message, unlike refusals that explain themselves.
    EXPECT_EQ(FailureCode(time), 4u);
    EXPECT_EQ(FailureMessage(time), "");
    QOString text;
    Invoke(21, Void()).ToString(text, 0, 3, true);
    EXPECT_STREQ(text.Data(), "12");
    EXPECT_EQ(FailureMessage(Invoke(21, Number(1))), "Invalid argument type Float64Type.  Expecting VoidType.");
    // With no text to parse, the read answers with an exception value.
    Entry().valueText.reset();
    EXPECT_NE(dynamic_cast<const ExceptionType*>(&Invoke(21, Void())), nullptr);
}

TEST_F(RegisterTest, SetupChangeCountsPostsAndRequestsASave)
{
    RH_KYRRegister& reg = Make(32);
    // Takes any save request still pending, so the wait at the end shows the one made by
    // NoteSetupChange. The loop relies on a successful wait clearing the event.
    while (WaitForSingleObject(KyrSaveEvent().Handle(), 0) == WAIT_OBJECT_0) {
    }
    reg.NoteSetupChange(1);
    EXPECT_EQ(static_cast<ModuleObj*>(tree.FindEntry(Module))->setupCount, 1u);
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].name, RH_KYRRegister::SetupChanged::kName);
    EXPECT_EQ(WaitForSingleObject(KyrSaveEvent().Handle(), 0), WAIT_OBJECT_0);
}

TEST(RHKyrBase, ArgumentChecks)
{
    RegisteredMemoryBlob blob;
    auto* list = new (&blob) PICTypeList(&blob);
    list->Append(new (&blob) UnsignedType(1, &blob));
    // FAIL returns from the test when nothing was thrown, so the code below runs only after the
    // expected exception.
    try {
        RH_KYRBase::CheckArgumentCount(*list, 4);
        FAIL();
    } catch (const QOXmsg& error) {
        EXPECT_STREQ(error.Text().Data(), "Too few arguments");
    }
    list->Append(new (&blob) UnsignedType(2, &blob));
    // The exact count passes, and the same list object comes back, compared by address.
    EXPECT_EQ(&RH_KYRBase::CheckArgumentCount(*list, 2), list);
    list->Append(new (&blob) UnsignedType(3, &blob));
    try {
        RH_KYRBase::CheckArgumentCount(*list, 2);
        FAIL();
    } catch (const QOXmsg& error) {
        EXPECT_STREQ(error.Text().Data(), "Too many arguments");
    }
    EXPECT_THROW(RH_KYRBase::CheckArgumentCount(*new (&blob) VoidType(&blob), 2), HYP_KYR::InvalidArgument);
    EXPECT_STREQ(RH_KYRBase::CheckArgumentType(*MakeStringValue(&blob, "abc")).Data(), "abc");
    EXPECT_THROW(RH_KYRBase::CheckArgumentType(*new (&blob) VoidType(&blob)), HYP_KYR::InvalidArgument);
    EXPECT_THROW(RH_KYRBase::ThrowInvalidArgument(*new (&blob) VoidType(&blob)), HYP_KYR::InvalidArgument);
    RH_KYRBase base;
    // The module number is bits 8 to 15 of the handle: 0x1234 gives 0x12, and 0x2FF00 gives 0xFF
    // because the higher 2 is dropped.
    EXPECT_EQ(base.ModuleNumber(0x1234), 0x12u);
    EXPECT_EQ(base.ModuleNumber(0x2FF00), 0xFFu);
}

} // namespace
