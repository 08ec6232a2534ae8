// The demo's product, which the updater relaunches once it is done: it says
// which arguments it was started with and, when KORVANE_ARGV_FILE names a
// file, writes them there NUL-separated for whoever checks the run.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    std::printf("KORVANE-DEMO started with %d argument(s):\n", argc);
    for (int i = 0; i < argc; ++i)
        std::printf("  argv[%d] = %s\n", i, argv[i]);
    std::fflush(stdout);

    const char* record = std::getenv("KORVANE_ARGV_FILE");
    if (!record || !*record)
        return 0;
    FILE* out = std::fopen(record, "wb");
    if (!out)
        return 3;
    for (int i = 0; i < argc; ++i)
        std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
    return std::fclose(out) == 0 ? 0 : 3;
}
