// The check that a folder of this user's is out of every other user's reach,
// shared by every private folder the program makes (the volumes folder, the
// downloads' fallback, the socket folder) and by root's homes of the helper:
// each folder from a base down to the folder itself must be a real folder
// (links are not followed), owned by this user and writable neither by its
// group nor by anyone else; nobody else can then add, remove or replace
// anything on the way. Any thread.
#pragma once

#include <string>
#include <vector>

namespace Korvane::Platform
{

struct PrivateFolderCandidate
{
    // Absolute; taken from the environment variable named, so it may be
    // empty or relative.
    std::string base;
    std::vector<std::string> components;
    std::string variable;

    std::string Path() const;
};

// Creates or reuses base/components..., checking the base and every folder
// below it; the last one is made 0700. Empty when it is usable; otherwise
// the reason, naming the folder that failed the check.
std::string MakePrivateFolder(const PrivateFolderCandidate& candidate);

// The rule for one folder that is there already, without making anything:
// empty when path is itself a folder (not a link) that this user owns and
// that neither its group nor anyone else may write; otherwise the reason.
// For root's own folders, such as a helper's home, whose contents count only
// when nobody else could have put them there.
std::string CheckFolderOfThisUser(const std::string& path);

// The path of the first candidate that MakePrivateFolder accepts, or empty
// with one reason per candidate in refusals.
std::string FirstPrivateFolder(const std::vector<PrivateFolderCandidate>& candidates,
                               std::vector<std::string>& refusals);

}  // namespace Korvane::Platform
