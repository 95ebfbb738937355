// Stands in for a new launcher that an update starts, doing what the file
// "stand_in_launcher.txt" in its working directory says: "confirms" (marks the
// update's journal confirmed, as a new launcher does once its first check has
// ended, then runs a few seconds), "exits" (at once, failing) or "never answers"
// (runs a minute). The test appends a launcher's slots to its file.
#include <cstdio>
#include <cstring>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {
void sleep_ms(int ms) {
#ifdef _WIN32
    Sleep(DWORD(ms));
#else
    usleep(useconds_t(ms) * 1000);
#endif
}

std::string read_all(const char* path) {
    std::string text;
    if (std::FILE* file = std::fopen(path, "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}
} // namespace

int main() {
    const std::string then = read_all("stand_in_launcher.txt");
    if (then == "confirms") {
        std::string journal = read_all("launcher_update.json");
        const std::string from = "\"swapped\"", to = "\"confirmed\"";
        const size_t at = journal.find(from);
        if (at == std::string::npos)
            return 2;
        journal.replace(at, from.size(), to);
        std::FILE* file = std::fopen("launcher_update.json", "wb");
        if (!file || std::fwrite(journal.data(), 1, journal.size(), file) != journal.size())
            return 2;
        std::fclose(file);
        sleep_ms(5000);
        return 0;
    }
    if (then == "never answers") {
        sleep_ms(60000);
        return 0;
    }
    return 3;
}
