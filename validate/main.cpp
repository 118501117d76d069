// validate -N<node> -s<server> -v<count>: the validation worker of the tree-watch
// service.
#include <suite.h>
#include <zapp.h>

#include "tools/utils/CommandLine.h"
#include "validate/validate.h"

int main(int argc, char** argv)
{
    zApp app;
    RegisterSuiteComponents();
    return ValidateMain(CommandLine(argc, argv));
}
