// Whoever can write a payload folder, but cannot read the maker's 0600 key,
// may change the payload while korvane-release packs it: swap a file that
// was checked for a link to the key (or its folder for a link to the key's
// folder), or write into a file being packed. The attacker here is another
// user who watches, with inotify, for the release to start reading a large
// payload file and strikes then. The release must fail naming the file or
// pack what it checked, never the key's bytes nor half-written files.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "ToolsTestSupport.h"

namespace Korvane::Test
{
namespace
{
namespace fs = boost::filesystem;

constexpr size_t kLargeFileBytes = 24 << 20;
const char* const kLarge = "opt/Acme/a-large.bin";  // packed before the two below
const char* const kCheckedFile = "opt/Acme/zz-checked.txt";
const char* const kCheckedFolder = "opt/Acme/zz";
const char* const kFileInCheckedFolder = "opt/Acme/zz/checked.txt";

enum class Attack
{
    None,
    FileForLink,
    FolderForLink,
    WriteInPlace,
    Append,
};

// The attacker: waits for the release to read the large file, then strikes.
int Strike(UserProcess& self, const std::string& payload, Attack attack,
           const std::string& linkTarget)
{
    const std::string large = payload + "/" + kLarge;
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, large.c_str(), IN_ACCESS) < 0)
        return 2;
    self.Report("watching");
    pollfd ready{watch, POLLIN, 0};
    alignas(inotify_event) char event[sizeof(inotify_event) + 256];
    if (poll(&ready, 1, 60000) <= 0 || read(watch, event, sizeof event) <= 0)
        return 3;
    bool struck = true;
    const auto swap = [&](const std::string& relative)
    {
        const std::string path = payload + "/" + relative;
        struck = rename(path.c_str(), (path + ".moved").c_str()) == 0 &&
                 symlink(linkTarget.c_str(), path.c_str()) == 0;
    };
    const int file = open(large.c_str(), O_WRONLY | (attack == Attack::Append ? O_APPEND : 0));
    switch (attack)
    {
        case Attack::None:
            break;
        case Attack::FileForLink:
            swap(kCheckedFile);
            break;
        case Attack::FolderForLink:
            swap(kCheckedFolder);
            break;
        case Attack::WriteInPlace:
            struck = pwrite(file, "x", 1, kLargeFileBytes / 2) == 1;
            break;
        case Attack::Append:
            struck = write(file, "more", 4) == 4;
            break;
    }
    close(file);
    self.Report(struck ? "struck" : "missed");
    return 0;
}

class KorvaneReleaseRaceTest : public KorvaneReleaseTest
{
protected:
    void SetUp() override
    {
        KorvaneReleaseTest::SetUp();
        chmod(folder_.Path().c_str(), 0755);  // the attacker reaches the payload
        // The maker's key and a folder of the maker's holding a copy of it,
        // closed to everyone else; the attacker only names them.
        const std::string secret = folder_ / "secret";
        fs::create_directories(secret + "/folder");
        chmod(secret.c_str(), 0700);
        key_ = ReadFile(DevelopmentKey());
        for (const std::string& file : {secret + "/key.pem", secret + "/folder/checked.txt"})
        {
            WriteFile(file, key_);
            chmod(file.c_str(), 0600);
        }
        keyBody_ = key_.substr(key_.find('\n') + 1, 40);
        checked_ = std::string(key_.size(), 'c');
        WriteFile(payload_ + "/" + kLarge, std::string(kLargeFileBytes, 'L'));
        WriteFile(payload_ + "/" + kCheckedFile, checked_);
        fs::create_directories(payload_ + "/" + kCheckedFolder);
        WriteFile(payload_ + "/" + kFileInCheckedFolder, checked_);
        for (fs::recursive_directory_iterator it(payload_), end; it != end; ++it)
            lchown(it->path().c_str(), kNobodyUid, kNobodyUid);
        lchown(payload_.c_str(), kNobodyUid, kNobodyUid);
    }

    // Says what in the catalog carries the key's bytes; empty when nothing does.
    std::string WhereTheKeyIs() const
    {
        for (const auto& [file, content] : Tree(catalog_))
            if (content.find(keyBody_) != std::string::npos)
                return file;
        return {};
    }

    std::string key_, keyBody_, checked_;
};

TEST_F(KorvaneReleaseRaceTest, AFileSwappedForALinkWhileTheReleaseRunsIsNeverFollowed)
{
    struct Case
    {
        std::string name;
        Attack attack;
        std::string linkTarget;
        std::string victim;  // the payload path the attack reaches
    };
    const Case cases[] = {
        {"no attack", Attack::None, "", ""},
        {"checked file swapped for a link to the key", Attack::FileForLink,
         folder_ / "secret/key.pem", kCheckedFile},
        {"checked folder swapped for a link to the key's folder", Attack::FolderForLink,
         folder_ / "secret/folder", kFileInCheckedFolder},
    };
    int version = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto before = Tree(catalog_);
        UserProcess attacker(kNobodyUid, [&](UserProcess& self)
                             { return Strike(self, payload_, c.attack, c.linkTarget); });
        ASSERT_EQ(attacker.NextReport(), "watching");
        const auto run = Release("1." + std::to_string(++version));
        EXPECT_EQ(attacker.NextReport(), "struck");
        EXPECT_EQ(attacker.Finish(), 0);

        EXPECT_EQ(WhereTheKeyIs(), "") << run.out << run.err;
        if (c.attack == Attack::None)
        {
            ASSERT_EQ(run.exitStatus, 0) << run.err;
        }
        if (run.exitStatus == 0)
        {
            std::map<std::string, std::string> packaged;
            const std::string base = catalog_ + "/files/ACME_1." + std::to_string(version);
            for (const auto& entry : ReadArchive(base + ".pkg"))
                packaged[entry.path] = entry.content;
            EXPECT_EQ(packaged[kCheckedFile], checked_);
            EXPECT_EQ(packaged[kFileInCheckedFolder], checked_);
            EXPECT_EQ(packaged[kLarge].size(), kLargeFileBytes);
        }
        else
        {
            EXPECT_EQ(run.exitStatus, 1) << run.out;
            EXPECT_EQ(run.err,
                      "korvane-release: payload file " + c.victim +
                          " changed while the release was made (it or a folder on its way "
                          "was replaced); release again once nothing writes to the payload\n");
            EXPECT_EQ(Tree(catalog_), before);
            --version;
        }
        // The attack undone for the next case.
        for (const char* swapped : {kCheckedFile, kCheckedFolder})
        {
            const std::string path = payload_ + "/" + swapped;
            if (!fs::exists(path + ".moved"))
                continue;
            fs::remove(path);
            fs::rename(path + ".moved", path);
        }
    }
}

// A file written while it is packed (in place, or grown) fails the release
// with one line naming it, and nothing reaches the catalog; the same release
// without the writer goes through.
TEST_F(KorvaneReleaseRaceTest, AFileWrittenWhileItIsPackedFailsTheRelease)
{
    struct Case
    {
        std::string name;
        Attack attack;
    };
    const Case cases[] = {
        {"no writer", Attack::None},
        {"written in place", Attack::WriteInPlace},
        {"grown", Attack::Append},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto before = Tree(catalog_);
        UserProcess attacker(
            kNobodyUid, [&](UserProcess& self) { return Strike(self, payload_, c.attack, ""); });
        ASSERT_EQ(attacker.NextReport(), "watching");
        const auto run = Release(c.attack == Attack::None ? "1.0" : "1.1");
        EXPECT_EQ(attacker.NextReport(), "struck");
        EXPECT_EQ(attacker.Finish(), 0);
        if (c.attack == Attack::None)
        {
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            continue;
        }
        EXPECT_EQ(run.exitStatus, 1) << run.out;
        EXPECT_EQ(run.err, std::string("korvane-release: payload file ") + kLarge +
                               " changed while the release was made (it was written while it was "
                               "packed); release again once nothing writes to the payload\n");
        EXPECT_EQ(Tree(catalog_), before);
    }
}

}  // namespace
}  // namespace Korvane::Test
