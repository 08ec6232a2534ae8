#include "standins/InstallJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "basictools/FileReplacement.h"
#include "basictools/FileWrites.h"

namespace Korvane::Tools
{

const char* const kJournalFolderName = ".korvane-staging";
const char* const kHiddenCopyPrefix = ".korvane-new-";

namespace
{
const std::string kJournalFile = std::string(kJournalFolderName) + "/journal";
const std::string kAsidePrefix = std::string(kJournalFolderName) + "/aside-";

struct Entry
{
    InstallJournal::Step step;
    std::string path;
    std::string aside;
    size_t start = 0;  // where its record begins in the journal
};

// "<length>:<bytes>", so that no byte of a name can break a record.
void AppendField(std::string& record, const std::string& text)
{
    record += std::to_string(text.size()) + ":" + text;
}

bool ReadField(const std::string& text, size_t& at, std::string& field)
{
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos || colon == at || colon - at > 10)
        return false;
    size_t length = 0;
    for (size_t i = at; i < colon; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        length = length * 10 + static_cast<size_t>(text[i] - '0');
    }
    if (colon + 1 + length > text.size())
        return false;
    field = text.substr(colon + 1, length);
    at = colon + 1 + length;
    return true;
}

// The whole records; a record cut short by a kill was never acted on.
std::vector<Entry> ReadEntries(const std::string& text)
{
    std::vector<Entry> entries;
    size_t at = 0;
    while (at < text.size())
    {
        Entry entry{static_cast<InstallJournal::Step>(text[at]), {}, {}, at};
        ++at;
        if (!ReadField(text, at, entry.path) || !ReadField(text, at, entry.aside) ||
            at >= text.size() || text[at] != '\n')
            break;
        ++at;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// What the file holds, or no more than limit and a byte past it; closes it.
std::string ReadAndClose(int file, size_t limit)
{
    std::string text;
    if (file < 0)
        return text;
    char buffer[65536];
    ssize_t got;
    while (text.size() <= limit && (got = read(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    close(file);
    return text;
}

std::string ReadJournal(int treeFd)
{
    return ReadAndClose(openat(treeFd, kJournalFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC),
                        std::string().max_size());
}

// Whether someone other than this user may change what the folder holds.
bool OthersMayChange(int folder)
{
    struct stat status
    {
    };
    return fstat(folder, &status) != 0 || status.st_uid != geteuid() ||
           (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The folder that holds path below root, walked without following links;
// -1 when it is gone. With others, tells whether a folder on the way is one
// that another user may change (and so may have moved, emptied or filled).
int OpenParent(int root, const std::string& path, std::string& name, bool* others = nullptr)
{
    int current = fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (others)
        *others = current >= 0 && OthersMayChange(current);
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
    {
        if (slash == start)
            continue;
        const std::string part = path.substr(start, slash - start);
        const int next =
            openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(current);
        if (next < 0)
            return -1;
        current = next;
        if (others && OthersMayChange(current))
            *others = true;
    }
    name = path.substr(start);
    return current;
}

// A step in a folder that another user may change is undone as far as that
// user left it possible: what they moved, removed or put there is theirs,
// and a step it stops must not hold every later installation.
bool Undo(int targetFd, int treeFd, const Entry& entry)
{
    if (entry.step == InstallJournal::Step::Receipt)
        return true;
    std::string name;
    bool others = false;
    const int parent = OpenParent(targetFd, entry.path, name, &others);
    if (parent < 0)
        return others || entry.step == InstallJournal::Step::MadeFolder ||
               entry.step == InstallJournal::Step::Placed;
    struct stat status
    {
    };
    bool undone = true;
    switch (entry.step)
    {
        case InstallJournal::Step::MadeFolder:
            // Journalled before it is made: killed in between, the name may be
            // another user's folder (in /tmp), which stays.
            if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(status.st_mode) && status.st_uid == geteuid())
                undone = unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
            break;
        case InstallJournal::Step::Placed:
            if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISDIR(status.st_mode) &&
                (entry.aside.empty() || entry.aside == InstallJournal::Identity(status)))
                undone = unlinkat(parent, name.c_str(), 0) == 0;
            break;
        case InstallJournal::Step::MovedAside:
            if (fstatat(treeFd, entry.aside.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
                undone = renameat(treeFd, entry.aside.c_str(), parent, name.c_str()) == 0;
            break;
        case InstallJournal::Step::Receipt:
        case InstallJournal::Step::LinkedBeside:
        case InstallJournal::Step::KeptBeside:
        {
            std::string keptName;
            const int keptParent = OpenParent(targetFd, entry.aside, keptName);
            struct stat current
            {
            };
            // Renaming one of two links of a file over the other does nothing:
            // where the file was never replaced, the link beside just goes.
            if (keptParent >= 0 &&
                fstatat(keptParent, keptName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
                undone = fstatat(parent, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 current.st_ino == status.st_ino && current.st_dev == status.st_dev
                             ? unlinkat(keptParent, keptName.c_str(), 0) == 0
                             : renameat(keptParent, keptName.c_str(), parent, name.c_str()) == 0;
            if (keptParent >= 0)
                close(keptParent);
            break;
        }
    }
    close(parent);
    return undone || others;
}
}  // namespace

InstallJournal::~InstallJournal()
{
    if (fd_ >= 0)
        close(fd_);
}

bool InstallJournal::Start(int treeFd, std::string& error)
{
    if (mkdirat(treeFd, kJournalFolderName, 0700) != 0)
    {
        error = "cannot start the installation's journal: " + std::string(std::strerror(errno));
        return false;
    }
    fd_ = openat(treeFd, kJournalFile.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
    {
        error = "cannot start the installation's journal: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

bool InstallJournal::Record(Step step, const std::string& path, const std::string& aside,
                            std::string& error)
{
    std::string record(1, static_cast<char>(step));
    AppendField(record, path);
    AppendField(record, aside);
    record += '\n';
    if (fd_ < 0 || !WriteAll(fd_, record.data(), record.size()) || fdatasync(fd_) != 0)
    {
        error = "cannot write the installation's journal: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

std::string InstallJournal::Identity(const struct stat& status)
{
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

std::string InstallJournal::NextAside()
{
    return kAsidePrefix + std::to_string(++asides_);
}

std::string InstallJournal::UnusedName(int folder, const std::string& prefix)
{
    std::string name;
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        name = prefix + RandomLetters();
        struct stat status
        {
        };
        if (name.size() > prefix.size() &&
            fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            break;
    }
    // Made with O_EXCL or linkat all the same, which refuse a name taken meanwhile.
    return name;
}

// Each step undone is cut from the journal's end before the next: a rollback
// that is itself killed leaves only what it has still to undo, and a file
// it already put back is never taken for what the installation placed.
bool InstallJournal::RollBack(int targetFd, int treeFd)
{
    const std::vector<Entry> entries = ReadEntries(ReadJournal(treeFd));
    const int journal = openat(treeFd, kJournalFile.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    bool complete = true;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
    {
        complete = Undo(targetFd, treeFd, *entry) && complete;
        if (complete && (journal < 0 || ftruncate(journal, static_cast<off_t>(entry->start)) != 0 ||
                         fdatasync(journal) != 0))
            complete = false;
    }
    if (journal >= 0)
        close(journal);
    return complete;
}

void InstallJournal::Finish(int targetFd, int treeFd)
{
    for (const Entry& entry : ReadEntries(ReadJournal(treeFd)))
    {
        const bool copy = entry.step == Step::Placed && entry.aside.empty();
        if (entry.step != Step::LinkedBeside && !copy)
            continue;
        std::string name;
        const int parent = OpenParent(targetFd, copy ? entry.path : entry.aside, name);
        if (parent < 0)
            continue;
        if (!copy || name.compare(0, std::strlen(kHiddenCopyPrefix), kHiddenCopyPrefix) == 0)
            unlinkat(parent, name.c_str(), 0);
        close(parent);
    }
}

bool InstallJournal::Recover(int targetFd, int treeFd)
{
    const std::vector<Entry> entries = ReadEntries(ReadJournal(treeFd));
    if (!entries.empty() && entries.front().step == Step::Receipt)
    {
        const Entry& receipt = entries.front();
        const int file = open(receipt.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const bool written = file >= 0 && ReadAndClose(file, receipt.aside.size()) == receipt.aside;
        if (written)
        {
            Finish(targetFd, treeFd);
            return true;
        }
    }
    return RollBack(targetFd, treeFd);
}

}  // namespace Korvane::Tools
