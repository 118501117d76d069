/*
 * Exercises the XML DOM through its COM interfaces: parsing and error positions, XPath, trees
 * built by hand, attribute maps, file round trips and node lifetimes. The fixture registers the
 * document class and gives each test an empty document; tests that need a second one create it
 * with the same helper. Small static helpers turn BSTR results into std::string values that gtest
 * can compare, freeing the BSTR on the way. They check with EXPECT and carry on, because gtest's
 * ASSERT macros need a function that returns void. Serialised texts are compared exactly, so a
 * change in escaping, attribute order or the newline that ends a document's text makes tests fail.
 */
#include <msxml.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

const char* const kNs = "x-schemas:x-qelsystem:/schemas/tree-vozuzuv.0.4.xml";

// Takes ownership of b: the text is copied out and the BSTR freed, so the caller must not use it
// again. The length comes from SysStringLen rather than from a terminator, so an embedded zero
// byte would survive the copy. A null b gives an empty string.
std::string Take(BSTR b)
{
    std::string s(b != nullptr ? b : "", SysStringLen(b));
    SysFreeString(b);
    return s;
}

// Wraps an integer as VT_I4, for node types and for numeric node values. It owns no memory, so the
// result needs no VariantClear.
VARIANT Int(LONG v)
{
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}

class DomTest : public ::testing::Test
{
protected:
    // Registration comes first because NewDocument looks the class up by its name. It runs before
    // each test, which is harmless since repeated registration does nothing.
    void SetUp() override
    {
        Msxml::RegisterClasses();
        doc_ = NewDocument();
    }

    static IXMLDOMDocumentPtr NewDocument()
    {
        IXMLDOMDocumentPtr doc;
        EXPECT_EQ(S_OK, doc.CreateInstance("MSXML2.DOMDocument"));
        return doc;
    }

    // Parses text into doc and returns the HRESULT, checking on the way that the two results
    // agree: S_OK goes with VARIANT_TRUE, anything else with a different flag. A parse failure is
    // an ordinary outcome here, so the caller decides which HRESULT it expects.
    static HRESULT Load(IXMLDOMDocument* doc, const std::string& text)
    {
        const _bstr_t xml(text);
        // Starts as true so that a failed load has to write the flag; leaving it untouched would
        // break the check below.
        VARIANT_BOOL ok = VARIANT_TRUE;
        const HRESULT hr = doc->loadXML(xml.GetBSTR(), &ok);
        EXPECT_EQ(hr == S_OK, ok == VARIANT_TRUE);
        return hr;
    }

    static std::string Xml(IXMLDOMNode* node)
    {
        BSTR b = nullptr;
        EXPECT_EQ(S_OK, node->get_xml(&b));
        return Take(b);
    }

    static std::string Text(IXMLDOMNode* node)
    {
        BSTR b = nullptr;
        EXPECT_EQ(S_OK, node->get_text(&b));
        return Take(b);
    }

    static std::string Name(IXMLDOMNode* node)
    {
        BSTR b = nullptr;
        EXPECT_EQ(S_OK, node->get_nodeName(&b));
        return Take(b);
    }

    static std::string Uri(IXMLDOMNode* node)
    {
        BSTR b = nullptr;
        EXPECT_EQ(S_OK, node->get_namespaceURI(&b));
        return Take(b);
    }

    // Runs query relative to context and gives one "name=text" string per hit, in list order, so a
    // whole result can be compared at once: <t:KYR><t:H>1</t:H></t:KYR> becomes "t:KYR=1". An
    // element without text ends in a bare "=", as in "r=". The query must yield nodes, since
    // anything but S_OK is recorded as a failure.
    static std::vector<std::string> Names(IXMLDOMNode* context, const char* query)
    {
        IXMLDOMNodeListPtr list;
        // The temporary _bstr_t lives until the end of the full expression, so the raw BSTR stays
        // valid for the duration of the call. The same pattern is used throughout the tests.
        EXPECT_EQ(S_OK, context->selectNodes(_bstr_t(query).GetBSTR(), &list));
        std::vector<std::string> out;
        if (!list) {
            return out;
        }
        LONG n = 0;
        EXPECT_EQ(S_OK, list->get_length(&n));
        for (LONG i = 0; i < n; ++i) {
            IXMLDOMNodePtr item;
            EXPECT_EQ(S_OK, list->get_item(i, &item));
            out.push_back(Name(item) + "=" + Text(item));
        }
        // Index n is one past the end, so each list read here also has its upper bound checked;
        // for an empty list that is index 0.
        IXMLDOMNodePtr past;
        EXPECT_EQ(S_FALSE, list->get_item(n, &past));
        EXPECT_FALSE(past);
        return out;
    }

    // Creates a node that must be accepted; tests of refused names call createNode directly. The
    // node belongs to doc but is not in its tree until it is appended or, for an attribute, set
    // through an attribute map. An empty ns means no namespace.
    static IXMLDOMNodePtr Create(IXMLDOMDocument* doc, DOMNodeType type, const char* name, const char* ns)
    {
        IXMLDOMNodePtr node;
        EXPECT_EQ(S_OK, doc->createNode(Int(type), _bstr_t(name).GetBSTR(), _bstr_t(ns).GetBSTR(), &node)) << name;
        return node;
    }

    // Gives a path in a directory named after the running test, so tests do not overwrite each
    // other's files. The directory is created, the file is not. It must be called while a test is
    // running, as current_test_info is null otherwise, and the caller removes the directory when
    // done.
    static std::filesystem::path TempFile(const char* name)
    {
        const auto dir = std::filesystem::temp_directory_path() /
                         ("qel-dom-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        return dir / name;
    }

    // gtest builds a new fixture object for each test, so no content or parse error carries over
    // from one test to the next.
    IXMLDOMDocumentPtr doc_;
};

TEST_F(DomTest, ParseErrorsGiveLineColumnAndSourceLine)
{
    // The last case shows that columns count characters, not bytes. In "<r>\xc3\xa9</r" the
    // two-byte letter is column 4, so the newline found in place of ">" is column 8; counting
    // bytes would give 9.
    struct Case
    {
        const char* text;
        LONG line;
        LONG linepos;
        const char* srcText;
    } const cases[] = {
        {"<r>\n  <a>1</a>\n  <b>2</c>\n</r>", 3, 9, "  <b>2</c>"},
        {"<r>\r\n<a x=1/>\r\n</r>", 2, 6, "<a x=1/>"},
        {"<r><a></r>", 1, 9, "<r><a></r>"},
        {"", 1, 1, ""},
        {"<!--c-->\n", 2, 1, ""},
        {"<r/><s/>", 1, 6, "<r/><s/>"},
        {"<r/>\ntext", 2, 1, "text"},
        {"<r>\xc3\xa9</r\n", 1, 8, "<r>\xc3\xa9</r"},
    };
    for (const Case& c : cases) {
        // A new document per case keeps an error left by one case from passing for the result of
        // the next.
        IXMLDOMDocumentPtr doc = NewDocument();
        EXPECT_EQ(S_FALSE, Load(doc, c.text)) << c.text;
        IXMLDOMParseErrorPtr error;
        ASSERT_EQ(S_OK, doc->get_parseError(&error));
        LONG code = 0, line = 0, linepos = 0;
        BSTR reason = nullptr, src = nullptr;
        EXPECT_EQ(S_OK, error->get_errorCode(&code));
        EXPECT_EQ(S_OK, error->get_line(&line));
        EXPECT_EQ(S_OK, error->get_linepos(&linepos));
        EXPECT_EQ(S_OK, error->get_reason(&reason));
        EXPECT_EQ(S_OK, error->get_srcText(&src));
        // The code is a failure HRESULT, which is negative when read as a LONG.
        EXPECT_LT(code, 0) << c.text;
        EXPECT_FALSE(Take(reason).empty());
        EXPECT_EQ(c.line, line) << c.text;
        EXPECT_EQ(c.linepos, linepos) << c.text;
        EXPECT_EQ(c.srcText, Take(src)) << c.text;
        IXMLDOMElementPtr root;
        // No partial tree remains after a failure, not even for "<r/><s/>", where a complete root
        // was read before the error.
        EXPECT_EQ(S_FALSE, doc->get_documentElement(&root));
        EXPECT_FALSE(root);
    }
}

// The failed load comes first so that there is an error to clear; code starts at -1 so that the 0
// must come from get_errorCode.
TEST_F(DomTest, SuccessfulLoadClearsTheParseError)
{
    EXPECT_EQ(S_FALSE, Load(doc_, "<r>"));
    EXPECT_EQ(S_OK, Load(doc_, "<r/>"));
    IXMLDOMParseErrorPtr error;
    ASSERT_EQ(S_OK, doc_->get_parseError(&error));
    LONG code = -1;
    EXPECT_EQ(S_OK, error->get_errorCode(&code));
    EXPECT_EQ(0, code);
}

// The input holds one node of each kind under test and must serialise back unchanged, including
// the XML declaration and the line breaks between top-level nodes. Each node is then fetched by
// XPath and its name, type and value compared. A null value in the table stands for VT_NULL,
// expected of the document and the element.
TEST_F(DomTest, NodeKindsHaveTheirNamesTypesAndValues)
{
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--c-->\n<r a=\"1\">t<![CDATA[<d>]]><?pi x?></r>\n";
    ASSERT_EQ(S_OK, Load(doc_, text));
    EXPECT_EQ(text, Xml(doc_));
    const struct
    {
        const char* query;
        const char* name;
        DOMNodeType type;
        const char* value;
    } cases[] = {
        {"/", "#document", NODE_DOCUMENT, nullptr},
        {"/comment()", "#comment", NODE_COMMENT, "c"},
        {"/r", "r", NODE_ELEMENT, nullptr},
        {"/r/@a", "a", NODE_ATTRIBUTE, "1"},
        {"/r/text()[1]", "#text", NODE_TEXT, "t"},
        {"/r/text()[2]", "#cdata-section", NODE_CDATA_SECTION, "<d>"},
        {"/r/processing-instruction()", "pi", NODE_PROCESSING_INSTRUCTION, "x"},
    };
    for (const auto& c : cases) {
        // text() also matches CDATA sections, and neighbouring text and CDATA stay separate nodes.
        // That is why /r/text()[1] gives "t" and /r/text()[2] gives the CDATA section "<d>".
        IXMLDOMNodePtr node;
        ASSERT_EQ(S_OK, doc_->selectSingleNode(_bstr_t(c.query).GetBSTR(), &node)) << c.query;
        EXPECT_EQ(c.name, Name(node)) << c.query;
        DOMNodeType type = NODE_INVALID;
        EXPECT_EQ(S_OK, node->get_nodeType(&type));
        EXPECT_EQ(c.type, type) << c.query;
        VARIANT v;
        EXPECT_EQ(S_OK, node->get_nodeValue(&v));
        if (c.value == nullptr) {
            EXPECT_EQ(VT_NULL, v.vt) << c.query;
        } else {
            ASSERT_EQ(VT_BSTR, v.vt) << c.query;
            EXPECT_EQ(c.value, std::string(v.bstrVal)) << c.query;
        }
        // get_nodeValue hands over a VARIANT that may own a BSTR, so it is cleared after the
        // comparison; for VT_NULL there is nothing to free.
        VariantClear(&v);
    }
    // The XML declaration counts as a child of the document and comes before the comment, so code
    // that wants the root element must ask for get_documentElement and not take the first child.
    IXMLDOMNodePtr first;
    ASSERT_EQ(S_OK, doc_->get_firstChild(&first));
    EXPECT_EQ("xml", Name(first));
}

// Covers an internal subset with an entity, an external system identifier, nested entities, and a
// DOCTYPE misplaced inside an element. Each must fail the load and leave the document empty, so
// neither an expanded entity nor the rest of the content can be read afterwards.
TEST_F(DomTest, DoctypeIsRefusedAndNothingExpanded)
{
    const char* const texts[] = {
        "<!DOCTYPE r [<!ENTITY e \"boom\">]><r>&e;</r>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"file:///etc/passwd\">\n<r>&x;</r>",
        "<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><r>&b;</r>",
        "<r><!DOCTYPE r></r>",
    };
    for (const char* text : texts) {
        IXMLDOMDocumentPtr doc = NewDocument();
        EXPECT_EQ(S_FALSE, Load(doc, text)) << text;
        IXMLDOMParseErrorPtr error;
        ASSERT_EQ(S_OK, doc->get_parseError(&error));
        LONG code = 0;
        EXPECT_EQ(S_OK, error->get_errorCode(&code));
        EXPECT_LT(code, 0);
        EXPECT_EQ("", Xml(doc));
        EXPECT_EQ("", Text(doc));
    }
}

// Comments must show up in first-child and next-sibling walks and in child lists, and must come
// through a save and load unchanged. The "&amp;" in the input also checks that text is escaped
// again on writing.
TEST_F(DomTest, CommentsSurviveLoadSaveAndWalks)
{
    const std::string text = "<!--top-->\n<r a=\"1\"><!--in--><b>x &amp; y</b><c/></r>\n";
    ASSERT_EQ(S_OK, Load(doc_, text));
    EXPECT_EQ(text, Xml(doc_));

    IXMLDOMNodePtr first;
    ASSERT_EQ(S_OK, doc_->get_firstChild(&first));
    DOMNodeType type = NODE_INVALID;
    EXPECT_EQ(S_OK, first->get_nodeType(&type));
    EXPECT_EQ(NODE_COMMENT, type);

    IXMLDOMElementPtr root;
    ASSERT_EQ(S_OK, doc_->get_documentElement(&root));
    std::vector<std::string> walk;
    IXMLDOMNodePtr child;
    // Walks the children until get_nextSibling stops giving S_OK. The sibling is fetched into a
    // separate pointer, so child still holds its node during the call and is replaced only
    // afterwards.
    for (HRESULT hr = root->get_firstChild(&child); hr == S_OK && child;) {
        VARIANT v;
        EXPECT_EQ(S_OK, child->get_nodeValue(&v));
        walk.push_back(Name(child) + ":" + (v.vt == VT_BSTR ? std::string(v.bstrVal) : std::string("null")));
        VariantClear(&v);
        IXMLDOMNodePtr next;
        hr = child->get_nextSibling(&next);
        child = next;
    }
    EXPECT_EQ((std::vector<std::string>{"#comment:in", "b:null", "c:null"}), walk);

    IXMLDOMNodeListPtr children;
    ASSERT_EQ(S_OK, root->get_childNodes(&children));
    LONG n = 0;
    EXPECT_EQ(S_OK, children->get_length(&n));
    // The comment is counted: #comment, b and c make 3.
    EXPECT_EQ(3, n);

    const auto path = TempFile("comments.xml");
    EXPECT_EQ(S_OK, doc_->save(_variant_t(path.string().c_str())));
    IXMLDOMDocumentPtr again = NewDocument();
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(S_OK, again->load(_variant_t(path.string().c_str()), &ok));
    EXPECT_EQ(VARIANT_TRUE, ok);
    EXPECT_EQ(text, Xml(again));
    std::filesystem::remove_all(path.parent_path());
}

// The line breaks and indents between elements produce no nodes, so r has 2 children, while the
// blanks around x stay because they share a text node with it. Text joins " x ", "b", "c", "d" and
// "<e>" to " x bcd<e>"; the comment's own c is left out, or there would be two.
TEST_F(DomTest, WhitespaceOnlyTextIsDroppedAndTextConcatenates)
{
    ASSERT_EQ(S_OK, Load(doc_, "<r>\n  <a> x </a>\n  <b>b<!--c-->c<d>d</d><![CDATA[<e>]]></b>\n</r>"));
    IXMLDOMElementPtr root;
    ASSERT_EQ(S_OK, doc_->get_documentElement(&root));
    IXMLDOMNodeListPtr children;
    ASSERT_EQ(S_OK, root->get_childNodes(&children));
    LONG n = 0;
    children->get_length(&n);
    EXPECT_EQ(2, n);
    EXPECT_EQ(" x bcd<e>", Text(root));
    EXPECT_EQ(" x bcd<e>", Text(doc_));
}

// A blank text is kept when it is the whole content of its element, as in v and w, and dropped
// when it has siblings: the two blanks after <y/> in m are gone, leaving "x". The second half
// reloads the serialised text and expects the same values, so writing must not add or lose blanks
// in such elements.
TEST_F(DomTest, BlanksThatAreAnElementsWholeContentAreKept)
{
    ASSERT_EQ(S_OK, Load(doc_, "<r>\n  <v>   </v>\n  <w> \t </w><e></e><m>x<y/>  </m>\n</r>"));
    IXMLDOMElementPtr root;
    ASSERT_EQ(S_OK, doc_->get_documentElement(&root));
    IXMLDOMNodeListPtr children;
    ASSERT_EQ(S_OK, root->get_childNodes(&children));
    LONG n = 0;
    children->get_length(&n);
    EXPECT_EQ(4, n);
    EXPECT_EQ(std::vector<std::string>({"v=   ", "w= \t ", "e=", "m=x"}), Names(root, "*"));

    IXMLDOMDocumentPtr again = NewDocument();
    ASSERT_EQ(S_OK, Load(again, Xml(doc_)));
    IXMLDOMElementPtr reloaded;
    ASSERT_EQ(S_OK, again->get_documentElement(&reloaded));
    EXPECT_EQ(std::vector<std::string>({"v=   ", "w= \t ", "e=", "m=x"}), Names(reloaded, "*"));
}

// A query name is compared with the name as written, prefix included, and no prefix has to be
// registered first. So "//KYR" finds nothing although t:KYR elements exist.
TEST_F(DomTest, XPathMatchesPrefixedNamesLiterally)
{
    const std::string text = std::string("<t:T xmlns:t=\"") + kNs +
                             "\"><t:KYR t:SA=\"A\"><t:H>1</t:H></t:KYR><t:OH><t:H>2</t:H>"
                             "<t:KYR t:SA=\"B\"><t:H>3</t:H></t:KYR><t:H>4</t:H></t:OH><p>5</p></t:T>";
    ASSERT_EQ(S_OK, Load(doc_, text));
    EXPECT_EQ((std::vector<std::string>{"t:KYR=1", "t:KYR=3"}), Names(doc_, "//t:KYR"));
    IXMLDOMNodePtr oh;
    ASSERT_EQ(S_OK, doc_->selectSingleNode(_bstr_t("//t:OH").GetBSTR(), &oh));
    // The query runs relative to t:OH, and the union comes back in document order, 2, 3, 4,
    // instead of the t:H hits first and t:KYR after them.
    EXPECT_EQ((std::vector<std::string>{"t:H=2", "t:KYR=3", "t:H=4"}), Names(oh, "t:H | t:KYR"));
    EXPECT_EQ((std::vector<std::string>{"t:SA=A", "t:SA=B"}), Names(doc_, "//t:KYR/@t:SA"));
    EXPECT_TRUE(Names(doc_, "//KYR").empty());

    IXMLDOMNodePtr single;
    EXPECT_EQ(S_OK, doc_->selectSingleNode(_bstr_t("//t:KYR[t:H='3']/@t:SA").GetBSTR(), &single));
    ASSERT_TRUE(single);
    EXPECT_EQ("B", Text(single));
    EXPECT_EQ(kNs, Uri(single));
    // single still holds the attribute from the query before, so this also checks that a miss
    // resets the out parameter to null.
    EXPECT_EQ(S_FALSE, doc_->selectSingleNode(_bstr_t("//t:None").GetBSTR(), &single));
    EXPECT_FALSE(single);
    // A malformed query and a query whose result is a number instead of nodes both give E_FAIL,
    // unlike a valid query without a match, which gives S_FALSE.
    EXPECT_EQ(E_FAIL, doc_->selectSingleNode(_bstr_t("//[").GetBSTR(), &single));
    IXMLDOMNodeListPtr list;
    EXPECT_EQ(E_FAIL, doc_->selectNodes(_bstr_t("count(//t:H)").GetBSTR(), &list));

    IXMLDOMNodePtr kyr, plain;
    ASSERT_EQ(S_OK, oh->selectSingleNode(_bstr_t("t:KYR").GetBSTR(), &kyr));
    EXPECT_EQ(kNs, Uri(kyr));
    ASSERT_EQ(S_OK, doc_->selectSingleNode(_bstr_t("//p").GetBSTR(), &plain));
    EXPECT_EQ("", Uri(plain));
    IXMLDOMNodePtr parent;
    ASSERT_EQ(S_OK, kyr->get_parentNode(&parent));
    EXPECT_EQ("t:OH", Name(parent));
}

// Builds a tree from the root down, with an element, an attribute and a text, then checks the
// exact serialised form. Four nodes are created in the namespace (t:T, t:KYR, t:SA and t:H), yet
// the text must hold a single xmlns:t, on the root. Saving and loading again must give the same
// text.
TEST_F(DomTest, CreatedTreeDeclaresItsPrefixOnceAndReloadsToTheSameText)
{
    IXMLDOMNodePtr root = Create(doc_, NODE_ELEMENT, "t:T", kNs);
    IXMLDOMNodePtr appended;
    ASSERT_EQ(S_OK, doc_->appendChild(root, &appended));
    // appendChild returns the very object passed in, not a copy, so a caller may go on using
    // either pointer.
    EXPECT_EQ(root.GetInterfacePtr(), appended.GetInterfacePtr());
    IXMLDOMNodePtr kyr = Create(doc_, NODE_ELEMENT, "t:KYR", kNs);
    ASSERT_EQ(S_OK, root->appendChild(kyr, nullptr));

    IXMLDOMNodePtr sa = Create(doc_, NODE_ATTRIBUTE, "t:SA", kNs);
    ASSERT_EQ(S_OK, sa->put_nodeValue(_variant_t("ModuleObj")));
    IXMLDOMNamedNodeMapPtr attributes;
    ASSERT_EQ(S_OK, kyr->get_attributes(&attributes));
    IXMLDOMNodePtr placed;
    ASSERT_EQ(S_OK, attributes->setNamedItem(sa, &placed));
    // The element had no t:SA yet, so the created node itself becomes its attribute, and sa still
    // reads the value after it is placed.
    EXPECT_EQ(sa.GetInterfacePtr(), placed.GetInterfacePtr());
    IXMLDOMNodePtr h = Create(doc_, NODE_ELEMENT, "t:H", kNs);
    ASSERT_EQ(S_OK, kyr->appendChild(h, nullptr));
    IXMLDOMTextPtr text;
    // Text is passed in raw; the escaping to "&lt;&amp;&gt;" happens when the tree is written and
    // is undone on load, as the last query of the test shows.
    ASSERT_EQ(S_OK, doc_->createTextNode(_bstr_t("-2147483648 <&>").GetBSTR(), &text));
    ASSERT_EQ(S_OK, h->appendChild(text, nullptr));
    IXMLDOMNodePtr plain = Create(doc_, NODE_ELEMENT, "plain", "");
    ASSERT_EQ(S_OK, root->appendChild(plain, nullptr));

    const std::string expected = std::string("<t:T xmlns:t=\"") + kNs +
                                 "\"><t:KYR t:SA=\"ModuleObj\"><t:H>-2147483648 &lt;&amp;&gt;</t:H></t:KYR>"
                                 "<plain/></t:T>\n";
    const std::string written = Xml(doc_);
    EXPECT_EQ(expected, written);
    EXPECT_EQ(kNs, Uri(kyr));
    EXPECT_EQ(kNs, Uri(sa));
    EXPECT_EQ("", Uri(plain));
    EXPECT_EQ("ModuleObj", Text(sa));

    const auto path = TempFile("tree.xml");
    ASSERT_EQ(S_OK, doc_->save(_variant_t(path.string().c_str())));
    IXMLDOMDocumentPtr again = NewDocument();
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, again->load(_variant_t(path.string().c_str()), &ok));
    EXPECT_EQ(written, Xml(again));
    EXPECT_EQ((std::vector<std::string>{"t:H=-2147483648 <&>"}), Names(again, "//t:KYR/t:H"));
    std::filesystem::remove_all(path.parent_path());
}

// t:A and t:B share the declaration on r, which has no namespace itself. d has a namespace but no
// prefix, so it carries its own xmlns and does not affect its parents.
TEST_F(DomTest, RootCreatedBeforeItsChildrenAndDefaultNamespaces)
{
    // The declaration goes on the document element even when the prefix is first
    // used below it, and only once.
    IXMLDOMNodePtr root = Create(doc_, NODE_ELEMENT, "r", "");
    ASSERT_EQ(S_OK, doc_->appendChild(root, nullptr));
    IXMLDOMNodePtr a = Create(doc_, NODE_ELEMENT, "t:A", kNs);
    IXMLDOMNodePtr b = Create(doc_, NODE_ELEMENT, "t:B", kNs);
    IXMLDOMNodePtr d = Create(doc_, NODE_ELEMENT, "d", "urn:d");
    ASSERT_EQ(S_OK, root->appendChild(a, nullptr));
    ASSERT_EQ(S_OK, a->appendChild(b, nullptr));
    ASSERT_EQ(S_OK, b->appendChild(d, nullptr));
    EXPECT_EQ(std::string("<r xmlns:t=\"") + kNs + "\"><t:A><t:B><d xmlns=\"urn:d\"/></t:B></t:A></r>\n", Xml(doc_));
    EXPECT_EQ("urn:d", Uri(d));
    EXPECT_EQ(kNs, Uri(b));
}

// Each name is tried for both an element and an attribute. A valid name has at most one colon with
// a name on both sides, and may not start with a digit or a hyphen; letters outside ASCII are
// accepted as UTF-8. A refused name must also leave the result pointer null.
TEST_F(DomTest, CreateNodeRefusesInvalidNamesAndTypes)
{
    const struct
    {
        const char* name;
        bool valid;
    } names[] = {
        {"t:KYR", true}, {"_a-b.c", true}, {"a1", true},   {"\xc3\xa9t\xc3\xa9", true},
        {"", false},     {"1a", false},    {"a b", false}, {"a:b:c", false},
        {":a", false},   {"a:", false},    {"<a>", false}, {"-a", false},
        {"a\"", false},
    };
    for (const auto& n : names) {
        for (const DOMNodeType type : {NODE_ELEMENT, NODE_ATTRIBUTE}) {
            IXMLDOMNodePtr node;
            const HRESULT hr = doc_->createNode(Int(type), _bstr_t(n.name).GetBSTR(), _bstr_t(kNs).GetBSTR(), &node);
            EXPECT_EQ(n.valid ? S_OK : E_FAIL, hr) << n.name;
            EXPECT_EQ(n.valid, static_cast<bool>(node)) << n.name;
        }
    }
    IXMLDOMNodePtr node;
    // An unsupported or unreadable type gives E_INVALIDARG, in contrast to E_FAIL for a bad name.
    // The type is converted to an integer first, so the string "1" works as NODE_ELEMENT while "x"
    // does not. A null namespace is accepted and means none.
    EXPECT_EQ(E_INVALIDARG, doc_->createNode(Int(NODE_COMMENT), _bstr_t("a").GetBSTR(), nullptr, &node));
    EXPECT_EQ(E_INVALIDARG, doc_->createNode(_variant_t("x"), _bstr_t("a").GetBSTR(), nullptr, &node));
    EXPECT_EQ(S_OK, doc_->createNode(_variant_t("1"), _bstr_t("a").GetBSTR(), nullptr, &node));
}

// Two kinds of refusal are told apart: E_FAIL when the node is of this document but cannot go in
// that place, E_INVALIDARG when the argument is null or belongs to another document.
TEST_F(DomTest, AppendChildRefusesWhatATreeCannotHold)
{
    ASSERT_EQ(S_OK, Load(doc_, "<r><a><b/></a></r>"));
    IXMLDOMNodePtr a, b;
    ASSERT_EQ(S_OK, doc_->selectSingleNode(_bstr_t("//a").GetBSTR(), &a));
    ASSERT_EQ(S_OK, doc_->selectSingleNode(_bstr_t("//b").GetBSTR(), &b));
    IXMLDOMNodePtr out;
    // a contains b, so putting a below b would close a cycle and cut both off from the root.
    EXPECT_EQ(E_FAIL, b->appendChild(a, &out));
    EXPECT_FALSE(out);
    // The document already has its root element r, and a second one would make it no longer well
    // formed. The text node below is refused at this level for the same reason.
    EXPECT_EQ(E_FAIL, doc_->appendChild(Create(doc_, NODE_ELEMENT, "second", ""), &out));
    IXMLDOMTextPtr text;
    ASSERT_EQ(S_OK, doc_->createTextNode(_bstr_t("t").GetBSTR(), &text));
    EXPECT_EQ(E_FAIL, doc_->appendChild(text, &out));
    EXPECT_EQ(E_FAIL, text->appendChild(Create(doc_, NODE_ELEMENT, "x", ""), &out));
    IXMLDOMNodePtr attr = Create(doc_, NODE_ATTRIBUTE, "x", "");
    EXPECT_EQ(E_FAIL, a->appendChild(attr, &out));
    IXMLDOMDocumentPtr other = NewDocument();
    EXPECT_EQ(E_INVALIDARG, a->appendChild(Create(other, NODE_ELEMENT, "o", ""), &out));
    EXPECT_EQ(E_INVALIDARG, a->appendChild(nullptr, &out));
    // A move within the tree keeps the node object.
    IXMLDOMElementPtr root;
    ASSERT_EQ(S_OK, doc_->get_documentElement(&root));
    EXPECT_EQ(S_OK, root->appendChild(b, &out));
    EXPECT_EQ(b.GetInterfacePtr(), out.GetInterfacePtr());
    // b has left a and is now the last child of r. The exact text also proves that the refused
    // calls above changed nothing in the tree.
    EXPECT_EQ("<r><a/><b/></r>\n", Xml(doc_));
}

// Covers lookup by index and by name, the S_FALSE results outside the range, and both ways
// setNamedItem works: replacing a value and adding an attribute. The map works on the element
// itself, so changes made through it or its items appear in the element's text.
TEST_F(DomTest, AttributeMapReadsAndReplaces)
{
    ASSERT_EQ(S_OK, Load(doc_, "<r a=\"1\" b=\"x&amp;&quot;\"/>"));
    IXMLDOMElementPtr root;
    ASSERT_EQ(S_OK, doc_->get_documentElement(&root));
    IXMLDOMNamedNodeMapPtr map;
    ASSERT_EQ(S_OK, root->get_attributes(&map));
    LONG n = 0;
    EXPECT_EQ(S_OK, map->get_length(&n));
    EXPECT_EQ(2, n);
    IXMLDOMNodePtr item;
    ASSERT_EQ(S_OK, map->get_item(1, &item));
    EXPECT_EQ("b", Name(item));
    EXPECT_EQ("x&\"", Text(item));
    // The value is read unescaped through get_text but escaped again in the attribute's XML.
    EXPECT_EQ("b=\"x&amp;&quot;\"", Xml(item));
    DOMNodeType type = NODE_INVALID;
    item->get_nodeType(&type);
    EXPECT_EQ(NODE_ATTRIBUTE, type);
    IXMLDOMNodePtr parent;
    // An attribute is not a child of its element, so it reports no parent.
    EXPECT_EQ(S_FALSE, item->get_parentNode(&parent));
    EXPECT_EQ(S_FALSE, map->get_item(2, &item));
    EXPECT_EQ(S_FALSE, map->get_item(-1, &item));
    EXPECT_EQ(S_FALSE, map->getNamedItem(_bstr_t("c").GetBSTR(), &item));
    ASSERT_EQ(S_OK, map->getNamedItem(_bstr_t("a").GetBSTR(), &item));
    // Numbers are converted to text when set: -7 is stored as "-7", and the double 0.1 below as
    // "0.1", without extra digits.
    EXPECT_EQ(S_OK, item->put_nodeValue(Int(-7)));

    // A new attribute of an existing name sets that attribute's value.
    IXMLDOMNodePtr b = Create(doc_, NODE_ATTRIBUTE, "b", "");
    VARIANT real;
    VariantInit(&real);
    real.vt = VT_R8;
    real.dblVal = 0.1;
    ASSERT_EQ(S_OK, b->put_nodeValue(real));
    ASSERT_EQ(S_OK, map->setNamedItem(b, nullptr));
    // After the first call, b stands for the element's own attribute, so setting it again must
    // succeed without adding a second one.
    EXPECT_EQ(S_OK, map->setNamedItem(b, nullptr));
    EXPECT_EQ("<r a=\"-7\" b=\"0.1\"/>", Xml(root));
    IXMLDOMNodePtr c = Create(doc_, NODE_ATTRIBUTE, "c", "");
    ASSERT_EQ(S_OK, c->put_nodeValue(_variant_t("3")));
    ASSERT_EQ(S_OK, map->setNamedItem(c, nullptr));
    EXPECT_EQ("<r a=\"-7\" b=\"0.1\" c=\"3\"/>", Xml(root));
    // The map was fetched before c was added, yet it reports 3, so it reads the element's current
    // attributes and is no snapshot.
    map->get_length(&n);
    EXPECT_EQ(3, n);

    // An attribute in place elsewhere does not move; elements have no node value.
    IXMLDOMNodePtr inner = Create(doc_, NODE_ELEMENT, "i", "");
    ASSERT_EQ(S_OK, root->appendChild(inner, nullptr));
    IXMLDOMNamedNodeMapPtr innerMap;
    ASSERT_EQ(S_OK, inner->get_attributes(&innerMap));
    EXPECT_EQ(E_FAIL, innerMap->setNamedItem(c, nullptr));
    EXPECT_EQ(E_INVALIDARG, innerMap->setNamedItem(inner, nullptr));
    EXPECT_EQ(E_FAIL, root->put_nodeValue(_variant_t("x")));
    VARIANT v;
    EXPECT_EQ(S_OK, root->get_nodeValue(&v));
    EXPECT_EQ(VT_NULL, v.vt);
    IXMLDOMNodePtr textNode;
    ASSERT_EQ(S_OK, doc_->createTextNode(_bstr_t("t").GetBSTR(), &textNode));
    IXMLDOMNamedNodeMapPtr none;
    EXPECT_EQ(S_FALSE, textNode->get_attributes(&none));
    EXPECT_FALSE(none);
}

// A loose node can be given children while it is outside the tree, and queries relative to it
// work. Nothing of it may be visible from the document: queries, the serialised text and the child
// list show r alone. Seen from the loose node there is no parent or sibling either, and the XPath
// step ".." finds nothing, so callers never meet whatever holds such nodes internally.
TEST_F(DomTest, CreatedNodesStayOutOfTheTreeUntilAppended)
{
    ASSERT_EQ(S_OK, Load(doc_, "<r/>"));
    IXMLDOMNodePtr loose = Create(doc_, NODE_ELEMENT, "loose", "");
    IXMLDOMNodePtr inner = Create(doc_, NODE_ELEMENT, "inner", "");
    ASSERT_EQ(S_OK, loose->appendChild(inner, nullptr));
    EXPECT_EQ((std::vector<std::string>{"r="}), Names(doc_, "//*"));
    EXPECT_EQ("<r/>\n", Xml(doc_));
    IXMLDOMNodePtr first, parent, sibling;
    ASSERT_EQ(S_OK, doc_->get_firstChild(&first));
    EXPECT_EQ("r", Name(first));
    EXPECT_EQ(S_FALSE, loose->get_parentNode(&parent));
    EXPECT_EQ(S_FALSE, loose->get_nextSibling(&sibling));
    EXPECT_EQ(S_OK, inner->get_parentNode(&parent));
    EXPECT_EQ("loose", Name(parent));
    EXPECT_EQ((std::vector<std::string>{"inner="}), Names(loose, "*"));
    EXPECT_TRUE(Names(loose, "..").empty());
    IXMLDOMNodeListPtr children;
    ASSERT_EQ(S_OK, doc_->get_childNodes(&children));
    LONG n = 0;
    children->get_length(&n);
    EXPECT_EQ(1, n);
}

// The block ends with the last direct pointer to the document released, after which the node and
// the list must still work. From the node one can climb through r back to the document itself.
TEST_F(DomTest, NodesKeepTheirDocumentAlive)
{
    IXMLDOMNodePtr node;
    IXMLDOMNodeListPtr list;
    {
        IXMLDOMDocumentPtr doc = NewDocument();
        ASSERT_EQ(S_OK, Load(doc, "<r><a>1</a><a>2</a></r>"));
        ASSERT_EQ(S_OK, doc->selectSingleNode(_bstr_t("//a").GetBSTR(), &node));
        ASSERT_EQ(S_OK, doc->selectNodes(_bstr_t("//a").GetBSTR(), &list));
    }
    EXPECT_EQ("<a>1</a>", Xml(node));
    IXMLDOMNodePtr root, top;
    ASSERT_EQ(S_OK, node->get_parentNode(&root));
    ASSERT_EQ(S_OK, root->get_parentNode(&top));
    // Constructing the pointer from a node pointer queries for the document interface, which
    // succeeds because the parent of the root element is the document.
    IXMLDOMDocumentPtr doc(top);
    ASSERT_TRUE(doc);
    EXPECT_EQ("<r><a>1</a><a>2</a></r>\n", Xml(doc));
    IXMLDOMNodePtr second;
    ASSERT_EQ(S_OK, list->get_item(1, &second));
    EXPECT_EQ("2", Text(second));
}

// Loading again replaces the tree, but a node still held from the old one keeps its subtree
// readable. It is cut off from the document: it has no parent and cannot be appended, even though
// it came from the same document object.
TEST_F(DomTest, NodesOfAReplacedTreeStayReadable)
{
    ASSERT_EQ(S_OK, Load(doc_, "<old><a>1</a></old>"));
    IXMLDOMElementPtr oldRoot;
    ASSERT_EQ(S_OK, doc_->get_documentElement(&oldRoot));
    ASSERT_EQ(S_OK, Load(doc_, "<new/>"));
    EXPECT_EQ("<old><a>1</a></old>", Xml(oldRoot));
    IXMLDOMNodePtr parent;
    EXPECT_EQ(S_FALSE, oldRoot->get_parentNode(&parent));
    EXPECT_EQ(E_INVALIDARG, doc_->appendChild(oldRoot, nullptr));
    EXPECT_EQ("<new/>\n", Xml(doc_));
}

// File errors surface in two ways: save returns the failure as its HRESULT, while load returns
// S_FALSE and puts the code in the parse error.
TEST_F(DomTest, SaveAndLoadReportFileFailures)
{
    ASSERT_EQ(S_OK, Load(doc_, "<r/>"));
    // TempFile is called for its side effect here: the directory has to exist, so that the
    // failures below come from the missing parts alone.
    const auto dir = TempFile("x").parent_path();
    // The parent directory "missing" does not exist, which gives code 3; a missing file in an
    // existing directory gives code 2 in the load below.
    EXPECT_EQ(HRESULT_FROM_WIN32(3), doc_->save(_variant_t((dir / "missing" / "f.xml").string().c_str())));
    // The target is a directory. The test asks for some failure and leaves the exact code open.
    EXPECT_TRUE(FAILED(doc_->save(_variant_t(dir.string().c_str()))));
    EXPECT_EQ(E_INVALIDARG, doc_->save(Int(1)));
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(S_FALSE, doc_->load(_variant_t((dir / "none.xml").string().c_str()), &ok));
    EXPECT_EQ(VARIANT_FALSE, ok);
    IXMLDOMParseErrorPtr error;
    ASSERT_EQ(S_OK, doc_->get_parseError(&error));
    LONG code = 0;
    error->get_errorCode(&code);
    EXPECT_EQ(HRESULT_FROM_WIN32(2), code);
    // The failed load also emptied the document, so the <r/> loaded at the start is gone.
    EXPECT_EQ("", Xml(doc_));
    std::filesystem::remove_all(dir);
}

// Nests 50000 elements around a single "x" and parses, reads, serialises and queries the result.
// Code that recursed once per level would need 50000 nested frames for any of these steps, so new
// tree walks should loop instead.
TEST_F(DomTest, DeepNestingNeedsNoDeepStack)
{
    constexpr int kDepth = 50000;
    std::string text;
    for (int i = 0; i < kDepth; ++i) {
        text += "<e>";
    }
    text += "x";
    for (int i = 0; i < kDepth; ++i) {
        text += "</e>";
    }
    ASSERT_EQ(S_OK, Load(doc_, text));
    EXPECT_EQ("x", Text(doc_));
    EXPECT_EQ(text + "\n", Xml(doc_));
    IXMLDOMNodeListPtr list;
    // Selects elements without an e child. Only the innermost one qualifies, so the count is 1
    // although 50000 elements are tested.
    ASSERT_EQ(S_OK, doc_->selectNodes(_bstr_t("//e[not(e)]").GetBSTR(), &list));
    LONG n = 0;
    list->get_length(&n);
    EXPECT_EQ(1, n);
}

} // namespace
