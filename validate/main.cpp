// validate -N<node> -s<server> -v<count>: the validation worker of the tree-watch
// service.
#include <suite.h>
#include <zapp.h>

#include <cstdio>
#include <cstdlib>

#include "tools/utils/CommandLine.h"
#include "validate/validate.h"

int main(int argc, char** argv)
{
    zApp app;
    RegisterSuiteComponents();
    const int code = ValidateMain(CommandLine(argc, argv));
    // The workers may still wait in an exchange: the process ends without destroying
    // the static objects they use.
    std::fflush(nullptr);
    std::_Exit(code);
}
