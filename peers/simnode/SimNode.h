// A simulated device node: its object tree loaded from a tree file, its programs
// answered from that tree, its registers and logs moving on as time passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LogAnswers.h"
#include "PingPasswords.h"
#include "TreeAnswers.h"
#include "messaging/nmm_base.h"

class ObjList;

namespace simnode
{

struct Options
{
    std::string treeFile;
    // The first device; nodeNames holds every device of the process, this one first.
    std::string nodeName;
    std::vector<std::string> nodeNames;
    uint32_t intervalMs = 1000;
    // 0: none.
    uint32_t badProgramHandle = 0;
    uint32_t timeoutHandle = 0;
    // Empty: none; the logs begin at the tree file's positions at every start.
    std::string stateFile;
    // How long a broken connection is tried again before the device ends.
    uint32_t reconnectMs = 30000;
};

// Parses "--tree <file> --node <name>... [--count <n>] [--interval <ms>] [--bad-program
// <handle>] [--timeout <handle>] [--state <file>] [--reconnect <ms>]"; false on bad use.
// Each --node adds a device; --count n with one --node name makes the devices that name
// followed by 1..n. Several devices keep their states in the state file's name followed
// by "." and the device's name.
bool ParseOptions(int argc, char** argv, Options& options);

// The state file holds the logs where they stand: one line per log, "log <handle>
// <position> <depth>" or "events <handle> <position> <depth> <alarm rollover>". It is
// read at start when it exists and written whenever the logs moved on, so a device
// started again continues its logs instead of beginning them anew.
class Device
{
public:
    // The tree file's failures (BadDataFile, NotQuotable, an unreadable file) and an
    // unreadable state file pass out.
    explicit Device(const Options& options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The reply to a request of another node, or false when it needs none. Moves the
    // tree on to the given time first.
    bool Answer(const VSIN_Message& request, uint32_t ownAddress, VSIN_Message& reply,
                std::chrono::steady_clock::time_point now);
    // One interval's change: numeric register values go up by one, logs gain a record
    // (a full stop-when-full log none).
    void Step();
    // A command of the device's input: "counter <manager handle> <value>" sets that
    // manager's aggregate setup counter. False for anything else.
    bool Apply(const std::string& command);
    ObjList& Tree() { return *tree_; }
    // Into the options' state file (replaced whole); true without one.
    bool SaveState();
    // The passwords its security ping is checked against (none: every ping is taken).
    void SetPingPasswords(PingPasswords passwords) { passwords_ = std::move(passwords); }

private:
    void LoadState();

    Options options_;
    std::unique_ptr<ObjList> tree_;
    TreeAnswers answers_;
    LogAnswers logs_;
    PingPasswords passwords_;
    std::chrono::steady_clock::time_point start_;
    uint64_t steps_ = 0;
};

// Connects as each device, each on a connection and a thread of its own, and answers
// until every connection ended and could not be made again within the options'
// reconnect time; the exit status, the worst of the devices'. Started runs once the
// devices are made, with them, the first device first; ending runs when they ended
// (or a failure passes out), before they are freed: whatever started handed them to
// lets go of them there.
int Run(const Options& options, const std::function<void(const std::vector<Device*>&)>& started = {},
        const std::function<void()>& ending = {});

} // namespace simnode
