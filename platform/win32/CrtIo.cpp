/*
 * Forwards the C runtime's _write to POSIX write, narrowing the result to int.
 */
#include <io.h>

#include <unistd.h>

int _write(int fd, const void* buffer, unsigned int count)
{
    return static_cast<int>(::write(fd, buffer, count));
}
