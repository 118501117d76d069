// Arbitrary bytes as an XML document, through the DOM's loadXML and load (of a file
// holding the same bytes): both give the same outcome, a refusal leaves an empty
// document and a parse error of one line, and an accepted document can be walked
// node by node and serialised, and its text reads back to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

#include <com.h>
#include <msxml.h>

namespace
{

// Aborts instead of returning an error, so the fuzzer records the input that broke the rule. It is
// a plain function, not assert, so the checks also run in builds that define NDEBUG.
void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_xml_document: %s\n", what);
        std::abort();
    }
}

// Takes over b and frees it, so the caller must not read that pointer again. The length comes from
// SysStringLen, which keeps NUL characters inside the string; a null BSTR has length 0 and gives
// an empty string.
std::string Take(BSTR b)
{
    std::string s(b != nullptr ? b : "", SysStringLen(b));
    SysFreeString(b);
    return s;
}

// What one load left behind, in a form that two loads can be compared by. After a refusal xml
// stays empty, because Read returns before it serialises.
struct Outcome
{
    HRESULT hr = E_FAIL;
    LONG code = 0;
    LONG line = 0;
    LONG linepos = 0;
    std::string reason;
    std::string srcText;
    std::string xml;

    // Compares member by member, so two refusals must agree on position, reason and source line as
    // well as on the code.
    bool operator==(const Outcome&) const = default;
};

// S_FALSE passes because the DOM answers it for something that is absent, such as the attributes
// of a text node. Other codes, successes included, fail.
void CheckCall(HRESULT hr, const char* what)
{
    Check(hr == S_OK || hr == S_FALSE, what);
}

// Every node below node, by child lists and sibling links alike; the count of nodes.
size_t Walk(IXMLDOMNode* node, int depth)
{
    BSTR b = nullptr;
    CheckCall(node->get_nodeName(&b), "get_nodeName failed");
    Take(b);
    CheckCall(node->get_namespaceURI(&b), "get_namespaceURI failed");
    Take(b);
    VARIANT value;
    VariantInit(&value);
    CheckCall(node->get_nodeValue(&value), "get_nodeValue failed");
    VariantClear(&value);
    DOMNodeType type = NODE_INVALID;
    CheckCall(node->get_nodeType(&type), "get_nodeType failed");
    // The text of an element or document gathers that of its whole subtree, so asking at each
    // level would read deep content again and again. Leaf text is still read here.
    if (type != NODE_DOCUMENT && type != NODE_ELEMENT) {
        CheckCall(node->get_text(&b), "get_text failed");
        Take(b);
    }
    IXMLDOMNamedNodeMapPtr attributes;
    CheckCall(node->get_attributes(&attributes), "get_attributes failed");
    size_t count = 1;
    if (attributes) {
        LONG n = 0;
        CheckCall(attributes->get_length(&n), "attribute count failed");
        for (LONG i = 0; i < n; ++i) {
            IXMLDOMNodePtr attribute;
            Check(attributes->get_item(i, &attribute) == S_OK && attribute, "an attribute inside the count is absent");
            count += Walk(attribute, depth + 1);
        }
        // Index n is one past the last attribute, where the map has to answer S_FALSE and leave
        // the pointer null.
        IXMLDOMNodePtr past;
        Check(attributes->get_item(n, &past) == S_FALSE && !past, "an attribute past the count");
    }
    IXMLDOMNodeListPtr children;
    CheckCall(node->get_childNodes(&children), "get_childNodes failed");
    LONG n = 0;
    if (children) {
        CheckCall(children->get_length(&n), "child count failed");
    }
    IXMLDOMNodePtr child;
    // Two cursors run side by side: item comes by index, child by sibling links. With n = 2 the
    // chain must give two nodes and then null; a shorter chain fails inside the loop, a longer one
    // after it.
    CheckCall(node->get_firstChild(&child), "get_firstChild failed");
    for (LONG i = 0; i < n; ++i) {
        Check(static_cast<bool>(child), "fewer siblings than children");
        IXMLDOMNodePtr item;
        Check(children->get_item(i, &item) == S_OK && item, "a child inside the count is absent");
        count += Walk(item, depth + 1);
        IXMLDOMNodePtr next;
        CheckCall(child->get_nextSibling(&next), "get_nextSibling failed");
        child = next;
    }
    Check(!child, "more siblings than children");
    return count;
}

// Checks one load and collects its outcome. hr and ok must come from the same load of doc, made
// just before, since the parse error object describes the latest one.
Outcome Read(IXMLDOMDocument* doc, HRESULT hr, VARIANT_BOOL ok)
{
    Outcome out;
    out.hr = hr;
    Check(hr == S_OK || hr == S_FALSE, "a load that neither succeeds nor refuses");
    Check((hr == S_OK) == (ok == VARIANT_TRUE), "the load's flag disagrees with its result");
    IXMLDOMParseErrorPtr error;
    Check(doc->get_parseError(&error) == S_OK && error, "no parse error object");
    error->get_errorCode(&out.code);
    error->get_line(&out.line);
    error->get_linepos(&out.linepos);
    BSTR b = nullptr;
    error->get_reason(&b);
    out.reason = Take(b);
    error->get_srcText(&b);
    out.srcText = Take(b);
    IXMLDOMElementPtr root;
    const HRESULT rootHr = doc->get_documentElement(&root);
    // A refusal must carry a code, a reason, a position counted from 1 and no root element. It is
    // still an ordinary outcome, returned for comparison.
    if (hr == S_FALSE) {
        Check(out.code != 0 && !out.reason.empty(), "a refusal without its error");
        Check(out.line >= 1 && out.linepos >= 1, "a refusal without its position");
        Check(out.srcText.find('\n') == std::string::npos, "a source line holding a line feed");
        Check(rootHr == S_FALSE && !root, "a refused document keeps an element");
        return out;
    }
    Check(out.code == 0, "a load with an error code");
    Check(rootHr == S_OK && root, "a loaded document without its element");
    Walk(doc, 0);
    Check(doc->get_xml(&b) == S_OK, "get_xml failed");
    out.xml = Take(b);
    return out;
}

struct TempFile
{
    TempFile()
    {
        // mkdtemp replaces the X characters in the buffer itself, so tmpl holds the real directory
        // name only after the call.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qel-xml.XXXXXX").string();
        Check(::mkdtemp(tmpl.data()) != nullptr, "no directory for the file");
        directory = tmpl;
        path = directory + "/document.xml";
    }
    ~TempFile()
    {
        // The overload with an error code reports failure without throwing, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(directory, ec);
    }
    std::string directory;
    std::string path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One directory serves every input of the process and goes at exit; each run overwrites the
    // same file.
    static TempFile file;
    static const bool registered = (Msxml::RegisterClasses(), true);
    (void)registered;
    const std::string text(reinterpret_cast<const char*>(data), size);

    IXMLDOMDocumentPtr doc;
    Check(doc.CreateInstance("MSXML2.DOMDocument") == S_OK, "no document");
    VARIANT_BOOL ok = VARIANT_FALSE;
    BSTR xml = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    HRESULT hr = doc->loadXML(xml, &ok);
    const Outcome fromText = Read(doc, hr, ok);
    SysFreeString(xml);

    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before load opens it. Binary mode keeps line ends unchanged.
    std::ofstream(file.path, std::ios::binary | std::ios::trunc) << text;
    IXMLDOMDocumentPtr loaded;
    Check(loaded.CreateInstance("MSXML2.DOMDocument") == S_OK, "no document");
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BSTR;
    source.bstrVal = SysAllocString(file.path.c_str());
    ok = VARIANT_FALSE;
    hr = loaded->load(source, &ok);
    const Outcome fromFile = Read(loaded, hr, ok);
    VariantClear(&source);
    Check(fromFile == fromText, "load and loadXML disagree");

    // The first serialisation may differ from the input, for instance in its quoting, so the test
    // is that a second one equals the first.
    if (fromText.hr == S_OK) {
        IXMLDOMDocumentPtr again;
        Check(again.CreateInstance("MSXML2.DOMDocument") == S_OK, "no document");
        xml = SysAllocStringLen(fromText.xml.data(), static_cast<UINT>(fromText.xml.size()));
        hr = again->loadXML(xml, &ok);
        const Outcome reread = Read(again, hr, ok);
        SysFreeString(xml);
        Check(reread.hr == S_OK, "the serialised text is refused");
        Check(reread.xml == fromText.xml, "the serialised text reads back to another text");
    }
    return 0;
}
