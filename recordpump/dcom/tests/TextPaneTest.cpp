/*
 * Checks how text written to an ostream reaches a ScrollingTextPane. The stream's
 * WindowedStreambuf splits it into lines and posts them, and the pane takes them in only when its
 * thread dispatches messages, so each test calls Pump before it looks. The tests cover splitting,
 * partial lines, the line limit, scrolling and concurrent writers.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "recordpump/dcom/ScrollingTextPane.h"

namespace
{

// Hands the lines posted so far to the pane (its thread is the test's).
void Pump()
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&message);
    }
}

std::vector<std::string> Lines(const ScrollingTextPane& pane)
{
    std::vector<std::string> lines;
    for (int i = 0; i < pane.count(); ++i) {
        lines.push_back(pane.item(i));
    }
    return lines;
}

class TextPane : public ::testing::Test
{
protected:
    TextPane()
    {
        // Collects the terminal's copy of the text in a string, so a test can check it apart from
        // the pane's lines.
        pane_.setTerminal([this](std::string_view text) { terminal_ += text; }, false);
    }

    std::string terminal_; // outlives the pane, which ends its last line there
    ScrollingTextPane pane_;
    WindowedStreambuf buffer_{pane_};
    std::ostream out_{&buffer_};
};

TEST_F(TextPane, ALineLongerThan160CharactersIsShownAsSeveral)
{
    out_ << std::string(170, 'x') << "\nshort\n";
    Pump();
    EXPECT_EQ(Lines(pane_), (std::vector<std::string>{std::string(160, 'x'), std::string(10, 'x'), "short"}));
}

TEST_F(TextPane, AFlushedPartialLineIsShownThenReplaced)
{
    out_ << "\nInitializing" << std::flush;
    Pump();
    EXPECT_EQ(Lines(pane_), (std::vector<std::string>{"", "Initializing"}));
    // Nothing was written since the last flush, so this must not add a line or repeat the text.
    out_ << std::flush;
    out_ << " client subsystem" << std::flush;
    Pump();
    EXPECT_EQ(Lines(pane_), (std::vector<std::string>{"", "Initializing client subsystem"}));
    out_ << "\nnext";
    Pump();
    EXPECT_EQ(Lines(pane_), (std::vector<std::string>{"", "Initializing client subsystem"}))
        << "the finished line replaces the partial one; the next is not shown before its end or a flush";
    EXPECT_EQ(terminal_, "\nInitializing client subsystem") << "each line reaches the terminal once";
}

TEST_F(TextPane, KeepsTheNewest1000Lines)
{
    for (int i = 0; i < 1005; ++i) {
        out_ << "line " << i << "\n";
    }
    Pump();
    ASSERT_EQ(pane_.count(), 1000);
    EXPECT_EQ(pane_.item(0), "line 5");
    EXPECT_EQ(pane_.item(999), "line 1004");
}

TEST_F(TextPane, FollowsNewLinesUnlessTheReaderScrolledUp)
{
    pane_.setVisibleLines(10);
    for (int i = 0; i < 30; ++i) {
        out_ << "line " << i << "\n";
    }
    Pump();
    EXPECT_EQ(pane_.topIndex(), 20) << "the newest line at the bottom";
    pane_.setTopIndex(17);
    out_ << "line 30\n";
    Pump();
    EXPECT_EQ(pane_.topIndex(), 21) << "four lines up still follows";
    pane_.setTopIndex(17);
    out_ << "line 31\n";
    Pump();
    EXPECT_EQ(pane_.topIndex(), 17) << "five lines up stays";
}

TEST_F(TextPane, LinesFromManyThreadsArriveWhole)
{
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                // The line is built first and inserted with one call, so it reaches the buffer as
                // one piece.
                out_ << ("writer " + std::to_string(t) + " line " + std::to_string(i) + "\n");
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    Pump();
    ASSERT_EQ(pane_.count(), 200);
    std::vector<int> next(4, 0);
    for (const std::string& line : Lines(pane_)) {
        // "writer " has seven characters, so index 7 is the writer's digit. Lines of different
        // writers may mix, but each writer's own numbers must count up without a gap.
        const int t = line[7] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, 4);
        EXPECT_EQ(line, "writer " + std::to_string(t) + " line " + std::to_string(next[t]++));
    }
}

} // namespace
