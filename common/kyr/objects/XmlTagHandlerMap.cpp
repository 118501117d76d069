#include "kyr/objects/XmlTagHandlerMap.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kyr/base/ClassTables.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/TreeXmlNames.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/domhelpers.h"

namespace
{

std::atomic<uint32_t> g_seen{0};

// Enumeration positions above this would let one attribute grow the list without bound.
constexpr uint32_t MaxEnumerationPosition = 65535;

struct SeenName
{
    uint32_t bit;
    const char* name;
};

constexpr SeenName SeenNames[] = {
    {0x1, "Comment"},
    {0x2, "Descriptors"},
    {0x4, "Security Levels"},
    {0x8, "Input Handles"},
    {0x10, "Output Handles"},
    {0x20, "Setup Handles"},
    {0x40, "Input Classes"},
    {0x80, "Update Counter"},
    {0x100, "Update Period"},
    {0x200, "Input Names"},
    {0x400, "Value"},
    {0x800, "Time"},
    {0x1000, "Activity Depth"},
    {0x2000, "Calendar Value"},
    {0x4000, "Profile Value"},
    {0x8000, "Profile Names"},
    {0x10000, "Profile Labels"},
    {0x20000, "Depth"},
    {0x40000, "Rollover"},
    {0x80000, "Position"},
    {0x100000, "Alarm Rollover"},
    {0x200000, "Bounds Options"},
    {0x400000, "Enum Options"},
    {0x800000, "Allowed Classes"},
    {0x1000000, "Bool Names"},
    {0x2000000, "Bool Labels"},
};

constexpr uint32_t Common = 0x1 | 0x2 | 0x4;
constexpr uint32_t ModuleBits = 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200;
constexpr uint32_t RegisterBits = 0x400 | 0x800;
constexpr uint32_t ArrayBits = RegisterBits | 0x20000 | 0x40000;
constexpr uint32_t LogBits = ArrayBits | 0x80000;

struct Kind
{
    const char* className;
    const char* kindName;
    uint32_t admitted;
};

constexpr Kind Kinds[] = {
    {"ManagerObj", "Manager", Common | ModuleBits},
    {"ModuleObj", "Module", Common | ModuleBits},
    {"RegisterObj", "Register", Common | RegisterBits},
    {"AddressRegisterObj", "Address Register", Common | RegisterBits | 0x800000},
    {"BoolObj", "Bool Register", Common | RegisterBits | 0x1000000 | 0x2000000},
    {"EnumObj", "Enum Register", Common | RegisterBits | 0x400000},
    {"BoundedObj", "Bounded Register", Common | RegisterBits | 0x200000},
    {"ArrayRegisterObj", "Array Register", Common | ArrayBits},
    {"LogRegisterObj", "Log Register", Common | LogBits},
    {"EventLogRegisterObj", "Event Log Register", Common | LogBits | 0x100000},
    {"CalendarObj", "Calendar Register", Common | RegisterBits | 0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x10000},
    {"KYRObj", "KYR", Common},
};

constexpr size_t KindIndex(std::string_view className)
{
    for (size_t i = 0; i < std::size(Kinds); ++i) {
        if (className == Kinds[i].className) {
            return i;
        }
    }
    return std::size(Kinds) - 1;
}

// Objects of a class outside the table admit only the common elements.
const Kind& KindOf(const KYRObj* object)
{
    const QOString name = object->ClassName();
    for (const Kind& kind : Kinds) {
        if (name == kind.className) {
            return kind;
        }
    }
    return Kinds[std::size(Kinds) - 1];
}

// Refuses a repeated element, then one the object's kind does not have.
void Track(KYRObj* object, uint32_t bit)
{
    if (!XmlElementsSeen::TestAndSet(bit)) {
        QOString text("Duplicate definition for element ");
        text += XmlElementsSeen::ElementName(bit);
        text += ".";
        ElementHandleText(text, object->handle);
    }
    const Kind& kind = KindOf(object);
    if ((kind.admitted & bit) == 0) {
        ThrowInvalidElement(kind.kindName, kind.admitted);
    }
}

// The object as the class that owns a tracked element; Track has vouched for it, but a
// class outside the table is refused rather than trusted.
template <typename T>
T* As(KYRObj* object)
{
    T* typed = dynamic_cast<T*>(object);
    if (typed == nullptr) {
        ThrowInvalidElement(KindOf(object).kindName, Common);
    }
    return typed;
}

std::string NameOf(IXMLDOMNode* node)
{
    BSTR name = nullptr;
    if (FAILED(node->get_nodeName(&name)) || name == nullptr) {
        return std::string();
    }
    std::string result(name, SysStringLen(name));
    SysFreeString(name);
    return result;
}

bool IsElement(IXMLDOMNode* node)
{
    DOMNodeType type = NODE_INVALID;
    return SUCCEEDED(node->get_nodeType(&type)) && type == NODE_ELEMENT;
}

// The child elements in document order, all of them or those with the name.
std::vector<IXMLDOMNodePtr> Children(IXMLDOMNode* node, BSTR name = nullptr)
{
    std::vector<IXMLDOMNodePtr> result;
    const std::string wanted = name != nullptr ? std::string(name, SysStringLen(name)) : std::string();
    IXMLDOMNodePtr child;
    if (FAILED(node->get_firstChild(&child))) {
        return result;
    }
    while (child) {
        if (IsElement(child) && (name == nullptr || NameOf(child) == wanted)) {
            result.push_back(child);
        }
        IXMLDOMNodePtr next;
        if (FAILED(child->get_nextSibling(&next))) {
            break;
        }
        child = next;
    }
    return result;
}

// The attribute node; null when absent.
IXMLDOMNodePtr Attribute(IXMLDOMNode* node, BSTR name)
{
    IXMLDOMNodePtr result;
    IXMLDOMNamedNodeMapPtr attributes;
    if (FAILED(node->get_attributes(&attributes)) || !attributes) {
        return result;
    }
    if (attributes->getNamedItem(name, &result) != S_OK) {
        result = nullptr;
    }
    return result;
}

uint32_t Number(IXMLDOMNode* node)
{
    return QELDOMHelpers::GetNodeTextAsLong(node);
}

uint32_t AttributeNumber(IXMLDOMNode* node, BSTR name)
{
    IXMLDOMNodePtr attribute = Attribute(node, name);
    return attribute ? Number(attribute) : 0;
}

// Decimal as C's strtol with a 32-bit long: out-of-range values clamp, junk gives 0.
uint32_t DecimalNumber(const QOString& text)
{
    const std::string s(text.View());
    long long value = std::strtoll(s.c_str(), nullptr, 10);
    value = std::clamp<long long>(value, INT32_MIN, INT32_MAX);
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

uint32_t ClassOf(IXMLDOMNode* node)
{
    const QOString text = QELDOMHelpers::GetNodeTextAsValue(node);
    const std::string s(text.View());
    uint32_t classId = 0;
    if (ClassIdOf(s.c_str(), &classId)) {
        return classId;
    }
    return DecimalNumber(text);
}

// A method name, or the decimal number of a method that has none.
uint32_t MethodOf(IXMLDOMNode* node)
{
    const QOString text = QELDOMHelpers::GetNodeTextAsValue(node);
    const std::string s(text.View());
    uint32_t method = 0;
    if (MethodNumberOf(s.c_str(), &method)) {
        return method;
    }
    uint32_t number = 0;
    const char* end = s.data() + s.size();
    if (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        auto [ptr, ec] = std::from_chars(s.data(), end, number, 10);
        if (ec == std::errc() && ptr == end) {
            return number;
        }
    }
    return 0;
}

uint32_t InputTypeOf(const QOString& word)
{
    if (word == "pre_programmed") {
        return InputPreProgrammed;
    }
    if (word == "local_only") {
        return InputLocalOnly;
    }
    if (word == "local_extended") {
        return InputLocalExtended;
    }
    if (word == "extended_only") {
        return InputExtendedOnly;
    }
    return InputLocalOnly;
}

std::vector<uint32_t> HandleList(IXMLDOMNode* node)
{
    std::vector<uint32_t> handles;
    const std::string bare(TreeXml::tH, SysStringLen(TreeXml::tH));
    const std::string object(TreeXml::tKYR, SysStringLen(TreeXml::tKYR));
    for (const IXMLDOMNodePtr& child : Children(node)) {
        const std::string name = NameOf(child);
        if (name == bare) {
            handles.push_back(Number(child));
        } else if (name == object) {
            IXMLDOMNodePtr attribute = Attribute(child, TreeXml::tH);
            if (attribute) {
                handles.push_back(Number(attribute));
            } else {
                // The reference form carries its handle as a child.
                const std::vector<IXMLDOMNodePtr> inner = Children(child, TreeXml::tH);
                handles.push_back(inner.empty() ? 0 : Number(inner.front()));
            }
        }
    }
    return handles;
}

// Handlers without a seen bit.

void ReadHandle(KYRObj* object, IXMLDOMNode* node)
{
    object->handle = Number(node);
}

void ReadClassId(KYRObj* object, IXMLDOMNode* node)
{
    object->classId = ClassOf(node);
}

void ReadParent(KYRObj* object, IXMLDOMNode* node)
{
    object->parent = Number(node);
}

void ReadName(KYRObj* object, IXMLDOMNode* node)
{
    object->SetName(QELDOMHelpers::GetNodeTextAsValue(node));
}

void ReadLabel(KYRObj* object, IXMLDOMNode* node)
{
    object->SetLabel(QELDOMHelpers::GetNodeText(node));
}

void ReadState(KYRObj* object, IXMLDOMNode* node)
{
    if (auto* module = dynamic_cast<ModuleObj*>(object)) {
        module->state = Number(node) != 0;
    }
}

void ReadSetupCount(KYRObj* object, IXMLDOMNode* node)
{
    if (auto* module = dynamic_cast<ModuleObj*>(object)) {
        module->setupCount = Number(node);
    }
}

void ReadManagedClass(KYRObj* object, IXMLDOMNode* node)
{
    if (auto* manager = dynamic_cast<ManagerObj*>(object)) {
        manager->managedClass = ClassOf(node);
    }
}

void ReadAggregateSetupCounter(KYRObj* object, IXMLDOMNode* node)
{
    if (auto* manager = dynamic_cast<ManagerObj*>(object)) {
        manager->aggregateSetupCounter = Number(node);
    }
}

void ReadCollectiveState(KYRObj* object, IXMLDOMNode* node)
{
    if (auto* manager = dynamic_cast<ManagerObj*>(object)) {
        manager->collectiveState = static_cast<int32_t>(Number(node));
    }
}

void ReadCapacity(KYRObj* object, IXMLDOMNode* node)
{
    if (auto* manager = dynamic_cast<ManagerObj*>(object)) {
        manager->capacity = Number(node);
    }
}

// Tracked handlers.

void ReadComment(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x1);
    object->SetComment(QELDOMHelpers::GetNodeText(node));
}

void ReadDescriptors(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x2);
    const std::vector<IXMLDOMNodePtr> children = Children(node, TreeXml::tD);
    auto descriptors = std::make_unique<Descriptors>();
    descriptors->reserve(std::max<size_t>(children.size(), 1));
    for (const IXMLDOMNodePtr& child : children) {
        descriptors->push_back(QELDOMHelpers::GetNodeTextAsValue(child));
    }
    object->descriptors = std::move(descriptors);
}

void ReadSecurityLevels(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x4);
    auto levels = std::make_unique<SecurityLevels>();
    for (const IXMLDOMNodePtr& child : Children(node)) {
        IXMLDOMNodePtr method = Attribute(child, TreeXml::tM);
        levels->Set(method ? MethodOf(method) : 0, AttributeNumber(child, TreeXml::tLv));
    }
    object->securityLevels = std::move(levels);
}

void ReadInputs(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x8);
    auto* module = As<ModuleObj>(object);
    auto inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    for (const IXMLDOMNodePtr& child : Children(node, TreeXml::tCH)) {
        IXMLDOMNodePtr nodeName = Attribute(child, TreeXml::tNd);
        inputs->emplace_back(AttributeNumber(child, TreeXml::tH),
                             nodeName ? QELDOMHelpers::GetNodeTextAsValue(nodeName) : QOString());
    }
    module->inputs = std::move(inputs);
}

void ReadOutputs(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x10);
    As<ModuleObj>(object)->outputs = std::make_unique<std::vector<uint32_t>>(HandleList(node));
}

void ReadSetups(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x20);
    As<ModuleObj>(object)->setups = std::make_unique<std::vector<uint32_t>>(HandleList(node));
}

void ReadInputClasses(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x40);
    auto* module = As<ModuleObj>(object);
    auto classes = std::make_unique<InputClassesList>();
    for (const IXMLDOMNodePtr& child : Children(node)) {
        std::vector<uint32_t> entry;
        entry.reserve(11);
        if (IXMLDOMNodePtr start = Attribute(child, TreeXml::tSR)) {
            entry.push_back(Number(start));
        }
        if (IXMLDOMNodePtr end = Attribute(child, TreeXml::tER)) {
            entry.push_back(Number(end));
        }
        if (IXMLDOMNodePtr type = Attribute(child, TreeXml::tLT)) {
            entry.push_back(InputTypeOf(QELDOMHelpers::GetNodeTextAsValue(type)));
        }
        for (const IXMLDOMNodePtr& accepted : Children(child, TreeXml::tC)) {
            entry.push_back(ClassOf(accepted));
        }
        classes->Append(std::move(entry));
    }
    module->inputClasses = std::move(classes);
}

void ReadUpdateCount(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x80);
    As<ModuleObj>(object)->updateCount = Number(node);
}

void ReadUpdatePeriod(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x100);
    As<ModuleObj>(object)->updatePeriod.reset(QELDOMHelpers::GetNodeText(node));
}

void ReadInputNames(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x200);
    auto* module = As<ModuleObj>(object);
    auto names = std::make_unique<std::vector<QOString>>();
    for (const IXMLDOMNodePtr& child : Children(node, TreeXml::tNI)) {
        names->push_back(QELDOMHelpers::GetNodeTextAsValue(child));
    }
    module->inputNames = std::move(names);
}

void ReadValue(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x400);
    auto* reg = As<RegisterObj>(object);
    QOString* text = QELDOMHelpers::GetNodeText(node);
    if (text != nullptr) {
        QELDOMHelpers::UnescapeText(*text);
    }
    reg->SetValueText(text);
}

void ReadTime(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x800);
    As<RegisterObj>(object)->time = Number(node);
}

void ReadCalendarValue(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x2000);
    As<CalendarObj>(object)->calendarValue.reset(QELDOMHelpers::GetNodeText(node));
}

void ReadProfileValue(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x4000);
    As<CalendarObj>(object)->profileValue.reset(QELDOMHelpers::GetNodeText(node));
}

void ReadProfileNames(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x8000);
    As<CalendarObj>(object)->profileNames.reset(QELDOMHelpers::GetNodeText(node));
}

void ReadProfileLabels(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x10000);
    As<CalendarObj>(object)->profileLabels.reset(QELDOMHelpers::GetNodeText(node));
}

void ReadActivityDepth(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x1000);
    As<CalendarObj>(object)->activityDepth = Number(node);
}

void ReadDepth(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x20000);
    As<ArrayRegisterObj>(object)->depth = Number(node);
}

void ReadRollover(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x40000);
    As<ArrayRegisterObj>(object)->rollover = Number(node);
}

void ReadPosition(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x80000);
    As<LogRegisterObj>(object)->position = Number(node);
}

void ReadAlarmRollover(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x100000);
    As<EventLogRegisterObj>(object)->alarmRollover = Number(node);
}

void ReadBounds(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x200000);
    auto* bounded = As<BoundedObj>(object);
    auto bounds = std::make_unique<std::vector<double>>();
    bounds->reserve(2);
    if (IXMLDOMNodePtr lower = Attribute(node, TreeXml::tLB)) {
        bounds->push_back(QELDOMHelpers::GetNodeTextAsDouble(lower));
    }
    if (IXMLDOMNodePtr upper = Attribute(node, TreeXml::tUB)) {
        bounds->push_back(QELDOMHelpers::GetNodeTextAsDouble(upper));
    }
    bounded->bounds = std::move(bounds);
}

void ReadEnumerations(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x400000);
    auto* enumerated = As<EnumObj>(object);
    const std::vector<IXMLDOMNodePtr> children = Children(node);
    auto enumerations = std::make_unique<Enumerations>();
    enumerations->reserve(std::max<size_t>(children.size(), 1));
    for (const IXMLDOMNodePtr& child : children) {
        const uint32_t position = AttributeNumber(child, TreeXml::tOd);
        if (position > MaxEnumerationPosition) {
            ElementHandleText("Enumeration position out of range.", object->handle);
        }
        if (enumerations->size() <= position) {
            enumerations->resize(position + 1);
        }
        IXMLDOMNodePtr text = Attribute(child, TreeXml::tEV);
        (*enumerations)[position] = text ? QELDOMHelpers::GetNodeTextAsValue(text) : QOString();
    }
    enumerated->enumerations = std::move(enumerations);
}

void ReadAllowedClasses(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x800000);
    auto* address = As<AddressRegisterObj>(object);
    auto classes = std::make_unique<std::vector<uint32_t>>();
    for (const IXMLDOMNodePtr& child : Children(node, TreeXml::tCI)) {
        classes->push_back(ClassOf(child));
    }
    address->allowedClasses = std::move(classes);
}

// The pair's texts; an attribute left out keeps what the object holds.
void ReadOnOff(IXMLDOMNode* node, std::unique_ptr<QOString>& on, std::unique_ptr<QOString>& off)
{
    if (IXMLDOMNodePtr attribute = Attribute(node, TreeXml::tOn)) {
        on.reset(QELDOMHelpers::GetNodeText(attribute));
    }
    if (IXMLDOMNodePtr attribute = Attribute(node, TreeXml::tOf)) {
        off.reset(QELDOMHelpers::GetNodeText(attribute));
    }
}

void ReadBoolNames(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x1000000);
    auto* boolean = As<BoolObj>(object);
    ReadOnOff(node, boolean->onName, boolean->offName);
}

void ReadBoolLabels(KYRObj* object, IXMLDOMNode* node)
{
    Track(object, 0x2000000);
    auto* boolean = As<BoolObj>(object);
    ReadOnOff(node, boolean->onLabel, boolean->offLabel);
}

// Factories.

// The kind's admitted set checked before the object is made.
template <typename T, size_t KindIndex>
KYRObj* Factory()
{
    const Kind& kind = Kinds[KindIndex];
    if ((XmlElementsSeen::Bits() & ~kind.admitted) != 0) {
        ThrowInvalidElement(kind.kindName, kind.admitted);
    }
    return new T(0, 0, 0, QOString());
}

struct HandlerRow
{
    const BSTR* name;
    XmlTagHandler handler;
};

} // namespace

std::unique_ptr<XmlTagHandlerMap> BuildXmlTagHandlerMap()
{
    using namespace TreeXml;
    const HandlerRow rows[] = {
        {&tH, ReadHandle},
        {&tCI, ReadClassId},
        {&tP, ReadParent},
        {&tN, ReadName},
        {&tL, ReadLabel},
        {&tCm, ReadComment},
        {&tDs, ReadDescriptors},
        {&tIH, ReadInputs},
        {&tOH, ReadOutputs},
        {&tSH, ReadSetups},
        {&tSC, ReadSetupCount},
        {&tMC, ReadManagedClass},
        {&tIC, ReadInputClasses},
        {&tSL, ReadSecurityLevels},
        {&tAS, ReadAggregateSetupCounter},
        {&tCS, ReadCollectiveState},
        {&tUC, ReadUpdateCount},
        {&tS, ReadState},
        {&tUP, ReadUpdatePeriod},
        {&tCp, ReadCapacity},
        {&tIN, ReadInputNames},
        {&tV, ReadValue},
        {&tT, ReadTime},
        {&tCV, ReadCalendarValue},
        {&tPV, ReadProfileValue},
        {&tPN, ReadProfileNames},
        {&tPL, ReadProfileLabels},
        {&tAD, ReadActivityDepth},
        {&tDp, ReadDepth},
        {&tR, ReadRollover},
        {&tPs, ReadPosition},
        {&tAR, ReadAlarmRollover},
        {&tBO, ReadBounds},
        {&tEO, ReadEnumerations},
        {&tAC, ReadAllowedClasses},
        {&tBN, ReadBoolNames},
        {&tBL, ReadBoolLabels},
    };
    auto map = std::make_unique<XmlTagHandlerMap>(std::size(rows));
    for (const HandlerRow& row : rows) {
        XmlTagMapInsert(*map, *row.name) = row.handler;
    }
    return map;
}

std::unique_ptr<XmlClassFactoryMap> BuildXmlClassFactoryMap()
{
    struct Row
    {
        const char* name;
        XmlClassFactory factory;
    };
    const Row rows[] = {
        {"ManagerObj", Factory<ManagerObj, KindIndex("ManagerObj")>},
        {"ModuleObj", Factory<ModuleObj, KindIndex("ModuleObj")>},
        {"AddressRegisterObj", Factory<AddressRegisterObj, KindIndex("AddressRegisterObj")>},
        {"BoolObj", Factory<BoolObj, KindIndex("BoolObj")>},
        {"EnumObj", Factory<EnumObj, KindIndex("EnumObj")>},
        {"BoundedObj", Factory<BoundedObj, KindIndex("BoundedObj")>},
        {"EventLogRegisterObj", Factory<EventLogRegisterObj, KindIndex("EventLogRegisterObj")>},
        {"LogRegisterObj", Factory<LogRegisterObj, KindIndex("LogRegisterObj")>},
        {"ArrayRegisterObj", Factory<ArrayRegisterObj, KindIndex("ArrayRegisterObj")>},
        {"CalendarObj", Factory<CalendarObj, KindIndex("CalendarObj")>},
        {"RegisterObj", Factory<RegisterObj, KindIndex("RegisterObj")>},
        {"KYRObj", Factory<KYRObj, KindIndex("KYRObj")>},
    };
    auto map = std::make_unique<XmlClassFactoryMap>(std::size(rows));
    for (const Row& row : rows) {
        _bstr_t key(row.name);
        XmlTagMapInsert(*map, key.GetBSTR()) = row.factory;
    }
    return map;
}

const XmlTagHandlerMap& TheXmlTagHandlerMap()
{
    static const XmlTagHandlerMap* const map = BuildXmlTagHandlerMap().release();
    return *map;
}

const XmlClassFactoryMap& TheXmlClassFactoryMap()
{
    static const XmlClassFactoryMap* const map = BuildXmlClassFactoryMap().release();
    return *map;
}

void XmlElementsSeen::Clear() noexcept
{
    g_seen.store(0, std::memory_order_relaxed);
}

uint32_t XmlElementsSeen::Bits() noexcept
{
    return g_seen.load(std::memory_order_relaxed);
}

bool XmlElementsSeen::TestAndSet(uint32_t bit) noexcept
{
    return (g_seen.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

const char* XmlElementsSeen::ElementName(uint32_t bit) noexcept
{
    for (const SeenName& entry : SeenNames) {
        if (entry.bit == bit) {
            return entry.name;
        }
    }
    return "Unknown";
}

void ElementHandleText(const QOString& text, uint32_t handle)
{
    QOString message(text);
    if (handle != 0) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, " Handle: %" PRIu32 " (0x%" PRIx32 ").", handle, handle);
        message += buffer;
    }
    throw QOXmsg(message);
}

void ThrowInvalidElement(const char* kindName, uint32_t admitted)
{
    const uint32_t extra = XmlElementsSeen::Bits() & ~admitted;
    const char* element = "Unknown";
    for (uint32_t bit = XmlElementsSeen::FirstClassBit; bit <= XmlElementsSeen::LastBit; bit <<= 1) {
        if ((extra & bit) != 0) {
            element = XmlElementsSeen::ElementName(bit);
            break;
        }
    }
    QOString message(element);
    message += " is invalid element of ";
    message += kindName;
    message += ".";
    throw QOXmsg(message);
}
