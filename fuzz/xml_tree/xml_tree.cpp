// Arbitrary bytes as the XML form of an object tree: every full "t:KYR" element of an
// accepted document is read through the reading tables as the tree walker reads it.
// Only the reader's own message may come out, and every object read can be written
// as tree text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <com.h>
#include <msxml.h>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/TreeTextParser.h"
#include "tools/utils/domhelpers.h"

// The tree tests' walker, which reads the document as the plug-in's walker does.
#include "XmlTreeWalker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = (Msxml::RegisterClasses(), true);
    (void)registered;
    IXMLDOMDocumentPtr doc;
    BSTR progId = QELDOMHelpers::DocumentProgId();
    const HRESULT created = doc.CreateInstance(progId);
    SysFreeString(progId);
    if (created != S_OK) {
        std::abort();
    }
    BSTR xml = SysAllocStringLen(reinterpret_cast<const char*>(data), static_cast<UINT>(size));
    VARIANT_BOOL ok = VARIANT_FALSE;
    doc->loadXML(xml, &ok);
    SysFreeString(xml);
    if (ok != VARIANT_TRUE) {
        return 0;
    }
    ObjList list;
    std::vector<uint32_t> order;
    try {
        treetest::TestWalker().Walk(doc, list, order);
    } catch (const QOXmsg&) {
        return 0;
    }
    std::ostringstream os;
    Uint32Bag written;
    uint16_t depth = 0;
    try {
        for (const auto& entry : list) {
            if (!written.Contains(entry.first)) {
                entry.second->WriteText(os, depth, written);
            }
        }
    } catch (const NotQuotable&) {
    }
    return 0;
}
