/*
 * Turns method numbers into printable names, optionally with a reset suffix.
 */
#include "nodes/methodnames.h"

#include "kyr/base/ClassTables.h"

QOString MethodName(uint32_t method)
{
    return MethodNameOf(method);
}

QOString MethodResetName(uint32_t method)
{
    return MethodName(method) + "_reset";
}
