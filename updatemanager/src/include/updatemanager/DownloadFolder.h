// The folder that installers and component files are downloaded into. What
// lands there is later installed with administrator rights, and its default
// place is a fixed name in a world-writable folder, so no file in it is
// trusted before the folder itself has been checked: it must be a real folder
// (not a link) owned by this user and closed to everyone else. Used on the
// update manager's thread; owned by the update manager.
//
// Two updaters of one user share the folder. The one that downloads a file
// claims it with a lock file beside it ("X.dmg.lock", flocked for as long as
// the claim lives, removed when it ends): another updater would otherwise
// delete or rewrite the image while the first downloads, checks or attaches
// it, and the first would then attach bytes no release record vouched for.
#pragma once

#include <map>
#include <string>

#include "basictools/Descriptor.h"

namespace Korvane::UpdateManager
{

class DownloadFolder
{
public:
    enum class Reporting
    {
        Always,    // every refusal is logged
        OnChange,  // a refusal is logged when it differs from the last one logged
    };

    explicit DownloadFolder(std::string path) : path_(std::move(path)) {}
    // Removes the lock files of the claims, still holding them.
    ~DownloadFolder();
    DownloadFolder(const DownloadFolder&) = delete;
    DownloadFolder& operator=(const DownloadFolder&) = delete;

    // The shared folder, unless it is another user's, a link or no folder:
    // another user could otherwise block this user's updates for good by
    // making it first. This user's private folder is used then
    // (Platform::PrivateDownloadFolder), which nobody else can make; where
    // there is none, shared + "-" + the user id beside it.
    static std::string ForThisUser(const std::string& shared);

    const std::string& Path() const { return path_; }
    void SetPath(std::string path);

    // Creates the folder with mode 0700 when it is missing and takes group
    // and other permissions away from a folder of ours. False, with an error
    // line, when it is a link, not a folder, someone else's, or cannot be
    // created; its files must then be treated as absent.
    bool Prepare(Reporting reporting);
    // Why the last Prepare refused the folder; empty after a success.
    const std::string& LastRefusal() const { return lastRefusal_; }

    // Claims file (a path in this folder) for this object's life. False,
    // with the line that says so in refusal, when another process holds it;
    // true when it is claimed, was already, or cannot be locked at all (no
    // name for the lock, a folder that Prepare refuses: nothing is written
    // there then).
    bool Claim(const std::string& file, std::string& refusal);

private:
    static std::string SharedFolderProblem(const std::string& shared);
    std::string Check();
    std::string CreateMissing();
    std::string Tighten();
    void Report(const std::string& refusal, Reporting reporting);

    std::string path_;
    std::string lastRefusal_;
    std::map<std::string, Descriptor> claims_;  // file -> its flocked lock file
};

}  // namespace Korvane::UpdateManager
