/*
 * Writes small files into a temporary directory and checks what the tree loader makes of them: a
 * filled list, an empty one, null, or an exception. Inputs are schema 04 and schema 00 XML, plain
 * tree text, and a framework file that wraps the same text behind a signature and an end offset.
 * The final test goes the other way, writing a list as XML, checking the order of its objects and
 * loading it back.
 */
#include "meterbridge/maps/XMLKYRTree.h"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "tools/utils/QOXmsg.h"

namespace
{

namespace fs = std::filesystem;

// A framework end offset one byte before the tree text starts.
constexpr int64_t kBeforeText = INT64_MIN;

const std::string kRootOpen = std::string("<XMLKYRTree xmlns=\"") + kTreeSchema04Uri + "\" xmlns:t=\"" +
                              kTreeObjectsUri + "\">";

class TreeFileFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A parameterised test's name contains a slash, as in LoadsOnlyAWellFormedFile/Good, so
        // the path can be two levels deep and needs create_directories.
        dir_ = fs::temp_directory_path() /
               ("xmlkyrtree_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& bytes)
    {
        const fs::path path = dir_ / name;
        // Binary mode keeps the bytes as given, which the offsets built by Framework rely on. The
        // temporary stream is closed at the end of the statement, so the file is complete before
        // its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    static std::unique_ptr<ObjList> Load(const std::string& path)
    {
        return std::unique_ptr<ObjList>(LoadXMLKYRTree(QOString(path.c_str())));
    }

    static std::string Failure(const std::string& path)
    {
        try {
            Load(path);
        } catch (const QOXmsg& e) {
            return std::string(e.Text().View());
        }
        return "<none>";
    }

    // Three registers 0x10..0x12 as tree text.
    static std::string TreeText()
    {
        std::string text = "REVISION = 1005\n";
        for (const char* handle : {"0x10", "0x11", "0x12"}) {
            text += std::string("saved_as_Register\n") + handle +
                    "\nclassid = Numeric_Register\nparent = 0x5\nname = <1>R\nvalue = \"ab\"\n";
        }
        return text;
    }

    // Lays out 22 signature characters, a NUL, a 13-byte line, a 4-byte end offset and then the
    // tree text, which so starts at byte 40. The offset counts from the start of the file: with
    // endAdjust 0 it is 40 plus the text's length. The kBeforeText choice gives 36 + 3 = 39.
    static std::string Framework(const std::string& tree, int64_t endAdjust = 0, bool goodSignature = true)
    {
        std::string bytes(goodSignature ? "KYR_DESIGNER_FRAMEWORK" : "KYR_DESIGNER_FRAMEWORX");
        bytes.push_back('\0');
        bytes += "designer 1.0\n";
        // kBeforeText: one byte before the tree text starts.
        const uint64_t end = endAdjust == kBeforeText ? bytes.size() + 3
                                                      : uint64_t(int64_t(bytes.size() + 4 + tree.size()) + endAdjust);
        // Stores the offset low byte first; 300, or 0x12C, becomes 2C 01 00 00.
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(char((end >> (8 * i)) & 0xFF));
        }
        return bytes + tree + "trailing design data";
    }

    fs::path dir_;
};

TEST_F(TreeFileFixture, AnEmptySchema04TreeIsAnEmptyList)
{
    const auto list = Load(Write("empty.xml", kRootOpen + "</XMLKYRTree>"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Entries(), 0u);
}

TEST_F(TreeFileFixture, ObjectsAnywhereInTheDocumentAreRead)
{
    // The second object sits outside XMLKYRTree and must declare t again, because the prefix bound
    // on that element ends with it.
    const auto list = Load(Write(
        "t.xml", "<wrap>" + kRootOpen +
                     "<t:KYR t:SA=\"ManagerObj\" t:H=\"2\" t:CI=\"1\" t:P=\"0\" t:N=\"Node\"/>"
                     "</XMLKYRTree><t:KYR xmlns:t=\"" +
                     kTreeObjectsUri + "\" t:SA=\"RegisterObj\" t:H=\"16\" t:CI=\"23\" t:P=\"2\" t:N=\"V\"/></wrap>"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Entries(), 2u);
    ASSERT_NE(list->Find(16), nullptr);
    EXPECT_STREQ(list->Find(16)->name.Data(), "V");
    EXPECT_EQ(list->Find(16)->objectList, list.get());
}

TEST_F(TreeFileFixture, AnUnknownClassIsNotRecognised)
{
    EXPECT_EQ(Failure(Write("c.xml", kRootOpen + "<t:KYR t:SA=\"GadgetObj\" t:H=\"3\"/></XMLKYRTree>")),
              "Found a node that is not recognized as an KYR definition.");
    EXPECT_EQ(Failure(Write("d.xml", kRootOpen + "<t:KYR t:SA=\"\" t:H=\"3\"/></XMLKYRTree>")),
              "Found a node that is not recognized as an KYR definition.");
}

TEST_F(TreeFileFixture, TwoObjectsWithOneHandleFailNamingIt)
{
    const std::string one = "<t:KYR t:SA=\"RegisterObj\" t:H=\"300\" t:CI=\"23\" t:P=\"0\" t:N=\"R\"/>";
    EXPECT_EQ(Failure(Write("dup.xml", kRootOpen + one + one + "</XMLKYRTree>")),
              "Duplicate definition for handle. Handle: 300 (0x12c).");
}

TEST_F(TreeFileFixture, AnotherSchemaGivesNull)
{
    // An unfamiliar namespace, a different root element and a missing file all yield null rather
    // than an exception.
    EXPECT_EQ(Load(Write("o.xml", "<XMLKYRTree xmlns=\"x-schemas:x-qelsystem:/schemas/vozuzuv.0.3.xml\"/>")), nullptr);
    EXPECT_EQ(Load(Write("n.xml", "<Other/>")), nullptr);
    EXPECT_EQ(Load((dir_ / "missing.xml").string()), nullptr);
}

TEST_F(TreeFileFixture, Schema00HoldsTheTreeText)
{
    std::string text = TreeText();
    std::string escaped;
    for (char c : text) {
        // The names in the tree text contain a less-than sign, which XML would take for markup.
        // Quotes and the greater-than sign may stay as they are in element content.
        escaped += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    }
    const auto list = Load(
        Write("s0.xml", std::string("<XMLKYRTree xmlns=\"") + kTreeSchema00Uri + "\">" + escaped + "</XMLKYRTree>"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Entries(), 3u);
}

struct FrameworkCase
{
    const char* name;
    const char* file;
    int64_t endAdjust;
    bool goodSignature;
    bool loads;
};

void PrintTo(const FrameworkCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameworkFile : public TreeFileFixture, public ::testing::WithParamInterface<FrameworkCase>
{
};

TEST_P(FrameworkFile, LoadsOnlyAWellFormedFile)
{
    const FrameworkCase& c = GetParam();
    const auto list = Load(Write(c.file, Framework(TreeText(), c.endAdjust, c.goodSignature)));
    if (c.loads) {
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->Entries(), 3u);
        EXPECT_NE(list->Find(16), nullptr);
    } else {
        EXPECT_EQ(list, nullptr);
    }
}

// EndBeyondTheFile adds 1000 while only 20 bytes follow the tree, so the offset points 980 bytes
// past the end of the file. UpperCaseName expects the same result whatever the case of the file
// name.
const FrameworkCase kFrameworkCases[] = {
    {"Good", "tree.fwn", 0, true, true},
    {"UpperCaseName", "TREE.FWN", 0, true, true},
    {"WrongSignature", "tree.fwn", 0, false, false},
    {"EndBeyondTheFile", "tree.fwn", 1000, true, false},
    {"EndBeforeThePosition", "tree.fwn", kBeforeText, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, FrameworkFile, ::testing::ValuesIn(kFrameworkCases),
                         [](const ::testing::TestParamInfo<FrameworkCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TreeFileFixture, PlainTreeTextLoadsAndATruncatedFrameworkDoesNot)
{
    const auto list = Load(Write("plain.tree", TreeText()));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Entries(), 3u);
    // The explicit length 29 keeps the text from stopping at the NUL: 22 signature characters, the
    // NUL, five for the line and one byte where the offset needs four.
    EXPECT_EQ(Load(Write("short.fwn", std::string("KYR_DESIGNER_FRAMEWORK\0line\n\x01", 29))), nullptr);
}

TEST_F(TreeFileFixture, WritingPutsHandleTwoThenManagersModulesAndRegisters)
{
    ObjList list;
    // Handles rise in insertion order, 1 to 8, while the expected output is 2, 7, 8, 3, 4, 1, so
    // neither insertion order nor handle order can pass.
    list.Insert(1, new RegisterObj(1, 23, 4, "r1"));
    list.Insert(2, new KYRObj(2, 1, 0, "Node"));
    list.Insert(3, new ModuleObj(3, 520, 7, "m3"));
    list.Insert(4, new ModuleObj(4, 520, 7, "m4"));
    list.Insert(7, new ManagerObj(7, 1, 2, "g7"));
    list.Insert(8, new ManagerObj(8, 1, 2, "g8"));
    IXMLDOMDocument2Ptr doc = WriteXMLKYRTree(list);
    ASSERT_TRUE(doc);
    BSTR xml = nullptr;
    ASSERT_EQ(doc->get_xml(&xml), S_OK);
    const std::string text(xml, SysStringLen(xml));
    SysFreeString(xml);
    std::vector<size_t> at;
    // The closing quote is part of each search text, so handle 2 cannot match a longer number that
    // begins with 2.
    for (const char* h : {"t:H=\"2\"", "t:H=\"7\"", "t:H=\"8\"", "t:H=\"3\"", "t:H=\"4\"", "t:H=\"1\""}) {
        at.push_back(text.find(h));
        ASSERT_NE(at.back(), std::string::npos) << h << "\n" << text;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;

    const auto back = Load(Write("back.xml", text));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Entries(), 6u);
}

} // namespace
