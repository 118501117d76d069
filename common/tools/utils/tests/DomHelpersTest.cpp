/*
 * Tests the DOM helpers on real documents and the escaping functions on plain strings. Before each
 * document test the fixture creates a document with one root element in the tree namespace; the
 * tests add children, read them back by query or conversion and in places compare the whole XML.
 * Failing calls are checked for their exception's message, call text and line, and afterwards for
 * leaving the document unchanged. The escaping tests go both ways and also check that a text
 * without escapes keeps its storage.
 */
#include "tools/utils/domhelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/Concat.h"

namespace
{

using namespace QELDOMHelpers;

// Copies the text and frees the BSTR, so the caller must not use b afterwards. A null b gives an
// empty string.
std::string Take(BSTR b)
{
    std::string s(b != nullptr ? b : "", SysStringLen(b));
    SysFreeString(b);
    return s;
}

class DomHelpersTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        BSTR progId = DocumentProgId();
        EXPECT_EQ("MSXML2.DOMDocument", std::string(progId));
        EXPECT_EQ(S_OK, doc_.CreateInstance(progId));
        SysFreeString(progId);
        // A fatal assertion, because the lines below use the document.
        ASSERT_TRUE(doc_);
        // With the document itself as parent, the new element becomes the document element.
        root_.Attach(AppendNewNode(doc_, doc_, B("t:T"), B(kTreeNamespaceUri)));
        ASSERT_TRUE(root_);
    }

    // A text kept alive for the test's length.
    BSTR B(const char* text)
    {
        texts_.emplace_back(text);
        // One helper call often takes several of these BSTRs, so each must stay valid while texts_
        // grows. That relies on a _bstr_t keeping its buffer when the vector moves or copies it.
        return texts_.back().GetBSTR();
    }

    // A child element of the root holding text (no text child when it is empty).
    IXMLDOMNodePtr Element(const std::string& text)
    {
        IXMLDOMNodePtr e;
        // Attach takes over the returned reference; the tree holds its own, so the element stays
        // in the document when e goes away.
        e.Attach(AppendNewNode(doc_, root_, B("t:V"), B(kTreeNamespaceUri)));
        if (!text.empty()) {
            AppendTextNode(doc_, B(text.c_str()), e);
        }
        return e;
    }

    std::string Xml()
    {
        BSTR b = nullptr;
        EXPECT_EQ(S_OK, doc_->get_xml(&b));
        return Take(b);
    }

    IXMLDOMDocumentPtr doc_;
    IXMLDOMNodePtr root_;
    std::vector<_bstr_t> texts_;
};

TEST_F(DomHelpersTest, NumberTextsReadAsThirtyTwoBitCLibraryConversions)
{
    // The integer columns use base 0, the double column does not: in "09" the 0 announces octal
    // and 9 is no octal digit, so the integers are 0 and the double is 9. "1.5e3" stops at the
    // point and gives 1. The signed reader clamps where the unsigned one wraps or takes the
    // maximum: "-1" wraps to 0xFFFFFFFF, while "-4294967296" is too large in magnitude and gives
    // the maximum.
    const struct
    {
        const char* text;
        int32_t asInt;
        uint32_t asLong;
        double asDouble;
    } cases[] = {
        {"0x1F", 31, 31, 31.0},
        {"017", 15, 15, 17.0},
        {"12abc", 12, 12, 12.0},
        {"", 0, 0, 0.0},
        {"09", 0, 0, 9.0},
        {"0X10", 16, 16, 16.0},
        {" \t42", 42, 42, 42.0},
        {"-2147483648", INT32_MIN, 0x80000000u, -2147483648.0},
        {"2147483648", INT32_MAX, 0x80000000u, 2147483648.0},
        {"4294967295", INT32_MAX, 0xFFFFFFFFu, 4294967295.0},
        {"4294967296", INT32_MAX, 0xFFFFFFFFu, 4294967296.0},
        {"99999999999999999999999", INT32_MAX, 0xFFFFFFFFu, 1e23},
        {"-1", -1, 0xFFFFFFFFu, -1.0},
        {"-4294967296", INT32_MIN, 0xFFFFFFFFu, -4294967296.0},
        {"-010", -8, 0xFFFFFFF8u, -10.0},
        {"+7", 7, 7, 7.0},
        {"1.5e3", 1, 1, 1500.0},
        {"-", 0, 0, 0.0},
        {"- 5", 0, 0, 0.0},
        {"abc", 0, 0, 0.0},
    };
    for (const auto& c : cases) {
        IXMLDOMNodePtr e = Element(c.text);
        EXPECT_EQ(c.asInt, GetNodeTextAsInt(e)) << c.text;
        EXPECT_EQ(c.asLong, GetNodeTextAsLong(e)) << c.text;
        // Exact comparison works because every expected double is the nearest value to its text.
        EXPECT_EQ(c.asDouble, GetNodeTextAsDouble(e)) << c.text;
        EXPECT_EQ(c.text, std::string(GetNodeTextAsValue(e).View())) << c.text;
    }
}

TEST_F(DomHelpersTest, AnEmptyTextIsNullOrEmpty)
{
    IXMLDOMNodePtr empty = Element("");
    // The unique_ptr frees the text should one come back after all.
    EXPECT_EQ(nullptr, std::unique_ptr<QOString>(GetNodeText(empty)));
    EXPECT_TRUE(GetNodeTextAsValue(empty).IsEmpty());
    // A null node counts as one without text, so the numbers are 0 and not an error.
    EXPECT_EQ(0, GetNodeTextAsInt(nullptr));
    EXPECT_EQ(0u, GetNodeTextAsLong(nullptr));
    EXPECT_EQ(nullptr, std::unique_ptr<QOString>(GetNodeText(nullptr)));

    IXMLDOMNodePtr full = Element("a\tb");
    std::unique_ptr<QOString> text(GetNodeText(full));
    ASSERT_NE(nullptr, text);
    EXPECT_EQ("a\tb", *text);
}

TEST_F(DomHelpersTest, SelectSingleNodeGivesTheFirstMatchOrNull)
{
    // The returned pointers are dropped at once; the tree keeps both elements alive. The first in
    // document order holds "1".
    Element("1");
    Element("2");
    IXMLDOMNodePtr found;
    found.Attach(SelectSingleNode(doc_, B("//t:V")));
    ASSERT_TRUE(found);
    EXPECT_EQ(1, GetNodeTextAsInt(found));
    EXPECT_EQ(nullptr, SelectSingleNode(doc_, B("//t:None")));
    // A malformed query gives null rather than an exception.
    EXPECT_EQ(nullptr, SelectSingleNode(doc_, B("//[")));
    EXPECT_EQ(nullptr, SelectSingleNode(nullptr, B("//t:V")));
}

TEST_F(DomHelpersTest, WriteHelpersBuildTextsAndAttributesInTheTreeNamespace)
{
    IXMLDOMNodePtr h, n, u, r, v;
    h.Attach(AppendNumberNode(doc_, root_, B("t:H"), INT32_MIN));
    n.Attach(AppendStringNode(doc_, root_, B("t:N"), QOString("Name <1> & \xc3\xa9")));
    VARIANT uintValue;
    VariantInit(&uintValue);
    // The variant is filled by hand to get an unsigned type: the text must be "4294967295" and not
    // "-1".
    uintValue.vt = VT_UINT;
    uintValue.uintVal = 4294967295u;
    u.Attach(AppendValueNode(doc_, root_, B("t:U"), B(kTreeNamespaceUri), _variant_t(uintValue)));
    r.Attach(AppendValueNode(doc_, root_, B("t:R"), B(kTreeNamespaceUri), _variant_t(0.1)));
    SetAttribute(h, doc_, B("t:SA"), _variant_t("ModuleObj"));
    SetAttribute(h, doc_, B("t:P"), _variant_t(static_cast<long>(-5)));
    SetAttribute(h, doc_, B("t:LB"), _variant_t(1.0 / 3.0));
    // Setting an attribute again replaces its value.
    SetAttribute(h, doc_, B("t:P"), _variant_t(static_cast<long>(6)));

    // The texts come back unescaped, with "<" and "&" as they were given, although the XML
    // compared below holds entities.
    const struct
    {
        const char* query;
        const char* text;
    } reads[] = {
        {"/t:T/t:H", "-2147483648"},
        {"/t:T/t:N", "Name <1> & \xc3\xa9"},
        {"/t:T/t:U", "4294967295"},
        {"/t:T/t:R", "0.1"},
        {"/t:T/t:H/@t:SA", "ModuleObj"},
        {"/t:T/t:H/@t:P", "6"},
        {"/t:T/t:H/@t:LB", "0.3333333333333333"},
    };
    for (const auto& read : reads) {
        IXMLDOMNodePtr found;
        found.Attach(SelectSingleNode(doc_, B(read.query)));
        ASSERT_TRUE(found) << read.query;
        EXPECT_EQ(read.text, std::string(GetNodeTextAsValue(found).View())) << read.query;
    }
    IXMLDOMNodePtr handle;
    handle.Attach(SelectSingleNode(doc_, B("//t:H")));
    // The handle was written as the signed "-2147483648". Its magnitude 2147483648, negated in 32
    // bits, is 0x80000000 again.
    EXPECT_EQ(0x80000000u, GetNodeTextAsLong(handle));
    IXMLDOMNodePtr bound;
    bound.Attach(SelectSingleNode(doc_, B("//t:H/@t:LB")));
    // The 16 digits written for one third are enough to read back exactly the same double.
    EXPECT_EQ(1.0 / 3.0, GetNodeTextAsDouble(bound));

    const std::string xml = Xml();
    // Attributes appear in the order they were first set: t:P keeps its place between the others
    // although its value was replaced by 6. The two bytes of the accented letter are written as
    // they are.
    EXPECT_EQ(testing::Concat({"<t:T xmlns:t=\"", kTreeNamespaceUri,
                               "\"><t:H t:SA=\"ModuleObj\" t:P=\"6\" t:LB=\"0.3333333333333333\">-2147483648</t:H>"
                               "<t:N>Name &lt;1&gt; &amp; \xc3\xa9</t:N><t:U>4294967295</t:U><t:R>0.1</t:R></t:T>\n"}),
              xml);
}

TEST_F(DomHelpersTest, ValuesThatDoNotConvertRaiseTheirComError)
{
    VARIANT null;
    VariantInit(&null);
    // VT_NULL has no text form, so the conversion fails with a type mismatch. That error arrives
    // as _com_error and not as the helpers' own Exception.
    null.vt = VT_NULL;
    try {
        AppendValueNode(doc_, root_, B("t:X"), B(kTreeNamespaceUri), _variant_t(null));
        FAIL() << "no error";
    } catch (const _com_error& e) {
        EXPECT_EQ(DISP_E_TYPEMISMATCH, e.Error());
    }
    try {
        SetAttribute(root_, doc_, B("t:Y"), _variant_t(null));
        FAIL() << "no error";
    } catch (const _com_error& e) {
        EXPECT_EQ(DISP_E_TYPEMISMATCH, e.Error());
    }
}

TEST_F(DomHelpersTest, FailedCallsThrowWithCallTextAndLine)
{
    // The message shows the line in hexadecimal while Line returns the number itself: 122 appears
    // as 7a, 149 as 95 and 246 as f6. In the second case the element can be created, but a
    // document takes only one document element, so the append is the call that fails.
    const struct
    {
        const char* what;
        std::function<void(DomHelpersTest&)> action;
        const char* call;
        uint32_t line;
        const char* message;
    } cases[] = {
        {"invalid element name",
         [](DomHelpersTest& t) { AppendNewNode(t.doc_, t.root_, t.B("1bad"), t.B(kTreeNamespaceUri)); },
         "pDoc->createNode(CComVariant(MSXML::NODE_ELEMENT), tag_name, namespace_uri, &pNodeTmp)", 122,
         "pDoc->createNode(CComVariant(MSXML::NODE_ELEMENT), tag_name, namespace_uri, &pNodeTmp) failed, "
         "HRESULT is 80004005 file: domhelpers.cpp line: 7a"},
        {"second document element",
         [](DomHelpersTest& t) { AppendNewNode(t.doc_, t.doc_, t.B("t:Second"), t.B(kTreeNamespaceUri)); },
         "pNodeContext->appendChild(pNodeTmp, &pNewChild)", 123,
         "pNodeContext->appendChild(pNodeTmp, &pNewChild) failed, HRESULT is 80004005 file: domhelpers.cpp "
         "line: 7b"},
        {"invalid attribute name", [](DomHelpersTest& t) { SetAttribute(t.root_, t.doc_, t.B("a b"), _variant_t(1)); },
         "pDoc->createNode(CComVariant(MSXML::NODE_ATTRIBUTE), name, namespace_uri, &pAttribute)", 149,
         "pDoc->createNode(CComVariant(MSXML::NODE_ATTRIBUTE), name, namespace_uri, &pAttribute) failed, "
         "HRESULT is 80004005 file: domhelpers.cpp line: 95"},
        {"a caller's own file",
         [](DomHelpersTest&) {
             // The overload with a file argument reports "evt_rec" in place of the default name.
             // The cast is needed because 0x80070003 does not fit a signed 32-bit literal.
             CheckHR(static_cast<HRESULT>(0x80070003u), "outDomDoc->save(CComVariant((mFileName).c_str()))", "evt_rec",
                     246);
         },
         "outDomDoc->save(CComVariant((mFileName).c_str()))", 246,
         "outDomDoc->save(CComVariant((mFileName).c_str())) failed, HRESULT is 80070003 file: evt_rec line: f6"},
    };
    for (const auto& c : cases) {
        try {
            c.action(*this);
            // Unlike FAIL this does not return, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(c.message, std::string(e.Text().View())) << c.what;
            EXPECT_EQ(c.call, std::string(e.Call().View())) << c.what;
            EXPECT_EQ(c.line, e.Line()) << c.what;
            // A copy has to carry the message, result and file along, not only the base part.
            const Exception copy(e);
            EXPECT_EQ(e.Text(), copy.Text());
            EXPECT_EQ(e.Result(), copy.Result());
            EXPECT_EQ(e.File(), copy.File());
        }
    }
    EXPECT_EQ(S_OK, CheckHR(S_OK, "x", 1));
    // S_FALSE is a success code and comes back unchanged, so callers can still tell it from S_OK.
    EXPECT_EQ(S_FALSE, CheckHR(S_FALSE, "x", "f", 1));
    // Nothing was added by the failed calls.
    EXPECT_EQ(testing::Concat({"<t:T xmlns:t=\"", kTreeNamespaceUri, "\"/>\n"}), Xml());
}

TEST(DomHelpersEscape, EscapesAndUnescapesBackAndLeavesPlainTextAlone)
{
    // The third row holds the limits of the plain range: 0x1f and 0x80 are escaped, while 0x20,
    // "~" and 0x7f stay as they are.
    const struct
    {
        const char* raw;
        const char* escaped;
    } cases[] = {
        {"a\tb\xe9\\", "a\\tb\\xe9\\\\"},
        {"line\r\nnext", "line\\r\\nnext"},
        {"\x01\x1f\x7f\x80\xff ~", "\\x01\\x1f\x7f\\x80\\xff ~"},
        {"plain text 0x20..0x7e {}", "plain text 0x20..0x7e {}"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const QOString original(c.raw);
        QOString text = original;
        EscapeText(text);
        EXPECT_EQ(c.escaped, std::string(text.View())) << c.raw;
        // Storage is shared with the original exactly when raw and escaped are equal, so a text
        // that needs no escape must not be rebuilt.
        EXPECT_EQ(std::string_view(c.raw) == c.escaped, text.SharesWith(original)) << c.raw;
        const QOString escaped = text;
        UnescapeText(text);
        EXPECT_EQ(c.raw, std::string(text.View())) << c.escaped;
        // The same rule on the way back: without a backslash the text keeps its storage.
        EXPECT_EQ(std::string_view(c.raw) == c.escaped, text.SharesWith(escaped)) << c.escaped;
    }

    std::string all;
    // Every byte value but 0 goes through both directions in one string; the zero byte is tested
    // further down.
    for (int b = 1; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    QOString text(all.data(), all.size());
    EscapeText(text);
    UnescapeText(text);
    EXPECT_EQ(all, std::string(text.View()));
}

TEST(DomHelpersEscape, UnescapeReadsEveryEscapeAndStopsAtACutOne)
{
    // The expected "\xe9\xe9" and "A" are separate literals because a C++ hexadecimal escape would
    // swallow the A as a further digit. An unknown escape loses only its backslash, so "\xzz"
    // gives "xzz", while "\x4" and a bare "\x" at the end are cut and leave "ab".
    const struct
    {
        const char* escaped;
        const char* raw;
    } cases[] = {
        {"a\\sb", "a b"},
        {"\\xE9\\xe9\\x41", "\xe9\xe9"
                            "A"},
        {"\\q\\\"", "q\""},
        {"\\xzz", "xzz"},
        {"abc\\", "abc"},
        {"ab\\x4", "ab"},
        {"ab\\x", "ab"},
    };
    for (const auto& c : cases) {
        QOString text(c.escaped);
        UnescapeText(text);
        EXPECT_EQ(c.raw, std::string(text.View())) << c.escaped;
    }
    // "\x00" produces a real zero byte inside the text. The expected string is built with length
    // 4, since a plain C string would end at that byte.
    QOString zero("\\x00end");
    UnescapeText(zero);
    EXPECT_EQ(std::string("\0end", 4), std::string(zero.View()));
}

} // namespace
