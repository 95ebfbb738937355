// Stands in for SCUM.EXE in tests: writes its arguments, one a line, to
// "launch_args.txt" in its working directory, which it inherits from the launcher.
#include <cstdio>

int main(int argc, char* argv[]) {
    std::FILE* file = std::fopen("launch_args.txt", "wb"); // one LF a line everywhere
    if (!file)
        return 1;
    for (int i = 1; i < argc; ++i)
        std::fprintf(file, "%s\n", argv[i]);
    return std::fclose(file) == 0 ? 0 : 1;
}
