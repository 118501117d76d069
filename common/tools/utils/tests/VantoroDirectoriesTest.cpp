/*
 * Checks how VantoroDirectories gets directory names from a COM component, keeps them and reports
 * failures. The fixture revokes the suite's own components, and a test can then register
 * FakeDirectories in their place. The class factory creates that component, so test and fake share
 * a FakeState through g_fake: the test sets answers and failures there, and the fake counts
 * creations and calls. These counts show whether a name came from the component or from the cache.
 */
#include "tools/utils/VantoroDirectories.h"

#include <suite.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QOStringText.h"
#include "testing/TestInstallation.h"

namespace
{

// A directory component whose answers and failures the test sets.
struct FakeState
{
    std::atomic<int> created{0};
    std::atomic<int> asked{0};
    std::string program = "/p";
    std::string trees = "/t";
    std::string debug = "/d";
    std::string root = "/data";
    std::vector<long> kinds;
    HRESULT failure = S_OK;
    const char* failureText = nullptr;
};

// Must point to a live FakeState before a FakeDirectories is created, since the constructor
// already counts through it.
FakeState* g_fake = nullptr;

class FakeDirectories : public ComPlatform::Object<IDirectories>
{
public:
    FakeDirectories() { ++g_fake->created; }

    // This method takes no kind, so -99 is recorded in its place and cannot be mistaken for the 0
    // and -1 expected from the other getters.
    _bstr_t GetProgramDirectory() override { return Answer(g_fake->program, -99); }
    _bstr_t GetTreesDirectory(long kind) override { return Answer(g_fake->trees, kind); }
    _bstr_t GetDebugDirectory(long kind) override { return Answer(g_fake->debug, kind); }
    _bstr_t GetServerRootDirectory(long kind) override { return Answer(g_fake->root, kind); }
    _bstr_t GetTranslatorDirectory(VARIANT_BOOL) override { return ""; }

private:
    _bstr_t Answer(const std::string& text, long kind)
    {
        // Counted before the failure check, so calls that throw count too.
        ++g_fake->asked;
        g_fake->kinds.push_back(kind);
        if (g_fake->failure != S_OK) {
            throw _com_error(g_fake->failure, g_fake->failureText);
        }
        return text.c_str();
    }
};

// Answers IUnknown only.
class NotADirectoryComponent : public ComPlatform::Object<IDispatch>
{
};

class VantoroDirectoriesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // From here on CLSID_Directories has no suite component behind it until a test registers
        // something.
        RevokeSuiteComponents();
        g_fake = &fake_;
    }
    void TearDown() override
    {
        // The fake has to be revoked before g_fake is cleared, or a component created in between
        // would follow a null pointer. With cookie_ 0, in tests that never called Register, this
        // does nothing.
        Unregister();
        g_fake = nullptr;
        RegisterSuiteComponents();
    }

    void Register()
    {
        cookie_ = ComPlatform::RegisterClass(CLSID_Directories, "", ComPlatform::FactoryOf<FakeDirectories>());
    }
    void Unregister()
    {
        if (cookie_ != 0) {
            ComPlatform::RevokeClass(cookie_);
            cookie_ = 0;
        }
    }

    FakeState fake_;
    DWORD cookie_ = 0;
};

TEST_F(VantoroDirectoriesTest, EachKindIsAskedOnceWithItsArgumentThenKept)
{
    Register();
    VantoroDirectories dirs;
    struct Case
    {
        QOString (VantoroDirectories::*get)();
        const char* expected;
        long kind;
    };
    // Each getter creates its own component on the first call, so the count rises by one per row;
    // the kind shows which argument the getter passes.
    const Case cases[] = {
        {&VantoroDirectories::GetDirectoryA, "/p", -99},
        {&VantoroDirectories::GetDirectoryB, "/t", 0},
        {&VantoroDirectories::GetDirectoryC, "/d", -1},
        {&VantoroDirectories::GetDirectoryD, "/data", -1},
    };
    int created = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(Str((dirs.*c.get)()), c.expected);
        ++created;
        EXPECT_EQ(fake_.created.load(), created) << c.expected;
        ASSERT_FALSE(fake_.kinds.empty());
        EXPECT_EQ(fake_.kinds.back(), c.kind) << c.expected;
        // The second call comes from the cache.
        EXPECT_EQ(Str((dirs.*c.get)()), c.expected);
        EXPECT_EQ(fake_.created.load(), created) << c.expected;
    }
    EXPECT_EQ(fake_.asked.load(), 4);
}

TEST_F(VantoroDirectoriesTest, TheServerDirectoryIsTheRootWithRecordpump)
{
    Register();
    VantoroDirectories dirs;
    EXPECT_EQ(Str(dirs.GetServerDirectory()), "/data/recordpump");
    EXPECT_EQ(Str(dirs.GetServerDirectory()), "/data/recordpump");
    EXPECT_EQ(fake_.created.load(), 1);
}

TEST_F(VantoroDirectoriesTest, AnEmptyAnswerIsAskedAgain)
{
    Register();
    VantoroDirectories dirs;
    fake_.trees = "";
    EXPECT_EQ(Str(dirs.GetDirectoryB()), "");
    EXPECT_EQ(Str(dirs.GetDirectoryB()), "");
    // An empty name is not kept as an answer, so both calls create a component; a non-empty one
    // ends the asking.
    EXPECT_EQ(fake_.created.load(), 2);
    fake_.trees = "/later";
    EXPECT_EQ(Str(dirs.GetDirectoryB()), "/later");
    EXPECT_EQ(Str(dirs.GetDirectoryB()), "/later");
    EXPECT_EQ(fake_.created.load(), 3);
}

TEST_F(VantoroDirectoriesTest, AMissingComponentRaisesAndALaterCallTriesAgain)
{
    VantoroDirectories dirs;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            dirs.GetDirectoryA();
            ADD_FAILURE() << "no exception";
        } catch (const VantoroDirectories::MissingConfigInfo& e) {
            EXPECT_EQ(Str(e.Text()), "Missing Configuration Information: Class not registered");
        }
    }
    // The same object recovers: a failed call leaves nothing behind that blocks a later one.
    Register();
    EXPECT_EQ(Str(dirs.GetDirectoryA()), "/p");
}

TEST_F(VantoroDirectoriesTest, ComErrorsBecomeMissingConfigInfoAndLeaveTheLock)
{
    struct Case
    {
        const char* name;
        HRESULT failure;
        const char* description;
        bool withInterface;
        const char* expected;
    };
    // The text after the prefix is the component's own description when it gives one, otherwise
    // the system message for the error code. A component without IDirectories ends as Invalid
    // pointer.
    const Case cases[] = {
        {"described", E_FAIL, "installation.xml: bad at line 2", true,
         "Missing Configuration Information: installation.xml: bad at line 2"},
        {"undescribed", CO_E_CLASSSTRING, nullptr, true, "Missing Configuration Information: Invalid class string"},
        {"no interface", S_OK, nullptr, false, "Missing Configuration Information: Invalid pointer"},
    };
    for (const Case& c : cases) {
        fake_.failure = c.failure;
        fake_.failureText = c.description;
        const ComPlatform::ClassFactory factory = c.withInterface ? ComPlatform::FactoryOf<FakeDirectories>()
                                                                  : ComPlatform::FactoryOf<NotADirectoryComponent>();
        const DWORD cookie = ComPlatform::RegisterClass(CLSID_Directories, "", factory);
        VantoroDirectories dirs;
        const std::string expected = c.expected;
        try {
            dirs.GetDirectoryC();
            ADD_FAILURE() << c.name;
        } catch (const VantoroDirectories::MissingConfigInfo& e) {
            EXPECT_EQ(Str(e.Text()), expected) << c.name;
        }
        // Another thread gets in: the lock was left.
        auto other = std::async(std::launch::async, [&dirs] {
            // The cause of the failure still stands, so this call throws again and the exception
            // is dropped; what counts is that it returns. It needs another thread because a lock
            // that lets its owner in again would hide a missed release.
            try {
                dirs.GetDirectoryC();
            } catch (const VantoroDirectories::MissingConfigInfo&) {
            }
            return true;
        });
        EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
        ComPlatform::RevokeClass(cookie);
    }
}

TEST_F(VantoroDirectoriesTest, ThreadsAskingAtOnceGetOneAnswer)
{
    Register();
    VantoroDirectories dirs;
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 8; ++i) {
        answers.push_back(std::async(std::launch::async, [&dirs] { return Str(dirs.GetDirectoryD()); }));
    }
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(answer.get(), "/data");
    }
    // One creation for eight threads means that the others got the kept answer instead of asking
    // for themselves.
    EXPECT_EQ(fake_.created.load(), 1);
}

TEST_F(VantoroDirectoriesTest, TheSuiteComponentAnswersFromTheInstallation)
{
    RegisterSuiteComponents();
    // serverRoot is absolute and used as it stands, trees is relative and resolved under the
    // installation's directory, and the program directory, which has no attribute here, comes out
    // as bin.
    testing::TestInstallation installation(
        testing::TestInstallation::Document("<directories serverRoot=\"/srv/qel\" trees=\"trees\"/>"));
    VantoroDirectories dirs;
    EXPECT_EQ(Str(dirs.GetServerDirectory()), "/srv/qel/recordpump");
    EXPECT_EQ(Str(dirs.GetDirectoryB()), installation.Directory() + "/trees");
    EXPECT_EQ(Str(dirs.GetDirectoryA()), installation.Directory() + "/bin");
    // The process's own object is one and the same.
    EXPECT_EQ(&VantoroDirectories::Instance(), &VantoroDirectories::Instance());
}

} // namespace
