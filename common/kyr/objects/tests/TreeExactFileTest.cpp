/*
 * Pins down the saved text of an object tree byte for byte. EveryKindTree builds the list, and the
 * expected text is joined from a long literal and ScheduleTail, which continues exactly where the
 * literal stops, inside the value of register 0x35. One test compares a save with that text, the
 * other loads the save and writes it again. A change to the tree therefore needs the same change
 * in the expected text, at the place the writing order gives it.
 */
#include <gtest/gtest.h>

#include <suite.h>

#include <windows.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kyr/objects/HYPType.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"

#include "VersionStub.h"

namespace
{

using ExactFileInformation = treetest::FixedVersionInformation;

// The register takes ownership of value. Returning the register lets it be built and inserted in
// one expression.
RegisterObj* WithValue(RegisterObj* r, HYPType* value)
{
    r->hypValue.reset(value);
    return r;
}

// Values are marked available here because an unavailable one is printed with an extra "not
// available" line.
HYPType* Typed(uint32_t kind)
{
    auto* value = new HYPType(kind);
    value->SetAvailable(true);
    return value;
}

// One tree holding every record kind and the typed values worked out by hand.
std::unique_ptr<ObjList> EveryKindTree()
{
    auto list = std::make_unique<ObjList>();
    list->SetTreeRevision("r1");

    auto* node = new KYRObj(2, 1, 0, "Node");
    node->SetLabel(new QOString("Lbl"));
    node->securityLevels = std::make_unique<SecurityLevels>();
    // Level 1 has a name and prints as KYR_read_class 4, while 9999 has none and prints as a
    // number.
    node->securityLevels->Set(1, 4);
    node->securityLevels->Set(9999, 2);
    node->descriptors = std::make_unique<Descriptors>(Descriptors{"d1", "d 2"});
    // The length in front counts the line break: <3> covers c, the break and x, so the text can
    // run over two lines.
    node->comment = std::make_unique<QOString>("c\nx");
    list->Insert(2, node);

    auto* manager = new ManagerObj(8, 1, 2, "Mgr");
    manager->setupCount = 1;
    // Register 0x20 is in the tree and is written in full inside the manager; 0x30 is not, and
    // stays a bare handle.
    manager->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x20, 0x30});
    manager->managedClass = 520;
    manager->capacity = 10;
    manager->collectiveState = -3;
    list->Insert(8, manager);

    auto* module = new ModuleObj(0x10, 520, 2, "CNT");
    module->state = true;
    module->setupCount = 2;
    module->updateCount = 5;
    module->updatePeriod = std::make_unique<QOString>("15m");
    // Inputs are written as handles even when the object exists, as 0x21 does. The second part of
    // a handle, where there is one, follows an @, as in 0x1f4@N7.
    module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>(
        std::vector<CompleteObjectHandle>{CompleteObjectHandle(0x21), CompleteObjectHandle(0x1f4, "N7")});
    // A record is written in full once. Calendar 0x21 is nested here, but 0x20 already went out
    // with the manager, which comes first, so only its handle follows.
    module->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x21, 0x20, 0x30});
    module->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x22});
    module->inputNames = std::make_unique<std::vector<QOString>>(std::vector<QOString>{"In"});
    module->inputClasses = std::make_unique<InputClassesList>();
    // The four numbers print as start, end, input type and class: 1, 5, 0, 520 gives 1, 5,
    // pre_programmed and Counter_Module, and in the next entry type 3 gives extended_only. The
    // upper end 0xFFFFFFFF must come out as the unsigned 4294967295.
    module->inputClasses->Append({1, 5, 0, 520});
    module->inputClasses->Append({0, 0xFFFFFFFFu, 3, 23});
    list->Insert(0x10, module);

    auto* numeric = new RegisterObj(0x20, 23, 8, "R", "1.5");
    // A time line is expected only for registers whose time is set here: 0x20, 0x2a and 0x35.
    numeric->time = 7;
    list->Insert(0x20, numeric);

    auto* calendar = new CalendarObj(0x21, 46, 0x10, "Cal");
    calendar->calendarValue = std::make_unique<QOString>("cv");
    calendar->profileValue = std::make_unique<QOString>("pv");
    calendar->profileNames = std::make_unique<QOString>("pn");
    calendar->profileLabels = std::make_unique<QOString>("pl");
    calendar->activityDepth = 3;
    list->Insert(0x21, calendar);

    auto* eventLog = new EventLogRegisterObj(0x22, 31, 0x10, "EL");
    eventLog->depth = 10;
    eventLog->rollover = 1;
    eventLog->position = 2;
    eventLog->alarmRollover = 3;
    list->Insert(0x22, eventLog);

    auto* array = new ArrayRegisterObj(0x23, 27, 0, "A");
    array->depth = 16;
    // An unavailable value still prints its number, so both "not available" and (u)7 are expected.
    auto* unavailable = new HYPType(HYPType::KindUnsigned);
    unavailable->SetAvailable(false);
    unavailable->SetNumber(7);
    list->Insert(0x23, WithValue(array, unavailable));

    auto* log = new LogRegisterObj(0x24, 30, 0, "L");
    log->depth = 1;
    auto* negative = Typed(HYPType::KindSigned);
    negative->SetSignedNumber(-5);
    list->Insert(0x24, WithValue(log, negative));

    auto* bounded = new BoundedObj(0x25, 24, 0, "B");
    bounded->bounds = std::make_unique<std::vector<double>>(std::vector<double>{-1.5, 100.0});
    auto* dbl = Typed(HYPType::KindDouble);
    dbl->SetDouble(2.5);
    list->Insert(0x25, WithValue(bounded, dbl));

    auto* enumerated = new EnumObj(0x26, 22, 0, "E");
    enumerated->enumerations = std::make_unique<Enumerations>(Enumerations{"Off", "On"});
    auto* truth = Typed(HYPType::KindBoolean);
    truth->SetBoolean(true);
    list->Insert(0x26, WithValue(enumerated, truth));

    auto* address = new AddressRegisterObj(0x27, 49, 0, "Ad");
    // Class 520 prints by name, the others as numbers, even 1, which a classid line shows as KYR.
    // The repeated 1 is kept and so is the order.
    address->allowedClasses = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{1, 20, 1, 520, 12345});
    auto* flt = Typed(HYPType::KindFloat);
    flt->SetFloat(0.5f);
    list->Insert(0x27, WithValue(address, flt));

    auto* boolean = new BoolObj(0x28, 21, 0, "Sw");
    // Just one half of each pair is set; the missing half prints as void, giving {<4>Open void}
    // for the names and {void <2>Lo} for the labels.
    boolean->onName = std::make_unique<QOString>("Open");
    boolean->offLabel = std::make_unique<QOString>("Lo");
    auto* text = Typed(HYPType::KindString);
    *text->String() = "ab";
    list->Insert(0x28, WithValue(boolean, text));

    list->Insert(0x29, new RegisterObj(0x29, 47, 0, "S", "a\"b"));

    auto* handles = Typed(HYPType::KindHandleArray);
    handles->HandleArray()->push_back(CompleteObjectHandle(5));
    handles->HandleArray()->push_back(CompleteObjectHandle(6, "N"));
    auto* handleRegister = WithValue(new RegisterObj(0x2a, 23, 0, "H"), handles);
    handleRegister->time = 17;
    list->Insert(0x2a, handleRegister);

    // Fields left unset still take their lines: two zeros in front and an empty first text as <0>.
    auto* event = Typed(HYPType::KindEvent);
    event->SetEventFirstHandle(CompleteObjectHandle(5));
    event->SetEventSecondHandle(CompleteObjectHandle(6, "N"));
    event->SetEventSecondText("t");
    list->Insert(0x2b, WithValue(new RegisterObj(0x2b, 23, 0, "Ev"), event));

    auto* pointer = Typed(HYPType::KindPointer);
    // A pointer prints in decimal, (p)16, unlike handles, which are hexadecimal.
    pointer->SetNumber(16);
    list->Insert(0x2d, WithValue(new RegisterObj(0x2d, 23, 0, "P"), pointer));

    auto* longDouble = Typed(HYPType::KindLongDouble);
    longDouble->SetDouble(1.25);
    list->Insert(0x2e, WithValue(new RegisterObj(0x2e, 23, 0, "LD"), longDouble));

    auto* infinite = Typed(HYPType::KindDouble);
    infinite->SetDouble(-std::numeric_limits<double>::infinity());
    list->Insert(0x2f, WithValue(new RegisterObj(0x2f, 23, 0, "Inf"), infinite));

    auto* logArray = Typed(HYPType::KindLogArray);
    logArray->SetLogArrayFirst(3);
    list->Insert(0x31, WithValue(new RegisterObj(0x31, 23, 0, "LA"), logArray));

    // An event log without content still prints both its parts, a log array of three zeros and an
    // empty alarm table.
    list->Insert(0x32, WithValue(new RegisterObj(0x32, 23, 0, "EvL"), Typed(HYPType::KindEventLog)));

    auto* records = Typed(HYPType::KindLogArray);
    records->LogArray()->second = 1;
    HYPLogRecord record;
    record.recordNumber = 4;
    // The largest unsigned 32-bit value: it prints in full but comes back as -1, which the loading
    // test checks.
    record.time = 4294967295LL;
    record.values.emplace_back(HYPType::KindUnsigned);
    record.values.back().SetAvailable(true);
    record.values.back().SetNumber(9);
    records->LogArray()->records.push_back(record);
    list->Insert(0x33, WithValue(new RegisterObj(0x33, 23, 0, "LR"), records));

    auto* alarms = Typed(HYPType::KindEventLog);
    // The text does not follow the field order: 3, 1, 2 prints as 1, 3, 2.
    alarms->EventLog()->alarms.Insert(HYPAlarmRecord{CompleteObjectHandle(7, "N"), 3, 1, 2});
    alarms->EventLog()->alarms.Insert(HYPAlarmRecord{CompleteObjectHandle(0x11), 0, 0, 255});
    list->Insert(0x34, WithValue(new RegisterObj(0x34, 23, 0, "AT"), alarms));

    // The arguments are the date, calendar, profiles, labels and activities, but the text puts
    // activities before labels. The short lists are expected to be filled up to 730 calendar
    // entries, 60 profiles and 120 labels; the activities stay at two.
    auto* schedule = new HYPType(HYPType::KindSchedule);
    schedule->SetAvailable(true);
    *schedule->Schedule() = HYPScheduleRecord(2026, 3, 4, {0, 0x10, 0xabc}, {5}, {"Lx"}, {1, 2});
    auto* scheduleRegister = WithValue(new RegisterObj(0x35, 23, 0, "Sch"), schedule);
    scheduleRegister->time = 20;
    list->Insert(0x35, scheduleRegister);
    return list;
}

// Worked out by hand from the record rules; "\t" only where the value printer indents.
const char* const kEveryKindText = R"(tree_revision = <2>r1
REVISION = 1005
saved_as_KYR
0x2
classid = KYR
parent = 0
name = <4>Node
label = <3>Lbl
securitylevels =
{
KYR_read_class 4
9999 2
}
descriptors = { "d1" "d 2" }
comment = <3>c
x
saved_as_Manager
0x8
classid = KYR
parent = 0x2
name = <3>Mgr
outputs = 
{
saved_as_Register
0x20
classid = Numeric_Register
parent = 0x8
name = <1>R
value = "1.5"
time = 7
0x30
}
setupcount = 1
state = 0
managedclass = Counter_Module
collective_state = -3
capacity = 10
saved_as_Module
0x10
classid = Counter_Module
parent = 0x2
name = <3>CNT
inputs = 
{
0x21
0x1f4@N7
}
outputs = 
{
saved_as_CalendarRegister
0x21
classid = Calendar_Register
parent = 0x10
name = <3>Cal
calendar_value = "cv"
profile_value = "pv"
profile_names = "pn"
profile_labels = "pl"
activity_depth = 3
0x20
0x30
}
setups = 
{
saved_as_EventLogRegister
0x22
classid = EventLog_Register
parent = 0x10
name = <2>EL
depth = 10
rollover = 1
position = 2
alarm_rollover = 3
}
setupcount = 2
updatecount = 5
update_period = "15m"
state = 1
inputnames = 
{
<2>In
}
inputclasses = 
{
{
start_range = 1
end_range = 5
input_type = pre_programmed
Counter_Module
}
{
start_range = 0
end_range = 4294967295
input_type = extended_only
Numeric_Register
}
}
saved_as_ArrayRegister
0x23
classid = Array_Register
parent = 0
name = <1>A
value =
{
		not available
		(u)7
}
depth = 16
rollover = 0
saved_as_LogRegister
0x24
classid = Log_Register
parent = 0
name = <1>L
value =
{
		(s)-5
}
depth = 1
rollover = 0
position = 0
saved_as_NumericBoundedRegister
0x25
classid = NumericBounded_Register
parent = 0
name = <1>B
value =
{
		(d)2.5000000000000000e+00
}
boundsoptions = { -1.5000000000000000e+00 1.0000000000000000e+02 }
saved_as_EnumeratedRegister
0x26
classid = Enumerated_Register
parent = 0
name = <1>E
value =
{
		true
}
enumoptions = {"Off" = 0 "On" = 1 }
saved_as_AddressRegister
0x27
classid = Address_Register
parent = 0
name = <2>Ad
value =
{
		(f)5.0000000000000000e-01
}
allowedclasses = 
{
1
20
1
Counter_Module
12345
}
saved_as_BooleanRegister
0x28
classid = Boolean_Register
parent = 0
name = <2>Sw
value =
{
		<2>ab
}
boolnames = {<4>Open void}
booloptions = {void <2>Lo}
saved_as_Register
0x29
classid = String_Register
parent = 0
name = <1>S
value = "a\"b"
saved_as_Register
0x2a
classid = Numeric_Register
parent = 0
name = <1>H
value =
{
		HandleArray
		{
			0x5
			0x6@N
		}
}
time = 17
saved_as_Register
0x2b
classid = Numeric_Register
parent = 0
name = <2>Ev
value =
{
		Event
		{
			0
			0
			0x5
			<0>
			0x6@N
			<1>t
		}
}
saved_as_Register
0x2d
classid = Numeric_Register
parent = 0
name = <1>P
value =
{
		(p)16
}
saved_as_Register
0x2e
classid = Numeric_Register
parent = 0
name = <2>LD
value =
{
		(l)1.2500000000000000e+00
}
saved_as_Register
0x2f
classid = Numeric_Register
parent = 0
name = <3>Inf
value =
{
		(d)-INF
}
saved_as_Register
0x31
classid = Numeric_Register
parent = 0
name = <2>LA
value =
{
		ArrayLogRecord
		{
			3
			0
			0
		}
}
saved_as_Register
0x32
classid = Numeric_Register
parent = 0
name = <3>EvL
value =
{
		EventLog
		{
			ArrayLogRecord
			{
				0
				0
				0
			}
			AlarmTable
			{
			}
		}
}
saved_as_Register
0x33
classid = Numeric_Register
parent = 0
name = <2>LR
value =
{
		ArrayLogRecord
		{
			0
			1
			0
			LogRecord
			{
				4
				4294967295
				(u)9
			}
		}
}
saved_as_Register
0x34
classid = Numeric_Register
parent = 0
name = <2>AT
value =
{
		EventLog
		{
			ArrayLogRecord
			{
				0
				0
				0
			}
			AlarmTable
			{
				Alarm
				{
					0x7@N
					1
					3
					2
				}
				Alarm
				{
					0x11
					0
					0
					255
				}
			}
		}
}
saved_as_Register
0x35
classid = Numeric_Register
parent = 0
name = <3>Sch
value =
{
)";

// The schedule of 0x35: a block of hexadecimal entries five to a line, each followed
// by two blanks.
std::string EntryBlock(const char* title, const std::vector<std::string>& entries)
{
    std::string text = std::string("\t\t\t") + title + "\n\t\t\t{";
    for (size_t i = 0; i < entries.size(); ++i) {
        // A new line starts before entries 0, 5, 10 and so on, so 60 profiles take 12 lines. The
        // two blanks also follow the last entry of a line, and the comparison counts them.
        if (i % 5 == 0) {
            text += "\n\t\t\t\t";
        }
        text += entries[i] + "  ";
    }
    return text + "\n\t\t\t}\n";
}

std::string ScheduleTail()
{
    // Unused calendar and profile places print as 0xffffffff. A zero prints as plain 0, since
    // showbase puts no prefix on zero.
    std::vector<std::string> calendar(730, "0xffffffff");
    calendar[0] = "0";
    calendar[1] = "0x10";
    calendar[2] = "0xabc";
    std::vector<std::string> profiles(60, "0xffffffff");
    profiles[0] = "0x5";
    std::string text = "\t\tSchedule\n\t\t{\n\t\t\tStartDate\n\t\t\t{\n\t\t\t\t2026\n\t\t\t\t3\n\t\t\t\t4\n\t\t\t}\n";
    text += EntryBlock("Calendar", calendar) + EntryBlock("Profiles", profiles);
    text += EntryBlock("Activities", {"0x1", "0x2"});
    text += "\t\t\tProfileLabels\n\t\t\t{\n\t\t\t\t<2>Lx\n";
    // Label 0 is "Lx", so the 119 empty ones run from 1 to 119.
    for (int i = 1; i < 120; ++i) {
        text += "\t\t\t\t<0>\n";
    }
    return text + "\t\t\t}\n\t\t}\n}\ntime = 20\n$\n";
}

// Registers the version stub for each test, because a save takes version and build from it; the
// cookie ties SetUp to the revoke in TearDown.
class TreeExactFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cookie_ = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                             ComPlatform::FactoryOf<ExactFileInformation>());
    }
    void TearDown() override { ComPlatform::RevokeClass(cookie_); }

    static std::string Saved(const ObjList& list)
    {
        std::ostringstream os;
        SaveObjectTree(list, os);
        return os.str();
    }

private:
    DWORD cookie_ = 0;
};

TEST_F(TreeExactFileTest, EveryRecordKindAndTypedValueByteForByte)
{
    const std::unique_ptr<ObjList> list = EveryKindTree();
    const std::string saved = Saved(*list);
    // Taken from the running process and cut off before the tree text is compared. The match holds
    // only while the writer leaves the command line unchanged, that is short enough, without line
    // breaks and without values it masks.
    const std::string header = "#\n#\tgenerator: " + std::string(GetCommandLineA()) +
                               "\n#\tversion: V\n#\tbuild: B\n#\n";
    ASSERT_EQ(0u, saved.find(header));
    EXPECT_EQ(kEveryKindText + ScheduleTail(), saved.substr(header.size()));
}

TEST_F(TreeExactFileTest, ExactFileLoadsBackToTheSameBytes)
{
    const std::string saved = Saved(*EveryKindTree());
    std::istringstream input(saved);
    std::ostringstream messages;
    const std::unique_ptr<ObjList> loaded = LoadObjectTree(input, messages);
    ASSERT_NE(nullptr, loaded);
    EXPECT_EQ("", messages.str());
    EXPECT_EQ(EveryKindTree()->Entries(), loaded->Entries());
    EXPECT_EQ(saved, Saved(*loaded));
    const auto* logRegister = dynamic_cast<const RegisterObj*>(loaded->Find(0x33));
    ASSERT_NE(nullptr, logRegister);
    ASSERT_NE(nullptr, logRegister->hypValue);
    ASSERT_NE(nullptr, logRegister->hypValue->LogArray());
    ASSERT_EQ(1u, logRegister->hypValue->LogArray()->records.size());
    // Both 4294967295 and -1 print as the same 32 bits, so the byte comparison above cannot tell
    // them apart. The loaded time is the signed reading, -1, not the value EveryKindTree stored.
    EXPECT_EQ(-1, logRegister->hypValue->LogArray()->records[0].time);
}

} // namespace
