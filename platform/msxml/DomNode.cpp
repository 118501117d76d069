// The node side of the XML DOM: names, node lists, attribute maps and what NodeCore
// does out of line.
#include "DomNode.h"

namespace MsxmlDom
{

// Gives an empty document that already has its parking element. The code that walks or creates
// nodes relies on parking being set, so a state that could not be parked is not returned.
std::shared_ptr<DomState> NewState()
{
    auto state = std::make_shared<DomState>();
    if (!state->Park()) {
        throw std::bad_alloc();
    }
    return state;
}

// The length is passed along, so the text need not end in a null. Empty text is still a string; a
// null result means that memory ran out.
HRESULT NewBstr(std::string_view text, BSTR* out)
{
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

namespace
{

// Works on bytes: each byte of a multi-byte UTF-8 character is 0x80 or more and is accepted
// without looking at which character it forms. The colon is left out, as it separates the prefix
// and is handled by IsQName.
bool NameStart(unsigned char c)
{
    return c >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool NameChar(unsigned char c)
{
    // Digits, hyphen and dot may follow but not begin a name: "a-1" passes, "1a" does not.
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

} // namespace

// A name with at most one prefix.
bool IsQName(std::string_view s)
{
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) {
        return IsNcName(s);
    }
    // The split is at the first colon, so a second one stays in the local part and fails there:
    // "a:b" passes and "a:b:c" does not. An empty side, as in ":a" or "a:", fails too.
    return IsNcName(s.substr(0, colon)) && IsNcName(s.substr(colon + 1));
}

// The result points into the argument and must not outlive it. "xmlns:a" gives "xmlns"; a name
// without a colon gives an empty view.
std::string_view PrefixOf(std::string_view name)
{
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// For a value that will stand between double quotes, as in NodeCore::Xml. That is why the
// apostrophe and the greater-than sign pass unchanged.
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

// Can be called again at any time: prefixes that are already declared are skipped, and without a
// document element the map simply waits. Callers run it after each change that could bring a new
// prefix or a new root.
void DeclarePrefixes(DomState& state)
{
    pugi::xml_node root = state.DocumentElement();
    if (!root) {
        return;
    }
    for (const auto& [prefix, uri] : state.prefixes) {
        const std::string name = "xmlns:" + prefix;
        if (root.attribute(name.c_str())) {
            continue;
        }
        pugi::xml_attribute last;
        // Finds the last of the declarations that lead the attribute list. With xmlns, xmlns:a and
        // id, a new xmlns:b goes between xmlns:a and id; if id came first, the loop would stop at
        // once and the new one would go to the front.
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
            // There is no result to carry the failure, so it travels as an exception that Guard
            // turns into E_OUTOFMEMORY.
            throw std::bad_alloc();
        }
    }
}

namespace
{

// A fixed snapshot of nodes: ones appended or moved later do not change its length or order. The
// node objects themselves are made on demand, a new one for each get_item call.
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
        // The sign is tested before the cast, which would turn -1 into a huge index. An index out
        // of range is not an error, just S_FALSE with a null item.
        if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) {
            return S_FALSE;
        }
        return Guard([&] {
            *item = MakeNode(keep_.get(), state_, nodes_[static_cast<size_t>(index)]);
            // Null comes back for the document node of a tree that has since been replaced.
            return *item != nullptr ? S_OK : S_FALSE;
        });
    }

private:
    // Both are needed: keep_ keeps the document object that new nodes take as their owner, and
    // state_ keeps the tree behind the handles when that document loads something else.
    DocRef keep_;
    std::shared_ptr<DomState> state_;
    std::vector<NodeRef> nodes_;
};

// Unlike NodeList this is a live view: each call walks the element's attributes as they are at
// that moment.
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
            // The match is on the name as written, prefix included, not on namespace and local
            // name.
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

    // Each call walks from the first attribute, so stepping through all by index takes quadratic
    // time. A negative index or one past the end matches nothing and ends in S_FALSE.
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
        // The cast gives null for a null argument as well as for an object of another
        // implementation, so one test covers both. Comparing states refuses attributes of another
        // document, whose handles belong to different memory.
        auto* core = dynamic_cast<NodeCore*>(newItem);
        if (core == nullptr || core->state_ != state_ || !core->IsAttribute()) {
            return E_INVALIDARG;
        }
        // An attribute that already sits on this element needs no work and counts as success.
        if (core->ref_.node != element_) {
            // Only a created attribute that waits to be placed can move: it has no
            // other node object, so repointing this one leaves no handle behind.
            if (core->ref_.node != state_->parking) {
                return E_FAIL;
            }
            // pugixml cannot move an attribute between elements, so its name and value are copied
            // and the parked one is removed.
            const pugi::xml_attribute parked = core->ref_.attr;
            // An attribute of the same name is reused: it keeps its place and takes the new value,
            // so the element does not end up with two.
            pugi::xml_attribute placed = element_.attribute(parked.name());
            if (!placed) {
                placed = element_.append_attribute(parked.name());
            }
            if (!placed || !placed.set_value(parked.value())) {
                return E_OUTOFMEMORY;
            }
            // Must come after the copy, as the name and value are read from the parked attribute.
            // The caller's object is then pointed at the placed one, so later reads and writes
            // through it reach the element.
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
} // namespace

// Lets code outside this source file build a list without seeing the NodeList class. The caller
// owns the one reference it comes with.
IXMLDOMNodeList* NewNodeList(Document* owner, const std::shared_ptr<DomState>& state, std::vector<NodeRef> nodes)
{
    auto* list = new NodeList(owner, state, std::move(nodes));
    list->AddRef();
    return list;
}

HRESULT NodeCore::Attributes(IXMLDOMNamedNodeMap** out) const
{
    // Nodes that are not elements have no map: the caller sees S_FALSE and a null result.
    if (IsAttribute() || ref_.node.type() != pugi::node_element) {
        return S_FALSE;
    }
    auto* map = new AttributeMap(owner_, state_, ref_.node);
    map->AddRef();
    *out = map;
    return S_OK;
}

// Moves the child and does not copy it, so a node taken from elsewhere in the tree leaves its old
// place and its handle stays valid. Both nodes must share one state.
HRESULT NodeCore::AppendChild(IXMLDOMNode* newChild, IXMLDOMNode** out)
{
    auto* child = dynamic_cast<NodeCore*>(newChild);
    if (child == nullptr || child->state_ != state_) {
        return E_INVALIDARG;
    }
    const pugi::xml_node_type here = ref_.node.type();
    if (IsAttribute() || child->IsAttribute() || (here != pugi::node_element && here != pugi::node_document)) {
        return E_FAIL;
    }
    const pugi::xml_node_type kind = child->ref_.node.type();
    // The document takes no text and at most one element, which keeps the tree in the form that
    // Parse demands.
    if (here == pugi::node_document) {
        if (kind == pugi::node_pcdata || kind == pugi::node_cdata) {
            return E_FAIL;
        }
        const pugi::xml_node root = state_->DocumentElement();
        // Appending the present root again is allowed, since it merely moves behind its siblings.
        if (kind == pugi::node_element && root && root != child->ref_.node) {
            return E_FAIL;
        }
    }
    // pugixml refuses a move that would put a node inside itself or its own descendant, which ends
    // here as E_FAIL.
    if (!ref_.node.append_move(child->ref_.node)) {
        return E_FAIL;
    }
    // Runs after the move, because the child may just have become the document element on which
    // the declarations go.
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

// The counterpart of Document::get_childNodes for every other node; the macro declares both.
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
} // namespace MsxmlDom
