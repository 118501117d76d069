// Connection-string editing and the data-source texts of log acquisition.
#include <suite.h>

#include <gtest/gtest.h>

#include <string>

#include "recordpump/node/ConnectionString.h"
#include "recordpump/node/DataSource.h"
#include "testing/TestInstallation.h"
#include "tools/utils/Environment.h"

namespace
{

using testing::TestInstallation;

// One text serves two calls: removing the item with the key and reading its value. Keys are given
// with their equals sign.
struct EditCase
{
    const char* name;
    const char* text;
    const char* key;
    const char* removed; // the text after RemoveConnectionStringItem
    const char* value; // GetConnectionStringItem
};

// GoogleTest finds this overload by argument type and prints the case name in a failure instead of
// the bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os)
{
    *os << c.name;
}

// Removal needs a semicolon after the item, reading does not: in "Data Source=Y; Password=p" the
// password stays in the text, yet its value p is read. Letter case counts here, so "User Id=" does
// not find "user id=u". An absent key and an empty value both read as the empty text.
const EditCase kEditCases[] = {
    {"ProviderFirst", "Provider=X; Data Source=Y", "Provider=", "Data Source=Y", "X"},
    {"LastItemStays", "Data Source=Y; Password=p", "Password=", "Data Source=Y; Password=p", "p"},
    {"MiddleWithoutBlank", "A=1;Password=p;B=2", "Password=", "A=1;B=2", "p"},
    {"MiddleWithBlank", "A=1; Password=p; B=2", "Password=", "A=1; B=2", "p"},
    {"Absent", "A=1; B=2", "Password=", "A=1; B=2", ""},
    {"CaseCounts", "user id=u; A=1", "User Id=", "user id=u; A=1", ""},
    {"Empty", "", "User Id=", "", ""},
    {"EmptyValue", "User Id=; A=1", "User Id=", "A=1", ""},
    {"OnlyFirstOccurrence", "Password=a; Password=b; ", "Password=", "Password=b; ", "a"},
};

class ConnectionStringEdit : public ::testing::TestWithParam<EditCase>
{
};

TEST_P(ConnectionStringEdit, RemovesAndReadsTheFirstItem)
{
    const EditCase& c = GetParam();
    QOString text(c.text);
    // Removal edits its argument in place, which is why the read below starts again from the text
    // of the case and not from the shortened one.
    RemoveConnectionStringItem(text, c.key);
    EXPECT_EQ(std::string(text.Data()), c.removed);
    EXPECT_EQ(std::string(GetConnectionStringItem(QOString(c.text), c.key).Data()), c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionStringEdit, ::testing::ValuesIn(kEditCases),
                         [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

struct CopyCase
{
    const char* name;
    const char* source;
    const char* target;
    const char* result;
};

void PrintTo(const CopyCase& c, std::ostream* os)
{
    *os << c.name;
}

// A Connect Timeout in the target is taken out and put back behind the appended credentials, while
// the source's own timeout is ignored. In the first case 15 wins over 30, and the semicolon that
// closed the old timeout stays behind, which gives the "; ;" in the result. Credentials the target
// already had are dropped, items with an empty value are not copied, and an empty target gets no
// leading separator.
const CopyCase kCopyCases[] = {
    {"TimeoutMovesLast", "Data Source=s; User Id=u; Password=p; Connect Timeout=30",
     "Data Source=d; Connect Timeout=15;", "Data Source=d; ; User Id=u; Password=p; Connect Timeout=15"},
    {"TimeoutWithoutSemicolonMoves", "User Id=u;", "Data Source=d; Connect Timeout=15",
     "Data Source=d; User Id=u; Connect Timeout=15"},
    {"TrailingTimeoutStaysOnce", "Data Source=s", "Data Source=d; Connect Timeout=15",
     "Data Source=d; Connect Timeout=15"},
    {"OwnCredentialsDropped", "Password=p; ", "User Id=mine; Password=mine; Data Source=d",
     "Data Source=d; Password=p"},
    {"EmptyTarget", "User Id=u; Integrated Security=SSPI;", "", "User Id=u; Integrated Security=SSPI"},
    {"NoCredentials", "Data Source=s", "Data Source=d", "Data Source=d"},
    {"EmptyValuesSkipped", "User Id=; Password=p;", "Data Source=d", "Data Source=d; Password=p"},
};

class ConnectionStringCopy : public ::testing::TestWithParam<CopyCase>
{
};

TEST_P(ConnectionStringCopy, AppendsTheSourcesCredentials)
{
    const CopyCase& c = GetParam();
    QOString target(c.target);
    // The target is both input and output: the call rewrites it, so the comparison reads the same
    // object.
    CopyConnectionStringCredentials(QOString(c.source), target);
    EXPECT_EQ(std::string(target.Data()), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionStringCopy, ::testing::ValuesIn(kCopyCases),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST(ConnectionString, StripRemovesTheThreeCredentialItems)
{
    // The timeout is not a credential and stays, unlike in the copy, where the source's timeout is
    // left behind.
    EXPECT_STREQ(StripConnectionStringCredentials(
                     "User Id=u; Data Source=d; Password=p; Integrated Security=SSPI; Connect Timeout=30")
                     .Data(),
                 "Data Source=d; Connect Timeout=30");
}

struct StripCase
{
    const char* name;
    const char* text;
    const char* stripped;
};

void PrintTo(const StripCase& c, std::ostream* os)
{
    *os << c.name;
}

// Stripping is broader than RemoveConnectionStringItem: it ignores letter case, knows the short
// spellings UID, User and PWD, takes every occurrence and also a last item without a semicolon. A
// key counts only at the start of an item, so "Data Source=Password=x" stays whole. Semicolons
// inside braces or quotes belong to the value, and a doubled closing brace does not end it:
// {a;b}}c} is one value. An unclosed brace runs to the end of the text.
const StripCase kStripCases[] = {
    {"UserIdFirst", "User Id=u; Data Source=d", "Data Source=d"},
    {"UidFirstLowerCase", "uid=u; Data Source=d", "Data Source=d"},
    {"UserFirstUpperCase", "USER=u; Data Source=d", "Data Source=d"},
    {"PasswordMixedCase", "PassWord=p; Data Source=d", "Data Source=d"},
    {"PwdMiddle", "Data Source=d; pwd=p; Initial Catalog=c", "Data Source=d; Initial Catalog=c"},
    {"IntegratedSecurityMiddle", "A=1; integrated SECURITY=SSPI; B=2", "A=1; B=2"},
    {"UserIdCaseAndBlanks", "A=1;  User  ID =u;B=2", "A=1;  B=2"},
    {"PasswordLast", "Data Source=d; Password=p", "Data Source=d"},
    {"PwdLastWithSemicolon", "Data Source=d; PWD=p;", "Data Source=d; "},
    {"LastWithoutBlanks", "Data Source=d;UID=u;PWD=p", "Data Source=d"},
    {"OnlyItem", "Password=p", ""},
    {"EveryOccurrence", "Password=a; Data Source=d; Password=b", "Data Source=d"},
    {"BracedValueWithSemicolon", "Driver={PostgreSQL}; PWD={a;b}}c}; Database=x", "Driver={PostgreSQL}; Database=x"},
    {"QuotedValueWithSemicolon", "Data Source=d; Password=\"a;b\"", "Data Source=d"},
    {"SingleQuotedLast", "Data Source=d; Password='a;b'", "Data Source=d"},
    {"UnclosedBraceToTheEnd", "A=1; PWD={a;b", "A=1"},
    {"KeyInsideAValueStays", "Data Source=Password=x; A=1", "Data Source=Password=x; A=1"},
    {"LongerKeysStay", "UserName=u; Pwd2=p; A=1", "UserName=u; Pwd2=p; A=1"},
    {"ItemsWithoutValueStay", "A; Password=p; B", "A; B"},
    {"NoCredentials", "Data Source=d; Connect Timeout=30", "Data Source=d; Connect Timeout=30"},
    {"Empty", "", ""},
};

class ConnectionStringStrip : public ::testing::TestWithParam<StripCase>
{
};

TEST_P(ConnectionStringStrip, RemovesEveryCredentialItem)
{
    const StripCase& c = GetParam();
    // The result comes back as a new text, so the case's own text needs no copy for a second call.
    EXPECT_EQ(std::string(StripConnectionStringCredentials(QOString(c.text)).Data()), c.stripped);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionStringStrip, ::testing::ValuesIn(kStripCases),
                         [](const ::testing::TestParamInfo<StripCase>& info) { return std::string(info.param.name); });

// Copied items keep the key spelling of the source, but are joined with a semicolon and a blank
// even if the source had none: "uid=u;pwd=p" is appended as "; uid=u; pwd=p". The target's own
// credentials go whatever their spelling, so a copied Password never stands beside an old pwd.
const CopyCase kCredentialSpellingCases[] = {
    {"OdbcSpellings", "Driver={PostgreSQL}; Server=h; UID=u; PWD=p", "Driver={PostgreSQL}; Server=h; Database=x",
     "Driver={PostgreSQL}; Server=h; Database=x; UID=u; PWD=p"},
    {"OdbcWithoutBlanksLastItem", "Server=h;uid=u;pwd=p", "Server=h;Database=x", "Server=h;Database=x; uid=u; pwd=p"},
    {"TargetsOwnSpellingsDropped", "User=u; Password=p", "pwd=mine; Server=h; UID=mine",
     "Server=h; User=u; Password=p"},
    {"BracedValueKept", "UID=u; PWD={a;b}", "Server=h", "Server=h; UID=u; PWD={a;b}"},
    {"AnyCaseWithTimeout", "user id=u; PASSWORD=p", "Data Source=d; Connect Timeout=15",
     "Data Source=d; user id=u; PASSWORD=p; Connect Timeout=15"},
};

// This second table runs through the same test body. Its prefix must differ from Cases, because
// prefix and suite name together have to be unique.
INSTANTIATE_TEST_SUITE_P(Spellings, ConnectionStringCopy, ::testing::ValuesIn(kCredentialSpellingCases),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// The children are XML placed in the installation document. Each case holds the string built from
// them and the same string without its credentials.
struct BuildCase
{
    const char* name;
    const char* children;
    const char* built;
    const char* stripped;
};

void PrintTo(const BuildCase& c, std::ostream* os)
{
    *os << c.name;
}

// The provider is dropped wherever it stands and the timeout is appended as the last item. Both
// attributes are needed: if the connection or the timeout is missing, the result is empty. A
// timeout of 0 is a value like the others, and -1 is written as an unsigned 32-bit number,
// 4294967295.
const BuildCase kBuildCases[] = {
    {"ProviderFirst",
     R"(<dataSource connection="Provider=SQLOLEDB; Data Source=db1; User Id=sa; Password=pw" connectTimeout="30"/>)",
     "Data Source=db1; User Id=sa; Password=pw; Connect Timeout=30", "Data Source=db1; Connect Timeout=30"},
    {"ProviderLast", R"(<dataSource connection="Data Source=db1; Provider=SQLOLEDB" connectTimeout="15"/>)",
     "Data Source=db1; Connect Timeout=15", "Data Source=db1; Connect Timeout=15"},
    {"NoCredentials", R"(<dataSource connection="Data Source=db1" connectTimeout="0"/>)",
     "Data Source=db1; Connect Timeout=0", "Data Source=db1; Connect Timeout=0"},
    {"NegativeTimeoutUnsigned", R"(<dataSource connection="Data Source=db1" connectTimeout="-1"/>)",
     "Data Source=db1; Connect Timeout=4294967295", "Data Source=db1; Connect Timeout=4294967295"},
    {"NoTimeout", R"(<dataSource connection="Data Source=db1"/>)", "", ""},
    {"NoConnection", R"(<dataSource connectTimeout="15"/>)", "", ""},
    {"NoElement", "", "", ""},
};

class BuildConnection : public ::testing::TestWithParam<BuildCase>
{
protected:
    void SetUp() override { RegisterSuiteComponents(); }
};

TEST_P(BuildConnection, ComposesTheInstallationsString)
{
    const BuildCase& c = GetParam();
    // BuildConnectionString takes no argument and reads its settings from this installation, so
    // the object has to exist before the call.
    TestInstallation installation(TestInstallation::Document(c.children));
    const QOString built = BuildConnectionString();
    EXPECT_EQ(std::string(built.Data()), c.built);
    EXPECT_EQ(std::string(StripConnectionStringCredentials(built).Data()), c.stripped);
}

INSTANTIATE_TEST_SUITE_P(Cases, BuildConnection, ::testing::ValuesIn(kBuildCases),
                         [](const ::testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.name); });

TEST(BuildConnection, WithoutTheComponentIsEmpty)
{
    // No suite components registered in this process yet is not guaranteed, so the
    // installation without the element stands for the unreadable settings.
    TestInstallation installation(TestInstallation::Document(R"(<settings a="1"/>)"));
    // A plain TEST does not run the SetUp of the BuildConnection class, so the components are
    // registered here.
    RegisterSuiteComponents();
    EXPECT_TRUE(BuildConnectionString().IsEmpty());
    EXPECT_TRUE(InstallationConnectionString().IsEmpty());
}

// The default name and the force switch outlive a single test. Resetting them on both sides keeps
// each test independent of the order and leaves nothing behind for other suites.
class DefaultName : public ::testing::Test
{
protected:
    void SetUp() override { ResetDataSourceNamesForTesting(); }
    void TearDown() override { ResetDataSourceNamesForTesting(); }
};

TEST_F(DefaultName, IsTheComputerNameUnlessSetFirst)
{
    QOString expected = GetComputerNameText();
    expected += "_VANTORO";
    // The first read settles the name. From then on it counts as set, so the later call with
    // "Later" changes nothing.
    EXPECT_EQ(DefaultDataSourceName(), expected);
    SetDefaultDataSourceName("Later");
    EXPECT_EQ(DefaultDataSourceName(), expected);
}

TEST_F(DefaultName, TheFirstSetHolds)
{
    SetDefaultDataSourceName("Archive");
    SetDefaultDataSourceName("Other");
    EXPECT_STREQ(DefaultDataSourceName().Data(), "Archive");
}

TEST_F(DefaultName, NullGivesTheEmptyText)
{
    // Null counts as a set name: the result is the empty text, not the fallback to the computer
    // name.
    SetDefaultDataSourceName(nullptr);
    EXPECT_TRUE(DefaultDataSourceName().IsEmpty());
}

TEST_F(DefaultName, ForceSwitchIsOffUntilSet)
{
    // Unlike the name, the switch is not fixed by reading it: setting it after this read still
    // takes effect.
    EXPECT_FALSE(ForceDefaultDataSource());
    SetForceDefaultDataSource(true);
    EXPECT_TRUE(ForceDefaultDataSource());
}

struct QuoteCase
{
    const char* name;
    const char* text;
    const char* quoted; // null: refused
};

void PrintTo(const QuoteCase& c, std::ostream* os)
{
    *os << c.name;
}

// The value is wrapped in quotes without escaping anything, so it must already be escaped.
// Backslashes are paired from the left: in a\\"b the two form a pair and the quote stands bare, so
// the text is refused. With three at the end, the last one would escape the closing quote.
const QuoteCase kQuoteCases[] = {
    {"Plain", "Data Source=d", "\"Data Source=d\""},
    {"Empty", "", "\"\""},
    {"PairedQuote", R"(a\"b)", R"("a\"b")"},
    {"PairedBackslash", R"(a\\)", R"("a\\")"},
    {"BareQuote", R"(a"b)", nullptr},
    {"FinalBackslash", R"(a\)", nullptr},
    {"ThreeBackslashes", R"(a\\\)", nullptr},
    {"QuoteAfterPair", R"(a\\"b)", nullptr},
};

class QuoteValue : public ::testing::TestWithParam<QuoteCase>
{
};

TEST_P(QuoteValue, QuotesOnlyWhatReadsBack)
{
    const QuoteCase& c = GetParam();
    // A null expectation selects the branch where the call has to throw.
    if (c.quoted == nullptr) {
        try {
            QuoteValueText(QOString(c.text));
            FAIL() << "stored";
        } catch (const UnquotableDataSource& e) {
            // The whole message is compared, so it cannot carry any part of the refused text.
            EXPECT_STREQ(e.Text().Data(), "Data-source text cannot be stored in the tree");
        }
    } else {
        EXPECT_EQ(std::string(QuoteValueText(QOString(c.text)).Data()), c.quoted);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuoteValue, ::testing::ValuesIn(kQuoteCases),
                         [](const ::testing::TestParamInfo<QuoteCase>& info) { return std::string(info.param.name); });

// Both results matter: the composed text and whether it may be used. The text is filled in even
// where permitted is false, so a caller has to look at the flag first.
struct ComposeCase
{
    const char* name;
    const char* registerText;
    const char* text;
    bool permitted;
};

void PrintTo(const ComposeCase& c, std::ostream* os)
{
    *os << c.name;
}

// The first string is the installation's setting with its provider, the second the form built from
// it, without provider and with the timeout. The provider can be compared only against the first.
const char* const kInstallation = "Provider=SQLOLEDB; Data Source=db1; Initial Catalog=main; User Id=sa; Password=pw";
const char* const kBuilt = "Data Source=db1; Initial Catalog=main; User Id=sa; Password=pw; Connect Timeout=30";

// Credentials are added when the register's server equals the installation's, ignoring letter
// case, so DB1 matches db1. A different server, an additional Server item or no server at all gets
// none, and credentials in the register's own text are dropped. Permission is a separate decision:
// a provider, driver or DSN that the installation does not use is refused even if the server
// matches. The built string's timeout is not added to a text that lacks one.
const ComposeCase kComposeCases[] = {
    {"SameServerOtherCatalog", "Data Source=db1; Initial Catalog=arch; Connect Timeout=30",
     "Data Source=db1; Initial Catalog=arch; User Id=sa; Password=pw; Connect Timeout=30", true},
    {"SameServerOtherCase", "data source=DB1; Initial Catalog=arch",
     "data source=DB1; Initial Catalog=arch; User Id=sa; Password=pw", true},
    {"OtherServer", "Data Source=evil; Initial Catalog=main; Connect Timeout=30",
     "Data Source=evil; Initial Catalog=main; Connect Timeout=30", true},
    {"ServerItemAdded", "Data Source=db1; Server=evil", "Data Source=db1; Server=evil", true},
    {"NoServer", "Initial Catalog=main", "Initial Catalog=main", true},
    {"OwnCredentialsDropped", "Data Source=evil; User Id=x; Password=y; ", "Data Source=evil; ", true},
    {"SameProvider", "Provider=SQLOLEDB; Data Source=db1",
     "Provider=SQLOLEDB; Data Source=db1; User Id=sa; Password=pw", true},
    {"ForeignProvider", "Provider=Other; Data Source=db1", "Provider=Other; Data Source=db1; User Id=sa; Password=pw",
     false},
    {"ForeignDriver", "Data Source=db1; driver=/tmp/x.so", "Data Source=db1; driver=/tmp/x.so; User Id=sa; Password=pw",
     false},
    {"ForeignDsn", "DSN=other", "DSN=other", false},
};

class ComposeDataSource : public ::testing::TestWithParam<ComposeCase>
{
};

TEST_P(ComposeDataSource, AddsCredentialsOnlyForTheSameServer)
{
    const ComposeCase& c = GetParam();
    const DataSourceConnection result = ComposeDataSourceText(kInstallation, kBuilt, QOString(c.registerText));
    EXPECT_EQ(std::string(result.text.Data()), c.text);
    EXPECT_EQ(result.permitted, c.permitted);
}

INSTANTIATE_TEST_SUITE_P(Cases, ComposeDataSource, ::testing::ValuesIn(kComposeCases),
                         [](const ::testing::TestParamInfo<ComposeCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace
{

struct MaskCase
{
    const char* name;
    const char* text;
    const char* masked;
};

void PrintTo(const MaskCase& c, std::ostream* os)
{
    *os << c.name;
}

// Masking takes credential items out completely and puts no placeholder in their place. In the
// second case three neighbours without blanks vanish together, and what remains is "data source=d;
// Connect Timeout=5".
const MaskCase kMaskCases[] = {
    {"TrailingPassword", "Data Source=d; User Id=u; Password=p", "Data Source=d"},
    {"AnyCase", "data source=d;PASSWORD=p;pwd=q;UID=u; Connect Timeout=5", "data source=d; Connect Timeout=5"},
    {"IntegratedSecurity", "Integrated Security=SSPI; Data Source=d", "Data Source=d"},
    {"NoCredentials", "Data Source=d; Initial Catalog=c", "Data Source=d; Initial Catalog=c"},
    {"Empty", "", ""},
};

class MaskDataSource : public ::testing::TestWithParam<MaskCase>
{
};

// The result is for showing: position, spelling and letter case of a credential must make no
// difference.
TEST_P(MaskDataSource, ShowsNoCredentialWhereverItStands)
{
    EXPECT_EQ(std::string(MaskedDataSourceText(QOString(GetParam().text)).Data()), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(Cases, MaskDataSource, ::testing::ValuesIn(kMaskCases),
                         [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

} // namespace
