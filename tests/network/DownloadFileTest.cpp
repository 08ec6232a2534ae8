#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "NetworkTestSupport.h"
#include "network/DownloadFile.h"
#include "network/HttpTransfer.h"

namespace Korvane::Test
{
namespace
{
using UpdateManager::DownloadFile;
using UpdateManager::HttpTransfer;

// Larger than what the hashing thread waits for before it wakes, and no
// multiple of a chunk.
constexpr size_t kContentSize = 1000003;

// Writes content from offset on, in chunks of the transfer's size; calls
// midway once, after about half of it.
void WriteFrom(DownloadFile& file, const std::string& content, size_t offset,
               const std::function<void()>& midway = {})
{
    const size_t half = offset + (content.size() - offset) / 2;
    bool called = false;
    for (size_t at = offset; at < content.size(); at += HttpTransfer::ChunkSize)
    {
        if (!called && at >= half && midway)
        {
            midway();
            called = true;
        }
        const size_t size = std::min(HttpTransfer::ChunkSize, content.size() - at);
        file.Stream().write(content.data() + at, static_cast<std::streamsize>(size));
        ASSERT_TRUE(file.Stream().good());
    }
}

TEST(DownloadFileTest, DigestsAreThoseOfTheFileAsOnDisk)
{
    const std::string content = MakeContent(kContentSize, 7);
    // Kept bytes that differ from the content: the digest must be taken from
    // the disk, not from what this object wrote.
    std::string kept = content.substr(0, 600000);
    kept[10] = static_cast<char>(kept[10] ^ 0xff);
    const struct
    {
        const char* name;
        std::string onDisk;
        size_t offset;
        size_t size;
    } cases[] = {
        {"new file", "", 0, kContentSize},
        {"kept bytes before the offset", kept, 600000, kContentSize},
        {"overlap rewritten", kept, 600000 - 32768, kContentSize},
        {"smaller than one wake of the hashing thread", "", 0, 1000},
        {"empty", "", 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string path = folder / "setup.dmg";
        if (!c.onDisk.empty())
            WriteFile(path, c.onDisk);
        DownloadFile file(path, static_cast<int64_t>(c.offset));
        file.StartHashing(true, true);
        WriteFrom(file, content.substr(0, c.size), c.offset);
        EXPECT_EQ(file.Position(), static_cast<int64_t>(c.size));
        const UpdateManager::FileDigests digests = file.Close();
        const std::string onDisk = ReadFile(path);
        ASSERT_EQ(onDisk.size(), c.size);
        EXPECT_EQ(digests.md5, Md5Of(onDisk));
        EXPECT_EQ(digests.sha256, Sha256Of(onDisk));
    }
}

TEST(DownloadFileTest, OnlyTheDigestsAskedForAreComputed)
{
    const std::string content = MakeContent(kContentSize, 5);
    const struct
    {
        bool md5;
        bool sha256;
    } cases[] = {{true, false}, {false, true}, {true, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.md5 ? "MD5 " : "") + (c.sha256 ? "SHA-256" : ""));
        TempDir folder;
        DownloadFile file(folder / "setup.dmg", 0);
        file.StartHashing(c.md5, c.sha256);
        WriteFrom(file, content, 0);
        const UpdateManager::FileDigests digests = file.Close();
        EXPECT_EQ(digests.md5, c.md5 ? Md5Of(content) : "");
        EXPECT_EQ(digests.sha256, c.sha256 ? Sha256Of(content) : "");
    }
}

TEST(DownloadFileTest, RestartHashesOnlyWhatIsWrittenAfterIt)
{
    TempDir folder;
    const std::string path = folder / "setup.dmg";
    const std::string first = MakeContent(kContentSize, 1);
    const std::string second = MakeContent(kContentSize / 2, 2);
    WriteFile(path, first.substr(0, 400000));
    DownloadFile file(path, 400000 - 32768);
    file.StartHashing(true, true);
    WriteFrom(file, first.substr(0, 700000), 400000 - 32768);
    // Lets the hashing thread take in the first content, which Restart must
    // then throw away. Correct code passes with or without the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    file.Restart();
    EXPECT_EQ(file.Position(), 0);
    WriteFrom(file, second, 0);
    const UpdateManager::FileDigests digests = file.Close();
    EXPECT_EQ(digests.md5, Md5Of(second));
    EXPECT_EQ(digests.sha256, Sha256Of(second));
    EXPECT_EQ(ReadFile(path), second);
}

TEST(DownloadFileTest, NoDigestWithoutHashing)
{
    TempDir folder;
    DownloadFile file(folder / "setup.dmg", 0);
    WriteFrom(file, MakeContent(kContentSize, 3), 0);
    const UpdateManager::FileDigests digests = file.Close();
    EXPECT_EQ(digests.md5, "");
    EXPECT_EQ(digests.sha256, "");
}

// Whatever may have changed the file behind the writer's back leaves the
// digest to a full read of the file.
TEST(DownloadFileTest, NoDigestWhenTheFileMayHaveChangedBehindTheWriter)
{
    const std::string content = MakeContent(kContentSize, 4);
    const struct
    {
        const char* name;
        std::function<void(const std::string& path)> touch;
        std::string leftover;
    } cases[] = {
        {"another writer changed written bytes",
         [](const std::string& path)
         {
             const int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "XXXX", 4, 0), 4);
             ::close(fd);
         },
         ""},
        {"opened by another reader",
         [](const std::string& path)
         {
             const int fd = ::open(path.c_str(), O_RDONLY);
             ASSERT_GE(fd, 0);
             ::close(fd);
         },
         ""},
        {"renamed away and replaced",
         [](const std::string& path)
         {
             ASSERT_EQ(std::rename(path.c_str(), (path + ".old").c_str()), 0);
             WriteFile(path, "another file");
         },
         ""},
        {"mode changed", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); },
         ""},
        {"longer on disk than what was written", {}, content + "tail"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string path = folder / "setup.dmg";
        if (!c.leftover.empty())
            WriteFile(path, c.leftover);
        DownloadFile file(path, 0);
        file.StartHashing(true, true);
        WriteFrom(
            file, content, 0,
            c.touch ? std::function<void()>([&] { c.touch(path); }) : std::function<void()>());
        const UpdateManager::FileDigests digests = file.Close();
        EXPECT_EQ(digests.md5, "");
        EXPECT_EQ(digests.sha256, "");
    }
}

TEST(DownloadFileTest, UnopenableFileThrows)
{
    TempDir folder;
    EXPECT_THROW(DownloadFile(folder / "missing/setup.dmg", 0), std::runtime_error);
}

}  // namespace
}  // namespace Korvane::Test
