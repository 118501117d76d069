// The node side of the XML DOM over pugixml: the document's shared state, what every
// node object does (NodeCore) and the plain node object. The document is in DomDocument.cpp.
#pragma once

#include <msxml.h>

#include <pugixml.hpp>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace MsxmlDom
{

// Everything that belongs to one loaded or newly made tree. The document, its nodes, lists and
// maps share it by shared_ptr, because pugixml handles are bare pointers into doc and are valid
// only while doc lives. A load makes another state and does not refill this one.
struct DomState
{
    pugi::xml_document doc;
    // Where created nodes wait until appended.
    pugi::xml_node parking;
    // Namespaces of the prefixed names made by createNode.
    std::map<std::string, std::string> prefixes;

    // Puts the hidden element in front of all other top level nodes. It must run after the
    // document has been filled, as loading clears doc, and before any node is created. False means
    // that memory ran out.
    bool Park()
    {
        parking = doc.prepend_child(pugi::node_element);
        return parking && parking.set_name("qel.parking");
    }

    pugi::xml_node DocumentElement() const
    {
        for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
            // The parking element is recognised by its handle and not by its name, so an element
            // of the same name in a loaded document is treated as any other.
            if (c.type() == pugi::node_element && c != parking) {
                return c;
            }
        }
        return {};
    }
};

std::shared_ptr<DomState> NewState();

// A node, or an attribute with the element that holds it.
struct NodeRef
{
    pugi::xml_node node;
    // Empty when the reference means the node itself. A pugixml attribute handle offers no way
    // back to its element, which is why the two travel together.
    pugi::xml_attribute attr;
};

// The border between C++ and COM: everything that can allocate, or throw from pugixml, runs inside
// it. Lack of memory becomes E_OUTOFMEMORY, and other exceptions, such as the one for a malformed
// XPath query, become E_FAIL. Being noexcept, it would end the process if an exception did get
// past the handlers.
template <class F>
HRESULT Guard(F&& f) noexcept
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        // A COM method gives its failure as its result, never as an exception.
        return E_FAIL;
    }
}

HRESULT NewBstr(std::string_view text, BSTR* out);

// Gives C-string functions a valid pointer for a null BSTR. Nothing is copied, so the result is
// good only as long as the BSTR. Where the exact length matters, callers add SysStringLen.
inline const char* Chars(BSTR b)
{
    return b != nullptr ? b : "";
}

// A name with at most one prefix.
bool IsQName(std::string_view s);
std::string_view PrefixOf(std::string_view name);

// Collects what pugixml prints. The output may arrive in several pieces, so write must append and
// not assign.
struct StringWriter : pugi::xml_writer
{
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

std::string EscapedAttribute(std::string_view value);

// Declares the namespaces of created prefixed names on the document element, after
// the declarations it already carries.
void DeclarePrefixes(DomState& state);

// Left incomplete in this header; what needs its members or base classes is defined in the
// document's source file.
class Document;

// Holds a document object alive.
class DocRef
{
public:
    explicit DocRef(Document* d);
    // A copy would release the same reference twice, so copying is ruled out. With it go the
    // implicit moves, which makes every class that has a DocRef member tied to its place as well.
    DocRef(const DocRef&) = delete;
    DocRef& operator=(const DocRef&) = delete;
    ~DocRef();
    Document* get() const { return d_; }

private:
    Document* d_;
};

// Returns an object with a reference for the caller, or null when ref is the document node of a
// tree that the owner no longer holds.
IXMLDOMNode* MakeNode(Document* owner, const std::shared_ptr<DomState>& state, const NodeRef& ref);

// What every node object does, the document included.
class NodeCore
{
public:
    // The owner is taken as a plain pointer. A counted reference here would make a Document keep
    // itself alive for ever, so Node adds its own DocRef, and a temporary core, as in Select,
    // relies on its maker.
    NodeCore(Document* owner, std::shared_ptr<DomState> state, NodeRef ref)
        : owner_(owner), state_(std::move(state)), ref_(ref)
    {
    }
    virtual ~NodeCore() = default;

    // Nearly every method asks this first, because for an attribute ref_.node is the holding
    // element, and using it would answer for the wrong thing.
    bool IsAttribute() const { return static_cast<bool>(ref_.attr); }
    // Climbs from the node to the top, so the cost grows with depth. For an attribute the climb
    // starts at its element, and a created attribute that waits is found in the first step, as its
    // element is parking itself.
    bool IsParked() const
    {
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
        // Elements and processing instructions carry their own name, with the prefix for an
        // element; the other kinds get the fixed names of the DOM. A kind not listed, such as a
        // doctype, gives an empty string and not an error.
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
        case pugi::node_pi:
        // pugixml keeps the XML declaration apart from processing instructions, while the DOM
        // shows it as one of them, with the name "xml" that Name gives it.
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
        // The result says whether this kind of node has a value at all, which is not the same as
        // an empty value: an empty comment gives true and an empty string, an element gives false.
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
        // pugixml stores the declaration as attributes, so its text is put together again: version
        // 1.0 and encoding UTF-8 give version="1.0" encoding="UTF-8", with a blank before each
        // attribute but the first.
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
        // Treats the caller's VARIANT as not yet initialised: whatever it held before is
        // overwritten and not freed.
        VariantInit(out);
        std::string text;
        if (!ValueText(text)) {
            // A node without a value is a success with VT_NULL, so callers can tell it from an
            // empty string.
            out->vt = VT_NULL;
            return S_OK;
        }
        BSTR b = nullptr;
        const HRESULT hr = NewBstr(text, &b);
        // The type is set only once there is a string. On failure the VARIANT stays empty and is
        // still fit for VariantClear.
        if (SUCCEEDED(hr)) {
            out->vt = VT_BSTR;
            out->bstrVal = b;
        }
        return hr;
    }

    HRESULT PutValue(const VARIANT& value)
    {
        // Elements, documents, declarations and doctypes refuse a value. This set is smaller than
        // the one ValueText can read: a declaration's text can be read but not written back.
        const bool settable = IsAttribute() || ref_.node.type() == pugi::node_pcdata ||
                              ref_.node.type() == pugi::node_cdata || ref_.node.type() == pugi::node_comment ||
                              ref_.node.type() == pugi::node_pi;
        if (!settable) {
            return E_FAIL;
        }
        VARIANT text;
        VariantInit(&text);
        const VARIANT* src = &value;
        // A value that is not a string, such as a number, is converted into a local VARIANT. A
        // BSTR is used where it stands, text then stays empty, and the VariantClear below has
        // nothing to free.
        if (value.vt != VT_BSTR) {
            const HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
            if (FAILED(hr)) {
                return hr;
            }
            src = &text;
        }
        const bool ok = IsAttribute() ? ref_.attr.set_value(Chars(src->bstrVal))
                                      : ref_.node.set_value(Chars(src->bstrVal));
        // Must wait until set_value has run, since src may point at text. pugixml has taken its
        // own copy by then.
        VariantClear(&text);
        return ok ? S_OK : E_OUTOFMEMORY;
    }

    // Wraps a reference into an object for the caller; out must not be null. S_FALSE covers the
    // case where MakeNode has no object to give.
    HRESULT Give(const NodeRef& ref, IXMLDOMNode** out) const
    {
        *out = MakeNode(owner_, state_, ref);
        return *out != nullptr ? S_OK : S_FALSE;
    }

    HRESULT Parent(IXMLDOMNode** out) const
    {
        // In the DOM an attribute has no parent, although ref_.node knows the element that holds
        // it.
        if (IsAttribute()) {
            return S_FALSE;
        }
        const pugi::xml_node p = ref_.node.parent();
        // A created node that has not been appended hangs under parking in pugixml but must look
        // as if it stood alone. For a top level node the parent is the document node, which
        // MakeNode answers with the document object.
        if (!p || p == state_->parking) {
            return S_FALSE;
        }
        return Give({p, {}}, out);
    }

    // Collected at once in document order, so the list built from it is not disturbed by later
    // changes. An attribute gives an empty vector. The parking test matters for the document node,
    // whose child parking is.
    std::vector<NodeRef> Children() const
    {
        std::vector<NodeRef> out;
        if (!IsAttribute()) {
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
        // Parking is one single element, so one step to the side is enough to get past it.
        if (c == state_->parking) {
            c = c.next_sibling();
        }
        return c ? Give({c, {}}, out) : S_FALSE;
    }

    HRESULT NextSibling(IXMLDOMNode** out) const
    {
        // Created nodes are neighbours under parking merely because they all wait there. Without
        // this test, one unappended node would lead to the next.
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
    // Leaves this object and the child object usable: the move changes the tree, not the handles.
    HRESULT AppendChild(IXMLDOMNode* newChild, IXMLDOMNode** out);

    std::string Text() const
    {
        std::string out;
        // A node that holds no children of interest gives its own value, or an empty string where
        // it has none. Elements and the document gather the text of everything below them.
        if (IsAttribute() || (ref_.node.type() != pugi::node_element && ref_.node.type() != pugi::node_document)) {
            ValueText(out);
            return out;
        }
        // Iterative: documents may nest deeper than the stack.
        const pugi::xml_node root = ref_.node;
        // Walks depth first from the first child and adds text and CDATA in document order;
        // comments and processing instructions add nothing. For an element with the text "x", a
        // child holding "y" and then the text "z", the result is "xyz".
        pugi::xml_node cur = root.first_child();
        while (cur) {
            const bool skip = cur == state_->parking;
            if (!skip && (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata)) {
                out += cur.value();
            }
            // Not going below parking keeps created but unappended text out of the document's
            // text.
            if (!skip && cur.first_child()) {
                cur = cur.first_child();
                continue;
            }
            // Climbs until a node has a following sibling or the start node is reached. In the
            // example, after "y" it goes up to the child element, whose sibling is "z"; after "z"
            // it arrives at the start node.
            while (cur != root && !cur.next_sibling()) {
                cur = cur.parent();
            }
            // Has to stop before the step to the sibling, or the walk would go on into the nodes
            // that follow the start node.
            if (cur == root) {
                break;
            }
            cur = cur.next_sibling();
        }
        return out;
    }

    // Also what Document::save writes. format_raw adds no indentation or line breaks, so the text
    // within an element is not altered by being written out.
    std::string Xml() const
    {
        if (IsAttribute()) {
            return std::string(ref_.attr.name()) + "=\"" + EscapedAttribute(ref_.attr.value()) + "\"";
        }
        StringWriter writer;
        if (ref_.node.type() == pugi::node_document) {
            // The document prints its top level nodes one at a time, which is how parking can be
            // left out, and ends each with a newline.
            for (pugi::xml_node c = ref_.node.first_child(); c; c = c.next_sibling()) {
                if (c != state_->parking) {
                    c.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
                    writer.text += '\n';
                }
            }
        } else {
            ref_.node.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
        }
        // The text is a member and not a local variable, so without the move it would be copied.
        return std::move(writer.text);
    }

    // The common part of both select methods. A malformed query, or one whose result is not a set
    // of nodes, makes pugixml throw, which Guard reports as E_FAIL.
    std::vector<NodeRef> Select(BSTR query) const
    {
        const pugi::xpath_query q(Chars(query));
        // An attribute as context needs its element too, so that steps such as ".." can leave it.
        const pugi::xpath_node context = IsAttribute() ? pugi::xpath_node(ref_.attr, ref_.node)
                                                       : pugi::xpath_node(ref_.node);
        pugi::xpath_node_set set = q.evaluate_node_set(context);
        // Puts the result in document order, which the evaluation alone does not promise.
        // SelectSingleNode depends on it when it takes the front.
        set.sort();
        const bool parked = IsParked();
        std::vector<NodeRef> out;
        for (const pugi::xpath_node& x : set) {
            // For an attribute the result's parent is the holding element, which gives the same
            // pair that NodeRef uses elsewhere.
            const NodeRef r = x.attribute() ? NodeRef{x.parent(), x.attribute()} : NodeRef{x.node(), {}};
            // Drops the hidden element itself and, since their node is parking, the created
            // attributes that wait on it.
            if (r.node == state_->parking) {
                continue;
            }
            // A query from inside the document, such as "//x", would also find created nodes that
            // are not yet appended; these are dropped. A query that starts at a waiting node may
            // see them, as it could not search its own subtree otherwise.
            if (!parked && NodeCore(owner_, state_, r).IsParked()) {
                continue;
            }
            out.push_back(r);
        }
        return out;
    }

    HRESULT SelectNodes(BSTR query, IXMLDOMNodeList** out) const;

    // Evaluates the whole query and gives the first match in document order. No match is S_FALSE,
    // with the result left null by the caller.
    HRESULT SelectSingleNode(BSTR query, IXMLDOMNode** out) const
    {
        const std::vector<NodeRef> found = Select(query);
        return found.empty() ? S_FALSE : Give(found.front(), out);
    }

    // Works from the name as written and the declarations above it, since pugixml itself knows
    // nothing of namespaces. Nodes other than elements and attributes have none, which gives an
    // empty string.
    std::string NamespaceUri() const
    {
        std::string_view name;
        if (IsAttribute()) {
            name = ref_.attr.name();
            if (name == "xmlns") {
                return "http://www.w3.org/2000/xmlns/";
            }
            // A default namespace does not reach attributes, so one without a prefix is in no
            // namespace and the search below must not run for it.
            if (PrefixOf(name).empty()) {
                return {};
            }
        } else if (ref_.node.type() == pugi::node_element) {
            name = ref_.node.name();
        } else {
            return {};
        }
        const std::string prefix(PrefixOf(name));
        // Prefixes bound by the standard are answered first, as documents need not declare them.
        if (prefix == "xmlns") {
            return "http://www.w3.org/2000/xmlns/";
        }
        if (prefix == "xml") {
            return "http://www.w3.org/XML/1998/namespace";
        }
        const std::string decl = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
        // The nearest declaration wins: with "p" bound to "u1" on the root and to "u2" on the
        // element itself, the answer is "u2". An empty default declaration found on the way ends
        // the search with an empty string. The climb stops at the document node or at parking, and
        // for a waiting attribute it does not begin.
        for (pugi::xml_node n = ref_.node; n && n.type() == pugi::node_element && n != state_->parking;
             n = n.parent()) {
            if (const pugi::xml_attribute a = n.attribute(decl.c_str())) {
                return a.value();
            }
        }
        if (!prefix.empty()) {
            // Serves prefixed nodes that have no declaration above them yet, such as those made
            // before the document has a root. A default namespace needs no such help, as
            // CreateNode declares it on the element.
            const auto it = state_->prefixes.find(prefix);
            if (it != state_->prefixes.end()) {
                return it->second;
            }
        }
        return {};
    }

    // Not counted here; whoever creates the core must see to it that the document lives long
    // enough.
    Document* owner_;
    // Keeps the tree of ref_ in memory. For a node it stays the same for life; for the document
    // each load replaces it together with ref_.
    std::shared_ptr<DomState> state_;
    // Changed from outside in one place: SetNamedItem points it at the placed attribute. The
    // object has to stay the same there, because the caller goes on using it.
    NodeRef ref_;
};

// The IXMLDOMNode methods of a class built on NodeCore.
#define QEL_DOM_NODE_METHODS                                                                                           \
    HRESULT get_nodeName(BSTR* name) override                                                                          \
    {                                                                                                                  \
        if (name == nullptr)                                                                                           \
            return E_POINTER;                                                                                          \
        *name = nullptr;                                                                                               \
        return Guard([&] { return Name(name); });                                                                      \
    }                                                                                                                  \
    HRESULT get_nodeValue(VARIANT* value) override                                                                     \
    {                                                                                                                  \
        if (value == nullptr)                                                                                          \
            return E_POINTER;                                                                                          \
        return Guard([&] { return Value(value); });                                                                    \
    }                                                                                                                  \
    HRESULT put_nodeValue(VARIANT value) override                                                                      \
    {                                                                                                                  \
        return Guard([&] { return PutValue(value); });                                                                 \
    }                                                                                                                  \
    HRESULT get_nodeType(DOMNodeType* type) override                                                                   \
    {                                                                                                                  \
        if (type == nullptr)                                                                                           \
            return E_POINTER;                                                                                          \
        *type = Type();                                                                                                \
        return S_OK;                                                                                                   \
    }                                                                                                                  \
    HRESULT get_parentNode(IXMLDOMNode** parent) override                                                              \
    {                                                                                                                  \
        if (parent == nullptr)                                                                                         \
            return E_POINTER;                                                                                          \
        *parent = nullptr;                                                                                             \
        return Guard([&] { return Parent(parent); });                                                                  \
    }                                                                                                                  \
    HRESULT get_childNodes(IXMLDOMNodeList** children) override;                                                       \
    HRESULT get_firstChild(IXMLDOMNode** child) override                                                               \
    {                                                                                                                  \
        if (child == nullptr)                                                                                          \
            return E_POINTER;                                                                                          \
        *child = nullptr;                                                                                              \
        return Guard([&] { return FirstChild(child); });                                                               \
    }                                                                                                                  \
    HRESULT get_nextSibling(IXMLDOMNode** sibling) override                                                            \
    {                                                                                                                  \
        if (sibling == nullptr)                                                                                        \
            return E_POINTER;                                                                                          \
        *sibling = nullptr;                                                                                            \
        return Guard([&] { return NextSibling(sibling); });                                                            \
    }                                                                                                                  \
    HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) override                                                  \
    {                                                                                                                  \
        if (attributes == nullptr)                                                                                     \
            return E_POINTER;                                                                                          \
        *attributes = nullptr;                                                                                         \
        return Guard([&] { return Attributes(attributes); });                                                          \
    }                                                                                                                  \
    HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) override                                     \
    {                                                                                                                  \
        if (outNewChild != nullptr)                                                                                    \
            *outNewChild = nullptr;                                                                                    \
        return Guard([&] { return AppendChild(newChild, outNewChild); });                                              \
    }                                                                                                                  \
    HRESULT get_text(BSTR* text) override                                                                              \
    {                                                                                                                  \
        if (text == nullptr)                                                                                           \
            return E_POINTER;                                                                                          \
        *text = nullptr;                                                                                               \
        return Guard([&] { return NewBstr(Text(), text); });                                                           \
    }                                                                                                                  \
    HRESULT get_xml(BSTR* xml) override                                                                                \
    {                                                                                                                  \
        if (xml == nullptr)                                                                                            \
            return E_POINTER;                                                                                          \
        *xml = nullptr;                                                                                                \
        return Guard([&] { return NewBstr(Xml(), xml); });                                                             \
    }                                                                                                                  \
    HRESULT selectNodes(BSTR query, IXMLDOMNodeList** result) override                                                 \
    {                                                                                                                  \
        if (result == nullptr)                                                                                         \
            return E_POINTER;                                                                                          \
        *result = nullptr;                                                                                             \
        return Guard([&] { return SelectNodes(query, result); });                                                      \
    }                                                                                                                  \
    HRESULT selectSingleNode(BSTR query, IXMLDOMNode** result) override                                                \
    {                                                                                                                  \
        if (result == nullptr)                                                                                         \
            return E_POINTER;                                                                                          \
        *result = nullptr;                                                                                             \
        return Guard([&] { return SelectSingleNode(query, result); });                                                 \
    }                                                                                                                  \
    HRESULT get_namespaceURI(BSTR* uri) override                                                                       \
    {                                                                                                                  \
        if (uri == nullptr)                                                                                            \
            return E_POINTER;                                                                                          \
        *uri = nullptr;                                                                                                \
        return Guard([&] { return NewBstr(NamespaceUri(), uri); });                                                    \
    }

// The object for everything but the document node. Several may stand for the same pugixml node at
// once; they agree because they hold handles and no content of their own.
class Node final : public ComPlatform::Object<IXMLDOMNode>, public NodeCore
{
public:
    Node(Document* owner, std::shared_ptr<DomState> state, NodeRef ref)
        : NodeCore(owner, std::move(state), ref), keep_(owner)
    {
    }
    QEL_DOM_NODE_METHODS

private:
    // Backs the plain owner_ pointer of NodeCore: a caller may release the document and go on
    // using the node, from which new nodes and lists are still made with that owner.
    DocRef keep_;
};

// A list of the nodes, holding their document alive.
IXMLDOMNodeList* NewNodeList(Document* owner, const std::shared_ptr<DomState>& state, std::vector<NodeRef> nodes);

} // namespace MsxmlDom
