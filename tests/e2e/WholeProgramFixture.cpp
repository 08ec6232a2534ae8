/*
 * Sets up the inputs of one updater run and reads back what it left behind. Tests add products,
 * start a server on the catalog, then run the updater either to its end with RunUpdater or in the
 * background with StartUpdater and WaitForExit. Both pass the path of one argument file in the
 * environment, and Relaunched and RelaunchHappened later look at that same file. Installer names
 * collected by AddProduct decide what RemoveDownloads deletes.
 */
#include "WholeProgramFixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <thread>

#include "platform/HelperConfiguration.h"
#include "platform/SystemPaths.h"

namespace Korvane::Test
{

namespace fs = boost::filesystem;

namespace
{

const char* const kDownloadFolder = "/tmp/Korvane";

// Each part ends at a NUL, so "a\0b\0" gives {"a", "b"} and empty text gives no parts. Text after
// the last NUL is dropped.
Arguments SplitNul(const std::string& text)
{
    Arguments parts;
    size_t start = 0;
    for (size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start))
    {
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string Recorder()
{
    return BuildPath("tests/cli/argv_recorder");
}

}  // namespace

void WholeProgramFixture::SetUp()
{
    KORVANE_REQUIRE_DISPLAY();
    fs::create_directories(Platform::InstallTarget());
}

void WholeProgramFixture::TearDown()
{
    // Destroyed here, while the folder it was given still exists.
    server.reset();
    RemoveDownloads();
}

CatalogProduct WholeProgramFixture::Product(const std::string& sku, const std::string& version)
{
    CatalogProduct product;
    product.sku = sku;
    product.version = version;
    product.payloadPath = PayloadPath(sku);
    product.payloadContent = PayloadContent(sku, version);
    return product;
}

std::string WholeProgramFixture::PayloadPath(const std::string& sku)
{
    // Relative, without a leading slash, because InstalledPayload appends it to the install
    // target.
    return "opt/korvane/" + sku + "/installed.txt";
}

std::string WholeProgramFixture::PayloadContent(const std::string& sku, const std::string& version)
{
    return sku + " " + version + "\n";
}

std::string WholeProgramFixture::AddProduct(const CatalogProduct& product,
                                            const std::string& catalogFolder)
{
    const std::string installer = catalogFolder.empty()
                                      ? catalog.Add(product)
                                      : ProductCatalogWriter(catalogFolder).Add(product);
    // Recorded before the cleanup below, so that the cleanup covers this installer too.
    installers_.push_back(installer);
    // A download left by an earlier, interrupted run would change the start.
    RemoveDownloads();
    return installer;
}

ServerProcess& WholeProgramFixture::StartServer(ServerOptions options)
{
    if (options.catalog.empty())
        options.catalog = catalog.Folder();
    // A second call builds the new server before the old one is destroyed, and references returned
    // earlier then dangle.
    server = std::make_unique<ServerProcess>(options, folder.Path());
    return *server;
}

std::string WholeProgramFixture::UpdaterPath()
{
    return BuildPath("updater/updater");
}

Arguments WholeProgramFixture::UpdaterArguments(const std::string& sku, const std::string& server,
                                                const Arguments& extra) const
{
    Arguments arguments = {"--product-sku", sku, "--server", server};
    // Extra options must come before "--", which starts the relaunch command. Its arguments hold a
    // space and a two-byte UTF-8 character to exercise quoting and encoding.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.insert(arguments.end(), {"--", Recorder(), "a b", "\xC3\xA9"});
    return arguments;
}

ProcessResult WholeProgramFixture::RunUpdater(const std::string& updater,
                                              const Arguments& arguments,
                                              const Environment& extra) const
{
    Arguments argv{updater};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Environment environment{{"KORVANE_ARGV_FILE", argvFile_}};
    // Inserting into a map keeps existing keys, so extra cannot redirect the argument file.
    environment.insert(extra.begin(), extra.end());
    return RunProcess(updater, argv, environment, 120);
}

std::unique_ptr<ChildProcess> WholeProgramFixture::StartUpdater(const Arguments& arguments,
                                                                const Environment& extra) const
{
    Environment environment{{"KORVANE_ARGV_FILE", argvFile_}};
    environment.insert(extra.begin(), extra.end());
    // Local copies let the callback hold its own strings instead of a pointer to this fixture.
    const std::string errors = errorsFile_;
    const std::string output = outputFile_;
    return std::make_unique<ChildProcess>(
        UpdaterPath(), arguments, environment,
        [errors, output]
        {
            // Truncating keeps the errors of an earlier start out of UpdaterErrors. If the open
            // fails, the stream stays as it was.
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0)
                ::dup2(err, 2);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0)
                ::dup2(out, 1);
        });
}

std::string WholeProgramFixture::UpdaterErrors() const
{
    return fs::exists(errorsFile_) ? ReadFile(errorsFile_) : std::string();
}

std::string WholeProgramFixture::UpdaterOutput() const
{
    return fs::exists(outputFile_) ? ReadFile(outputFile_) : std::string();
}

int WholeProgramFixture::WaitForExit(ChildProcess& updater)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (updater.Running())
    {
        // On a timeout Stop is not called, so the updater is still running and remains the
        // caller's to end.
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return updater.Stop();
}

Arguments WholeProgramFixture::ExpectedRelaunch(bool completed) const
{
    // The quotation marks are part of the expected values: a b must arrive as five characters,
    // quotes included.
    Arguments expected = {"\"" + Recorder() + "\"", "\"a b\"", "\"\xC3\xA9\""};
    if (!completed)
        expected.push_back("--disable-auto-update");
    return expected;
}

Arguments WholeProgramFixture::Relaunched() const
{
    return SplitNul(ReadFile(argvFile_));
}

bool WholeProgramFixture::RelaunchHappened() const
{
    // The file outlives a run, so a test that updates repeatedly must remove it before each one,
    // or an old relaunch counts as new.
    return fs::exists(argvFile_);
}

std::string WholeProgramFixture::InstalledPayload(const std::string& sku) const
{
    return ReadFile(Platform::InstallTarget() + "/" + PayloadPath(sku));
}

bool WholeProgramFixture::HelperStarted() const
{
    // Judged by the pid file alone, not by whether the process is alive.
    return fs::exists(Platform::HelperPidPath());
}

std::string WholeProgramFixture::HelperPermittedExecutable() const
{
    Platform::HelperConfiguration configuration;
    // An unreadable configuration and an empty client list both give an empty string.
    if (!Platform::ReadHelperConfiguration(Platform::HelperConfigurationPath(), configuration))
        return {};
    return configuration.permittedClients.empty()
               ? std::string()
               : configuration.permittedClients.back().executable;
}

bool WholeProgramFixture::InDownloadFolder(const std::string& installer) const
{
    return fs::exists(std::string(kDownloadFolder) + "/" + installer);
}

void WholeProgramFixture::RemoveDownloads() const
{
    for (const auto& installer : installers_)
    {
        // The error code overload does not throw, so one failed removal does not stop the rest.
        boost::system::error_code ignored;
        fs::remove(std::string(kDownloadFolder) + "/" + installer, ignored);
        fs::remove(std::string(kDownloadFolder) + "/" + installer + ".confirm", ignored);
        fs::remove(std::string(kDownloadFolder) + "/" + installer + ".release", ignored);
        fs::remove(std::string(kDownloadFolder) + "/" + installer + ".lock", ignored);
    }
}

}  // namespace Korvane::Test
