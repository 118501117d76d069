// Hands the server's modules and the client this library's log schemas and polling
// control; called once at start-up (and by tests).
#pragma once

void InstallCoordinatorHooks();
