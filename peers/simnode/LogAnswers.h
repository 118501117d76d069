// The device's log answers beyond the tree's plain reads: the records of a range
// (method 21 with a range on a data or event log), the re-arm of a stop-when-full
// recorder through its trigger register (method 22 with boolean 1) and the
// recorder's status register (method 21: true once the log is full), and an event
// log's status (method 45: no active alarms).
//
// A recorder is a module whose first output is a log register: its second output is
// the status register, its last input (of three or more) the trigger register, and
// its third setup register, reading "stop-when-full", makes its log stop taking
// records once it holds as many as its rollover.
#pragma once

#include <cstdint>
#include <vector>

class LogRegisterObj;
class ObjList;
class PICType;
class TreeAnswers;

namespace simnode
{

class LogAnswers
{
public:
    // Neither is owned; the answers run under the tree answers' lock.
    LogAnswers(ObjList* tree, TreeAnswers* fallback);

    // In front of the tree answers in the program store's hooks; null clears.
    static void Install(LogAnswers* answers);

    // The result lives in the argument's arena; other calls go to the tree answers.
    PICType* Answer(uint32_t handle, uint32_t method, PICType* argument);

    // Under the tree answers' lock: a stop-when-full log holding its rollover.
    bool IsFull(const LogRegisterObj& log) const;

private:
    struct Recorder
    {
        uint32_t log = 0;
        uint32_t status = 0;
        uint32_t trigger = 0;
        bool stopWhenFull = false;
    };
    const Recorder* RecorderOfLog(uint32_t log) const;
    PICType* Records(LogRegisterObj& log, uint32_t first, uint32_t last, PICType* argument);

    ObjList* tree_;
    TreeAnswers* fallback_;
    std::vector<Recorder> recorders_;
};

} // namespace simnode
