/*
 * Prepares the process-wide TLS client context through which server certificates are checked. The
 * set-up registers the passphrase and certificate handlers, writes the trusted authorities to a
 * temporary file in one candidate folder after another, and builds a context from the first file
 * that works. Both handler objects are shared by every attempt and handed to POCO's SSLManager
 * along with the context. A factory name registered in that manager marks the set-up as done, so
 * later calls leave the installed state alone.
 */
#include "network/SSLContextInitializer.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/TemporaryFile.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "basictools/CLog.h"
#include "basictools/Resources.h"
#include "network/CarriedCertificates.h"

namespace Poco::Korvane
{

namespace
{
const char* const kInitCategory = "init";
const char* const kRejectCategory = "web";
// Doubles as the once-per-process marker: SetUp looks this name up before doing anything and
// registers it itself.
const char* const kFactoryName = "MyEmptyPassphraseHandler";
constexpr unsigned kHomeFolder = 5;

// Order is preference, since SetUp stops at the first folder that works. The home folder joins the
// list only when its lookup succeeds, so there are two or three entries.
std::vector<std::string> CandidateFolders()
{
    std::vector<std::string> folders{""};
    folders.push_back(::Korvane::Resources::GetInstance()->GetResourcesFolder());
    std::string home;
    if (::Korvane::GetSpecialFolder(kHomeFolder, home))
        folders.push_back(home);
    return folders;
}

// Writes the trusted list into file; false (logged) when it cannot.
bool WriteCertificateFile(const Poco::TemporaryFile& file)
{
    try
    {
        CLog::GetInstance()->Log(kInitCategory, CLog::Debug,
                                 "Writing the certificate authorities to ", file.path());
        // TemporaryFile only picks a unique name; this open is what creates the file.
        std::ofstream out(file.path());
        if (!out)
            throw std::runtime_error("Cannot open the certificate file " + file.path());
        WriteTrustedCertificates(out);
        // Buffered text may reach the disk only here, so the stream is tested again after closing;
        // otherwise a full disk could leave a truncated list unnoticed.
        out.close();
        if (!out)
            throw std::runtime_error("Cannot write the certificate file " + file.path());
        return true;
    }
    catch (const std::exception& error)
    {
        CLog::GetInstance()->Log(kInitCategory, CLog::Error,
                                 "Certificate file not written: ", error.what());
    }
    catch (...)
    {
        CLog::GetInstance()->Log(kInitCategory, CLog::Error,
                                 "Certificate file not written: unknown error");
    }
    return false;
}

// Installs the default client context reading its authorities from caFile.
bool InstallContext(const std::string& caFile,
                    const Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr& passphraseHandler,
                    const Poco::Net::SSLManager::InvalidCertificateHandlerPtr& certificateHandler)
{
    std::string failure;
    try
    {
        // The constructor loads caFile at once and throws when it cannot, which sends SetUp on to
        // the next folder. The 9 limits the chain depth, and true adds the system's default
        // authorities to those in the file. The cipher list drops anonymous, low-strength, export
        // and MD5 suites and sorts the rest by strength.
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile, Poco::Net::Context::VERIFY_RELAXED,
            9, true, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
        Poco::Net::SSLManager::instance().initializeClient(passphraseHandler, certificateHandler,
                                                           context);
        CLog::GetInstance()->Log(kInitCategory, CLog::Info, "TLS client context installed");
        return true;
    }
    catch (const Poco::Exception& error)
    {
        failure = error.displayText();
    }
    catch (const std::exception& error)
    {
        failure = error.what();
    }
    catch (...)
    {
        failure = "unknown exception";
    }
    CLog::GetInstance()->Log(kInitCategory, CLog::Error,
                             "TLS client context not installed: ", failure);
    return false;
}
}  // namespace

SSLContextInitializer::SSLContextInitializer()
{
    // The OpenSSLInitializer base is constructed before this body runs, so OpenSSL is ready when
    // SetUp builds a context.
    SetUp();
}

SSLContextInitializer::~SSLContextInitializer() = default;

void SSLContextInitializer::SetUp()
{
    auto& manager = Poco::Net::SSLManager::instance();
    if (manager.privateKeyFactoryMgr().hasFactory(kFactoryName))
        return;
    CLog::GetInstance()->Log(kInitCategory, CLog::Debug, "Setting up the TLS client context");

    // Passing false binds each handler to the client side of the manager.
    Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphraseHandler =
        new MyEmptyPassphraseHandler(false);
    Poco::Net::SSLManager::InvalidCertificateHandlerPtr certificateHandler =
        new MyRejectCertificateHandler(false);
    // Puts the handlers in place before any context exists; InstallContext passes the same two
    // again with the real context.
    manager.initializeClient(passphraseHandler, certificateHandler, nullptr);
    // Registered ahead of the loop, so a later SetUp returns early however the attempts below end.
    manager.privateKeyFactoryMgr().setFactory(
        kFactoryName, new Poco::Net::PrivateKeyFactoryImpl<MyEmptyPassphraseHandler>());

    for (const auto& folder : CandidateFolders())
    {
        // The file is removed when it goes out of scope, after the context read it.
        Poco::TemporaryFile file(folder);
        if (!WriteCertificateFile(file))
            continue;
        if (InstallContext(file.path(), passphraseHandler, certificateHandler))
            return;
    }
}

MyEmptyPassphraseHandler::MyEmptyPassphraseHandler(bool onServerSide)
    : Poco::Net::PrivateKeyPassphraseHandler(onServerSide)
{
}

MyEmptyPassphraseHandler::~MyEmptyPassphraseHandler() = default;

void MyEmptyPassphraseHandler::onPrivateKeyRequested(const void*, std::string& passphrase)
{
    passphrase.clear();
}

MyRejectCertificateHandler::MyRejectCertificateHandler(bool onServerSide)
    : Poco::Net::InvalidCertificateHandler(onServerSide)
{
}

MyRejectCertificateHandler::~MyRejectCertificateHandler() = default;

// The certificate reported is the one that failed, not necessarily the server's own: depth 0 is
// the server's, 1 its issuer, and so on up the chain.
void MyRejectCertificateHandler::onInvalidCertificate(const void*,
                                                      Poco::Net::VerificationErrorArgs& error)
{
    const auto& certificate = error.certificate();
    const std::string format = "%Y-%m-%d %H:%M:%S";
    CLog::GetInstance()->Log(
        kRejectCategory, CLog::Error, "Certificate rejected: ", error.errorMessage(), " (error ",
        error.errorNumber(), ", depth ", error.errorDepth(),
        "); subject: ", certificate.subjectName(), "; issuer: ", certificate.issuerName(),
        "; valid from ", Poco::DateTimeFormatter::format(certificate.validFrom(), format),
        " until ", Poco::DateTimeFormatter::format(certificate.expiresOn(), format));
    error.setIgnoreError(false);
}

}  // namespace Poco::Korvane
