#include "PollingControlDefinition.h"

#include <msxml.h>
#include <suite.h>
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "recordpump/client/NodeManager.h"
#include "recordpump/node/KyrSubsystem.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/SystemLog.h"
#include "tools/utils/VantoroDirectories.h"

namespace
{

constexpr const char* kFileName = "LogAcquisitionControl.xml";
constexpr const char* kReportSource = "Record Pump Polling Control";

std::mutex g_currentLock;
IRefPtr<PollingControlDefinition> g_current;
uint64_t g_fileTime = 0;
bool g_checkReported = false;

std::mutex g_scheduleLock;
ITariffSchedulePtr g_schedules;

std::atomic<uint32_t> g_dumpCounter{0};

std::mutex g_directoryLock;
QOString g_directory;

using Definition = PollingControlDefinition;

ITariffSchedulePtr Schedules()
{
    std::lock_guard<std::mutex> guard(g_scheduleLock);
    return g_schedules;
}

QOString Attribute(IXMLDOMNode* node, const char* name, bool& present)
{
    present = false;
    IXMLDOMNamedNodeMap* attributes = nullptr;
    if (FAILED(node->get_attributes(&attributes)) || attributes == nullptr) {
        return QOString();
    }
    IXMLDOMNamedNodeMapPtr owned(attributes, false);
    IXMLDOMNode* item = nullptr;
    if (FAILED(owned->getNamedItem(_bstr_t(name).GetBSTR(), &item)) || item == nullptr) {
        return QOString();
    }
    IXMLDOMNodePtr attribute(item, false);
    BSTR text = nullptr;
    if (FAILED(attribute->get_text(&text))) {
        throw _com_error(E_FAIL, "An attribute cannot be read");
    }
    present = true;
    _bstr_t value(text, false);
    return QOString(value.str().c_str());
}

// The nodes of a node list or of an attribute map.
template <class List>
std::vector<IXMLDOMNodePtr> Items(List* list)
{
    LONG length = 0;
    list->get_length(&length);
    std::vector<IXMLDOMNodePtr> nodes;
    for (LONG i = 0; i < length; ++i) {
        IXMLDOMNode* item = nullptr;
        if (SUCCEEDED(list->get_item(i, &item)) && item != nullptr) {
            nodes.emplace_back(item, false);
        }
    }
    return nodes;
}

std::vector<IXMLDOMNodePtr> Select(IXMLDOMNode* node, const char* query)
{
    IXMLDOMNodeList* list = nullptr;
    const HRESULT hr = node->selectNodes(_bstr_t(query).GetBSTR(), &list);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    IXMLDOMNodeListPtr owned(list, false);
    return Items(owned.GetInterfacePtr());
}

IXMLDOMNodePtr SelectOne(IXMLDOMNode* node, const char* query)
{
    IXMLDOMNode* found = nullptr;
    const HRESULT hr = node->selectSingleNode(_bstr_t(query).GetBSTR(), &found);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    return IXMLDOMNodePtr(found, false);
}

bool EqualsNoCase(const QOString& a, const char* b)
{
    QOString upper = a;
    upper.ToUpper();
    QOString other(b);
    other.ToUpper();
    return upper == other;
}

int32_t PollingValue(const QOString& text)
{
    if (EqualsNoCase(text, "On")) {
        return Definition::On;
    }
    if (EqualsNoCase(text, "Off")) {
        return Definition::Off;
    }
    if (EqualsNoCase(text, "AlwaysOn")) {
        return Definition::AlwaysOn;
    }
    return 0;
}

// Decimal, all of the text, above 0; beyond 32 bits it saturates.
bool ParseInterval(const QOString& text, uint32_t& value)
{
    const char* p = text.Data();
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p == '-') {
        return false;
    }
    if (*p == '+') {
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    uint64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = std::min<uint64_t>(v * 10 + uint64_t(*p - '0'), 0xFFFFFFFFull);
    }
    if (*p != '\0' || v == 0) {
        return false;
    }
    value = uint32_t(v);
    return true;
}

// C integer syntax, leading number part only, as a 32-bit unsigned conversion.
uint32_t ParseHandle(const QOString& text)
{
    const char* p = text.Data();
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        return 0;
    }
    errno = 0;
    const unsigned long long magnitude = std::strtoull(p, nullptr, 0);
    if (errno == ERANGE || magnitude > 0xFFFFFFFFull) {
        return 0xFFFFFFFFu;
    }
    return negative ? uint32_t(0u - uint32_t(magnitude)) : uint32_t(magnitude);
}

QOString Message(const char* key, const QOString& name, const QOString& detail)
{
    return QOString(key) + kFileName + "|" + name + "|" + detail;
}

void ReadRecorder(IXMLDOMNode* element, uint32_t handle, const QOString& name, Definition::RecorderPolling& polling,
                  Definition::RecorderSchedules& schedules)
{
    bool present = false;
    const int32_t value = PollingValue(Attribute(element, "Polling", present));
    if (value != 0) {
        if (polling.Contains(handle)) {
            LogDefinitionMessage(
                Message("rp_LogAcquisitionControlDuplicateRecorderEntries|", name, RecorderText(handle)));
        } else {
            polling.Insert(handle, Definition::PollingOnOff(value));
        }
    }
    const QOString schedule = Attribute(element, "PollingSchedule", present);
    if (!schedule.IsEmpty()) {
        if (schedules.Contains(handle)) {
            LogDefinitionMessage(
                Message("rp_LogAcquisitionControlDuplicateRecorderEntries|", name, RecorderText(handle)));
        } else {
            schedules.Insert(handle, schedule);
        }
    }
}

struct KindTables
{
    Definition::PatternList<Definition::PollingOnOff>& polling;
    QOStringDictionary<Definition::RecorderPolling>& recorderPolling;
    Definition::PatternList<QOString>& pollingSchedule;
    QOStringDictionary<Definition::RecorderSchedules>& recorderSchedule;
    Definition::PatternList<uint32_t>& interval;
    QOStringDictionary<Definition::IntervalSchedules>& intervalSchedules;
};

void ReadElement(IXMLDOMNode* element, KindTables& t)
{
    bool present = false;
    const QOString name = Attribute(element, "Name", present);
    if (!present) {
        return;
    }
    const int32_t polling = PollingValue(Attribute(element, "Polling", present));
    if (polling != 0) {
        t.polling.emplace_back(name, Definition::PollingOnOff(polling));
    }
    const QOString schedule = Attribute(element, "PollingSchedule", present);
    if (!schedule.IsEmpty()) {
        t.pollingSchedule.emplace_back(name, schedule);
    }
    const QOString interval = Attribute(element, "PollingInterval", present);
    if (present) {
        uint32_t seconds = 0;
        if (ParseInterval(interval, seconds)) {
            t.interval.emplace_back(name, seconds);
        } else {
            LogDefinitionMessage(Message("rp_LogAcquisitionControlInvalidPollingInterval|", name, interval));
        }
    }

    Definition::RecorderPolling recorderPolling;
    t.recorderPolling.FindValue(name, recorderPolling);
    Definition::RecorderSchedules recorderSchedules;
    t.recorderSchedule.FindValue(name, recorderSchedules);
    for (const IXMLDOMNodePtr& recorder : Select(element, "Recorder")) {
        const QOString text = Attribute(recorder, "H", present);
        if (!present) {
            continue;
        }
        const uint32_t handle = ParseHandle(text);
        if (handle == 0) {
            LogDefinitionMessage(Message("rp_LogAcquisitionControlInvalidRecorder|", name, text));
            continue;
        }
        ReadRecorder(recorder, handle, name, recorderPolling, recorderSchedules);
    }
    if (const IXMLDOMNodePtr events = SelectOne(element, "EventRecorder")) {
        ReadRecorder(events, 0, name, recorderPolling, recorderSchedules);
    }
    if (!recorderPolling.IsEmpty()) {
        t.recorderPolling.Insert(name, recorderPolling);
    }
    if (!recorderSchedules.IsEmpty()) {
        t.recorderSchedule.Insert(name, recorderSchedules);
    }

    if (const IXMLDOMNodePtr schedules = SelectOne(element, "IntervalSchedules")) {
        Definition::IntervalSchedules working;
        t.intervalSchedules.FindValue(name, working);
        for (const IXMLDOMNodePtr& entry : Select(schedules, "Schedule")) {
            bool hasName = false;
            bool hasInterval = false;
            const QOString scheduleName = Attribute(entry, "Name", hasName);
            const QOString text = Attribute(entry, "PollingInterval", hasInterval);
            if (!hasName || !hasInterval) {
                continue;
            }
            uint32_t seconds = 0;
            if (ParseInterval(text, seconds)) {
                working.Insert(scheduleName, seconds);
            } else {
                LogDefinitionMessage(Message("rp_LogAcquisitionControlInvalidPollingInterval|", scheduleName, text));
            }
        }
        if (!working.IsEmpty()) {
            t.intervalSchedules.Insert(name, working);
        }
    }
}

QOString NodeName(IXMLDOMNode* node)
{
    BSTR text = nullptr;
    if (FAILED(node->get_nodeName(&text)) || text == nullptr) {
        return QOString();
    }
    const _bstr_t name(text, false);
    return QOString(name.str().c_str());
}

std::vector<IXMLDOMNodePtr> ChildElements(IXMLDOMNode* node)
{
    std::vector<IXMLDOMNodePtr> elements;
    IXMLDOMNodeList* list = nullptr;
    if (FAILED(node->get_childNodes(&list)) || list == nullptr) {
        return elements;
    }
    IXMLDOMNodeListPtr owned(list, false);
    for (const IXMLDOMNodePtr& child : Items(owned.GetInterfacePtr())) {
        DOMNodeType type{};
        if (SUCCEEDED(child->get_nodeType(&type)) && type == NODE_ELEMENT) {
            elements.push_back(child);
        }
    }
    return elements;
}

// The attributes each element that is read knows; an element not listed is read only
// for the Device and DeviceType elements inside it.
struct KnownElement
{
    const char* name;
    std::vector<const char*> attributes;
};
const KnownElement kKnownElements[] = {
    {"DeviceType", {"Name", "Polling", "PollingSchedule", "PollingInterval"}},
    {"Device", {"Name", "Polling", "PollingSchedule", "PollingInterval"}},
    {"Recorder", {"H", "Polling", "PollingSchedule"}},
    {"EventRecorder", {"Polling", "PollingSchedule"}},
    {"IntervalSchedules", {}},
    {"Schedule", {"Name", "PollingInterval"}},
};

bool HoldsDevices(IXMLDOMNode* node)
{
    for (const IXMLDOMNodePtr& child : ChildElements(node)) {
        const QOString name = NodeName(child);
        if (name == "Device" || name == "DeviceType" || HoldsDevices(child)) {
            return true;
        }
    }
    return false;
}

// What the file holds that nothing reads: each said once per load, so that a misspelt
// element or attribute is not taken for a setting in force.
void ReportIgnored(IXMLDOMNode* node, QOStringSet& said)
{
    const auto say = [&said](const QOString& text) {
        if (!said.Contains(text)) {
            said.Insert(text);
            LogDefinitionMessage(text);
        }
    };
    for (const IXMLDOMNodePtr& child : ChildElements(node)) {
        const QOString name = NodeName(child);
        const KnownElement* known = nullptr;
        for (const KnownElement& k : kKnownElements) {
            if (name == k.name) {
                known = &k;
            }
        }
        if (known == nullptr) {
            if (!HoldsDevices(child)) {
                say(QOString(kFileName) + ": the element <" + name + "> is not known and is ignored.");
                continue;
            }
        } else {
            IXMLDOMNamedNodeMap* attributes = nullptr;
            if (SUCCEEDED(child->get_attributes(&attributes)) && attributes != nullptr) {
                IXMLDOMNamedNodeMapPtr owned(attributes, false);
                for (const IXMLDOMNodePtr& attribute : Items(owned.GetInterfacePtr())) {
                    const QOString attributeName = NodeName(attribute);
                    bool listed = false;
                    for (const char* a : known->attributes) {
                        listed = listed || attributeName == a;
                    }
                    if (!listed) {
                        say(QOString(kFileName) + ": the attribute " + attributeName + " of <" + name +
                            "> is not known and is ignored.");
                    }
                }
            }
        }
        ReportIgnored(child, said);
    }
}

void ReadEntries(Definition& d, IXMLDOMNode* section)
{
    QOStringSet said;
    ReportIgnored(section, said);
    KindTables types{d.typePolling,  d.typeRecorderPolling,  d.typePollingSchedule, d.typeRecorderPollingSchedule,
                     d.typeInterval, d.typeIntervalSchedules};
    for (const IXMLDOMNodePtr& element : Select(section, ".//DeviceType")) {
        ReadElement(element, types);
    }
    KindTables devices{d.devicePolling,         d.deviceRecorderPolling,
                       d.devicePollingSchedule, d.deviceRecorderPollingSchedule,
                       d.deviceInterval,        d.deviceIntervalSchedules};
    for (const IXMLDOMNodePtr& element : Select(section, ".//Device")) {
        ReadElement(element, devices);
    }
}

// The patterns that named no device, by kind.
struct Unmatched
{
    QOStringSet types;
    QOStringSet devices;
    void Note(const QOString& pattern, bool byType, const QOStringSet& names)
    {
        if (names.IsEmpty()) {
            (byType ? types : devices).Insert(pattern);
        }
    }
};

template <class V>
void ApplyList(QOStringDictionary<V>& table, const Definition::PatternList<V>& source,
               const RefPtr<NOMDeviceMap>& devices, bool byType, Unmatched& unmatched)
{
    for (const auto& [pattern, value] : source) {
        const RefPtr<QOStringSet> names = MatchDevices(devices, pattern, byType);
        unmatched.Note(pattern, byType, *names);
        for (const QOString& name : *names) {
            table.Insert(name, value);
        }
    }
}

template <class Inner>
void ApplyTable(QOStringDictionary<Inner>& table, const QOStringDictionary<Inner>& source,
                const RefPtr<NOMDeviceMap>& devices, bool byType, Unmatched& unmatched)
{
    source.ForEach([&](const QOString& pattern, const Inner& inner) {
        const RefPtr<QOStringSet> names = MatchDevices(devices, pattern, byType);
        unmatched.Note(pattern, byType, *names);
        for (const QOString& name : *names) {
            Inner merged;
            table.FindValue(name, merged);
            inner.ForEach([&](const auto& key, const auto& value) { merged.Insert(key, value); });
            table.Insert(name, merged);
        }
    });
}

void CsvRow(QOString& out, const QOString& a, const QOString& b, const QOString& c, const QOString& d,
            const QOString& e)
{
    out += a + "," + b + "," + c + "," + d + "," + e + "\n";
}

QOString Decimal(uint32_t value)
{
    return QOString(std::to_string(value).c_str());
}

QOString AsctimeText()
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    SYSTEMTIME now{};
    GetLocalTime(&now);
    if (now.wMonth < 1 || now.wMonth > 12 || now.wDayOfWeek > 6) {
        return QOString();
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[now.wDayOfWeek], kMonths[now.wMonth - 1],
                  now.wDay, now.wHour, now.wMinute, now.wSecond, now.wYear);
    return QOString(text);
}

QOString ServerDirectory()
{
    {
        std::lock_guard<std::mutex> guard(g_directoryLock);
        if (!g_directory.IsEmpty()) {
            return g_directory;
        }
    }
    return VantoroDirectories::Instance().GetServerDirectory();
}

} // namespace

PollingControlDefinition::PollingControlDefinition()
{
    std::lock_guard<std::mutex> guard(g_scheduleLock);
    if (g_schedules) {
        return;
    }
    ITariffSchedulePtr made;
    HRESULT hr = made.CreateInstance(kTariffScheduleProgId);
    if (hr == E_NOINTERFACE) {
        return;
    }
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    hr = OleRun(made);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    g_schedules = made;
}

PollingControlDefinition::~PollingControlDefinition() = default;

bool PollingControlDefinition::CheckUpdate()
{
    IRefPtr<PollingControlDefinition> candidate = CurrentPollingControlDefinition();
    try {
        const QOString path = DefinitionFilePath(kFileName);
        const HANDLE file = CreateFileA(path.Data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            FILETIME written{};
            uint64_t time = 0;
            if (GetFileTime(file, nullptr, nullptr, &written)) {
                time = (uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime;
            }
            CloseHandle(file);
            if (time != g_fileTime) {
                // Stored first: a load that throws is not tried again until the file changes.
                g_fileTime = time;
                candidate = LoadPollingControlDefinition();
            }
        } else {
            candidate = nullptr;
            g_fileTime = 0;
        }
        g_checkReported = false;
    } catch (...) {
        candidate = nullptr;
        if (!g_checkReported) {
            g_checkReported = true;
            ReportCaught(kReportSource, "PollingControlDefinition::CheckUpdate exception", "PollingControlDefinition",
                         __LINE__);
        }
    }
    std::lock_guard<std::mutex> guard(g_currentLock);
    if (candidate == g_current) {
        return false;
    }
    g_current = candidate;
    return true;
}

IRefPtr<PollingControlDefinition> CurrentPollingControlDefinition()
{
    std::lock_guard<std::mutex> guard(g_currentLock);
    return g_current;
}

IRefPtr<PollingControlDefinition> LoadPollingControlDefinition()
{
    IRefPtr<PollingControlDefinition> definition(new PollingControlDefinition());
    const QOString path = DefinitionFilePath(kFileName);
    try {
        IXMLDOMDocument2Ptr document;
        HRESULT hr = document.CreateInstance(CLSID_DOMDocument);
        if (FAILED(hr)) {
            throw _com_error(hr);
        }
        // The platform's parser never reads a DTD nor expands an entity, and loads at
        // once: the two switches of the original parser have nothing to set.
        VARIANT_BOOL loaded = VARIANT_FALSE;
        hr = document->load(_variant_t(path.Data()), &loaded);
        if (FAILED(hr)) {
            throw _com_error(hr);
        }
        if (loaded != VARIANT_TRUE) {
            QOString reason;
            IXMLDOMParseError* error = nullptr;
            if (SUCCEEDED(document->get_parseError(&error)) && error != nullptr) {
                IXMLDOMParseErrorPtr owned(error, false);
                BSTR text = nullptr;
                owned->get_reason(&text);
                _bstr_t value(text, false);
                reason = QOString(value.str().c_str());
                LONG line = 0;
                LONG column = 0;
                if (SUCCEEDED(owned->get_line(&line)) && line > 0) {
                    owned->get_linepos(&column);
                    reason += " (line " + Decimal(uint32_t(line));
                    if (column > 0) {
                        reason += ", position " + Decimal(uint32_t(column));
                    }
                    reason += ")";
                }
            }
            LogDefinitionMessage(QOString("rp_ErrorLoadingLogControlDefinitionFileWithReason|") + path + "|" + reason);
        } else if (const IXMLDOMNodePtr section = SelectOne(document,
                                                            ".//LogAcquisitionControl//RecordDetectControl")) {
            ReadEntries(*definition, section);
        }
    } catch (const _com_error& e) {
        LogDefinitionMessage(QOString("rp_ErrorLoadingLogControlDefinitionFileWithReason|") + path + "|" +
                             ComErrorText(e));
    } catch (...) {
        LogDefinitionMessage(QOString("rp_ErrorLoadingLogControlDefinitionFile|") + path);
    }
    return definition;
}

QOString DefinitionFilePath(const QOString& fileName)
{
    return ServerDirectory() + "/" + fileName;
}

void LogDefinitionMessage(const QOString& text)
{
    WriteSystemLog(LogPriority::Warning, KyrSubsystemNodeName(), LogEventCode::Common, SLMessage("%s", text.Data()),
                   "RECORDPUMP", "");
}

bool WildcardMatch(const QOString& textString, const QOString& patternString)
{
    const char* text = textString.Data();
    const char* pattern = patternString.Data();
    const size_t textLength = textString.Length();
    const size_t patternLength = patternString.Length();
    size_t t = 0;
    size_t p = 0;
    bool restart = false;
    size_t restartP = 0;
    size_t restartT = 0;
    const auto upper = [](char c) { return std::toupper(static_cast<unsigned char>(c)); };
    while (t < textLength) {
        if (p < patternLength && pattern[p] == '*') {
            ++p;
            if (p == patternLength) {
                return true;
            }
            restart = true;
            restartP = p;
            restartT = t + 1;
        } else if (p < patternLength && (pattern[p] == '?' || upper(pattern[p]) == upper(text[t]))) {
            ++t;
            ++p;
        } else if (restart) {
            p = restartP;
            t = restartT;
            ++restartT;
        } else {
            return false;
        }
    }
    while (p < patternLength && pattern[p] == '*') {
        ++p;
    }
    return p == patternLength;
}

RefPtr<QOStringSet> MatchDevices(const RefPtr<NOMDeviceMap>& devices, const QOString& pattern, bool byType)
{
    RefPtr<QOStringSet> names(new QOStringSet());
    if (devices) {
        const auto it = devices->Iterate();
        while (it->Advance()) {
            const NOMDevice* device = it->GetRecord();
            if (WildcardMatch(byType ? device->Type : device->Name, pattern)) {
                names->Insert(device->Name);
            }
        }
    }
    return names;
}

void PollingControlDefinition::ResolveNodes(const RefPtr<NOMDeviceMap>& devices)
{
    nodePolling.Clear();
    recorderPolling.Clear();
    nodePollingSchedule.Clear();
    recorderPollingSchedule.Clear();
    nodeInterval.Clear();
    nodeIntervalSchedules.Clear();

    Unmatched unmatched;
    ApplyTable(nodeIntervalSchedules, typeIntervalSchedules, devices, true, unmatched);
    ApplyTable(nodeIntervalSchedules, deviceIntervalSchedules, devices, false, unmatched);
    ApplyList(nodeInterval, typeInterval, devices, true, unmatched);
    ApplyList(nodeInterval, deviceInterval, devices, false, unmatched);
    ApplyList(nodePollingSchedule, typePollingSchedule, devices, true, unmatched);
    ApplyList(nodePollingSchedule, devicePollingSchedule, devices, false, unmatched);
    ApplyTable(recorderPollingSchedule, typeRecorderPollingSchedule, devices, true, unmatched);
    ApplyTable(recorderPollingSchedule, deviceRecorderPollingSchedule, devices, false, unmatched);
    ApplyList(nodePolling, typePolling, devices, true, unmatched);
    ApplyList(nodePolling, devicePolling, devices, false, unmatched);
    ApplyTable(recorderPolling, typeRecorderPolling, devices, true, unmatched);
    ApplyTable(recorderPolling, deviceRecorderPolling, devices, false, unmatched);
    // Said once for each definition: the network's devices are read again and again.
    bool anyDevice = false;
    if (devices) {
        const auto it = devices->Iterate();
        anyDevice = it->Advance();
    }
    if (anyDevice) {
        const auto say = [this](const QOStringSet& patterns, const char* what) {
            for (const QOString& pattern : patterns) {
                const QOString text = QOString(kFileName) + ": " + what + " \"" + pattern +
                                      "\" matches no device of the network; its entry is ignored.";
                if (!unmatchedSaid_.Contains(text)) {
                    unmatchedSaid_.Insert(text);
                    LogDefinitionMessage(text);
                }
            }
        };
        say(unmatched.types, "the device type");
        say(unmatched.devices, "the device name");
    }

    scheduleNames.Clear();
    const auto add = [this](const QOString& name) {
        if (!name.IsEmpty()) {
            scheduleNames.Insert(name);
        }
    };
    nodePollingSchedule.ForEach([&](const QOString&, const QOString& schedule) { add(schedule); });
    recorderPollingSchedule.ForEach([&](const QOString&, const RecorderSchedules& inner) {
        inner.ForEach([&](uint32_t, const QOString& schedule) { add(schedule); });
    });
    nodeIntervalSchedules.ForEach([&](const QOString&, const IntervalSchedules& inner) {
        inner.ForEach([&](const QOString& schedule, uint32_t) { add(schedule); });
    });

    try {
        if (GetDebugDumpLevel() >= 2) {
            std::ofstream out(MakeDumpFileName("definitions_").Data(), std::ios::trunc);
            out << DefinitionToCsv().Data();
        }
    } catch (...) {
        // The dump is a debugging aid: the definition stands without it.
    }
}

bool PollingControlDefinition::RefreshSchedules(bool report)
{
    activeIntervalSchedules.Clear();
    openPollingSchedules.Clear();
    bool changed = false;
    for (const QOString& name : scheduleNames) {
        const ITariffSchedulePtr schedules = Schedules();
        if (!schedules) {
            throw _com_error(E_POINTER);
        }
        VARIANT_BOOL defined = VARIANT_FALSE;
        VARIANT_BOOL active = VARIANT_TRUE;
        VARIANT_BOOL result = VARIANT_FALSE;
        const HRESULT hr = schedules->GetScheduleState(_bstr_t(name.Data()).GetBSTR(), _bstr_t("Active").GetBSTR(), -1,
                                                       &defined, &active, &result);
        if (FAILED(hr)) {
            throw _com_error(hr);
        }
        changed = changed || result == VARIANT_TRUE;
        if (report && defined == VARIANT_FALSE) {
            LogDefinitionMessage(QOString("rp_LogAcquisitionScheduleIsNotDefined|") + name);
        }
        if (defined == VARIANT_TRUE && active == VARIANT_TRUE) {
            activeIntervalSchedules.Insert(name);
        }
        if (defined == VARIANT_FALSE || active == VARIANT_TRUE) {
            openPollingSchedules.Insert(name);
        }
    }
    return changed;
}

QOString PollingControlDefinition::DefinitionToCsv() const
{
    QOString out;
    const QOString none;
    CsvRow(out, "Node", "Recorder", "Polling", "Schedule", "IntervalSec");
    nodePolling.ForEach([&](const QOString& node, PollingOnOff value) {
        CsvRow(out, node, none, PollingOnOffText(value), none, none);
    });
    CsvRow(out, none, none, none, none, none);
    recorderPolling.ForEach([&](const QOString& node, const RecorderPolling& inner) {
        inner.ForEach([&](uint32_t handle, PollingOnOff value) {
            CsvRow(out, node, RecorderText(handle), PollingOnOffText(value), none, none);
        });
    });
    CsvRow(out, none, none, none, none, none);
    nodePollingSchedule.ForEach(
        [&](const QOString& node, const QOString& schedule) { CsvRow(out, node, none, none, schedule, none); });
    CsvRow(out, none, none, none, none, none);
    recorderPollingSchedule.ForEach([&](const QOString& node, const RecorderSchedules& inner) {
        inner.ForEach([&](uint32_t handle, const QOString& schedule) {
            CsvRow(out, node, RecorderText(handle), none, schedule, none);
        });
    });
    CsvRow(out, none, none, none, none, none);
    nodeInterval.ForEach(
        [&](const QOString& node, uint32_t seconds) { CsvRow(out, node, none, none, none, Decimal(seconds)); });
    CsvRow(out, none, none, none, none, none);
    nodeIntervalSchedules.ForEach([&](const QOString& node, const IntervalSchedules& inner) {
        inner.ForEach([&](const QOString& schedule, uint32_t seconds) {
            CsvRow(out, node, none, none, schedule, Decimal(seconds));
        });
    });
    CsvRow(out, none, none, none, none, none);
    return out;
}

int32_t GetDebugDumpLevel()
{
    int32_t value = 0;
    try {
        IServerSettingsPtr settings;
        NodeManager::CreateSettingsObject(settings);
        if (settings) {
            settings->ReadInt(_bstr_t("RP_DebugDumpLogAcquisitionControl").GetBSTR(), 0, &value);
        }
    } catch (...) {
        // Without settings there is no dump, which is the setting's default.
        return 0;
    }
    return value;
}

QOString MakeDumpFileName(const QOString& prefix)
{
    const uint32_t n = g_dumpCounter.fetch_add(1);
    std::string name = (prefix + AsctimeText() + " " + Decimal(n) + ".csv").Data();
    for (char& c : name) {
        if (c == ':') {
            c = '-';
        }
    }
    return ServerDirectory() + "/" + name.c_str();
}

QOString RecorderText(uint32_t handle)
{
    if (handle == 0) {
        return "Events";
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", handle);
    return QOString(text);
}

QOString PollingOnOffText(int32_t value)
{
    switch (value) {
    case PollingControlDefinition::On:
        return "On";
    case PollingControlDefinition::Off:
        return "Off";
    case PollingControlDefinition::AlwaysOn:
        return "AlwaysOn";
    default:
        return "Unknown";
    }
}

void SetPollingControlDirectoryForTesting(const QOString& directory)
{
    std::lock_guard<std::mutex> guard(g_directoryLock);
    g_directory = directory;
}

void ResetPollingControlDefinitionForTesting()
{
    {
        std::lock_guard<std::mutex> guard(g_currentLock);
        g_current = nullptr;
    }
    g_fileTime = 0;
    g_checkReported = false;
    g_dumpCounter = 0;
    std::lock_guard<std::mutex> guard(g_scheduleLock);
    g_schedules = nullptr;
}
