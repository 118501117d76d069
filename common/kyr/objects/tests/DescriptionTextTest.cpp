/*
 * Checks, character for character, the text records that descriptions write, and with them the
 * value texts of registers, the splitting of long texts, cloning and the list that holds the
 * objects. The record tests build an object, pass it through Written and compare the whole string,
 * so the order of the lines matters as much as their content. A Uint32Bag travels along with the
 * writing and remembers the handles already written; a test that reuses one bag sees a bare
 * reference the second time. Clones are judged by the same text, so a field that Clone loses shows
 * up as a difference.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/ValueWriter.h"
#include "testing/StderrCapture.h"

namespace
{

// Set up as the tree writer sets its stream.
class TreeStream : public std::ostringstream
{
public:
    // The expected texts depend on these flags: showbase gives hexadecimal handles their 0x, while
    // a zero parent still prints as plain 0, and the scientific format with 16 digits prints 100.0
    // as 1.0000000000000000e+02.
    TreeStream()
    {
        setf(std::ios::showbase);
        setf(std::ios::scientific, std::ios::floatfield);
        precision(16);
    }
};

// Writes one object with the caller's bag, so several calls can act as one file. The check on
// depth demands that whatever nesting WriteText enters it also leaves, ending at the 0 it began
// with.
std::string Written(const KYRObj& object, Uint32Bag& written)
{
    TreeStream os;
    uint16_t depth = 0;
    object.WriteText(os, depth, written);
    EXPECT_EQ(0, depth);
    return os.str();
}

// Each call starts with an empty bag, so the object comes out as a full record even if an earlier
// call has already written it.
std::string Written(const KYRObj& object)
{
    Uint32Bag written;
    return Written(object, written);
}

TEST(DescriptionTextTest, ObjectRecordThenReferenceWithOneWrittenSet)
{
    // Levels are written in the order in which their keys were first set. Setting 129 again
    // changes its level from 3 to 4 but leaves it ahead of 1 and 77777. Keys with a known name are
    // written by name, while 77777 stays a number.
    auto* levels = new SecurityLevels();
    levels->Set(129, 3);
    levels->Set(1, 1);
    levels->Set(77777, 2);
    levels->Set(129, 4); // keeps its place
    const KYRObj object(0x2, 1, 0, "Node", new QOString("Node"), new QOString("line1\nline2"),
                        new Descriptors{"a", "b c"}, nullptr, levels);
    EXPECT_EQ(nullptr, object.Label());
    EXPECT_EQ("Node", object.LabelOrName());
    EXPECT_EQ("Node", object.DisplayName());
    // Despite its name this returns the level itself, not a yes or no; 0 stands for a key that is
    // not set, and also for an object without any levels.
    EXPECT_EQ(4u, object.HasSecurityLevel(129));
    EXPECT_EQ(0u, object.HasSecurityLevel(2));
    EXPECT_EQ(0u, KYRObj(3, 1, 0, "x").HasSecurityLevel(129));

    Uint32Bag written;
    // The number in angle brackets is the length of the text after it. The comment holds a raw
    // line feed, so a reader needs that length to find its end: 5 + 1 + 5 gives 11.
    EXPECT_EQ("saved_as_KYR\n"
              "0x2\n"
              "classid = KYR\n"
              "parent = 0\n"
              "name = <4>Node\n"
              "securitylevels =\n"
              "{\n"
              "KYR_read_security_level 4\n"
              "KYR_read_class 1\n"
              "77777 2\n"
              "}\n"
              "descriptors = { \"a\" \"b c\" }\n"
              "comment = <11>line1\nline2\n",
              Written(object, written));
    EXPECT_TRUE(written.Contains(2));
    // The first call left handle 2 in the bag, so the same object now shrinks to its reference
    // line.
    EXPECT_EQ("0x2\n", Written(object, written));
}

TEST(DescriptionTextTest, LabelAndDisplayNameRules)
{
    KYRObj object(7, 1, 0, "Name");
    object.SetLabel(new QOString("Label"));
    // A display name equal to the object's name counts as none, so DisplayName falls back to the
    // label. Only a differing one such as "Shown" wins over the label, and it gets no line in the
    // record.
    object.SetDisplayName(new QOString("Name"));
    EXPECT_EQ("Label", object.LabelOrName());
    EXPECT_EQ("Label", object.DisplayName());
    object.SetDisplayName(new QOString("Shown"));
    EXPECT_EQ("Shown", object.DisplayName());
    object.SetComment(new QOString("c1"));
    // The second comment replaces the first, and the record shows c2 alone.
    object.SetComment(new QOString("c2"));
    EXPECT_EQ("saved_as_KYR\n0x7\nclassid = KYR\nparent = 0\nname = <4>Name\nlabel = <5>Label\ncomment = <2>c2\n",
              Written(object));
    // Passing null removes the label, after which LabelOrName falls back to the name.
    object.SetLabel(nullptr);
    EXPECT_EQ("Name", object.LabelOrName());
}

// A module whose outputs are 16 and 17, only 16 being in its list.
struct ModuleTree
{
    // The register keeps the address of the member list, so a ModuleTree has to stay where it was
    // built. The tests only borrow the module pointer, and nothing here deletes it.
    ModuleTree()
    {
        // The three entries cover the three forms of an input's classes. An empty entry is written
        // as pre_programmed with range 1 to 1. {520, 23} has no header, so it gets range 1 to 1,
        // local_only, and both numbers are classes. In {1, 4, 2, 23, 999} the first three numbers
        // are the header, start 1, end 4 and type 2 (local_extended), and only 23 and 999 are
        // classes.
        auto* classes = new InputClassesList();
        classes->Append({});
        classes->Append({520, 23});
        classes->Append({1, 4, 2, 23, 999});
        module = new ModuleObj(
            5, 520, 2, "CNT1", nullptr, nullptr, nullptr, &list, nullptr, true, 3, 0, new QOString("15 s"), classes,
            new std::vector<CompleteObjectHandle>{CompleteObjectHandle(0x30, "n.a"), CompleteObjectHandle(0x31)},
            new std::vector<uint32_t>{16, 17}, new std::vector<uint32_t>{0}, new std::vector<QOString>{"In"});
        list.Insert(5, module);
        auto* value = new RegisterObj(16, 23, 5, "Value", "1.5");
        value->time = 100;
        value->objectList = &list;
        list.Insert(16, value);
    }

    ObjList list;
    ModuleObj* module;
};

// Output 16 is in the list, so its whole record stands between the braces, without indentation.
// Output 17 is not, so only its handle 0x11 appears. Class 999 has no name and is written as a
// number.
const char* const kModuleRecord = "saved_as_Module\n"
                                  "0x5\n"
                                  "classid = Counter_Module\n"
                                  "parent = 0x2\n"
                                  "name = <4>CNT1\n"
                                  "inputs = \n{\n0x30@n.a\n0x31\n}\n"
                                  "outputs = \n{\n"
                                  "saved_as_Register\n0x10\nclassid = Numeric_Register\nparent = 0x5\n"
                                  "name = <5>Value\nvalue = \"1.5\"\ntime = 100\n"
                                  "0x11\n"
                                  "}\n"
                                  "setups = \n{\n0\n}\n"
                                  "setupcount = 3\n"
                                  "update_period = \"15 s\"\n"
                                  "state = 1\n"
                                  "inputnames = \n{\n<2>In\n}\n"
                                  "inputclasses = \n{\n"
                                  "{\nstart_range = 1\nend_range = 1\ninput_type = pre_programmed\n}\n"
                                  "{\nstart_range = 1\nend_range = 1\ninput_type = local_only\nCounter_Module\n"
                                  "Numeric_Register\n}\n"
                                  "{\nstart_range = 1\nend_range = 4\ninput_type = local_extended\nNumeric_Register\n"
                                  "999\n}\n"
                                  "}\n";

TEST(DescriptionTextTest, ModuleNestsTheOutputsItsListHolds)
{
    ModuleTree tree;
    Uint32Bag written;
    EXPECT_EQ(kModuleRecord, Written(*tree.module, written));
    EXPECT_TRUE(written.Contains(16));
    // A handle that was merely mentioned is not marked as written; only a full record puts its
    // handle into the bag.
    EXPECT_FALSE(written.Contains(17));
    // Met again in the same file: references only.
    EXPECT_EQ("0x10\n", Written(*tree.list.Find(16), written));
}

TEST(DescriptionTextTest, ModuleWithoutListWritesHandles)
{
    ModuleTree tree;
    // The clone carries no list to look outputs up in, so even 16, which the original nests in
    // full, is written as a handle.
    std::unique_ptr<KYRObj> clone(tree.module->Clone());
    const std::string text = Written(*clone);
    EXPECT_NE(std::string::npos, text.find("outputs = \n{\n0x10\n0x11\n}\n"));
}

TEST(DescriptionTextTest, CloneOfModuleOwnsItsVectorsAndHasNoList)
{
    ModuleTree tree;
    std::unique_ptr<KYRObj> copy(tree.module->Clone());
    auto* clone = dynamic_cast<ModuleObj*>(copy.get());
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ("ModuleObj", clone->ClassName());
    EXPECT_EQ(nullptr, clone->objectList);
    // Each change below goes through the clone and is then looked for in the original. A Clone
    // that shared a vector would let the 99, the extra class or the node "other" show up in the
    // tree's module.
    clone->outputs->push_back(99);
    (*clone->inputClasses)[2].push_back(1);
    (*clone->inputs)[0].node = "other";
    EXPECT_EQ(2u, tree.module->outputs->size());
    EXPECT_EQ(5u, (*tree.module->inputClasses)[2].size());
    EXPECT_EQ("n.a", (*tree.module->inputs)[0].node);
    // Equal texts would not reveal a shared string, so the addresses are compared.
    EXPECT_NE(tree.module->updatePeriod.get(), clone->updatePeriod.get());
}

TEST(DescriptionTextTest, ManagerLines)
{
    ManagerObj manager(2, 2000, 0, "Mgr");
    manager.managedClass = 520;
    manager.collectiveState = -1;
    manager.capacity = 8;
    manager.updateCount = 4;
    const std::string head = "saved_as_Manager\n0x2\nclassid = Manager_Module\nparent = 0\nname = <3>Mgr\n"
                             "setupcount = 0\nupdatecount = 4\nstate = 0\nmanagedclass = Counter_Module\n";
    // The aggregate counter has not been set yet and its line is left out altogether. Once it is 7
    // the line appears before collective_state, not at the end.
    EXPECT_EQ(head + "collective_state = -1\ncapacity = 8\n", Written(manager));
    manager.aggregateSetupCounter = 7;
    EXPECT_EQ(head + "aggregate_setup_counter = 7\ncollective_state = -1\ncapacity = 8\n", Written(manager));
    std::unique_ptr<KYRObj> clone(manager.Clone());
    EXPECT_EQ("ManagerObj", clone->ClassName());
    EXPECT_EQ(Written(manager), Written(*clone));
}

// Builds the lines that the register records begin with, and the cases append what is special to
// their class. The parent is fixed at 0x5, so each case must create its object with parent 5. The
// stream goes back to decimal without a base before the name's length; otherwise the 16 characters
// of "SEC1 Read Access" would give <0x10> instead of <16>.
std::string RegisterHead(const char* keyword, uint32_t handle, const char* className, const char* name)
{
    std::ostringstream os;
    os << keyword << "\n"
       << std::hex << std::showbase << handle << "\nclassid = " << className << "\nparent = 0x5\nname = <" << std::dec
       << std::noshowbase << std::strlen(name) << ">" << name << "\n";
    return os.str();
}

TEST(DescriptionTextTest, RegisterRecordsOfEveryKind)
{
    // This text has 75 characters: 69 letters, a blank and five more letters. The blank comes late
    // enough for a cut, so the first piece keeps 70 characters, blank included, and the second is
    // BBBBB.
    const std::string long70 = std::string(69, 'A') + " BBBBB";
    const struct
    {
        const char* what;
        std::function<KYRObj*()> make;
        std::string expected;
    } cases[] = {
        {"security register keeps only its time",
         [] {
             // The name marks this as a security register, so its value text "5u" must not reach
             // the record, while the time still does.
             auto* r = new RegisterObj(0x20, 23, 5, "SEC1 Read Access", "5u");
             r->time = 9;
             return r;
         },
         RegisterHead("saved_as_Register", 0x20, "Numeric_Register", "SEC1 Read Access") + "time = 9\n"},
        {"value text wins over the structured value",
         [] {
             // Both forms of a value are set here, and only the text may be written. The
             // structured value has its turn when there is no text, as in the next case.
             auto* r = new RegisterObj(0x20, 23, 5, "R", "7u");
             r->hypValue = std::make_unique<HYPType>(HYPType::KindUnsigned);
             return r;
         },
         RegisterHead("saved_as_Register", 0x20, "Numeric_Register", "R") + "value = \"7u\"\n"},
        {"structured value alone",
         [] {
             auto* r = new RegisterObj(0x20, 23, 5, "R");
             r->hypValue = std::make_unique<HYPType>(HYPType::KindUnsigned);
             r->hypValue->SetAvailable(true);
             r->hypValue->SetNumber(7);
             return r;
         },
         RegisterHead("saved_as_Register", 0x20, "Numeric_Register", "R") + "value =\n{\n\t\t(u)7\n}\n"},
        {"empty value text", [] { return new RegisterObj(0x20, 47, 5, "S", ""); },
         RegisterHead("saved_as_Register", 0x20, "String_Register", "S") + "value = \"\"\n"},
        {"long value text in two pieces",
         [long70] { return new RegisterObj(0x20, 47, 5, "S", QOString(long70.c_str())); },
         RegisterHead("saved_as_Register", 0x20, "String_Register", "S") + "value = \"" + std::string(69, 'A') +
             " \"\n        \"BBBBB\"\n"},
        {"escapes and line feed", [] { return new RegisterObj(0x20, 47, 5, "S", "a\"b\\c\nd"); },
         RegisterHead("saved_as_Register", 0x20, "String_Register", "S") +
             "value = \"a\\\"b\\\\c\\n\"\n        \"d\"\n"},
        {"calendar",
         [] {
             auto* r = new CalendarObj(0x21, 46, 5, "Cal");
             r->calendarValue = std::make_unique<QOString>("cv");
             r->profileNames = std::make_unique<QOString>("pn");
             r->activityDepth = 3;
             return r;
         },
         RegisterHead("saved_as_CalendarRegister", 0x21, "Calendar_Register", "Cal") +
             "calendar_value = \"cv\"\nprofile_names = \"pn\"\nactivity_depth = 3\n"},
        {"event log",
         [] {
             auto* r = new EventLogRegisterObj(0x22, 31, 5, "EL");
             r->depth = 10;
             r->rollover = 1;
             r->position = 2;
             r->alarmRollover = 3;
             return r;
         },
         RegisterHead("saved_as_EventLogRegister", 0x22, "EventLog_Register", "EL") +
             "depth = 10\nrollover = 1\nposition = 2\nalarm_rollover = 3\n"},
        {"array",
         [] {
             // An array writes depth and rollover but no position, unlike the log and event log
             // records. The rollover of 0 is written too rather than left out.
             auto* r = new ArrayRegisterObj(0x22, 27, 5, "A");
             r->depth = 16;
             return r;
         },
         RegisterHead("saved_as_ArrayRegister", 0x22, "Array_Register", "A") + "depth = 16\nrollover = 0\n"},
        {"log", [] { return new LogRegisterObj(0x22, 30, 5, "L"); },
         RegisterHead("saved_as_LogRegister", 0x22, "Log_Register", "L") + "depth = 0\nrollover = 0\nposition = 0\n"},
        {"bounds",
         [] {
             auto* r = new BoundedObj(0x23, 24, 5, "B");
             r->bounds = std::make_unique<std::vector<double>>(std::vector<double>{0.0, 100.0});
             return r;
         },
         RegisterHead("saved_as_NumericBoundedRegister", 0x23, "NumericBounded_Register", "B") +
             "boundsoptions = { 0.0000000000000000e+00 1.0000000000000000e+02 }\n"},
        {"empty bounds",
         [] {
             // A single number makes no range, so the braces stay empty. The line itself is still
             // written, whereas a register with no bounds vector at all has no such line.
             auto* r = new BoundedObj(0x23, 24, 5, "B");
             r->bounds = std::make_unique<std::vector<double>>(std::vector<double>{1.0});
             return r;
         },
         RegisterHead("saved_as_NumericBoundedRegister", 0x23, "NumericBounded_Register", "B") +
             "boundsoptions = { }\n"},
        {"no bounds", [] { return new BoundedObj(0x23, 24, 5, "B"); },
         RegisterHead("saved_as_NumericBoundedRegister", 0x23, "NumericBounded_Register", "B")},
        {"enumerations",
         [] {
             // The numbers in the record are not stored with the names; they are the positions in
             // the vector, counted from 0. Reordering the names would therefore change their
             // values.
             auto* r = new EnumObj(0x24, 22, 5, "E");
             r->enumerations = std::make_unique<Enumerations>(Enumerations{"Off", "On"});
             return r;
         },
         RegisterHead("saved_as_EnumeratedRegister", 0x24, "Enumerated_Register", "E") +
             "enumoptions = {\"Off\" = 0 \"On\" = 1 }\n"},
        {"allowed classes",
         [] {
             // The first three numbers form a header and are written as they are, even the 1 that
             // is written as KYR when it is a class. From the fourth on they are classes: 520
             // becomes Counter_Module, and 12345, having no name, stays a number.
             auto* r = new AddressRegisterObj(0x25, 49, 5, "Ad");
             r->allowedClasses = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{1, 20, 1, 520, 12345});
             return r;
         },
         RegisterHead("saved_as_AddressRegister", 0x25, "Address_Register", "Ad") +
             "allowedclasses = \n{\n1\n20\n1\nCounter_Module\n12345\n}\n"},
        {"allowed classes without header",
         [] {
             // With fewer than three numbers there is no complete header and no class after it, so
             // 520 is written as a number here although it has a name.
             auto* r = new AddressRegisterObj(0x25, 49, 5, "Ad");
             r->allowedClasses = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{520});
             return r;
         },
         RegisterHead("saved_as_AddressRegister", 0x25, "Address_Register", "Ad") + "allowedclasses = \n{\n520\n}\n"},
        {"boolean with only an on name",
         [] {
             // A missing name is written as the bare word void, without a length in front, which
             // keeps it apart from a real name such as <4>Open.
             auto* r = new BoolObj(0x26, 21, 5, "Sw");
             r->onName = std::make_unique<QOString>("Open");
             return r;
         },
         RegisterHead("saved_as_BooleanRegister", 0x26, "Boolean_Register", "Sw") +
             "boolnames = {<4>Open void}\nbooloptions = {void void}\n"},
    };
    // Every case runs twice, on the object and on its clone. The class name is compared as well as
    // the text, since a Clone that fell back to a base class would lose the type. The case's
    // description is printed on failure to tell which entry broke.
    for (const auto& c : cases) {
        std::unique_ptr<KYRObj> object(c.make());
        EXPECT_EQ(c.expected, Written(*object)) << c.what;
        std::unique_ptr<KYRObj> clone(object->Clone());
        EXPECT_EQ(object->ClassName(), clone->ClassName()) << c.what;
        EXPECT_EQ(c.expected, Written(*clone)) << c.what;
    }
}

// A blank or tab ends a piece only from the 62nd character on, and it stays at the end of that
// piece: after 60 letters it is passed over, after 61 it cuts. Without a blank even 130 letters
// stay whole. A line feed is written as a backslash and n and also ends the piece, but leaves no
// empty piece behind when it comes last. A carriage return passes unchanged, and an empty text
// gives no pieces.
TEST(DescriptionTextTest, SplitValueLinesCutsAtLineFeedsAndLateBlanks)
{
    const struct
    {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {std::string(130, 'a'), {std::string(130, 'a')}},
        {std::string(69, 'a') + " " + std::string(10, 'b'), {std::string(69, 'a') + " ", std::string(10, 'b')}},
        {std::string(60, 'a') + " b", {std::string(60, 'a') + " b"}},
        {std::string(61, 'a') + "\tb", {std::string(61, 'a') + "\t", "b"}},
        // The escaped quote counts two, so the blank lands at position 63.
        {std::string(60, 'a') + "\" b", {std::string(60, 'a') + "\\\" ", "b"}},
        {"ab\ncd", {"ab\\n", "cd"}},
        {"ab\n", {"ab\\n"}},
        {"a\rb\\", {"a\rb\\\\"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const std::vector<QOString> pieces = SplitValueLines(QOString(c.text.data(), c.text.size()));
        // Stops here on a differing count, because the loop below indexes both vectors with the
        // same i.
        ASSERT_EQ(c.pieces.size(), pieces.size()) << c.text;
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(c.pieces[i], std::string(pieces[i].View())) << c.text;
        }
    }
}

// The number is the first run of number characters, taken without checking that it is well formed:
// ".5e" comes back whole, yet the letter e in "none" starts nothing. The quoted text reaches from
// the first quote to the last, so quotes in between are kept, as in a, tab, b, quote, y. A lone
// quote encloses nothing and gives an empty text.
TEST(DescriptionTextTest, NumberAndQuotedTextsOfValueTexts)
{
    const struct
    {
        const char* text;
        const char* number;
        const char* quoted;
    } cases[] = {
        {"Value is -12.5e+3 kW", "-12.5e+3", ""},
        {"none", "", ""},
        {"\n\t1.5000000000000000", "1.5000000000000000", ""},
        {"\"AB\x01\"", "", "AB"},
        {"x\"a\tb\"y\"", "", "a\tb\"y"},
        {"\"\"", "", ""},
        {"\"", "", ""},
        {".5e", ".5e", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.number, ValueNumberText(c.text)) << c.text;
        EXPECT_EQ(c.quoted, ValueQuotedText(c.text)) << c.text;
    }
}

TEST(DescriptionTextTest, ValuesThroughTheTextForm)
{
    RegisteredMemoryBlob arena;
    RegisterObj reg(0x30, 23, 5, "R");
    // The register has no value text yet, and a null arena must still throw instead of giving the
    // "not available" answer.
    try {
        reg.MakeValue(nullptr);
        FAIL() << "no exception";
    } catch (const RegisterObj::BlobCannotBeNull& e) {
        EXPECT_EQ("Blob Cannot Be Null", e.Text());
    }

    const Float64Type& number = *new (&arena) Float64Type(&arena, 1.5);
    reg.SetValue(&number);
    ASSERT_NE(nullptr, reg.valueText);
    // The register stores the value as text, not as a number, so its text must match this
    // formatting exactly. FormatText hands over a new string, which the unique_ptr deletes.
    std::unique_ptr<QOString> expected(number.FormatText(8192, 16, false));
    EXPECT_EQ(*expected, *reg.valueText);
    EXPECT_EQ("1.5000000000000000", ValueNumberText(*reg.valueText));
    // The way back parses the stored text again; 16 decimals are enough for 1.5 to return as an
    // equal value.
    const PICType* back = reg.MakeValue(&arena);
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(back->Equals(number));

    // Setting null drops the text. MakeValue then neither throws nor returns null but answers with
    // an exception value of code 5, so callers have to look at the type of what they get.
    reg.SetValue(nullptr);
    EXPECT_EQ(nullptr, reg.valueText);
    const auto* none = dynamic_cast<const ExceptionType*>(reg.MakeValue(&arena));
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(5u, none->Code()->AsUnsigned());
    EXPECT_NE(nullptr, dynamic_cast<const VoidType*>(none->Value()));

    // A text that does not parse is still a value.
    testing::StderrCapture errors;
    // The leading blank is enough to make the parse fail. The text then comes back as a character
    // array, and the syntax error goes to stderr, which the capture above must already be holding.
    reg.SetValueText(new QOString(" 1.5"));
    const PICType* text = reg.MakeValue(&arena);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ("Char08Array", text->TypeName());
    EXPECT_EQ("1: Syntax error\n", errors.Text());
}

// EncodeValue sets block and length, and the block belongs to the caller, who releases it with
// std::free. The bytes are copied into the vector first.
std::vector<uint8_t> Encoded(const PICType& value)
{
    uint8_t* block = nullptr;
    uint32_t length = 0;
    EncodeValue(value, block, length, 0);
    std::vector<uint8_t> bytes(block, block + length);
    std::free(block);
    return bytes;
}

// The "not available" answer's wire form is what other nodes compare against.
TEST(DescriptionTextTest, NoValueTextIsCodeFiveWithVoidAndAnEmptyMessage)
{
    RegisteredMemoryBlob arena;
    RegisterObj reg(0x30, 23, 5, "R");
    const auto* none = dynamic_cast<const ExceptionType*>(reg.MakeValue(&arena));
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(5u, none->Code()->AsUnsigned());
    EXPECT_NE(nullptr, dynamic_cast<const VoidType*>(none->Value()));
    // The message has to be present as an array of no characters; a null message would fail the
    // check below.
    const auto* message = dynamic_cast<const Char08Array*>(none->Message());
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(0u, message->Count());

    const std::vector<uint8_t> expected = {0x77, 0x61, 0x05, 0xF8, 0xFA, 0x00, 0xF3};
    // Comparing whole vectors fixes the length of the encoding as well as its bytes.
    EXPECT_EQ(expected, Encoded(*none));

    // The same value made directly, as the calculation modules make "not available".
    const auto* direct = new (&arena) ExceptionType(5, *new (&arena) VoidType(&arena), &arena);
    // The direct value is built without naming a message, yet must equal the register's answer,
    // whose message is an empty array.
    EXPECT_TRUE(none->Equals(*direct));
}

// The name alone decides, and its start must match in upper case: "sec1 x" and "ASEC" do not
// count, nor does "SE", which is too short.
TEST(DescriptionTextTest, SecurityRegisterNames)
{
    const struct
    {
        const char* name;
        bool security;
    } cases[] = {{"SEC1 Read Access", true}, {"SOP1 Options", true}, {"sec1 x", false}, {"ASEC", false}, {"SE", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.security, RegisterObj(1, 20, 0, c.name).IsSecurityRegister()) << c.name;
    }
}

TEST(DescriptionTextTest, ListOwnsAndReplacesItsDescriptions)
{
    ObjList list;
    EXPECT_EQ(0u, list.Entries());
    EXPECT_EQ(nullptr, list.Find(1));
    list.Insert(1, new KYRObj(1, 1, 0, "a"));
    // A second object under handle 1 takes the place of the first, so two handles remain after
    // three inserts.
    list.Insert(1, new KYRObj(1, 1, 0, "b"));
    list.Insert(2, new RegisterObj(2, 23, 1, "c"));
    EXPECT_EQ(2u, list.Entries());
    EXPECT_EQ("b", list.Find(1)->name);
    // Inserting the object that the list already holds must not delete it as a replaced one;
    // reading its name afterwards would then touch freed memory.
    list.Insert(1, list.Find(1));
    EXPECT_EQ("b", list.Find(1)->name);
    EXPECT_TRUE(list.TreeRevision().IsEmpty());
    list.SetTreeRevision("abc");
    EXPECT_EQ("abc", list.TreeRevision());
    list.Lock();
    list.Unlock();

    Uint32Bag bag;
    // The bag counts duplicates instead of merging them, so two inserts of 4 give two entries and
    // two occurrences.
    bag.Insert(4);
    bag.Insert(4);
    EXPECT_EQ(2u, bag.Entries());
    EXPECT_EQ(2u, bag.Occurrences(4));
    EXPECT_FALSE(bag.Contains(5));
}

} // namespace
