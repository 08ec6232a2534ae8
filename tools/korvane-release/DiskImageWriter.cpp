#include "korvane-release/DiskImageWriter.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "basictools/FileReplacement.h"
#include "korvane-release/PackageWriter.h"

namespace Korvane::Release
{

namespace
{
constexpr size_t kSector = 2048;
constexpr size_t kFirstDescriptorSector = 16;

struct WriterFree
{
    void operator()(archive* a) const { archive_write_free(a); }
};
struct ReaderFree
{
    void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree
{
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

void Fail(archive* writer, const std::string& what)
{
    const char* reason = archive_error_string(writer);
    throw std::runtime_error("cannot write the disk image (" + what +
                             "): " + (reason ? reason : "unknown error"));
}

// ISO 9660's volume identifier: upper-case letters, digits and "_", at most
// 32 of them.
std::string VolumeIdentifier(const std::string& name)
{
    std::string id;
    for (char c : name.substr(0, 32))
        id += std::isalnum(static_cast<unsigned char>(c))
                  ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : '_';
    return id.empty() ? "KORVANE" : id;
}

off_t SizeOf(int file)
{
    struct stat status
    {
    };
    if (fstat(file, &status) != 0)
        throw std::runtime_error(std::string("cannot read a file of the disk image: ") +
                                 std::strerror(errno));
    return status.st_size;
}

// Up to size bytes of file from offset; fewer only at its end.
ssize_t ReadAt(int file, char* data, size_t size, off_t offset)
{
    size_t got = 0;
    while (got < size)
    {
        const ssize_t n = pread(file, data + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

void WriteImage(int file, const std::string& volumeName, const std::vector<ImageFile>& files)
{
    std::unique_ptr<archive, WriterFree> writer(archive_write_new());
    archive_write_set_format_iso9660(writer.get());
    // Level 3 takes files of 4 GiB and more; Rock Ridge keeps the names as
    // they are; Joliet would only add a second tree of the same names.
    const std::string options =
        "iso9660:iso-level=3,iso9660:!joliet,iso9660:volume-id=" + VolumeIdentifier(volumeName);
    if (archive_write_set_options(writer.get(), options.c_str()) != ARCHIVE_OK)
        Fail(writer.get(), "options");
    if (archive_write_open_fd(writer.get(), file) != ARCHIVE_OK)
        Fail(writer.get(), "opening");
    for (const auto& item : files)
    {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        const auto time = static_cast<time_t>(kReleaseTime);
        archive_entry_set_mtime(entry.get(), time, 0);
        archive_entry_set_atime(entry.get(), time, 0);
        archive_entry_set_ctime(entry.get(), time, 0);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(SizeOf(item.source)));
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
            Fail(writer.get(), item.name);
        std::vector<char> buffer(1 << 20);
        off_t at = 0;
        for (ssize_t got; (got = ReadAt(item.source, buffer.data(), buffer.size(), at)) > 0;
             at += got)
        {
            if (archive_write_data(writer.get(), buffer.data(), static_cast<size_t>(got)) != got)
                Fail(writer.get(), item.name);
        }
        if (at != SizeOf(item.source))
            Fail(writer.get(), item.name);
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        Fail(writer.get(), "closing");
}

// The ways the writer spells a moment (in UTC, which the caller's process
// uses while it writes): the 7-byte form of directory records and Rock
// Ridge time stamps, the 17-byte text form of the volume descriptors, and
// the C library's text in the writer's information block.
std::vector<std::string> Spellings(time_t moment)
{
    std::tm utc{};
    gmtime_r(&moment, &utc);
    std::string shortForm(7, '\0');
    shortForm[0] = static_cast<char>(utc.tm_year);
    shortForm[1] = static_cast<char>(utc.tm_mon + 1);
    shortForm[2] = static_cast<char>(utc.tm_mday);
    shortForm[3] = static_cast<char>(utc.tm_hour);
    shortForm[4] = static_cast<char>(utc.tm_min);
    shortForm[5] = static_cast<char>(utc.tm_sec);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S00", &utc);
    std::string longForm(text);
    longForm += '\0';
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &utc);
    return {shortForm, longForm, std::string(text)};
}

void ReplaceAll(std::string& bytes, size_t end, const std::string& from, const std::string& to)
{
    for (size_t at = bytes.find(from); at != std::string::npos && at + from.size() <= end;
         at = bytes.find(from, at + from.size()))
        bytes.replace(at, from.size(), to);
}

// Where the first file's bytes start: everything the writer stamps lies
// before it.
size_t DataStart(const std::string& image, const std::vector<ImageFile>& files)
{
    size_t start = image.size();
    for (const auto& item : files)
    {
        std::string head(kSector, '\0');
        const ssize_t got = ReadAt(item.source, &head[0], head.size(), 0);
        head.resize(got > 0 ? static_cast<size_t>(got) : 0);
        if (head.empty())
            continue;
        for (size_t at = kFirstDescriptorSector * kSector; at + head.size() <= image.size();
             at += kSector)
        {
            if (image.compare(at, head.size(), head) == 0)
            {
                start = std::min(start, at);
                break;
            }
        }
    }
    return start;
}

void StampReleaseTime(int file, const std::vector<ImageFile>& files, time_t writtenFrom,
                      time_t writtenUntil)
{
    std::string image;
    if (!ReadWhole(file, image))
        throw std::runtime_error(std::string("cannot read the disk image back: ") +
                                 std::strerror(errno));
    const size_t end = DataStart(image, files);
    const auto fixed = Spellings(static_cast<time_t>(kReleaseTime));
    for (time_t moment = writtenFrom; moment <= writtenUntil; ++moment)
    {
        const auto spellings = Spellings(moment);
        for (size_t i = 0; i < spellings.size(); ++i)
            ReplaceAll(image, end, spellings[i], fixed[i]);
    }
    if (pwrite(file, image.data(), end, 0) != static_cast<ssize_t>(end))
        throw std::runtime_error(std::string("cannot write the disk image: ") +
                                 std::strerror(errno));
}

// The image as a reader sees it: each name with its size.
std::map<std::string, la_int64_t> ReadBack(int file)
{
    std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
    archive_read_support_format_iso9660(reader.get());
    std::map<std::string, la_int64_t> found;
    if (lseek(file, 0, SEEK_SET) != 0 ||
        archive_read_open_fd(reader.get(), file, 1 << 16) != ARCHIVE_OK)
        return found;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK)
    {
        if (archive_entry_filetype(entry) == AE_IFREG)
            found[archive_entry_pathname(entry)] = archive_entry_size(entry);
    }
    return found;
}

// The writer spells its stamps in local time; in UTC they are the same
// wherever the maker is.
class UtcWhileAlive
{
public:
    UtcWhileAlive()
    {
        const char* zone = std::getenv("TZ");
        if (zone)
            saved_ = zone;
        hadZone_ = zone != nullptr;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    ~UtcWhileAlive()
    {
        if (hadZone_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    UtcWhileAlive(const UtcWhileAlive&) = delete;
    UtcWhileAlive& operator=(const UtcWhileAlive&) = delete;

private:
    std::string saved_;
    bool hadZone_ = false;
};
}  // namespace

void WriteDiskImage(int file, const std::string& volumeName, const std::vector<ImageFile>& files)
{
    const UtcWhileAlive utc;
    const time_t from = std::time(nullptr);
    WriteImage(file, volumeName, files);
    StampReleaseTime(file, files, from, std::time(nullptr));
    std::map<std::string, la_int64_t> expected;
    for (const auto& item : files)
        expected[item.name] = static_cast<la_int64_t>(SizeOf(item.source));
    if (ReadBack(file) != expected)
        throw std::runtime_error("the disk image does not read back as written");
}

}  // namespace Korvane::Release
