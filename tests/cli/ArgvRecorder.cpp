// Relaunch target for tests: writes its argument vector, NUL-separated, to the
// file named by KORVANE_ARGV_FILE.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    const char* path = std::getenv("KORVANE_ARGV_FILE");
    if (!path)
        return 2;
    FILE* out = std::fopen(path, "wb");
    if (!out)
        return 3;
    for (int i = 0; i < argc; ++i)
        std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
    std::fclose(out);
    return 0;
}
