/*
 * Checks that a tree of objects survives being saved as text, loaded again, and carried through an
 * XML document. A seeded generator fills an ObjList with random nodes, modules, managers and
 * registers. The fixture helpers then save it, load it, or write and parse it as XML, and the
 * tests compare the saved texts byte for byte. Three further tests use hand-built lists for cases
 * the generator avoids or does not reach: blank texts, a calendar with a value, and every class in
 * the name table. The fixture registers a class factory before each test and revokes it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <suite.h>

#include <windows.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kyr/base/ClassTables.h"
#include "kyr/objects/HYPType.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/objects/TreeXmlNames.h"
#include "kyr/objects/XmlTagHandlerMap.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/domhelpers.h"

#include "XmlTreeWalker.h"
#include "XmlTreeWriter.h"

#include "VersionStub.h"

namespace
{

using RoundTripInformation = treetest::FixedVersionInformation;

// Builds random trees that stay inside what the text form can carry.
class TreeGenerator
{
public:
    // xmlSafe keeps to what the XML form carries: printable texts that are never
    // empty, no structured values, lists that are never empty and bounds always set.
    explicit TreeGenerator(uint32_t seed, bool xmlSafe = false) : random_(seed), xmlSafe_(xmlSafe) {}

    // Builds one tree: the node with handle 2 goes in first, then 3 to 42 objects that name either
    // it or 0 as parent. The result depends on the seed and on how many draws were made before, so
    // a second call on the same generator gives a different tree.
    std::unique_ptr<ObjList> Make()
    {
        auto list = std::make_unique<ObjList>();
        if (!xmlSafe_ && Chance(2)) {
            list->SetTreeRevision(QOString(AnyText(20).c_str()));
        }
        auto* node = new KYRObj(2, 1, 0, QOString(NodeName().c_str()));
        Decorate(*node);
        list->Insert(2, node);

        const uint32_t count = 3 + Below(40);
        std::vector<uint32_t> handles;
        for (uint32_t i = 0; i < count; ++i) {
            // The step is drawn anew for each i, so handles are neither sorted nor unique: i = 2
            // with step 3 and i = 3 with step 2 both give 22.
            handles.push_back(16 + i * (1 + Below(3)));
        }
        // Handles that may be named as outputs without being in the list.
        const uint32_t missing = handles.back() + 100;
        // Roughly 3 in 13 draws give a module or manager; the other ten give a register. Decorate
        // then adds the parts that objects of each kind share.
        for (uint32_t handle : handles) {
            const uint32_t parent = Chance(4) ? 0 : 2;
            KYRObj* object = nullptr;
            switch (Below(13)) {
            case 0:
            case 1:
                object = MakeModule(new ModuleObj(handle, 520, parent, Name()), handles, missing);
                break;
            case 2: {
                auto* manager = new ManagerObj(handle, 1, parent, Name());
                // The returned pointer is not needed: MakeModule fills the object it is given, and
                // the manager's own fields are still to be set through the derived pointer.
                MakeModule(manager, handles, missing);
                manager->managedClass = Chance(2) ? 520 : Below(100000);
                manager->aggregateSetupCounter = Below(1000);
                manager->capacity = Below(1000);
                // Runs from -1000 to 999, so negative numbers are written and read back too.
                manager->collectiveState = static_cast<int32_t>(Below(2000)) - 1000;
                object = manager;
                break;
            }
            default:
                object = MakeRegister(handle, parent);
                break;
            }
            Decorate(*object);
            list->Insert(handle, object);
        }
        return list;
    }

private:
    // Uniform over 0 to bound - 1. The bound must not be 0, because bound - 1 would wrap to
    // 4294967295 and the draw would cover the full 32-bit range. How the distribution maps engine
    // output is left to the standard library, so a seed names the same tree only under the same
    // library.
    uint32_t Below(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(random_); }
    // True once in oneIn draws on average, so Chance(2) is an even choice and !Chance(4) holds
    // three times in four.
    bool Chance(uint32_t oneIn) { return Below(oneIn) == 0; }

    // Bytes 1-255.
    std::string AnyText(uint32_t maxLength)
    {
        // XML mode gives 1 to maxLength characters from 0x20 to 0x7E. That range still holds
        // quotes, ampersands and angle brackets, so escaping gets exercised.
        if (xmlSafe_) {
            std::string text(1 + Below(maxLength), ' ');
            for (char& c : text) {
                c = static_cast<char>(0x20 + Below(0x5F));
            }
            // A text of blanks alone is dropped as ignorable white space when the
            // document is parsed.
            if (text.find_first_not_of(' ') == std::string::npos) {
                text[0] = 'x';
            }
            return text;
        }
        // Outside XML mode the length may be 0. Byte 0 is left out because callers pass the text
        // on through c_str(), where a zero byte would end it early.
        std::string text(Below(maxLength + 1), '\0');
        for (char& c : text) {
            c = static_cast<char>(1 + Below(255));
        }
        return text;
    }

    // A list length; at least one in the XML form.
    uint32_t Count(uint32_t bound) { return xmlSafe_ ? 1 + Below(bound - 1) : Below(bound); }

    // One name in eight may run to 880 characters, the others to 30. Characters in the refused set
    // become 'n' instead of being removed, so the length stays as drawn and a name that was not
    // empty cannot become so.
    std::string NodeName()
    {
        static const std::string refused = "\n\"*:<>|";
        std::string text = AnyText(Chance(8) ? 880 : 30);
        for (char& c : text) {
            if (refused.find(c) != std::string::npos) {
                c = 'n';
            }
        }
        return text;
    }

    QOString Name() { return QOString(AnyText(30).c_str()); }
    QOString* OptionalText(uint32_t maxLength)
    {
        // Null in half the cases, otherwise a new string, which can be empty outside XML mode.
        // Both states therefore reach the writer.
        return Chance(2) ? new QOString(AnyText(maxLength).c_str()) : nullptr;
    }

    void Decorate(KYRObj& object)
    {
        object.SetLabel(OptionalText(20));
        if (Chance(2)) {
            object.comment = std::make_unique<QOString>(AnyText(90).c_str());
        }
        if (Chance(3)) {
            // The list is created before its length is drawn, so outside XML mode it can be
            // present but empty, a state apart from a null pointer. The other optional lists
            // filled with Count work the same way.
            object.descriptors = std::make_unique<Descriptors>();
            for (uint32_t i = Count(4); i > 0; --i) {
                object.descriptors->push_back(QOString(AnyText(20).c_str()));
            }
        }
        if (Chance(3)) {
            object.securityLevels = std::make_unique<SecurityLevels>();
            for (uint32_t i = Count(5); i > 0; --i) {
                object.securityLevels->Set(Below(3000), Below(10));
            }
        }
    }

    // Fills a module the caller has allocated and returns the same pointer as its base type. Each
    // optional part is decided separately, so one module may have outputs without inputs or input
    // names without either.
    KYRObj* MakeModule(ModuleObj* module, const std::vector<uint32_t>& handles, uint32_t missing)
    {
        module->state = Chance(2);
        module->setupCount = Below(50);
        module->updateCount = Below(50);
        if (Chance(2)) {
            module->updatePeriod = std::make_unique<QOString>(AnyText(10).c_str());
        }
        if (Chance(2)) {
            module->inputClasses = std::make_unique<InputClassesList>();
            for (uint32_t i = Count(3); i > 0; --i) {
                // The first number is 0 to 4 and the second is either NoUpperEnd or 5 to 9, so the
                // second is never below the first. After a third number come one to three class
                // numbers, often 520, the one the generated modules themselves carry.
                std::vector<uint32_t> values{Below(5), Chance(2) ? InputClassesList::NoUpperEnd : 5 + Below(5),
                                             Below(4)};
                for (uint32_t j = 1 + Below(3); j > 0; --j) {
                    values.push_back(Chance(2) ? 520 : Below(100000));
                }
                module->inputClasses->Append(values);
            }
        }
        if (Chance(2)) {
            module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
            for (uint32_t i = Count(4); i > 0; --i) {
                // Covers both shapes of a handle: a bare one that was drawn for this tree, and an
                // arbitrary number paired with a node name.
                if (Chance(2)) {
                    module->inputs->emplace_back(handles[Below(handles.size())]);
                } else {
                    module->inputs->emplace_back(Below(100000), QOString(Chance(2) ? "NODE" : "other.node"));
                }
            }
        }
        if (Chance(2)) {
            module->outputs = std::make_unique<std::vector<uint32_t>>();
            for (uint32_t i = Count(5); i > 0; --i) {
                // Any handle, so outputs nest, are shared, loop back or are missing.
                module->outputs->push_back(Chance(6) ? missing + Below(10) : handles[Below(handles.size())]);
            }
        }
        if (Chance(2)) {
            module->setups = std::make_unique<std::vector<uint32_t>>();
            for (uint32_t i = Count(4); i > 0; --i) {
                module->setups->push_back(Below(1u << 20));
            }
        }
        if (Chance(2)) {
            module->inputNames = std::make_unique<std::vector<QOString>>();
            for (uint32_t i = Count(4); i > 0; --i) {
                module->inputNames->push_back(QOString(AnyText(15).c_str()));
            }
        }
        return module;
    }

    // Gives a register a text value, a typed value or none at all, but never both a text and a
    // typed one.
    void Value(RegisterObj& r)
    {
        // In XML mode the selector is 0 or 2, that is a text or no value, since structured values
        // do not fit that form. Otherwise all four cases are equally likely.
        switch (xmlSafe_ ? 2 * Below(2) : Below(4)) {
        case 3:
            r.hypValue.reset(MakeRecordValue());
            break;
        case 0:
            r.SetValueText(new QOString(AnyText(Chance(4) ? 300 : 40).c_str()));
            break;
        case 1: {
            static const uint32_t kinds[] = {HYPType::KindUnsigned, HYPType::KindSigned, HYPType::KindBoolean};
            const uint32_t kind = kinds[Below(3)];
            r.hypValue = std::make_unique<HYPType>(kind);
            // The number is set below whether or not the value is marked available, so unavailable
            // values that still hold a number occur as well.
            r.hypValue->SetAvailable(!Chance(4));
            if (kind == HYPType::KindUnsigned) {
                r.hypValue->SetNumber(static_cast<uint32_t>(random_()));
            } else if (kind == HYPType::KindSigned) {
                // The cast reinterprets 32 random bits, so about half the numbers are negative.
                r.hypValue->SetSignedNumber(static_cast<int32_t>(random_()));
            } else {
                r.hypValue->SetBoolean(Chance(2));
            }
            break;
        }
        default:
            break;
        }
    }

    CompleteObjectHandle AnyHandle()
    {
        // Half of the handles are a bare number, the other half also carry a node name.
        return Chance(2) ? CompleteObjectHandle(Below(100000)) : CompleteObjectHandle(Below(100000), "N7");
    }

    // The heap kinds and the inline kinds not made by Value.
    HYPType* MakeRecordValue()
    {
        static const uint32_t kinds[] = {HYPType::KindPointer,    HYPType::KindFloat,    HYPType::KindDouble,
                                         HYPType::KindLongDouble, HYPType::KindString,   HYPType::KindHandleArray,
                                         HYPType::KindEvent,      HYPType::KindLogArray, HYPType::KindEventLog,
                                         HYPType::KindSchedule,   HYPType::KindVoid};
        const uint32_t kind = kinds[Below(std::size(kinds))];
        // The constructor must already provide the storage for this kind: the cases below write
        // through String(), Event(), Schedule() and the like without creating anything first. Each
        // accessor is used only under its own kind. The caller owns the result, and Value puts it
        // in hypValue.
        auto* value = new HYPType(kind);
        value->SetAvailable(!Chance(4));
        // A multiple of 1/8 from -5000 to 4999.875; a draw of 40001 gives 0.125. Such numbers are
        // exact in binary, even after the cast to float, and need at most three decimals, so
        // rounding cannot make a round trip differ.
        const double eighths = (static_cast<double>(Below(80000)) - 40000.0) / 8.0;
        switch (kind) {
        case HYPType::KindPointer:
            value->SetNumber(static_cast<uint32_t>(random_()));
            break;
        case HYPType::KindFloat:
            value->SetFloat(static_cast<float>(eighths));
            break;
        case HYPType::KindDouble:
        case HYPType::KindLongDouble:
            value->SetDouble(eighths);
            break;
        case HYPType::KindString:
            *value->String() = QOString(AnyText(40).c_str());
            break;
        case HYPType::KindHandleArray:
            for (uint32_t i = Below(4); i > 0; --i) {
                value->HandleArray()->push_back(AnyHandle());
            }
            break;
        case HYPType::KindEvent:
            value->Event()->firstByte = static_cast<uint8_t>(Below(256));
            value->Event()->secondByte = static_cast<uint8_t>(Below(256));
            value->Event()->firstHandle = AnyHandle();
            value->Event()->firstText = QOString(AnyText(20).c_str());
            value->Event()->secondHandle = AnyHandle();
            value->Event()->secondText = QOString(AnyText(20).c_str());
            break;
        case HYPType::KindSchedule: {
            // Each of the three lists gets its own length from 0 to 4, so empty ones and unequal
            // lengths occur. The day drawn further down stops at 28, which exists in every month,
            // so any year and month fit with it.
            std::vector<uint32_t> calendar(Below(5)), profiles(Below(5)), activities(Below(5));
            for (auto* entries : {&calendar, &profiles, &activities}) {
                for (uint32_t& entry : *entries) {
                    entry = static_cast<uint32_t>(random_());
                }
            }
            std::vector<QOString> labels;
            for (uint32_t i = Below(3); i > 0; --i) {
                labels.push_back(QOString(AnyText(10).c_str()));
            }
            *value->Schedule() = HYPScheduleRecord(2000 + Below(30), 1 + Below(12), 1 + Below(28), calendar, profiles,
                                                   labels, activities);
            break;
        }
        case HYPType::KindLogArray:
            FillLogArray(*value->LogArray());
            break;
        case HYPType::KindEventLog:
            FillLogArray(value->EventLog()->logArray);
            for (uint32_t i = Below(4); i > 0; --i) {
                value->EventLog()->alarms.Insert(HYPAlarmRecord{
                    AnyHandle(), Below(1000), static_cast<uint8_t>(Below(256)), static_cast<uint8_t>(Below(256))});
            }
            break;
        // Only KindVoid arrives here; it has no content to fill.
        default:
            break;
        }
        return value;
    }

    // Shared by the plain log array and the one inside an event log. It adds to the records
    // already there, so it expects a newly made array.
    void FillLogArray(HYPLogArrayRecord& array)
    {
        array.first = Below(100);
        array.second = Below(100);
        array.third = Below(100);
        for (uint32_t i = Below(3); i > 0; --i) {
            HYPLogRecord record;
            record.recordNumber = Below(100000);
            // The mask keeps 31 bits, so the time is 0 to 2147483647 and never negative.
            record.time = static_cast<int64_t>(random_() & 0x7FFFFFFFu);
            for (uint32_t j = Below(3); j > 0; --j) {
                record.values.emplace_back(HYPType::KindUnsigned);
                record.values.back().SetAvailable(true);
                record.values.back().SetNumber(Below(1000));
            }
            array.records.push_back(record);
        }
    }

    // Picks one of ten cases; the last two both make a plain RegisterObj, with class numbers 47
    // and 23. All cases except the calendar fall through to the end, where the time and the value
    // are set.
    KYRObj* MakeRegister(uint32_t handle, uint32_t parent)
    {
        RegisterObj* r = nullptr;
        switch (Below(10)) {
        case 0: {
            auto* c = new CalendarObj(handle, 46, parent, Name());
            c->activityDepth = Below(2400);
            if (Chance(2)) {
                c->calendarValue = std::make_unique<QOString>(AnyText(40).c_str());
            }
            if (Chance(2)) {
                c->profileValue = std::make_unique<QOString>(AnyText(40).c_str());
            }
            if (Chance(2)) {
                c->profileLabels = std::make_unique<QOString>(AnyText(40).c_str());
            }
            if (Chance(2)) {
                c->profileNames = std::make_unique<QOString>(AnyText(40).c_str());
            }
            // Returns early, so generated calendars get neither a time nor a value here.
            // CalendarRecordKeepsItsValue checks those two on a calendar built by hand.
            return c;
        }
        case 1: {
            auto* a = new ArrayRegisterObj(handle, 27, parent, Name());
            a->depth = Below(5000);
            a->rollover = Below(3);
            r = a;
            break;
        }
        case 2: {
            auto* l = new LogRegisterObj(handle, 30, parent, Name());
            l->depth = Below(5000);
            l->rollover = Below(3);
            l->position = Below(5000);
            r = l;
            break;
        }
        case 3: {
            auto* e = new EventLogRegisterObj(handle, 31, parent, Name());
            e->depth = Below(5000);
            e->rollover = Below(3);
            e->position = Below(5000);
            e->alarmRollover = Below(3);
            r = e;
            break;
        }
        case 4: {
            auto* b = new BoundedObj(handle, 24, parent, Name());
            if (xmlSafe_ || !Chance(3)) {
                // The lower bound is a multiple of 1/8, and the upper one lies 0 to 1124.875 above
                // it, also in eighths. The pair is thus always in order and exact in binary; equal
                // bounds are possible.
                const double low = (static_cast<double>(Below(80000)) - 40000.0) / 8.0;
                b->bounds = std::make_unique<std::vector<double>>(
                    std::vector<double>{low, low + static_cast<double>(Below(9000)) / 8.0});
            }
            r = b;
            break;
        }
        case 5: {
            auto* e = new EnumObj(handle, 22, parent, Name());
            if (!Chance(3)) {
                e->enumerations = std::make_unique<Enumerations>();
                // Uses 1 + Below(5) instead of Count, so an enumeration list that exists has one
                // to five entries in both modes.
                for (uint32_t i = 1 + Below(5); i > 0; --i) {
                    e->enumerations->push_back(QOString(AnyText(12).c_str()));
                }
            }
            r = e;
            break;
        }
        case 6: {
            auto* a = new AddressRegisterObj(handle, 49, parent, Name());
            if (!Chance(3)) {
                // Same layout as a module's input classes, except that the second number is always
                // a real one from 5 to 9.
                std::vector<uint32_t> values{Below(5), 5 + Below(5), Below(4)};
                for (uint32_t i = 1 + Below(3); i > 0; --i) {
                    values.push_back(Chance(2) ? 520 : Below(100000));
                }
                a->allowedClasses = std::make_unique<std::vector<uint32_t>>(values);
            }
            r = a;
            break;
        }
        case 7: {
            auto* b = new BoolObj(handle, 21, parent, Name());
            // The four texts are drawn independently, so a name can occur without its counterpart
            // or without a label.
            if (Chance(2)) {
                b->onName = std::make_unique<QOString>(AnyText(10).c_str());
            }
            if (Chance(2)) {
                b->offName = std::make_unique<QOString>(AnyText(10).c_str());
            }
            if (Chance(2)) {
                b->onLabel = std::make_unique<QOString>(AnyText(10).c_str());
            }
            if (Chance(2)) {
                b->offLabel = std::make_unique<QOString>(AnyText(10).c_str());
            }
            r = b;
            break;
        }
        case 8:
            r = new RegisterObj(handle, 47, parent, Name());
            break;
        default:
            r = new RegisterObj(handle, 23, parent, Name());
            break;
        }
        r->time = static_cast<uint32_t>(random_()) & 0x7FFFFFFFu;
        Value(*r);
        return r;
    }

    // The single source of randomness: every draw advances it. Adding, removing or reordering a
    // draw anywhere changes the rest of the tree for each seed, so a seed noted from an earlier
    // failure would no longer reproduce it.
    std::mt19937 random_;
    bool xmlSafe_;
};

using namespace treetest;

// A BSTR keeps its length in front of the characters, so it has to come from SysAllocString and
// cannot be a plain literal. It is allocated once and shared by all writes.
const BSTR kRootName = SysAllocString("t:Tree");

// Uses EXPECT because a fatal ASSERT only compiles in a function returning void; a failed creation
// is reported and the pointer is returned regardless. The caller of DocumentProgId frees the
// string it gets.
IXMLDOMDocumentPtr NewDocument()
{
    IXMLDOMDocumentPtr doc;
    BSTR progId = QELDOMHelpers::DocumentProgId();
    EXPECT_EQ(S_OK, doc.CreateInstance(progId));
    SysFreeString(progId);
    return doc;
}

std::string WriteTree(IXMLDOMDocument* doc, const ObjList& list)
{
    return WriteXmlTree(doc, kRootName, list);
}

class TreeRoundTripTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // While a test runs, requests for this class id are served by RoundTripInformation. The
        // cookie identifies the registration and is what TearDown needs to undo it.
        cookie_ = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                             ComPlatform::FactoryOf<RoundTripInformation>());
    }
    void TearDown() override { ComPlatform::RevokeClass(cookie_); }

    static std::string Saved(const ObjList& list)
    {
        std::ostringstream os;
        SaveObjectTree(list, os);
        return os.str();
    }

    // The tree read back from the XML form of the list.
    static std::unique_ptr<ObjList> ThroughXml(const ObjList& list)
    {
        IXMLDOMDocumentPtr doc = NewDocument();
        const std::string xml = WriteTree(doc, list);
        // A second document parses the text, so the list is rebuilt from the written characters
        // alone and not from nodes left over in the first document.
        IXMLDOMDocumentPtr parsed = NewDocument();
        _bstr_t text(xml.c_str());
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, parsed->loadXML(text.GetBSTR(), &ok));
        // Parsing reports its outcome twice, in the result code and in this flag, and both must
        // show success.
        EXPECT_EQ(VARIANT_TRUE, ok);
        IXMLDOMElementPtr root;
        EXPECT_EQ(S_OK, parsed->get_documentElement(&root));
        auto read = std::make_unique<ObjList>();
        std::vector<uint32_t> order;
        // The walker fills both the list and the order; the tests here look only at the list.
        TestWalker().Walk(root, *read, order);
        return read;
    }

    static std::unique_ptr<ObjList> Loaded(const std::string& text)
    {
        std::istringstream input(text);
        std::ostringstream messages;
        std::unique_ptr<ObjList> loaded = LoadObjectTree(input, messages);
        // Any message from the loader counts as a failure, but the list is still returned and the
        // test continues. Exceptions pass through to the caller.
        EXPECT_EQ("", messages.str());
        return loaded;
    }

    static void Add(ObjList& list, KYRObj* object)
    {
        // The object points back at its list, so the list must stay at the same address while the
        // object is in use. Using the object's own handle as the key keeps the two from differing.
        object->objectList = &list;
        list.Insert(object->handle, object);
    }

private:
    DWORD cookie_ = 0;
};

TEST_F(TreeRoundTripTest, GeneratedTreesSaveLoadAndSaveToTheSameBytes)
{
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        TreeGenerator generator(seed);
        const std::unique_ptr<ObjList> original = generator.Make();
        const std::string first = Saved(*original);

        std::istringstream input(first);
        std::ostringstream messages;
        std::unique_ptr<ObjList> loaded;
        // The seed is part of each message because it is all that is needed to rebuild the failing
        // tree.
        ASSERT_NO_THROW(loaded = LoadObjectTree(input, messages)) << "seed " << seed;
        ASSERT_NE(nullptr, loaded) << "seed " << seed;
        EXPECT_EQ("", messages.str()) << "seed " << seed;
        EXPECT_EQ(original->Entries(), loaded->Entries()) << "seed " << seed;
        EXPECT_EQ(original->TreeRevision(), loaded->TreeRevision()) << "seed " << seed;
        // Saving again shows anything the loader dropped or altered. A field the writer itself
        // leaves out would be absent from both texts and cannot show up in this comparison.
        EXPECT_EQ(first, Saved(*loaded)) << "seed " << seed;
        // EXPECT failures do not end the test, so all findings for one seed are reported and the
        // loop then stops instead of repeating them for later seeds.
        if (HasFailure()) {
            break;
        }
    }
}

TEST_F(TreeRoundTripTest, GeneratedTreesThroughXmlGiveTheSameText)
{
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        // The second argument turns on XML mode, without which the trees would hold bytes and
        // values that this form cannot carry.
        TreeGenerator generator(seed, true);
        const std::unique_ptr<ObjList> original = generator.Make();
        IXMLDOMDocumentPtr doc = NewDocument();
        const std::string xml = WriteTree(doc, *original);

        IXMLDOMDocumentPtr parsed = NewDocument();
        _bstr_t text(xml.c_str());
        VARIANT_BOOL ok = VARIANT_FALSE;
        // The steps of ThroughXml are spelled out here so that they can use ASSERT, which stops at
        // the first broken step and names the seed.
        ASSERT_EQ(S_OK, parsed->loadXML(text.GetBSTR(), &ok)) << "seed " << seed;
        ASSERT_EQ(VARIANT_TRUE, ok) << "seed " << seed;
        IXMLDOMElementPtr root;
        ASSERT_EQ(S_OK, parsed->get_documentElement(&root));
        ObjList read;
        std::vector<uint32_t> order;
        ASSERT_NO_THROW(TestWalker().Walk(root, read, order)) << "seed " << seed;
        EXPECT_EQ(original->Entries(), read.Entries()) << "seed " << seed;
        // The yardstick is the text form of both lists, so a difference shows up in whichever
        // field the XML route changed.
        EXPECT_EQ(Saved(*original), Saved(read)) << "seed " << seed;
        if (HasFailure()) {
            break;
        }
    }
}

TEST_F(TreeRoundTripTest, BlankValueTextsComeBackThroughXml)
{
    // Generated XML texts always hold a character other than a blank, so texts made only of spaces
    // and tabs are tested here, as a register's value and as a calendar's.
    for (const char* blanks : {" ", "   ", "\t", " \t  \t"}) {
        ObjList list;
        Add(list, new KYRObj(2, 1, 0, "Node"));
        Add(list, new RegisterObj(16, 47, 2, "Text", blanks));
        auto* calendar = new CalendarObj(17, 46, 2, "Cal");
        calendar->calendarValue = std::make_unique<QOString>(blanks);
        Add(list, calendar);
        const std::string text = Saved(list);

        std::unique_ptr<ObjList> read;
        // The list goes through the text form first and then through XML. The temporary from
        // Loaded lives until the end of the full expression, and ThroughXml returns a separate
        // list, so nothing refers to it afterwards.
        ASSERT_NO_THROW(read = ThroughXml(*Loaded(text))) << '"' << blanks << '"';
        const auto* r = dynamic_cast<const RegisterObj*>(read->Find(16));
        ASSERT_NE(nullptr, r);
        ASSERT_NE(nullptr, r->valueText) << '"' << blanks << '"';
        EXPECT_EQ(blanks, r->valueText->View());
        // Also covers the blank calendarValue of handle 17, which is not looked at on its own.
        EXPECT_EQ(text, Saved(*read)) << '"' << blanks << '"';
    }
}

TEST_F(TreeRoundTripTest, CalendarRecordKeepsItsValue)
{
    ObjList list;
    Add(list, new KYRObj(2, 1, 0, "Node"));
    auto* calendar = new CalendarObj(16, 46, 2, "Cal");
    // The text has quotes and a line break, the characters that need escaping in a quoted value.
    calendar->SetValueText(new QOString("\"Week\" 1\n2"));
    calendar->calendarValue = std::make_unique<QOString>("cv");
    calendar->activityDepth = 3;
    calendar->time = 77;
    Add(list, calendar);
    const std::string text = Saved(list);
    // In the file this reads value = "\"Week\" 1\n" followed by a real line end: quotes get a
    // backslash, the break is written as \n, and the quoted piece closes right after it. The
    // remaining 2 is outside the searched piece and is checked by the comparison after loading.
    ASSERT_NE(std::string::npos, text.find("value = \"\\\"Week\\\" 1\\n\"\n")) << text;

    const std::unique_ptr<ObjList> loaded = Loaded(text);
    const auto* read = dynamic_cast<const CalendarObj*>(loaded->Find(16));
    ASSERT_NE(nullptr, read);
    ASSERT_NE(nullptr, read->valueText);
    EXPECT_EQ("\"Week\" 1\n2", read->valueText->View());
    EXPECT_EQ(77u, read->time);
    EXPECT_EQ(text, Saved(*loaded));
    EXPECT_EQ(text, Saved(*ThroughXml(*loaded)));
}

TEST_F(TreeRoundTripTest, EveryClassNameOfTheTableReadsBack)
{
    ObjList list;
    Add(list, new KYRObj(2, 1, 0, "Node"));
    uint32_t handle = 16;
    for (const ClassNameRow& row : ClassNameTable) {
        // Plain KYRObj objects are enough, because only the class number and its name are under
        // test. Handles count up from 16 in table order.
        Add(list, new KYRObj(handle++, row.classId, 2, "Object"));
    }
    const std::string text = Saved(list);
    std::unique_ptr<ObjList> loaded;
    ASSERT_NO_THROW(loaded = Loaded(text));
    // Restarting at 16 and walking the table in the same order pairs each row with the object made
    // from it.
    handle = 16;
    for (const ClassNameRow& row : ClassNameTable) {
        const KYRObj* read = loaded->Find(handle++);
        ASSERT_NE(nullptr, read) << row.name;
        EXPECT_EQ(row.classId, read->classId) << row.name;
        // The line end in the searched text makes the whole name match, so a name that merely
        // begins another one is not accepted. The expected name comes from ClassNameOf, while
        // row.name only labels failures.
        EXPECT_NE(std::string::npos, text.find("classid = " + std::string(ClassNameOf(row.classId).View()) + "\n"))
            << row.name;
    }
    EXPECT_EQ(text, Saved(*loaded));
}

} // namespace
