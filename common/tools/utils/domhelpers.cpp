/*
 * Reads, builds and escapes text for XML documents held in the MSXML DOM. The readers fetch a
 * node's text through one shared function and then convert it, so a null node reads the same as an
 * empty text. The builders create a node, turn failed creation into an Exception through CheckHR,
 * and hand the new element to the caller with one reference to release. Numbers, strings and
 * attribute values pass through a BSTR variant first. The two escaping functions work on a
 * QOString alone and touch no document.
 */
#include "tools/utils/domhelpers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace
{

const char* const kFile = "domhelpers.cpp";

QOString Message(HRESULT result, const QOString& call, const QOString& file, uint32_t line)
{
    std::ostringstream text;
    // The stream stays in hexadecimal for the line as well.
    text << call << " failed, HRESULT is " << std::hex << static_cast<uint32_t>(result) << " file: " << file
         << " line: " << line;
    return StreamToString(text);
}

// get_text's result is not tested: a failure reads as an empty text.
std::string NodeText(IXMLDOMNode* node)
{
    if (node == nullptr) {
        return {};
    }
    BSTR text = nullptr;
    node->get_text(&text);
    // The length comes from the BSTR and not from a terminator, so embedded zero bytes are kept.
    // For a null BSTR it is 0, and the literal only supplies a valid pointer.
    std::string out(text != nullptr ? text : "", SysStringLen(text));
    SysFreeString(text);
    return out;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns -1 for anything but a hexadecimal digit, which UnescapeText uses to tell a malformed
// escape from a real one.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A VT_I4 variant owns no memory, so the result needs no VariantClear.
VARIANT Int4(LONG value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// A BSTR passes through untouched. ChangeType raises _com_error when there is no text form, as for
// VT_NULL.
void ToText(_variant_t& value)
{
    if (value.vt != VT_BSTR) {
        value.ChangeType(VT_BSTR);
    }
}

} // namespace

namespace QELDOMHelpers
{

// The base is built before the members, so the message is made from the parameters and not from
// call_ or file_.
Exception::Exception(HRESULT result, const QOString& call, const QOString& file, uint32_t line)
    : QOXmsg(Message(result, call, file, line)), call_(call), file_(file), line_(line), result_(result)
{
}

Exception::~Exception() = default;

HRESULT CheckHR(HRESULT result, const char* call, uint32_t line)
{
    return CheckHR(result, call, kFile, line);
}

HRESULT CheckHR(HRESULT result, const char* call, const char* file, uint32_t line)
{
    // FAILED looks only at the sign, so S_FALSE is returned like S_OK and does not throw.
    if (FAILED(result)) {
        throw Exception(result, QOString(call), QOString(file), line);
    }
    return result;
}

IXMLDOMNode* SelectSingleNode(IXMLDOMNode* node, BSTR query)
{
    if (node == nullptr) {
        return nullptr;
    }
    IXMLDOMNode* found = nullptr;
    // The HRESULT is not looked at: an invalid query leaves found null, just like a query without
    // a match.
    node->selectSingleNode(query, &found);
    return found;
}

int32_t GetNodeTextAsInt(IXMLDOMNode* node)
{
    const std::string text = NodeText(node);
    // strtol with a 32-bit long: clamps at the 32-bit limits.
    const long long value = std::strtoll(text.c_str(), nullptr, 0);
    // strtoll saturates at 64 bits, so even a text of 23 nines arrives here as a large positive
    // value and is clamped.
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

uint32_t GetNodeTextAsLong(IXMLDOMNode* node)
{
    const std::string text = NodeText(node);
    // strtoul with a 32-bit long: a magnitude beyond 32 bits gives the maximum, a
    // negative one wraps.
    const char* p = text.c_str();
    // Blanks and sign are taken off by hand so that strtoull sees the bare magnitude. Given "-010"
    // whole, it would negate in 64 bits, and the range test below would answer 0xFFFFFFFF instead
    // of 0xFFFFFFF8.
    while (IsSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // strtoull would skip blanks and take a sign of its own, so "- 5" has to be stopped here; it
    // reads as 0.
    if (*p < '0' || *p > '9') {
        return 0;
    }
    // strtoull sets errno only on failure; an ERANGE left from an earlier call would turn a small
    // number into the maximum.
    errno = 0;
    const unsigned long long magnitude = std::strtoull(p, nullptr, 0);
    if (errno == ERANGE || magnitude > UINT32_MAX) {
        return UINT32_MAX;
    }
    const auto value = static_cast<uint32_t>(magnitude);
    // Unsigned subtraction wraps by definition: "-010" has magnitude 8 and gives 0xFFFFFFF8.
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

double GetNodeTextAsDouble(IXMLDOMNode* node)
{
    // strtod knows no octal, so "017" is 17 here but 15 for the integer readers.
    return std::strtod(NodeText(node).c_str(), nullptr);
}

QOString GetNodeTextAsValue(IXMLDOMNode* node)
{
    const std::string text = NodeText(node);
    return QOString(text.data(), text.size());
}

QOString* GetNodeText(IXMLDOMNode* node)
{
    const std::string text = NodeText(node);
    if (text.empty()) {
        return nullptr;
    }
    return new QOString(text.data(), text.size());
}

BSTR DocumentProgId()
{
    BSTR progId = SysAllocString("MSXML2.DOMDocument");
    if (progId == nullptr) {
        throw _com_error(E_OUTOFMEMORY);
    }
    return progId;
}

IXMLDOMNode* AppendNewNode(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tagName, BSTR namespaceUri)
{
    IXMLDOMNodePtr pNodeTmp;
    // The call text and number are literals that end up in the exception; they do not follow the
    // position of this statement, and the tests compare both.
    CheckHR(doc->createNode(Int4(NODE_ELEMENT), tagName, namespaceUri, &pNodeTmp),
            "pDoc->createNode(CComVariant(MSXML::NODE_ELEMENT), tag_name, namespace_uri, &pNodeTmp)", 122);
    IXMLDOMNodePtr pNewChild;
    // If this throws, pNodeTmp releases the unattached element. On success pNewChild drops its own
    // reference, and only the detached one reaches the caller.
    CheckHR(parent->appendChild(pNodeTmp, &pNewChild), "pNodeContext->appendChild(pNodeTmp, &pNewChild)", 123);
    return pNodeTmp.Detach();
}

void AppendTextNode(IXMLDOMDocument* doc, BSTR value, IXMLDOMNode* element)
{
    IXMLDOMTextPtr pText_tmp;
    CheckHR(doc->createTextNode(value, &pText_tmp), "pDoc->createTextNode(value, &pText_tmp)", 93);
    IXMLDOMNodePtr appended;
    element->appendChild(pText_tmp, &appended);
}

IXMLDOMNode* AppendValueNode(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tagName, BSTR namespaceUri,
                             _variant_t value)
{
    IXMLDOMNodePtr element;
    // Attach takes over the reference AppendNewNode returned without adding another. Should the
    // conversion below throw, the smart pointer releases it.
    element.Attach(AppendNewNode(doc, parent, tagName, namespaceUri));
    ToText(value);
    if (element) {
        AppendTextNode(doc, value.bstrVal, element);
    }
    value.Clear();
    return element.Detach();
}

IXMLDOMNode* AppendNumberNode(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tagName, int32_t value)
{
    // ns owns the BSTR that GetBSTR lends out, so it has to live until the call returns.
    const _bstr_t ns(kTreeNamespaceUri);
    return AppendValueNode(doc, parent, tagName, ns.GetBSTR(), _variant_t(static_cast<long>(value)));
}

IXMLDOMNode* AppendStringNode(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tagName, const QOString& value)
{
    const _bstr_t ns(kTreeNamespaceUri);
    const _bstr_t text(value.View());
    return AppendValueNode(doc, parent, tagName, ns.GetBSTR(), _variant_t(text));
}

void SetAttribute(IXMLDOMNode* element, IXMLDOMDocument* doc, BSTR name, _variant_t value)
{
    const _bstr_t namespace_uri(kTreeNamespaceUri);
    IXMLDOMNodePtr pAttribute;
    CheckHR(doc->createNode(Int4(NODE_ATTRIBUTE), name, namespace_uri.GetBSTR(), &pAttribute),
            "pDoc->createNode(CComVariant(MSXML::NODE_ATTRIBUTE), name, namespace_uri, &pAttribute)", 149);
    if (!pAttribute) {
        return;
    }
    // Conversion and value come before the attribute joins the element, so a value without a text
    // form throws while the element still has its old attributes.
    ToText(value);
    CheckHR(pAttribute->put_nodeValue(value), "pAttribute->put_nodeValue(v)", 154);
    IXMLDOMNamedNodeMapPtr pCurrentAttributes;
    CheckHR(element->get_attributes(&pCurrentAttributes), "pNodeContext->get_attributes(&pCurrentAttributes)", 158);
    if (!pCurrentAttributes) {
        return;
    }
    IXMLDOMNodePtr pNewAttribute;
    // setNamedItem replaces an attribute of the same name, which is why setting one twice leaves a
    // single attribute with the later value.
    CheckHR(pCurrentAttributes->setNamedItem(pAttribute, &pNewAttribute),
            "pCurrentAttributes->setNamedItem(pAttribute, &pNewAttribute)", 162);
}

void EscapeText(QOString& text)
{
    static const char kHex[] = "0123456789abcdef";
    const std::string_view in = text.View();
    std::string out;
    bool escaped = false;
    for (const char ch : in) {
        // A plain char may be signed; 0xE9 would then be negative, fail the range test differently
        // and give a negative index into kHex. Unsigned, it splits into 14 and 9, written "\xe9".
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c <= 0x7F && c != '\\') {
            out += ch;
            continue;
        }
        escaped = true;
        out += '\\';
        switch (c) {
        case '\\':
            out += '\\';
            break;
        case '\n':
            out += 'n';
            break;
        case '\r':
            out += 'r';
            break;
        case '\t':
            out += 't';
            break;
        default:
            out += 'x';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    // in is a view into text, so the text may be replaced only after the loop. Without an escape
    // it keeps its storage.
    if (escaped) {
        text = QOString(out.data(), out.size());
    }
}

void UnescapeText(QOString& text)
{
    const std::string_view in = text.View();
    std::string out;
    bool escaped = false;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        escaped = true;
        // A lone backslash at the very end is dropped.
        if (i + 1 >= in.size()) {
            break;
        }
        const char next = in[++i];
        switch (next) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 's':
            out += ' ';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            // i stands on the 'x', so i + 1 never exceeds the size. For "ab\x4" the size is 5 and
            // i is 3: one digit is left, and the result is "ab".
            if (in.size() - (i + 1) < 2) {
                // A cut escape ends the text.
                i = in.size();
                // This leaves only the switch; i set to the size is what ends the loop.
                break;
            }
            const int high = HexDigit(in[i + 1]);
            const int low = HexDigit(in[i + 2]);
            // Only the backslash is lost and i stays on the 'x', so the next characters are read
            // as ordinary text: "\xzz" becomes "xzz".
            if (high < 0 || low < 0) {
                out += 'x';
                break;
            }
            out += static_cast<char>((high << 4) | low);
            i += 2;
            break;
        }
        // Covers the escaped backslash as well as unknown escapes, which yield the character
        // itself: "\q" becomes "q".
        default:
            out += next;
        }
    }
    if (escaped) {
        text = QOString(out.data(), out.size());
    }
}

} // namespace QELDOMHelpers
