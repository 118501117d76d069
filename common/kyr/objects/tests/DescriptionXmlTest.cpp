/*
 * Builds a small tree of objects in memory, lets them write themselves into a DOM document through
 * WriteXmlCommon, and reads the result back with XPath queries. The fixture gives each test a new
 * document with one root element, and Tree supplies the objects, which refer to each other by
 * numeric handle and find each other through a common ObjList. The bag of written handles goes
 * along from call to call and decides whether an object comes out in full or as a reference, so
 * the order of the calls shapes the XML. The query strings spell out the short element and
 * attribute names, so a change to a name or a number format shows up here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/TreeXmlNames.h"
#include "tools/utils/domhelpers.h"

namespace
{

// Takes over the string and frees it, so the caller must not use or free it afterwards. A null
// string has length 0 and becomes "". The length comes from SysStringLen rather than from a
// terminator, so embedded zero characters are kept.
std::string Take(BSTR b)
{
    std::string s(b != nullptr ? b : "", SysStringLen(b));
    SysFreeString(b);
    return s;
}

// The root element is itself a t:KYR, so "/t:KYR/t:KYR" selects the objects written directly below
// it, while "//t:KYR" finds them at any depth.
class DescriptionXmlTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        BSTR progId = QELDOMHelpers::DocumentProgId();
        // A fatal assertion in SetUp makes gtest skip the test body, so no test runs with an empty
        // document pointer.
        ASSERT_EQ(S_OK, doc_.CreateInstance(progId));
        SysFreeString(progId);
        root_ = TreeXml::AppendElement(doc_, doc_, TreeXml::tKYR);
    }

    // The text of the first node the query selects; "<none>" when there is none.
    std::string Text(const char* query)
    {
        IXMLDOMNodePtr node;
        _bstr_t q(query);
        if (doc_->selectSingleNode(q.GetBSTR(), &node) != S_OK || !node) {
            return "<none>";
        }
        BSTR text = nullptr;
        node->get_text(&text);
        return Take(text);
    }

    long Count(const char* query)
    {
        IXMLDOMNodeListPtr nodes;
        _bstr_t q(query);
        EXPECT_EQ(S_OK, doc_->selectNodes(q.GetBSTR(), &nodes));
        // Starts at -1 so that a length which was never filled in cannot pass for an expected
        // count of 0.
        LONG length = -1;
        nodes->get_length(&length);
        return length;
    }

    std::string Xml(IXMLDOMNode* node)
    {
        BSTR b = nullptr;
        EXPECT_EQ(S_OK, node->get_xml(&b));
        return Take(b);
    }

    IXMLDOMDocumentPtr doc_;
    IXMLDOMNodePtr root_;
};

// A manager holding one module, whose outputs and setups are registers of each kind.
struct Tree
{
    // The third constructor argument is the parent's handle, written as t:P: the module has 2, the
    // registers have 5. Parents reach their children through lists of handles, not through
    // pointers, so an object appears in the XML of another only if its handle stands in one of
    // those lists.
    Tree()
    {
        auto* manager = new ManagerObj(2, 2000, 0, "Mgr");
        manager->managedClass = 520;
        manager->collectiveState = -1;
        manager->capacity = 8;
        // This one handle is what leads from the manager to module 5, and from there to the
        // registers.
        manager->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{5});
        Add(manager);

        auto* module = new ModuleObj(5, 520, 2, "CNT1");
        module->state = true;
        module->setupCount = 3;
        module->updateCount = 4;
        module->updatePeriod = std::make_unique<QOString>("15 s");
        // The XML shows handles in decimal, so 0x30 and 0x31 are looked up as 48 and 49. The
        // second has no node name and must therefore get no t:Nd attribute.
        module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>(
            std::vector<CompleteObjectHandle>{CompleteObjectHandle(0x30, "n.a"), CompleteObjectHandle(0x31)});
        // No object has handle 99, so it must come out as a bare t:H element, while 16, 17 and 19
        // are written as nested objects.
        module->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{16, 17, 19, 99});
        // Setups are written after the outputs, so 16 is already in the bag by then and appears
        // only as a handle. The last handle lies above the signed 32-bit range and is written as
        // -2147483648.
        module->setups = std::make_unique<std::vector<uint32_t>>(
            std::vector<uint32_t>{18, 16, 20, 21, 22, 23, 0x80000000u});
        module->inputNames = std::make_unique<std::vector<QOString>>(std::vector<QOString>{"In1", "In2"});
        module->inputClasses = std::make_unique<InputClassesList>();
        // Two entries are both taken as classes, and the t:SR, t:ER and t:LT attributes fall back
        // to 1, 1 and "local_only".
        module->inputClasses->Append({520, 23});
        module->inputClasses->Append({});
        // With four entries the leading three are settings and only 30000 is a class: the 2 comes
        // out as t:SR and the 3 as "extended_only".
        module->inputClasses->Append({2, 5, 3, 30000});
        module->descriptors = std::make_unique<Descriptors>(Descriptors{"d1", "d2"});
        module->SetComment(new QOString("a comment"));
        module->securityLevels = std::make_unique<SecurityLevels>();
        // Level 3 for id 129 is written as a t:Se element that shows the id by its name,
        // KYR_read_security_level.
        module->securityLevels->Set(129, 3);
        Add(module);

        // The text mixes a signed number with exponent, a unit, a line break, a tab and a
        // backslash, so one register covers both the extraction of the number and the escaping.
        auto* numeric = new RegisterObj(16, 23, 5, "Value", "Value is -12.5e+3 kW\n\tsecond\\line");
        numeric->time = 100;
        numeric->SetLabel(new QOString("Shown"));
        Add(numeric);
        Add(new RegisterObj(17, 47, 5, "Text", "\"AB\x01\""));

        auto* enumerated = new EnumObj(18, 22, 5, "Mode");
        enumerated->SetValueText(new QOString("\"On\""));
        enumerated->enumerations = std::make_unique<Enumerations>(Enumerations{"Off", "On", "Auto"});
        Add(enumerated);

        auto* boolean = new BoolObj(19, 21, 5, "Switch");
        // Leading white space and upper case are there on purpose: the short value must still come
        // out as "true".
        boolean->SetValueText(new QOString("\n\tTRUE"));
        // Only the name for on and the label for off are set, so the t:BN and t:BL elements must
        // each leave out the attribute for the other state.
        boolean->onName = std::make_unique<QOString>("Closed");
        boolean->offLabel = std::make_unique<QOString>("open");
        Add(boolean);

        auto* bounded = new BoundedObj(20, 24, 5, "Limit");
        bounded->bounds = std::make_unique<std::vector<double>>(std::vector<double>{-1.5, 100.0});
        Add(bounded);

        auto* address = new AddressRegisterObj(21, 49, 5, "Link");
        // Classes 1 and 20 have names and are written as KYR and KYR_Register, whereas 30000 has
        // none and is written as its number.
        address->allowedClasses = std::make_unique<std::vector<uint32_t>>(
            std::vector<uint32_t>{1, 20, 500, 520, 30000});
        Add(address);

        auto* calendar = new CalendarObj(22, 46, 5, "Cal");
        calendar->calendarValue = std::make_unique<QOString>("cv");
        calendar->profileLabels = std::make_unique<QOString>("pl");
        calendar->activityDepth = 6;
        Add(calendar);

        auto* events = new EventLogRegisterObj(23, 31, 5, "Events");
        events->depth = 10;
        events->rollover = 1;
        events->position = 2;
        events->alarmRollover = 3;
        Add(events);

        Add(new RegisterObj(0x80000000u, 30000, 5, "Plain"));
        // Has the same class as register 17, whose value is written, but a different name. No
        // handle list contains 24, so it is written only when a test asks for it directly.
        Add(new RegisterObj(24, 47, 5, "SEC1 Read Access", "\"secret\""));
    }

    void Add(KYRObj* object)
    {
        // The object needs the list to turn the handles it holds into objects. It keeps the
        // address of this Tree's own member, so a Tree must stay where it was built while its
        // objects are in use.
        object->objectList = &list;
        list.Insert(object->handle, object);
    }

    ObjList list;
};

// Writing handle 2 pulls in the module and its registers by recursion. Nearly all the queries
// below look at the output of that one call.
TEST_F(DescriptionXmlTest, TreeIsWrittenInFullOnceThenByReference)
{
    Tree tree;
    Uint32Bag written;
    tree.list.Find(2)->WriteXmlCommon(doc_, root_, written);
    // The bag already holds 16 from the module's outputs, so this call must add only the short
    // form: a t:KYR with the t:SA attribute and a single t:H child.
    tree.list.Find(16)->WriteXmlCommon(doc_, root_, written);

    // Manager and module attributes.
    EXPECT_EQ("ManagerObj", Text("/t:KYR/t:KYR[@t:H='2']/@t:SA"));
    EXPECT_EQ("Manager_Module", Text("//t:KYR[@t:H='2']/@t:CI"));
    EXPECT_EQ("Counter_Module", Text("//t:KYR[@t:H='2']/@t:MC"));
    EXPECT_EQ("0", Text("//t:KYR[@t:H='2']/@t:AS"));
    EXPECT_EQ("-1", Text("//t:KYR[@t:H='2']/@t:CS"));
    EXPECT_EQ("8", Text("//t:KYR[@t:H='2']/@t:Cp"));
    EXPECT_EQ("0", Text("//t:KYR[@t:H='2']/@t:P"));
    EXPECT_EQ("Mgr", Text("//t:KYR[@t:H='2']/@t:N"));
    EXPECT_EQ("<none>", Text("//t:KYR[@t:H='2']/@t:L"));
    EXPECT_EQ("<none>", Text("//t:KYR[@t:H='2']/t:UC"));

    EXPECT_EQ("ModuleObj", Text("//t:KYR[@t:H='2']/t:OH/t:KYR/@t:SA"));
    EXPECT_EQ("5", Text("//t:KYR[@t:H='2']/t:OH/t:KYR/@t:H"));
    EXPECT_EQ("2", Text("//t:KYR[@t:H='5']/@t:P"));
    EXPECT_EQ("1", Text("//t:KYR[@t:H='5']/@t:S"));
    EXPECT_EQ("3", Text("//t:KYR[@t:H='5']/@t:SC"));
    EXPECT_EQ("4", Text("//t:KYR[@t:H='5']/t:UC"));
    EXPECT_EQ("15 s", Text("//t:KYR[@t:H='5']/t:UP"));
    EXPECT_EQ("KYR_read_security_level", Text("//t:KYR[@t:H='5']/t:SL/t:Se/@t:M"));
    EXPECT_EQ("3", Text("//t:KYR[@t:H='5']/t:SL/t:Se/@t:Lv"));
    EXPECT_EQ(2, Count("//t:KYR[@t:H='5']/t:IH/t:CH"));
    EXPECT_EQ("n.a", Text("//t:KYR[@t:H='5']/t:IH/t:CH[@t:H='48']/@t:Nd"));
    EXPECT_EQ("<none>", Text("//t:KYR[@t:H='5']/t:IH/t:CH[@t:H='49']/@t:Nd"));
    EXPECT_EQ("In2", Text("//t:KYR[@t:H='5']/t:IN/t:NI[2]"));
    EXPECT_EQ(2, Count("//t:KYR[@t:H='5']/t:Ds/t:D"));
    EXPECT_EQ("a comment", Text("//t:KYR[@t:H='5']/t:Cm"));

    // Input classes: a short list, an empty one, a full one.
    EXPECT_EQ("1", Text("//t:KYR[@t:H='5']/t:IC/t:B[1]/@t:SR"));
    EXPECT_EQ("1", Text("//t:KYR[@t:H='5']/t:IC/t:B[1]/@t:ER"));
    EXPECT_EQ("local_only", Text("//t:KYR[@t:H='5']/t:IC/t:B[1]/@t:LT"));
    EXPECT_EQ(2, Count("//t:KYR[@t:H='5']/t:IC/t:B[1]/t:C"));
    EXPECT_EQ("Counter_Module", Text("//t:KYR[@t:H='5']/t:IC/t:B[1]/t:C[1]"));
    EXPECT_EQ("pre_programmed", Text("//t:KYR[@t:H='5']/t:IC/t:B[2]/@t:LT"));
    EXPECT_EQ(0, Count("//t:KYR[@t:H='5']/t:IC/t:B[2]/t:C"));
    EXPECT_EQ("2", Text("//t:KYR[@t:H='5']/t:IC/t:B[3]/@t:SR"));
    EXPECT_EQ("extended_only", Text("//t:KYR[@t:H='5']/t:IC/t:B[3]/@t:LT"));
    EXPECT_EQ("30000", Text("//t:KYR[@t:H='5']/t:IC/t:B[3]/t:C"));

    // Outputs: two registers in full, one absent handle; setups: 16 again as a handle.
    EXPECT_EQ(3, Count("//t:KYR[@t:H='5']/t:OH/t:KYR"));
    EXPECT_EQ("99", Text("//t:KYR[@t:H='5']/t:OH/t:H"));
    EXPECT_EQ("16", Text("//t:KYR[@t:H='5']/t:SH/t:H[1]"));
    // Looked up by name because the handle itself is under test: 0x80000000 read as a signed
    // 32-bit number is -2147483648.
    EXPECT_EQ("-2147483648", Text("//t:KYR[@t:H='5']/t:SH/t:KYR[@t:N='Plain']/@t:H"));
    EXPECT_EQ("30000", Text("//t:KYR[@t:N='Plain']/@t:CI"));
    // The union adds up all three kinds of node, so a count of 0 proves that none of them was
    // written for a register without value or time.
    EXPECT_EQ(0, Count("//t:KYR[@t:N='Plain']/t:V | //t:KYR[@t:N='Plain']/@t:VS | //t:KYR[@t:N='Plain']/t:T"));

    // The reference form at the root.
    EXPECT_EQ(2, Count("/t:KYR/t:KYR"));
    EXPECT_EQ("RegisterObj", Text("/t:KYR/t:KYR[2]/@t:SA"));
    EXPECT_EQ("16", Text("/t:KYR/t:KYR[2]/t:H"));
    EXPECT_EQ(1, Count("/t:KYR/t:KYR[2]/@*"));
    EXPECT_EQ(1, Count("/t:KYR/t:KYR[2]/*"));

    // Registers.
    EXPECT_EQ("-12.5e+3", Text("//t:KYR[@t:H='16']/@t:VS"));
    // The full text keeps everything but escapes it: the line break becomes the two characters \n,
    // the tab \t and the single backslash a double one. The t:VS attribute holds just the number,
    // -12.5e+3, without the words and the unit.
    EXPECT_EQ("Value is -12.5e+3 kW\\n\\tsecond\\\\line", Text("//t:KYR[@t:H='16']/t:V"));
    EXPECT_EQ("100", Text("//t:KYR[@t:H='16']/t:T"));
    EXPECT_EQ("Shown", Text("//t:KYR[@t:H='16']/@t:L"));
    // The short form drops the quotes and the control byte, while the full text below keeps the
    // quotes and spells the byte as the four characters \x01.
    EXPECT_EQ("AB", Text("//t:KYR[@t:H='17']/@t:VS"));
    EXPECT_EQ("\"AB\\x01\"", Text("//t:KYR[@t:H='17']/t:V"));
    EXPECT_EQ("<none>", Text("//t:KYR[@t:H='17']/t:T"));
    EXPECT_EQ("On", Text("//t:KYR[@t:H='18']/@t:VS"));
    EXPECT_EQ(3, Count("//t:KYR[@t:H='18']/t:EO/t:E"));
    for (int i = 0; i < 3; ++i) {
        // XPath positions count from 1 and the ordinals from 0, so t:E[1] must carry t:Od 0 and
        // t:E[3] must carry 2.
        const std::string q = "//t:KYR[@t:H='18']/t:EO/t:E[" + std::to_string(i + 1) + "]/@t:Od";
        EXPECT_EQ(std::to_string(i), Text(q.c_str()));
    }
    EXPECT_EQ("Auto", Text("//t:KYR[@t:H='18']/t:EO/t:E[3]/@t:EV"));
    EXPECT_EQ("true", Text("//t:KYR[@t:H='19']/@t:VS"));
    EXPECT_EQ("Closed", Text("//t:KYR[@t:H='19']/t:BN/@t:On"));
    EXPECT_EQ("<none>", Text("//t:KYR[@t:H='19']/t:BN/@t:Of"));
    EXPECT_EQ("open", Text("//t:KYR[@t:H='19']/t:BL/@t:Of"));
    EXPECT_EQ("<none>", Text("//t:KYR[@t:H='20']/@t:VS"));
    EXPECT_EQ("-1.5", Text("//t:KYR[@t:H='20']/t:BO/@t:LB"));
    EXPECT_EQ("100", Text("//t:KYR[@t:H='20']/t:BO/@t:UB"));
    EXPECT_EQ(5, Count("//t:KYR[@t:H='21']/t:AC/t:CI"));
    EXPECT_EQ("KYR", Text("//t:KYR[@t:H='21']/t:AC/t:CI[1]"));
    EXPECT_EQ("KYR_Register", Text("//t:KYR[@t:H='21']/t:AC/t:CI[2]"));
    EXPECT_EQ("30000", Text("//t:KYR[@t:H='21']/t:AC/t:CI[5]"));
    EXPECT_EQ("cv", Text("//t:KYR[@t:H='22']/t:CV"));
    EXPECT_EQ("<none>", Text("//t:KYR[@t:H='22']/t:PV"));
    EXPECT_EQ("pl", Text("//t:KYR[@t:H='22']/t:PL"));
    EXPECT_EQ("6", Text("//t:KYR[@t:H='22']/t:AD"));
    EXPECT_EQ("10", Text("//t:KYR[@t:H='23']/t:Dp"));
    EXPECT_EQ("1", Text("//t:KYR[@t:H='23']/t:R"));
    EXPECT_EQ("2", Text("//t:KYR[@t:H='23']/t:Ps"));
    EXPECT_EQ("3", Text("//t:KYR[@t:H='23']/t:AR"));
}

TEST_F(DescriptionXmlTest, RegisterElementTextIsExact)
{
    Tree tree;
    Uint32Bag written;
    auto* enumerated = dynamic_cast<EnumObj*>(tree.list.Find(18));
    // A time that is not zero makes the t:T element appear, so its place between the value and the
    // enumeration is checked too.
    enumerated->time = 7;
    enumerated->WriteXmlCommon(doc_, root_, written);
    tree.list.Find(24)->WriteXmlCommon(doc_, root_, written);
    auto* bounded = dynamic_cast<BoundedObj*>(tree.list.Find(20));
    // One bound does not make a pair, so neither limit may be written.
    bounded->bounds->resize(1);
    bounded->WriteXmlCommon(doc_, root_, written);
    IXMLDOMNodePtr first;
    // Elements are appended in the order of the calls, so the first child is register 18.
    ASSERT_EQ(S_OK, root_->get_firstChild(&first));
    // Compares the serialised text as a whole because XPath queries do not see the order of
    // attributes. It also shows that the nested element does not declare the namespace again.
    EXPECT_EQ("<t:KYR t:SA=\"EnumObj\" t:H=\"18\" t:P=\"5\" t:N=\"Mode\" t:CI=\"Enumerated_Register\" t:VS=\"On\">"
              "<t:V>\"On\"</t:V><t:T>7</t:T><t:EO><t:E t:EV=\"Off\" t:Od=\"0\"/><t:E t:EV=\"On\" t:Od=\"1\"/>"
              "<t:E t:EV=\"Auto\" t:Od=\"2\"/></t:EO></t:KYR>",
              Xml(first));
    // The security register writes no value at all.
    EXPECT_EQ(0, Count("//t:KYR[@t:H='24']/t:V | //t:KYR[@t:H='24']/@t:VS"));
    // A bounds vector without a pair gives the element alone.
    EXPECT_EQ(1, Count("//t:KYR[@t:H='20']/t:BO"));
    EXPECT_EQ(0, Count("//t:KYR[@t:H='20']/t:BO/@*"));
}

TEST_F(DescriptionXmlTest, HandleListWithoutObjectListWritesHandles)
{
    Uint32Bag written;
    IXMLDOMNodePtr list = TreeXml::AppendElement(doc_, root_, TreeXml::tOH);
    // With no list to look in, each handle is written as a bare t:H, the 0 included. Nothing goes
    // into the bag, so a later call could still write these objects in full.
    WriteHandleList(doc_, list, {16, 0, 17}, nullptr, written);
    EXPECT_EQ(3, Count("/t:KYR/t:OH/t:H"));
    EXPECT_EQ("0", Text("/t:KYR/t:OH/t:H[2]"));
    EXPECT_EQ(0u, written.Entries());
}

TEST_F(DescriptionXmlTest, NamespaceIsDeclaredOnTheDocumentElement)
{
    Tree tree;
    Uint32Bag written;
    tree.list.Find(17)->WriteXmlCommon(doc_, root_, written);
    BSTR uri = nullptr;
    IXMLDOMNodePtr node;
    _bstr_t q("//t:KYR[@t:H='17']");
    ASSERT_EQ(S_OK, doc_->selectSingleNode(q.GetBSTR(), &node));
    ASSERT_EQ(S_OK, node->get_namespaceURI(&uri));
    EXPECT_EQ(QELDOMHelpers::kTreeNamespaceUri, Take(uri));
    const std::string xml = Xml(doc_);
    EXPECT_NE(std::string::npos, xml.find("<t:KYR xmlns:t=\"x-schemas:x-qelsystem:/schemas/tree-vozuzuv.0.4.xml\">"));
    // The first and the last match are at the same place, so the declaration occurs exactly once
    // although the document has nested elements with the prefix.
    EXPECT_EQ(xml.find("xmlns:t"), xml.rfind("xmlns:t"));
}

} // namespace
