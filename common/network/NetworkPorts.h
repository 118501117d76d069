// The TCP ports of the two outside programs a software node talks to, from the
// installation's <network commServerPort="..." treeWatchPort="..."/>.
#pragma once

#include "tools/utils/QOString.h"

// "13666" unless installation.xml gives a port (1 to 65535); a settings file that does not
// parse raises _com_error.
QOString CommServerPort();
// "13670" unless installation.xml says otherwise; as above.
QOString TreeWatchPort();
