/*
 * Takes the single package out of an ISO 9660 image in one forward pass through libarchive.
 * Regular files at the top of the image are sorted by name into packages and signatures, and the
 * first package is streamed into an unnamed temporary file while its size and SHA-256 are taken,
 * so it is not held in memory whole. The verdict waits until the pass is over: there must be
 * exactly one package, with a signature of the matching name.
 */
#include "korvane-release/ImagePackage.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "basictools/FileWrites.h"
#include "packages/Sha256.h"

namespace Korvane::Release
{

namespace
{
using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

constexpr size_t kBlock = 1 << 16;

// A file that exists only while its descriptor is open, in the temporary
// folder: nobody can open it by a name, or put a link where it is.
Descriptor AnonymousFile()
{
    // An empty TMPDIR counts as unset, so /tmp is used in both cases.
    const char* folder = std::getenv("TMPDIR");
    // O_EXCL beside O_TMPFILE keeps the file from being given a name later with linkat. On a
    // filesystem without O_TMPFILE the open fails and the caller gets the error; there is no
    // fallback to a named file.
    Descriptor file(
        open(folder && *folder ? folder : "/tmp", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    if (!file.Valid())
        throw std::runtime_error(std::string("cannot make a temporary file for the package: ") +
                                 std::strerror(errno));
    return file;
}

// Streams the entry being read into copy; its size and SHA-256.
void CopyEntry(archive* reader, ImagePackage& package, const std::string& shown)
{
    Packages::Sha256 digest;
    std::vector<char> buffer(kBlock);
    la_ssize_t got = 0;
    while ((got = archive_read_data(reader, buffer.data(), buffer.size())) > 0)
    {
        const size_t size = static_cast<size_t>(got);
        digest.Add(buffer.data(), size);
        if (!WriteAll(package.copy.Get(), buffer.data(), size))
            throw std::runtime_error("cannot copy the package out of " + shown + ": " +
                                     std::strerror(errno));
        package.size += static_cast<int64_t>(size);
    }
    // libarchive returns 0 at the end of an entry and a negative code for trouble, so a read that
    // breaks off is refused instead of passing as a shorter package.
    if (got < 0)
        throw std::runtime_error(
            shown + " cannot be read: " +
            std::string(archive_error_string(reader) ? archive_error_string(reader) : "damaged"));
    package.sha256 = digest.HexDigest();
}
}  // namespace

ImagePackage ReadImagePackage(int image, const std::string& shown)
{
    Reader reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_iso9660(reader.get());
    // libarchive reads from the descriptor's current offset, and MakeRecord hashes the image
    // through this same descriptor first, so it has to be rewound.
    if (lseek(image, 0, SEEK_SET) != 0 ||
        archive_read_open_fd(reader.get(), image, kBlock) != ARCHIVE_OK)
        throw std::runtime_error(shown + " is no disk image that can be read");
    ImagePackage package;
    std::vector<std::string> packages;
    std::set<std::string> signatures;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    // The loop also ends on a warning or an error; the check for ARCHIVE_EOF below tells those
    // apart from the true end.
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK)
    {
        const char* path = archive_entry_pathname(entry);
        const std::string name = path ? path : "";
        // Only the top of the image counts: "tool.pkg" is looked at, "extras/tool.pkg" is passed
        // over.
        if (archive_entry_filetype(entry) != AE_IFREG || name.find('/') != std::string::npos)
            continue;
        // A signature file of another length is not noted, so its package is later refused as
        // unsigned.
        if (boost::ends_with(name, ".pkg.sig") && archive_entry_size(entry) == 64)
            signatures.insert(name);
        if (!boost::ends_with(name, ".pkg"))
            continue;
        packages.push_back(name);
        // Further packages are not copied; their names are gathered for the refusal that lists
        // them.
        if (packages.size() > 1)
            continue;
        package.name = name;
        package.copy = AnonymousFile();
        CopyEntry(reader.get(), package, shown);
    }
    if (status != ARCHIVE_EOF)
        throw std::runtime_error(shown + " cannot be read: " +
                                 std::string(archive_error_string(reader.get())
                                                 ? archive_error_string(reader.get())
                                                 : "damaged"));
    std::string held;
    for (const auto& name : packages)
        held += (held.empty() ? "" : ", ") + name;
    if (packages.size() != 1)
        throw std::runtime_error(
            shown + " holds " +
            (packages.empty() ? std::string("no package") : "several packages (" + held + ")") +
            " at its top: the updater installs the one package an image "
            "holds");
    // Checked after the pass because the signature may come before or after its package:
    // "tool.pkg" needs "tool.pkg.sig".
    if (signatures.count(package.name + ".sig") == 0)
        throw std::runtime_error(shown + " holds " + package.name + " without its signature " +
                                 package.name +
                                 ".sig beside it: sign the package (sign-package) "
                                 "and make the image again");
    return package;
}

}  // namespace Korvane::Release
