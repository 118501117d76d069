/*
 * Checks the registry calls against the XML file that backs them, registry.xml in the installation
 * directory. The fixture tests change the registry through handles, then compare the file's bytes
 * or read the data back through the same calls. A table of small functions covers calls that must
 * fail with a given code. Two tests give the store a corrupt file or a place that cannot be
 * written, and check that neither the file nor the visible keys change. The last tests skip
 * handles and files and call the parser and formatter directly on text and RegistryKey trees.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/StderrCapture.h"
#include "testing/TestInstallation.h"

namespace
{

using Win32Platform::ParseRegistryStore;
using Win32Platform::RegistryKey;

// Binary mode keeps the bytes as they are for the exact comparisons; a file that cannot be opened
// gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A failed query and an empty value both give an empty string; status tells them apart. The zeroed
// buffer ends the text for values shorter than 256 bytes.
std::string Query(HKEY key, const char* name, LSTATUS* status = nullptr)
{
    char buffer[256] = {};
    DWORD size = sizeof buffer;
    DWORD type = REG_NONE;
    const LSTATUS result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (status != nullptr) {
        *status = result;
    }
    return result == ERROR_SUCCESS ? std::string(buffer) : std::string();
}

// The size passed includes the terminator, so the eleven characters of QELPumpHost count as 12
// bytes in the size queries.
LSTATUS Set(HKEY key, const char* name, const std::string& text)
{
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

class Registry : public ::testing::Test
{
protected:
    testing::TestInstallation installation_{""};
    std::string StorePath() const { return installation_.Directory() + "/registry.xml"; }
};

TEST_F(Registry, KeysAndValuesGoToTheStoreFileAndComeBackFromIt)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_CLASSES_ROOT, "AppID\\{A1}", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(Set(key, "", "QELPumpHost"), ERROR_SUCCESS);
    EXPECT_EQ(Set(key, "LocalService", "QELPumpHost_site1"), ERROR_SUCCESS);
    // Changes the value set just before: the file below keeps the spelling LocalService but has
    // the new data.
    EXPECT_EQ(Set(key, "localservice", "a \"b\" <c> & d\n\te"), ERROR_SUCCESS) << "names compare without case";
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // The exact text pins the format. Newline and tab are written as character references because
    // an XML reader turns raw ones in an attribute into blanks.
    EXPECT_EQ(ReadFile(StorePath()), "<?xml version=\"1.0\"?>\n"
                                     "<registry>\n"
                                     "  <key name=\"HKEY_CLASSES_ROOT\">\n"
                                     "    <key name=\"AppID\">\n"
                                     "      <key name=\"{A1}\">\n"
                                     "        <value name=\"\" data=\"QELPumpHost\" />\n"
                                     "        <value name=\"LocalService\" data=\"a &quot;b&quot; &lt;c> &amp; "
                                     "d&#10;&#09;e\" />\n"
                                     "      </key>\n"
                                     "    </key>\n"
                                     "  </key>\n"
                                     "</registry>\n");

    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "appid\\{a1}", 0, KEY_READ, &key), ERROR_SUCCESS);
    // A null name and an empty one mean the same unnamed value.
    EXPECT_EQ(Query(key, nullptr), "QELPumpHost");
    EXPECT_EQ(Query(key, "LOCALSERVICE"), "a \"b\" <c> & d\n\te");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 12u);
    char small[4];
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    // Even when the buffer is too small the size comes back as the room needed, so a caller can
    // allocate and try again.
    EXPECT_EQ(size, 12u);
    char name[64];
    DWORD length = sizeof name;
    HKEY appId = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID", 0, KEY_READ, &appId), ERROR_SUCCESS);
    EXPECT_EQ(RegEnumKeyExA(appId, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "{A1}");
    // The call before replaced length with the length of the name, so the full capacity has to be
    // set again.
    length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(appId, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "AppID\\{A1}", 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);
    RegCloseKey(appId);
}

TEST_F(Registry, DeletingValuesKeysAndTrees)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Pump\\Parameters", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(Set(key, "a", "1"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "A"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "A"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Pump"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED))
        << "a key with sub-keys stays";
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Pump"), ERROR_SUCCESS);
    EXPECT_EQ(Set(key, "a", "1"), static_cast<LSTATUS>(ERROR_KEY_DELETED)) << "the open handle's key is gone";
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Pump", 0, KEY_READ, &gone),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(gone, nullptr);
    HKEY services = nullptr;
    // The tree delete stops at the named key; its parent stays.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services", 0, KEY_READ, &services), ERROR_SUCCESS);
    RegCloseKey(services);
    RegCloseKey(key);
}

struct FailureCase
{
    const char* name;
    // The cases are built when the tests are registered, before a fixture exists, so the calls are
    // stored as functions and run in the test body. Lambdas without captures convert to this
    // pointer type.
    LSTATUS (*call)();
    DWORD expected;
};

// GoogleTest finds this by the argument type and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class RegistryFailure : public Registry, public ::testing::WithParamInterface<FailureCase>
{
};

// Creates the key if it is missing, so the callers differ in the access asked for and not in
// whether the key exists.
HKEY OpenedWith(REGSAM access)
{
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\QEL", 0, nullptr, 0, access, nullptr, &key, nullptr);
    return key;
}

TEST_P(RegistryFailure, AnswersTheWindowsCode)
{
    EXPECT_EQ(GetParam().call(), static_cast<LSTATUS>(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RegistryFailure,
    ::testing::Values(
        FailureCase{"MissingKey",
                    [] {
                        HKEY key;
                        return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Nothing", 0, KEY_READ, &key);
                    },
                    ERROR_FILE_NOT_FOUND},
        FailureCase{"MissingValue",
                    [] { return RegQueryValueExA(OpenedWith(KEY_READ), "x", nullptr, nullptr, nullptr, nullptr); },
                    ERROR_FILE_NOT_FOUND},
        FailureCase{"SetOnAReadHandle", [] { return Set(OpenedWith(KEY_READ), "x", "1"); }, ERROR_ACCESS_DENIED},
        FailureCase{"QueryOnAWriteHandle",
                    [] { return RegQueryValueExA(OpenedWith(KEY_WRITE), "x", nullptr, nullptr, nullptr, nullptr); },
                    ERROR_ACCESS_DENIED},
        FailureCase{"NumberValue",
                    [] {
                        // The store holds text; a value of type 4 is refused instead of being
                        // converted.
                        const DWORD one = 1;
                        return RegSetValueExA(OpenedWith(KEY_ALL_ACCESS), "x", 0, 4,
                                              reinterpret_cast<const BYTE*>(&one), sizeof one);
                    },
                    ERROR_NOT_SUPPORTED},
        FailureCase{"EmptyNameInPath",
                    [] {
                        // After C++ escapes the path is a, two backslashes, b, which puts an empty
                        // name between them.
                        HKEY key;
                        return RegCreateKeyExA(HKEY_CURRENT_USER, "a\\\\b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                               &key, nullptr);
                    },
                    ERROR_BAD_PATHNAME},
        FailureCase{"LeadingBackslash",
                    [] {
                        // A path is relative to its handle, so a backslash in front means an empty
                        // first name.
                        HKEY key;
                        return RegOpenKeyExA(HKEY_CURRENT_USER, "\\Software", 0, KEY_READ, &key);
                    },
                    ERROR_BAD_PATHNAME},
        FailureCase{"ClosedHandle",
                    [] {
                        // A closed handle has to be recognised as such and refused, not used.
                        HKEY key = OpenedWith(KEY_ALL_ACCESS);
                        RegCloseKey(key);
                        return Set(key, "x", "1");
                    },
                    ERROR_INVALID_HANDLE},
        FailureCase{"CloseTwice",
                    [] {
                        HKEY key = OpenedWith(KEY_ALL_ACCESS);
                        RegCloseKey(key);
                        return RegCloseKey(key);
                    },
                    ERROR_INVALID_HANDLE}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Registry, ACorruptStoreFailsEveryCallAndIsKeptAsItIs)
{
    // The text breaks off inside a start tag on its second line, which is the line number the
    // message below must give.
    const std::string corrupt = "<registry>\n<key name=\"HKEY_LOCAL_MACHINE\"><value name=\"x\"";
    WriteFile(StorePath(), corrupt);
    HKEY key = nullptr;
    std::string said;
    {
        testing::StderrCapture capture;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &key), static_cast<LSTATUS>(ERROR_BADDB));
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  static_cast<LSTATUS>(ERROR_BADDB));
        EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, "x", "1"), static_cast<LSTATUS>(ERROR_BADDB));
        EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, nullptr), static_cast<LSTATUS>(ERROR_BADDB));
        // The text is taken before the block ends and the capture with it.
        said = capture.Text();
    }
    // The failed writes must not replace the file: what is left in it is all there is to mend.
    EXPECT_EQ(ReadFile(StorePath()), corrupt);
    // One line for all the calls, naming the file, the fault and its line.
    EXPECT_EQ(said, StorePath() +
                        ": Error parsing start element tag at line 2; no registry key can be read or written until "
                        "it is mended\n");
}

TEST_F(Registry, AStoreThatCannotBeWrittenFailsTheChange)
{
    const std::string file = installation_.Directory() + "/plain";
    // A path below a plain file cannot be created, even by a user whom permissions do not stop.
    WriteFile(file, "x");
    ::setenv("QEL_INSTALL_DIR", (file + "/below").c_str(), 1);
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              static_cast<LSTATUS>(ERROR_CANTWRITE));
    // The failed change must not stay visible: a key that did not reach the file is not found.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    ::setenv("QEL_INSTALL_DIR", installation_.Directory().c_str(), 1);
}

struct StoreText
{
    const char* name;
    const char* text;
};

void PrintTo(const StoreText& c, std::ostream* os)
{
    *os << c.name;
}

class BadStore : public ::testing::TestWithParam<StoreText>
{
};

TEST_P(BadStore, IsAOneLineErrorAndAnEmptyStore)
{
    RegistryKey store;
    std::string error;
    EXPECT_FALSE(ParseRegistryStore(GetParam().text, store, error));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(error.rfind("registry.xml: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    // The Unclosed text has a good key before its fault, so this shows that nothing half read is
    // handed over.
    EXPECT_EQ(store, RegistryKey{});
}

// The names in KeyTwice and ValueTwice differ in case alone, and names that compare equal would
// make a lookup ambiguous. A backslash is barred from names because it separates the parts of a
// path.
INSTANTIATE_TEST_SUITE_P(
    Texts, BadStore,
    ::testing::Values(StoreText{"NotXml", "registry"}, StoreText{"Unclosed", "<registry><key name=\"HKEY_USERS\">"},
                      StoreText{"OtherRoot", "<store/>"},
                      StoreText{"UnknownRootKey", "<registry><key name=\"HKEY_NOWHERE\"/></registry>"},
                      StoreText{"KeyWithoutName", "<registry><key name=\"HKEY_USERS\"><key/></key></registry>"},
                      StoreText{"BackslashInName",
                                "<registry><key name=\"HKEY_USERS\"><key name=\"a\\b\"/></key></registry>"},
                      StoreText{"KeyTwice", "<registry><key name=\"HKEY_USERS\"><key name=\"A\"/><key "
                                            "name=\"a\"/></key></registry>"},
                      StoreText{"ValueTwice", "<registry><key name=\"HKEY_USERS\"><value name=\"v\" data=\"1\"/><value "
                                              "name=\"V\"/></key></registry>"},
                      StoreText{"ValueWithoutName", "<registry><key name=\"HKEY_USERS\"><value/></key></registry>"},
                      StoreText{"UnknownElement", "<registry><key name=\"HKEY_USERS\"><item/></key></registry>"},
                      StoreText{"UnknownAttribute",
                                "<registry><key name=\"HKEY_USERS\"><value name=\"v\" type=\"4\"/></key></registry>"},
                      StoreText{"TextInKey", "<registry><key name=\"HKEY_USERS\">text</key></registry>"}),
    [](const ::testing::TestParamInfo<StoreText>& info) { return std::string(info.param.name); });

TEST(RegistryStore, FormatAndParseGiveTheSameStore)
{
    RegistryKey store;
    // Tab, carriage return and line feed survive the trip only as character references; raw in an
    // attribute they would come back as blanks.
    store.keys.push_back(RegistryKey{"HKEY_LOCAL_MACHINE",
                                     {{"", "  leading and trailing  "}, {"tab\tname", "line\r\nend"}},
                                     {RegistryKey{"Child", {{"quote", "\"'<&>"}}, {}}}});
    RegistryKey back;
    std::string error;
    ASSERT_TRUE(ParseRegistryStore(Win32Platform::FormatRegistryStore(store), back, error)) << error;
    EXPECT_EQ(back, store);
    // The tree from above is still in back, so the next check also shows that parsing replaces
    // earlier content.
    EXPECT_TRUE(ParseRegistryStore(" \n", back, error)) << "an empty file is an empty store";
    EXPECT_EQ(back, RegistryKey{});
}

} // namespace
