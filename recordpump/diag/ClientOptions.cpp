/*
 * Connects node managers and register inputs to a diagnostic group as options that list state,
 * print details or switch watch flags. AddClientDiagnosticOptions registers them; the watch
 * options share one class per kind and differ by the bit in their mask, the information options by
 * their printer function. Switching writes the flags first and then reads them back, so the report
 * tells what really took effect. Targets are words naming nodes or, for register inputs, also
 * single logs; without words a switch applies to all.
 */
#include "recordpump/diag/ClientOptions.h"

#include <memory>

#include "recordpump/client/LogRegisterInput.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/client/RegisterInput.h"

namespace
{

// The report word after a switch was read back, and whether it took.
bool Report(std::ostream& os, uint32_t flags, uint32_t mask, bool on)
{
    // "On" needs every bit of the mask set, "off" needs every bit clear. For a mask of 3 and flags
    // of 1 both fail, so a half-applied change is never reported as done.
    const bool done = on ? (flags & mask) == mask : (flags & mask) == 0;
    if (done) {
        os << (on ? "on" : "off");
    } else {
        os << (on ? "off (failed)" : "on (failed)");
    }
    return done;
}

const char* StateWord(uint32_t flags, uint32_t mask)
{
    // A mask that is only partly set reads as "off".
    return (flags & mask) == mask ? "on" : "off";
}

} // namespace

// ---- node managers ----

NodeManager_Watch::~NodeManager_Watch() = default;

QOString NodeManager_Watch::ArgumentUsage(int mode) const
{
    return mode == SetMode ? "on|off [<node>]" : "[<node>]";
}

bool NodeManager_Watch::Show(const QOString& targets, std::ostream& os, uint32_t mask)
{
    return NodeManager::ForEachDiagTarget(targets, [&](NodeManager* manager) {
        // A null manager has no name to print, so it gives false and writes no line.
        if (manager == nullptr) {
            return false;
        }
        const QOString node = manager->GetNodeName();
        os << "\n" << node << " " << StateWord(NodeManager::WatchFlagsOfNode(node), mask);
        return true;
    });
}

bool NodeManager_Watch::SetTargets(const QOString& targets, std::ostream& os, uint32_t mask, bool on)
{
    const std::vector<QOString> words = Words(targets);
    // Without target words, the change goes to all nodes and the default flags are read back as
    // the result for the whole.
    if (words.empty()) {
        NodeManager::SetWatchFlagsForAll(mask, on);
        os << "\nAll nodes ";
        return Report(os, NodeManager::DefaultWatchFlags(), mask, on);
    }
    bool result = true;
    for (const QOString& node : words) {
        // Only nodes with a manager get an entry: an unknown name is reported as failed.
        if (NodeManager::Lookup(node, nullptr)) {
            NodeManager::SetWatchFlags(node, mask, on);
        }
        os << "\nNode " << node << " ";
        // Report stands on the left of && so that it runs for each node. With the operands
        // swapped, one failure would silence the report of the nodes after it.
        result = Report(os, NodeManager::WatchFlagsOfNode(node), mask, on) && result;
    }
    return result;
}

// The printer is captured by value, because the function handed to GetInfoOption is used after
// this constructor has returned.
NodeManager_GetInfo::NodeManager_GetInfo(const QOString& description, Printer printer)
    : GetInfoOption(description, [printer](std::ostream& os, const QOString& targets) {
          NodeManager::ForEachDiagTarget(targets, [&](NodeManager* manager) {
              if (manager != nullptr) {
                  printer(*manager, os);
              }
              return manager != nullptr;
          });
      })
{
}

NodeManager_GetInfo::~NodeManager_GetInfo() = default;

QOString NodeManager_GetInfo::Usage(int mode) const
{
    return mode == SetMode ? "[dump]" : "[dump][<node>]";
}

// ---- register inputs ----

RegisterInput_Watch::~RegisterInput_Watch() = default;

QOString RegisterInput_Watch::ArgumentUsage(int mode) const
{
    return mode == SetMode ? "on|off [<handle@>][<node>]" : "[<handle@>][<node>]";
}

bool RegisterInput_Watch::Show(const QOString& targets, std::ostream& os, uint32_t mask)
{
    return RegisterInput::ForEachDiagTarget(targets, [&](RegisterInput& input) {
        os << "\n" << input.HandleText() << " " << StateWord(input.WatchFlags(), mask);
        return true;
    });
}

bool RegisterInput_Watch::SetTargets(const QOString& targets, std::ostream& os, uint32_t mask, bool on)
{
    const std::vector<QOString> words = Words(targets);
    if (words.empty()) {
        RegisterInput::SetAllWatchFlags(mask, on);
        os << "\nAll logs ";
        return Report(os, RegisterInput::DefaultWatchFlags(), mask, on);
    }
    bool result = true;
    for (const QOString& word : words) {
        // A word without "@" names a node and switches the flags kept for that node's logs. With
        // "@" it is read as the handle of a single log.
        if (!word.Contains("@")) {
            RegisterInput::SetNodeWatchFlags(word, mask, on);
            os << "\nAll logs on node " << word << " ";
            result = Report(os, RegisterInput::NodeWatchFlags(word), mask, on) && result;
            continue;
        }
        CompleteObjectHandle log;
        if (!RegisterInput::ReadTargetHandle(word, log)) {
            // No handle means there are no flags to read back, so the failure is written directly
            // as the opposite of the wish: asking for on prints "off (failed)". The loop goes on
            // with the remaining words.
            os << "\nLog " << word << " " << (on ? "off (failed)" : "on (failed)");
            result = false;
            continue;
        }
        RegisterInput::SetRegisterWatchFlags(log, mask, on);
        os << "\nLog ";
        log.Write(os);
        os << " ";
        result = Report(os, RegisterInput::RegisterWatchFlags(log), mask, on) && result;
    }
    return result;
}

RegisterInput_GetInfo::RegisterInput_GetInfo(const QOString& description, Printer printer)
    : GetInfoOption(description, [printer](std::ostream& os, const QOString& targets) {
          RegisterInput::ForEachDiagTarget(targets, [&](RegisterInput& input) {
              printer(input, os);
              return true;
          });
      })
{
}

RegisterInput_GetInfo::~RegisterInput_GetInfo() = default;

QOString RegisterInput_GetInfo::Usage(int mode) const
{
    return mode == SetMode ? "[dump]" : "[dump][<handle@>][<node>]";
}

// ---- the group ----

void AddClientDiagnosticOptions(QODiagnosticExt& group)
{
    // The two helpers hold the group by reference, which is enough since they are used only within
    // this function.
    const auto addNode = [&group](const char* name, const char* description, NodeManager_GetInfo::Printer printer) {
        group.AddOption(name, std::make_shared<NodeManager_GetInfo>(description, printer));
    };
    const auto addInput = [&group](const char* name, const char* description, RegisterInput_GetInfo::Printer printer) {
        group.AddOption(name, std::make_shared<RegisterInput_GetInfo>(description, printer));
    };
    addNode("pending_tree", "pending tree requests", [](NodeManager& manager, std::ostream& os) {
        os << "\n";
        manager.DiagTreeRequest(os);
    });
    addNode("requested_kyrs", "requested kyrs", [](NodeManager& manager, std::ostream& os) {
        os << "\n";
        manager.DiagRequestedObjects(os);
    });
    addNode("node_info", "aggregate count, etc.", [](NodeManager& manager, std::ostream& os) {
        os << "\n";
        manager.DiagSetup(os);
    });
    // Each switch has its own bit, so one can change without touching the others. Flags of 5, for
    // example, mean watch_tree and watch_setup are on and watch_kyrs is off.
    group.AddOption("watch_tree", std::make_shared<NodeManager_Watch>(1, "requested trees"));
    group.AddOption("watch_kyrs", std::make_shared<NodeManager_Watch>(2, "requested kyrs"));
    group.AddOption("watch_setup", std::make_shared<NodeManager_Watch>(4, "node setup changes"));
    addInput("position", "current position", [](RegisterInput& input, std::ostream& os) {
        // One line per log, as the other listings have.
        if (auto* log = dynamic_cast<LogRegisterInput*>(&input)) {
            os << "\n";
            log->DiagCurrentPosition(os);
        }
    });
    addInput("requests", "pending log requests",
             [](RegisterInput& input, std::ostream& os) { input.DiagPendingRequests(os); });
    // The bits 1, 2 and 4 are used again here without a clash, because these options act on the
    // flags of RegisterInput and not on those of NodeManager.
    group.AddOption("watch_requests", std::make_shared<RegisterInput_Watch>(1, "position counter updates"));
    group.AddOption("watch_records", std::make_shared<RegisterInput_Watch>(2, "record requests"));
    group.AddOption("watch_stats", std::make_shared<RegisterInput_Watch>(4, "generation rate calc"));
}
