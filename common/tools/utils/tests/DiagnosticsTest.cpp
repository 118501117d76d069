/*
 * Tests the two streams of a Diagnostics object, its level and the process-wide CommonDiagnostics.
 * A stream is expected to remain the same object while its destination changes: redirected text
 * reaches the other stream, discarded text vanishes with the stream still good, and a destination
 * without a buffer makes it bad. One parameterised test takes both streams through that sequence
 * by member pointers. The others check that the streams are independent and that threads share one
 * instance.
 */
#include "tools/utils/Diagnostics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace
{

// Member pointers let one test body serve both streams; name labels the test instance.
struct StreamOps
{
    const char* name;
    std::ostream& (Diagnostics::*redirect)(std::ostream&) const;
    std::ostream& (Diagnostics::*discard)() const;
};

const StreamOps kStreams[] = {
    {"first", &Diagnostics::RedirectFirst, &Diagnostics::DiscardFirst},
    {"second", &Diagnostics::RedirectSecond, &Diagnostics::DiscardSecond},
};

class DiagnosticsStreamTest : public ::testing::TestWithParam<StreamOps>
{
};

TEST_P(DiagnosticsStreamTest, FreshDropsThenRedirectsThenDiscardsThenBufferless)
{
    const StreamOps& ops = GetParam();
    Diagnostics diagnostics;
    EXPECT_EQ(diagnostics.Level(), 0u);

    // A fresh stream is bad (no buffer) and the redirect's first pointing shows it.
    std::ostringstream captured;
    // An ostream built on a null buffer has badbit set from the start, as the standard requires.
    std::ostream none(nullptr);
    std::ostream& stream = (diagnostics.*ops.redirect)(none);
    EXPECT_TRUE(stream.bad());
    stream << "dropped";

    std::ostream& same = (diagnostics.*ops.redirect)(captured);
    EXPECT_EQ(&same, &stream);
    // The stream was bad a moment ago, so redirecting must also clear its state; otherwise the
    // text below would be dropped.
    EXPECT_TRUE(same.good());
    same << "abc " << 12;
    same.flush();
    EXPECT_EQ(captured.str(), "abc 12");

    std::ostream& discarded = (diagnostics.*ops.discard)();
    EXPECT_EQ(&discarded, &stream);
    // Discarding differs from having no buffer: writers see no error, yet nothing arrives in
    // captured.
    EXPECT_TRUE(discarded.good());
    discarded << "gone" << std::flush;
    EXPECT_TRUE(discarded.good());
    EXPECT_EQ(captured.str(), "abc 12");

    // Back into the captured stream, then to a stream without a buffer.
    (diagnostics.*ops.redirect)(captured) << "!" << std::flush;
    EXPECT_EQ(captured.str(), "abc 12!");
    // Pointing a working stream at one without a buffer makes it bad again, and captured keeps
    // what it had.
    EXPECT_TRUE((diagnostics.*ops.redirect)(none).bad());
    stream << "lost" << std::flush;
    EXPECT_EQ(captured.str(), "abc 12!");
}

void PrintTo(const StreamOps& c, std::ostream* os)
{
    *os << c.name;
}

// The name becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Streams, DiagnosticsStreamTest, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamOps>& info) { return std::string(info.param.name); });

TEST(DiagnosticsTest, FreshFirstStreamIsBadAndDropsText)
{
    Diagnostics diagnostics;
    std::ostream& first = diagnostics.Write();
    EXPECT_TRUE(first.bad());
    EXPECT_EQ(first.rdbuf(), nullptr);
    first << "nothing";
    EXPECT_TRUE(first.bad());
}

TEST(DiagnosticsTest, WriteIsTheFirstStreamAndTheSecondIsSeparate)
{
    Diagnostics diagnostics;
    std::ostringstream one;
    std::ostringstream two;
    diagnostics.RedirectFirst(one);
    diagnostics.RedirectSecond(two);
    diagnostics.Write() << "to first" << std::flush;
    EXPECT_EQ(one.str(), "to first");
    EXPECT_EQ(two.str(), "");
    // Discarding the second stream must leave the first one connected, so the "+" still arrives.
    diagnostics.DiscardSecond();
    diagnostics.Write() << "+" << std::flush;
    EXPECT_EQ(one.str(), "to first+");
}

TEST(DiagnosticsTest, LevelStoresTheWord)
{
    Diagnostics diagnostics;
    // The largest 32-bit value comes back as it went in, so the level is neither clamped nor
    // masked.
    for (uint32_t level : {4u, 0xFFFFFFFFu, 1u, 0u}) {
        diagnostics.SetLevel(level);
        EXPECT_EQ(diagnostics.Level(), level);
    }
}

TEST(CommonDiagnosticsTest, OneInstanceForEveryThreadAndItsStaticForms)
{
    // The vector has its full size before the threads start, so each thread writes a slot of its
    // own and no lock is needed.
    std::vector<CommonDiagnostics*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &CommonDiagnostics::Instance(); });
    }
    // Joining first makes the pointers written by the threads visible to the comparison below.
    for (auto& t : threads) {
        t.join();
    }
    for (CommonDiagnostics* p : seen) {
        EXPECT_EQ(p, &CommonDiagnostics::Instance());
    }

    CommonDiagnostics& common = CommonDiagnostics::Instance();
    common.SetLevel(4);
    EXPECT_EQ(CommonDiagnostics::Level(), 4u);
    // The instance outlives this test, so the level goes back to 0.
    common.SetLevel(0);
    EXPECT_EQ(CommonDiagnostics::Level(), 0u);

    std::ostringstream captured;
    common.RedirectFirst(captured) << "x" << std::flush;
    // The static form has to act on the same stream that Write returns for the instance.
    std::ostream& first = CommonDiagnostics::DiscardFirst();
    EXPECT_EQ(&first, &common.Write());
    EXPECT_TRUE(first.good());
    first << "dropped" << std::flush;
    EXPECT_EQ(captured.str(), "x");

    // Leave the process-wide object as it started: no buffer.
    std::ostream none(nullptr);
    EXPECT_TRUE(common.RedirectFirst(none).bad());
}

} // namespace
