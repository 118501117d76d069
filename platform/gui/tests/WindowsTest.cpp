/*
 * Checks the posted close and command path of a frame, and the terminal output and index rules of
 * a list box. The frame test queues everything from a helper thread and then runs zMessageLoop on
 * the thread that made the frame, while RecordingFrame notes which handlers ran. The list box
 * tests put a lambda in place of standard output, so the exact characters can be compared.
 */
#include <zwindow.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

class RecordingFrame : public zFrameWindow
{
public:
    RecordingFrame() : zFrameWindow(nullptr, new zSizer, 0, "Record Pump") {}
    std::vector<std::string> calls;

protected:
    // Refusing the unforced close keeps the loop alive, so the test can see that later messages
    // still arrive.
    bool Close(bool forced) override
    {
        calls.push_back(forced ? "close forced" : "close asked");
        return forced;
    }
    void Command(int command) override { calls.push_back("command " + std::to_string(command)); }
};

TEST(FrameWindow, ClosesAndCommandsPostedFromAnyThreadRunOnTheLoopsThread)
{
    RecordingFrame frame;
    frame.setTitle("site1");
    frame.addMenuItem(501, "&Diagnostics");
    frame.checkMenuItem(501, true);
    frame.show();
    std::thread poster([&] {
        EXPECT_TRUE(frame.postClose(false));
        EXPECT_TRUE(frame.postCommand(502));
        EXPECT_TRUE(frame.postClose(true));
        EXPECT_TRUE(frame.postCommand(500));
    });
    // Joining first puts all four messages in the queue in a fixed order before the loop takes
    // any.
    poster.join();
    EXPECT_EQ(zMessageLoop(), 0);
    EXPECT_EQ(frame.calls, (std::vector<std::string>{"close asked", "command 502", "close forced"}))
        << "what comes after the close that ended the loop is dropped";
    EXPECT_TRUE(frame.closed());
    EXPECT_FALSE(frame.shown());
    EXPECT_EQ(frame.title(), "site1");
    EXPECT_TRUE(frame.menuItemChecked(501));
    EXPECT_FALSE(frame.menuItemChecked(500));
}

struct TerminalCase
{
    const char* name;
    bool isTerminal;
    std::vector<std::string> steps; // a line to add, or "-" to delete the last one
    const char* written;
};

void PrintTo(const TerminalCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListBoxTerminal : public ::testing::TestWithParam<TerminalCase>
{
};

TEST_P(ListBoxTerminal, WritesEachLineOnceAndReplacesThePartialOne)
{
    // Declared outside the box's scope because the box's destructor still writes the closing
    // newline to it.
    std::string written;
    {
        zListBox box;
        box.setTerminal([&](std::string_view text) { written += text; }, GetParam().isTerminal);
        for (const std::string& step : GetParam().steps) {
            if (step == "-") {
                box.deleteItem(box.count() - 1);
            } else {
                box.add(step);
            }
        }
    }
    EXPECT_EQ(written, GetParam().written);
}

// PartialCompleted is written as Initial, then izing, then a newline with next, then the newline
// from the destructor; the two replaced cases differ only in whether the old text is overwritten
// or ended.
INSTANTIATE_TEST_SUITE_P(
    Steps, ListBoxTerminal,
    ::testing::Values(TerminalCase{"Lines", false, {"Started", "Initializing"}, "Started\nInitializing\n"},
                      TerminalCase{
                          "PartialCompleted", false, {"Initial", "-", "Initializing", "next"}, "Initializing\nnext\n"},
                      TerminalCase{"PartialReplacedOffTerminal", false, {"abc", "-", "xyz"}, "abc\nxyz\n"},
                      TerminalCase{"PartialReplacedOnTerminal", true, {"abc", "-", "xyz"}, "abc\r\x1b[Kxyz\n"},
                      TerminalCase{"Nothing", false, {}, ""}),
    [](const ::testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.name); });

TEST(ListBox, KeepsItsLinesAndTopIndexInRange)
{
    zListBox box;
    box.setTerminal([](std::string_view) {}, false);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(box.add("line " + std::to_string(i)), i);
    }
    box.setTopIndex(3);
    box.deleteItem(0);
    EXPECT_EQ(box.topIndex(), 2) << "the view stays on the same line";
    EXPECT_EQ(box.item(0), "line 1");
    // Four lines are left, so 99 is clamped to index 3.
    box.setTopIndex(99);
    EXPECT_EQ(box.topIndex(), 3);
    box.clear();
    EXPECT_EQ(box.count(), 0);
    EXPECT_EQ(box.topIndex(), 0);
}

} // namespace
