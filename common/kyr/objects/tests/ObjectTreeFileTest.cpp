/*
 * Checks the text form of an object tree in both directions: SaveObjectTree writes a header,
 * revision lines and records, and LoadObjectTree reads them back or refuses them. Saving objects
 * asks a registered component for version and build, so those tests register a stub factory first
 * and revoke it afterwards. ObjList owns the objects inserted into it and is tested here too, as
 * its handle order shows in the order of the records.
 */
#include <gtest/gtest.h>

#include <suite.h>

#include <windows.h>

#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/objects/TreeFileHeader.h"
#include "kyr/objects/TreeTextParser.h"

#include "VersionStub.h"

namespace
{

using StubInformation = treetest::FixedVersionInformation;

// The version component answers "V" and "B" while a test runs.
class TreeFileTest : public ::testing::Test
{
protected:
    // Until TearDown revokes the cookie, a request for CLSID_SystemInformation reaches the stub,
    // which makes the header's version and build predictable.
    void SetUp() override
    {
        cookie_ = ComPlatform::RegisterClass(CLSID_SystemInformation, "", ComPlatform::FactoryOf<StubInformation>());
    }
    void TearDown() override { ComPlatform::RevokeClass(cookie_); }

    // Rebuilds the header expected from this very process. The writer cuts long lines and turns
    // line breaks into blanks, so both expectations make sure that the command line of the test
    // run is short and plain enough to pass unchanged.
    static std::string Header()
    {
        const std::string commandLine = GetCommandLineA();
        EXPECT_LT(commandLine.size(), 900u);
        EXPECT_EQ(std::string::npos, commandLine.find('\n'));
        return "#\n#\tgenerator: " + commandLine + "\n#\tversion: V\n#\tbuild: B\n#\n";
    }

    static std::string Saved(const ObjList& list)
    {
        std::ostringstream os;
        SaveObjectTree(list, os);
        return os.str();
    }

private:
    DWORD cookie_ = 0;
};

class FailingInformation : public StubInformation
{
public:
    _bstr_t GetBuild() override { throw _com_error(E_FAIL, "no build"); }
};

TEST(SaveObjectTreeTest, VersionFailurePassesOutBeforeAnyByte)
{
    const DWORD cookie = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                                    ComPlatform::FactoryOf<FailingInformation>());
    ObjList list;
    // The list needs an object, because an empty one saves as a bare "$" line with no header to
    // hold a build.
    list.Insert(2, new KYRObj(2, 1, 0, "Node"));
    std::ostringstream os;
    // Precision 4 differs from the stream default of 6, so a setting changed and not put back
    // would show.
    os.precision(4);
    const std::ios::fmtflags flags = os.flags();
    EXPECT_THROW(SaveObjectTree(list, os), _com_error);
    EXPECT_EQ("", os.str());
    EXPECT_EQ(flags, os.flags());
    EXPECT_EQ(4, os.precision());
    ComPlatform::RevokeClass(cookie);
}

TEST(ObjListTest, RemoveWalkAndSortedHandles)
{
    const std::vector<uint32_t> orders[] = {{9, 2, 5, 3}, {2, 3, 5, 9}, {5, 9, 3, 2}};
    for (const auto& order : orders) {
        ObjList list;
        list.Reserve(order.size());
        for (uint32_t handle : order) {
            list.Insert(handle, new KYRObj(handle, 1, 0, "o"));
            EXPECT_EQ(&list, list.Find(handle)->objectList);
        }
        EXPECT_EQ((std::vector<uint32_t>{2, 3, 5, 9}), SortedHandleList(list));
        std::vector<uint32_t> walked;
        for (const auto& entry : list) {
            walked.push_back(entry.first);
            EXPECT_EQ(entry.first, entry.second->handle);
        }
        EXPECT_EQ((std::vector<uint32_t>{2, 3, 5, 9}), walked);

        // Remove hands ownership to the caller and clears the object's back pointer to the list. A
        // second removal of 5, or one of 77, which was not inserted, gives null and changes
        // nothing.
        std::unique_ptr<KYRObj> removed = list.Remove(5);
        ASSERT_NE(nullptr, removed);
        EXPECT_EQ(5u, removed->handle);
        EXPECT_EQ(nullptr, removed->objectList);
        EXPECT_EQ(nullptr, list.Find(5));
        EXPECT_EQ(nullptr, list.Remove(5));
        EXPECT_EQ(nullptr, list.Remove(77));
        EXPECT_EQ(3u, list.Entries());
        EXPECT_EQ((std::vector<uint32_t>{2, 3, 9}), SortedHandleList(list));
    }
    ObjList empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_TRUE(SortedHandleList(empty).empty());
}

TEST(TreeFileHeaderTest, LinesAreBoundedAndFreeOfLineBreaks)
{
    const std::string longCommand(2000, 'c');
    // A header line may hold 999 characters plus its line break. The generator prefix takes 13 of
    // them, leaving 986 for the command line, and the version prefix takes 11, leaving 988. A
    // command line of 986 therefore fits exactly while 2000 characters are cut. Each carriage
    // return or line feed becomes one blank, so a pair gives two.
    const struct
    {
        std::string commandLine;
        std::string version;
        std::string build;
        std::string expected;
    } cases[] = {
        {"recordpump -s ds", "9.8", "77", "#\n#\tgenerator: recordpump -s ds\n#\tversion: 9.8\n#\tbuild: 77\n#\n"},
        {"a\nb\r\nc", "v\n1", "b\r", "#\n#\tgenerator: a b  c\n#\tversion: v 1\n#\tbuild: b \n#\n"},
        {"", "", "", "#\n#\tgenerator: \n#\tversion: \n#\tbuild: \n#\n"},
        {longCommand, longCommand, "x",
         "#\n#\tgenerator: " + std::string(999 - 13, 'c') + "\n#\tversion: " + std::string(999 - 11, 'c') +
             "\n#\tbuild: x\n#\n"},
        {std::string(986, 'c'), "", "",
         "#\n#\tgenerator: " + std::string(986, 'c') + "\n#\tversion: \n#\tbuild: \n#\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream os;
        WriteTreeFileHeader(os, c.commandLine, c.version, c.build);
        EXPECT_EQ(c.expected, os.str()) << c.commandLine.substr(0, 20);
        std::istringstream lines(os.str());
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size() + 1, kTreeHeaderLineLimit);
        }
    }
}

TEST(TreeFileHeaderTest, TheGeneratorLineHoldsNoCredentialValue)
{
    // Masking goes by the key, whatever its case, and replaces the value alone. In a quoted
    // argument the value runs to the next semicolon or the closing quote, blanks included;
    // unquoted it ends at the blank. Semicolons inside braces or inner quotes belong to the value,
    // so PWD={a;b c} becomes PWD=***. Only whole keys followed by an equals sign count: Username,
    // MyPwd and a bare pwd stay as they are.
    const struct
    {
        const char* commandLine;
        const char* generator;
    } cases[] = {
        {"recordpump -s \"Data Source=d; Password=p w\" -q", "recordpump -s \"Data Source=d; Password=***\" -q"},
        {"recordpump -s \"A=1;PWD=x;B=2\" -q", "recordpump -s \"A=1;PWD=***;B=2\" -q"},
        {"recordpump -s A=1;uid=u;pwd=p -N n", "recordpump -s A=1;uid=***;pwd=*** -N n"},
        {"run \"User Id=u; Integrated Security=SSPI\"", "run \"User Id=***; Integrated Security=***\""},
        {"run \"USER  ID = u;password =\\\"q;\\\" x\" y", "run \"USER  ID =***;password =***\" y"},
        {"run Password=\"a b\" -q", "run Password=*** -q"},
        {"run \"user=u\"", "run \"user=***\""},
        {"run \"PWD={a;b c}; A=1\"", "run \"PWD=***; A=1\""},
        {"run \"Password='a;b'\"", "run \"Password=***\""},
        {"run -N userland Username=u MyPwd=p pwd", "run -N userland Username=u MyPwd=p pwd"},
    };
    for (const auto& c : cases) {
        std::ostringstream os;
        WriteTreeFileHeader(os, c.commandLine, "1", "2");
        EXPECT_EQ(std::string("#\n#\tgenerator: ") + c.generator + "\n#\tversion: 1\n#\tbuild: 2\n#\n", os.str())
            << c.commandLine;
    }
}

TEST_F(TreeFileTest, WritesRecordsInTheOrderOfThePasses)
{
    const std::string regNine = "saved_as_Register\n0x9\nclassid = Numeric_Register\nparent = 0\nname = <1>R\n"
                                "value = \"1\"\n";
    const std::string nodeTwo = "saved_as_KYR\n0x2\nclassid = KYR\nparent = 0\nname = <4>Node\n";
    {
        ObjList list;
        EXPECT_EQ("$\n", Saved(list));
    }
    {
        ObjList list;
        list.Insert(2, new KYRObj(2, 1, 0, "Node"));
        EXPECT_EQ(Header() + "REVISION = 1005\n" + nodeTwo + "$\n", Saved(list));
        list.SetTreeRevision("abc");
        EXPECT_EQ(Header() + "tree_revision = <3>abc\nREVISION = 1005\n" + nodeTwo + "$\n", Saved(list));
    }
    {
        ObjList list;
        list.Insert(9, new RegisterObj(9, 23, 0, "R", "1"));
        list.Insert(2, new KYRObj(2, 1, 0, "Node"));
        EXPECT_EQ(Header() + "REVISION = 1005\n" + nodeTwo + regNine + "$\n", Saved(list));
    }
    {
        // Module 3 holds register 16; the manager 8 comes first, the loose register last.
        ObjList list;
        // Neither insertion order nor plain handle order gives the expected sequence 8, 3, 5, 12.
        // Managers go before modules, and modules go by handle although 5 was inserted first.
        // Register 16 appears inside module 3, which lists it as an output.
        list.Insert(5, new ModuleObj(5, 520, 2, "CNT5"));
        auto* three = new ModuleObj(3, 520, 2, "CNT3");
        three->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{16});
        list.Insert(3, three);
        list.Insert(16, new RegisterObj(16, 23, 3, "Value", "1.5"));
        list.Insert(12, new RegisterObj(12, 23, 0, "Loose", "2"));
        list.Insert(8, new ManagerObj(8, 1, 2, "Mgr"));
        // One bag serves all four calls, which keeps a handle already written from being written
        // in full again.
        Uint32Bag written;
        std::ostringstream expected;
        // The expected body comes from WriteText itself, so this stream needs the saver's
        // settings: a 0x prefix on handles and 16 digits after the point in scientific form. The
        // test thereby checks the order, not the wording of records.
        expected.setf(std::ios::showbase);
        expected.setf(std::ios::scientific, std::ios::floatfield);
        expected.precision(16);
        uint16_t depth = 0;
        for (uint32_t handle : {8u, 3u, 5u, 12u}) {
            list.Find(handle)->WriteText(expected, depth, written);
        }
        const std::string body = expected.str();
        EXPECT_LT(body.find("saved_as_Module\n0x3\n"), body.find("saved_as_Module\n0x5\n"));
        EXPECT_LT(body.find("0x10\nclassid = Numeric_Register"), body.find("saved_as_Module\n0x5\n"));
        EXPECT_EQ(Header() + "REVISION = 1005\n" + body + "$\n", Saved(list));
    }
}

TEST_F(TreeFileTest, StreamKeepsItsSettingsAndGainsTheWritersFlags)
{
    // Three starting states with different bases and float formats. The saver leaves scientific
    // and showbase set on the caller's stream, but has to put back width and precision and drop
    // none of the flags set before.
    const std::ios::fmtflags starts[] = {std::ios::dec, std::ios::fixed | std::ios::dec, std::ios::hex};
    for (const std::ios::fmtflags start : starts) {
        ObjList list;
        list.Insert(2, new KYRObj(2, 1, 0, "Node"));
        auto* bounded = new BoundedObj(9, 23, 2, "B");
        list.Insert(9, bounded);
        std::ostringstream os;
        os.flags(start);
        os.precision(3);
        os.width(7);
        SaveObjectTree(list, os);
        EXPECT_EQ(3, os.precision());
        EXPECT_EQ(7, os.width());
        EXPECT_TRUE(os.flags() & std::ios::scientific);
        EXPECT_TRUE(os.flags() & std::ios::showbase);
        EXPECT_EQ(start, os.flags() & start);
        std::istringstream input(os.str());
        std::ostringstream messages;
        EXPECT_NE(nullptr, LoadObjectTree(input, messages));
        EXPECT_EQ("", messages.str());
    }
}

TEST_F(TreeFileTest, SavedTreesLoadBackToTheSameText)
{
    ObjList list;
    list.SetTreeRevision("rev \"7\"");
    list.Insert(2, new KYRObj(2, 1, 0, "Node"));
    auto* module = new ModuleObj(5, 520, 2, "CNT1");
    // Handle 17 has no object in the list. It must survive as a bare handle, while 16 is written
    // inside the module, so four entries come back and not five.
    module->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{16, 17});
    list.Insert(5, module);
    list.Insert(16, new RegisterObj(16, 23, 5, "Value", "1.5"));
    list.Insert(40, new RegisterObj(40, 23, 0, "Loose", "text with \"quotes\""));
    const std::string first = Saved(list);

    std::istringstream input(first);
    std::ostringstream messages;
    const std::unique_ptr<ObjList> loaded = LoadObjectTree(input, messages);
    ASSERT_NE(nullptr, loaded);
    EXPECT_EQ("", messages.str());
    EXPECT_EQ(4u, loaded->Entries());
    EXPECT_EQ(list.TreeRevision(), loaded->TreeRevision());
    EXPECT_EQ(first, Saved(*loaded));
}

TEST_F(TreeFileTest, HeaderOfAnyCommandLineStillLoads)
{
    const std::string body = "REVISION = 1005\nsaved_as_KYR\n0x2\nclassid = KYR\nparent = 0\nname = <4>Node\n$\n";
    // Each command line strains the header differently: 2000 characters have to be cut, the second
    // would add a REVISION line and raise the wrong-revision warning if its line breaks got
    // through, and 986 fill the line exactly.
    const std::string commandLines[] = {std::string(2000, 'x'), "run\nREVISION = 1004\n", std::string(986, 'y')};
    for (const std::string& commandLine : commandLines) {
        std::ostringstream text;
        WriteTreeFileHeader(text, commandLine, std::string(1500, 'v'), "b\nb");
        text << body;
        std::istringstream input(text.str());
        std::ostringstream messages;
        const std::unique_ptr<ObjList> loaded = LoadObjectTree(input, messages);
        ASSERT_NE(nullptr, loaded);
        EXPECT_EQ("", messages.str());
        ASSERT_NE(nullptr, loaded->Find(2));
        EXPECT_EQ("Node", loaded->Find(2)->name);
    }
}

TEST(LoadObjectTreeTest, RefusedTextsThrowAndTheNextLoadWorks)
{
    const struct
    {
        const char* text;
        const char* messages;
        const char* report; // the last message, on one line
    } cases[] = {
        {"$\n", "Syntax error on line 1\n", "Syntax error on line 1"},
        {"REVISION = 1005\nsaved_as_KYR\n0x2\nclassid = KYR\n\nname = <1>a\n$\n", "Syntax error on line 6\n",
         "Syntax error on line 6"},
        {"", "Syntax error on line 1\n", "Syntax error on line 1"},
        // A warning first: the report is the failure's message alone.
        {"REVISION = 1004\nsaved_as_KYR\n0x2\nclassid = KYR\n\nname = <1>a\n$\n",
         "\nDAT PARSER WARNING: Wrong revision, got 1004, expected 1005.\n on line 1\nSyntax error on line 6\n",
         "Syntax error on line 6"},
        {"REVISION = 1005\nsaved_as_KYR\n0x2\nclassid = KYR\nparent = 0\nname = <1>a\nsaved_as_KYR\n0x2\n"
         "classid = KYR\nparent = 0\nname = <1>b\nsaved_as_KYR\n0x3\nclassid = KYR\n\n$\n",
         "\nDuplicate definition for handle: 2\n on line 12\nSyntax error on line 16\n", "Syntax error on line 16"},
    };
    for (const auto& c : cases) {
        std::istringstream input(c.text);
        std::ostringstream messages;
        try {
            LoadObjectTree(input, messages);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const BadDataFile& e) {
            EXPECT_EQ("\nVOZUZUV LEVEL 1 EXCEPTION: Parse Error\n", e.Text());
            // Text() is the same for each refusal, while Report() carries just the final message
            // without its line break.
            EXPECT_EQ(c.report, std::string(e.Report().View())) << c.text;
        }
        EXPECT_EQ(c.messages, messages.str()) << c.text;

        // A valid text right after each refusal shows that the failed parse left nothing behind.
        // It uses handle 2 again, which a leftover object would turn into a duplicate.
        std::istringstream good("REVISION = 1005\nsaved_as_KYR\n0x2\nclassid = KYR\nparent = 0\nname = <1>a\n$\n");
        EXPECT_EQ(1u, LoadObjectTree(good, messages)->Entries());
    }
}

TEST(LoadObjectTreeTest, NotQuotablePassesOutAndFreesTheLock)
{
    // The quoted value holds an escape that unquoting refuses. The error leaves as NotQuotable and
    // not as BadDataFile, so callers have to expect both.
    const std::string bad =
        "REVISION = 1005\nsaved_as_Register\n0x9\nclassid = Numeric_Register\nparent = 0\nname = <1>R\n"
        "value = \"a\\q\"\n$\n";
    std::istringstream input(bad);
    std::ostringstream messages;
    EXPECT_THROW(LoadObjectTree(input, messages), NotQuotable);

    // Another thread, and two at once, complete their loads.
    const std::string good = "REVISION = 1005\nsaved_as_KYR\n0x2\nclassid = KYR\nparent = 0\nname = <1>a\n$\n";
    size_t entries[2] = {0, 0};
    // The latch releases both threads together, so that their loads can overlap. Each writes its
    // own element of entries, which is read after the joins, so the counts need no lock.
    std::latch start(2);
    std::vector<std::thread> threads;
    for (size_t& count : entries) {
        threads.emplace_back([&count, &good, &start] {
            start.arrive_and_wait();
            std::istringstream in(good);
            std::ostringstream out;
            count = LoadObjectTree(in, out)->Entries();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(1u, entries[0]);
    EXPECT_EQ(1u, entries[1]);
}

} // namespace
