/*
 * Works out the tree watch's node name from the environment on each call, and keeps its trace
 * option in a shared pointer that one mutex guards for making and handing out.
 */
#include "Arbwatch.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ClientDiagnostics.h"
#include "nodes/kyrpgm.h"
#include "qodl/QODiagnostic.h"

namespace
{

std::mutex g_lock;
std::shared_ptr<BooleanDiagnosticOption> g_option;

} // namespace

QOString ArbwatchNodeName()
{
    const char* text = std::getenv("QEL_NO_ARBWATCH");
    long value = 0;
    if (text != nullptr) {
        const char* end = text + std::strlen(text);
        const auto [at, ec] = std::from_chars(text, end, value);
        // Text left over counts as a failure too: "1" gives an empty name, but "1x" is taken as 0
        // and gives ARBWATCH.
        if (ec != std::errc() || at != end) {
            value = 0;
        }
    }
    return value != 0 ? QOString() : QOString("ARBWATCH");
}

void EnsureArbwatchOption()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_option) {
        return;
    }
    auto option = std::make_shared<BooleanDiagnosticOption>("arbwatch interactions");
    QODiagnosticExt& group = GetClientSubsystemDiagnostics();
    group.AddOption("watch_arbwatch", option);
    if (group.IsEnabled()) {
        option->SetValue(1);
    }
    ClientProgramPriority = 3;
    // Stored last, so a call that throws before the group exists can be repeated.
    g_option = option;
}

std::shared_ptr<BooleanDiagnosticOption> ArbwatchOption()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_option;
}
