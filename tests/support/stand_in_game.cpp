// Stands in for SCUM.EXE in tests: writes its arguments, one a line, to
// "launch_args.txt" in its working directory, which it inherits from the launcher.
// With the one argument "--stay" it runs, holding nothing, until it is killed or a
// minute has passed: a game that is running.
#include <cstdio>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--stay") == 0) {
        for (int i = 0; i < 600; ++i) {
#ifdef _WIN32
            Sleep(100);
#else
            usleep(100 * 1000);
#endif
        }
        return 0;
    }
    std::FILE* file = std::fopen("launch_args.txt", "wb"); // one LF a line everywhere
    if (!file)
        return 1;
    for (int i = 1; i < argc; ++i)
        std::fprintf(file, "%s\n", argv[i]);
    return std::fclose(file) == 0 ? 0 : 1;
}
