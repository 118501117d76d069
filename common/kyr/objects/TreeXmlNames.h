// The element and attribute names of the object-tree XML form, its namespace and an
// empty text: process-wide BSTRs made once before main and kept to the end.
#pragma once

#include <cstdint>

#include <com.h>
#include <msxml.h>

#include "tools/utils/QOString.h"

namespace TreeXml
{

// "x-schemas:x-qelsystem:/schemas/tree-vozuzuv.0.4.xml".
extern const BSTR Namespace;
extern const BSTR Empty;

extern const BSTR tKYR;
extern const BSTR tSA;
extern const BSTR tH;
extern const BSTR tCI;
extern const BSTR tP;
extern const BSTR tN;
extern const BSTR tL;
extern const BSTR tCm;
extern const BSTR tDs;
extern const BSTR tD;
extern const BSTR tSL;
extern const BSTR tSe;
extern const BSTR tM;
extern const BSTR tLv;
extern const BSTR tIH;
extern const BSTR tCH;
extern const BSTR tNd;
extern const BSTR tOH;
extern const BSTR tSH;
extern const BSTR tIC;
extern const BSTR tB;
extern const BSTR tSR;
extern const BSTR tER;
extern const BSTR tLT;
extern const BSTR tC;
extern const BSTR tS;
extern const BSTR tSC;
extern const BSTR tUC;
extern const BSTR tUP;
extern const BSTR tIN;
extern const BSTR tNI;
extern const BSTR tMC;
extern const BSTR tAS;
extern const BSTR tCS;
extern const BSTR tCp;
extern const BSTR tVS;
extern const BSTR tV;
extern const BSTR tT;
extern const BSTR tAD;
extern const BSTR tCV;
extern const BSTR tPV;
extern const BSTR tPN;
extern const BSTR tPL;
extern const BSTR tDp;
extern const BSTR tR;
extern const BSTR tPs;
extern const BSTR tAR;
extern const BSTR tBO;
extern const BSTR tLB;
extern const BSTR tUB;
extern const BSTR tEO;
extern const BSTR tE;
extern const BSTR tEV;
extern const BSTR tOd;
extern const BSTR tAC;
extern const BSTR tBN;
extern const BSTR tBL;
extern const BSTR tOn;
extern const BSTR tOf;

// Writing in the namespace through the DOM helpers; a failed call throws
// QELDOMHelpers::Exception.
IXMLDOMNodePtr AppendElement(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tag);
// A child element holding the text, or the number in decimal (as a signed 32-bit value).
void AppendText(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tag, const QOString& text);
void AppendNumber(IXMLDOMDocument* doc, IXMLDOMNode* parent, BSTR tag, uint32_t value);
void SetText(IXMLDOMDocument* doc, IXMLDOMNode* element, BSTR name, const QOString& text);
// As a signed 32-bit value, so 0x80000000 reads "-2147483648".
void SetNumber(IXMLDOMDocument* doc, IXMLDOMNode* element, BSTR name, uint32_t value);
// As an unsigned value.
void SetUnsigned(IXMLDOMDocument* doc, IXMLDOMNode* element, BSTR name, uint32_t value);
void SetReal(IXMLDOMDocument* doc, IXMLDOMNode* element, BSTR name, double value);

} // namespace TreeXml
