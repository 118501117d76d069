// The program object the server builds for every program another node sends: it runs
// the statements against this node's objects and encodes their results.
#pragma once

#include "nodes/nodalpgm.h"

class CompleteProgram : public NodalProgramManager::QOProgram
{
public:
    using QOProgram::QOProgram;
    ~CompleteProgram() override;

    bool Execute() override;
    bool IsChangeDue() override;
};
