// Map files: the XML document of a device's translation map, its value readers and
// the reader of every element kind, applied in a fixed order.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include <msxml.h>

#include "meterbridge/maps/TranslationMap.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

// From the start of the text, the base from its prefix; 0 for no number or one beyond
// 32 bits. A minus sign wraps.
uint32_t ParseUnsigned(const QOString& text);
// From the start of the text; 0.0 for no number.
double ParseDouble(const QOString& text);
// Null or empty value: false and nothing set. "r..." or any text with an x sets the
// handle, any other text the number.
bool ParseNumberOrReference(const QOString* value, uint32_t& handle, double& number);
// 0 "LOCAL", 1 "LOCAL-NODST", 2 "UTC", in any case; anything else throws QOXmsg.
int32_t ParseDeviceTimeLocale(const QOString& text);

// One element's attributes and the elements below it.
class MapElement
{
public:
    explicit MapElement(IXMLDOMNode* node);

    // Null when absent; an attribute with an empty value is present.
    const QOString* Find(const char* name);
    bool Has(const char* name) { return Find(name) != nullptr; }
    // An absent one raises the COM type mismatch.
    QOString Required(const char* name);
    // All elements of the name at any depth below this one, in document order.
    std::vector<IXMLDOMNodePtr> Descendants(const char* name) const;

private:
    IXMLDOMNodePtr node_;
    // Every value read stays valid while the element lives.
    std::list<QOString> values_;
};

// All elements of the name anywhere in the document, in document order.
std::vector<IXMLDOMNodePtr> DocumentElements(IXMLDOMDocument* document, const char* name);

// Throws QOXmsg with the parse error's reason, source text, line and position.
IXMLDOMDocument2Ptr LoadMapDocument(const QOString& path);
// COM failures become "Failed to load the modbus map file: ".
IRefPtr<TranslationMap> ReadMapFile(const QOString& path);
// The readers of one document, for the loader and for tests.
IRefPtr<TranslationMap> ReadMapDocument(IXMLDOMDocument* document);

IRefPtr<TranslationMap> ReadDeviceInfoElement(IXMLDOMDocument* document);
void ReadEnumInfoElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map);
void ReadConfigLabelInfoElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map);
void ReadModbusInfoElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map);
void ReadDynamicLabelElements(TranslationInfo* entry, const IRefPtr<TranslationMap>& map,
                              const std::vector<IXMLDOMNodePtr>& elements);
void ReadCalcInfoElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map);
void ReadDatasetAddressBlockElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map);
void ReadInvalidAddressRangeElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map);
void ReadHandleExclusionListElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map);
void ReadTransactionConfigurationElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map);
void ReadPluginInfoElement(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map);
void ReadTimeSyncInfoElement(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map);
