// Closing and duplicating handles; the pseudo-handles of the process and the thread.
#include "KernelObject.h"

#include "win32/faultsource.h"

#include <unistd.h>

using namespace Win32Platform;

HANDLE GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

HANDLE GetCurrentThread()
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

BOOL CloseHandle(HANDLE hObject)
{
    // Closing a pseudo-handle has no effect.
    if (hObject == GetCurrentProcess() || hObject == GetCurrentThread()) {
        return TRUE;
    }
    Core& core = TheCore();
    KernelObject* object;
    {
        std::lock_guard<std::mutex> lk(core.lock);
        object = RemoveHandleLocked(hObject);
    }
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Released after the lock is gone: this may be the last reference, and destruction can mean a
    // system call, such as closing a disk file's descriptor.
    object->Release();
    return TRUE;
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE* lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions)
{
    (void)dwDesiredAccess;
    (void)bInheritHandle;
    DWORD code;
    // Asked before the arguments are checked, so an injected failure wins over them and leaves the
    // handles untouched.
    if (TakeFault("DuplicateHandle", code)) {
        SetLastError(code);
        return FALSE;
    }
    if (hSourceProcessHandle != GetCurrentProcess() || hTargetProcessHandle != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Checked before a handle is added, since there would be nowhere to return it.
    if (lpTargetHandle == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hSourceHandle == GetCurrentProcess()) {
        // The process is not an object of its own here.
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    ThreadRecord* self = CurrentThreadRecord();
    Core& core = TheCore();
    // A reference to drop once the lock is released: the source handle's when it is closed, or the
    // one taken for a copy that could not be added.
    KernelObject* closed = nullptr;
    HANDLE copy = nullptr;
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lk(core.lock);
        KernelObject* source = LookupLocked(hSourceHandle, self);
        if (source == nullptr) {
            error = ERROR_INVALID_HANDLE;
        } else {
            // Each handle owns a reference. Starting from one handle, the count goes from 1 to 2,
            // and with DUPLICATE_CLOSE_SOURCE back to 1, so the object survives the move because
            // the copy is added before the source is removed.
            source->AddRef();
            copy = AddHandleLocked(source);
            if (copy == nullptr) {
                error = ERROR_NOT_ENOUGH_MEMORY;
                closed = source; // gives back the reference just taken
            } else if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0 && hSourceHandle != GetCurrentThread()) {
                closed = RemoveHandleLocked(hSourceHandle);
            }
        }
    }
    if (closed) {
        closed->Release();
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    *lpTargetHandle = copy;
    return TRUE;
}
