// QELDOMHelpers: reading node texts as numbers and strings, appending elements, texts
// and attributes in a namespace, turning failed DOM calls into one exception, and
// escaping values so that any byte sequence survives as element text. Every helper
// takes interface pointers the caller owns and releases what it obtains itself.
#pragma once

#include <cstdint>

#include <msxml.h>

#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

namespace QELDOMHelpers
{

// The namespace of the object-tree documents.
inline constexpr const char* kTreeNamespaceUri = "x-schemas:x-qelsystem:/schemas/tree-vozuzuv.0.4.xml";

// A failed DOM call: "<call> failed, HRESULT is <hex> file: <file> line: <hex>".
class Exception : public QOXmsg
{
public:
    Exception(HRESULT result, const QOString& call, const QOString& file, uint32_t line);
    Exception(const Exception&) = default;
    ~Exception() override;

    QOString Call() const { return call_; }
    QOString File() const { return file_; }
    uint32_t Line() const noexcept { return line_; }
    HRESULT Result() const noexcept { return result_; }

private:
    QOString call_;
    QOString file_;
    uint32_t line_;
    HRESULT result_;
};

// Throws Exception for a failure code (file "domhelpers.cpp"); returns a success code.
HRESULT CheckHR(HRESULT result, const char* call, uint32_t line);
// The same for a caller's own file and line.
HRESULT CheckHR(HRESULT result, const char* call, const char* file, uint32_t line);

// The first node the query selects, for the caller to release; null when none.
IXMLDOMNode* SelectSingleNode(IXMLDOMNode* node, BSTR query);

// The node's text read as C's strtol / strtoul (base 0) with a 32-bit long, and strtod;
// 0 for an empty or absent text.
int32_t GetNodeTextAsInt(IXMLDOMNode* node);
uint32_t GetNodeTextAsLong(IXMLDOMNode* node);
double GetNodeTextAsDouble(IXMLDOMNode* node);
// The text; empty when the node has none.
QOString GetNodeTextAsValue(IXMLDOMNode* node);
// A new text owned by the caller; null when the text is empty.
QOString* GetNodeText(IXMLDOMNode* node);

// A new BSTR "MSXML2.DOMDocument"; raises _com_error E_OUTOFMEMORY when it cannot be made.
BSTR DocumentProgId();

// A new element appended to parent; the caller releases it.
IXMLDOMNode* AppendNewNode(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tagName, BSTR namespaceUri);
// A text child of element.
void AppendTextNode(IXMLDOMDocument* doc, BSTR value, IXMLDOMNode* element);
// A new element holding the value as text; a value that does not convert to text
// raises its _com_error.
IXMLDOMNode* AppendValueNode(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tagName, BSTR namespaceUri,
                             _variant_t value);
// In the object-tree namespace.
IXMLDOMNode* AppendNumberNode(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tagName, int32_t value);
IXMLDOMNode* AppendStringNode(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tagName, const QOString& value);
// Sets the attribute, in the object-tree namespace, to the value as text.
void SetAttribute(IXMLDOMNode* element, IXMLDOMDocument* doc, BSTR name, _variant_t value);

// Backslash escapes for backslash, line feed, carriage return, tab and every byte
// outside 0x20..0x7F ("\xe9"); the text is replaced only when something was escaped.
void EscapeText(QOString& text);
// The reverse, also "\s" for a blank and upper-case hexadecimal digits; a cut escape
// at the end ends the text.
void UnescapeText(QOString& text);

} // namespace QELDOMHelpers
