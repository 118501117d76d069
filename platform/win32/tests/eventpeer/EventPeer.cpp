// The other process of the named-event tests:
//   event_peer set <name>        opens the event and sets it
//   event_peer wait <name> <ms>  opens the event and waits for it
//   event_peer create <name>     makes a manual-reset event, sets it, exits (closing it)
// Exit codes: 0 done (or signalled), 1 timed out, 2 no such event, 3 bad use or failure.
#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 3) {
        return 3;
    }
    const char* command = argv[1];
    const char* name = argv[2];
    if (std::strcmp(command, "create") == 0) {
        HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name);
        return h != nullptr && SetEvent(h) ? 0 : 3;
    }
    HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    if (h == nullptr) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 2 : 3;
    }
    if (std::strcmp(command, "set") == 0) {
        return SetEvent(h) ? 0 : 3;
    }
    if (std::strcmp(command, "wait") == 0 && argc == 4) {
        const DWORD result = WaitForSingleObject(h, DWORD(std::strtoul(argv[3], nullptr, 10)));
        return result == WAIT_OBJECT_0 ? 0 : result == WAIT_TIMEOUT ? 1 : 3;
    }
    return 3;
}
