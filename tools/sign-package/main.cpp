// sign-package PRIVATE_KEY.pem PACKAGE...: writes "PACKAGE.sig", the raw
// Ed25519 signature of each package, which the updater's package installer
// requires beside the package. The key is a maker's PEM private key, made for
// example with "openssl genpkey -algorithm ed25519".
#include <iostream>
#include <string>

#include "sign-package/PackageSigning.h"

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: sign-package PRIVATE_KEY.pem PACKAGE..." << std::endl;
        return 2;
    }
    int status = 0;
    for (int i = 2; i < argc; ++i)
    {
        std::string error;
        std::string note;
        if (Korvane::Signing::SignPackageFile(argv[1], argv[i], error, note))
        {
            std::cout << "signed " << argv[i] << " -> " << argv[i] << ".sig" << std::endl;
            if (!note.empty())
                std::cout << "  " << note << std::endl;
            continue;
        }
        std::cerr << "sign-package: " << error << std::endl;
        status = 1;
    }
    return status;
}
