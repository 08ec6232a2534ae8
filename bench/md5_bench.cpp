// Prints the MD5 of each file named on the command line with the shared
// file-MD5 function, in md5sum's format, so that bench/run can time the two
// side by side. Exit status 1 when a file cannot be read.
#include <iostream>
#include <string>

#include "basictools/FileMD5.h"

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "Usage: md5_bench FILE...\n";
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i)
    {
        std::string digest;
        if (!Korvane::FileMD5(argv[i], digest))
        {
            std::cerr << "md5_bench: cannot read " << argv[i] << '\n';
            status = 1;
            continue;
        }
        std::cout << digest << "  " << argv[i] << '\n';
    }
    return status;
}
