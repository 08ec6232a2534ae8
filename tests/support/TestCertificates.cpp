/*
 * Makes a short-lived certificate authority and a localhost server certificate signed by it, by
 * running the openssl command found in PATH. Each step writes files that a later one reads, so the
 * authority and the server's request must both exist before the signing. A step that exits with a
 * status other than 0 throws with openssl's error output.
 */
#include "support/TestCertificates.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/TestSupport.h"

namespace Korvane::Test
{

namespace
{
// Takes the first executable match in PATH order; empty parts of PATH are skipped.
std::string FindOpenssl()
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':'))
    {
        const std::string candidate = folder + "/openssl";
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    throw std::runtime_error("the openssl command is not in PATH");
}

void Openssl(const std::vector<std::string>& arguments)
{
    const std::string program = FindOpenssl();
    // RunProcess passes its arguments on as the whole argv, so the program has to be put in as
    // argv[0].
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = RunProcess(program, argv);
    if (result.exitStatus != 0)
        throw std::runtime_error("openssl " + arguments.front() + " failed: " + result.err);
}
}  // namespace

TestCertificates MakeTestCertificates(const std::string& folder, const std::string& name)
{
    const std::string base = folder + "/" + name;
    TestCertificates files{base + "-ca.pem", base + "-server.pem", base + "-server.key"};
    const std::string caKey = base + "-ca.key";
    const std::string request = base + "-server.csr";
    const std::string extensions = base + "-server.ext";
    WriteFile(extensions,
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
              "basicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");

    // -nodes leaves the key unencrypted, so no passphrase is asked for. CA:TRUE and keyCertSign
    // are what let a verifier accept this certificate as an issuer.
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", caKey, "-out", files.caCertificate, "-days", "2", "-subj",
             "/CN=" + name + " test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", files.serverKey, "-out", request, "-subj", "/CN=localhost"});
    // Giving the serial number directly means that no serial file has to be kept beside the
    // authority.
    Openssl({"x509", "-req", "-in", request, "-CA", files.caCertificate, "-CAkey", caKey,
             "-set_serial", "2", "-days", "2", "-out", files.serverCertificate, "-extfile",
             extensions});
    return files;
}

}  // namespace Korvane::Test
