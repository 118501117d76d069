// A node's answers to the read methods of the object family, and to the label and
// value writes, taken from an object tree.
#pragma once

#include <cstdint>
#include <vector>

#include "messaging/nmm_pic.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"

class ObjList;
class PICType;

class TreeAnswers
{
public:
    // The tree is not owned; every answer reads it under the answers' lock.
    explicit TreeAnswers(ObjList* tree) : tree_(tree) {}

    // The result lives in the argument's arena. An unknown handle or method throws,
    // which fails the whole program.
    PICType* Answer(uint32_t handle, uint32_t method, PICType* argument);

    // The program's reply: results and status as the node's program store makes them.
    // A program that names the bad-program handle fails with BadProgram, one naming
    // the time-out handle with Timeout.
    PIC_Message AnswerProgram(const QOString& sender, const PIC_Message& request);

    void SetBadProgramHandle(uint32_t handle) { badProgram_ = handle; }
    void SetTimeoutHandle(uint32_t handle) { timeout_ = handle; }
    // Every method on the handle answers the refusal (exception code 11).
    void SetRefusedHandle(uint32_t handle) { refused_ = handle; }
    // Programs answered so far, and the handles of each.
    std::vector<std::vector<uint32_t>> Programs() const;
    CriticalSectionDR& Lock() { return lock_; }

    // The answers the program store's hooks reach; null restores the defaults.
    static void Install(TreeAnswers* answers);

private:
    ObjList* tree_;
    uint32_t badProgram_ = 0;
    uint32_t timeout_ = 0;
    uint32_t refused_ = 0;
    mutable CriticalSectionDR lock_;
    std::vector<std::vector<uint32_t>> programs_;
};
