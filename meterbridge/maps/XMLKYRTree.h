// Tree files: the XML tree form (schema 0.4, and 0.0 holding the tree text), the design
// tool's framework files and plain tree text; and the XML form written back.
#pragma once

#include <msxml.h>

#include "kyr/objects/ObjList.h"
#include "tools/utils/QOString.h"

inline constexpr const char* kTreeSchema04Uri = "x-schemas:x-qelsystem:/schemas/vozuzuv.0.4.xml";
inline constexpr const char* kTreeSchema00Uri = "x-schemas:x-qelsystem:/schemas/vozuzuv.0.0.xml";
inline constexpr const char* kTreeObjectsUri = "x-schemas:x-qelsystem:/schemas/tree-vozuzuv.0.4.xml";

// A new list for the caller, or null when the file holds no tree. A bad XML tree
// throws QOXmsg.
ObjList* LoadXMLKYRTree(const QOString& fileName);
// The "XMLKYRTree" element's tree; null for another schema.
ObjList* ReadXMLKYRTree(IXMLDOMNode* node);
void ReadKYRDefinitions(IXMLDOMNode* node, ObjList& list);
void ReadKYRDefinition(BSTR className, IXMLDOMNode* element, ObjList& list);
// Null for a file in no form it knows, or one that does not parse.
ObjList* ReadFrameworkFile(const QOString& fileName);

// The list in schema 0.4 in a new document; null when no document can be made. The
// caller holds whatever guards the list.
IXMLDOMDocument2Ptr WriteXMLKYRTree(const ObjList& list);
// Null when the file cannot be opened or does not load.
IXMLDOMDocument2Ptr LoadXmlFile(const char* path);
// There is no style-sheet transformation: the document as it is.
IXMLDOMDocument2Ptr PrettyFormatDocument(const IXMLDOMDocument2Ptr& document);
