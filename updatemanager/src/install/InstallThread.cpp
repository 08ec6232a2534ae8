#include "updatemanager/install/InstallThread.h"

#include <Poco/Exception.h>

#include <chrono>
#include <exception>

#include "basictools/CLog.h"
#include "basictools/FailureTexts.h"
#include "updatemanager/install/InstallCommands.h"
#include "updatemanager/install/Installer.h"

namespace Korvane::UpdateManager
{

namespace
{
constexpr auto kIdlePoll = std::chrono::milliseconds(500);

void LogCommandFailure(Installer& installer, const std::string& text)
{
    CLog::GetInstance()->Log("install", CLog::Error, "Failed to run installer: ", text);
    installer.SetFailureReason(FailureText(Failure::InstallationStopped, {{"ERROR", text}}));
}
}  // namespace

bool Installer::Install()
{
    return InstallThread::GetInstance()->Push(this);
}

InstallThread::InstallThread() : worker_([this] { Run(); }) {}

InstallThread::~InstallThread()
{
    stop_.exchange(true);
    if (worker_.joinable())
        worker_.join();
}

bool InstallThread::Push(Installer* installer)
{
    if (!installer)
        return false;
    if (pending_.push(installer))
        return true;
    CLog::GetInstance()->Log("install", CLog::Error, "Installer command for ",
                             installer->GetInstallerFile(), " failed to be pushed in the queue.");
    return false;
}

bool InstallThread::AnyCompleted() const
{
    return completed_.read_available() > 0;
}

Installer* InstallThread::TakeCompleted()
{
    Installer* installer = nullptr;
    return completed_.pop(installer) ? installer : nullptr;
}

void InstallThread::Run()
{
    CLog::GetInstance()->Log("install", CLog::Info, "Start install thread");
    while (!stop_.load())
    {
        Installer* installer = nullptr;
        if (!pending_.pop(installer))
        {
            if (!stop_.load())
                std::this_thread::sleep_for(kIdlePoll);
            continue;
        }
        if (!installer)
            continue;
        Perform(*installer);
        // A full completed ring means nobody is draining it; the record's
        // state still tells the update loop how the command ended.
        completed_.push(installer);
    }
}

// Whatever a command throws ends it in "error": an exception must neither
// kill the worker nor leave the record looking as if it were still running.
void InstallThread::Perform(Installer& installer)
{
    try
    {
        RunCommand(installer);
        return;
    }
    catch (const Poco::Exception& error)
    {
        LogCommandFailure(installer, error.displayText());
    }
    catch (const std::exception& error)
    {
        LogCommandFailure(installer, error.what());
    }
    catch (...)
    {
        LogCommandFailure(installer, "unknown error");
    }
    installer.SetState(ProductState::Error);
}

}  // namespace Korvane::UpdateManager
