// Connects the diagnostics to the rest of the server: the query register's tables,
// what they read of the polling control, and the diagnostics and log monitor managers
// of the own tree.
#pragma once

void InstallDiagnosticsHooks();
