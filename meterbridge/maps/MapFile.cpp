/*
 * Turns a Modbus map written in XML into a TranslationMap, using MSXML to parse it. ReadMapFile
 * loads the document, then ReadMapDocument passes one map through a chain of readers whose order
 * matters, because later readers look up what earlier ones stored. The readers wrap nodes in
 * MapElement to fetch attribute texts, and the Parse functions turn these into numbers, register
 * handles or a time locale. Number texts without digits become 0 instead of failing. Broken map
 * rules raise QOXmsg; COM failures and missing required attributes raise _com_error, which
 * ReadMapFile turns into a QOXmsg with the path.
 */
#include "meterbridge/maps/MapFile.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include <com.h>

#include "meterbridge/maps/ModbusAddress.h"
#include "meterbridge/maps/ModbusFormatter.h"
#include "tools/utils/QOXmsg.h"

namespace
{

QOString Decimal(uint32_t value)
{
    return QOString(std::to_string(value));
}

// Takes ownership of the BSTR: the false argument attaches it instead of copying, so it is freed
// when this function returns. The caller must not free or use it afterwards.
QOString FromBstr(BSTR text)
{
    _bstr_t owned(text, false);
    return QOString(std::string_view(static_cast<const char*>(owned), owned.length()));
}

const XLKYR::ModbusFormatter& Formatter()
{
    // Built on the first call and shared by all readers after that; being const, it carries no
    // state from one map to the next.
    static const XLKYR::ModbusFormatter formatter;
    return formatter;
}

// Runs an XPath query and copies the hits into a vector, so callers can loop over them without
// handling COM results. A null node or a null list gives an empty vector, while a failing query
// throws _com_error, so a bad query is not mistaken for no matches.
std::vector<IXMLDOMNodePtr> Select(IXMLDOMNode* node, const std::string& query)
{
    std::vector<IXMLDOMNodePtr> out;
    if (node == nullptr) {
        return out;
    }
    IXMLDOMNodeListPtr list;
    const _bstr_t text(query);
    const HRESULT hr = node->selectNodes(text.GetBSTR(), &list);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    if (!list) {
        return out;
    }
    LONG length = 0;
    list->get_length(&length);
    out.reserve(size_t(length));
    for (LONG i = 0; i < length; ++i) {
        // Declared inside the loop so that it starts out null each time; a get_item call that
        // delivers nothing is then caught by the null test below instead of repeating the previous
        // node.
        IXMLDOMNodePtr item;
        list->get_item(i, &item);
        DOMNodeType type = NODE_INVALID;
        // A list entry that is not an element ends the list.
        if (!item || item->get_nodeType(&type) != S_OK || type != NODE_ELEMENT) {
            break;
        }
        out.push_back(item);
    }
    return out;
}

// Decides where a number ends. Letters count only in base 16, and in base 8 the digits 8 and 9 are
// refused, so "018" stops after "01" and reads as 1.
bool IsDigitIn(char c, uint32_t base)
{
    if (c >= '0' && c <= '9') {
        return uint32_t(c - '0') < base;
    }
    const char lower = char(std::tolower(static_cast<unsigned char>(c)));
    return base == 16 && lower >= 'a' && lower <= 'f';
}

// Expects a character that IsDigitIn has accepted; for others the result has no meaning. For
// example 'B' is lowered to 'b' and gives 11.
uint32_t DigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return uint32_t(c - '0');
    }
    return uint32_t(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// strtoul with a 32-bit unsigned long: base 0 or 16; found tells whether a digit was read.
uint32_t ReadUnsigned(std::string_view text, uint32_t base, bool& found, bool& overflow)
{
    size_t i = 0;
    found = false;
    overflow = false;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The prefix counts only when a hexadecimal digit follows it. "0x1F" in base 0 skips two
    // characters and gives 31, whereas a bare "0x" falls to the octal case, reads the single 0 and
    // still sets found.
    const bool hexPrefix = i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
                           IsDigitIn(text[i + 2], 16);
    if (base == 0) {
        if (hexPrefix) {
            base = 16;
            i += 2;
        } else if (i < text.size() && text[i] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && hexPrefix) {
        i += 2;
    }
    uint64_t value = 0;
    while (i < text.size() && IsDigitIn(text[i], base)) {
        found = true;
        value = value * base + DigitValue(text[i]);
        // Once past 32 bits, the value is pinned just above the limit. The loop can then go on
        // consuming digits of a text of any length without wrapping the 64-bit accumulator, and
        // the overflow flag stays set.
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull + 1;
        }
        ++i;
    }
    // Unlike strtoul, which returns the largest value, overflow gives 0. A caller that needs to
    // tell this from a written 0 must look at the flag, as the Mask attribute does.
    if (overflow) {
        return 0;
    }
    // A minus sign wraps modulo 2^32, as strtoul does, so "-1" gives 0xFFFFFFFF.
    const auto result = uint32_t(value);
    return negative ? uint32_t(0u - result) : result;
}

// Whole number.
uint32_t Unsigned(const QOString& text)
{
    return ParseUnsigned(text);
}

// True for a number other than zero. Words are not understood: "true" and "yes" have no leading
// digits, read as 0 and give false.
bool Flag(const QOString& text)
{
    return ParseUnsigned(text) != 0;
}

// Reports a missing or non-text attribute as a COM error, so that it takes the same way out as
// real COM failures and ReadMapFile can add the path.
[[noreturn]] void TypeMismatch()
{
    throw _com_error(DISP_E_TYPEMISMATCH);
}

std::string Upper(const QOString& text)
{
    QOString copy = text;
    copy.ToUpper();
    return std::string(copy.View());
}

// Items of one list with their running ordinals.
template <class Add>
void ReadItems(const std::vector<IXMLDOMNodePtr>& items, Add&& add)
{
    // Items without an Ordinal attribute continue from the one before, starting at 0. Three items
    // where only the second gives Ordinal 10 get 0, 10 and 11. A given ordinal may also go
    // backwards; a repeated one is refused by the list's own Add method, which throws.
    uint32_t ordinal = 0;
    for (const IXMLDOMNodePtr& node : items) {
        MapElement item(node);
        if (const QOString* given = item.Find("Ordinal")) {
            ordinal = ParseUnsigned(*given);
        }
        add(ordinal, item.Required("Value"));
        ordinal = ordinal + 1;
    }
}

} // namespace

// Reads the base from the text: "10" is 10, "0x10" is 16 and "010" is octal, so 8. Leading blanks
// are skipped and text after the number is ignored. No digits and overflow both give 0, and the
// caller cannot tell them from a written 0; use ReadUnsigned where that matters.
uint32_t ParseUnsigned(const QOString& text)
{
    bool found = false;
    bool overflow = false;
    return ReadUnsigned(text.View(), 0, found, overflow);
}

// Scans the longest decimal number at the start of the text and converts only that part. ".5" and
// "5." are accepted, "." and "abc" give 0, and trailing text is ignored.
double ParseDouble(const QOString& text)
{
    const std::string_view view = text.View();
    size_t i = 0;
    while (i < view.size() && std::isspace(static_cast<unsigned char>(view[i]))) {
        ++i;
    }
    const size_t start = i;
    if (i < view.size() && (view[i] == '+' || view[i] == '-')) {
        ++i;
    }
    size_t digits = 0;
    while (i < view.size() && std::isdigit(static_cast<unsigned char>(view[i]))) {
        ++i;
        ++digits;
    }
    if (i < view.size() && view[i] == '.') {
        ++i;
        while (i < view.size() && std::isdigit(static_cast<unsigned char>(view[i]))) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return 0.0;
    }
    // The exponent is taken only when at least one digit follows it. "2e3" gives 2000, while "2e"
    // or "2e+" keeps i at the end of the mantissa and gives 2.
    if (i < view.size() && (view[i] == 'e' || view[i] == 'E')) {
        size_t j = i + 1;
        if (j < view.size() && (view[j] == '+' || view[j] == '-')) {
            ++j;
        }
        if (j < view.size() && std::isdigit(static_cast<unsigned char>(view[j]))) {
            while (j < view.size() && std::isdigit(static_cast<unsigned char>(view[j]))) {
                ++j;
            }
            i = j;
        }
    }
    // Only the scanned form reaches the library, so no hexadecimal or infinity texts.
    const std::string number(view.substr(start, i - start));
    return std::strtod(number.c_str(), nullptr);
}

// Lets one attribute hold either a constant or the handle of a register that supplies the value.
// "R4096" and "0x1000" both set handle to 4096, and "2.5" sets number to 2.5. Only one of the two
// outputs is written; the other keeps what the caller put there. An absent or empty value returns
// false and touches neither.
bool ParseNumberOrReference(const QOString* value, uint32_t& handle, double& number)
{
    if (value == nullptr || value->IsEmpty()) {
        return false;
    }
    // Lowering a copy lets 'R' and "0X" match the tests below. An exponent such as "1E3" is
    // unaffected, since ParseDouble takes both cases.
    QOString text = *value;
    text.ToLower();
    if (text[0] == 'r') {
        handle = ParseUnsigned(text.SubString(1, text.Length()));
    } else if (text.Contains("x")) {
        handle = ParseUnsigned(text);
    } else {
        number = ParseDouble(text);
    }
    return true;
}

int32_t ParseDeviceTimeLocale(const QOString& text)
{
    const std::string upper = Upper(text);
    if (upper == "LOCAL") {
        return TranslationMap::kLocaleLocal;
    }
    if (upper == "LOCAL-NODST") {
        return TranslationMap::kLocaleLocalNoDst;
    }
    if (upper == "UTC") {
        return TranslationMap::kLocaleUtc;
    }
    // An unknown locale stops the load instead of falling back to a default, because the locale
    // decides which date formats the rest of the map may use.
    throw QOXmsg("Unexpected DeviceTimeLocale '" + text + "' in map file.");
}

MapElement::MapElement(IXMLDOMNode* node) : node_(node)
{
}

// Returns null when the attribute is absent, but a pointer to an empty text when it is there and
// empty. The text lives in values_, so the pointer must not be used after this MapElement is gone.
// Each successful call stores another copy, even for the same name.
const QOString* MapElement::Find(const char* name)
{
    IXMLDOMNamedNodeMapPtr attributes;
    HRESULT hr = node_->get_attributes(&attributes);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    if (!attributes) {
        return nullptr;
    }
    IXMLDOMNodePtr attribute;
    const _bstr_t key(name);
    hr = attributes->getNamedItem(key.GetBSTR(), &attribute);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    // getNamedItem reports an absent attribute with S_FALSE, which FAILED does not catch, so the
    // null pointer is what tells absence from error.
    if (!attribute) {
        return nullptr;
    }
    _variant_t value;
    hr = attribute->get_nodeValue(&value);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    if (value.vt != VT_BSTR) {
        TypeMismatch();
    }
    const _bstr_t text = value;
    values_.emplace_back(std::string_view(static_cast<const char*>(text), text.length()));
    return &values_.back();
}

// Returns a copy, so the result stays usable after further Find calls and after the element is
// gone. An absent attribute throws; an empty one is accepted.
QOString MapElement::Required(const char* name)
{
    const QOString* value = Find(name);
    if (value == nullptr) {
        TypeMismatch();
    }
    return *value;
}

std::vector<IXMLDOMNodePtr> MapElement::Descendants(const char* name) const
{
    // The leading dot keeps the search below this node. Without it the query would start at the
    // document root and collect, for instance, the options of every enumeration in the map.
    // Matches at any depth count, not just direct children.
    return Select(node_, std::string(".//") + name);
}

std::vector<IXMLDOMNodePtr> DocumentElements(IXMLDOMDocument* document, const char* name)
{
    return Select(document, std::string("//") + name);
}

IXMLDOMDocument2Ptr LoadMapDocument(const QOString& path)
{
    IXMLDOMDocument2Ptr document;
    HRESULT hr = document.CreateInstance("MSXML2.DOMDocument");
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    // The document refuses DTDs itself: nothing is expanded or fetched.
    VARIANT_BOOL loaded = VARIANT_FALSE;
    hr = document->load(_variant_t(path.Data()), &loaded);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    // A file that is missing or not well formed makes load return S_FALSE, which passes the FAILED
    // test above. The loaded flag catches that case, and the parse error then supplies the reason
    // and position.
    if (loaded != VARIANT_TRUE) {
        IXMLDOMParseErrorPtr error;
        document->get_parseError(&error);
        QOString reason;
        QOString source;
        LONG line = 0;
        LONG position = 0;
        if (error) {
            BSTR text = nullptr;
            error->get_reason(&text);
            reason = FromBstr(text);
            // FromBstr has already freed the first string. Clearing the pointer keeps a
            // get_srcText call that writes nothing from leading to a second free of the same
            // memory.
            text = nullptr;
            error->get_srcText(&text);
            source = FromBstr(text);
            error->get_line(&line);
            error->get_linepos(&position);
        }
        throw QOXmsg("Failed to load the modbus map file: " + path + "\nReason: " + reason + "\nSource Text:" + source +
                     "\nLine : " + QOString(std::to_string(line)) +
                     "\nLine position: " + QOString(std::to_string(position)));
    }
    return document;
}

IRefPtr<TranslationMap> ReadMapDocument(IXMLDOMDocument* document)
{
    // The order carries dependencies. DeviceInfo creates the map and sets the locale, the global
    // not-available value and the request size used later. Enumerations and shared labels must be
    // there before ModbusInfo entries look them up by name. CalcInfo comes before PluginInfo,
    // which checks for handle conflicts, and PluginInfo comes before TimeSyncInfo, which may
    // require it.
    IRefPtr<TranslationMap> map = ReadDeviceInfoElement(document);
    ReadEnumInfoElements(document, map);
    ReadConfigLabelInfoElements(document, map);
    ReadModbusInfoElements(document, map);
    ReadCalcInfoElements(document, map);
    ReadDatasetAddressBlockElements(document, map);
    ReadInvalidAddressRangeElements(document, map);
    ReadHandleExclusionListElements(document, map);
    ReadTransactionConfigurationElements(document, map);
    ReadPluginInfoElement(document, map);
    ReadTimeSyncInfoElement(document, map);
    return map;
}

IRefPtr<TranslationMap> ReadMapFile(const QOString& path)
{
    try {
        IXMLDOMDocument2Ptr document = LoadMapDocument(path);
        return ReadMapDocument(document);
    } catch (const _com_error& e) {
        throw QOXmsg("Failed to load the modbus map file: " + path + "\nReason: " + ComErrorText(e));
    }
}

IRefPtr<TranslationMap> ReadDeviceInfoElement(IXMLDOMDocument* document)
{
    IRefPtr<TranslationMap> map(new TranslationMap);
    const std::vector<IXMLDOMNodePtr> elements = DocumentElements(document, "DeviceInfo");
    // DeviceInfo is optional: without it the map keeps the values its constructor gave it and the
    // other readers still run. When there are several, only the first is read.
    if (elements.empty()) {
        return map;
    }
    MapElement info(elements.front());
    // Converts seconds to milliseconds and keeps the result between 5000 and 900000. "2" becomes
    // 2000 and is raised to 5000, "30" becomes 30000, and "1000" becomes 1000000 and is cut to
    // 900000. A text without digits reads as 0 and so gives 5000.
    auto rate = [](const QOString& seconds) {
        const uint32_t ms = ParseUnsigned(seconds) * 1000u;
        return ms < 5000 ? 5000u : ms > 900000 ? 900000u : ms;
    };
    if (const QOString* v = info.Find("Type")) {
        map->Type = *v;
    }
    if (const QOString* v = info.Find("MaxRequestRegisters")) {
        map->transactionConfig->MaxRequestRegisters = uint16_t(Unsigned(*v));
    }
    if (const QOString* v = info.Find("GlobalNotAvailable")) {
        if (*v != "NotSpecified") {
            map->globalNotAvailableEnabled = true;
            // All 32 bits are set for "AllBitsSet"; a number instead keeps its low 16 bits, so
            // "0x18000" is stored as 0x8000. "NotSpecified" leaves the global check as it was,
            // just like an absent attribute.
            map->globalNotAvailableValue = 0xFFFFFFFF;
            if (*v != "AllBitsSet") {
                map->globalNotAvailableValue = Unsigned(*v) & 0xFFFF;
            }
        }
    }
    if (const QOString* v = info.Find("MultiplePresetSupported")) {
        map->transactionConfig->MultiplePresetSupported = Flag(*v);
    }
    if (const QOString* v = info.Find("ScatteredReadSupported")) {
        map->transactionConfig->ScatteredReadSupported = Flag(*v);
    }
    if (const QOString* v = info.Find("LowSpeedUpdateRate")) {
        map->LowSpeedUpdateRate = rate(*v);
    }
    if (const QOString* v = info.Find("HighSpeedUpdateRate")) {
        map->HighSpeedUpdateRate = rate(*v);
    }
    if (const QOString* v = info.Find("TimeSyncInterval")) {
        map->TimeSyncInterval = Unsigned(*v);
    }
    if (const QOString* v = info.Find("DateTimeValidation")) {
        map->DateTimeValidation = Flag(*v);
    }
    if (const QOString* v = info.Find("AutoCacheControlHandles")) {
        map->AutoCacheControlHandles = Flag(*v);
    }
    const bool withDst = info.Has("TimeSyncWithDST");
    const QOString* localeText = info.Find("DeviceTimeLocale");
    if (localeText != nullptr) {
        if (withDst) {
            throw QOXmsg("Invalid map file. DeviceTimeLocale and TimeSyncWithDST cannot both be set.");
        }
        map->DeviceTimeLocale = ParseDeviceTimeLocale(*localeText);
        // The locale takes over the daylight-saving choice, which is why the two attributes
        // exclude each other: LOCAL turns it on, while LOCAL-NODST and UTC turn it off.
        // TimeSyncWithDST is read on its own only when no locale is given.
        map->TimeSyncWithDST = map->DeviceTimeLocale == TranslationMap::kLocaleLocal;
    } else if (const QOString* v = info.Find("TimeSyncWithDST")) {
        map->TimeSyncWithDST = Flag(*v);
    }
    return map;
}

void ReadEnumInfoElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map)
{
    for (const IXMLDOMNodePtr& node : DocumentElements(document, "EnumInfo")) {
        MapElement element(node);
        IRefPtr<EnumerationInfo> enumeration(new EnumerationInfo(element.Required("Name")));
        if (const QOString* v = element.Find("DefaultEnumValue")) {
            enumeration->SetDefaultText(*v);
        }
        ReadItems(element.Descendants("Option"),
                  [&](uint32_t ordinal, const QOString& text) { enumeration->AddOption(ordinal, text); });
        // Names must be unique because ModbusInfo and DynamicLabel elements refer to an
        // enumeration by name alone. The test runs before Insert, so a repeated name ends the load
        // and never reaches the map.
        if (map->enumerations.Contains(enumeration->Name())) {
            throw QOXmsg("Duplicate EnumInfo entry: " + enumeration->Name());
        }
        map->enumerations.Insert(enumeration->Name(), enumeration);
    }
}

void ReadConfigLabelInfoElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map)
{
    for (const IXMLDOMNodePtr& node : DocumentElements(document, "ConfigLabelInfo")) {
        MapElement element(node);
        IRefPtr<ConfigLabelInfo> labels(new ConfigLabelInfo(element.Required("Name")));
        // Stays 0 when the attribute is absent. Entries that name this list through
        // ConfigLabelName copy the handle into their own ConfigLabelHandle.
        if (const QOString* v = element.Find("KYRHandle")) {
            labels->handle = ParseUnsigned(*v);
        }
        ReadItems(element.Descendants("ConfigLabels"),
                  [&](uint32_t ordinal, const QOString& text) { labels->AddLabel(ordinal, text); });
        if (map->configLabels.Contains(labels->Name())) {
            throw QOXmsg("Duplicate ConfigLabelInfo entry: " + labels->Name());
        }
        map->configLabels.Insert(labels->Name(), labels);
    }
}

namespace
{

// Resolves a format name, which may also change the entry's mask and supply a register for the
// read time. The target starts with the entry's handle and mask so that the parser can use them
// and the copy back below is right when it leaves the mask alone.
void ReadFormat(TranslationMap& map, TranslationInfo& entry, const QOString& written)
{
    const QOString name(Upper(written));
    XLKYR::FormatTarget target;
    target.KYRHandle = entry.KYRHandle;
    target.Mask = entry.Mask;
    const XLKYR::ModbusFormatter& formatter = Formatter();
    if (map.DeviceTimeLocale == TranslationMap::kLocaleNotGiven) {
        if (!formatter.ParseFormatName(name, target)) {
            throw QOXmsg("Unknown format1: " + written);
        }
    } else {
        const std::string_view view = name.View();
        // With a device locale set, names that fix their own time base are refused, since the two
        // could contradict each other. Plain names are tried first, and the date and time names,
        // read under the device locale, only when that fails.
        if (view.ends_with("_UTC") || view.ends_with("_LOCAL")) {
            throw QOXmsg("Format '" + written + "' is incompatible with DeviceTimeLocale");
        }
        if (!formatter.ParseFormatName(name, target) &&
            !formatter.ParseDateTimeFormatName(name, map.DeviceTimeLocale, target)) {
            throw QOXmsg("Unknown format2: " + written);
        }
    }
    entry.Format = target.Format;
    entry.Mask = target.Mask;
    if (target.readTimeGiven) {
        entry.readTimeGiven = true;
        entry.ReadTimeReference = target.ReadTime;
    }
}

void ReadModbusInfo(MapElement& element, TranslationMap& map, const IRefPtr<TranslationMap>& holder,
                    TranslationMapWriter& writer)
{
    const QOString handleText = element.Required("KYRHandle");
    const QOString name = element.Required("Name");
    const QOString address = element.Required("ModbusAddress");
    const QOString requestType = element.Required("RequestType");
    const QOString format = element.Required("Format");

    // The entry stays in a unique_ptr while it is filled, so each throw below frees it and the map
    // never sees an unfinished entry.
    auto entry = std::make_unique<ModbusInfo>();
    entry->KYRHandle = ParseUnsigned(handleText);
    entry->Name = name;
    entry->ModbusAddress = address;
    entry->ModbusAddress.ToLower();
    entry->RequestType = requestType;
    entry->RequestType.ToUpper();
    if (const QOString* v = element.Find("Tag")) {
        entry->Tag = *v;
    }
    // Must run before the Mask attribute is read: the format may set a mask of its own, and an
    // explicit Mask has to win over it.
    ReadFormat(map, *entry, format);
    if (const QOString* v = element.Find("Mask")) {
        bool found = false;
        bool overflow = false;
        // Always hexadecimal, with or without the prefix: "FF" gives 0xFF and "10" gives 16. A
        // value beyond 32 bits becomes all ones, not 0, because a zero mask would drop every bit.
        // Text without digits leaves the format's mask in place.
        const uint32_t mask = ReadUnsigned(v->View(), 16, found, overflow);
        if (found) {
            entry->Mask = overflow ? 0xFFFFFFFF : mask;
        }
    }
    struct Pair
    {
        const char* name;
        double& number;
        uint32_t& reference;
        bool& given;
    };
    // The rows hold references into the entry, so the loop below writes straight to its fields.
    // Several rows share a flag: one of Scale, Multiplier or Offset is enough to set scalingGiven,
    // and one of the four limits to set limitsGiven. Flags are only ever set here, so a read time
    // given by the format stays marked.
    const Pair pairs[] = {
        {"Scale", entry->Scale, entry->ScaleReference, entry->scalingGiven},
        {"Multiplier", entry->Multiplier, entry->MultiplierReference, entry->scalingGiven},
        {"Offset", entry->Offset, entry->OffsetReference, entry->scalingGiven},
        {"ModbusMin", entry->ModbusMin, entry->ModbusMinReference, entry->limitsGiven},
        {"ModbusMax", entry->ModbusMax, entry->ModbusMaxReference, entry->limitsGiven},
        {"KYRMin", entry->KYRMin, entry->KYRMinReference, entry->limitsGiven},
        {"KYRMax", entry->KYRMax, entry->KYRMaxReference, entry->limitsGiven},
        {"ReadTime", entry->ReadTime, entry->ReadTimeReference, entry->readTimeGiven},
    };
    for (const Pair& pair : pairs) {
        if (ParseNumberOrReference(element.Find(pair.name), pair.reference, pair.number)) {
            pair.given = true;
        }
    }
    if (const QOString* v = element.Find("SetupReg")) {
        entry->SetupReg = Flag(*v);
    }
    if (const QOString* v = element.Find("ConfigWrite")) {
        entry->ConfigWrite = Flag(*v);
    }
    if (const QOString* v = element.Find("ConfigValueHandle")) {
        entry->ConfigValueHandle = ParseUnsigned(*v);
        ReadItems(element.Descendants("ConfigValues"), [&](uint32_t ordinal, const QOString& text) {
            // The list is created with its first item, so a null pointer means that the entry has
            // no values of its own.
            if (!entry->configValues) {
                entry->configValues = new ConfigValueInfo("");
            }
            entry->configValues->AddValue(ordinal, text);
        });
    }
    if (const QOString* v = element.Find("ConfigLabelHandle")) {
        entry->ConfigLabelHandle = ParseUnsigned(*v);
        ReadItems(element.Descendants("ConfigLabels"), [&](uint32_t ordinal, const QOString& text) {
            if (!entry->configLabels) {
                entry->configLabels = new ConfigLabelInfo("");
            }
            entry->configLabels->AddLabel(ordinal, text);
        });
    }
    if (const QOString* v = element.Find("ConfigLabelName")) {
        // Relies on the local labels having been read just above; an entry may have its own list
        // or a shared one, not both.
        if (entry->configLabels) {
            throw QOXmsg("Invalid setup: Both shared ConfigLabelInfo and local ConfigLabels declared.");
        }
        const IRefPtr<ConfigLabelInfo>* shared = map.configLabels.Find(*v);
        if (shared == nullptr) {
            throw QOXmsg("Unknown ConfigLabelListItem item: " + *v);
        }
        // The shared list brings its own register handle, which replaces a ConfigLabelHandle
        // written on the entry. The list is shared with the map and other entries that name it, so
        // a change to it would show in all of them.
        entry->ConfigLabelHandle = (*shared)->handle;
        entry->configLabels = *shared;
    }
    if (const QOString* v = element.Find("DefaultEnumValue")) {
        entry->DefaultEnumValue = *v;
    }
    ReadItems(element.Descendants("Enumeration"), [&](uint32_t ordinal, const QOString& text) {
        if (!entry->enumeration) {
            entry->enumeration = new EnumerationInfo("");
        }
        entry->enumeration->AddOption(ordinal, text);
    });
    if (const QOString* v = element.Find("EnumName")) {
        if (entry->enumeration) {
            throw QOXmsg("Invalid setup: Both shared EnumInfo and local Enumeration declared.");
        }
        const IRefPtr<EnumerationInfo>* shared = map.enumerations.Find(*v);
        if (shared == nullptr) {
            throw QOXmsg("Unknown EnumInfo item: " + *v);
        }
        entry->enumeration = *shared;
    }
    // Comes after both label attributes because it refuses entries whose ConfigLabelHandle is not
    // 0, and a shared list can still change that handle above.
    ReadDynamicLabelElements(entry.get(), holder, element.Descendants("DynamicLabel"));
    if (const QOString* v = element.Find("WriteValue")) {
        // The two array formats keep the text as written, since a list of values does not fit one
        // number. Other formats store a double.
        const std::string upper = Upper(format);
        if (upper == "U16-21-ARRAY" || upper == "U16-12-ARRAY") {
            entry->WriteValueText = *v;
        } else {
            entry->WriteValue = ParseDouble(*v);
        }
    }
    if (const QOString* v = element.Find("CheckRegister")) {
        entry->CheckRegister = ParseDouble(*v);
    }
    if (const QOString* v = element.Find("CheckRegValue")) {
        entry->CheckRegValue = ParseDouble(*v);
    }
    if (const QOString* v = element.Find("NumberOfRegisters")) {
        entry->NumberOfRegisters = uint16_t(ParseUnsigned(*v));
    } else {
        entry->NumberOfRegisters = uint16_t(Formatter().RegistersForFormat(entry->Format));
    }
    // The first match decides: an explicit disable, then the entry's own value, then the global
    // one. With DisableNotAvailableCheck "0" and NotAvailableValue "0x8000" the check is on and
    // uses 0x8000. If none applies, the entry keeps its default.
    const QOString* disable = element.Find("DisableNotAvailableCheck");
    if (disable != nullptr && Flag(*disable)) {
        entry->notAvailableCheck = false;
    } else if (const QOString* v = element.Find("NotAvailableValue")) {
        entry->notAvailableCheck = true;
        entry->NotAvailableValue = ParseUnsigned(*v);
    } else if (map.globalNotAvailableEnabled) {
        entry->notAvailableCheck = true;
        entry->NotAvailableValue = map.globalNotAvailableValue;
    }
    if (const QOString* v = element.Find("MatchPattern")) {
        entry->MatchPattern = ParseUnsigned(*v);
    }
    if (const QOString* v = element.Find("CacheSpec")) {
        entry->CacheSpec = *v;
        entry->CacheSpec.ToUpper();
    }
    if (writer.Contains(entry->KYRHandle)) {
        throw QOXmsg("Invalid setup: Duplicate handle present in map file. handle=" + Decimal(entry->KYRHandle));
    }
    // Ownership passes to the map here. The handle is read through the raw pointer because entry
    // is null after release.
    TranslationInfo* inserted = entry.release();
    writer.Insert(inserted->KYRHandle, inserted);
    if (const QOString* v = element.Find("LabeledByPlugin")) {
        if (Upper(*v) == "YES") {
            inserted->LabeledByPlugin = true;
        }
    }
}

} // namespace

void ReadModbusInfoElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map)
{
    const std::vector<IXMLDOMNodePtr> elements = DocumentElements(document, "ModbusInfo");
    TranslationMapWriter writer(map);
    for (const IXMLDOMNodePtr& node : elements) {
        MapElement element(node);
        ReadModbusInfo(element, *map, map, writer);
    }
}

void ReadDynamicLabelElements(TranslationInfo* entry, const IRefPtr<TranslationMap>& map,
                              const std::vector<IXMLDOMNodePtr>& elements)
{
    for (const IXMLDOMNodePtr& node : elements) {
        if (entry->ConfigLabelHandle != 0) {
            throw QOXmsg("Invalid map configuration: handle " + Decimal(entry->KYRHandle) +
                         " has both config label and dynamic label enabled.");
        }
        MapElement element(node);
        // All DynamicLabel elements of one entry write to this same object, so a later element
        // overrides only the settings it gives. The check at the end of the loop runs for each
        // element, which means the first one must already form a valid label with an active
        // format.
        XLKYR::DynamicLabel& label = *entry->dynamicLabel;
        if (const QOString* v = element.Find("EnumOrdinalHandle")) {
            label.SetEnumOrdinalHandle(ParseUnsigned(*v));
        }
        if (const QOString* v = element.Find("DeviceLabelHandle")) {
            label.SetDeviceLabelHandle(ParseUnsigned(*v));
        }
        if (const QOString* v = element.Find("EnumName")) {
            const IRefPtr<EnumerationInfo>* shared = map->enumerations.Find(*v);
            // An unknown name sets an empty enumeration without throwing here, unlike EnumName on
            // a ModbusInfo element; the validity check below then judges the label as a whole.
            label.SetEnumeration(shared != nullptr ? *shared : IRefPtr<EnumerationInfo>());
        }
        if (const QOString* v = element.Find("DeviceLabelTrigger")) {
            label.SetDeviceLabelTrigger(*v);
        }
        if (const QOString* v = element.Find("ActiveFormat")) {
            label.SetActiveFormat(*v);
        }
        if (const QOString* v = element.Find("InactiveFormat")) {
            label.SetInactiveFormat(*v);
        }
        if (label.ActiveFormat.text.IsEmpty() || !label.IsValid()) {
            throw QOXmsg("Invalid dynamic label definition for handle " + Decimal(entry->KYRHandle) + ": " +
                         label.Describe());
        }
    }
}

void ReadCalcInfoElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map)
{
    for (const IXMLDOMNodePtr& node : DocumentElements(document, "CalcInfo")) {
        MapElement element(node);
        map->calcHandles.push_back(ParseUnsigned(element.Required("KYRHandle")));
    }
}

namespace
{

// Shared by the two kinds of register range; kind serves both as the element name to search for
// and as the text in the error messages.
void ReadRegisterItems(IXMLDOMDocument* document, const char* kind,
                       std::vector<TransactionConfig::RegisterItem>& target)
{
    const QOString prefix = QOString("Invalid configuration for ") + kind + ": ";
    for (const IXMLDOMNodePtr& node : DocumentElements(document, kind)) {
        MapElement element(node);
        const QOString* addressText = element.Find("ModbusAddress");
        if (addressText == nullptr) {
            throw QOXmsg(prefix + "missing ModbusAddress field");
        }
        const QOString text = *addressText;
        ModbusAddress address;
        if (!ParseModbusAddress(text.Data(), address)) {
            throw QOXmsg("Invalid Modbus Register Address: " + text);
        }
        // Only table 4, the holding registers in Modbus numbering, is accepted.
        if (address.table != 4) {
            throw QOXmsg("Invalid Modbus Register Address Class: " + text);
        }
        const QOString* countText = element.Find("NumberOfRegisters");
        if (countText == nullptr) {
            throw QOXmsg(prefix + "missing NumberOfRegisters field");
        }
        TransactionConfig::RegisterItem item;
        item.first = address.offset;
        item.count = uint16_t(ParseUnsigned(*countText));
        // The last register is inclusive: a first of 100 and a count of 10 give 109.
        item.last = uint16_t(item.first + item.count - 1);
        for (const auto& present : target) {
            if (present == item) {
                throw QOXmsg(prefix + "duplicate entry for " + text);
            }
        }
        target.push_back(item);
    }
}

} // namespace

void ReadDatasetAddressBlockElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map)
{
    ReadRegisterItems(document, "DatasetAddressBlock", map->transactionConfig->datasetAddressBlocks);
}

void ReadInvalidAddressRangeElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map)
{
    ReadRegisterItems(document, "InvalidAddressRange", map->transactionConfig->invalidAddressRanges);
}

void ReadHandleExclusionListElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map)
{
    const std::vector<IXMLDOMNodePtr> elements = DocumentElements(document, "HandleExclusionList");
    TranslationMapWriter writer(map);
    for (const IXMLDOMNodePtr& node : elements) {
        MapElement element(node);
        const QOString* handleText = element.Find("KYRHandle");
        if (handleText == nullptr) {
            throw QOXmsg("Invalid configuration for HandleExclusionList: missing Handle field");
        }
        const uint32_t handle = ParseUnsigned(*handleText);
        const QOString* configText = element.Find("ConfigKYRHandle");
        if (configText == nullptr) {
            throw QOXmsg("Invalid configuration for HandleExclusionList: missing ConfigHandle field");
        }
        if (!writer.AddExclusion(handle, ParseUnsigned(*configText))) {
            throw QOXmsg("Invalid configuration for HandleExclusionList: duplicate entry for " + Decimal(handle));
        }
    }
}

void ReadTransactionConfigurationElements(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map)
{
    // Every matching element is visited, so when an attribute is given more than once the last one
    // in document order holds.
    for (const IXMLDOMNodePtr& node : DocumentElements(document, "Diagnostics")) {
        MapElement element(node);
        if (const QOString* v = element.Find("EnableTracing")) {
            map->EnableTracing = Flag(*v);
        }
    }
    for (const IXMLDOMNodePtr& node : DocumentElements(document, "TransactionConfiguration")) {
        MapElement element(node);
        if (const QOString* v = element.Find("DiagnosticFlags")) {
            map->transactionConfig->DiagnosticFlags = ParseUnsigned(*v);
        }
    }
}

void ReadPluginInfoElement(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map)
{
    const std::vector<IXMLDOMNodePtr> elements = DocumentElements(document, "PluginInfo");
    if (elements.empty()) {
        return;
    }
    MapElement element(elements.front());
    map->pluginInfo = RefPtr<PluginInfo>(new PluginInfo);
    map->pluginInfo->AssemblyName = element.Required("AssemblyName");
    for (const IXMLDOMNodePtr& node : element.Descendants("PluginRule")) {
        MapElement rule(node);
        const QOString handleText = rule.Required("KYRHandle");
        const uint32_t handle = ParseUnsigned(handleText);
        // Works only because the CalcInfo elements were read earlier. A handle can be computed by
        // the map or by the plugin, not by both, so a match ends the load.
        for (uint32_t calculation : map->calcHandles) {
            if (calculation == handle) {
                throw QOXmsg("Invalid map configuration. PluginRule entry conflicts with CalcInfo entry. Handle " +
                             handleText + " already in use.");
            }
        }
        map->pluginInfo->rules.Insert(handle, rule.Required("Tag"));
    }
}

namespace
{

QOString NodeName(IXMLDOMNode* node)
{
    BSTR name = nullptr;
    const HRESULT hr = node->get_nodeName(&name);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    return FromBstr(name);
}

// The element children up to the first child that is not an element.
std::vector<IXMLDOMNodePtr> LeadingElementChildren(IXMLDOMNode* parent)
{
    std::vector<IXMLDOMNodePtr> out;
    IXMLDOMNodePtr child;
    parent->get_firstChild(&child);
    while (child) {
        DOMNodeType type = NODE_INVALID;
        child->get_nodeType(&type);
        if (type != NODE_ELEMENT) {
            break;
        }
        out.push_back(child);
        // Taking the address of a COM smart pointer releases what it holds, so the sibling is
        // fetched into a second pointer; passing child itself would drop the node during the call
        // on it.
        IXMLDOMNodePtr next;
        child->get_nextSibling(&next);
        child = next;
    }
    return out;
}

} // namespace

void ReadTimeSyncInfoElement(IXMLDOMDocument* document, const IRefPtr<TranslationMap>& map)
{
    const std::vector<IXMLDOMNodePtr> elements = DocumentElements(document, "TimeSyncInfo");
    if (elements.empty()) {
        return;
    }
    // Time values are encoded for the device's locale further down, so a map without one cannot
    // use time synchronisation steps.
    if (map->DeviceTimeLocale == TranslationMap::kLocaleNotGiven) {
        throw QOXmsg("DeviceTimeLocale attribute must be specifed in DeviceInfo to use TimeSyncInfo.");
    }
    map->timeSyncInfo = RefPtr<TimeSyncInfo>(new TimeSyncInfo);
    TimeSyncInfo& info = *map->timeSyncInfo;
    MapElement element(elements.front());
    // The stored value is the attribute times 60, so the field holds seconds despite its name:
    // "15" gives 900.
    info.TimeSyncIntervalInMinutes = ParseUnsigned(element.Required("TimeSyncIntervalInMinutes")) * 60u;
    info.ObserveBlackouts = Upper(element.Required("ObserveBlackouts")) == "YES";
    info.UsePlugin = Upper(element.Required("UsePlugin")) == "YES";
    if (info.UsePlugin && !map->pluginInfo) {
        throw QOXmsg("TimeSyncInfo attribute UsePlugin requires PluginInfo element to be defined.");
    }
    const XLKYR::ModbusFormatter& formatter = Formatter();
    const uint32_t limit = map->transactionConfig->MaxRequestRegisters;
    for (const IXMLDOMNodePtr& child : LeadingElementChildren(elements.front())) {
        if (info.UsePlugin) {
            throw QOXmsg("TimeSyncStep not compatible with UsePlugin attribute.");
        }
        const QOString name = NodeName(child);
        if (Upper(name) != "TIMESYNCSTEP") {
            throw QOXmsg("Unexpected element '" + name + "' under 'TimeSync'.");
        }
        MapElement stepElement(child);
        RefPtr<TimeSyncStep> step(new TimeSyncStep);
        step->ModbusAddress = stepElement.Required("ModbusAddress");
        // Starts again for each step, because the limit applies to the registers of a single step.
        // With a limit of 10, values taking 4 registers each fit twice, and the third brings the
        // count to 12 and throws.
        uint32_t registers = 0;
        for (const IXMLDOMNodePtr& valueNode : LeadingElementChildren(child)) {
            const QOString valueName = NodeName(valueNode);
            const std::string upper = Upper(valueName);
            MapElement value(valueNode);
            XLKYR::FormatTarget target;
            if (upper == "TIMEVALUE") {
                const QOString format = value.Required("Format");
                if (!formatter.ParseDateTimeFormatName(QOString(Upper(format)), map->DeviceTimeLocale, target)) {
                    throw QOXmsg("Unexpected DateTime format '" + format + "' in map file.");
                }
                registers += formatter.RegistersForFormat(target.Format);
                step->values.push_back(IRefPtr<TimeSyncValue>(new TimeSyncTimeValue(target.Format)));
            } else if (upper == "CONSTANTVALUE") {
                const QOString format = value.Required("Format");
                if (!formatter.ParseFormatName(QOString(Upper(format)), target)) {
                    throw QOXmsg("Unknown ConstantValue format '" + format + "' in map file.");
                }
                // Depends on the order in which ModbusFormat declares its members: formats after
                // S16_12 are refused. A constant is cut to 16 bits below, so adding or moving
                // members of that enumeration can change what is accepted here.
                if (target.Format > ModbusFormat::S16_12) {
                    throw QOXmsg("Unsupported ConstantValue format '" + format + "' in map file.");
                }
                registers += formatter.RegistersForFormat(target.Format);
                const auto constant = uint16_t(ParseUnsigned(value.Required("WriteValue")));
                step->values.push_back(IRefPtr<TimeSyncValue>(new TimeSyncConstantValue(target.Format, constant)));
            } else {
                throw QOXmsg("Unexpected element '" + valueName + "' under 'TimeSyncStep'.");
            }
            if (registers > limit) {
                throw QOXmsg("Too many registers (" + Decimal(registers) + ") required for time sync operation.");
            }
        }
        info.steps.push_back(step);
    }
}
