#include "resources-server/StaticExport.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "basictools/FileReplacement.h"
#include "basictools/FileWrites.h"
#include "basictools/KeySetSerial.h"
#include "description/DescribedDeltas.h"
#include "packages/DeltaManifest.h"
#include "packages/PackageFiles.h"
#include "packages/PackageManifest.h"
#include "packages/PackageSignature.h"
#include "packages/ReleaseRecord.h"
#include "packages/Sha256.h"
#include "packages/VersionToNumber.h"
#include "resources-server/ReplyCheck.h"
#include "resources-server/ServerState.h"

namespace Korvane::Tools
{

namespace fs = boost::filesystem;

// One relative path a line: every file that the last export wrote.
const char* const kExportRecord = ".korvane-export";

namespace
{
const char* const kTree = "www";
// The platforms the updater names in its requests; a reply file is written
// for each (object stores serve them without any rewriting), and the nginx
// configuration answers any other platform with the same reply.
const std::vector<std::string> kPlatforms = {"mac", "macARM"};

struct BaseUrl
{
    std::string text;  // without a final "/"
    bool https = false;
    bool loopback = false;
    unsigned port = 0;
};

BaseUrl ParseBaseUrl(const std::string& text)
{
    if (text.empty())
        throw std::runtime_error(
            "--base-url is required: the address the tree will be served from, which every "
            "permalink starts with");
    Poco::URI uri;
    try
    {
        uri = Poco::URI(text);
    }
    catch (const Poco::Exception& error)
    {
        throw std::runtime_error("--base-url \"" + text +
                                 "\" is not an address: " + error.message());
    }
    if ((uri.getScheme() != "http" && uri.getScheme() != "https") || uri.getHost().empty() ||
        !uri.getRawQuery().empty() || !uri.getFragment().empty() || !uri.getUserInfo().empty())
        throw std::runtime_error("--base-url \"" + text +
                                 "\" must be an http:// or https:// address without a query");
    BaseUrl base;
    base.text = text;
    while (!base.text.empty() && base.text.back() == '/')
        base.text.pop_back();
    base.https = uri.getScheme() == "https";
    base.loopback = uri.getHost() == "127.0.0.1" || uri.getHost() == "localhost";
    base.port = uri.getPort();
    return base;
}

struct Listen
{
    std::string address;  // [HOST:]PORT
    bool tls = false;
};

bool IsPort(const std::string& text)
{
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

bool IsHost(const std::string& host)
{
    if (host == "*")
        return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return std::all_of(
            host.begin() + 1, host.end() - 1,
            [](char c)
            { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
    return !host.empty() && std::all_of(host.begin(), host.end(),
                                        [](char c) {
                                            return std::isalnum(static_cast<unsigned char>(c)) ||
                                                   c == '.' || c == '-';
                                        });
}

Listen ParseListen(const std::string& text, const BaseUrl& base)
{
    Listen listen;
    if (text.empty())
    {
        listen.address = (base.loopback ? "127.0.0.1:" : "") + std::to_string(base.port);
        listen.tls = base.https;
        return listen;
    }
    std::string address = text;
    if (boost::ends_with(address, " ssl"))
    {
        listen.tls = true;
        address.resize(address.size() - 4);
    }
    const auto colon = address.rfind(':');
    const bool bracketed = !address.empty() && address.front() == '[';
    const bool hasHost = colon != std::string::npos && (!bracketed || address[colon - 1] == ']');
    const std::string port = hasHost ? address.substr(colon + 1) : address;
    if (!IsPort(port) || (hasHost && !IsHost(address.substr(0, colon))))
        throw std::runtime_error("--listen \"" + text +
                                 "\" is not [HOST:]PORT, optionally followed by \" ssl\"");
    listen.address = address;
    return listen;
}

std::string Json(const boost::property_tree::ptree& tree)
{
    std::ostringstream body;
    boost::property_tree::write_json(body, tree, false);  // as the server answers
    return body.str();
}

// A file the export writes: its text, or the catalog file it links or copies
// (below the catalog folder's files/).
struct Planned
{
    std::string text;
    fs::path source;
    std::string catalogFolder;
    std::string below;  // relative to files/
};

using Plan = std::map<std::string, Planned>;  // relative path below the output folder

// Files are hard-linked where the file system allows and copied otherwise.
// Only the catalog's own files are published: whoever deploys the catalog
// may put a link in files/ (or make files/ a link) to the maker's key or a
// folder of the maker's, so a link there stops the export rather than being
// followed into the site.
void PlanFiles(const Catalog& catalog, const std::string& target, Plan& plan)
{
    const fs::path files = fs::path(catalog.Folder()) / "files";
    const auto refuse = [](const fs::path& link)
    {
        throw std::runtime_error("catalog file \"" + link.string() +
                                 "\" is a link: the export publishes only the catalog's own "
                                 "files, never through a link; put the file itself there");
    };
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(files, error);
    if (fs::is_symlink(status))
        refuse(files);
    if (!fs::is_directory(status))
        return;
    for (auto it = fs::recursive_directory_iterator(files);
         it != fs::recursive_directory_iterator(); ++it)
    {
        const fs::file_status found = it->symlink_status();
        if (fs::is_symlink(found))
            refuse(it->path());
        if (!fs::is_regular_file(found))
            continue;
        const std::string below = it->path().lexically_relative(files).generic_string();
        plan[target + "/" + below] = {"", it->path(), catalog.Folder(), below};
    }
}

// The trusted key set that the shipped updater carries, loaded once.
struct KeySet
{
    std::string shown;  // "FILE (serial N)"
    Packages::TrustedKeys keys;
};

std::unique_ptr<KeySet> LoadKeySet(const std::string& file)
{
    if (file.empty())
        return nullptr;
    auto set = std::make_unique<KeySet>();
    std::string error;
    if (!set->keys.Load(file, error))
        throw std::runtime_error("the trusted keys " + file + ": " + error);
    set->shown = file + " (serial " + std::to_string(ReadPackageKeySerial(file)) + ")";
    return set;
}

std::string Sha256OfFile(const std::string& path)
{
    const Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return file.Valid() ? Packages::Sha256OfDescriptor(file.Get()) : std::string();
}

// The record file beside the description, read as a file of its own (never
// through a link, never waiting on a FIFO); false when there is none.
bool ReadRecordFile(const std::string& path, const std::string& where, std::string& text)
{
    const Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid() && errno == ENOENT)
        return false;
    struct stat status
    {
    };
    if (!file.Valid() || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw std::runtime_error(where +
                                 "is not a file (a link, a FIFO or a folder); nothing was written");
    if (status.st_size > static_cast<off_t>(Packages::kMaxReleaseRecordBytes) ||
        !ReadWhole(file.Get(), text))
        throw std::runtime_error(where + "is larger than " +
                                 std::to_string(Packages::kMaxReleaseRecordBytes) +
                                 " bytes or cannot be read; nothing was written");
    return true;
}

// What is wrong with the deltas a record lists, or the empty text: they
// must be the entry's, each of the catalog's files must have the recorded
// size and SHA-256, and with the trusted keys be signed by one of them and be
// a delta of the product from its version to the record's, as root will
// check it.
std::string DeltasFault(const Catalog& catalog, const boost::property_tree::ptree& description,
                        const Packages::ReleaseRecord& record, const KeySet* keys)
{
    std::vector<std::string> unread;
    const auto described = Description::ReadDescribedDeltas(description, &unread);
    const std::string disagreement =
        Description::DeltasDisagreement(described, unread, record.deltas);
    if (!disagreement.empty())
        return "does not list the entry's deltas: " + disagreement +
               " (publish the release again)";
    for (const auto& item : described)
    {
        if (IsAbsoluteUrl(item.permalink))
            continue;
        const auto& delta = *std::find_if(record.deltas.begin(), record.deltas.end(),
                                          [&](const Packages::ReleaseDelta& found)
                                          {
                                              return Packages::VersionToNumber(found.from) ==
                                                     Packages::VersionToNumber(item.fromVersion);
                                          });
        const std::string shown = "files/" + item.permalink;
        const std::string path = catalog.FilePath(item.permalink);
        if (path.empty())
            return "lists the delta " + shown + ", which is no file of the catalog";
        if (static_cast<int64_t>(fs::file_size(path)) != delta.file.size ||
            Sha256OfFile(path) != delta.file.sha256)
            return "gives another size or SHA-256 than that of " + shown +
                   ": the delta from " + delta.from + " must be the one published";
        if (!keys)
            continue;
        Packages::MappedPackage mapped;
        Packages::DeltaManifest manifest;
        std::string signature, error;
        if (!mapped.Map(path, error) ||
            !Packages::ReadSignatureFile(path + ".sig", signature, error))
            return "lists the delta " + shown + ", which has no signature beside it: " + error;
        if (!keys->keys.Verifies(mapped.Data(), mapped.Size(), signature))
            return "lists the delta " + shown + ", which is not signed by a key of the trusted "
                   "keys " + keys->shown;
        if (!Packages::ReadDeltaManifest(mapped.Data(), mapped.Size(), manifest, error) ||
            !Packages::CheckDeltaAgainstEntries(mapped.Data(), mapped.Size(), manifest, error))
            return "lists the delta " + shown + ", which root would refuse: " + error;
        if (manifest.release.sku != record.sku ||
            Packages::VersionToNumber(manifest.release.version) !=
                Packages::VersionToNumber(record.version) ||
            Packages::VersionToNumber(manifest.appliesTo) != Packages::VersionToNumber(delta.from))
            return "lists the delta " + shown + " from " + delta.from + ", which is a delta of " +
                   manifest.release.sku + " from " + manifest.appliesTo + " to " +
                   manifest.release.version;
    }
    return {};
}

// The release record of a product whose image the catalog serves, published
// where the updater derives it from the image's address: files/P.release
// for the permalink P. It is read back first as the updater reads it: it
// must parse (with the trusted keys, be signed by one of them), name the
// product, the entry's version and the image with its size and SHA-256 (and
// with the trusted keys the package beside the image), list the entry's
// deltas as they are in files/ (DeltasFault), and not have expired:
// a record the updater would refuse closes the product for every user.
void PlanRecord(const Catalog& catalog, const std::string& where, const std::string& type,
                const std::string& key, const std::string& root, const KeySet* keys, Plan& plan,
                std::ostream& notices)
{
    const auto& description = *catalog.Description(type, key);
    const std::string permalink = description.get<std::string>("permalink", "");
    if (IsAbsoluteUrl(permalink))
        return;
    const std::string address = root + "/files/" + permalink + Packages::kReleaseRecordSuffix;
    const std::string recordName = type + "/" + key + Packages::kReleaseRecordSuffix;
    const std::string served = "files/" + permalink + Packages::kReleaseRecordSuffix;
    if (plan.count(address))
        throw std::runtime_error(where + "the catalog file " + served +
                                 " is at the address of the product's release record, which is " +
                                 recordName + "; remove the file");
    std::string text;
    const std::string recordWhere = where + "the release record " + recordName + " ";
    if (!ReadRecordFile(catalog.Folder() + "/" + recordName, recordWhere, text))
    {
        const std::string missing =
            where + "there is no release record " + recordName +
            ", and updaters refuse a release without one: korvane-release record --sku " + key +
            " makes it";
        if (keys)
            throw std::runtime_error(missing + "; nothing was written");
        notices << "resources-server: " << missing << std::endl;
        return;
    }
    Packages::ReleaseRecord record;
    std::string error;
    const bool read = keys ? Packages::ReadReleaseRecord(text, keys->keys, record, error)
                           : Packages::ParseReleaseRecord(text, record, error);
    const auto refuse = [&](const std::string& why)
    { throw std::runtime_error(recordWhere + why + "; nothing was written"); };
    if (!read)
        refuse((!error.empty() && error[0] == '"' ? "was refused: its " : "") + error +
               (keys ? " (the trusted keys " + keys->shown + ")" : std::string()));
    if (record.sku != key)
        refuse("names the SKU " + record.sku + ": \"sku\" must be " + key);
    const std::string version = description.get<std::string>("version", "");
    if (record.version != version)
        refuse("names version " + record.version + ", but the entry announces " + version +
               ": \"version\" must be the entry's (korvane-release record signs the entry's "
               "release)");
    const std::string image = permalink.substr(permalink.rfind('/') + 1);
    const std::string path = catalog.FilePath(permalink);
    if (record.image.name != image)
        refuse("names the image " + record.image.name + ", not the entry's " + image +
               ": \"image\" must name the image the entry announces");
    const auto size = static_cast<int64_t>(fs::file_size(path));
    if (record.image.size != size)
        refuse("says the image has " + std::to_string(record.image.size) + " bytes, but files/" +
               permalink + " has " + std::to_string(size) +
               ": \"image\" \"size\" must be the image's");
    if (record.image.sha256 != Sha256OfFile(path))
        refuse("gives another SHA-256 than that of files/" + permalink +
               ": \"image\" \"sha256\" must be the image's (publish the release again)");
    if (keys && boost::ends_with(permalink, ".dmg"))
    {
        const std::string package =
            catalog.FilePath(permalink.substr(0, permalink.size() - 4) + ".pkg");
        const std::string beside = fs::path(package).filename().string();
        if (!package.empty() &&
            (record.package.name != beside ||
             record.package.size != static_cast<int64_t>(fs::file_size(package)) ||
             record.package.sha256 != Sha256OfFile(package)))
            refuse("does not name the package " + beside +
                   " beside the image as it is: \"package\" must be the package the image "
                   "holds");
    }
    const std::string deltaFault = DeltasFault(catalog, description, record, keys);
    if (!deltaFault.empty())
        refuse(deltaFault);
    const auto now = static_cast<int64_t>(std::time(nullptr));
    if (record.expires <= now)
        refuse("expired at " + Packages::FormatUtcTime(record.expires) +
               ": sign it again with korvane-release refresh");
    plan[address].text = text;
}

// Every product's record, after the catalog's files are planned.
void PlanRecords(const Catalog& catalog, const std::string& name, const std::string& prefix,
                 const KeySet* keys, Plan& plan, std::ostream& notices)
{
    for (const auto& [type, key] : catalog.Products())
        PlanRecord(catalog, name + ": " + type + "/" + key + ".json (SKU " + key + "): ", type, key,
                   std::string(kTree) + prefix, keys, plan, notices);
}

// prefix: "" for the main catalog, "/affinity/VALUE" for an affinity one.
// Checks every reply as the updater reads it before anything is written.
void PlanCatalog(const Catalog& catalog, const std::string& name, const std::string& prefix,
                 const BaseUrl& base, Plan& plan)
{
    const std::string root = std::string(kTree) + prefix;
    PlanFiles(catalog, root + "/files", plan);
    const std::string filesUrl = base.text + prefix + "/files";
    for (const auto& [type, key] : catalog.Products())
    {
        const std::string where = name + ": " + type + "/" + key + ".json (SKU " + key + "): ";
        std::string fault = FileFactsFault(catalog, *catalog.Description(type, key));
        const std::string reply = Json(catalog.Reply(type, {key}, filesUrl));
        if (fault.empty())
            fault = ReplyFault(key, reply);
        if (!fault.empty())
            throw std::runtime_error(where + fault);
        const std::string product = root + "/api/resources/" + type + "/" + key;
        plan[product + "/latest"].text = reply;
        for (const auto& platform : kPlatforms)
            plan[product + "/" + platform + "/latest"].text = reply;
    }
}

// Whether the entry being read has exactly size bytes, those of expected.
bool SameBytes(archive* reader, const char* expected, size_t size)
{
    char buffer[1 << 16];
    size_t at = 0;
    for (la_ssize_t got; (got = archive_read_data(reader, buffer, sizeof buffer)) > 0;)
    {
        const size_t n = static_cast<size_t>(got);
        if (n > size - at || std::memcmp(buffer, expected + at, n) != 0)
            return false;
        at += n;
    }
    return at == size;
}

// What the updater installs from the image once it is attached is the
// package at its top (any file named *.pkg) with its ".sig": empty when that
// is the one package, byte for byte with its signature as checked beside the
// image; else what the image holds instead.
std::string ImageFault(const std::string& image, const std::string& packageName,
                       const Packages::MappedPackage& package, const std::string& signature)
{
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                  &archive_read_free);
    archive_read_support_format_iso9660(reader.get());
    if (archive_read_open_filename(reader.get(), image.c_str(), 1 << 16) != ARCHIVE_OK)
        return "it is no disk image that can be read";
    std::string packages;
    bool samePackage = false, sameSignature = false;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK)
    {
        const char* path = archive_entry_pathname(entry);
        const std::string name = path ? path : "";
        if (archive_entry_filetype(entry) != AE_IFREG || name.find('/') != std::string::npos)
            continue;
        if (boost::ends_with(name, ".pkg"))
            packages += (packages.empty() ? "" : ", ") + name;
        if (name == packageName)
            samePackage = SameBytes(reader.get(), reinterpret_cast<const char*>(package.Data()),
                                    package.Size());
        else if (name == packageName + ".sig")
            sameSignature = SameBytes(reader.get(), signature.data(), signature.size());
    }
    if (packages == packageName && samePackage && sameSignature)
        return {};
    return "the image does not hold " + packageName +
           " and its signature as they are beside it (it holds " +
           (packages.empty() ? std::string("no package") : packages) + ")";
}

// Every disk image the catalog's entries name is checked as the updater that
// carries the trusted keys would check it: its package and signature, which
// a release puts beside it, must verify with one of those keys.
void CheckSignedReleases(const Catalog& catalog, const std::string& name, const KeySet& keySet)
{
    const Packages::TrustedKeys& keys = keySet.keys;
    const std::string& set = keySet.shown;
    std::string error;
    for (const auto& [type, key] : catalog.Products())
    {
        const auto& description = *catalog.Description(type, key);
        std::vector<std::string> images = {description.get<std::string>("permalink", "")};
        if (const auto components = description.get_child_optional("components"))
            for (const auto& component : *components)
                images.push_back(component.second.get<std::string>("permalink", ""));
        for (const auto& image : images)
        {
            if (IsAbsoluteUrl(image) || !boost::ends_with(image, ".dmg"))
                continue;
            const std::string package =
                catalog.FilePath(image.substr(0, image.size() - 4) + ".pkg");
            const std::string where =
                name + ": " + type + "/" + key + ".json (SKU " + key + "): files/" + image + ": ";
            Packages::MappedPackage mapped;
            std::string signature;
            if (!mapped.Map(package, error) ||
                !Packages::ReadSignatureFile(package + ".sig", signature, error))
                throw std::runtime_error(where +
                                         "no package and signature beside it to check "
                                         "against the trusted keys " +
                                         set + ": " + error);
            if (!keys.Verifies(mapped.Data(), mapped.Size(), signature))
                throw std::runtime_error(where + "not signed by a key of the trusted keys " + set +
                                         ": the updater that carries them would refuse it; "
                                         "nothing was written");
            const std::string packageName = fs::path(package).filename().string();
            const std::string imageFault =
                ImageFault(catalog.FilePath(image), packageName, mapped, signature);
            if (!imageFault.empty())
                throw std::runtime_error(where + imageFault +
                                         ": the updater installs what the image holds; nothing "
                                         "was written");
            if (image != images.front())
                continue;
            // The updater installs the product's package only when its
            // manifest releases that product at the announced version.
            Packages::PackageManifest manifest;
            const std::string version = description.get<std::string>("version", "");
            if (!Packages::ReadPackageManifest(mapped.Data(), mapped.Size(), manifest, error))
                throw std::runtime_error(where + "its package has no manifest: " + error +
                                         "; nothing was written");
            if (manifest.sku != key ||
                Packages::VersionToNumber(manifest.version) != Packages::VersionToNumber(version))
                throw std::runtime_error(where + "its package releases " + manifest.sku + " " +
                                         manifest.version + ", not " + key + " " + version +
                                         " as the entry announces: the updater would refuse it; "
                                         "nothing was written");
        }
    }
}

// A map key that matches the value exactly and with case, as the server
// does: nginx compares plain keys without regard to case, and reads some
// plain keys ("default", "include", "hostnames", "volatile") as its own.
std::string AffinityKey(const std::string& value)
{
    std::string key = "\"~^";
    for (char c : value)
    {
        if (c == '.')
            key += '\\';
        key += c;
    }
    return key + "$\"";
}

std::string NginxConfiguration(const ServerState& state, const Listen& listenAt)
{
    std::ostringstream affinities;
    for (const auto& [value, folder] : state.Options().affinityCatalogs)
        affinities << "        " << AffinityKey(value) << " /affinity/" << value << ";\n";
    const std::string listen = listenAt.address + (listenAt.tls ? " ssl" : "");

    std::ostringstream conf;
    conf << "# A static export of a Korvane resources catalog. Start it with\n"
            "#   nginx -p <this folder> -c nginx.conf -e error.log\n"
            "# (-e needs nginx 1.19.5 or later; add -g 'daemon off;' to keep it in\n"
            "# the foreground), reload it after the next export with -s reload.\n"
            "worker_processes 1;\n"
            "pid nginx.pid;\n"
            "error_log error.log;\n"
            "events {}\n"
            "http {\n"
            "    access_log access.log;\n"
            "    client_body_temp_path tmp;\n"
            "    proxy_temp_path tmp;\n"
            "    fastcgi_temp_path tmp;\n"
            "    uwsgi_temp_path tmp;\n"
            "    scgi_temp_path tmp;\n"
            "    sendfile on;\n"
            "    server_tokens off;\n"
            "    types {}\n"
            "    default_type application/octet-stream;\n"
            "    root "
         << kTree
         << ";\n"
            "\n"
            "    # Requests carrying one of these Kor-Affinity values (exactly, with\n"
            "    # case) are answered from that catalog; any other value or none gets\n"
            "    # the main one.\n"
            "    map $http_kor_affinity $korvane_catalog {\n"
            "        default \"\";\n"
         << affinities.str()
         << "    }\n"
            "\n"
            "    server {\n"
            "        listen "
         << listen << ";\n";
    if (listenAt.tls)
        conf << "        ssl_certificate tls/certificate.pem;\n"
                "        ssl_certificate_key tls/private-key.pem;\n";
    conf << "\n"
            "        # One product per request; the platform and the architecture\n"
            "        # query do not change the answer, as with the resources server.\n"
            "        location ~ "
            "\"^/api/resources/(?<type>[^/;]+)/(?<key>[^/;]+)(/[^/]+)?/latest$\" {\n"
            "            default_type application/json;\n"
            "            add_header Cache-Control \"public, max-age=60\" always;\n"
            "            add_header Vary Kor-Affinity always;\n"
            "            try_files $korvane_catalog/api/resources/$type/$key/latest "
            "/api/none.json;\n"
            "        }\n"
            "        # A product that no catalog describes: an empty list.\n"
            "        location = /api/none.json {\n"
            "            internal;\n"
            "            default_type application/json;\n"
            "            add_header Cache-Control \"public, max-age=60\" always;\n"
            "            add_header Vary Kor-Affinity always;\n"
            "        }\n"
            "        location /api/ {\n"
            "            return 404;\n"
            "        }\n"
            "        # Release records are short-lived: a refresh signs them again\n"
            "        # before they expire, and updaters refuse an expired one.\n"
            "        location ~ \"^(/affinity/[^/]+)?/files/.+\\.release$\" {\n"
            "            default_type application/json;\n"
            "            add_header Cache-Control \"public, max-age=60\";\n"
            "        }\n"
            "        # Installers are long-lived: a new version comes under a new\n"
            "        # reply, which expires within a minute.\n"
            "        location ~ \"^(/affinity/[^/]+)?/files/\" {\n"
            "            add_header Cache-Control \"public, max-age=86400\";\n"
            "        }\n"
            "        location / {\n"
            "            return 404;\n"
            "        }\n"
            "    }\n"
            "}\n";
    return conf.str();
}
// The components of a plain relative path ("a/b/c"); empty for anything
// else: an absolute path, ".", "..", an empty component.
std::vector<std::string> PlainComponents(const std::string& relative)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t slash; start <= relative.size(); start = slash + 1)
    {
        slash = relative.find('/', start);
        if (slash == std::string::npos)
            slash = relative.size();
        const std::string part = relative.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..")
            return {};
        parts.push_back(part);
    }
    return parts;
}

// The names of the kinds the export writes: nginx.conf, and below the tree,
// optionally below affinity/VALUE/, a reply, the empty reply, or below
// files/ a file of the catalog or a product's release record. A record that
// lists anything else (the TLS key, a log, the pid file, the record itself)
// was not written by an export.
bool IsExportName(const std::vector<std::string>& parts)
{
    if (parts.size() == 1)
        return parts[0] == "nginx.conf";
    if (parts.empty() || parts[0] != kTree)
        return false;
    size_t at = 1;
    const bool affinity = parts.size() > 3 && parts[1] == "affinity";
    if (affinity)
        at = 3;
    const size_t left = parts.size() - at;
    if (left >= 2 && parts[at] == "files")
        return true;
    if (left == 2 && !affinity)
        return parts[at] == "api" && parts[at + 1] == "none.json";
    return (left == 5 || left == 6) && parts[at] == "api" && parts[at + 1] == "resources" &&
           parts.back() == "latest";
}

// The output folder, held open: every name below it is reached one
// component at a time from its descriptor, never through a link, so that a
// folder of the site swapped for a link (by whoever deploys the site) leads
// nowhere outside it.
class Site
{
public:
    explicit Site(const fs::path& output) : path_(output)
    {
        boost::system::error_code error;
        fs::create_directories(output, error);
        root_ = Descriptor(open(output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_.Valid())
            throw std::runtime_error("cannot write \"" + output.string() +
                                     "\": " + std::strerror(errno));
    }

    int Get() const { return root_.Get(); }
    std::string PathOf(const std::string& relative) const { return (path_ / relative).string(); }

    // The folder that holds relative, made when missing; throws naming the
    // file when it cannot be reached without following a link.
    Descriptor FolderOf(const std::string& relative) const
    {
        const auto slash = relative.rfind('/');
        Descriptor folder = OpenFolderBeneath(
            root_.Get(), slash == std::string::npos ? "" : relative.substr(0, slash), true);
        if (!folder.Valid())
            throw std::runtime_error("cannot write \"" + PathOf(relative) + "\": " +
                                     (errno == ELOOP || errno == ENOTDIR
                                          ? "a folder on its way is a link or no folder"
                                          : std::strerror(errno)));
        return folder;
    }

private:
    fs::path path_;
    Descriptor root_;
};

std::string LeafOf(const std::string& relative)
{
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

void Report(std::ostream& notices, const std::string& line, const std::string& why)
{
    notices << "resources-server: the export record lists \"" << Packages::ShownEntryName(line)
            << "\", " << why << "; left alone" << std::endl;
}

// What the last export wrote, by relative path: only the lines that name
// files of the kinds the export writes; each other line is reported. An
// export from before the record listed its files left the record empty and
// wrote only the tree and the configuration.
std::set<std::string> ReadRecord(const Site& site, std::ostream& notices)
{
    std::set<std::string> written;
    const Descriptor file(
        openat(site.Get(), kExportRecord, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status
    {
    };
    std::string text;
    if (!file.Valid() && errno == ENOENT)
        return written;
    if (!file.Valid() || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !ReadWhole(file.Get(), text))
    {
        notices << "resources-server: " << site.PathOf(kExportRecord)
                << " is not a file the export wrote; it is not read" << std::endl;
        return written;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
    {
        if (IsExportName(PlainComponents(line)))
            written.insert(line);
        else if (!line.empty())
            Report(notices, line, "which is no file an export writes");
    }
    if (written.empty() && text.empty())
    {
        written.insert("nginx.conf");
        boost::system::error_code error;
        const fs::path tree = site.PathOf(kTree);
        if (fs::is_directory(fs::symlink_status(tree, error)))
            for (fs::recursive_directory_iterator it(tree, error), end; !error && it != end;
                 it.increment(error))
            {
                const std::string relative =
                    std::string(kTree) + "/" + fs::relative(it->path(), tree).generic_string();
                if (fs::is_regular_file(it->symlink_status()) &&
                    IsExportName(PlainComponents(relative)))
                    written.insert(relative);
            }
    }
    return written;
}

void WriteText(const Site& site, const std::string& relative, const std::string& text)
{
    const Descriptor folder = site.FolderOf(relative);
    std::string error;
    if (!ReplaceFile(folder.Get(), LeafOf(relative), text, 0644, error))
        throw std::runtime_error("cannot write \"" + site.PathOf(relative) + "\": " + error);
}

// The catalog file planned, reached from the catalog folder one name at a
// time without following a link, so that a file or folder swapped for a
// link since the plan is refused, not published.
Descriptor OpenCatalogFile(const Planned& planned)
{
    const std::string path = "files/" + planned.below;
    const auto slash = path.rfind('/');
    const Descriptor catalog(
        open(planned.catalogFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Descriptor folder = catalog.Valid()
                                  ? OpenFolderBeneath(catalog.Get(), path.substr(0, slash), false)
                                  : Descriptor();
    Descriptor file(folder.Valid() ? openat(folder.Get(), path.substr(slash + 1).c_str(),
                                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                   : -1);
    struct stat status
    {
    };
    if (!file.Valid() || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw std::runtime_error("cannot read \"" + planned.source.string() + "\": " +
                                 (file.Valid() || errno == ELOOP || errno == ENOTDIR
                                      ? "it or a folder on its way is a link or no file"
                                      : std::strerror(errno)));
    return file;
}

// A hard link where the catalog shares the output's file system, a copy
// where it does not; either of the file opened.
void WriteLinkOrCopy(const Site& site, const Planned& planned, const std::string& relative)
{
    const Descriptor in = OpenCatalogFile(planned);
    const Descriptor folder = site.FolderOf(relative);
    const std::string name = LeafOf(relative);
    struct stat existing
    {
    }, wanted{};
    if (fstatat(folder.Get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(in.Get(), &wanted) == 0 && existing.st_dev == wanted.st_dev &&
        existing.st_ino == wanted.st_ino)
        return;
    FileReplacement file(folder.Get(), name);
    std::string error;
    if (!file.CreateAsLinkTo("/proc/self/fd/" + std::to_string(in.Get()), error))
    {
        if (!file.Create(0644, error))
            throw std::runtime_error("cannot write \"" + site.PathOf(relative) + "\": " + error);
        if (!CopyAll(in.Get(), file.Get()))
            throw std::runtime_error("cannot write \"" + site.PathOf(relative) +
                                     "\": " + std::strerror(errno));
    }
    if (!file.Commit(error))
        throw std::runtime_error("cannot write \"" + site.PathOf(relative) + "\": " + error);
}

void WriteRecord(const Site& site, const std::set<std::string>& written)
{
    std::string text;
    for (const auto& path : written)
        text += path + "\n";
    WriteText(site, kExportRecord, text);
}

// Removes a file an earlier export wrote, and the folders it leaves empty,
// each by its name in the folder above, reached without following a link.
void RemoveWritten(const Site& site, const std::string& relative, std::ostream& notices)
{
    const auto parts = PlainComponents(relative);
    std::vector<Descriptor> folders;
    folders.emplace_back(fcntl(site.Get(), F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i + 1 < parts.size() && folders.back().Valid(); ++i)
        folders.emplace_back(openat(folders.back().Get(), parts[i].c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folders.back().Valid())
    {
        if (errno != ENOENT)
            Report(notices, relative,
                   errno == ELOOP || errno == ENOTDIR ? "whose folder is a link or no folder"
                                                      : std::strerror(errno));
        return;
    }
    struct stat status
    {
    };
    const int folder = folders.back().Get();
    if (fstatat(folder, parts.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) ||
        unlinkat(folder, parts.back().c_str(), 0) != 0)
        return;
    for (size_t i = folders.size() - 1; i > 0; --i)
        if (unlinkat(folders[i - 1].Get(), parts[i - 1].c_str(), AT_REMOVEDIR) != 0)
            break;
}

void CheckOutputFolderIsAFolder(const fs::path& output)
{
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(output, error);
    if (fs::exists(status) && !fs::is_directory(status))
        throw std::runtime_error("output folder \"" + output.string() + "\" is not a folder");
}

void CheckOutputFolder(const fs::path& output, const Plan& plan,
                       const std::set<std::string>& written)
{
    boost::system::error_code error;
    for (const auto& [relative, planned] : plan)
    {
        if (written.count(relative) == 0 &&
            fs::exists(fs::symlink_status(output / relative, error)))
            throw std::runtime_error("output folder \"" + output.string() + "\" holds " + relative +
                                     ", which no export wrote; move it away or choose another "
                                     "folder");
    }
}
}  // namespace

void ExportStaticTree(const ExportOptions& options, std::ostream& progress, std::ostream& notices)
{
    const BaseUrl base = ParseBaseUrl(options.baseUrl);
    const Listen listen = ParseListen(options.listen, base);
    if (options.outputFolder.empty())
        throw std::runtime_error("no output folder given");
    ServerOptions serverOptions;
    serverOptions.catalog = options.catalog;
    serverOptions.affinityCatalogs = options.affinityCatalogs;
    const ServerState state(serverOptions);  // refuses what the server refuses

    const auto keys = LoadKeySet(options.trustedKeys);
    Plan plan;
    PlanCatalog(state.MainCatalog(), "catalog " + options.catalog, "", base, plan);
    for (const auto& [value, folder] : options.affinityCatalogs)
        PlanCatalog(*state.AffinityCatalog(value), "affinity catalog " + value + "=" + folder,
                    "/affinity/" + value, base, plan);
    if (keys)
    {
        CheckSignedReleases(state.MainCatalog(), "catalog " + options.catalog, *keys);
        for (const auto& [value, folder] : options.affinityCatalogs)
            CheckSignedReleases(*state.AffinityCatalog(value),
                                "affinity catalog " + value + "=" + folder, *keys);
    }
    // Once the packages are known to be the signed ones: a record is checked
    // against them.
    PlanRecords(state.MainCatalog(), "catalog " + options.catalog, "", keys.get(), plan, notices);
    for (const auto& [value, folder] : options.affinityCatalogs)
        PlanRecords(*state.AffinityCatalog(value), "affinity catalog " + value + "=" + folder,
                    "/affinity/" + value, keys.get(), plan, notices);
    plan[std::string(kTree) + "/api/none.json"].text = Json(state.MainCatalog().Reply("", {}, ""));
    plan["nginx.conf"].text = NginxConfiguration(state, listen);

    const fs::path output = fs::absolute(options.outputFolder);
    CheckOutputFolderIsAFolder(output);
    const Site site(output);
    const std::set<std::string> previous = ReadRecord(site, notices);
    CheckOutputFolder(output, plan, previous);
    mkdirat(site.Get(), "tmp", 0755);

    // Recorded before and after, so that an interrupted export still knows
    // every file it may have written.
    std::set<std::string> written = previous;
    for (const auto& [relative, planned] : plan)
        written.insert(relative);
    WriteRecord(site, written);
    for (const auto& [relative, planned] : plan)
    {
        if (planned.source.empty())
            WriteText(site, relative, planned.text);
        else
            WriteLinkOrCopy(site, planned, relative);
    }
    size_t removed = 0;
    for (const auto& relative : previous)
    {
        if (plan.count(relative) == 0)
        {
            RemoveWritten(site, relative, notices);
            ++removed;
        }
    }
    written.clear();
    for (const auto& [relative, planned] : plan)
        written.insert(relative);
    WriteRecord(site, written);
    progress << "wrote " << plan.size() << " files to " << output.string() << " (" << removed
             << " left from the last export removed)" << std::endl;
}

}  // namespace Korvane::Tools
