// Connects the diagnostics to the rest of the server: the query register's tables and
// what they read of the polling control.
#pragma once

void InstallDiagnosticsHooks();
