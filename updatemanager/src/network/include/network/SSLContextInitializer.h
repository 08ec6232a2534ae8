// Installs the process's default client TLS context in POCO's SSLManager:
// the system's certificate authorities plus the carried ones, the server's
// certificate verified, a certificate that fails verification rejected, any
// private-key passphrase request answered with an empty passphrase.
//
// Constructing an SSLContextInitializer runs the set-up once per process (a
// second one only takes its hold on the OpenSSL initialisation); destroying it
// releases that hold. The installed context and handlers stay for the rest of
// the process and are shared read-only by every HTTPS session on any thread.
// Construct it on the thread that makes the first request, before that request.
#pragma once

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>

namespace Poco::Korvane
{

class SSLContextInitializer : public Poco::Crypto::OpenSSLInitializer
{
public:
    SSLContextInitializer();
    virtual ~SSLContextInitializer();

private:
    static void SetUp();
};

class MyEmptyPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler
{
public:
    explicit MyEmptyPassphraseHandler(bool onServerSide = false);
    virtual ~MyEmptyPassphraseHandler();
    void onPrivateKeyRequested(const void* sender, std::string& passphrase) override;
};

// Logs the failed verification and leaves the error not ignored, so the
// handshake fails.
class MyRejectCertificateHandler : public Poco::Net::InvalidCertificateHandler
{
public:
    explicit MyRejectCertificateHandler(bool onServerSide = false);
    virtual ~MyRejectCertificateHandler();
    void onInvalidCertificate(const void* sender, Poco::Net::VerificationErrorArgs& error) override;
};

}  // namespace Poco::Korvane
