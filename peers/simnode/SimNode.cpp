/*
 * Runs simulated devices that answer another node's programs from an object tree loaded from a
 * file. Run turns the parsed options into one Device per name and gives each to Serve, which looks
 * up its address, connects and then loops over receive, Device::Answer and send. No timer moves a
 * tree: Answer first makes up the steps that fell due since the device was made, saves the logs,
 * and then answers. The answer hooks are shared by the process, so each answer installs its own
 * device's hooks under g_answering, while the lock in answers_ guards the tree against commands
 * from another thread.
 */
#include "SimNode.h"

#include <com.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "messaging/nmm_included.h"
#include "messaging/nmm_mesg.h"
#include "network/MessagePasser.h"
#include "network/NOM.h"
#include "network/NetUser.h"
#include "nodes/mssngr.h"

namespace simnode
{

namespace
{

// Threads and connections stay within what one machine serves.
constexpr uint32_t kMaxDevices = 4096;

// The devices of a process answer through one set of answer hooks, so one at a time.
std::mutex g_answering;

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. On false the value
// is left as it was.
bool Number(const char* text, uint32_t& value)
{
    char* end = nullptr;
    const unsigned long number = std::strtoul(text, &end, 0);
    // The empty text needs its own test: strtoul stops at its terminator, just as it does after a
    // number read to the end.
    if (*text == '\0' || *end != '\0' || number > 0xFFFFFFFFul) {
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

// Throws when the file does not open; what LoadObjectTree throws passes through, and either one
// ends the making of the Device.
std::unique_ptr<ObjList> Load(const std::string& file)
{
    std::ifstream in(file);
    if (!in) {
        throw QOXmsg(QOString(("simnode: cannot open " + file).c_str()));
    }
    return LoadObjectTree(in);
}

// A whole or decimal number text, one up; other texts stay.
void CountUp(RegisterObj& reg)
{
    if (!reg.valueText) {
        return;
    }
    const char* text = reg.valueText->Data();
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Both ends are checked: "circular" has no number at its start and "12 V" has text after one,
    // so both stay as they are.
    if (end == text || *end != '\0') {
        return;
    }
    char next[64];
    // 17 digits carry a double exactly, so repeated steps do not drift through the text: "7"
    // becomes "8", while "0.1" becomes "1.1000000000000001".
    std::snprintf(next, sizeof next, "%.17g", value + 1.0);
    reg.SetValueText(new QOString(next));
}

} // namespace

// Fills the options as it reads, so after false they may be half set and are not to be used.
bool ParseOptions(int argc, char** argv, Options& options)
{
    uint32_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Each option takes a value, so a word standing last is bad use whatever its name.
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        if (option == "--tree") {
            options.treeFile = value;
        } else if (option == "--node") {
            options.nodeNames.push_back(value);
        } else if (option == "--count") {
            // Zero is refused here, which lets a count of 0 below mean that the option was not
            // given.
            if (!Number(value, count) || count == 0 || count > kMaxDevices) {
                return false;
            }
        } else if (option == "--interval") {
            // Device::Answer divides by the interval, so zero must not get through.
            if (!Number(value, options.intervalMs) || options.intervalMs == 0) {
                return false;
            }
        } else if (option == "--bad-program") {
            if (!Number(value, options.badProgramHandle)) {
                return false;
            }
        } else if (option == "--timeout") {
            if (!Number(value, options.timeoutHandle)) {
                return false;
            }
        } else if (option == "--state") {
            options.stateFile = value;
        } else if (option == "--reconnect") {
            // Zero is allowed: Reconnect then makes no try and the device ends at the first break.
            if (!Number(value, options.reconnectMs)) {
                return false;
            }
        } else {
            return false;
        }
    }
    if (count != 0) {
        if (options.nodeNames.size() != 1) {
            return false;
        }
        // Copied before the clear, which destroys the name it comes from. "--node D --count 3"
        // leaves D1, D2 and D3, and no device called D.
        const std::string stem = options.nodeNames.front();
        options.nodeNames.clear();
        for (uint32_t n = 1; n <= count; ++n) {
            options.nodeNames.push_back(stem + std::to_string(n));
        }
    }
    for (const std::string& name : options.nodeNames) {
        // Each name finds itself once, so more than one hit is a duplicate. Two devices of one
        // name would also write the same state file.
        if (name.empty() || std::count(options.nodeNames.begin(), options.nodeNames.end(), name) > 1) {
            return false;
        }
    }
    options.nodeName = options.nodeNames.empty() ? std::string() : options.nodeNames.front();
    return !options.treeFile.empty() && !options.nodeName.empty();
}

// logs_ is built on answers_, and answers_ on tree_, so the order in which the class declares
// these members has to stay.
Device::Device(const Options& options)
    : options_(options), tree_(Load(options.treeFile)), answers_(tree_.get()), logs_(tree_.get(), &answers_),
      start_(std::chrono::steady_clock::now())
{
    answers_.SetBadProgramHandle(options.badProgramHandle);
    answers_.SetTimeoutHandle(options.timeoutHandle);
    // Comes before the installs because it can throw: the destructor does not run for a half-made
    // device, and hooks installed by then would be left pointing at freed members.
    LoadState();
    TreeAnswers::Install(&answers_);
    LogAnswers::Install(&logs_);
}

void Device::LoadState()
{
    // A missing file is the normal first start: the logs keep the tree file's positions until
    // SaveState writes one.
    if (options_.stateFile.empty() || !std::filesystem::exists(options_.stateFile)) {
        return;
    }
    std::ifstream in(options_.stateFile);
    const QOString refused(("simnode: cannot read the state file " + options_.stateFile).c_str());
    if (!in) {
        throw QOXmsg(refused);
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        // Blank lines are passed over.
        if (!(fields >> kind)) {
            continue;
        }
        uint32_t handle = 0;
        uint32_t position = 0;
        uint32_t depth = 0;
        if (!(fields >> handle >> position >> depth)) {
            throw QOXmsg(refused);
        }
        // A handle that is unknown or names no log gives null here, and the second cast then gives
        // null too.
        auto* log = dynamic_cast<LogRegisterObj*>(tree_->Find(handle));
        auto* events = dynamic_cast<EventLogRegisterObj*>(log);
        uint32_t alarms = 0;
        if (log == nullptr || (kind == "events") != (events != nullptr) || (kind != "log" && kind != "events") ||
            (events != nullptr && !(fields >> alarms))) {
            // A state of another tree: starting from it would answer records the logs never held.
            throw QOXmsg(refused);
        }
        // Lines take effect one by one. A later refused line leaves no half-restored device
        // behind, since the throw ends the constructor.
        log->position = position;
        log->depth = depth;
        if (events != nullptr) {
            events->alarmRollover = alarms;
        }
    }
}

bool Device::SaveState()
{
    if (options_.stateFile.empty()) {
        return true;
    }
    // In the same directory as the state file, so that the rename stays within one file system and
    // replaces the old file in one step.
    const std::string temporary = options_.stateFile + ".new";
    {
        // The inner block closes the stream and releases the lock before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        CriticalSectionDR::Acquire guard(answers_.Lock());
        for (const auto& [handle, owned] : *tree_) {
            // The event log is asked for first because it is a LogRegisterObj as well: as a "log"
            // line it would lose its alarm rollover, and LoadState would refuse the line.
            if (const auto* events = dynamic_cast<const EventLogRegisterObj*>(owned.get())) {
                out << "events " << handle << ' ' << events->position << ' ' << events->depth << ' '
                    << events->alarmRollover << '\n';
            } else if (const auto* log = dynamic_cast<const LogRegisterObj*>(owned.get())) {
                out << "log " << handle << ' ' << log->position << ' ' << log->depth << '\n';
            }
        }
        // Buffered write errors show up only at the flush; returning here leaves the previous
        // state file untouched.
        if (!out.flush()) {
            return false;
        }
    }
    // Whole or not at all: a device stopped while writing keeps the previous state.
    return std::rename(temporary.c_str(), options_.stateFile.c_str()) == 0;
}

// The body runs before the members are freed, so the hooks are taken out while answers_ and logs_
// still exist.
Device::~Device()
{
    LogAnswers::Install(nullptr);
    TreeAnswers::Install(nullptr);
}

// Holds the answers' lock for the whole walk, so a command or a save sees the tree before or after
// a step and not in the middle of one.
void Device::Step()
{
    CriticalSectionDR::Acquire guard(answers_.Lock());
    for (const auto& [handle, owned] : *tree_) {
        KYRObj* object = owned.get();
        if (auto* log = dynamic_cast<LogRegisterObj*>(object)) {
            if (logs_.IsFull(*log)) {
                continue;
            }
            // One record more; the position wraps at the rollover.
            log->position = log->rollover != 0 ? (log->position + 1) % log->rollover : log->position + 1;
            // The depth stops at the rollover: with 5, a log holding 3 records has 5 after two
            // steps, and from then on only its position moves. With a rollover of 0 the depth
            // stays put.
            if (log->depth < log->rollover) {
                ++log->depth;
            }
            if (auto* events = dynamic_cast<EventLogRegisterObj*>(object)) {
                ++events->alarmRollover;
            }
        } else if (auto* reg = dynamic_cast<RegisterObj*>(object);
                   reg != nullptr && dynamic_cast<ArrayRegisterObj*>(object) == nullptr) {
            // Logs were handled in the branch above and array registers are kept out by the
            // condition, so only single values are counted.
            CountUp(*reg);
        }
    }
}

bool Device::Apply(const std::string& command)
{
    char word[16] = {};
    unsigned long handle = 0;
    unsigned long value = 0;
    char rest = 0;
    // The trailing %c catches extra text: "counter 10 5 x" converts four fields and is refused,
    // while blanks at the end still give three. %li also takes 0x and octal numbers, and %15s
    // leaves room for the terminator in word.
    if (std::sscanf(command.c_str(), "%15s %li %li %c", word, &handle, &value, &rest) != 3 ||
        std::strcmp(word, "counter") != 0) {
        return false;
    }
    // Commands arrive on the input reader's thread while the device's own thread may be answering.
    CriticalSectionDR::Acquire guard(answers_.Lock());
    auto* manager = dynamic_cast<ManagerObj*>(tree_->Find(static_cast<uint32_t>(handle)));
    if (manager == nullptr) {
        return false;
    }
    manager->aggregateSetupCounter = static_cast<uint32_t>(value);
    return true;
}

// Messages that need no reply are turned away before the tree moves. The time given must not lie
// before the device's start, as the elapsed time is made unsigned.
bool Device::Answer(const VSIN_Message& request, uint32_t ownAddress, VSIN_Message& reply,
                    std::chrono::steady_clock::time_point now)
{
    const PIC_Message* pic = request.GetPIC_Message();
    if (pic == nullptr || (pic->GetActions() & PIC_MessageImpl::Request) == 0 || pic->GetProgramLength() == 0) {
        return false;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    // Counted from the start and not from the last request, so no part of an interval is lost.
    // With 1000 ms, a request at 3500 ms makes 3 steps due; if 1 was made before, 2 follow now.
    const uint64_t due = static_cast<uint64_t>(elapsed) / options_.intervalMs;
    if (steps_ < due) {
        while (steps_ < due) {
            Step();
            ++steps_;
        }
        // Saved once after all due steps and before the reply goes out. A failed write is reported
        // and the device still answers.
        if (!SaveState()) {
            std::fprintf(stderr, "simnode: cannot write the state file %s\n", options_.stateFile.c_str());
        }
    }
    PIC_Message answer;
    {
        // Taken before the answers' lock and held until the answer is made, so another device's
        // thread cannot swap the hooks in between.
        const std::lock_guard<std::mutex> answering(g_answering);
        TreeAnswers::Install(&answers_);
        LogAnswers::Install(&logs_);
        // A refused ping answers the refusal on the feature manager.
        CriticalSectionDR::Acquire guard(answers_.Lock());
        // Set anew for each request: the 0 clears what an earlier refused ping left behind.
        answers_.SetRefusedHandle(passwords_.Refuses(*pic, request.Header()->password) ? 2 : 0);
        answer = answers_.AnswerProgram(QOString(options_.nodeName.c_str()), *pic);
    }
    VSIN_Header header(0, 0, AddressFromValue(ownAddress), request.Header()->source, VSIN_Password());
    // The requester's session id goes back with the reply, which is addressed to the request's
    // source.
    header.sessionId = request.Header()->sessionId;
    reply = VSIN_Message(header, PIC_MessageIncluded(answer));
    return true;
}

namespace
{

// Tries until one try connects or the time is up (0: no try). A server that is coming
// back may fail a hello (its predecessor's end, its own start), and one such try must
// not end the device.
bool Reconnect(NetUser& user, uint32_t ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        try {
            // Each try gets only the time that is left, so failed tries do not push the deadline
            // out.
            if (user.Connect(uint32_t(left))) {
                return true;
            }
        } catch (const QOXmsg&) {
            // A hello that failed: the next try after a pause, as a refused connect gets.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 200)));
        }
    }
}

// One device's connection: answers until it ends and cannot be made again.
int Serve(Device& device, const Options& options)
{
    // Returns 1 when the device never got connected and 0 when a connection it had was lost for
    // good; other failures pass out to Run.
    const QOString name(options.nodeName.c_str());
    VSIN_Address own;
    if (!NOM::Instance()->AddressOfNode(name, own)) {
        std::fprintf(stderr, "simnode: %s is not in the network directory\n", options.nodeName.c_str());
        return 1;
    }
    // Set before connecting, so the first ping is already checked against them.
    device.SetPingPasswords(PingPasswords::ForDevice(name));
    NetUser user(name);
    // A loaded machine may take a while to answer the first hello, and a server that
    // stops as it answers fails it: tried again like a hello after a break.
    if (!Reconnect(user, 30000)) {
        std::fprintf(stderr, "simnode: no communications server for %s\n", options.nodeName.c_str());
        return 1;
    }
    std::fprintf(stdout, "connected %s\n", options.nodeName.c_str());
    // Output to a pipe is buffered in blocks, so without the flush a process waiting for this line
    // would not see it.
    std::fflush(stdout);
    for (;;) {
        VSIN_Message request;
        try {
            // A quiet second, reported as false or as Timeout, just starts the next wait. The tree
            // does not move meanwhile; Answer catches up at the next request.
            if (!user.Receive(request, 1000)) {
                continue;
            }
        } catch (const NetUser::Timeout&) {
            continue;
        } catch (const MessagePasser::BrokenConnection&) {
            // A communications server that went away may come back: the device keeps
            // its state and connects again, as a device on a line does.
            if (!Reconnect(user, options.reconnectMs)) {
                return 0;
            }
            std::fprintf(stdout, "connected %s\n", options.nodeName.c_str());
            std::fflush(stdout);
            continue;
        }
        VSIN_Message reply;
        if (device.Answer(request, own.GetValue(), reply, std::chrono::steady_clock::now())) {
            try {
                user.Send(reply, 10000);
            } catch (const MessagePasser::Exception&) {
                // The answer is lost with the connection; the next receive sees the break.
            }
        }
    }
}

} // namespace

int Run(const Options& options, const std::function<void(const std::vector<Device*>&)>& started,
        const std::function<void()>& ending)
{
    std::vector<Options> each;
    // Options filled in without ParseOptions may have only nodeName set; that makes one device.
    for (const std::string& name :
         options.nodeNames.empty() ? std::vector<std::string>{options.nodeName} : options.nodeNames) {
        Options one = options;
        one.nodeName = name;
        one.nodeNames = {name};
        if (options.nodeNames.size() > 1 && !options.stateFile.empty()) {
            // Keeps devices from overwriting each other's logs: state file "s" becomes "s.D1" and
            // "s.D2". A single device uses the name as given.
            one.stateFile = options.stateFile + "." + name;
        }
        each.push_back(std::move(one));
    }
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<Device*> made;
    for (const Options& one : each) {
        devices.push_back(std::make_unique<Device>(one));
        // The devices are held by pointer, so these addresses stay valid while the vector grows.
        made.push_back(devices.back().get());
    }
    // Made after the devices, so it runs before they are freed.
    struct Ending
    {
        const std::function<void()>& ending;
        ~Ending()
        {
            if (ending) {
                ending();
            }
        }
    } whenEnded{ending};
    // Called after whenEnded exists, so ending runs even when started throws.
    if (started) {
        started(made);
    }
    // A single device runs on the caller's thread, and its exceptions reach the caller.
    if (devices.size() == 1) {
        return Serve(*devices.front(), each.front());
    }
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> status(devices.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < devices.size(); ++i) {
        threads.emplace_back([&, i] {
            // An exception leaving a thread's function would end the whole process; caught here,
            // it ends only this device with status 1.
            try {
                status[i] = Serve(*devices[i], each[i]);
            } catch (const QOXmsg& failure) {
                // Standard error is this program's interface to whoever runs it.
                std::fprintf(stderr, "simnode: %s: %s\n", each[i].nodeName.c_str(), failure.Text().Data());
                status[i] = 1;
            }
        });
    }
    // Every thread is joined before ending runs and the devices are freed.
    for (std::thread& thread : threads) {
        thread.join();
    }
    return *std::max_element(status.begin(), status.end());
}

} // namespace simnode
