#include "kyr/objects/TreeXmlNames.h"

#include "tools/utils/domhelpers.h"

namespace
{

// Start-up cannot go on without the names.
BSTR MakeName(const char* text)
{
    BSTR name = SysAllocString(text);
    if (name == nullptr) {
        throw _com_error(E_OUTOFMEMORY);
    }
    return name;
}

} // namespace

namespace TreeXml
{

const BSTR Namespace = MakeName(QELDOMHelpers::kTreeNamespaceUri);
const BSTR Empty = MakeName("");
const BSTR tKYR = MakeName("t:KYR");
const BSTR tSA = MakeName("t:SA");
const BSTR tH = MakeName("t:H");
const BSTR tCI = MakeName("t:CI");
const BSTR tP = MakeName("t:P");
const BSTR tN = MakeName("t:N");
const BSTR tL = MakeName("t:L");
const BSTR tCm = MakeName("t:Cm");
const BSTR tDs = MakeName("t:Ds");
const BSTR tD = MakeName("t:D");
const BSTR tSL = MakeName("t:SL");
const BSTR tSe = MakeName("t:Se");
const BSTR tM = MakeName("t:M");
const BSTR tLv = MakeName("t:Lv");
const BSTR tIH = MakeName("t:IH");
const BSTR tCH = MakeName("t:CH");
const BSTR tNd = MakeName("t:Nd");
const BSTR tOH = MakeName("t:OH");
const BSTR tSH = MakeName("t:SH");
const BSTR tIC = MakeName("t:IC");
const BSTR tB = MakeName("t:B");
const BSTR tSR = MakeName("t:SR");
const BSTR tER = MakeName("t:ER");
const BSTR tLT = MakeName("t:LT");
const BSTR tC = MakeName("t:C");
const BSTR tS = MakeName("t:S");
const BSTR tSC = MakeName("t:SC");
const BSTR tUC = MakeName("t:UC");
const BSTR tUP = MakeName("t:UP");
const BSTR tIN = MakeName("t:IN");
const BSTR tNI = MakeName("t:NI");
const BSTR tMC = MakeName("t:MC");
const BSTR tAS = MakeName("t:AS");
const BSTR tCS = MakeName("t:CS");
const BSTR tCp = MakeName("t:Cp");
const BSTR tVS = MakeName("t:VS");
const BSTR tV = MakeName("t:V");
const BSTR tT = MakeName("t:T");
const BSTR tAD = MakeName("t:AD");
const BSTR tCV = MakeName("t:CV");
const BSTR tPV = MakeName("t:PV");
const BSTR tPN = MakeName("t:PN");
const BSTR tPL = MakeName("t:PL");
const BSTR tDp = MakeName("t:Dp");
const BSTR tR = MakeName("t:R");
const BSTR tPs = MakeName("t:Ps");
const BSTR tAR = MakeName("t:AR");
const BSTR tBO = MakeName("t:BO");
const BSTR tLB = MakeName("t:LB");
const BSTR tUB = MakeName("t:UB");
const BSTR tEO = MakeName("t:EO");
const BSTR tE = MakeName("t:E");
const BSTR tEV = MakeName("t:EV");
const BSTR tOd = MakeName("t:Od");
const BSTR tAC = MakeName("t:AC");
const BSTR tBN = MakeName("t:BN");
const BSTR tBL = MakeName("t:BL");
const BSTR tOn = MakeName("t:On");
const BSTR tOf = MakeName("t:Of");

IXMLDOMNodePtr AppendElement(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tag)
{
    IXMLDOMNodePtr element;
    element.Attach(QELDOMHelpers::AppendNewNode(doc, parent, tag, Namespace));
    return element;
}

void AppendText(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tag, const QOString& text)
{
    IXMLDOMNodePtr element;
    element.Attach(QELDOMHelpers::AppendStringNode(doc, parent, tag, text));
}

void AppendNumber(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tag, uint32_t value)
{
    IXMLDOMNodePtr element;
    element.Attach(QELDOMHelpers::AppendNumberNode(doc, parent, tag, static_cast<int32_t>(value)));
}

void SetText(IXMLDOMDocument* doc, IXMLDOMNode* element, BSTR name, const QOString& text)
{
    QELDOMHelpers::SetAttribute(element, doc, name, _variant_t(_bstr_t(text.View())));
}

void SetNumber(IXMLDOMDocument* doc, IXMLDOMNode* element, BSTR name, uint32_t value)
{
    QELDOMHelpers::SetAttribute(element, doc, name, _variant_t(static_cast<long>(static_cast<int32_t>(value))));
}

void SetUnsigned(IXMLDOMDocument* doc, IXMLDOMNode* element, BSTR name, uint32_t value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UINT;
    v.uintVal = value;
    QELDOMHelpers::SetAttribute(element, doc, name, _variant_t(v));
}

void SetReal(IXMLDOMDocument* doc, IXMLDOMNode* element, BSTR name, double value)
{
    QELDOMHelpers::SetAttribute(element, doc, name, _variant_t(value));
}

} // namespace TreeXml
