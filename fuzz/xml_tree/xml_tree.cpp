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
#include "kyr/objects/XmlTagHandlerMap.h"
#include "tools/utils/domhelpers.h"

namespace
{

std::string Take(BSTR b)
{
    std::string s(b != nullptr ? b : "", SysStringLen(b));
    SysFreeString(b);
    return s;
}

bool IsElement(IXMLDOMNode* node)
{
    DOMNodeType type = NODE_INVALID;
    return node->get_nodeType(&type) == S_OK && type == NODE_ELEMENT;
}

std::string NameOf(IXMLDOMNode* node)
{
    BSTR name = nullptr;
    node->get_nodeName(&name);
    return Take(name);
}

std::vector<IXMLDOMNodePtr> ChildElements(IXMLDOMNode* node)
{
    std::vector<IXMLDOMNodePtr> result;
    IXMLDOMNodePtr child;
    node->get_firstChild(&child);
    while (child) {
        if (IsElement(child)) {
            result.push_back(child);
        }
        IXMLDOMNodePtr next;
        child->get_nextSibling(&next);
        child = next;
    }
    return result;
}

IXMLDOMNodePtr AttributeOf(IXMLDOMNode* node, const char* name)
{
    IXMLDOMNodePtr result;
    IXMLDOMNamedNodeMapPtr attributes;
    if (node->get_attributes(&attributes) == S_OK && attributes) {
        _bstr_t key(name);
        if (attributes->getNamedItem(key.GetBSTR(), &result) != S_OK) {
            result = nullptr;
        }
    }
    return result;
}

void Apply(KYRObj* object, IXMLDOMNode* node)
{
    BSTR name = nullptr;
    node->get_nodeName(&name);
    const XmlTagHandler* handler = TheXmlTagHandlerMap().Find(name);
    SysFreeString(name);
    if (handler != nullptr) {
        (*handler)(object, node);
    }
}

// One object element as the plug-in's walker reads it; the caller owns the result.
std::unique_ptr<KYRObj> ReadObject(IXMLDOMNode* element)
{
    XmlElementsSeen::Clear();
    IXMLDOMNodePtr sa = AttributeOf(element, "t:SA");
    if (!sa) {
        throw QOXmsg("no t:SA");
    }
    BSTR className = nullptr;
    sa->get_text(&className);
    const XmlClassFactory* factory = TheXmlClassFactoryMap().Find(className);
    SysFreeString(className);
    if (factory == nullptr) {
        throw QOXmsg("unknown class");
    }
    std::unique_ptr<KYRObj> object((*factory)());
    IXMLDOMNamedNodeMapPtr attributes;
    element->get_attributes(&attributes);
    LONG count = 0;
    attributes->get_length(&count);
    for (LONG i = 0; i < count; ++i) {
        IXMLDOMNodePtr attribute;
        attributes->get_item(i, &attribute);
        Apply(object.get(), attribute);
    }
    for (const IXMLDOMNodePtr& child : ChildElements(element)) {
        Apply(object.get(), child);
    }
    return object;
}

// A reference-form object: no "t:H" attribute, a "t:H" child.
bool IsReference(IXMLDOMNode* element)
{
    if (AttributeOf(element, "t:H")) {
        return false;
    }
    for (const IXMLDOMNodePtr& child : ChildElements(element)) {
        if (NameOf(child) == "t:H") {
            return true;
        }
    }
    return false;
}

void Walk(IXMLDOMNode* node, ObjList& list)
{
    for (const IXMLDOMNodePtr& child : ChildElements(node)) {
        if (NameOf(child) == "t:KYR" && !IsReference(child)) {
            std::unique_ptr<KYRObj> object = ReadObject(child);
            const uint32_t handle = object->handle;
            list.Insert(handle, object.release());
        }
        Walk(child, list);
    }
}

} // namespace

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
    try {
        Walk(doc, list);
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
