// The node managers and register inputs that a diagnostic command names.
#include <sstream>
#include <string>
#include <vector>

#include "NodeManager.h"
#include "RegisterInput.h"

namespace
{

// Splits at white space, so text that is empty or only blanks gives no words, which both
// ForEachDiagTarget methods take as a request for everything.
std::vector<QOString> TargetWords(const QOString& text)
{
    std::vector<QOString> words;
    std::istringstream stream{std::string(text.View())};
    std::string word;
    while (stream >> word) {
        words.emplace_back(word);
    }
    return words;
}

} // namespace

bool RegisterInput::ReadTargetHandle(const QOString& word, CompleteObjectHandle& handle)
{
    std::istringstream stream{std::string(word.View())};
    // With no base set, integers extracted from the stream go by their prefix: 0x10 is 16 and 10
    // is ten.
    stream.unsetf(std::ios::basefield);
    handle.Read(stream);
    return !stream.fail() && !handle.node.IsEmpty();
}

// Over all nodes the result is true only if every call gave true; with named nodes it is the
// answer for the last one, so false then true gives true.
bool NodeManager::ForEachDiagTarget(const QOString& targets, const std::function<bool(NodeManager* manager)>& function)
{
    const std::vector<QOString> words = TargetWords(targets);
    if (words.empty()) {
        bool all = true;
        for (const QOString& node : ListNodeNames()) {
            const Reference manager = Lookup(node, nullptr);
            // The call stands left of the &&, so an earlier false does not keep later nodes from
            // being visited.
            all = function(manager.Get()) && all;
        }
        return all;
    }
    bool last = true;
    for (const QOString& node : words) {
        const Reference manager = Lookup(node, nullptr);
        last = function(manager.Get());
    }
    return last;
}

// Gathers the handles first and calls the function afterwards; with no input left to call, the
// result is true.
bool RegisterInput::ForEachDiagTarget(const QOString& targets,
                                      const std::function<bool(RegisterInput& input)>& function)
{
    // In the order of the words, each input once.
    std::vector<CompleteObjectHandle> handles;
    CompleteHandleSet seen;
    const auto add = [&](const CompleteObjectHandle& handle) {
        if (seen.Insert(handle)) {
            handles.push_back(handle);
        }
    };
    const std::vector<QOString> words = TargetWords(targets);
    if (words.empty()) {
        for (const CompleteObjectHandle& handle : RegisterInputHandleSet()) {
            add(handle);
        }
    }
    for (const QOString& word : words) {
        CompleteObjectHandle handle;
        // A word without @ names a node and stands for all its inputs; one with @ is a single
        // handle, and is skipped if it cannot be read.
        if (!word.Contains("@")) {
            for (const CompleteObjectHandle& one : RegisterInputHandleSet(word)) {
                add(one);
            }
        } else if (ReadTargetHandle(word, handle)) {
            add(handle);
        }
    }
    bool all = true;
    for (const CompleteObjectHandle& handle : handles) {
        // Only an input still registered: a lookup of a gone one would make its node's
        // manager.
        if (!RegisterInputHandleSet(handle.node).Contains(handle)) {
            continue;
        }
        const Reference input = Lookup(handle, nullptr);
        if (input) {
            all = function(*input.Get()) && all;
        }
    }
    return all;
}
