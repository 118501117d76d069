/*
 * Turns tree files into object lists and a list back into an XML document. Loading first tries the
 * file as XML, where the namespace of the tree element decides between embedded tree text and one
 * element per object. Only a file that did not load as XML goes on to the framework reader, which
 * takes either a signed container or plain tree text. In the element form, a class name picks a
 * factory and tag handlers then fill the object from its attributes and children. The loading
 * functions hand back raw pointers that the caller owns.
 */
#include "meterbridge/maps/XMLKYRTree.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/objects/TreeXmlNames.h"
#include "kyr/objects/XmlTagHandlerMap.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/domhelpers.h"

namespace
{

// The object model's XML reading state is process-wide: one tree read at a time.
std::mutex& TreeFileLock()
{
    // A local static is built on first use, and the language makes that first use safe from
    // several threads.
    static std::mutex lock;
    return lock;
}

constexpr char kFrameworkSignature[] = "KYR_DESIGNER_FRAMEWORK"; // 22 characters and the NUL
// Counts the closing NUL, so 23 bytes are compared and the NUL must be present in the file too.
constexpr size_t kSignatureSize = sizeof(kFrameworkSignature);

const char* kNotRecognised = "Found a node that is not recognized as an KYR definition.";

std::string Take(BSTR text)
{
    // The length comes from the BSTR itself, so embedded NULs survive. A null BSTR has length 0
    // and gives an empty string.
    std::string result(text != nullptr ? text : "", SysStringLen(text));
    SysFreeString(text);
    return result;
}

IXMLDOMDocument2Ptr NewDocument()
{
    IXMLDOMDocument2Ptr document;
    BSTR progId = QELDOMHelpers::DocumentProgId();
    const HRESULT hr = document.CreateInstance(progId);
    SysFreeString(progId);
    if (FAILED(hr)) {
        return nullptr;
    }
    return document;
}

void Apply(const XmlTagHandlerMap& handlers, KYRObj* object, IXMLDOMNode* node)
{
    BSTR name = nullptr;
    if (node->get_nodeName(&name) != S_OK) {
        return;
    }
    // Attributes and elements share this one lookup by node name. A name with no handler is passed
    // over without an error.
    const XmlTagHandler* handler = handlers.Find(name);
    SysFreeString(name);
    if (handler != nullptr) {
        (*handler)(object, node);
    }
}

ObjList* ParseTreeText(const std::string& text)
{
    std::istringstream input(text);
    std::ostringstream discarded;
    return LoadObjectTree(input, discarded).release();
}

} // namespace

IXMLDOMDocument2Ptr LoadXmlFile(const char* path)
{
    {
        // Separates a missing or unreadable file from the rest before any document is created.
        std::ifstream probe(path, std::ios::binary);
        if (!probe) {
            return nullptr;
        }
    }
    IXMLDOMDocument2Ptr document = NewDocument();
    if (!document) {
        return nullptr;
    }
    IXMLDOMParseErrorPtr error;
    QELDOMHelpers::CheckHR(document->get_parseError(&error), "hr = pDoc->get_parseError(&pErr)", "domselecthelpers",
                           170);
    _variant_t source(path);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Both the result code and the flag must report success, since a document that does not parse
    // can come back with a code that is not a failure.
    if (document->load(source, &ok) != S_OK || ok != VARIANT_TRUE) {
        return nullptr;
    }
    return document;
}

ObjList* LoadXMLKYRTree(const QOString& fileName)
{
    QOString errorText;
    bool loaded = false;
    ObjList* result = nullptr;
    {
        std::lock_guard<std::mutex> held(TreeFileLock());
        try {
            IXMLDOMDocument2Ptr document = LoadXmlFile(fileName.Data());
            if (document) {
                // Set before the tree is looked for: once the file has loaded as XML, a missing or
                // bad tree element no longer leads to the framework reader.
                loaded = true;
                _bstr_t query(".//XMLKYRTree");
                IXMLDOMNodePtr node;
                // Attach takes over the reference that the raw pointer carries without adding
                // another, so the smart pointer releases it exactly once.
                node.Attach(QELDOMHelpers::SelectSingleNode(document, query.GetBSTR()));
                if (node) {
                    result = ReadXMLKYRTree(node);
                }
            }
        } catch (const QOXmsg& e) {
            // Only the text is kept, because the error is raised after the lock is released and
            // only if no reader has produced a tree.
            errorText = e.Text();
        } catch (...) {
            // Any other failure leaves no tree; a file that did not even load gets the framework reader below.
        }
    }
    if (result == nullptr && !loaded) {
        result = ReadFrameworkFile(fileName);
    }
    if (result == nullptr && !errorText.IsEmpty()) {
        throw QOXmsg(errorText);
    }
    return result;
}

ObjList* ReadXMLKYRTree(IXMLDOMNode* node)
{
    BSTR uri = nullptr;
    node->get_namespaceURI(&uri);
    const std::string ns = Take(uri);
    // In this form the element's text is the whole tree in plain text form, so it goes to the same
    // parser as a plain tree file.
    if (ns == kTreeSchema00Uri) {
        BSTR text = nullptr;
        if (node->get_text(&text) != S_OK) {
            SysFreeString(text);
            return nullptr;
        }
        std::istringstream input(Take(text));
        std::ostringstream discarded;
        return LoadObjectTree(input, discarded).release();
    }
    if (ns == kTreeSchema04Uri) {
        // Held by a smart pointer while the definitions are read, so a definition that throws
        // frees the list and the objects already in it.
        auto list = std::make_unique<ObjList>();
        ReadKYRDefinitions(node, *list);
        return list.release();
    }
    return nullptr;
}

void ReadKYRDefinitions(IXMLDOMNode* node, ObjList& list)
{
    // The leading slashes make the search start at the document root, so it finds matching
    // elements at any depth and not just below the given node.
    _bstr_t query("//t:KYR");
    IXMLDOMNodeListPtr elements;
    if (node->selectNodes(query.GetBSTR(), &elements) != S_OK || !elements) {
        return;
    }
    LONG count = 0;
    elements->get_length(&count);
    for (LONG i = 0; i < count; ++i) {
        IXMLDOMNodePtr element;
        if (elements->get_item(i, &element) != S_OK || !element) {
            continue;
        }
        // Reset for each element, so that what was noted while reading one object does not carry
        // over to the next.
        XmlElementsSeen::Clear();
        IXMLDOMNamedNodeMapPtr attributes;
        IXMLDOMNodePtr sa;
        _bstr_t saName("t:SA");
        if (element->get_attributes(&attributes) == S_OK && attributes) {
            attributes->getNamedItem(saName.GetBSTR(), &sa);
        }
        BSTR className = nullptr;
        // The class name is required: a missing attribute, one that cannot be read and an empty
        // one all end the whole read with the same exception.
        if (!sa || sa->get_text(&className) != S_OK || SysStringLen(className) == 0) {
            SysFreeString(className);
            throw QOXmsg(kNotRecognised);
        }
        try {
            // The class name is a raw BSTR with no owner, so it is freed on the throwing path here
            // and on the normal path below.
            ReadKYRDefinition(className, element, list);
        } catch (...) {
            SysFreeString(className);
            throw;
        }
        SysFreeString(className);
    }
}

void ReadKYRDefinition(BSTR className, IXMLDOMNode* element, ObjList& list)
{
    const XmlClassFactory* factory = TheXmlClassFactoryMap().Find(className);
    if (factory == nullptr) {
        throw QOXmsg(kNotRecognised);
    }
    // Owned here until the list takes it, so a handler that throws does not leak the object.
    std::unique_ptr<KYRObj> object((*factory)());
    const XmlTagHandlerMap& handlers = TheXmlTagHandlerMap();
    IXMLDOMNamedNodeMapPtr attributes;
    // Attributes are applied before child elements, so a child that sets the same member has the
    // last word. The handle is read only after both passes.
    if (element->get_attributes(&attributes) == S_OK && attributes) {
        LONG count = 0;
        attributes->get_length(&count);
        for (LONG i = 0; i < count; ++i) {
            IXMLDOMNodePtr attribute;
            if (attributes->get_item(i, &attribute) == S_OK && attribute) {
                Apply(handlers, object.get(), attribute);
            }
        }
    }
    _bstr_t children("*");
    IXMLDOMNodeListPtr childList;
    if (element->selectNodes(children.GetBSTR(), &childList) == S_OK && childList) {
        LONG count = 0;
        childList->get_length(&count);
        for (LONG i = 0; i < count; ++i) {
            IXMLDOMNodePtr child;
            if (childList->get_item(i, &child) == S_OK && child) {
                Apply(handlers, object.get(), child);
            }
        }
    }
    if (list.Find(object->handle) != nullptr) {
        ElementHandleText("Duplicate definition for handle.", object->handle);
    }
    // Copied out first, because the order in which arguments are evaluated is not fixed: after
    // release() the smart pointer is null and could no longer give the handle.
    const uint32_t handle = object->handle;
    object->objectList = &list;
    list.Insert(handle, object.release());
}

ObjList* ReadFrameworkFile(const QOString& fileName)
{
    // Lower case only decides the form; Linux names are case-sensitive.
    std::string lower(fileName.View());
    for (char& c : lower) {
        // The cast matters: tolower is undefined for negative values, which a plain char above 127
        // can have.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    try {
        std::ifstream file(fileName.Data(), std::ios::binary);
        if (!file) {
            return nullptr;
        }
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (lower.find(".fwn") == std::string::npos) {
            return ParseTreeText(bytes);
        }
        // The size test comes first so that the comparison never reads past a short file.
        if (bytes.size() < kSignatureSize || std::memcmp(bytes.data(), kFrameworkSignature, kSignatureSize) != 0) {
            return nullptr;
        }
        // The rest of the line after the signature is skipped. The four bytes after the newline
        // must exist before they are read.
        const size_t lineEnd = bytes.find('\n', kSignatureSize);
        if (lineEnd == std::string::npos || bytes.size() - (lineEnd + 1) < 4) {
            return nullptr;
        }
        size_t position = lineEnd + 1;
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + position);
        // Little-endian, and an absolute offset in the file rather than a length. With the newline
        // at 30, the field fills 31 to 34 and the text starts at 35; bytes 64 00 00 00 in hex give
        // an end of 100, so 65 bytes are parsed. Widening to 64 bits before the shift keeps a high
        // top byte from overflowing a signed int.
        const uint64_t end = uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24;
        position += 4;
        // An end before the text or past the file is no framework file of ours.
        if (end < position || end > bytes.size()) {
            return nullptr;
        }
        return ParseTreeText(bytes.substr(position, size_t(end) - position));
    } catch (...) {
        // A file that cannot be read or parsed is no framework file; the caller reports.
        return nullptr;
    }
}

IXMLDOMDocument2Ptr WriteXMLKYRTree(const ObjList& list)
{
    IXMLDOMDocument2Ptr document = NewDocument();
    if (!document) {
        return nullptr;
    }
    // The DOM declares "xmlns" on the unprefixed root and "xmlns:t" on the document
    // element with the first object.
    _bstr_t rootName("XMLKYRTree"), rootUri(kTreeSchema04Uri);
    IXMLDOMNodePtr root, appended;
    // The root carries the 0.4 namespace, which is what ReadXMLKYRTree checks to choose the
    // element form.
    if (FAILED(document->createNode(_variant_t(long(NODE_ELEMENT)), rootName.GetBSTR(), rootUri.GetBSTR(), &root)) ||
        FAILED(document->appendChild(root, &appended))) {
        return nullptr;
    }
    // Shared by the passes below, which skip a handle already in it, so their overlapping
    // conditions do not write an object twice.
    Uint32Bag written;
    if (const KYRObj* two = list.Find(2)) {
        two->WriteXmlCommon(document, root, written);
    }
    auto pass = [&](auto wanted) {
        for (const auto& [handle, object] : list) {
            // Ends a pass early once as many handles are written as the list holds.
            if (written.Entries() >= list.Entries()) {
                return;
            }
            if (!written.Contains(handle) && wanted(object.get())) {
                object->WriteXmlCommon(document, root, written);
            }
        }
    };
    // Order matters here: managers first, then modules, then whatever is left. The last pass
    // accepts everything, so an object of neither kind is still written.
    pass([](const KYRObj* o) { return dynamic_cast<const ManagerObj*>(o) != nullptr; });
    pass([](const KYRObj* o) { return dynamic_cast<const ModuleObj*>(o) != nullptr; });
    pass([](const KYRObj*) { return true; });
    return PrettyFormatDocument(document);
}

IXMLDOMDocument2Ptr PrettyFormatDocument(const IXMLDOMDocument2Ptr& document)
{
    return document;
}
