/*
 * Checks the message box answers and the life of the application loop: how a quit or a stop signal
 * ends it and what remains afterwards. Two of the loop tests run go on the test's thread while a
 * helper thread waits for running and only then posts the quit or signals the process. Other cases
 * stop the loop before go is called, which must then return without waiting.
 */
#include <winuser.h>
#include <zapp.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "testing/StderrCapture.h"
#include "testing/Wait.h"

namespace
{

struct BoxCase
{
    const char* name;
    UINT type;
    int answer;
};

class MessageBoxDefault : public ::testing::TestWithParam<BoxCase>
{
};

TEST_P(MessageBoxDefault, AnswersTheDefaultButton)
{
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", GetParam().type), GetParam().answer);
}

// Icon and modality bits must not change the answer, while the default-button bits must: MB_YESNO
// with MB_DEFBUTTON2 is 0x104, index 1, so IDNO.
INSTANTIATE_TEST_SUITE_P(Types, MessageBoxDefault,
                         ::testing::Values(BoxCase{"Ok", MB_OK | MB_SYSTEMMODAL, IDOK},
                                           BoxCase{"OkCancel", MB_OKCANCEL, IDOK},
                                           BoxCase{"OkCancelSecond", MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
                                           BoxCase{"YesNo", MB_YESNO | MB_ICONWARNING, IDYES},
                                           BoxCase{"YesNoSecond", MB_YESNO | MB_DEFBUTTON2, IDNO},
                                           BoxCase{"YesNoCancelThird", MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
                                           BoxCase{"AbortRetryIgnore", MB_ABORTRETRYIGNORE, IDABORT},
                                           BoxCase{"RetryCancel", MB_RETRYCANCEL, IDRETRY}),
                         [](const ::testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

TEST(MessageBox, WritesCaptionAndTextToStandardError)
{
    testing::StderrCapture capture;
    MessageBoxA(nullptr, "\nUsage:\n\nprog -x \n", "Fatal Error:", MB_SYSTEMMODAL);
    // The text already ends in a newline and the box adds its own, hence two at the end.
    EXPECT_EQ(capture.Text(), "Fatal Error:\n\nUsage:\n\nprog -x \n\n");
}

TEST(AppLoop, APostedQuitEndsTheLoopWithItsCodeAndTheFirstCodeWins)
{
    zApp app;
    EXPECT_EQ(zApp::current(), &app);
    zAppFrame frame(nullptr, new zSizer, 0, "NODE1");
    EXPECT_EQ(frame.caption(), "NODE1");
    std::thread poster([&] {
        ASSERT_TRUE(testing::WaitUntil([&] { return app.running(); }));
        // The second code must lose: go answers 3, not 7.
        app.quit(3);
        app.quit(7);
    });
    EXPECT_EQ(app.go(), 3);
    poster.join();
    EXPECT_FALSE(app.running());
    // A quit posted before the loop runs ends it at once.
    zApp later;
    EXPECT_EQ(zApp::current(), &app) << "the first application stays the process's";
    later.quit(5);
    EXPECT_EQ(later.go(), 5);
}

class AppStopSignal : public ::testing::TestWithParam<int>
{
};

TEST_P(AppStopSignal, EndsTheLoopWithZeroAndGivesTheHandlerBack)
{
    const int signal = GetParam();
    struct sigaction before
    {
    };
    ASSERT_EQ(sigaction(signal, nullptr, &before), 0);
    {
        // The inner scope destroys the application before the handler is read again, since its
        // destructor is what restores it.
        zApp app;
        std::thread stopper([&] {
            ASSERT_TRUE(testing::WaitUntil([&] { return app.running(); }));
            kill(getpid(), signal);
        });
        EXPECT_EQ(app.go(), 0);
        stopper.join();
    }
    struct sigaction after
    {
    };
    ASSERT_EQ(sigaction(signal, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_P(AppStopSignal, ThatCameBeforeTheLoopRanEndsItAtOnce)
{
    zApp app;
    // The signal lands in the handler installed by the constructor, which sets the flag that go
    // tests before its first wait.
    ASSERT_EQ(kill(getpid(), GetParam()), 0);
    EXPECT_EQ(app.go(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, AppStopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

} // namespace
