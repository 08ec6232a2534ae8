/*
 * Builds an ISO 9660 image with Rock Ridge names that holds a flat list of files in its root
 * directory, then checks it by reading it back through libarchive. WriteDiskImage plans first and
 * writes second: it measures the root directory, gives the continuation area and then the files
 * their sectors, and builds the root again with those numbers. The helpers append fixed-width
 * fields to strings, so a record's size does not depend on the numbers in it. The image is written
 * in sector order without seeking, so the sequence of writes has to match the sector constants and
 * the planned positions.
 */
#include "korvane-release/DiskImageWriter.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "basictools/FileWrites.h"

namespace Korvane::Release
{

namespace
{
// Positions in the image count in blocks of this size: sector 20 starts at byte 40960.
constexpr uint32_t kSector = 2048;
// Sectors 0 to 15 are the system area; the volume descriptors follow.
// The primary volume descriptor, then the set's terminator.
constexpr uint32_t kPrimaryDescriptor = 16;
// Sector 17 holds the terminator, and each path table takes one sector. Changing one of these
// numbers means changing the order of writes in WriteDiskImage with it.
constexpr uint32_t kLittleEndianPathTable = 18;
constexpr uint32_t kBigEndianPathTable = 19;
constexpr uint32_t kRootDirectory = 20;
// An extent's length is a 32-bit field; a larger file takes several extents.
constexpr uint64_t kMaxExtent = 0xFFFFF800ull;
constexpr uint8_t kDirectoryFlag = 0x02;
// Set on the record of each extent but a file's last, so that a reader joins them into one file.
constexpr uint8_t kMoreExtentsFlag = 0x80;

// The extension that Rock Ridge readers look for, as the interchange
// protocol names it.
const std::string kRockRidgeId = "RRIP_1991A";
const std::string kRockRidgeDescription =
    "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS";
const std::string kRockRidgeSource =
    "PLEASE CONTACT DISC PUBLISHER FOR SPECIFICATION SOURCE.  SEE PUBLISHER IDENTIFIER IN "
    "PRIMARY VOLUME DESCRIPTOR FOR CONTACT INFORMATION.";

// ISO 9660 stores such numbers in both byte orders, little-endian first: 2048 (0x0800) becomes 00
// 08 08 00.
void Both16(std::string& out, uint16_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

void Little32(std::string& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

void Big32(std::string& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

// Adds 8 bytes whatever the value: 20 becomes 14 00 00 00 00 00 00 14.
void Both32(std::string& out, uint32_t value)
{
    Little32(out, value);
    Big32(out, value);
}

// A text field of its full width, padded with spaces.
void Text(std::string& out, const std::string& text, size_t width)
{
    // Longer text is cut and shorter text padded, so that the fields behind it keep their offsets.
    out += text.substr(0, width);
    out.append(width - std::min(width, text.size()), ' ');
}

// The 7-byte moment of directory records and Rock Ridge time stamps, in UTC.
std::string ShortMoment(const std::tm& utc)
{
    // The year is one byte counted from 1900, so 2024 is stored as 124 and only 1900 to 2155 fit.
    // The last byte is the offset from UTC.
    return {static_cast<char>(utc.tm_year), static_cast<char>(utc.tm_mon + 1),
            static_cast<char>(utc.tm_mday), static_cast<char>(utc.tm_hour),
            static_cast<char>(utc.tm_min),  static_cast<char>(utc.tm_sec),
            0};
}

// The 17-byte moment of the volume descriptor.
std::string LongMoment(const std::tm& utc)
{
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S00", &utc);
    // Fourteen digits from the date and time, "00" for the hundredths, then a zero byte for the
    // offset from UTC: 17 bytes, as long as the year has four digits.
    return std::string(text, 16) + '\0';
}

// ISO 9660's volume identifier: upper-case letters, digits and "_", at most
// 32 of them.
std::string VolumeIdentifier(const std::string& name)
{
    std::string id;
    // Characters map one to one, so the cut to 32 holds: "my-tool.x" gives "MY_TOOL_X". The cast
    // keeps bytes above 127 within the range that isalnum accepts.
    for (char c : name.substr(0, 32))
        id += std::isalnum(static_cast<unsigned char>(c))
                  ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : '_';
    return id.empty() ? "KORVANE" : id;
}

// The plain ISO 9660 name, for readers without Rock Ridge: d-characters,
// one dot before the last part, at most 30 characters, then ";1". Rock
// Ridge carries the real name.
std::string PlainIdentifier(const std::string& name, std::set<std::string>& taken)
{
    const auto plain = [](const std::string& part, size_t width)
    {
        std::string out;
        for (char c : part.substr(0, width))
            out += std::isalnum(static_cast<unsigned char>(c))
                       ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                       : '_';
        return out;
    };
    // Only the last dot splits the name: "a_1.0.pkg" gives "A_1_0.PKG" and "a_1.0.pkg.sig" gives
    // "A_1_0_PKG.SIG". A name without a dot is all stem, and its identifier ends in the dot.
    const size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : plain(name.substr(dot + 1), 8);
    // 30 characters less the dot: a three-letter extension leaves 26 for the stem.
    const size_t room = 29 - extension.size();
    const std::string stem = plain(name.substr(0, dot), room);
    std::string id = stem + "." + extension;
    // Different names can meet here: "a-b.pkg" and "a_b.pkg" are both "A_B.PKG", so the second
    // becomes "A_B1.PKG". A stem that fills its room gives up its last characters to the number,
    // which keeps the limit of 30. The names of one directory have to share the same set.
    for (unsigned n = 1; taken.count(id); ++n)
    {
        const std::string suffix = std::to_string(n);
        id = stem.substr(0, room - suffix.size()) + suffix + "." + extension;
    }
    taken.insert(id);
    return id + ";1";
}

// The System Use fields of Rock Ridge that every record carries: the file's
// POSIX mode, links, owner and group, and its times.
std::string PosixFields(mode_t mode, uint32_t links, const std::string& moment)
{
    std::string out = "PX";
    // 4 bytes of header and four numbers of 8 bytes each. The two zeros below are owner and group,
    // root.
    out += static_cast<char>(36);
    out += static_cast<char>(1);
    Both32(out, static_cast<uint32_t>(mode));
    Both32(out, links);
    Both32(out, 0);
    Both32(out, 0);
    out += "TF";
    // 26 bytes: 5 of header and flags, then one 7-byte moment for each of the three bits set in
    // 0x0E. Another bit there needs another moment and a longer length.
    out += static_cast<char>(5 + 3 * 7);
    out += static_cast<char>(1);
    out += static_cast<char>(0x0E);  // modified, accessed, attributes changed
    out += moment + moment + moment;
    return out;
}

std::string DirectoryRecord(const std::string& identifier, uint32_t extent, uint32_t length,
                            uint8_t flags, const std::string& moment, std::string systemUse)
{
    std::string record;
    // System Use fields start at an even offset and the record has an even length. The root's
    // one-byte identifier gives 33 + 1 = 34 and needs no padding; a 10-byte identifier gives 43
    // and gets one zero.
    const size_t padding = identifier.size() % 2 == 0 ? 1 : 0;
    if ((33 + identifier.size() + padding + systemUse.size()) % 2 != 0)
        systemUse += '\0';
    const size_t size = 33 + identifier.size() + padding + systemUse.size();
    // The length is stored in one byte. With a 32-character plain identifier, the longest real
    // name that fits has 121 characters: 33 + 32 + 1 + 62 + 5 + 121 = 254.
    if (size > 255)
        throw std::runtime_error("cannot write the disk image: the name " + identifier +
                                 " is too long");
    record += static_cast<char>(size);
    record += '\0';
    Both32(record, extent);
    Both32(record, length);
    record += moment.substr(0, 6);
    record += '\0';  // UTC
    record += static_cast<char>(flags);
    record += '\0';
    record += '\0';
    Both16(record, 1);
    record += static_cast<char>(identifier.size());
    record += identifier;
    record.append(padding, '\0');
    record += systemUse;
    return record;
}

// A file with its planned place in the image. The descriptor stays the caller's. The size is taken
// once, before planning, and the bytes copied later are held against it. firstSector stays 0 while
// the root is being measured.
struct Placed
{
    std::string name;
    std::string plain;
    int fd;
    uint64_t size;
    uint32_t firstSector = 0;
};

uint32_t SectorsFor(uint64_t bytes)
{
    // Rounds up: 0 bytes take no sector, 1 to 2048 take one, 2049 take two.
    return static_cast<uint32_t>((bytes + kSector - 1) / kSector);
}

// Appends record to a directory's sectors; a record never crosses into the
// next sector.
void AddRecord(std::string& directory, const std::string& record)
{
    const size_t used = directory.size() % kSector;
    // With 2000 bytes used, a 100-byte record would cross, so 48 zeros go first. A reader takes a
    // zero length byte as the end of that sector's records.
    if (used + record.size() > kSector)
        directory.append(kSector - used, '\0');
    directory += record;
}

// The records come out as the directory itself, its parent, then the files in the order given, so
// the caller has to sort them beforehand.
std::string RootDirectory(const std::vector<Placed>& files, uint32_t rootSectors,
                          uint32_t continuation, const std::string& moment)
{
    const uint32_t rootLength = rootSectors * kSector;
    // SP has to come first in the root's own record: the check bytes BE EF tell a reader that
    // System Use fields are present, and the zero that it skips no bytes before them.
    std::string self = "SP";
    self += static_cast<char>(7);
    self += static_cast<char>(1);
    self += static_cast<char>(0xBE);
    self += static_cast<char>(0xEF);
    self += '\0';
    // The extension reference does not fit in the root's own record: a
    // continuation area holds it.
    self += "CE";
    self += static_cast<char>(28);
    self += static_cast<char>(1);
    Both32(self, continuation);
    Both32(self, 0);
    // 8 + 10 + 84 + 135 = 237 bytes. This has to equal the length of the ER entry that
    // WriteDiskImage writes into the continuation sector.
    Both32(self, static_cast<uint32_t>(8 + kRockRidgeId.size() + kRockRidgeDescription.size() +
                                       kRockRidgeSource.size()));
    self += PosixFields(S_IFDIR | 0755, 2, moment);

    std::string directory;
    // The identifier byte 0 stands for the directory itself and 1 for its parent. The root is its
    // own parent, so both records point to the same sectors.
    AddRecord(directory, DirectoryRecord(std::string(1, '\0'), kRootDirectory, rootLength,
                                         kDirectoryFlag, moment, self));
    AddRecord(directory, DirectoryRecord(std::string(1, '\1'), kRootDirectory, rootLength,
                                         kDirectoryFlag, moment,
                                         PosixFields(S_IFDIR | 0755, 2, moment)));
    for (const auto& file : files)
    {
        std::string name = "NM";
        // The length counts the 5 bytes before the name. A name too long for this byte also makes
        // the record too long, and DirectoryRecord refuses it.
        name += static_cast<char>(5 + file.name.size());
        name += static_cast<char>(1);
        name += '\0';
        name += file.name;
        const std::string systemUse = PosixFields(S_IFREG | 0644, 1, moment) + name;
        uint64_t left = file.size;
        uint32_t sector = file.firstSector;
        // The test comes last so that an empty file still gets a record, of length 0. A file of
        // 5,000,000,000 bytes gets two, of 4,294,965,248 and 705,034,752 bytes, the second
        // starting 2,097,151 sectors after the first.
        do
        {
            const uint64_t extent = std::min(left, kMaxExtent);
            left -= extent;
            AddRecord(directory,
                      DirectoryRecord(file.plain, sector, static_cast<uint32_t>(extent),
                                      left > 0 ? kMoreExtentsFlag : 0, moment, systemUse));
            sector += SectorsFor(extent);
        } while (left > 0);
    }
    // Without sectors given (the call that measures the root), every record
    // is kept: cut to one sector, the files past it would be lost.
    if (rootSectors > 0)
        directory.resize(rootLength, '\0');
    return directory;
}

// The fields are placed only by the lengths before them, so none may change its width. The root
// record has to be the 34-byte form without System Use fields, and the creation moment 17 bytes.
std::string PrimaryDescriptor(const std::string& volumeName, uint32_t volumeSectors,
                              const std::string& rootRecord, const std::string& created)
{
    std::string out;
    out += '\1';
    out += "CD001";
    out += '\1';
    out += '\0';
    Text(out, "LINUX", 32);
    Text(out, VolumeIdentifier(volumeName), 32);
    out.append(8, '\0');
    Both32(out, volumeSectors);
    out.append(32, '\0');
    Both16(out, 1);  // volume set size
    Both16(out, 1);  // volume sequence number
    Both16(out, static_cast<uint16_t>(kSector));
    Both32(out, 10);  // path table: the root alone
    Little32(out, kLittleEndianPathTable);
    Little32(out, 0);
    Big32(out, kBigEndianPathTable);
    Big32(out, 0);
    out += rootRecord;
    Text(out, "", 128);  // volume set
    Text(out, "", 128);  // publisher
    Text(out, "", 128);  // data preparer
    Text(out, "KORVANE-RELEASE", 128);
    Text(out, "", 37 * 3);  // copyright, abstract and bibliographic files
    out += created;
    out += created;
    // Sixteen zero digits mean that no date is given, here for expiry and for the date from which
    // the volume is effective.
    const std::string never = std::string(16, '0') + '\0';
    out += never;
    out += never;
    out += '\1';  // file structure version
    out.resize(kSector, '\0');
    return out;
}

// The single entry is 1 + 1 + 4 + 2 + 1 + 1 = 10 bytes, the size that the volume descriptor
// states; zeros fill the rest of the sector.
std::string PathTable(bool bigEndian)
{
    std::string out;
    out += '\1';  // the root's identifier length
    out += '\0';
    if (bigEndian)
        Big32(out, kRootDirectory);
    else
        Little32(out, kRootDirectory);
    // The parent's number is 1, the root itself. It is built from single characters because a
    // string made from a literal would stop at the zero byte.
    out += bigEndian ? std::string{'\0', '\1'} : std::string{'\1', '\0'};
    out += '\0';  // the root's identifier
    out += '\0';  // padding
    out.resize(kSector, '\0');
    return out;
}

void Write(int fd, const std::string& bytes)
{
    if (!WriteAll(fd, bytes.data(), bytes.size()))
        throw std::runtime_error(std::string("cannot write the disk image: ") +
                                 std::strerror(errno));
}

// The image as a reader sees it: each name with its size.
std::map<std::string, la_int64_t> ReadBack(int file)
{
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                 &archive_read_free);
    archive_read_support_format_iso9660(reader.get());
    std::map<std::string, la_int64_t> found;
    // The writes left the offset at the end of the image. A failure here or at a later header
    // returns what was found so far, and the caller's comparison sees the missing names.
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
}  // namespace

// The target has to be open for reading as well as writing, since the image is read back through
// it. The sources are neither closed nor moved. An exception can leave the target partly written,
// for the caller to discard.
void WriteDiskImage(int file, const std::string& volumeName, const std::vector<ImageFile>& files,
                    long long stamp)
{
    std::vector<Placed> placed;
    std::set<std::string> taken;
    for (const auto& item : files)
    {
        struct stat status
        {
        };
        if (fstat(item.source, &status) != 0 || !S_ISREG(status.st_mode))
            throw std::runtime_error("cannot read " + item.name + " for the disk image");
        placed.push_back({item.name, PlainIdentifier(item.name, taken), item.source,
                          static_cast<uint64_t>(status.st_size)});
    }
    // ISO 9660 wants a directory's records in the order of their identifiers. The same order then
    // decides the sectors and the copying, so the list must not be reordered after this.
    std::sort(placed.begin(), placed.end(),
              [](const Placed& a, const Placed& b) { return a.plain < b.plain; });

    const time_t moment = static_cast<time_t>(stamp);
    std::tm utc{};
    gmtime_r(&moment, &utc);
    const std::string shortMoment = ShortMoment(utc);

    // The root's size depends only on its records, not on where files lie.
    uint32_t rootSectors = SectorsFor(RootDirectory(placed, 0, 0, shortMoment).size());
    rootSectors = std::max<uint32_t>(rootSectors, 1);
    const uint32_t continuation = kRootDirectory + rootSectors;
    uint32_t next = continuation + 1;
    // Splits files as RootDirectory does: both loops have to advance alike, or records would point
    // to the wrong sectors. An empty file takes no sector and shares its number with whatever
    // follows.
    for (auto& item : placed)
    {
        item.firstSector = next;
        uint64_t left = item.size;
        do
        {
            const uint64_t extent = std::min(left, kMaxExtent);
            left -= extent;
            next += SectorsFor(extent);
        } while (left > 0);
    }
    const std::string root = RootDirectory(placed, rootSectors, continuation, shortMoment);

    if (lseek(file, 0, SEEK_SET) != 0 || ftruncate(file, 0) != 0)
        throw std::runtime_error(std::string("cannot write the disk image: ") +
                                 std::strerror(errno));
    Write(file, std::string(kPrimaryDescriptor * kSector, '\0'));
    // By now next is one past the last file's last sector, which makes it the size of the volume
    // in sectors.
    Write(file,
          PrimaryDescriptor(volumeName, next,
                            DirectoryRecord(std::string(1, '\0'), kRootDirectory,
                                            rootSectors * kSector, kDirectoryFlag, shortMoment, {}),
                            LongMoment(utc)));
    // The literal is in two pieces because a hex escape takes in the hex digits behind it, and C
    // and D are such digits.
    std::string terminator = "\xff" "CD001\x01";
    terminator.resize(kSector, '\0');
    Write(file, terminator);
    Write(file, PathTable(false));
    Write(file, PathTable(true));
    Write(file, root);
    std::string extension = "ER";
    extension += static_cast<char>(8 + kRockRidgeId.size() + kRockRidgeDescription.size() +
                                   kRockRidgeSource.size());
    extension += static_cast<char>(1);
    extension += static_cast<char>(kRockRidgeId.size());
    extension += static_cast<char>(kRockRidgeDescription.size());
    extension += static_cast<char>(kRockRidgeSource.size());
    extension += static_cast<char>(1);
    extension += kRockRidgeId + kRockRidgeDescription + kRockRidgeSource;
    extension.resize(kSector, '\0');
    Write(file, extension);

    // The files' bytes, streamed: memory stays flat whatever their size.
    std::vector<char> buffer(1 << 20);
    for (const auto& item : placed)
    {
        uint64_t copied = 0;
        ssize_t got;
        // pread brings its own offset, so a source just written through the same descriptor is
        // still read from byte 0. Reading goes on to the end of the file, not to the planned size,
        // so that growth is noticed as well as loss.
        while ((got = pread(item.fd, buffer.data(), buffer.size(), static_cast<off_t>(copied))) >
               0)
        {
            if (!WriteAll(file, buffer.data(), static_cast<size_t>(got)))
                throw std::runtime_error(std::string("cannot write the disk image: ") +
                                         std::strerror(errno));
            copied += static_cast<uint64_t>(got);
        }
        if (got < 0 || copied != item.size)
            throw std::runtime_error(item.name + " changed while the disk image was written");
        // Fills up the last sector: 5000 bytes use 904 of their third sector and get 1144 zeros.
        // The outer modulo gives none when the size is already a multiple of 2048.
        Write(file, std::string((kSector - item.size % kSector) % kSector, '\0'));
    }
    // Write errors that the system held back surface here, before the caller takes the image as
    // complete.
    if (fsync(file) != 0)
        throw std::runtime_error(std::string("cannot write the disk image: ") +
                                 std::strerror(errno));

    std::map<std::string, la_int64_t> expected;
    for (const auto& item : placed)
        expected[item.name] = static_cast<la_int64_t>(item.size);
    // Compares the real names, so it also shows that a reader finds the Rock Ridge names and not
    // the plain ones. Sizes are compared, contents are not.
    if (ReadBack(file) != expected)
        throw std::runtime_error("the disk image does not read back as written");
}

}  // namespace Korvane::Release
