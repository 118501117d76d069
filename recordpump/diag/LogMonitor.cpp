/*
 * Gives the log monitor module its three setup registers and sixteen output registers, and answers
 * reads of those outputs from aggregated log statistics. The setup texts go through Reconfigure to
 * Configure, which picks the logs to watch and installs a fresh statistics object and window. A
 * read of an output calls Update, which rebuilds the statistics only when they are old enough,
 * feeds the outstanding count to the window and stamps the time. The two boolean outputs judge the
 * statistics and the window, while the numeric ones take a function from the kNumeric table. One
 * mutex makes updates take turns, and the object lock covers swapping the statistics, window and
 * times.
 */
#include "recordpump/diag/LogMonitor.h"

#include <windows.h>

#include <algorithm>
#include <sstream>

#include "kyr/base/ClassTables.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "network/NodeGroups.h"
#include "qodl/DiagStream.h"
#include "recordpump/diag/DiagnosticsModule.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/ModuleHelpers.h"
#include "tools/utils/TimeConversion.h"

namespace RH_DiagMod
{
namespace
{
using Statistics = LogMonitorModule::Statistics;

// A FILETIME counts 100-nanosecond ticks from 1601; this is the count at the start of 1970.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

double WallSeconds()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // A clock set before 1970 gives 0 instead of a wrapped unsigned difference, and the TimeValue
    // methods treat 0 as no time. Dividing by 1e7 turns ticks into seconds.
    return ticks < kUnixEpochAsFileTime ? 0.0 : static_cast<double>(ticks - kUnixEpochAsFileTime) / 1e7;
}

// One pointer for the whole program, so replacing it changes how every log monitor module fills
// its statistics.
void (*statisticsBuilder)(DiagnosticStatistics::Statistics&) = DiagnosticStatistics::BuildStatistics;

// Constructs the value in place in the caller's blob, so the result lives there and is not to be
// deleted.
const PICType* Unsigned(uint32_t value, RegisteredMemoryBlob* blob)
{
    return new (blob) UnsignedType(value, blob);
}
const PICType* Real(double value, RegisteredMemoryBlob* blob)
{
    return new (blob) Float64Type(blob, value);
}

// One numeric output. The row's position fixes which output it is, and the label only names it:
// the tenth row has label 21 but is output 11, at module handle + 27. Moving a row therefore
// changes the meaning of registers in existing trees.
struct NumericRow
{
    uint16_t label;
    NumericOutput::ValueFunction value;
};

// Outputs 2 to 15, in order.
const NumericRow kNumeric[] = {
    {7, [](Statistics& s, RegisteredMemoryBlob* b) { return Unsigned(s.TotalLogs(), b); }},
    {8, [](Statistics& s, RegisteredMemoryBlob* b) { return Unsigned(s.PendingRecords(), b); }},
    {9, [](Statistics& s, RegisteredMemoryBlob* b) { return Unsigned(s.OutstandingRecords(), b); }},
    {10, [](Statistics& s, RegisteredMemoryBlob* b) { return Unsigned(s.ProcessedRecords(), b); }},
    {11, [](Statistics& s, RegisteredMemoryBlob* b) { return Real(s.GenerationRate(), b); }},
    {12, [](Statistics& s, RegisteredMemoryBlob* b) { return Real(s.RetrievalRate(), b); }},
    {13,
     [](Statistics& s, RegisteredMemoryBlob* b) {
         // The mean per record, such as 12 seconds over 4 records giving 3.0. With no processed
         // records there is no mean, and the null makes Method21 throw instead of dividing by
         // zero.
         return s.ProcessedRecords() == 0 ? nullptr : Real(s.RetrievalTime() / s.ProcessedRecords(), b);
     }},
    {14,
     [](Statistics& s, RegisteredMemoryBlob* b) {
         // Null for no records, as in the row above.
         return s.ProcessedRecords() == 0 ? nullptr : Real(s.ProcessingTime() / s.ProcessedRecords(), b);
     }},
    {15, [](Statistics& s, RegisteredMemoryBlob* b) { return Unsigned(s.RestoredLogs(), b); }},
    {21, [](Statistics& s, RegisteredMemoryBlob* b) { return Unsigned(s.ManagedLogs(), b); }},
    {17, [](Statistics& s, RegisteredMemoryBlob* b) { return Unsigned(s.ConfiguredLogs(), b); }},
    {18, [](Statistics& s, RegisteredMemoryBlob* b) { return Unsigned(s.TotalLogs() - s.UnconfirmedLogs(), b); }},
    {19, [](Statistics& s, RegisteredMemoryBlob* b) { return Unsigned(s.NotRespondingLogs(), b); }},
    {20, [](Statistics& s, RegisteredMemoryBlob* b) { return Real(s.GetTraversalTime(), b); }},
};

constexpr uint16_t kSetupLabels[] = {2, 3, 4};
constexpr uint16_t kCaughtUpLabel = 5;
constexpr uint16_t kFallingBehindLabel = 6;
constexpr uint32_t kEnumerated = 22;
constexpr uint32_t kBoolean = 21;
constexpr uint32_t kNumericVariable = 25;

// Adapts the node enumeration to a set, where a name reported twice counts once. It keeps a
// reference, so the set must outlive it.
class Collect : public NodeNameReceiver
{
public:
    explicit Collect(QOStringSet& names) : names_(names) {}
    void Report(const QOString& name) override { names_.Insert(name); }

private:
    QOStringSet& names_;
};

[[noreturn]] void SetupMissing()
{
    throw QOXmsg("Log Monitor Module setup register missing");
}

void Rename(const KYRPtr<KYRObj*>& pointer, const QOString& name)
{
    pointer.Guard()->SetName(name);
}
} // namespace

// Keeps oldMinimum no higher than recentMinimum, so Rising means the lowest count has gone up from
// one window to the next. From 100 and 100 at time 0, a count of 150 at 10 changes nothing; the
// same count at 61 makes them 100 and 150, which is rising. A later 120 gives 100 and 120, still
// rising, and a 90 sets both to 90 and ends it.
void OutstandingWindow::Note(double now, double elapsed, uint32_t outstanding)
{
    // After more than an hour without an update the old minima say nothing about the present
    // trend, so both start again from this count.
    if (elapsed > kStaleSeconds) {
        oldMinimum = recentMinimum = outstanding;
        minimumTime = now;
    }
    // Comes before the window's turn below: once recentMinimum is no higher than the count, moving
    // it to oldMinimum cannot leave the pair the wrong way round.
    if (outstanding <= recentMinimum) {
        recentMinimum = outstanding;
        // A new overall low also restarts the window, so the turn below cannot happen in the same
        // call.
        if (outstanding <= oldMinimum) {
            oldMinimum = outstanding;
            minimumTime = now;
        }
    }
    // More than 60 seconds without a new overall low closes the window: its lowest count becomes
    // the old one, and the next window starts from the present count.
    if (now - minimumTime > kWindowSeconds) {
        oldMinimum = recentMinimum;
        recentMinimum = outstanding;
        minimumTime = now;
    }
}

LogMonitorModule::LogMonitorModule(const KYRPtr<ModuleObj*>& entry) : RH_KYRModule(entry)
{
}

LogMonitorModule::~LogMonitorModule() = default;

void LogMonitorModule::SetStatisticsBuilder(void (*builder)(DiagnosticStatistics::Statistics&))
{
    // Null brings back the live walk, so the pointer is never null when Update calls through it.
    statisticsBuilder = builder ? builder : DiagnosticStatistics::BuildStatistics;
}

// The registers take the three handles after the module's own: module 1000 would get 1001 to 1003,
// with labels 2 to 4. The initial text carries its own double quotes.
void LogMonitorModule::CreateSetups()
{
    const uint32_t handle = Handle();
    const auto number = static_cast<uint16_t>(ModuleNumber(handle));
    std::vector<uint32_t> handles;
    for (uint32_t i = 0; i < 3; ++i) {
        AddSetupRegister(new RegisterObj(handle + 1 + i, kEnumerated, handle,
                                         ObjectNameFor(kClass, number, kSetupLabels[i]), QOString("\"ALL\"")));
        handles.push_back(handle + 1 + i);
    }
    BindSetups(handles);
}

// Outputs start 16 above the module's handle, the two booleans at +16 and +17 and the numeric ones
// from +18 to +31. The handles are collected in the order in which BindOutputs reads them.
void LogMonitorModule::CreateOutputs()
{
    const uint32_t handle = Handle();
    const auto number = static_cast<uint16_t>(ModuleNumber(handle));
    std::vector<uint32_t> handles;
    for (uint16_t label : {kCaughtUpLabel, kFallingBehindLabel}) {
        const uint32_t output = handle + 16 + (label - kCaughtUpLabel);
        auto* entry = new BoolObj(output, kBoolean, handle, ObjectNameFor(kClass, number, label));
        entry->onName = std::make_unique<QOString>("Yes");
        entry->offName = std::make_unique<QOString>("No");
        AddOutputRegister(entry);
        handles.push_back(output);
    }
    for (const NumericRow& row : kNumeric) {
        // The number of handles so far is the output's index: the first numeric row finds two, and
        // so gets handle + 18.
        const auto output = static_cast<uint32_t>(handle + 16 + handles.size());
        AddOutputRegister(new RegisterObj(output, kNumericVariable, handle, ObjectNameFor(kClass, number, row.label)));
        handles.push_back(output);
    }
    BindOutputs(handles);
}

std::shared_ptr<const InputClassesList> LogMonitorModule::InputClasses()
{
    // Naming the base class makes this a non-virtual call, so it asks for the entry's own list and
    // cannot come back here.
    if (auto own = HYP_KYRModule::InputClasses()) {
        return own;
    }
    auto classes = std::make_shared<InputClassesList>();
    classes->Append({0, 4294967295u, 2, 30});
    return classes;
}

std::shared_ptr<const std::vector<QOString>> LogMonitorModule::InputNames()
{
    if (auto own = HYP_KYRModule::InputNames()) {
        return own;
    }
    return std::make_shared<std::vector<QOString>>(std::vector<QOString>{SetupLabelFor(kClass, 0)});
}

// Checks a module already in the tree before binding it. All three registers are tested before the
// rename, so a missing one throws with the names still unchanged.
void LogMonitorModule::CheckSetups()
{
    std::vector<uint32_t> handles;
    {
        const auto entry = ModulePointer().Guard();
        if (!entry->setups || entry->setups->size() != 3) {
            SetupMissing();
        }
        // Copied so that the module entry's guard can end before the registers are guarded one by
        // one.
        handles = *entry->setups;
    }
    const bool old = TreeBefore(*this, "1.4Alpha4");
    for (uint32_t handle : handles) {
        const auto entry = KYRPtr<KYRObj*>(BoundObject(handle)).Guard();
        if (!entry.Get() || entry->classId != kEnumerated) {
            SetupMissing();
        }
    }
    // In trees older than this version only the first setup gets a new name; the change is noted
    // once the registers are bound.
    if (old) {
        Rename(BoundObject(handles[0]), ObjectNameFor(kClass, static_cast<uint16_t>(ModuleNumber(Handle())), 2));
    }
    BindSetups(handles);
    if (old) {
        NoteSetupChange(1);
    }
}

// Requires exactly sixteen outputs, two booleans followed by one for each kNumeric row. A row
// added to the table needs this count changed too, and trees holding sixteen outputs would then
// fail the check.
void LogMonitorModule::CheckOutputs()
{
    std::vector<uint32_t> handles;
    {
        const auto entry = ModulePointer().Guard();
        if (!entry->outputs || entry->outputs->size() != 16) {
            throw QOXmsg("Invalid Configuration");
        }
        handles = *entry->outputs;
    }
    const bool old = TreeBefore(*this, "1.4Alpha4");
    const auto number = static_cast<uint16_t>(ModuleNumber(Handle()));
    for (size_t i = 0; i < handles.size(); ++i) {
        const KYRPtr<KYRObj*> pointer = BoundObject(handles[i]);
        {
            const auto entry = pointer.Guard();
            // Both the class number and the C++ type are tested, since BindOutputs goes on to
            // treat these two as BoolObj.
            if (i < 2 && (!entry.Get() || entry->classId != kBoolean || !dynamic_cast<BoolObj*>(entry.Get()))) {
                throw QOXmsg("Log Monitor Module output register missing");
            }
            if (i >= 2 && (!entry.Get() || entry->classId != kNumericVariable)) {
                throw QOXmsg("Invalid Configuration");
            }
        }
        if (old) {
            // Output 1 gets label 6 from the arithmetic; output 11 takes label 21 from row 9 of
            // the table.
            const uint16_t label = i < 2 ? static_cast<uint16_t>(kCaughtUpLabel + i) : kNumeric[i - 2].label;
            Rename(pointer, ObjectNameFor(kClass, number, label));
        }
    }
    BindOutputs(handles);
    if (old) {
        NoteSetupChange(16);
    }
}

// The position decides the kind of register: sources, log types, data sources. SetupText uses the
// same indexes, so the order must agree with it and with the handles already in trees. Unlike the
// outputs, the setups are registered with this module as the second argument.
void LogMonitorModule::BindSetups(const std::vector<uint32_t>& handles)
{
    const auto list = ObjectPointer().List();
    RegisterObserved(new LogSourcesRegister(KYRPtr<RegisterObj*>(handles[0], list)), this);
    RegisterObserved(new LogTypesRegister(KYRPtr<RegisterObj*>(handles[1], list)), this);
    RegisterObserved(new DataSourcesRegister(KYRPtr<RegisterObj*>(handles[2], list)), this);
}

void LogMonitorModule::BindOutputs(const std::vector<uint32_t>& handles)
{
    const auto list = ObjectPointer().List();
    RegisterObserved(new CaughtUpOutput(KYRPtr<BoolObj*>(handles[0], list), *this), nullptr);
    RegisterObserved(new FallingBehindOutput(KYRPtr<BoolObj*>(handles[1], list), *this), nullptr);
    // The first two outputs are not in kNumeric, hence the offset of 2; handles must not hold more
    // than sixteen entries, or the table is overrun.
    for (size_t i = 2; i < handles.size(); ++i) {
        RegisterObserved(new NumericOutput(KYRPtr<RegisterObj*>(handles[i], list), *this, kNumeric[i - 2].value),
                         nullptr);
    }
}

void LogMonitorModule::GoingOnLine()
{
    Reconfigure();
}

// Reads all three texts before Configure changes anything, so a missing setup throws and leaves
// the present statistics in use.
void LogMonitorModule::Reconfigure()
{
    Configure(SetupText(0), SetupText(1), SetupText(2));
}

// Finds the register through the module's entry at each call. The entry's guard ends before the
// object is looked up, and the reference keeps the object while its text is read.
QOString LogMonitorModule::SetupText(uint32_t index)
{
    uint32_t handle = 0;
    {
        const auto entry = ModulePointer().Guard();
        if (!entry->setups || entry->setups->size() != 3 || index >= 3) {
            throw Xmsg(3, "Log Monitor Module setup register missing");
        }
        handle = (*entry->setups)[index];
    }
    HypKyrReference object = FindHypKyrByHandle(handle);
    auto* setup = dynamic_cast<RH_EnumeratedRegister*>(object.Get());
    if (!setup) {
        throw Xmsg(3, "Log Monitor Module setup register missing");
    }
    return RegisterValueText(*setup);
}

// The first text selects the kind of statistics: no filter, a set of logs, or a set of nodes.
// Everything is prepared in locals, and the object lock is taken only for the final exchange.
void LogMonitorModule::Configure(const QOString& logSource, const QOString&, const QOString&)
{
    RefPtr<Statistics> statistics;
    std::vector<CompleteObjectHandle> inputs;
    {
        const auto entry = ModulePointer().Guard();
        if (entry->inputs) {
            inputs = *entry->inputs;
        }
    }
    const QOString own = KyrSubsystemNodeName();
    // An input with an empty node name belongs to this node. Filling in the name lets it match the
    // names that the statistics are asked about.
    auto nodeOf = [&own](const CompleteObjectHandle& input) { return input.node.IsEmpty() ? own : input.node; };
    if (logSource == "ALL") {
        statistics = RefPtr<Statistics>(new Statistics);
    } else if (logSource == "Input Logs") {
        CompleteHandleSet logs;
        for (const CompleteObjectHandle& input : inputs) {
            // A zero handle names no log, so it is skipped here and in the two branches below.
            if (input.handle != 0) {
                logs.Insert(CompleteObjectHandle(input.handle, nodeOf(input)));
            }
        }
        statistics = RefPtr<Statistics>(new DiagnosticStatistics::AggregateLogPerformance(logs));
    } else {
        QOStringSet nodes;
        Collect collect(nodes);
        if (logSource == "Input Nodes") {
            for (const CompleteObjectHandle& input : inputs) {
                if (input.handle != 0) {
                    nodes.Insert(nodeOf(input));
                }
            }
        } else if (logSource == "Input Sites") {
            for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
                const QOString node = nodeOf(*it);
                // A node already in the set came in with an earlier input's group, so that group
                // need not be listed again. Two inputs from one site thus normally cost one
                // enumeration.
                if (it->handle != 0 && !nodes.Contains(node)) {
                    EnumerateGroupMembers(GroupOfNode(node), collect);
                }
            }
        } else {
            // Text that matches none of the fixed choices is taken as the name of a node group, as
            // LogSourcesRegister offers them.
            EnumerateGroupMembers(logSource, collect);
        }
        statistics = RefPtr<Statistics>(new DiagnosticStatistics::AggregateNodePerformance(nodes));
    }
    const CriticalSectionDR::Acquire hold(ObjectLock());
    statistics_ = statistics;
    // The old minima counted other logs, so comparing them with the new selection would show a
    // false trend.
    window_ = OutstandingWindow();
}

// Lock order is updating_ first, then the object lock. The returned reference keeps the statistics
// object alive even if Configure replaces it meanwhile.
RefPtr<LogMonitorModule::Statistics> LogMonitorModule::Update()
{
    const std::lock_guard serial(updating_);
    // Read after the wait for the mutex, so a caller held up by another's rebuild sees that
    // rebuild as recent and reuses it.
    const double now = TickSeconds();
    RefPtr<Statistics> statistics;
    double last = 0.0;
    {
        const CriticalSectionDR::Acquire hold(ObjectLock());
        statistics = statistics_;
        last = lastUpdate_;
    }
    if (!statistics) {
        throw Xmsg(5, "The Log Monitor Module is not configured");
    }
    // Spaces walks by their cost, within 2 to 30 seconds: a walk of 0.05 seconds gives 1 and is
    // raised to 2, one of 0.5 gives 10, and one of 4 gives 80 and is cut to 30.
    const double interval = std::clamp(20.0 * statistics->GetTraversalTime(), 2.0, 30.0);
    if (now - last <= interval) {
        return statistics;
    }
    // The walk may be long, so it runs under updating_ alone and leaves the object lock free.
    statisticsBuilder(*statistics);
    const bool watching = IsWatchLoadOn();
    const CompleteObjectHandle self = watching ? CompleteHandle() : CompleteObjectHandle();
    std::ostringstream line;
    {
        const CriticalSectionDR::Acquire hold(ObjectLock());
        // Copied before Note changes it, so that the trace line can show both states.
        const OutstandingWindow previous = window_;
        const uint32_t outstanding = statistics->OutstandingRecords();
        window_.Note(now, now - last, outstanding);
        if (watching) {
            self.Write(line);
            line << (window_.Rising() ? "" : " Not") << " Falling Behind Num Outstanding: " << outstanding
                 << " Update Time: " << now << " Previous 'Old Min': " << previous.oldMinimum
                 << " Previous 'Recent Min': " << previous.recentMinimum
                 << " Previous 'Min Time': " << previous.minimumTime << " Current 'Old Min': " << window_.oldMinimum
                 << " Current 'Recent Min': " << window_.recentMinimum
                 << " Current 'Min Time': " << window_.minimumTime;
        }
        lastUpdateWallTime_ = WallSeconds();
        // Taken at the end, so the next interval runs from when this update finished, not from
        // when it began.
        lastUpdate_ = TickSeconds();
        // Replaces any time the builder set with that of the whole update; the next call derives
        // its interval from it.
        statistics->SetTraversalTime(lastUpdate_ - now);
    }
    if (watching) {
        // Written outside the module's lock: the group has locks of its own.
        DiagStream(DiagModDiagnostics()) << line.str();
    }
    return statistics;
}

bool LogMonitorModule::IsCaughtUp()
{
    RefPtr<Statistics> statistics = Update();
    const CriticalSectionDR::Acquire hold(ObjectLock());
    return statistics->AllCaughtUp();
}

// A rising window is enough for yes. A no also needs every log confirmed and restored: with 5
// logs, 4 of them restored and no rise, the answer is unknown and the call throws.
bool LogMonitorModule::IsFallingBehind()
{
    RefPtr<Statistics> statistics = Update();
    const CriticalSectionDR::Acquire hold(ObjectLock());
    if (window_.Rising()) {
        return true;
    }
    if (statistics->UnconfirmedLogs() == 0 && statistics->RestoredLogs() == statistics->TotalLogs()) {
        return false;
    }
    throw Xmsg(5, "Insufficient information");
}

// Starts no update, so it reports the time of the values last built.
double LogMonitorModule::LastUpdateWallTime()
{
    const CriticalSectionDR::Acquire hold(ObjectLock());
    return lastUpdateWallTime_;
}

LogSourcesRegister::~LogSourcesRegister() = default;

// The group names are sorted between the fixed choices. Those fixed texts are the ones Configure
// compares with, so a change to either must be made in both.
std::vector<QOString> LogSourcesRegister::Enumerations()
{
    struct Groups : NodeNameReceiver
    {
        void Report(const QOString& name) override { names.push_back(name); }
        std::vector<QOString> names;
    } groups;
    EnumerateNodeGroups(groups);
    std::sort(groups.names.begin(), groups.names.end(),
              [](const QOString& a, const QOString& b) { return a.View() < b.View(); });
    std::vector<QOString> choices{"ALL"};
    choices.insert(choices.end(), groups.names.begin(), groups.names.end());
    for (const char* input : {"Input Sites", "Input Nodes", "Input Logs"}) {
        choices.emplace_back(input);
    }
    return choices;
}

LogTypesRegister::~LogTypesRegister() = default;
DataSourcesRegister::~DataSourcesRegister() = default;

BooleanOutput::BooleanOutput(const KYRPtr<BoolObj*>& entry, LogMonitorModule& module)
    : RH_BooleanRegister(entry, kWriteLevel), module_(module)
{
}

BooleanOutput::~BooleanOutput() = default;

// Access and argument are checked before State, so a refused call starts no statistics walk.
const PICType& BooleanOutput::Method21(const PICType& argument)
{
    CheckMethodSecurity(21, kReadLevel, argument);
    RequireVoid(argument);
    const bool state = State();
    RegisteredMemoryBlob* blob = argument.Blob();
    return *new (blob) BooleanType(state ? 1 : 0, blob);
}

double BooleanOutput::TimeValue()
{
    const double time = module_.LastUpdateWallTime();
    // Written as a negation so that it also catches the initial -1, a clock before 1970 and a NaN.
    if (!(time > 0.0)) {
        throw Xmsg(5, "");
    }
    return time;
}

CaughtUpOutput::~CaughtUpOutput() = default;
FallingBehindOutput::~FallingBehindOutput() = default;

// Keeps a reference to the module, which must outlive the register, and the table's function for
// this one value.
NumericOutput::NumericOutput(const KYRPtr<RegisterObj*>& entry, LogMonitorModule& module, ValueFunction value)
    : RH_NumericVariableRegister(entry, kWriteLevel), module_(module), value_(value)
{
}

NumericOutput::~NumericOutput() = default;

// The statistics reference is held until the value has been built in the argument's blob.
const PICType& NumericOutput::Method21(const PICType& argument)
{
    CheckMethodSecurity(21, kReadLevel, argument);
    RequireVoid(argument);
    RefPtr<LogMonitorModule::Statistics> statistics = module_.Update();
    const PICType* value = value_(*statistics, argument.Blob());
    // Null comes from the two per-record means when nothing has been processed.
    if (!value) {
        throw Xmsg(5, "");
    }
    return *value;
}

double NumericOutput::TimeValue()
{
    const double time = module_.LastUpdateWallTime();
    if (!(time > 0.0)) {
        throw Xmsg(5, "");
    }
    return time;
}

RH_KYRManager* MakeLogMonitorManager(const KYRPtr<ManagerObj*>& entry)
{
    return new RH_GenericKYRManager<LogMonitorModule>(entry);
}
} // namespace RH_DiagMod
