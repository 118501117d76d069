// ADO stand-in: connections, forward-only read-only recordsets, fields, commands with
// "?" parameters and transactions over SQLite and ODBC.
#pragma once

#include "ado/ado.h"
