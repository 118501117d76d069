// Test support: a whole list in the XML tree form under one root element, in the order
// the tree text has it (handle 2, the managers, the modules, then the rest). Needs
// only the objects library, so benchmarks can use it too.
#pragma once

#include <msxml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/TreeXmlNames.h"

namespace treetest
{

// The document's XML after the tree went in; empty when the document gives none.
inline std::string WriteXmlTree(IXMLDOMDocument* doc, BSTR rootName, const ObjList& list)
{
    IXMLDOMNodePtr root = TreeXml::AppendElement(doc, doc, rootName);
    const std::vector<uint32_t> handles = SortedHandleList(list);
    Uint32Bag written;
    auto writeIf = [&](auto wanted) {
        for (uint32_t h : handles) {
            const KYRObj* object = list.Find(h);
            if (object != nullptr && !written.Contains(h) && wanted(object)) {
                object->WriteXmlCommon(doc, root, written);
            }
        }
    };
    writeIf([](const KYRObj* o) { return o->handle == 2; });
    writeIf([](const KYRObj* o) { return dynamic_cast<const ManagerObj*>(o) != nullptr; });
    writeIf([](const KYRObj* o) { return dynamic_cast<const ModuleObj*>(o) != nullptr; });
    writeIf([](const KYRObj*) { return true; });
    BSTR xml = nullptr;
    if (doc->get_xml(&xml) != S_OK) {
        return {};
    }
    std::string text(xml != nullptr ? xml : "", SysStringLen(xml));
    SysFreeString(xml);
    return text;
}

} // namespace treetest
