/*
 * Tests that debug texts reach the installed sink whole and in order, an empty one included, while
 * a null is dropped.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::vector<std::string> seen;

void Collect(const char* text)
{
    seen.emplace_back(text);
}

TEST(DebugOutput, TextsGoWholeToTheInstalledSinkAndNullIsIgnored)
{
    seen.clear();
    Win32Platform::DebugOutputSink previous = Win32Platform::InstallDebugOutputSink(&Collect);
    OutputDebugStringA("one\n");
    OutputDebugStringA(nullptr);
    OutputDebugStringA("");
    OutputDebugStringA("two");
    // Installing returns the sink it replaces, so this restores the former one and shows that
    // Collect was in place.
    EXPECT_EQ(Win32Platform::InstallDebugOutputSink(previous), &Collect);
    EXPECT_EQ(seen, (std::vector<std::string>{"one\n", "", "two"}));
}

} // namespace
