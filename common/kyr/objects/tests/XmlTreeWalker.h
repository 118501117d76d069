// Test support: a small walker that reads the XML tree form through the reading
// tables, one object per full "t:KYR" element in document order.
#pragma once

#include <gtest/gtest.h>

#include <msxml.h>

#include <memory>
#include <string>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/TreeXmlNames.h"
#include "kyr/objects/XmlTagHandlerMap.h"
#include "tools/utils/domhelpers.h"

namespace treetest
{

inline std::string Take(BSTR b)
{
    // A null b gives an empty string, as SysStringLen returns 0 for null. The text is copied
    // before the string is freed, so the caller must not use b afterwards.
    std::string s(b != nullptr ? b : "", SysStringLen(b));
    SysFreeString(b);
    return s;
}

inline std::string NameOf(IXMLDOMNode* node)
{
    BSTR name = nullptr;
    EXPECT_EQ(S_OK, node->get_nodeName(&name));
    return Take(name);
}

inline bool IsElement(IXMLDOMNode* node)
{
    DOMNodeType type = NODE_INVALID;
    return node->get_nodeType(&type) == S_OK && type == NODE_ELEMENT;
}

// Follows the sibling chain until a null pointer ends it; a node without children gives an empty
// vector. Text, comments and other node kinds are dropped.
inline std::vector<IXMLDOMNodePtr> ChildElements(IXMLDOMNode* node)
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

// Null means that the attribute is absent or the node has no attribute map, so callers can test
// the result directly.
inline IXMLDOMNodePtr AttributeOf(IXMLDOMNode* node, const char* name)
{
    IXMLDOMNodePtr result;
    IXMLDOMNamedNodeMapPtr attributes;
    if (node->get_attributes(&attributes) == S_OK && attributes) {
        _bstr_t key(name);
        // A missing name is answered with S_FALSE, which is not a failure code, so the test is
        // against S_OK itself.
        if (attributes->getNamedItem(key.GetBSTR(), &result) != S_OK) {
            result = nullptr;
        }
    }
    return result;
}

// A document walker as the plug-in's: every full "t:KYR" of the document in order
// becomes one object; a reference-form one (no "t:H" attribute, a "t:H" child) is skipped.
class TestWalker
{
public:
    // Works depth first: an object is inserted before its descendants, and order records the
    // handles in that same sequence.
    void Walk(IXMLDOMNode* node, ObjList& list, std::vector<uint32_t>& order)
    {
        for (const IXMLDOMNodePtr& child : ChildElements(node)) {
            if (NameOf(child) == "t:KYR" && !IsReference(child)) {
                KYRObj* object = ReadObject(child);
                object->objectList = &list;
                order.push_back(object->handle);
                list.Insert(object->handle, object);
            }
            // Runs for every child element, matched or not, so objects inside other elements or
            // inside another object are found too.
            Walk(child, list, order);
        }
    }

    // One object element; the caller owns the result.
    static KYRObj* ReadObject(IXMLDOMNode* element)
    {
        // This state is static and outlives one call, so it is cleared before each object is read.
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
        // Held here so that an exception from a handler frees the half-read object; release() at
        // the end hands it over.
        std::unique_ptr<KYRObj> object((*factory)());
        const XmlTagHandlerMap& handlers = TheXmlTagHandlerMap();
        IXMLDOMNamedNodeMapPtr attributes;
        element->get_attributes(&attributes);
        LONG count = 0;
        attributes->get_length(&count);
        // Attributes are applied before child elements, and t:SA goes through Apply like the
        // others.
        for (LONG i = 0; i < count; ++i) {
            IXMLDOMNodePtr attribute;
            attributes->get_item(i, &attribute);
            Apply(handlers, object.get(), attribute);
        }
        for (const IXMLDOMNodePtr& child : ChildElements(element)) {
            Apply(handlers, object.get(), child);
        }
        return object.release();
    }

private:
    // A t:H attribute settles the element as a full object, whatever its children are. With no t:H
    // in either place it also counts as full.
    static bool IsReference(IXMLDOMNode* element)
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

    static void Apply(const XmlTagHandlerMap& handlers, KYRObj* object, IXMLDOMNode* node)
    {
        BSTR name = nullptr;
        node->get_nodeName(&name);
        const XmlTagHandler* handler = handlers.Find(name);
        SysFreeString(name);
        // Names without a handler are ignored.
        if (handler != nullptr) {
            (*handler)(object, node);
        }
    }
};

} // namespace treetest
