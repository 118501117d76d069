// The XML DOM over pugixml. pugixml keeps no free-standing nodes, so created nodes
// wait under a hidden element of their own document until they are appended; walks,
// XPath results and serialisation skip it. No element, text or comment is freed before
// its document, so node objects that hold the document's state keep valid handles.
#include <msxml.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Parse failures in the XML parser's own range of negative codes.
constexpr LONG kNoRootElement = static_cast<LONG>(0xC00CE5A2u);
// Syntax failures carry pugixml's parse status in the low bits: status 5 gives 0xC00CE505, so
// callers can tell them apart.
constexpr LONG kSyntaxError = static_cast<LONG>(0xC00CE500u);
constexpr LONG kDtdProhibited = static_cast<LONG>(0xC00CE5A0u);
constexpr LONG kTopLevelError = static_cast<LONG>(0xC00CE5A1u);

// Win32 error numbers; HRESULT_FROM_WIN32 turns them into the codes callers see, for example 2
// into 0x80070002.
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorPathNotFound = 3;
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorWriteFault = 29;
constexpr DWORD kErrorDiskFull = 112;

// A fragment parse keeps text outside the document element, which is then refused.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_comments | pugi::parse_declaration |
                                 pugi::parse_pi | pugi::parse_doctype | pugi::parse_fragment;

// The content of a document between two loads. Document swaps in a new state when a load ends,
// even in a parse failure, while nodes, lists and maps made earlier share ownership of the old
// one, so their pugixml handles stay valid. Two objects belong to the same content exactly when
// their state pointers are equal, which is what AppendChild and SetNamedItem test.
struct DomState {
    pugi::xml_document doc;
    // Where created nodes wait until appended.
    pugi::xml_node parking;
    // Namespaces of the prefixed names made by createNode.
    std::map<std::string, std::string> prefixes;

    // Puts the hidden element first among the document's children, a place that FirstChild relies
    // on. False means that pugixml had no memory for the element or its name.
    bool Park()
    {
        parking = doc.prepend_child(pugi::node_element);
        return parking && parking.set_name("qel.parking");
    }

    pugi::xml_node DocumentElement() const
    {
        // The parking element is an element child of the document too, so it must be passed over
        // by handle; without that test an empty document would seem to have a root.
        for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element && c != parking) {
                return c;
            }
        }
        return {};
    }
};

std::shared_ptr<DomState> NewState()
{
    auto state = std::make_shared<DomState>();
    if (!state->Park()) {
        throw std::bad_alloc();
    }
    return state;
}

// A node, or an attribute with the element that holds it.
struct NodeRef {
    // For an attribute, node is the element that holds it, which a pugixml attribute cannot tell
    // by itself; for other nodes attr is empty. A created attribute that is not yet placed has the
    // parking element here.
    pugi::xml_node node;
    pugi::xml_attribute attr;
};

// A zero code means that no failure has happened. line and linepos count from 1 once a place is
// known and stay 0 when the failure has none, as for a file that cannot be opened.
struct ParseInfo {
    LONG code = 0;
    std::string reason;
    LONG line = 0;
    LONG linepos = 0;
    std::string srcText;
};

// The boundary between C++ and the COM interface: exceptions must not leave an interface method,
// so they become HRESULTs here. Besides allocation failures this catches what pugixml throws for a
// malformed XPath query, which becomes E_FAIL.
template <class F>
HRESULT Guard(F&& f) noexcept
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT NewBstr(std::string_view text, BSTR* out)
{
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

const char* Chars(BSTR b)
{
    return b != nullptr ? b : "";
}

// Bytes from 0x80 up are accepted, so UTF-8 letters pass without being decoded.
bool NameStart(unsigned char c)
{
    return c >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool NameChar(unsigned char c)
{
    return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsNcName(std::string_view s)
{
    if (s.empty() || !NameStart(static_cast<unsigned char>(s.front()))) {
        return false;
    }
    for (const char c : s) {
        if (!NameChar(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// A name with at most one prefix.
bool IsQName(std::string_view s)
{
    // A second colon lands in the local part, where IsNcName refuses it, so a:b passes while
    // a:b:c, :b and a: fail.
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) {
        return IsNcName(s);
    }
    return IsNcName(s.substr(0, colon)) && IsNcName(s.substr(colon + 1));
}

std::string_view PrefixOf(std::string_view name)
{
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

// Replaces the ampersand, the less-than sign and the double quote, so a"b&c comes out as
// a&quot;b&amp;c. Xml needs it because pugixml prints whole nodes but not single attributes.
std::string EscapedAttribute(std::string_view value)
{
    std::string out;
    for (const char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Declares the namespaces of created prefixed names on the document element, after
// the declarations it already carries.
void DeclarePrefixes(DomState& state)
{
    // Without a root there is nowhere to declare; the prefixes stay in the state, and the call
    // made when the root is appended declares them.
    pugi::xml_node root = state.DocumentElement();
    if (!root) {
        return;
    }
    for (const auto& [prefix, uri] : state.prefixes) {
        const std::string name = "xmlns:" + prefix;
        if (root.attribute(name.c_str())) {
            continue;
        }
        // Finds the end of the leading run of namespace declarations, anew for each prefix, so new
        // ones line up behind it in prefix order. A root with xmlns and id that lacks a and b ends
        // as xmlns, xmlns:a, xmlns:b, id. If the first attribute is no declaration, the new one
        // goes to the front.
        pugi::xml_attribute last;
        for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
            const std::string_view n = a.name();
            if (n != "xmlns" && n.substr(0, 6) != "xmlns:") {
                break;
            }
            last = a;
        }
        pugi::xml_attribute decl = last ? root.insert_attribute_after(name.c_str(), last)
                                        : root.prepend_attribute(name.c_str());
        if (!decl || !decl.set_value(uri.c_str())) {
            throw std::bad_alloc();
        }
    }
}

class Document;

// Holds a document object alive.
class DocRef
{
public:
    // Defined after Document, because taking and dropping the reference needs the complete class.
    explicit DocRef(Document* d);
    DocRef(const DocRef&) = delete;
    DocRef& operator=(const DocRef&) = delete;
    ~DocRef();
    Document* get() const { return d_; }

private:
    Document* d_;
};

IXMLDOMNode* MakeNode(Document* owner, const std::shared_ptr<DomState>& state, const NodeRef& ref);

// What every node object does, the document included.
class NodeCore
{
public:
    // owner is kept as a plain pointer, since a Document is its own owner and a counted reference
    // to itself would never let it go. Node adds a DocRef for its own needs.
    NodeCore(Document* owner, std::shared_ptr<DomState> state, NodeRef ref)
        : owner_(owner), state_(std::move(state)), ref_(ref)
    {
    }
    virtual ~NodeCore() = default;

    bool IsAttribute() const { return static_cast<bool>(ref_.attr); }
    bool IsParked() const
    {
        // Climbs to the root, so it covers the parking element, what was created below it and
        // unplaced attributes, whose node is the parking element.
        for (pugi::xml_node n = ref_.node; n; n = n.parent()) {
            if (n == state_->parking) {
                return true;
            }
        }
        return false;
    }

    HRESULT Name(BSTR* out) const
    {
        if (IsAttribute()) {
            return NewBstr(ref_.attr.name(), out);
        }
        switch (ref_.node.type()) {
        case pugi::node_element:
        case pugi::node_pi:
            return NewBstr(ref_.node.name(), out);
        case pugi::node_pcdata:
            return NewBstr("#text", out);
        case pugi::node_cdata:
            return NewBstr("#cdata-section", out);
        case pugi::node_comment:
            return NewBstr("#comment", out);
        case pugi::node_document:
            return NewBstr("#document", out);
        case pugi::node_declaration:
            return NewBstr("xml", out);
        default:
            return NewBstr("", out);
        }
    }

    DOMNodeType Type() const
    {
        if (IsAttribute()) {
            return NODE_ATTRIBUTE;
        }
        switch (ref_.node.type()) {
        case pugi::node_element:
            return NODE_ELEMENT;
        case pugi::node_pcdata:
            return NODE_TEXT;
        case pugi::node_cdata:
            return NODE_CDATA_SECTION;
        case pugi::node_comment:
            return NODE_COMMENT;
        // The XML declaration has a kind of its own in pugixml but counts as a processing
        // instruction in the DOM, so both answer the same type.
        case pugi::node_pi:
        case pugi::node_declaration:
            return NODE_PROCESSING_INSTRUCTION;
        case pugi::node_document:
            return NODE_DOCUMENT;
        case pugi::node_doctype:
            return NODE_DOCUMENT_TYPE;
        default:
            return NODE_INVALID;
        }
    }

    // The value of a node that has one.
    bool ValueText(std::string& out) const
    {
        if (IsAttribute()) {
            out = ref_.attr.value();
            return true;
        }
        switch (ref_.node.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
        case pugi::node_comment:
        case pugi::node_pi:
            out = ref_.node.value();
            return true;
        // pugixml keeps the declaration's parts as attributes, so its value is put together again,
        // such as version="1.0" encoding="UTF-8".
        case pugi::node_declaration:
            out.clear();
            for (pugi::xml_attribute a = ref_.node.first_attribute(); a; a = a.next_attribute()) {
                if (!out.empty()) {
                    out += ' ';
                }
                out += a.name();
                out += "=\"";
                out += a.value();
                out += '"';
            }
            return true;
        default:
            return false;
        }
    }

    HRESULT Value(VARIANT* out) const
    {
        VariantInit(out);
        std::string text;
        if (!ValueText(text)) {
            out->vt = VT_NULL;
            return S_OK;
        }
        BSTR b = nullptr;
        const HRESULT hr = NewBstr(text, &b);
        if (SUCCEEDED(hr)) {
            out->vt = VT_BSTR;
            out->bstrVal = b;
        }
        return hr;
    }

    HRESULT PutValue(const VARIANT& value)
    {
        // A declaration can be read through ValueText but not set, since its value is assembled
        // from attributes.
        const bool settable = IsAttribute() || ref_.node.type() == pugi::node_pcdata ||
                              ref_.node.type() == pugi::node_cdata || ref_.node.type() == pugi::node_comment ||
                              ref_.node.type() == pugi::node_pi;
        if (!settable) {
            return E_FAIL;
        }
        VARIANT text;
        VariantInit(&text);
        const VARIANT* src = &value;
        // A value of another type is converted into a temporary string. That string must live
        // until set_value has copied it, so VariantClear comes after the assignment; for a BSTR
        // argument the temporary is still empty and the caller's string is left alone.
        if (value.vt != VT_BSTR) {
            const HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
            if (FAILED(hr)) {
                return hr;
            }
            src = &text;
        }
        const bool ok = IsAttribute() ? ref_.attr.set_value(Chars(src->bstrVal))
                                      : ref_.node.set_value(Chars(src->bstrVal));
        VariantClear(&text);
        return ok ? S_OK : E_OUTOFMEMORY;
    }

    // Hands out a node object with a reference for the caller. S_FALSE with null comes up when the
    // node is the document of content that has since been replaced, because no object stands for
    // that any more.
    HRESULT Give(const NodeRef& ref, IXMLDOMNode** out) const
    {
        *out = MakeNode(owner_, state_, ref);
        return *out != nullptr ? S_OK : S_FALSE;
    }

    HRESULT Parent(IXMLDOMNode** out) const
    {
        // In the DOM an attribute has no parent, though ref_ knows its element. A node waiting
        // under the parking element also answers none, so the hidden element does not get out.
        if (IsAttribute()) {
            return S_FALSE;
        }
        const pugi::xml_node p = ref_.node.parent();
        if (!p || p == state_->parking) {
            return S_FALSE;
        }
        return Give({p, {}}, out);
    }

    std::vector<NodeRef> Children() const
    {
        std::vector<NodeRef> out;
        if (!IsAttribute()) {
            // Copies the handles, so a list made from them does not change with later appends.
            for (pugi::xml_node c = ref_.node.first_child(); c; c = c.next_sibling()) {
                if (c != state_->parking) {
                    out.push_back({c, {}});
                }
            }
        }
        return out;
    }

    HRESULT FirstChild(IXMLDOMNode** out) const
    {
        if (IsAttribute()) {
            return S_FALSE;
        }
        pugi::xml_node c = ref_.node.first_child();
        // Park puts the hidden element first, so one step past it reaches the first real child of
        // the document.
        if (c == state_->parking) {
            c = c.next_sibling();
        }
        return c ? Give({c, {}}, out) : S_FALSE;
    }

    HRESULT NextSibling(IXMLDOMNode** out) const
    {
        // Created nodes lie side by side under the parking element but are unrelated to each
        // other, so they answer no sibling.
        if (IsAttribute() || ref_.node.parent() == state_->parking) {
            return S_FALSE;
        }
        pugi::xml_node s = ref_.node.next_sibling();
        if (s == state_->parking) {
            s = s.next_sibling();
        }
        return s ? Give({s, {}}, out) : S_FALSE;
    }

    HRESULT Attributes(IXMLDOMNamedNodeMap** out) const;
    HRESULT AppendChild(IXMLDOMNode* newChild, IXMLDOMNode** out);

    std::string Text() const
    {
        std::string out;
        // Only elements and documents gather text from below; other kinds answer their own value,
        // or an empty string when they have none.
        if (IsAttribute() || (ref_.node.type() != pugi::node_element && ref_.node.type() != pugi::node_document)) {
            ValueText(out);
            return out;
        }
        // Iterative: documents may nest deeper than the stack.
        const pugi::xml_node root = ref_.node;
        pugi::xml_node cur = root.first_child();
        // Walks the subtree in document order with one cursor: down to a first child if there is
        // one, else on to the next sibling, climbing while there is none. Reaching root again ends
        // it, so nothing beside the starting node is visited. Comments and processing instructions
        // add nothing: text a, a comment and text b give ab.
        while (cur) {
            const bool skip = cur == state_->parking;
            if (!skip && (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata)) {
                out += cur.value();
            }
            if (!skip && cur.first_child()) {
                cur = cur.first_child();
                continue;
            }
            while (cur != root && !cur.next_sibling()) {
                cur = cur.parent();
            }
            if (cur == root) {
                break;
            }
            cur = cur.next_sibling();
        }
        return out;
    }

    std::string Xml() const
    {
        if (IsAttribute()) {
            return std::string(ref_.attr.name()) + "=\"" + EscapedAttribute(ref_.attr.value()) + "\"";
        }
        StringWriter writer;
        if (ref_.node.type() == pugi::node_document) {
            // Each top-level node goes on a line of its own. The children are printed one by one
            // because printing the document as a whole would include the parking element.
            for (pugi::xml_node c = ref_.node.first_child(); c; c = c.next_sibling()) {
                if (c != state_->parking) {
                    c.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
                    writer.text += '\n';
                }
            }
        } else {
            ref_.node.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
        }
        return std::move(writer.text);
    }

    std::vector<NodeRef> Select(BSTR query) const
    {
        // The query must yield a node set: pugixml throws for one that does not compile or that
        // gives a number, string or boolean, and Guard turns that into E_FAIL.
        const pugi::xpath_query q(Chars(query));
        const pugi::xpath_node context = IsAttribute() ? pugi::xpath_node(ref_.attr, ref_.node)
                                                       : pugi::xpath_node(ref_.node);
        pugi::xpath_node_set set = q.evaluate_node_set(context);
        // An evaluated set need not be in document order; sorting fixes the order of a NodeList
        // and makes the one node that SelectSingleNode takes the first in the document.
        set.sort();
        // Hits under the parking element are dropped for a node in the document, but a query that
        // starts from a created node must be able to find that node's own children.
        const bool parked = IsParked();
        std::vector<NodeRef> out;
        for (const pugi::xpath_node& x : set) {
            const NodeRef r = x.attribute() ? NodeRef{x.parent(), x.attribute()} : NodeRef{x.node(), {}};
            if (r.node == state_->parking) {
                continue;
            }
            if (!parked && NodeCore(owner_, state_, r).IsParked()) {
                continue;
            }
            out.push_back(r);
        }
        return out;
    }

    HRESULT SelectNodes(BSTR query, IXMLDOMNodeList** out) const;

    HRESULT SelectSingleNode(BSTR query, IXMLDOMNode** out) const
    {
        const std::vector<NodeRef> found = Select(query);
        return found.empty() ? S_FALSE : Give(found.front(), out);
    }

    std::string NamespaceUri() const
    {
        std::string_view name;
        if (IsAttribute()) {
            name = ref_.attr.name();
            // xmlns itself has no prefix but belongs to the namespace of declarations, so it is
            // tested before the rule that an attribute without a prefix has no namespace. A
            // default namespace does not apply to attributes.
            if (name == "xmlns") {
                return "http://www.w3.org/2000/xmlns/";
            }
            if (PrefixOf(name).empty()) {
                return {};
            }
        } else if (ref_.node.type() == pugi::node_element) {
            name = ref_.node.name();
        } else {
            return {};
        }
        const std::string prefix(PrefixOf(name));
        if (prefix == "xmlns") {
            return "http://www.w3.org/2000/xmlns/";
        }
        if (prefix == "xml") {
            return "http://www.w3.org/XML/1998/namespace";
        }
        const std::string decl = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
        // The nearest declaration wins, so the climb starts at the node itself (for an attribute,
        // at its element) and ends at the document or the parking element.
        for (pugi::xml_node n = ref_.node; n && n.type() == pugi::node_element && n != state_->parking;
             n = n.parent()) {
            if (const pugi::xml_attribute a = n.attribute(decl.c_str())) {
                return a.value();
            }
        }
        // A created node that is not yet placed may have no declaring ancestor, so the prefix map
        // answers for it. A default namespace is not in the map: CreateNode declares it on the
        // element.
        if (!prefix.empty()) {
            const auto it = state_->prefixes.find(prefix);
            if (it != state_->prefixes.end()) {
                return it->second;
            }
        }
        return {};
    }

    Document* owner_;
    std::shared_ptr<DomState> state_;
    NodeRef ref_;
};

// The IXMLDOMNode methods of a class built on NodeCore.
#define QEL_DOM_NODE_METHODS                                                                                  \
    HRESULT get_nodeName(BSTR* name) override                                                                \
    {                                                                                                        \
        if (name == nullptr) return E_POINTER;                                                               \
        *name = nullptr;                                                                                     \
        return Guard([&] { return Name(name); });                                                            \
    }                                                                                                        \
    HRESULT get_nodeValue(VARIANT* value) override                                                           \
    {                                                                                                        \
        if (value == nullptr) return E_POINTER;                                                              \
        return Guard([&] { return Value(value); });                                                          \
    }                                                                                                        \
    HRESULT put_nodeValue(VARIANT value) override                                                            \
    {                                                                                                        \
        return Guard([&] { return PutValue(value); });                                                       \
    }                                                                                                        \
    HRESULT get_nodeType(DOMNodeType* type) override                                                         \
    {                                                                                                        \
        if (type == nullptr) return E_POINTER;                                                               \
        *type = Type();                                                                                      \
        return S_OK;                                                                                         \
    }                                                                                                        \
    HRESULT get_parentNode(IXMLDOMNode** parent) override                                                    \
    {                                                                                                        \
        if (parent == nullptr) return E_POINTER;                                                             \
        *parent = nullptr;                                                                                   \
        return Guard([&] { return Parent(parent); });                                                        \
    }                                                                                                        \
    HRESULT get_childNodes(IXMLDOMNodeList** children) override;                                             \
    HRESULT get_firstChild(IXMLDOMNode** child) override                                                     \
    {                                                                                                        \
        if (child == nullptr) return E_POINTER;                                                              \
        *child = nullptr;                                                                                    \
        return Guard([&] { return FirstChild(child); });                                                     \
    }                                                                                                        \
    HRESULT get_nextSibling(IXMLDOMNode** sibling) override                                                  \
    {                                                                                                        \
        if (sibling == nullptr) return E_POINTER;                                                            \
        *sibling = nullptr;                                                                                  \
        return Guard([&] { return NextSibling(sibling); });                                                  \
    }                                                                                                        \
    HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) override                                        \
    {                                                                                                        \
        if (attributes == nullptr) return E_POINTER;                                                         \
        *attributes = nullptr;                                                                               \
        return Guard([&] { return Attributes(attributes); });                                                \
    }                                                                                                        \
    HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) override                           \
    {                                                                                                        \
        if (outNewChild != nullptr) *outNewChild = nullptr;                                                  \
        return Guard([&] { return AppendChild(newChild, outNewChild); });                                    \
    }                                                                                                        \
    HRESULT get_text(BSTR* text) override                                                                    \
    {                                                                                                        \
        if (text == nullptr) return E_POINTER;                                                               \
        *text = nullptr;                                                                                     \
        return Guard([&] { return NewBstr(Text(), text); });                                                 \
    }                                                                                                        \
    HRESULT get_xml(BSTR* xml) override                                                                      \
    {                                                                                                        \
        if (xml == nullptr) return E_POINTER;                                                                \
        *xml = nullptr;                                                                                      \
        return Guard([&] { return NewBstr(Xml(), xml); });                                                   \
    }                                                                                                        \
    HRESULT selectNodes(BSTR query, IXMLDOMNodeList** result) override                                       \
    {                                                                                                        \
        if (result == nullptr) return E_POINTER;                                                             \
        *result = nullptr;                                                                                   \
        return Guard([&] { return SelectNodes(query, result); });                                            \
    }                                                                                                        \
    HRESULT selectSingleNode(BSTR query, IXMLDOMNode** result) override                                      \
    {                                                                                                        \
        if (result == nullptr) return E_POINTER;                                                             \
        *result = nullptr;                                                                                   \
        return Guard([&] { return SelectSingleNode(query, result); });                                       \
    }                                                                                                        \
    HRESULT get_namespaceURI(BSTR* uri) override                                                             \
    {                                                                                                        \
        if (uri == nullptr) return E_POINTER;                                                                \
        *uri = nullptr;                                                                                      \
        return Guard([&] { return NewBstr(NamespaceUri(), uri); });                                          \
    }

// The object for every node but the document. MakeNode makes a new one on each call, so two
// objects can stand for the same node, and comparing interface pointers does not tell whether the
// nodes are the same.
class Node final : public ComPlatform::Object<IXMLDOMNode>, public NodeCore
{
public:
    Node(Document* owner, std::shared_ptr<DomState> state, NodeRef ref)
        : NodeCore(owner, std::move(state), ref), keep_(owner)
    {
    }
    QEL_DOM_NODE_METHODS

private:
    // Keeps the document object alive while a caller holds the node, because owner_ is a plain
    // pointer.
    DocRef keep_;
};

// A fixed list of handles, filled when it is made. Node objects are created only when an item is
// asked for, with state_ naming the content they come from even if the document has been loaded
// again since.
class NodeList final : public ComPlatform::Object<IXMLDOMNodeList>
{
public:
    NodeList(Document* owner, std::shared_ptr<DomState> state, std::vector<NodeRef> nodes)
        : keep_(owner), state_(std::move(state)), nodes_(std::move(nodes))
    {
    }

    HRESULT get_length(LONG* length) override
    {
        if (length == nullptr) {
            return E_POINTER;
        }
        *length = static_cast<LONG>(nodes_.size());
        return S_OK;
    }

    HRESULT get_item(LONG index, IXMLDOMNode** item) override
    {
        if (item == nullptr) {
            return E_POINTER;
        }
        *item = nullptr;
        // An index out of range is no error: it answers S_FALSE and null, so callers may step
        // until then.
        if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) {
            return S_FALSE;
        }
        return Guard([&] {
            *item = MakeNode(keep_.get(), state_, nodes_[static_cast<size_t>(index)]);
            return *item != nullptr ? S_OK : S_FALSE;
        });
    }

private:
    DocRef keep_;
    std::shared_ptr<DomState> state_;
    std::vector<NodeRef> nodes_;
};

// A live view of one element's attributes: each call looks at the element again, so attributes
// placed later show up, and a namespace declaration inserted near the front shifts the indexes
// behind it.
class AttributeMap final : public ComPlatform::Object<IXMLDOMNamedNodeMap>
{
public:
    AttributeMap(Document* owner, std::shared_ptr<DomState> state, pugi::xml_node element)
        : keep_(owner), state_(std::move(state)), element_(element)
    {
    }

    HRESULT getNamedItem(BSTR name, IXMLDOMNode** item) override
    {
        if (item == nullptr) {
            return E_POINTER;
        }
        *item = nullptr;
        return Guard([&] {
            const pugi::xml_attribute a = element_.attribute(Chars(name));
            if (!a) {
                return S_FALSE;
            }
            *item = MakeNode(keep_.get(), state_, {element_, a});
            return S_OK;
        });
    }

    HRESULT setNamedItem(IXMLDOMNode* newItem, IXMLDOMNode** outNewItem) override
    {
        if (outNewItem != nullptr) {
            *outNewItem = nullptr;
        }
        return Guard([&] { return SetNamedItem(newItem, outNewItem); });
    }

    HRESULT get_length(LONG* length) override
    {
        if (length == nullptr) {
            return E_POINTER;
        }
        LONG n = 0;
        for (pugi::xml_attribute a = element_.first_attribute(); a; a = a.next_attribute()) {
            ++n;
        }
        *length = n;
        return S_OK;
    }

    HRESULT get_item(LONG index, IXMLDOMNode** item) override
    {
        if (item == nullptr) {
            return E_POINTER;
        }
        *item = nullptr;
        return Guard([&] {
            LONG i = 0;
            for (pugi::xml_attribute a = element_.first_attribute(); a; a = a.next_attribute(), ++i) {
                if (i == index) {
                    *item = MakeNode(keep_.get(), state_, {element_, a});
                    return S_OK;
                }
            }
            return S_FALSE;
        });
    }

private:
    HRESULT SetNamedItem(IXMLDOMNode* newItem, IXMLDOMNode** out)
    {
        // The cast goes across from the interface to the implementation base and gives null for a
        // null argument or an object of another implementation. An attribute of another document,
        // or of this one's earlier content, fails the state test.
        auto* core = dynamic_cast<NodeCore*>(newItem);
        if (core == nullptr || core->state_ != state_ || !core->IsAttribute()) {
            return E_INVALIDARG;
        }
        if (core->ref_.node != element_) {
            // Only a created attribute that waits to be placed can move: it has no
            // other node object, so repointing this one leaves no handle behind.
            if (core->ref_.node != state_->parking) {
                return E_FAIL;
            }
            // The name and value are copied to the target element rather than moved. An attribute
            // of the same name is reused, which overwrites its value and keeps node objects for it
            // valid: if id is 1 and a created id is 7, the element still has one id, now 7.
            const pugi::xml_attribute parked = core->ref_.attr;
            pugi::xml_attribute placed = element_.attribute(parked.name());
            if (!placed) {
                placed = element_.append_attribute(parked.name());
            }
            if (!placed || !placed.set_value(parked.value())) {
                return E_OUTOFMEMORY;
            }
            // Removed only after the copy, since the name and value of parked go with it.
            state_->parking.remove_attribute(parked);
            core->ref_ = {element_, placed};
        }
        if (out != nullptr) {
            newItem->AddRef();
            *out = newItem;
        }
        return S_OK;
    }

    DocRef keep_;
    std::shared_ptr<DomState> state_;
    pugi::xml_node element_;
};

// A copy of one load's outcome; it holds no document, so it stays unchanged when the document is
// loaded again.
class ParseError final : public ComPlatform::Object<IXMLDOMParseError>
{
public:
    explicit ParseError(ParseInfo info) : info_(std::move(info)) {}

    HRESULT get_errorCode(LONG* code) override { return Put(code, info_.code); }
    HRESULT get_reason(BSTR* reason) override { return Put(reason, info_.reason); }
    HRESULT get_line(LONG* line) override { return Put(line, info_.line); }
    HRESULT get_linepos(LONG* linepos) override { return Put(linepos, info_.linepos); }
    HRESULT get_srcText(BSTR* text) override { return Put(text, info_.srcText); }

private:
    static HRESULT Put(LONG* out, LONG value)
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = value;
        return S_OK;
    }
    static HRESULT Put(BSTR* out, const std::string& value)
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        return NewBstr(value, out);
    }

    ParseInfo info_;
};

// Maps errno to a Win32 code. For reading, ENOENT is taken to mean that the file is missing; for
// writing, fopen would create the file, so it is the path that is missing.
DWORD Win32ErrorOf(int error, bool writing)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return writing ? kErrorPathNotFound : kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return kErrorAccessDenied;
    case ENOSPC:
        return kErrorDiskFull;
    default:
        return kErrorWriteFault;
    }
}

// The document is a node itself: the same NodeCore methods serve it, with the pugixml document as
// their node. Parse and Fail replace state_ and ref_ together; the two must change as a pair, or
// ref_ would point into content that state_ no longer holds.
class Document final : public ComPlatform::Object<IXMLDOMDocument>, public NodeCore
{
public:
    Document() : NodeCore(this, NewState(), {}) { ref_.node = state_->doc; }

    QEL_DOM_NODE_METHODS

    HRESULT get_documentElement(IXMLDOMElement** element) override
    {
        if (element == nullptr) {
            return E_POINTER;
        }
        *element = nullptr;
        return Guard([&] {
            const pugi::xml_node root = state_->DocumentElement();
            return root ? Give({root, {}}, element) : S_FALSE;
        });
    }

    HRESULT createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) override
    {
        if (node == nullptr) {
            return E_POINTER;
        }
        *node = nullptr;
        return Guard([&] { return CreateNode(type, name, namespaceURI, node); });
    }

    HRESULT createTextNode(BSTR data, IXMLDOMText** text) override
    {
        if (text == nullptr) {
            return E_POINTER;
        }
        *text = nullptr;
        return Guard([&] {
            // Text, like the elements from createNode, starts under the parking element and
            // reaches the tree through appendChild.
            pugi::xml_node t = state_->parking.append_child(pugi::node_pcdata);
            if (!t || !t.set_value(Chars(data))) {
                return E_OUTOFMEMORY;
            }
            return Give({t, {}}, text);
        });
    }

    HRESULT load(VARIANT source, VARIANT_BOOL* isSuccessful) override
    {
        // False from the start, so each early return leaves the right answer; only the end of
        // Parse sets it true.
        if (isSuccessful != nullptr) {
            *isSuccessful = VARIANT_FALSE;
        }
        if (source.vt != VT_BSTR || SysStringLen(source.bstrVal) == 0) {
            return E_INVALIDARG;
        }
        return Guard([&] {
            std::string data;
            std::FILE* f = std::fopen(source.bstrVal, "rb");
            if (f == nullptr) {
                // errno is read at once, before another call can change it. A file that cannot be
                // opened also empties the document and answers S_FALSE, with the reason left for
                // get_parseError; the offset of -1 says that there is no place in a text to point
                // at.
                const DWORD code = Win32ErrorOf(errno, false);
                return Fail(HRESULT_FROM_WIN32(code),
                            code == kErrorFileNotFound ? "The system cannot locate the object specified."
                                                       : "The file could not be opened.",
                            -1, data);
            }
            char buffer[65536];
            size_t n = 0;
            // Reads in blocks until fread gives nothing, which can mean the end or an error, so
            // ferror decides afterwards.
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
                data.append(buffer, n);
            }
            const bool readError = std::ferror(f) != 0;
            std::fclose(f);
            if (readError) {
                return Fail(HRESULT_FROM_WIN32(kErrorWriteFault), "The file could not be read.", -1, {});
            }
            return Parse(data, isSuccessful);
        });
    }

    HRESULT loadXML(BSTR xml, VARIANT_BOOL* isSuccessful) override
    {
        if (isSuccessful != nullptr) {
            *isSuccessful = VARIANT_FALSE;
        }
        return Guard([&] { return Parse(std::string(Chars(xml), SysStringLen(xml)), isSuccessful); });
    }

    HRESULT save(VARIANT destination) override
    {
        if (destination.vt != VT_BSTR || SysStringLen(destination.bstrVal) == 0) {
            return E_INVALIDARG;
        }
        return Guard([&] {
            // The text is complete before fopen empties the target, so running out of memory here
            // leaves an existing file as it was.
            const std::string text = Xml();
            std::FILE* f = std::fopen(destination.bstrVal, "wb");
            if (f == nullptr) {
                return HRESULT_FROM_WIN32(Win32ErrorOf(errno, true));
            }
            const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
            // The errno of a failed write is kept, because fclose may overwrite it. fclose is
            // checked as well: buffered data may be written out only then, so a full disk can show
            // up there.
            const int error = written ? 0 : errno;
            if (std::fclose(f) != 0 || !written) {
                return HRESULT_FROM_WIN32(Win32ErrorOf(error != 0 ? error : errno, true));
            }
            return S_OK;
        });
    }

    HRESULT get_parseError(IXMLDOMParseError** error) override
    {
        if (error == nullptr) {
            return E_POINTER;
        }
        *error = nullptr;
        return Guard([&] {
            // Copies parse_, so the object given out still tells of its own load after a later
            // one.
            auto* e = new ParseError(parse_);
            e->AddRef();
            *error = e;
            return S_OK;
        });
    }

    const std::shared_ptr<DomState>& State() const { return state_; }

protected:
    void* FindMore(REFIID riid) override
    {
        // Document derives from the node interface only through the document interface, so a
        // request for the node interface is answered here with the cast pointer.
        return riid == IXMLDOMNode::kIID ? static_cast<IXMLDOMNode*>(this) : nullptr;
    }

private:
    HRESULT CreateNode(const VARIANT& type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node)
    {
        VARIANT kind;
        VariantInit(&kind);
        if (FAILED(VariantChangeType(&kind, &type, 0, VT_I4))) {
            return E_INVALIDARG;
        }
        const std::string_view qname(Chars(name), SysStringLen(name));
        const std::string_view uri(Chars(namespaceURI), SysStringLen(namespaceURI));
        if (!IsQName(qname) || qname.size() != std::char_traits<char>::length(Chars(name))) {
            return E_FAIL;
        }
        const std::string prefix(PrefixOf(qname));
        if (kind.lVal != NODE_ELEMENT && kind.lVal != NODE_ATTRIBUTE) {
            return E_INVALIDARG;
        }
        // The first namespace given for a prefix stays: emplace changes nothing when the prefix is
        // known. xmlns and xml are left out because their meaning is fixed.
        if (!prefix.empty() && !uri.empty() && prefix != "xmlns" && prefix != "xml") {
            state_->prefixes.emplace(prefix, std::string(uri));
        }
        NodeRef made;
        if (kind.lVal == NODE_ELEMENT) {
            made.node = state_->parking.append_child(pugi::node_element);
            if (!made.node || !made.node.set_name(Chars(name))) {
                return E_OUTOFMEMORY;
            }
            const auto known = state_->prefixes.find(prefix);
            // With p bound to urn:a by an earlier call, a new p:x in urn:a needs nothing here,
            // while p:y in urn:b differs from the map and gets its own xmlns:p. An element without
            // a prefix is given xmlns directly, since the map serves only prefixed names.
            const bool local = !uri.empty() && (prefix.empty() || (known != state_->prefixes.end() &&
                                                                    known->second != uri));
            if (local) {
                // A default namespace, or a prefix already bound elsewhere: declared here.
                const std::string decl = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
                pugi::xml_attribute a = made.node.append_attribute(decl.c_str());
                if (!a || !a.set_value(std::string(uri).c_str())) {
                    return E_OUTOFMEMORY;
                }
            }
        } else {
            made.node = state_->parking;
            // An attribute has to sit on some element, so it waits on the parking element itself
            // until SetNamedItem copies it to its place.
            made.attr = state_->parking.append_attribute(Chars(name));
            if (!made.attr) {
                return E_OUTOFMEMORY;
            }
        }
        DeclarePrefixes(*state_);
        return Give(made, node);
    }

    HRESULT Fail(LONG code, const std::string& reason, ptrdiff_t offset, const std::string& data)
    {
        state_ = NewState();
        ref_ = {state_->doc, {}};
        parse_ = ParseInfo();
        parse_.code = code;
        parse_.reason = reason;
        if (offset >= 0) {
            const size_t at = std::min(static_cast<size_t>(offset), data.size());
            size_t lineStart = 0;
            if (at > 0) {
                // The search starts one before at, so an offset on a newline belongs to the line
                // which that newline ends.
                const size_t newline = data.rfind('\n', at - 1);
                lineStart = newline == std::string::npos ? 0 : newline + 1;
            }
            size_t lines = 1;
            for (size_t i = 0; i < lineStart; ++i) {
                lines += data[i] == '\n' ? 1 : 0;
            }
            size_t lineEnd = data.find('\n', lineStart);
            if (lineEnd == std::string::npos) {
                lineEnd = data.size();
            }
            if (lineEnd > lineStart && data[lineEnd - 1] == '\r') {
                --lineEnd;
            }
            parse_.line = static_cast<LONG>(std::min<size_t>(lines, 0x7FFFFFFF));
            // Columns count characters, not UTF-8 continuation bytes.
            size_t column = 1;
            for (size_t i = lineStart; i < at; ++i) {
                column += (static_cast<unsigned char>(data[i]) & 0xC0) != 0x80 ? 1 : 0;
            }
            parse_.linepos = static_cast<LONG>(std::min<size_t>(column, 0x7FFFFFFF));
            parse_.srcText = data.substr(lineStart, lineEnd - lineStart);
        }
        return S_FALSE;
    }

    // Builds the new content apart and swaps it in only when it has passed the checks. The
    // fragment flag lets pugixml accept more than a document may hold, so the top level is walked
    // afterwards: no DTD, no loose text and exactly one element. An out-of-memory exception before
    // the swap leaves the old content in place.
    HRESULT Parse(const std::string& data, VARIANT_BOOL* isSuccessful)
    {
        auto fresh = std::make_shared<DomState>();
        const pugi::xml_parse_result result =
            fresh->doc.load_buffer(data.data(), data.size(), kParseFlags, pugi::encoding_auto);
        if (!result) {
            // Lack of memory is no fault of the text, so it is thrown for Guard to answer
            // E_OUTOFMEMORY instead of being reported as a syntax error.
            if (result.status == pugi::status_out_of_memory) {
                throw std::bad_alloc();
            }
            return Fail(kSyntaxError | static_cast<LONG>(result.status), result.description(), result.offset,
                        data);
        }
        int elements = 0;
        for (pugi::xml_node c = fresh->doc.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_doctype) {
                return Fail(kDtdProhibited, "DTD is prohibited.", c.offset_debug(), data);
            }
            const bool element = c.type() == pugi::node_element;
            elements += element ? 1 : 0;
            if ((element && elements > 1) || c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
                // Text nodes keep their leading white space, so the place moves on to the first
                // visible character; for an element the offset is already at its name.
                ptrdiff_t at = c.offset_debug();
                while (!element && at >= 0 && static_cast<size_t>(at) < data.size() &&
                       (data[at] == ' ' || data[at] == '\t' || data[at] == '\r' || data[at] == '\n')) {
                    ++at;
                }
                return Fail(kTopLevelError, "Only one top level element is allowed.", at, data);
            }
        }
        if (elements == 0) {
            return Fail(kNoRootElement, "XML document must have a top level element.",
                        static_cast<ptrdiff_t>(data.size()), data);
        }
        // Only now, because load_buffer clears the document first and the parking element would
        // have counted as a top-level element above.
        if (!fresh->Park()) {
            throw std::bad_alloc();
        }
        state_ = std::move(fresh);
        ref_ = {state_->doc, {}};
        parse_ = ParseInfo();
        if (isSuccessful != nullptr) {
            *isSuccessful = VARIANT_TRUE;
        }
        return S_OK;
    }

    ParseInfo parse_;
};

DocRef::DocRef(Document* d) : d_(d)
{
    static_cast<IXMLDOMDocument*>(d_)->AddRef();
}

DocRef::~DocRef()
{
    static_cast<IXMLDOMDocument*>(d_)->Release();
}

IXMLDOMNode* MakeNode(Document* owner, const std::shared_ptr<DomState>& state, const NodeRef& ref)
{
    // The document node is represented by the Document itself, not by a new Node, so walking up
    // from a child gives back the same object. If the owner has loaded other content since, it no
    // longer stands for this state, and null is the answer.
    if (!ref.attr && ref.node.type() == pugi::node_document) {
        if (owner->State() != state) {
            return nullptr;
        }
        IXMLDOMNode* self = static_cast<IXMLDOMNode*>(static_cast<IXMLDOMDocument*>(owner));
        self->AddRef();
        return self;
    }
    auto* node = new Node(owner, state, ref);
    node->AddRef();
    return node;
}

HRESULT NodeCore::Attributes(IXMLDOMNamedNodeMap** out) const
{
    if (IsAttribute() || ref_.node.type() != pugi::node_element) {
        return S_FALSE;
    }
    auto* map = new AttributeMap(owner_, state_, ref_.node);
    map->AddRef();
    *out = map;
    return S_OK;
}

HRESULT NodeCore::AppendChild(IXMLDOMNode* newChild, IXMLDOMNode** out)
{
    // A node from another document, or from before a reload, has another state and is refused:
    // pugixml moves nodes only within one document.
    auto* child = dynamic_cast<NodeCore*>(newChild);
    if (child == nullptr || child->state_ != state_) {
        return E_INVALIDARG;
    }
    const pugi::xml_node_type here = ref_.node.type();
    if (IsAttribute() || child->IsAttribute() || (here != pugi::node_element && here != pugi::node_document)) {
        return E_FAIL;
    }
    const pugi::xml_node_type kind = child->ref_.node.type();
    // The document takes no text and just one element. The root itself may be appended again,
    // which moves it to the end of the top-level nodes.
    if (here == pugi::node_document) {
        if (kind == pugi::node_pcdata || kind == pugi::node_cdata) {
            return E_FAIL;
        }
        const pugi::xml_node root = state_->DocumentElement();
        if (kind == pugi::node_element && root && root != child->ref_.node) {
            return E_FAIL;
        }
    }
    // append_move takes the node from its old place, or from the parking element, without copying
    // it, so handles in other node objects stay valid. pugixml refuses to move a node into its own
    // subtree, which answers E_FAIL.
    if (!ref_.node.append_move(child->ref_.node)) {
        return E_FAIL;
    }
    // The child may have become the root, and then the prefixes recorded so far can be declared.
    DeclarePrefixes(*state_);
    if (out != nullptr) {
        newChild->AddRef();
        *out = newChild;
    }
    return S_OK;
}

HRESULT NodeCore::SelectNodes(BSTR query, IXMLDOMNodeList** out) const
{
    auto* list = new NodeList(owner_, state_, Select(query));
    list->AddRef();
    *out = list;
    return S_OK;
}

HRESULT Node::get_childNodes(IXMLDOMNodeList** children)
{
    if (children == nullptr) {
        return E_POINTER;
    }
    *children = nullptr;
    return Guard([&] {
        auto* list = new NodeList(owner_, state_, Children());
        list->AddRef();
        *children = list;
        return S_OK;
    });
}

HRESULT Document::get_childNodes(IXMLDOMNodeList** children)
{
    if (children == nullptr) {
        return E_POINTER;
    }
    *children = nullptr;
    return Guard([&] {
        auto* list = new NodeList(owner_, state_, Children());
        list->AddRef();
        *children = list;
        return S_OK;
    });
}

} // namespace

namespace Msxml {

void RegisterClasses()
{
    // The flag makes repeated calls harmless: the class is registered by the first one only.
    static std::once_flag once;
    std::call_once(once, [] {
        ComPlatform::RegisterClass(CLSID_DOMDocument, "MSXML2.DOMDocument", ComPlatform::FactoryOf<Document>());
    });
}

namespace {
// Runs during static initialisation and only hands RegisterClasses over; the comma expression
// gives the call a value, so that it can stand as an initialiser.
const bool g_added = (ComPlatform::AddBuiltInClasses(&RegisterClasses), true);
} // namespace

} // namespace Msxml
