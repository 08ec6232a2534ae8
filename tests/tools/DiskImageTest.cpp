// The release's disk image read by two readers that share no code with its
// writer: libarchive's (which the updater's side uses) and xorriso's. Both
// see the same names (Rock Ridge), bytes, modes and time stamp; a second
// image of the same inputs is the same bytes.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <map>
#include <random>
#include <string>

#include "korvane-release/DiskImageWriter.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

namespace fs = boost::filesystem;
namespace kt = Korvane::Test;

namespace
{
constexpr long long kStamp = 1700000000;  // 2023-11-14 22:13:20 UTC

std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

class DiskImageTest : public ::testing::Test
{
protected:
    // Names a plain ISO 9660 reader could not hold: lower case, two dots, a
    // long one, and two that fold to the same plain name.
    const std::map<std::string, std::string> files_ = {
        {"Acme_Product_1_2_3.pkg", RandomBytes(5000, 1)},
        {"Acme_Product_1_2_3.pkg.sig", RandomBytes(64, 2)},
        {"a-rather-long-name-for-an-iso-image-file-of-the-release.txt", RandomBytes(2048, 3)},
        {"Empty", ""},
        {"x.y", "one"},
        {"X.Y", "two"},
    };

    std::string Image(const std::string& name)
    {
        std::vector<Korvane::Release::ImageFile> items;
        std::vector<int> open;
        const std::string sources = sandbox_ / "sources";
        fs::create_directories(sources);
        for (const auto& [file, bytes] : files_)
        {
            kt::WriteFile(sources + "/" + file, bytes);
            open.push_back(::open((sources + "/" + file).c_str(), O_RDONLY | O_CLOEXEC));
            items.push_back({file, open.back()});
        }
        const std::string image = sandbox_ / name;
        open.push_back(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        Korvane::Release::WriteDiskImage(open.back(), "Acme", items, kStamp);
        for (const int fd : open)
            close(fd);
        return image;
    }

    // Writes files (name to bytes) as an image at image.
    void WriteImage(const std::map<std::string, std::string>& files, const std::string& image)
    {
        const std::string sources = sandbox_ / "odd-sources";
        fs::remove_all(sources);
        fs::create_directories(sources);
        std::vector<Korvane::Release::ImageFile> items;
        std::vector<int> open;
        unsigned n = 0;
        for (const auto& [file, bytes] : files)
        {
            const std::string source = sources + "/" + std::to_string(n++);
            kt::WriteFile(source, bytes);
            open.push_back(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
            items.push_back({file, open.back()});
        }
        open.push_back(::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        const auto closeAll = [&]
        {
            for (const int fd : open)
                close(fd);
        };
        try
        {
            Korvane::Release::WriteDiskImage(open.back(), "Acme", items, kStamp);
        }
        catch (...)
        {
            closeAll();
            throw;
        }
        closeAll();
    }

    // Every regular file of the image as libarchive reads it.
    static std::map<std::string, std::string> ReadImage(const std::string& image)
    {
        std::map<std::string, std::string> read;
        archive* reader = archive_read_new();
        archive_read_support_format_iso9660(reader);
        if (archive_read_open_filename(reader, image.c_str(), 1 << 16) == ARCHIVE_OK)
        {
            archive_entry* entry = nullptr;
            while (archive_read_next_header(reader, &entry) == ARCHIVE_OK)
            {
                if (archive_entry_filetype(entry) != AE_IFREG)
                    continue;
                std::string& bytes = read[archive_entry_pathname(entry)];
                char buffer[8192];
                for (la_ssize_t got; (got = archive_read_data(reader, buffer, sizeof buffer)) > 0;)
                    bytes.append(buffer, static_cast<size_t>(got));
            }
        }
        archive_read_free(reader);
        return read;
    }

    kt::Sandbox sandbox_;
};

TEST_F(DiskImageTest, LibarchiveReadsTheNamesBytesModesAndStamp)
{
    const std::string image = Image("image.dmg");
    archive* reader = archive_read_new();
    archive_read_support_format_iso9660(reader);
    ASSERT_EQ(archive_read_open_filename(reader, image.c_str(), 1 << 16), ARCHIVE_OK);
    std::map<std::string, std::string> read;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK)
    {
        const std::string path = archive_entry_pathname(entry);
        if (path == "." && archive_entry_filetype(entry) == AE_IFDIR)
            continue;  // the root
        EXPECT_EQ(archive_entry_filetype(entry), static_cast<unsigned>(AE_IFREG)) << path;
        EXPECT_EQ(archive_entry_perm(entry), 0644u) << path;
        EXPECT_EQ(archive_entry_mtime(entry), kStamp) << path;
        std::string& bytes = read[path];
        char buffer[8192];
        for (la_ssize_t got; (got = archive_read_data(reader, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<size_t>(got));
    }
    archive_read_free(reader);
    EXPECT_EQ(read, files_);
}

TEST_F(DiskImageTest, XorrisoExtractsTheSameFilesAndStamp)
{
    KORVANE_REQUIRE_PROGRAMS("/usr/bin/xorriso");
    const std::string image = Image("image.dmg");
    const std::string out = sandbox_ / "out";
    const auto extracted = kt::RunProcess(
        "/usr/bin/xorriso", {"xorriso", "-osirrox", "on", "-indev", image, "-extract", "/", out});
    ASSERT_EQ(extracted.exitStatus, 0) << extracted.err;
    EXPECT_EQ(extracted.err.find("FAILURE"), std::string::npos) << extracted.err;
    EXPECT_EQ(extracted.err.find("WARNING"), std::string::npos) << extracted.err;
    std::map<std::string, std::string> read;
    for (fs::directory_iterator it(out), end; it != end; ++it)
    {
        read[it->path().filename().string()] = kt::ReadFile(it->path().string());
        EXPECT_EQ(fs::last_write_time(it->path()), kStamp) << it->path();
    }
    EXPECT_EQ(read, files_);

    // Without Rock Ridge, a reader sees the plain names: one for each file.
    const std::string plain = sandbox_ / "plain";
    const auto plainExtracted =
        kt::RunProcess("/usr/bin/xorriso", {"xorriso", "-read_fs", "norock", "-osirrox", "on",
                                            "-indev", image, "-extract", "/", plain});
    ASSERT_EQ(plainExtracted.exitStatus, 0) << plainExtracted.err;
    std::map<std::string, std::string> plainRead;
    for (fs::directory_iterator it(plain), end; it != end; ++it)
        plainRead[kt::ReadFile(it->path().string())] = it->path().filename().string();
    EXPECT_EQ(plainRead.size(), files_.size());
    EXPECT_EQ(plainRead[files_.at("X.Y")], "X.Y");
    EXPECT_EQ(plainRead[files_.at("x.y")], "X1.Y");
    EXPECT_EQ(plainRead[files_.at("Acme_Product_1_2_3.pkg.sig")], "ACME_PRODUCT_1_2_3_PKG.SIG");

    const auto volume = kt::RunProcess("/usr/bin/xorriso",
                                       {"xorriso", "-indev", image, "-pvd_info"});
    EXPECT_NE(volume.out.find("Volume Id    : ACME"), std::string::npos) << volume.out;
    EXPECT_NE(volume.out.find("Creation Time: 2023111422132000"), std::string::npos) << volume.out;
}

// Names a writer could get wrong, and many of them: long ones near the
// longest a record holds, UTF-8 beyond ASCII, names that differ only by case
// (thirty-two of one name, whose plain names need two-digit suffixes),
// several empty files, and enough files for the root to span many sectors.
// libarchive reads back exactly the names and bytes written; a name too long
// for its record is refused rather than written so that it reads otherwise.
TEST_F(DiskImageTest, OddNamesAndManyFilesReadBackExactly)
{
    std::vector<std::map<std::string, std::string>> sets;
    sets.push_back({{std::string(100, 'n') + ".pkg", "long"},
                    {std::string(120, 'm'), "longest"},
                    {"x." + std::string(40, 'e'), "long extension"},
                    {".hidden", "a leading dot"},
                    {"trailing.", "a final dot"},
                    {"with space;and#signs", "odd signs"}});
    sets.push_back({{u8"Ünïcødé-名前.pkg", "non-ASCII"},
                    {u8"📦.sig", "four-byte UTF-8"}});
    std::map<std::string, std::string> cases;
    for (unsigned mask = 0; mask < 32; ++mask)
    {
        std::string name = "abcd.e";
        for (unsigned bit = 0; bit < 5; ++bit)
            if (mask & (1u << bit))
                name[bit < 4 ? bit : 5] = static_cast<char>(std::toupper(name[bit < 4 ? bit : 5]));
        cases[name] = RandomBytes(mask * 97, mask);
    }
    cases["ABCD1.E"] = "a real name that a suffix would give";
    cases["empty-one"] = "";
    cases["empty-two"] = "";
    sets.push_back(cases);
    std::map<std::string, std::string> many;
    for (unsigned i = 0; i < 600; ++i)
        many["file-" + std::to_string(i) + ".bin"] = RandomBytes(i % 3 == 0 ? 0 : 3000 + i, i);
    sets.push_back(many);

    for (size_t at = 0; at < sets.size(); ++at)
    {
        SCOPED_TRACE("set " + std::to_string(at));
        const std::string image = sandbox_ / ("odd-" + std::to_string(at) + ".dmg");
        std::string refusal;
        try
        {
            WriteImage(sets[at], image);
        }
        catch (const std::runtime_error& error)
        {
            refusal = error.what();
        }
        EXPECT_EQ(refusal, "");
        if (refusal.empty())
        {
            EXPECT_EQ(ReadImage(image), sets[at]);
        }
    }

    // A name too long for its record is refused, naming it.
    const std::string tooLong(255, 'z');
    try
    {
        WriteImage({{tooLong, "x"}}, sandbox_ / "too-long.dmg");
        ADD_FAILURE() << "a 255-byte name was written";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_NE(std::string(error.what()).find("is too long"), std::string::npos) << error.what();
    }
}

TEST_F(DiskImageTest, TheSameInputsGiveTheSameBytes)
{
    EXPECT_EQ(kt::ReadFile(Image("first.dmg")), kt::ReadFile(Image("second.dmg")));
}

}  // namespace
