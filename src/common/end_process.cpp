#include "end_process.h"

#include <cstdio>
#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
#endif

void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    // _Exit goes through ExitProcess, which kills the other threads and then runs
    // every DLL's detach. There MinGW's libstdc++ deletes its thread-storage key
    // and waits, forever, for winpthreads' key lock, which killed threads hold.
    TerminateProcess(GetCurrentProcess(), UINT(code));
#endif
    std::_Exit(code);
}
