/*
 * Tests how objects are read from the XML form of an object tree, from a single element given as
 * text up to whole trees that are written, read and written again. The single-element tests build
 * a short XML text, load it into the fixture's document and compare the fields of the object, or
 * the message of the exception, with a table of expected results. The round-trip test fills object
 * lists from a seeded generator and compares texts instead of objects, so a field lost on reading
 * shows up as a difference in the second writing. The set of elements seen is shared state that
 * the class factories check, so tests that call a factory directly clear it first. A last test
 * feeds random nested elements and accepts no exception type but the reader's own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/TreeXmlNames.h"
#include "kyr/objects/XmlTagHandlerMap.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/domhelpers.h"

#include "XmlTreeWalker.h"
#include "XmlTreeWriter.h"

namespace
{

using namespace treetest;

// Each test gets a new fixture and thus a new document from SetUp. Within one test the document is
// reused: each call of ReadOne loads its own text over the one before.
class XmlReadingTest : public ::testing::Test
{
public:
    void SetUp() override { doc_ = NewDocument(); }

    // Static and separate from SetUp because the round-trip test needs several documents at once.
    // The checks are EXPECT and not ASSERT, since the ASSERT macros of gtest return without a
    // value and do not compile in a function that returns one.
    static IXMLDOMDocumentPtr NewDocument()
    {
        IXMLDOMDocumentPtr doc;
        BSTR progId = QELDOMHelpers::DocumentProgId();
        EXPECT_EQ(S_OK, doc.CreateInstance(progId));
        // The identifier is a BSTR that the caller owns, so it has to be released here once the
        // instance has been created.
        SysFreeString(progId);
        return doc;
    }

    // The single object of a "t:KYR" element given as text.
    std::unique_ptr<KYRObj> ReadOne(const std::string& body)
    {
        // The start tag is left open: body begins with the attributes, and has to close the tag
        // itself, either with "/>" or with ">", child elements and "</t:KYR>". The namespace is
        // declared here so that the t: prefix resolves.
        const std::string xml = "<t:KYR xmlns:t=\"" + std::string(QELDOMHelpers::kTreeNamespaceUri) + "\" " + body;
        _bstr_t text(xml.c_str());
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, doc_->loadXML(text.GetBSTR(), &ok));
        EXPECT_EQ(VARIANT_TRUE, ok) << xml;
        IXMLDOMElementPtr root;
        EXPECT_EQ(S_OK, doc_->get_documentElement(&root));
        // The walker hands back a raw pointer and the caller becomes the owner. Exceptions of the
        // reader pass through, which Failure depends on.
        return std::unique_ptr<KYRObj>(TestWalker::ReadObject(root));
    }

    // The message of the reader's failure; "<none>" when it reads.
    std::string Failure(const std::string& body)
    {
        // A successfully read object is destroyed at once, since just the outcome matters here.
        // Exceptions of other types are not caught, so they fail the calling test instead of being
        // taken for a refusal.
        try {
            ReadOne(body);
        } catch (const QOXmsg& e) {
            return std::string(e.Text().View());
        }
        return "<none>";
    }

    IXMLDOMDocumentPtr doc_;
};

TEST_F(XmlReadingTest, TablesHoldTheirNamesInOrder)
{
    // The position in this array is part of the check: entry i must equal KeyAt(i), so the map
    // keeps the order of insertion. A handler added to the table has to be added here at the same
    // place, and the count below raised.
    const char* handlers[] = {"t:H",  "t:CI", "t:P",  "t:N",  "t:L",  "t:Cm", "t:Ds", "t:IH", "t:OH", "t:SH",
                              "t:SC", "t:MC", "t:IC", "t:SL", "t:AS", "t:CS", "t:UC", "t:S",  "t:UP", "t:Cp",
                              "t:IN", "t:V",  "t:T",  "t:CV", "t:PV", "t:PN", "t:PL", "t:AD", "t:Dp", "t:R",
                              "t:Ps", "t:AR", "t:BO", "t:EO", "t:AC", "t:BN", "t:BL"};
    const XmlTagHandlerMap& map = TheXmlTagHandlerMap();
    // Stops the test on a wrong count, so that the loop does not ask KeyAt for an index the map
    // does not have.
    ASSERT_EQ(37u, map.Entries());
    for (size_t i = 0; i < std::size(handlers); ++i) {
        EXPECT_EQ(handlers[i], std::string(map.KeyAt(i))) << i;
        _bstr_t key(handlers[i]);
        EXPECT_NE(nullptr, map.Find(key.GetBSTR())) << handlers[i];
    }
    // Names that must not be found. Some belong to nested elements or attributes that are read
    // elsewhere; "t:h" and "t:H " differ from the handled "t:H" in case or by a trailing blank, so
    // the lookup has to match the exact text.
    for (const char* unhandled : {"t:KYR", "t:SA", "t:VS", "t:D", "t:Se", "t:LB", "t:h", "t:H "}) {
        _bstr_t key(unhandled);
        EXPECT_EQ(nullptr, map.Find(key.GetBSTR())) << unhandled;
    }

    const char* classes[] = {"ManagerObj",       "ModuleObj",   "AddressRegisterObj",  "BoolObj",
                             "EnumObj",          "BoundedObj",  "EventLogRegisterObj", "LogRegisterObj",
                             "ArrayRegisterObj", "CalendarObj", "RegisterObj",         "KYRObj"};
    const XmlClassFactoryMap& factories = TheXmlClassFactoryMap();
    ASSERT_EQ(12u, factories.Entries());
    for (const char* name : classes) {
        _bstr_t key(name);
        const XmlClassFactory* factory = factories.Find(key.GetBSTR());
        ASSERT_NE(nullptr, factory) << name;
        // The factory refuses to create an object when elements foreign to its class are marked as
        // seen. Marks left by an earlier read would make it throw here.
        XmlElementsSeen::Clear();
        std::unique_ptr<KYRObj> object((*factory)());
        EXPECT_EQ(name, std::string(object->ClassName().View()));
        EXPECT_EQ(0u, object->handle);
        EXPECT_EQ(0u, object->classId);
    }
}

// Inserting gives back a reference to the slot of the key. For a key already present it must be
// the existing slot and not a second entry, so three insertions of two different keys leave two
// entries.
TEST_F(XmlReadingTest, InsertingAPresentKeyGivesItsSlot)
{
    XmlTagHandlerMap map(3);
    _bstr_t a("t:A");
    // A second BSTR with the same text at another address, so the test passes only if keys are
    // compared by content and not by pointer.
    _bstr_t a2("t:A");
    _bstr_t b("t:B");
    XmlTagHandler& slot = XmlTagMapInsert(map, a.GetBSTR());
    EXPECT_EQ(&slot, &XmlTagMapInsert(map, a2.GetBSTR()));
    EXPECT_NE(&slot, &XmlTagMapInsert(map, b.GetBSTR()));
    EXPECT_EQ(2u, map.Entries());
    _bstr_t empty("");
    EXPECT_EQ(nullptr, map.Find(empty.GetBSTR()));
}

// The handle is appended in decimal and hexadecimal, as 26 gives "Handle: 26 (0x1a)". Handle 0
// means that none is known and leaves the text unchanged. The top-bit case makes sure that the
// number is printed as unsigned, 2147483648 and not a negative value.
TEST_F(XmlReadingTest, ElementHandleTextAppendsTheHandle)
{
    const struct
    {
        uint32_t handle;
        const char* expected;
    } cases[] = {
        {26, "Duplicate definition for element Comment. Handle: 26 (0x1a)."},
        {0, "Duplicate definition for element Comment."},
        {0x80000000u, "Duplicate definition for element Comment. Handle: 2147483648 (0x80000000)."},
    };
    for (const auto& c : cases) {
        try {
            ElementHandleText("Duplicate definition for element Comment.", c.handle);
            // Reached only if the call returns, which would otherwise let the case pass without a
            // check.
            ADD_FAILURE() << "no throw";
        } catch (const QOXmsg& e) {
            EXPECT_EQ(c.expected, std::string(e.Text().View()));
        }
    }
}

// The cases fall into three groups. Repeated elements and enumeration positions out of range carry
// the handle when it is not 0; elements foreign to the class name the element and the class but
// leave the handle out, as the RegisterObj with handle 3 shows. Position 70000 is refused here,
// while 65535 is read in RegisterFieldsRead.
TEST_F(XmlReadingTest, RefusedElementsGiveTheirMessages)
{
    const struct
    {
        const char* body;
        const char* expected;
    } cases[] = {
        {"t:SA=\"RegisterObj\" t:H=\"26\"><t:Cm>a</t:Cm><t:Cm>b</t:Cm></t:KYR>",
         "Duplicate definition for element Comment. Handle: 26 (0x1a)."},
        {"t:SA=\"KYRObj\"><t:Ds/><t:Ds/></t:KYR>", "Duplicate definition for element Descriptors."},
        {"t:SA=\"EnumObj\" t:H=\"7\"><t:V>1</t:V><t:V>2</t:V></t:KYR>",
         "Duplicate definition for element Value. Handle: 7 (0x7)."},
        {"t:SA=\"RegisterObj\" t:H=\"3\"><t:Dp>4</t:Dp></t:KYR>", "Depth is invalid element of Register."},
        {"t:SA=\"EnumObj\"><t:IH/></t:KYR>", "Input Handles is invalid element of Enum Register."},
        {"t:SA=\"KYRObj\"><t:BN t:On=\"x\"/></t:KYR>", "Bool Names is invalid element of KYR."},
        {"t:SA=\"ModuleObj\"><t:V>1</t:V></t:KYR>", "Value is invalid element of Module."},
        {"t:SA=\"ArrayRegisterObj\"><t:Ps>1</t:Ps></t:KYR>", "Position is invalid element of Array Register."},
        {"t:SA=\"LogRegisterObj\"><t:AR>1</t:AR></t:KYR>", "Alarm Rollover is invalid element of Log Register."},
        {"t:SA=\"BoolObj\"><t:EO/></t:KYR>", "Enum Options is invalid element of Bool Register."},
        {"t:SA=\"CalendarObj\"><t:BO/></t:KYR>", "Bounds Options is invalid element of Calendar Register."},
        {"t:SA=\"BoundedObj\"><t:AC/></t:KYR>", "Allowed Classes is invalid element of Bounded Register."},
        {"t:SA=\"AddressRegisterObj\"><t:AD>1</t:AD></t:KYR>",
         "Activity Depth is invalid element of Address Register."},
        {"t:SA=\"EnumObj\" t:H=\"7\"><t:EO><t:E t:EV=\"a\" t:Od=\"70000\"/></t:EO></t:KYR>",
         "Enumeration position out of range. Handle: 7 (0x7)."},
        {"t:SA=\"EnumObj\"><t:EO><t:E t:EV=\"a\" t:Od=\"-1\"/></t:EO></t:KYR>", "Enumeration position out of range."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, Failure(c.body)) << c.body;
    }
}

// Sets the marks of seen elements by hand and calls the factory directly, without any XML. This
// checks that the refusal comes from the factory comparing the marks with what its class accepts.
// ManagerObj is the case that must pass, with the ten lowest bits set together.
TEST_F(XmlReadingTest, FactoryRefusesElementsOutsideItsKind)
{
    const struct
    {
        const char* className;
        uint32_t seen;
        const char* expected;
    } cases[] = {
        {"RegisterObj", 0x10 | 0x1, "Output Handles is invalid element of Register."},
        {"ModuleObj", 0x400 | 0x800, "Value is invalid element of Module."},
        {"EventLogRegisterObj", 0x200000 | 0x100000, "Bounds Options is invalid element of Event Log Register."},
        {"KYRObj", 0x2000000, "Bool Labels is invalid element of KYR."},
        {"ManagerObj", 0x7 | 0x3F8, "<none>"},
    };
    for (const auto& c : cases) {
        _bstr_t key(c.className);
        const XmlClassFactory* factory = TheXmlClassFactoryMap().Find(key.GetBSTR());
        ASSERT_NE(nullptr, factory);
        // The marks outlive a single case, so they are cleared before the next combination is set.
        // Without this the bits of one row would add to those of the following row.
        XmlElementsSeen::Clear();
        // Walks through the 32 bits one at a time. Shifting the highest bit out of the unsigned
        // value gives 0, which ends the loop.
        for (uint32_t bit = 1; bit != 0; bit <<= 1) {
            if ((c.seen & bit) != 0) {
                // TestAndSet gives true when the bit was not yet set, which must hold here for
                // each bit after the clearing.
                EXPECT_TRUE(XmlElementsSeen::TestAndSet(bit));
            }
        }
        std::string message = "<none>";
        try {
            std::unique_ptr<KYRObj> object((*factory)());
        } catch (const QOXmsg& e) {
            message = std::string(e.Text().View());
        }
        EXPECT_EQ(c.expected, message) << c.className;
    }
    // Leaves no marks behind for tests that run later in the same process.
    XmlElementsSeen::Clear();
    EXPECT_EQ(0u, XmlElementsSeen::Bits());
    try {
        // A mask with three bits set matches no single element, so the message has to fall back to
        // "Unknown" instead of naming one of them.
        ThrowInvalidElement("KYR", 0x7);
        ADD_FAILURE() << "no throw";
    } catch (const QOXmsg& e) {
        EXPECT_EQ("Unknown is invalid element of KYR.", std::string(e.Text().View()));
    }
}

// Most fields come as attributes and some as child elements. Children are applied after
// attributes, so the t:N element replaces the name "first" with "second". Numbers may be decimal,
// negative or hexadecimal: "-2147483648" becomes handle 0x80000000 and "0x10" becomes parent 16. A
// state of 7 counts as true.
TEST_F(XmlReadingTest, HeadFieldsReadByNameOrNumber)
{
    std::unique_ptr<KYRObj> object = ReadOne(
        "t:SA=\"ManagerObj\" t:H=\"-2147483648\" t:P=\"0x10\" t:N=\"first\" t:CI=\"Manager_Module\" "
        "t:MC=\"520\" t:AS=\"4\" t:CS=\"-1\" t:Cp=\"8\" t:S=\"7\" t:SC=\"3\">"
        "<t:N>second</t:N><t:L>Shown</t:L>"
        "<t:SL><t:Se t:M=\"KYR_read_security_level\" t:Lv=\"3\"/><t:Se t:M=\"7777\" t:Lv=\"2\"/>"
        "<t:Se t:M=\"no_such_method\" t:Lv=\"9\"/><t:Se t:M=\"12x\"/></t:SL>"
        "<t:Ds><t:D>d1</t:D><t:X>skip</t:X><t:D>d2</t:D></t:Ds><t:Cm>note</t:Cm></t:KYR>");
    auto* manager = dynamic_cast<ManagerObj*>(object.get());
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ(0x80000000u, manager->handle);
    EXPECT_EQ(16u, manager->parent);
    EXPECT_EQ("second", manager->name);
    EXPECT_EQ(2000u, manager->classId);
    ASSERT_NE(nullptr, manager->Label());
    EXPECT_EQ("Shown", *manager->Label());
    EXPECT_EQ(520u, manager->managedClass);
    EXPECT_EQ(4u, manager->aggregateSetupCounter);
    EXPECT_EQ(-1, manager->collectiveState);
    EXPECT_EQ(8u, manager->capacity);
    EXPECT_TRUE(manager->state);
    EXPECT_EQ(3u, manager->setupCount);
    ASSERT_NE(nullptr, manager->securityLevels);
    EXPECT_EQ(3u, manager->securityLevels->Find(129));
    EXPECT_EQ(2u, manager->securityLevels->Find(7777));
    // An unknown name and a text that is not wholly a number both mean method 0.
    EXPECT_TRUE(manager->securityLevels->Contains(0));
    // The entry "no_such_method" first stores level 9 under method 0. Then "12x", which has no
    // level, stores 0 over it. Four t:Se elements therefore leave three entries: 129, 7777 and 0.
    EXPECT_EQ(0u, manager->securityLevels->Find(0));
    EXPECT_EQ(3u, manager->securityLevels->Entries());
    ASSERT_NE(nullptr, manager->descriptors);
    // The unknown t:X between the two descriptors is passed over without an error and without
    // leaving a gap in the list.
    EXPECT_EQ((Descriptors{"d1", "d2"}), *manager->descriptors);
    ASSERT_NE(nullptr, manager->comment);
    EXPECT_EQ("note", *manager->comment);
}

// A known class name gives its number, and other texts are converted as signed decimals. So "-1"
// wraps to 0xFFFFFFFF when stored as unsigned, "99999999999" is held at the signed maximum
// 0x7FFFFFFF, and a text that is neither name nor number gives 0.
TEST_F(XmlReadingTest, ClassTextsReadAsNamesOrDecimals)
{
    const struct
    {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {"Counter_Module", 520},      {"30000", 30000}, {"KYR_Register", 20}, {"junk", 0}, {"", 0}, {"-1", 0xFFFFFFFFu},
        {"99999999999", 0x7FFFFFFFu},
    };
    for (const auto& c : cases) {
        std::unique_ptr<KYRObj> object = ReadOne(std::string("t:SA=\"KYRObj\" t:CI=\"") + c.text + "\"/>");
        EXPECT_EQ(c.expected, object->classId) << c.text;
    }
}

// Covers the list elements of a module, with complete, partial and bare entries side by side. An
// entry with missing parts must still produce an item, since its position in the list counts: the
// bare t:CH becomes a third input with handle 0.
TEST_F(XmlReadingTest, ModuleListsRead)
{
    std::unique_ptr<KYRObj> object = ReadOne(
        "t:SA=\"ModuleObj\" t:H=\"5\">"
        "<t:IH><t:CH t:H=\"48\" t:Nd=\"n.a\"/><t:CH t:H=\"0x31\"/><t:CH/></t:IH>"
        "<t:OH><t:KYR t:SA=\"RegisterObj\" t:H=\"16\" t:N=\"r\"/><t:H>99</t:H>"
        "<t:KYR t:SA=\"RegisterObj\"><t:H>17</t:H></t:KYR><t:KYR t:SA=\"RegisterObj\"/></t:OH>"
        "<t:SH><t:H>16</t:H><t:H>-2147483648</t:H></t:SH>"
        "<t:IN><t:NI>In1</t:NI><t:NI>In2</t:NI></t:IN>"
        "<t:IC><t:B t:SR=\"1\" t:ER=\"1\" t:LT=\"local_only\"><t:C>Counter_Module</t:C><t:X/><t:C>23</t:C></t:B>"
        "<t:B t:SR=\"1\" t:ER=\"1\" t:LT=\"pre_programmed\"/>"
        "<t:B t:SR=\"2\" t:ER=\"5\" t:LT=\"extended_only\"><t:C>30000</t:C></t:B>"
        "<t:B t:LT=\"other\"/><t:B t:LT=\"local_extended\"/><t:B/></t:IC>"
        "<t:UC>4</t:UC><t:UP>15 s</t:UP></t:KYR>");
    auto* module = dynamic_cast<ModuleObj*>(object.get());
    ASSERT_NE(nullptr, module);
    ASSERT_NE(nullptr, module->inputs);
    ASSERT_EQ(3u, module->inputs->size());
    EXPECT_EQ(48u, (*module->inputs)[0].handle);
    EXPECT_EQ("n.a", (*module->inputs)[0].node);
    EXPECT_EQ(0x31u, (*module->inputs)[1].handle);
    EXPECT_TRUE((*module->inputs)[1].node.IsEmpty());
    EXPECT_EQ(0u, (*module->inputs)[2].handle);
    ASSERT_NE(nullptr, module->outputs);
    // Full, bare, reference form, and a head without a handle.
    EXPECT_EQ((std::vector<uint32_t>{16, 99, 17, 0}), *module->outputs);
    ASSERT_NE(nullptr, module->setups);
    // A setup handle is read as a signed number and kept as its bit pattern, so -2147483648 must
    // come back as 0x80000000.
    EXPECT_EQ((std::vector<uint32_t>{16, 0x80000000u}), *module->setups);
    ASSERT_NE(nullptr, module->inputNames);
    EXPECT_EQ((std::vector<QOString>{"In1", "In2"}), *module->inputNames);
    ASSERT_NE(nullptr, module->inputClasses);
    ASSERT_EQ(6u, module->inputClasses->Entries());
    // Each entry is flat: the two range numbers t:SR and t:ER, then a number for t:LT, then the
    // class numbers. The first block gives 1, 1, 1 for local_only, then 520 and 23, with t:X
    // skipped. Missing attributes are left out and not filled in, so a block with t:LT alone has
    // that number at index 0. The unknown text "other" reads as 1, the same as local_only.
    const std::vector<std::vector<uint32_t>> classes = {{1, 1, 1, 520, 23}, {1, 1, 0}, {2, 5, 3, 30000}, {1}, {2}, {}};
    for (size_t i = 0; i < classes.size(); ++i) {
        EXPECT_EQ(classes[i], (*module->inputClasses)[i]) << i;
    }
    EXPECT_EQ(4u, module->updateCount);
    ASSERT_NE(nullptr, module->updatePeriod);
    EXPECT_EQ("15 s", *module->updatePeriod);
}

// One block per kind of register, each with its own object, so a field that fails to read points
// to its class.
TEST_F(XmlReadingTest, RegisterFieldsRead)
{
    {
        std::unique_ptr<KYRObj> object = ReadOne(
            "t:SA=\"EnumObj\" t:VS=\"ignored\"><t:V>\"On\\x01\\n\"</t:V><t:T>0xFFFFFFFF</t:T>"
            "<t:EO><t:E t:EV=\"zero\" t:Od=\"0\"/><t:E t:EV=\"two\" t:Od=\"2\"/></t:EO></t:KYR>");
        auto* enumerated = dynamic_cast<EnumObj*>(object.get());
        ASSERT_NE(nullptr, enumerated);
        ASSERT_NE(nullptr, enumerated->valueText);
        // The XML holds the characters \x01 and \n as written escapes, and reading turns them into
        // the byte 1 and a line feed. The surrounding quotes are part of the value and stay.
        EXPECT_EQ("\"On\x01\n\"", *enumerated->valueText);
        EXPECT_EQ(0xFFFFFFFFu, enumerated->time);
        ASSERT_NE(nullptr, enumerated->enumerations);
        // Positions 0 and 2 are given and 1 is not, so a filler entry is needed to keep "two" at
        // index 2.
        EXPECT_EQ((Enumerations{"zero", "", "two"}), *enumerated->enumerations);
    }
    {
        std::unique_ptr<KYRObj> object = ReadOne(
            "t:SA=\"EnumObj\"><t:EO><t:E t:EV=\"last\" t:Od=\"65535\"/><t:E/></t:EO></t:KYR>");
        auto* enumerated = dynamic_cast<EnumObj*>(object.get());
        ASSERT_NE(nullptr, enumerated->enumerations);
        // Position 65535 is the highest used here and makes the list grow to 65536 entries. The
        // t:E that follows has no attributes and must not disturb the entry at the end.
        ASSERT_EQ(65536u, enumerated->enumerations->size());
        EXPECT_EQ("", (*enumerated->enumerations)[0]);
        EXPECT_EQ("last", enumerated->enumerations->back());
    }
    {
        // The attributes t:S and t:MC belong to modules, yet they cause no refusal on a BoolObj.
        // The name and label texts are independent: a missing t:Of in t:BN leaves offName null
        // although t:BL supplies offLabel.
        std::unique_ptr<KYRObj> object = ReadOne(
            "t:SA=\"BoolObj\" t:S=\"1\" t:MC=\"520\"><t:BN t:On=\"Closed\"/><t:BL t:On=\"\" t:Of=\"open\"/></t:KYR>");
        auto* boolean = dynamic_cast<BoolObj*>(object.get());
        ASSERT_NE(nullptr, boolean);
        ASSERT_NE(nullptr, boolean->onName);
        EXPECT_EQ("Closed", *boolean->onName);
        EXPECT_EQ(nullptr, boolean->offName);
        EXPECT_EQ(nullptr, boolean->onLabel);
        ASSERT_NE(nullptr, boolean->offLabel);
        EXPECT_EQ("open", *boolean->offLabel);
        EXPECT_EQ(nullptr, boolean->valueText);
    }
    {
        // Only the ends that are present are stored, in the order lower, upper. A lone upper end
        // of 0.125 thus becomes the first element, and t:BO without attributes gives an empty list
        // and not a null pointer.
        const struct
        {
            const char* element;
            std::vector<double> expected;
        } bounds[] = {
            {"<t:BO t:LB=\"-1.5\" t:UB=\"100\"/>", {-1.5, 100.0}},
            {"<t:BO/>", {}},
            {"<t:BO t:UB=\"0.125\"/>", {0.125}},
        };
        for (const auto& b : bounds) {
            std::unique_ptr<KYRObj> object = ReadOne(std::string("t:SA=\"BoundedObj\">") + b.element + "</t:KYR>");
            auto* bounded = dynamic_cast<BoundedObj*>(object.get());
            ASSERT_NE(nullptr, bounded->bounds) << b.element;
            EXPECT_EQ(b.expected, *bounded->bounds) << b.element;
        }
    }
    {
        std::unique_ptr<KYRObj> object = ReadOne(
            "t:SA=\"AddressRegisterObj\"><t:AC><t:CI>KYR</t:CI><t:CI>30000</t:CI><t:C>9</t:C></t:AC></t:KYR>");
        auto* address = dynamic_cast<AddressRegisterObj*>(object.get());
        ASSERT_NE(nullptr, address->allowedClasses);
        // Inside t:AC the classes are t:CI elements. The t:C with 9 is ignored, although the same
        // tag carries the classes within t:B.
        EXPECT_EQ((std::vector<uint32_t>{1, 30000}), *address->allowedClasses);
    }
    {
        std::unique_ptr<KYRObj> object = ReadOne(
            "t:SA=\"CalendarObj\"><t:CV>cv</t:CV><t:PV></t:PV><t:PN>pn</t:PN><t:PL>pl</t:PL><t:AD>6</t:AD>"
            "<t:T>9</t:T></t:KYR>");
        auto* calendar = dynamic_cast<CalendarObj*>(object.get());
        ASSERT_NE(nullptr, calendar);
        ASSERT_NE(nullptr, calendar->calendarValue);
        EXPECT_EQ("cv", *calendar->calendarValue);
        // An element without text leaves the pointer null, the same state as when the element is
        // missing.
        EXPECT_EQ(nullptr, calendar->profileValue);
        EXPECT_EQ("pn", *calendar->profileNames);
        EXPECT_EQ("pl", *calendar->profileLabels);
        EXPECT_EQ(6u, calendar->activityDepth);
        EXPECT_EQ(9u, calendar->time);
    }
    {
        std::unique_ptr<KYRObj> object = ReadOne(
            "t:SA=\"EventLogRegisterObj\"><t:Dp>10</t:Dp><t:R>1</t:R><t:Ps>2</t:Ps><t:AR>3</t:AR></t:KYR>");
        auto* events = dynamic_cast<EventLogRegisterObj*>(object.get());
        ASSERT_NE(nullptr, events);
        EXPECT_EQ(10u, events->depth);
        EXPECT_EQ(1u, events->rollover);
        EXPECT_EQ(2u, events->position);
        EXPECT_EQ(3u, events->alarmRollover);
    }
}

// ---- Round trips: write, read with the walker, write again; the documents match.

const BSTR kRootName = SysAllocString("t:Tree");

// Makes random but repeatable objects from a seed, so a failure can be traced by the seed it
// reports. The same seed need not give the same tree with another standard library or compiler:
// the mapping of uniform_int_distribution and the order in which function arguments are evaluated
// are not fixed by the language.
class TreeBuilder
{
public:
    explicit TreeBuilder(uint32_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. n must be at least 1, because for 0 the upper limit would wrap to
    // 0xFFFFFFFF.
    uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
    bool Coin() { return Below(2) == 0; }

    // Gives 1 to maxLength characters, never an empty text. Tabs and line feeds appear only on
    // request: an XML parser turns literal ones in an attribute value into blanks, so such a text
    // would not come back unchanged from there.
    QOString Printable(size_t maxLength, bool withSpacing = false)
    {
        std::string s;
        const size_t length = 1 + Below(static_cast<uint32_t>(maxLength));
        for (size_t i = 0; i < length; ++i) {
            // A text of blanks alone would be dropped by the parser as layout.
            const uint32_t pick = i == 0 ? 100 : Below(100);
            if (withSpacing && pick == 0) {
                s += '\t';
            } else if (withSpacing && pick == 1) {
                s += '\n';
            } else {
                // Covers the 94 characters from '!' to '~', which excludes the blank but includes
                // '<', '&' and quotes, so the writer's escaping is put to use.
                s += static_cast<char>(0x21 + Below(0x7E - 0x21 + 1));
            }
        }
        return QOString(std::string_view(s));
    }

    // Bytes 1 to 255, used for register values, which have an escaped form for control characters.
    // The zero byte is left out, as it would end the text wherever it is handled as a C string.
    QOString AnyBytes(size_t maxLength)
    {
        std::string s;
        const size_t length = 1 + Below(static_cast<uint32_t>(maxLength));
        for (size_t i = 0; i < length; ++i) {
            s += static_cast<char>(1 + Below(255));
        }
        return QOString(std::string_view(s));
    }

    // Null stands for a field that is not set, so about half of the objects leave it out.
    std::unique_ptr<QOString> Optional(bool spacing = false)
    {
        return Coin() ? std::make_unique<QOString>(Printable(12, spacing)) : nullptr;
    }

    // Fills the fields common to the object kinds, each optional one independently of the others.
    // Make calls this last, after the class is chosen, and it replaces the empty name given to the
    // constructors.
    void Head(KYRObj* object)
    {
        object->SetName(Printable(20));
        if (Below(3) == 0) {
            object->SetLabel(new QOString(Printable(10)));
        }
        if (Coin()) {
            object->SetComment(new QOString(Printable(30, true)));
        }
        if (Coin()) {
            auto descriptors = std::make_unique<Descriptors>();
            for (uint32_t i = 0, n = 1 + Below(3); i < n; ++i) {
                descriptors->push_back(Printable(8, true));
            }
            object->descriptors = std::move(descriptors);
        }
        if (Coin()) {
            object->securityLevels = std::make_unique<SecurityLevels>();
            // 129 has a name, 7777 has none.
            object->securityLevels->Set(Coin() ? 129 : 7777, Below(10));
            // The numbers of this pair never equal those of the first, so there are always two
            // entries. The insertion order may be descending, for example 7777 before 130.
            object->securityLevels->Set(Coin() ? 130 : 7778, Below(10));
        }
    }

    // withValue is false for CalendarObj, which gets its texts through its own fields. The time is
    // 0 in about half of the cases, so both the unset and the set form occur.
    void Register(RegisterObj* reg, bool withValue = true)
    {
        if (withValue && Coin()) {
            reg->SetValueText(new QOString(AnyBytes(40)));
        }
        reg->time = Coin() ? 0 : Below(0x7FFFFFFF);
    }

    // count is the number of objects in the tree and not the length of the result, which is 0 to
    // 4. Handles may repeat. With count 5, those inside the tree are 2 to 6, and the others start
    // at 0x70000000, far above them.
    std::vector<uint32_t> Handles(uint32_t count)
    {
        std::vector<uint32_t> handles;
        for (uint32_t i = 0, n = Below(5); i < n; ++i) {
            // Some name objects of the tree (shared, or cyclic back to a module), some none.
            handles.push_back(Below(4) == 0 ? 0x70000000u + Below(100) : 2 + Below(count));
        }
        return handles;
    }

    // Creates the object for one handle and gives it to the caller as an owning raw pointer.
    // Handle 2 is always a ManagerObj with parent 0, so each tree has one root. Other objects draw
    // any handle of the tree as parent, which may be a later one, a register or the object itself,
    // so the reader cannot rely on order or on a proper hierarchy.
    KYRObj* Make(uint32_t handle, uint32_t count)
    {
        const uint32_t parent = handle == 2 ? 0 : 2 + Below(count);
        const uint32_t kind = handle == 2 ? 0 : Below(12);
        KYRObj* object = nullptr;
        // Set along with object for the two module kinds only. It selects the block after the
        // switch and is not a second owner.
        ModuleObj* module = nullptr;
        switch (kind) {
        case 0: {
            auto* manager = new ManagerObj(handle, 2000, parent, "");
            manager->managedClass = Coin() ? 520 : 30000;
            manager->aggregateSetupCounter = Below(100);
            manager->capacity = Below(100);
            // Gives -1, 0 or 1, so the negative state is written and read as well. The cast comes
            // before the subtraction, because 0 - 1 in unsigned arithmetic would wrap.
            manager->collectiveState = static_cast<int32_t>(Below(3)) - 1;
            object = module = manager;
            break;
        }
        case 1:
            object = module = new ModuleObj(handle, Coin() ? 520 : 599, parent, "");
            break;
        case 2: {
            auto* reg = new RegisterObj(handle, Coin() ? 23 : 47, parent, "");
            Register(reg);
            object = reg;
            break;
        }
        case 3: {
            auto* reg = new AddressRegisterObj(handle, 49, parent, "");
            Register(reg);
            auto classes = std::make_unique<std::vector<uint32_t>>();
            for (uint32_t i = 0, n = 3 + Below(4); i < n; ++i) {
                classes->push_back(Coin() ? 520 : 30000 + Below(5));
            }
            reg->allowedClasses = std::move(classes);
            object = reg;
            break;
        }
        case 4: {
            auto* reg = new BoolObj(handle, 21, parent, "");
            Register(reg);
            reg->onName = Optional();
            reg->offName = Optional();
            reg->onLabel = Optional();
            reg->offLabel = Optional();
            object = reg;
            break;
        }
        case 5: {
            auto* reg = new EnumObj(handle, 22, parent, "");
            Register(reg);
            if (Coin()) {
                auto texts = std::make_unique<Enumerations>();
                for (uint32_t i = 0, n = 1 + Below(4); i < n; ++i) {
                    texts->push_back(Printable(6));
                }
                reg->enumerations = std::move(texts);
            }
            object = reg;
            break;
        }
        case 6: {
            auto* reg = new BoundedObj(handle, 24, parent, "");
            Register(reg);
            if (Coin()) {
                // Both ends are multiples of 1/8, which a double holds exactly: a draw of 1 gives
                // (1 - 4000) / 8 = -499.875. Rounding in the conversion to text can therefore not
                // hide behind the values. The lower end may be above the upper one.
                reg->bounds = std::make_unique<std::vector<double>>(std::vector<double>{
                    (static_cast<double>(Below(8000)) - 4000) / 8, static_cast<double>(Below(80000)) / 8});
            }
            object = reg;
            break;
        }
        case 7: {
            auto* reg = new ArrayRegisterObj(handle, 27, parent, "");
            Register(reg);
            reg->depth = Below(1000);
            reg->rollover = Below(1000);
            object = reg;
            break;
        }
        case 8: {
            auto* reg = new LogRegisterObj(handle, 30, parent, "");
            Register(reg);
            reg->depth = Below(1000);
            reg->rollover = Below(1000);
            reg->position = Below(1000);
            object = reg;
            break;
        }
        case 9: {
            auto* reg = new EventLogRegisterObj(handle, 31, parent, "");
            Register(reg);
            reg->depth = Below(1000);
            reg->rollover = Below(1000);
            reg->position = Below(1000);
            reg->alarmRollover = Below(1000);
            object = reg;
            break;
        }
        case 10: {
            auto* reg = new CalendarObj(handle, 46, parent, "");
            Register(reg, false);
            reg->activityDepth = Below(100);
            reg->calendarValue = Optional(true);
            reg->profileValue = Optional(true);
            reg->profileNames = Optional(true);
            reg->profileLabels = Optional(true);
            object = reg;
            break;
        }
        // Also takes kind 11, the highest value drawn, so plain KYRObj objects are as frequent as
        // the other kinds.
        default:
            object = new KYRObj(handle, Coin() ? 1 : 30001, parent, "");
            break;
        }
        Head(object);
        if (module != nullptr) {
            module->state = Coin();
            module->setupCount = Below(50);
            module->updateCount = Coin() ? 0 : Below(50);
            module->updatePeriod = Optional();
            if (Coin()) {
                auto inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
                for (uint32_t i = 0, n = Below(4); i < n; ++i) {
                    // Draws 0 to count + 1, so the handles 0 and 1, which no object of the tree
                    // has, occur too. About half of the inputs have no node name.
                    inputs->emplace_back(Below(count + 2), Coin() ? Printable(10) : QOString());
                }
                module->inputs = std::move(inputs);
            }
            if (Coin()) {
                module->outputs = std::make_unique<std::vector<uint32_t>>(Handles(count));
            }
            if (Coin()) {
                module->setups = std::make_unique<std::vector<uint32_t>>(Handles(count));
            }
            if (Coin()) {
                auto names = std::make_unique<std::vector<QOString>>();
                for (uint32_t i = 0, n = Below(3); i < n; ++i) {
                    names->push_back(Printable(8, true));
                }
                module->inputNames = std::move(names);
            }
            if (Coin()) {
                auto classes = std::make_unique<InputClassesList>();
                for (uint32_t i = 0, n = Below(4); i < n; ++i) {
                    // Same layout as the reader produces: range start, range end, a number from 0
                    // to 3 for the link type, then the classes. NoUpperEnd marks a range without
                    // an end. The end may lie below the start, because the trees test that entries
                    // are kept and not that they make sense.
                    std::vector<uint32_t> entry{Below(5), Coin() ? InputClassesList::NoUpperEnd : Below(9), Below(4)};
                    for (uint32_t k = 0, m = Below(3); k < m; ++k) {
                        entry.push_back(Coin() ? 520 : 30000 + Below(3));
                    }
                    classes->Append(std::move(entry));
                }
                module->inputClasses = std::move(classes);
            }
        }
        return object;
    }

private:
    std::mt19937 rng_;
};

// Compares three writings of each tree: from the generated objects, from objects read out of the
// first document in memory, and from objects read after the text has been parsed again. Equal
// texts show that nothing the writer puts out is lost or altered on the way.
TEST_F(XmlReadingTest, GeneratedTreesReadBackAsWritten)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        TreeBuilder builder(seed);
        ObjList original;
        const uint32_t count = 5 + builder.Below(40);
        // Handles run from 2 to count + 1 without gaps, the same range from which the builder
        // draws parents and references.
        for (uint32_t h = 2; h < 2 + count; ++h) {
            KYRObj* object = builder.Make(h, count);
            // The object must know its list before it is written, as it refers to other objects by
            // handle alone.
            object->objectList = &original;
            original.Insert(h, object);
        }
        IXMLDOMDocumentPtr first = NewDocument();
        const std::string firstXml = WriteXmlTree(first, kRootName, original);
        // The namespace is declared once, on the root.
        ASSERT_EQ(firstXml.find(" xmlns:t="), firstXml.rfind(" xmlns:t=")) << "seed " << seed;
        // Places the declaration as the last attribute of the first tag. The text xmlns:t= with
        // its leading blank and opening quote takes 10 characters, then come the address and a
        // closing quote, so the declaration starts at the position of '>' minus 1, the length of
        // the address and 10.
        ASSERT_EQ(firstXml.find(" xmlns:t="),
                  firstXml.find('>') - 1 - std::strlen(QELDOMHelpers::kTreeNamespaceUri) - 10)
            << "seed " << seed;

        ObjList read;
        std::vector<uint32_t> order;
        IXMLDOMElementPtr root;
        ASSERT_EQ(S_OK, first->get_documentElement(&root));
        TestWalker().Walk(root, read, order);
        // An object dropped or added by the walk is reported here with both counts, before the
        // texts are compared.
        ASSERT_EQ(original.Entries(), read.Entries()) << "seed " << seed;

        IXMLDOMDocumentPtr second = NewDocument();
        // Compared inside ASSERT_TRUE so that a mismatch reports the seed and does not print two
        // long documents.
        ASSERT_TRUE(firstXml == WriteXmlTree(second, kRootName, read)) << "seed " << seed;

        // The serialised text parses back to the same objects too.
        IXMLDOMDocumentPtr parsed = NewDocument();
        _bstr_t text(firstXml.c_str());
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, parsed->loadXML(text.GetBSTR(), &ok));
        ASSERT_EQ(VARIANT_TRUE, ok);
        ObjList reparsed;
        // The vector is used again for the second walk and must not keep the handles of the first.
        order.clear();
        IXMLDOMElementPtr parsedRoot;
        ASSERT_EQ(S_OK, parsed->get_documentElement(&parsedRoot));
        TestWalker().Walk(parsedRoot, reparsed, order);
        IXMLDOMDocumentPtr third = NewDocument();
        ASSERT_TRUE(firstXml == WriteXmlTree(third, kRootName, reparsed)) << "seed " << seed << " after parsing";
    }
}

// A method number without a known name has to be written as a number and read back as one. If it
// were treated as an unknown name, its level would end up under method 0, which the last check
// rules out.
TEST_F(XmlReadingTest, MethodWithoutNameKeepsItsLevel)
{
    ObjList list;
    auto* reg = new RegisterObj(3, 23, 2, "r");
    reg->securityLevels = std::make_unique<SecurityLevels>();
    reg->securityLevels->Set(7777, 5);
    reg->securityLevels->Set(129, 2);
    reg->objectList = &list;
    list.Insert(3, reg);
    WriteXmlTree(doc_, kRootName, list);
    IXMLDOMNodePtr node;
    // Picks the first level entry. 7777 was set before 129, so finding it here also shows that
    // entries are written in the order in which they were set.
    _bstr_t q("//t:Se[1]/@t:M");
    // selectSingleNode returns S_FALSE when nothing matches, so the exact comparison with S_OK
    // also keeps a null node from being used below.
    ASSERT_EQ(S_OK, doc_->selectSingleNode(q.GetBSTR(), &node));
    BSTR text = nullptr;
    node->get_text(&text);
    EXPECT_EQ("7777", Take(text));

    ObjList read;
    std::vector<uint32_t> order;
    IXMLDOMElementPtr root;
    ASSERT_EQ(S_OK, doc_->get_documentElement(&root));
    TestWalker().Walk(root, read, order);
    ASSERT_NE(nullptr, read.Find(3));
    ASSERT_NE(nullptr, read.Find(3)->securityLevels);
    EXPECT_EQ(5u, read.Find(3)->securityLevels->Find(7777));
    EXPECT_EQ(2u, read.Find(3)->securityLevels->Find(129));
    EXPECT_FALSE(read.Find(3)->securityLevels->Contains(0));
}

} // namespace

namespace
{

// Random elements and attributes of the tree names, nested, with random texts: reading
// may refuse them, but only with the reader's message.
TEST_F(XmlReadingTest, ArbitraryElementsOnlyEverGiveTheReadersMessage)
{
    // Drawn for both elements and attributes, so a name often appears in a place where it has no
    // meaning. t:X is known to no part of the reader, and a nested t:KYR leads to objects within
    // objects.
    const char* names[] = {"t:H",  "t:CI", "t:P",  "t:N",   "t:L",  "t:Cm", "t:Ds", "t:D",  "t:IH", "t:CH",
                           "t:Nd", "t:OH", "t:SH", "t:KYR", "t:SC", "t:MC", "t:IC", "t:B",  "t:SR", "t:ER",
                           "t:LT", "t:C",  "t:SL", "t:Se",  "t:M",  "t:Lv", "t:AS", "t:CS", "t:UC", "t:S",
                           "t:UP", "t:Cp", "t:IN", "t:NI",  "t:V",  "t:T",  "t:CV", "t:PV", "t:PN", "t:PL",
                           "t:AD", "t:Dp", "t:R",  "t:Ps",  "t:AR", "t:BO", "t:LB", "t:UB", "t:EO", "t:E",
                           "t:EV", "t:Od", "t:AC", "t:BN",  "t:BL", "t:On", "t:Of", "t:VS", "t:X"};
    const char* classes[] = {"ManagerObj",       "ModuleObj",   "AddressRegisterObj",  "BoolObj",
                             "EnumObj",          "BoundedObj",  "EventLogRegisterObj", "LogRegisterObj",
                             "ArrayRegisterObj", "CalendarObj", "RegisterObj",         "KYRObj"};
    // Mixes valid values with edge cases, such as 65536, one above the highest enumeration
    // position, and a broken escape. None contains '<', '&' or a quote, because the texts are put
    // into the XML without escaping and must leave it well formed.
    const char* texts[] = {"",
                           "0",
                           "-1",
                           "65536",
                           "0x7FFFFFFF",
                           "4294967296",
                           "local_only",
                           "Counter_Module",
                           "KYR_read_security_level",
                           "1e308",
                           "nan",
                           "\\x",
                           "\\",
                           "abc",
                           "-2147483648",
                           "3"};
    // A fixed seed keeps the generated elements the same from run to run.
    std::mt19937 rng(7);
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    // A std::function and not auto, since the lambda calls itself through the captured name.
    // Everything is captured by reference, so it must not outlive the test.
    std::function<std::string(int)> element = [&](int depth) {
        std::string name = names[below(std::size(names))];
        std::string xml = "<" + name;
        std::vector<std::string> used;
        for (size_t i = 0, n = below(3); i < n; ++i) {
            std::string attribute = names[below(std::size(names))];
            // An element with the same attribute twice is not well-formed XML, and the parser
            // would reject it before the reader sees it. The repeat is skipped without a new draw,
            // so an element has 0 to 2 attributes.
            if (std::find(used.begin(), used.end(), attribute) != used.end()) {
                continue;
            }
            used.push_back(attribute);
            xml += " " + attribute + "=\"" + texts[below(std::size(texts))] + "\"";
        }
        xml += ">";
        // The depth limit ends the recursion: elements at depth 3 hold text only, which allows
        // four levels below the object. An element holds either children or text, never both.
        if (depth < 3 && below(2) == 0) {
            for (size_t i = 0, n = below(4); i < n; ++i) {
                xml += element(depth + 1);
            }
        } else {
            xml += texts[below(std::size(texts))];
        }
        return xml + "</" + name + ">";
    };
    size_t refused = 0;
    for (int round = 0; round < 400; ++round) {
        std::string body = std::string("t:SA=\"") + classes[below(std::size(classes))] + "\">";
        for (size_t i = 0, n = 1 + below(5); i < n; ++i) {
            body += element(0);
        }
        body += "</t:KYR>";
        // The object of a successful read is discarded. Any other exception type leaves the test
        // body and makes gtest report a failure, which is what the test is after.
        try {
            ReadOne(body);
        } catch (const QOXmsg&) {
            ++refused;
        }
    }
    // The table of names makes both outcomes common.
    EXPECT_GT(refused, 0u);
    // If each round were refused, the paths that read such elements to the end would not have been
    // reached.
    EXPECT_LT(refused, 400u);
}

} // namespace
