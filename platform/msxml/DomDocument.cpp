// The document of the XML DOM over pugixml: load and save, parse errors, created
// nodes. pugixml keeps no free-standing nodes, so created nodes wait under a hidden
// element of their own document until they are appended; walks, XPath results and
// serialisation skip it. No element, text or comment is freed before its document, so
// node objects that hold the document's state keep valid handles.
#include "DomNode.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace MsxmlDom
{
namespace
{

// Parse failures in the XML parser's own range of negative codes.
constexpr LONG kNoRootElement = static_cast<LONG>(0xC00CE5A2u);
// The low byte is zero so that Parse can OR in the pugixml status: status_end_element_mismatch is
// 14, which gives 0xC00CE50E. A status must therefore stay within one byte to leave the rest of
// the code intact.
constexpr LONG kSyntaxError = static_cast<LONG>(0xC00CE500u);
constexpr LONG kDtdProhibited = static_cast<LONG>(0xC00CE5A0u);
constexpr LONG kTopLevelError = static_cast<LONG>(0xC00CE5A1u);

// Plain Win32 error numbers, to be wrapped by HRESULT_FROM_WIN32 before they leave the document: 2
// becomes 0x80070002.
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorPathNotFound = 3;
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorWriteFault = 29;
constexpr DWORD kErrorDiskFull = 112;

// A fragment parse keeps text outside the document element, which is then refused.
// Blanks that are an element's whole content are kept: they can be a value.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_comments | pugi::parse_declaration | pugi::parse_pi |
                                 pugi::parse_doctype | pugi::parse_fragment | pugi::parse_ws_pcdata_single;

// The outcome of the last load. The defaults stand for success or for no load yet; line and
// linepos count from 1 when a position is known and stay 0 when it is not.
struct ParseInfo
{
    LONG code = 0;
    std::string reason;
    LONG line = 0;
    LONG linepos = 0;
    std::string srcText;
};

// A snapshot: it owns a copy of the ParseInfo, so a later load on the document does not change an
// error object that a caller already holds.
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
    // Makes a new string on each call, so each caller receives its own BSTR.
    static HRESULT Put(BSTR* out, const std::string& value)
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        return NewBstr(value, out);
    }

    ParseInfo info_;
};

// Maps errno to a Win32 code. The direction matters for ENOENT: opening for writing creates the
// file, so a missing name must mean a missing directory (3), while for reading it means the file
// itself (2). Values without a case, 0 included, fall to the write fault.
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

} // namespace

// The document is a COM object and a NodeCore whose ref_ is the pugixml document node. Each load
// swaps in another DomState, while nodes and lists handed out earlier keep the former one through
// their own shared pointer and go on reading the old tree.
class Document final : public ComPlatform::Object<IXMLDOMDocument>, public NodeCore
{
public:
    // ref_ can be set only in the body, because the document node lives inside the state that the
    // base constructor has just received. The owner is this object itself, held as a plain pointer
    // so that it does not keep itself alive.
    Document() : NodeCore(this, NewState(), {}) { ref_.node = state_->doc; }

    QEL_DOM_NODE_METHODS

    HRESULT get_documentElement(IXMLDOMElement** element) override
    {
        if (element == nullptr) {
            return E_POINTER;
        }
        *element = nullptr;
        // A document without a root, such as a new one or one whose load failed, gives S_FALSE and
        // leaves the result null.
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
        // The text waits under the parking element until AppendChild moves it. A null BSTR gives
        // an empty text node, through Chars.
        return Guard([&] {
            pugi::xml_node t = state_->parking.append_child(pugi::node_pcdata);
            if (!t || !t.set_value(Chars(data))) {
                return E_OUTOFMEMORY;
            }
            return Give({t, {}}, text);
        });
    }

    HRESULT load(VARIANT source, VARIANT_BOOL* isSuccessful) override
    {
        if (isSuccessful != nullptr) {
            *isSuccessful = VARIANT_FALSE;
        }
        // Only a path in a non-empty BSTR is accepted. This refusal comes before anything is
        // touched, so the current document and its parse error stay as they were.
        if (source.vt != VT_BSTR || SysStringLen(source.bstrVal) == 0) {
            return E_INVALIDARG;
        }
        return Guard([&] {
            std::string data;
            std::FILE* f = std::fopen(source.bstrVal, "rb");
            if (f == nullptr) {
                // errno is taken first, before another library call can overwrite it.
                const DWORD code = Win32ErrorOf(errno, false);
                // A file that cannot be opened counts as a failed load: the document is emptied,
                // the code goes to parseError and the caller gets S_FALSE. Offset -1 says that
                // there is no position in a text to report.
                return Fail(HRESULT_FROM_WIN32(code),
                            code == kErrorFileNotFound ? "The system cannot locate the object specified."
                                                       : "The file could not be opened.",
                            -1, data);
            }
            char buffer[65536];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
                data.append(buffer, n);
            }
            // fread returns 0 both at the end of the file and on an error, so ferror tells them
            // apart. It has to be asked before fclose ends the stream.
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
        // The BSTR's own length is used, not a search for the terminator, so the parser sees the
        // whole string.
        return Guard([&] { return Parse(std::string(Chars(xml), SysStringLen(xml)), isSuccessful); });
    }

    HRESULT save(VARIANT destination) override
    {
        if (destination.vt != VT_BSTR || SysStringLen(destination.bstrVal) == 0) {
            return E_INVALIDARG;
        }
        return Guard([&] {
            // The text is built before the file is opened: "wb" truncates, so running out of
            // memory here leaves an existing file as it was.
            const std::string text = Xml();
            std::FILE* f = std::fopen(destination.bstrVal, "wb");
            if (f == nullptr) {
                return HRESULT_FROM_WIN32(Win32ErrorOf(errno, true));
            }
            const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
            // Saved now because fclose may change errno.
            const int error = written ? 0 : errno;
            // fclose stands first so that the file is closed after a failed write too. Its result
            // counts, since buffered data may reach the disk only here and a full disk may not
            // show earlier. The error of the write, if there was one, wins over that of the close.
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
            // An object is given whether or not a load has failed; after a success its code is 0.
            auto* e = new ParseError(parse_);
            e->AddRef();
            *error = e;
            return S_OK;
        });
    }

    // MakeNode compares this with a node's state to tell whether the node belongs to the tree that
    // is loaded now.
    const std::shared_ptr<DomState>& State() const { return state_; }

protected:
    void* FindMore(REFIID riid) override
    {
        return riid == IXMLDOMNode::kIID ? static_cast<IXMLDOMNode*>(this) : nullptr;
    }

private:
    HRESULT CreateNode(const VARIANT& type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node)
    {
        VARIANT kind;
        VariantInit(&kind);
        // The type may come in any form that converts to an integer, such as a short or the text
        // "1".
        if (FAILED(VariantChangeType(&kind, &type, 0, VT_I4))) {
            return E_INVALIDARG;
        }
        const std::string_view qname(Chars(name), SysStringLen(name));
        const std::string_view uri(Chars(namespaceURI), SysStringLen(namespaceURI));
        // The name is checked before the kind, so an empty or malformed name gives E_FAIL even for
        // a kind that would be refused with E_INVALIDARG below.
        if (!IsQName(qname) || qname.size() != std::char_traits<char>::length(Chars(name))) {
            return E_FAIL;
        }
        const std::string prefix(PrefixOf(qname));
        if (kind.lVal != NODE_ELEMENT && kind.lVal != NODE_ATTRIBUTE) {
            return E_INVALIDARG;
        }
        // emplace keeps the first binding of a prefix: after "a" for "urn:1", a request for "a"
        // with "urn:2" leaves the map alone and is handled by a declaration on the element itself.
        // The reserved prefixes xmlns and xml are not recorded, as NamespaceUri answers for them
        // directly.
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
            // With "a" bound to "urn:1", an element "a:x" in "urn:1" needs nothing here, since
            // DeclarePrefixes puts that binding on the root. The same name in "urn:2" does, and so
            // does "x" with any URI, as the map holds no default namespace.
            const bool local = !uri.empty() &&
                               (prefix.empty() || (known != state_->prefixes.end() && known->second != uri));
            if (local) {
                // A default namespace, or a prefix already bound elsewhere: declared here.
                const std::string decl = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
                pugi::xml_attribute a = made.node.append_attribute(decl.c_str());
                if (!a || !a.set_value(std::string(uri).c_str())) {
                    return E_OUTOFMEMORY;
                }
            }
        } else {
            // A created attribute hangs on the parking element itself. That makes ref_.node equal
            // to parking, which is how SetNamedItem recognises an attribute still waiting to be
            // placed.
            made.node = state_->parking;
            made.attr = state_->parking.append_attribute(Chars(name));
            if (!made.attr) {
                return E_OUTOFMEMORY;
            }
        }
        // Does nothing while there is no document element; AppendChild calls it again once one may
        // have arrived.
        DeclarePrefixes(*state_);
        return Give(made, node);
    }

    // Ends a failed load: replaces the document by an empty one, records the error and returns
    // S_FALSE. A negative offset leaves the position unset; otherwise it is a byte index into
    // data, from which line, column and source line are worked out.
    HRESULT Fail(LONG code, const std::string& reason, ptrdiff_t offset, const std::string& data)
    {
        state_ = NewState();
        ref_ = {state_->doc, {}};
        parse_ = ParseInfo();
        parse_.code = code;
        parse_.reason = reason;
        if (offset >= 0) {
            // The clamp keeps every index below within data, even if the parser reports an offset
            // past its end.
            const size_t at = std::min(static_cast<size_t>(offset), data.size());
            size_t lineStart = 0;
            if (at > 0) {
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
            // A CR LF ending is cut off whole, so srcText carries no line break.
            if (lineEnd > lineStart && data[lineEnd - 1] == '\r') {
                --lineEnd;
            }
            parse_.line = static_cast<LONG>(std::min<size_t>(lines, 0x7FFFFFFF));
            // Columns count characters, not UTF-8 continuation bytes.
            size_t column = 1;
            for (size_t i = lineStart; i < at; ++i) {
                // Continuation bytes have the form 10xxxxxx and are not counted. A two-byte letter
                // before the error moves the column by one, not two.
                column += (static_cast<unsigned char>(data[i]) & 0xC0) != 0x80 ? 1 : 0;
            }
            parse_.linepos = static_cast<LONG>(std::min<size_t>(column, 0x7FFFFFFF));
            parse_.srcText = data.substr(lineStart, lineEnd - lineStart);
        }
        return S_FALSE;
    }

    // Builds the new tree in a state of its own and installs it only when every check has passed.
    // If memory runs out on the way, the exception leaves the current document and its parse error
    // unchanged; a parse failure goes through Fail, which empties the document.
    HRESULT Parse(const std::string& data, VARIANT_BOOL* isSuccessful)
    {
        auto fresh = std::make_shared<DomState>();
        // load_buffer works on a copy of the data, so the tree does not depend on it afterwards
        // and the error positions can still be read from the original bytes.
        const pugi::xml_parse_result result = fresh->doc.load_buffer(data.data(), data.size(), kParseFlags,
                                                                     pugi::encoding_auto);
        if (!result) {
            if (result.status == pugi::status_out_of_memory) {
                throw std::bad_alloc();
            }
            return Fail(kSyntaxError | static_cast<LONG>(result.status), result.description(), result.offset, data);
        }
        int elements = 0;
        for (pugi::xml_node c = fresh->doc.first_child(); c; c = c.next_sibling()) {
            // The doctype is visible here because kParseFlags asks for parse_doctype; without that
            // flag pugixml would skip it silently and this check would not fire.
            if (c.type() == pugi::node_doctype) {
                return Fail(kDtdProhibited, "DTD is prohibited.", c.offset_debug(), data);
            }
            const bool element = c.type() == pugi::node_element;
            elements += element ? 1 : 0;
            if ((element && elements > 1) || c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
                ptrdiff_t at = c.offset_debug();
                // A text node begins with the blanks before it, so the position is moved to the
                // first real character: for a root of four bytes followed by a blank and "x", from
                // offset 4 to 5, reported as column 6. An offset of -1 skips the loop and stays
                // without a position.
                while (!element && at >= 0 && static_cast<size_t>(at) < data.size() &&
                       (data[at] == ' ' || data[at] == '\t' || data[at] == '\r' || data[at] == '\n')) {
                    ++at;
                }
                return Fail(kTopLevelError, "Only one top level element is allowed.", at, data);
            }
        }
        // A fragment parse accepts input that has no element, empty input included, so the count
        // decides. The error is placed at the end of the data.
        if (elements == 0) {
            return Fail(kNoRootElement, "XML document must have a top level element.",
                        static_cast<ptrdiff_t>(data.size()), data);
        }
        // Parking comes after the scan, or the hidden element would be counted as a top level
        // element. It also cannot come before load_buffer, which clears the document.
        if (!fresh->Park()) {
            throw std::bad_alloc();
        }
        state_ = std::move(fresh);
        // ref_ has to follow state_, since the old handle points into the previous document.
        ref_ = {state_->doc, {}};
        parse_ = ParseInfo();
        if (isSuccessful != nullptr) {
            *isSuccessful = VARIANT_TRUE;
        }
        return S_OK;
    }

    ParseInfo parse_;
};

// Defined here and not in the header, because the cast needs the complete Document class.
DocRef::DocRef(Document* d) : d_(d)
{
    static_cast<IXMLDOMDocument*>(d_)->AddRef();
}

DocRef::~DocRef()
{
    static_cast<IXMLDOMDocument*>(d_)->Release();
}

// Returns an object with one reference for the caller. The document node is answered by the
// document object itself, so that climbing to it gives back the same object and not a second one.
IXMLDOMNode* MakeNode(Document* owner, const std::shared_ptr<DomState>& state, const NodeRef& ref)
{
    if (!ref.attr && ref.node.type() == pugi::node_document) {
        // The node comes from a tree that a later load has replaced. The owner now stands for
        // another document, so there is no object to give and Give turns the null into S_FALSE.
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

// The macro only declares this method. It goes through NewNodeList because the list class is
// private to the node source file.
HRESULT Document::get_childNodes(IXMLDOMNodeList** children)
{
    if (children == nullptr) {
        return E_POINTER;
    }
    *children = nullptr;
    return Guard([&] {
        *children = NewNodeList(owner_, state_, Children());
        return S_OK;
    });
}

} // namespace MsxmlDom

namespace Msxml
{

void RegisterClasses()
{
    // Registration happens once however often this is called, and from whichever thread.
    static std::once_flag once;
    std::call_once(once, [] {
        ComPlatform::RegisterClass(CLSID_DOMDocument, "MSXML2.DOMDocument",
                                   ComPlatform::FactoryOf<MsxmlDom::Document>());
    });
}

namespace
{
// The comma expression turns the call into an initialiser, so the function is handed over during
// static initialisation without anyone calling into this source file.
const bool g_added = (ComPlatform::AddBuiltInClasses(&RegisterClasses), true);
} // namespace

} // namespace Msxml
