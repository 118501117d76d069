// The XML DOM the system calls as MSXML: reference-counted node, list, attribute map,
// parse-error and document interfaces with HRESULT results. The document class is
// registered with the class registry under "MSXML2.DOMDocument". Texts are UTF-8 BSTRs.
#pragma once

#include <com.h>

enum DOMNodeType
{
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_ENTITY = 6,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
    NODE_DOCUMENT_TYPE = 10,
    NODE_DOCUMENT_FRAGMENT = 11,
    NODE_NOTATION = 12,
};

// The names as an imported type library spells them: MSXML::NODE_ELEMENT.
namespace MSXML
{
using ::DOMNodeType;
using enum ::DOMNodeType;
} // namespace MSXML

struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;
struct IXMLDOMParseError;

// Every node: elements, attributes, texts, comments and the document itself.
// Out parameters are set to null (or empty) before anything can fail; a node that is
// asked for and absent gives S_FALSE with a null result.
struct IXMLDOMNode : IDispatch
{
    static constexpr IID kIID = {0x51E0D001, 0x2C4B, 0x4E8A, {0x8D, 0x31, 0x71, 0x65, 0x6C, 0x78, 0x6D, 0x6C}};

    virtual HRESULT get_nodeName(BSTR* name) = 0;
    // VT_BSTR for attributes, texts, comments and processing instructions, else VT_NULL.
    virtual HRESULT get_nodeValue(VARIANT* value) = 0;
    // The value converted to text; E_FAIL on elements and documents.
    virtual HRESULT put_nodeValue(VARIANT value) = 0;
    virtual HRESULT get_nodeType(DOMNodeType* type) = 0;
    virtual HRESULT get_parentNode(IXMLDOMNode** parent) = 0;
    virtual HRESULT get_childNodes(IXMLDOMNodeList** children) = 0;
    virtual HRESULT get_firstChild(IXMLDOMNode** child) = 0;
    virtual HRESULT get_nextSibling(IXMLDOMNode** sibling) = 0;
    // Elements only; other nodes give S_FALSE and null.
    virtual HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) = 0;
    // Moves newChild (of the same document) to the end of this node's children.
    virtual HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) = 0;
    // The text of this node and all its descendants, concatenated.
    virtual HRESULT get_text(BSTR* text) = 0;
    virtual HRESULT get_xml(BSTR* xml) = 0;
    // XPath 1.0; prefixed names match literally.
    virtual HRESULT selectNodes(BSTR query, IXMLDOMNodeList** result) = 0;
    virtual HRESULT selectSingleNode(BSTR query, IXMLDOMNode** result) = 0;
    // From the xmlns declarations in scope; empty when the node has no namespace.
    virtual HRESULT get_namespaceURI(BSTR* uri) = 0;
};

// The node kinds are all served by the one node interface.
using IXMLDOMElement = IXMLDOMNode;
using IXMLDOMAttribute = IXMLDOMNode;
using IXMLDOMText = IXMLDOMNode;
using IXMLDOMComment = IXMLDOMNode;

// A snapshot of nodes in document order.
struct IXMLDOMNodeList : IDispatch
{
    static constexpr IID kIID = {0x51E0D002, 0x2C4B, 0x4E8A, {0x8D, 0x31, 0x71, 0x65, 0x6C, 0x78, 0x6D, 0x6C}};

    virtual HRESULT get_length(LONG* length) = 0;
    // S_FALSE and null outside 0 .. length - 1.
    virtual HRESULT get_item(LONG index, IXMLDOMNode** item) = 0;
};

// The attributes of one element.
struct IXMLDOMNamedNodeMap : IDispatch
{
    static constexpr IID kIID = {0x51E0D003, 0x2C4B, 0x4E8A, {0x8D, 0x31, 0x71, 0x65, 0x6C, 0x78, 0x6D, 0x6C}};

    virtual HRESULT getNamedItem(BSTR name, IXMLDOMNode** item) = 0;
    // Adds a new attribute of the document, or sets the value of the element's
    // attribute of that name; the node passed then stands for the element's attribute.
    virtual HRESULT setNamedItem(IXMLDOMNode* newItem, IXMLDOMNode** outNewItem) = 0;
    virtual HRESULT get_length(LONG* length) = 0;
    virtual HRESULT get_item(LONG index, IXMLDOMNode** item) = 0;
};

// The outcome of the last load: error code 0 when it succeeded.
struct IXMLDOMParseError : IDispatch
{
    static constexpr IID kIID = {0x51E0D004, 0x2C4B, 0x4E8A, {0x8D, 0x31, 0x71, 0x65, 0x6C, 0x78, 0x6D, 0x6C}};

    virtual HRESULT get_errorCode(LONG* code) = 0;
    virtual HRESULT get_reason(BSTR* reason) = 0;
    // From 1; 0 when the failure has no position.
    virtual HRESULT get_line(LONG* line) = 0;
    virtual HRESULT get_linepos(LONG* linepos) = 0;
    // The text of the failing line.
    virtual HRESULT get_srcText(BSTR* text) = 0;
};

// A document. No DTD is processed, no entity expanded and nothing fetched: a document
// with a DOCTYPE is refused with a parse error.
struct IXMLDOMDocument : IXMLDOMNode
{
    static constexpr IID kIID = {0x51E0D005, 0x2C4B, 0x4E8A, {0x8D, 0x31, 0x71, 0x65, 0x6C, 0x78, 0x6D, 0x6C}};

    virtual HRESULT get_documentElement(IXMLDOMElement** element) = 0;
    // NODE_ELEMENT or NODE_ATTRIBUTE (any integer variant). A prefixed name in a
    // namespace declares xmlns:prefix once, on the document element; an unprefixed
    // element in a namespace declares it on itself. E_FAIL for a name that is no XML name.
    virtual HRESULT createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) = 0;
    virtual HRESULT createTextNode(BSTR data, IXMLDOMText** text) = 0;
    // A file path (VT_BSTR). S_OK and VARIANT_TRUE when loaded; S_FALSE and
    // VARIANT_FALSE with the parse error set (and the document emptied) when not.
    virtual HRESULT load(VARIANT source, VARIANT_BOOL* isSuccessful) = 0;
    virtual HRESULT loadXML(BSTR xml, VARIANT_BOOL* isSuccessful) = 0;
    // A file path (VT_BSTR); the serialised text. A failure HRESULT when it cannot be written.
    virtual HRESULT save(VARIANT destination) = 0;
    virtual HRESULT get_parseError(IXMLDOMParseError** error) = 0;
};
using IXMLDOMDocument2 = IXMLDOMDocument;

using IXMLDOMNodePtr = _com_ptr_t<IXMLDOMNode>;
using IXMLDOMElementPtr = _com_ptr_t<IXMLDOMElement>;
using IXMLDOMAttributePtr = _com_ptr_t<IXMLDOMAttribute>;
using IXMLDOMTextPtr = _com_ptr_t<IXMLDOMText>;
using IXMLDOMNodeListPtr = _com_ptr_t<IXMLDOMNodeList>;
using IXMLDOMNamedNodeMapPtr = _com_ptr_t<IXMLDOMNamedNodeMap>;
using IXMLDOMParseErrorPtr = _com_ptr_t<IXMLDOMParseError>;
using IXMLDOMDocumentPtr = _com_ptr_t<IXMLDOMDocument>;
using IXMLDOMDocument2Ptr = _com_ptr_t<IXMLDOMDocument2>;

constexpr CLSID CLSID_DOMDocument = {0x51E0D0C1, 0x2C4B, 0x4E8A, {0x8D, 0x31, 0x71, 0x65, 0x6C, 0x78, 0x6D, 0x6C}};

namespace Msxml
{

// Registers the document class once under "MSXML2.DOMDocument"; later calls do
// nothing. CoInitializeEx registers it too (a built-in class of COM).
void RegisterClasses();

} // namespace Msxml
