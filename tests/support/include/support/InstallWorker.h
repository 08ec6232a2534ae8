// Fixtures for tests of the install thread: a scope that destroys the
// process-wide worker at its end, a wait for a record to leave the state its
// command started in, and a gate that holds the worker inside one command.
//
// The gate is a named pipe that the worker is asked to extract as a zip
// archive: opening it for reading blocks until the test opens the writing
// end, so the worker sits inside that command, with its pending ring empty
// and its completed ring untouched, until the test releases it. Nothing in
// the worker knows about this. Header-only; one test thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "model/ProductState.h"
#include "updatemanager/install/InstallThread.h"
#include "updatemanager/install/Installer.h"

namespace Korvane::Test
{

struct InstallThreadScope
{
    InstallThreadScope() = default;
    ~InstallThreadScope() { UpdateManager::InstallThread::DestroyInstance(); }
    InstallThreadScope(const InstallThreadScope&) = delete;
    InstallThreadScope& operator=(const InstallThreadScope&) = delete;
};

// True once the record's state is no longer from; false after the limit.
inline bool WaitWhileState(const UpdateManager::Installer& installer,
                           UpdateManager::ProductState from,
                           std::chrono::seconds limit = std::chrono::seconds(120))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (installer.GetState() == from)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class WorkerGate
{
public:
    // path must end in ".zip" and not exist yet.
    explicit WorkerGate(const std::string& path) : path_(path)
    {
        if (mkfifo(path.c_str(), 0600) != 0)
            throw std::runtime_error("cannot make the pipe " + path);
        record_.Init({"gate"}, "", path, "", UpdateManager::ProductState::Unknown, "", "");
        record_.SetState(UpdateManager::ProductState::InstallInProgress);
    }

    // Releases the worker and waits until it is done with the record, so that
    // the record is not destroyed under it; a worker not yet at the gate
    // finds no pipe any more.
    ~WorkerGate()
    {
        Release();
        unlink(path_.c_str());
        WaitWhileState(record_, UpdateManager::ProductState::InstallInProgress,
                       std::chrono::seconds(10));
    }

    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;

    UpdateManager::Installer* Record() { return &record_; }

    // True once the worker is blocked reading the pipe: only then does opening
    // its writing end without waiting succeed.
    bool WaitUntilHeld(std::chrono::seconds limit = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (writer_ < 0)
        {
            writer_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer_ >= 0)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Lets the held command go on; it reads an empty archive.
    void Release()
    {
        if (writer_ < 0)
            writer_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer_ >= 0)
            close(writer_);
        writer_ = -1;
    }

private:
    std::string path_;
    int writer_ = -1;
    UpdateManager::Installer record_;
};

}  // namespace Korvane::Test
