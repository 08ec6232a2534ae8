#include "resources-server/StaticExport.h"

#include <fcntl.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "basictools/FileWrites.h"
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

// A file the export writes: its text, or the catalog file it links or copies.
struct Planned
{
    std::string text;
    fs::path source;
};

using Plan = std::map<std::string, Planned>;  // relative path below the output folder

// Files are hard-linked where the file system allows and copied otherwise;
// links in the catalog are followed, as the server follows them when it
// serves a file.
void PlanFiles(const Catalog& catalog, const std::string& target, Plan& plan)
{
    const fs::path files = fs::path(catalog.Folder()) / "files";
    if (!fs::is_directory(files))
        return;
    for (auto it = fs::recursive_directory_iterator(files);
         it != fs::recursive_directory_iterator(); ++it)
    {
        if (fs::is_regular_file(it->path()))
            plan[target + "/" + fs::relative(it->path(), files).generic_string()].source =
                it->path();
    }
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
// What the last export wrote, by relative path. An export from before the
// record listed its files left the record empty and wrote only the tree and
// the configuration.
std::set<std::string> ReadRecord(const fs::path& output)
{
    std::set<std::string> written;
    std::ifstream record((output / kExportRecord).string());
    for (std::string line; std::getline(record, line);)
    {
        const fs::path relative(line);
        const bool inside = !line.empty() && relative.is_relative() &&
                            std::none_of(relative.begin(), relative.end(),
                                         [](const fs::path& part) { return part == ".."; });
        if (inside)
            written.insert(line);
    }
    if (written.empty() && fs::is_regular_file(output / kExportRecord))
    {
        written.insert("nginx.conf");
        if (fs::is_directory(output / kTree))
            for (fs::recursive_directory_iterator it(output / kTree), end; it != end; ++it)
                if (fs::is_regular_file(it->symlink_status()))
                    written.insert(fs::relative(it->path(), output).generic_string());
    }
    return written;
}

fs::path TemporaryName(const fs::path& file)
{
    return file.parent_path() / ("." + file.filename().string() + ".korvane-new");
}

void RenameIntoPlace(const fs::path& temporary, const fs::path& file)
{
    boost::system::error_code error;
    fs::rename(temporary, file, error);
    if (error)
    {
        const std::string reason = error.message();
        fs::remove(temporary, error);
        throw std::runtime_error("cannot write \"" + file.string() + "\": " + reason);
    }
}

// The temporary lies in the file's own folder, so the rename that follows
// stays on the output's file system wherever the catalog lies; a fresh,
// exclusive file never writes through a link left at its name, and its bytes
// reach the disk before the rename publishes them.
template <typename Fill>
void WriteTemporary(const fs::path& temporary, Fill fill)
{
    unlink(temporary.c_str());
    const int file =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0)
        throw std::runtime_error("cannot write \"" + temporary.string() +
                                 "\": " + std::strerror(errno));
    const bool written = fill(file) && fsync(file) == 0;
    const int saved = errno;
    close(file);
    if (!written)
    {
        unlink(temporary.c_str());
        throw std::runtime_error("cannot write \"" + temporary.string() +
                                 "\": " + std::strerror(saved));
    }
}

void WriteText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    const fs::path temporary = TemporaryName(file);
    WriteTemporary(temporary, [&text](int out) { return WriteAll(out, text.data(), text.size()); });
    RenameIntoPlace(temporary, file);
}

// A hard link where the catalog shares the output's file system, a copy
// where it does not.
void WriteLinkOrCopy(const fs::path& source, const fs::path& file)
{
    boost::system::error_code error;
    if (fs::exists(file, error) && fs::equivalent(source, file, error))
        return;
    fs::create_directories(file.parent_path());
    const fs::path temporary = TemporaryName(file);
    fs::remove(temporary, error);
    fs::create_hard_link(fs::canonical(source), temporary, error);
    if (error)
    {
        const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            throw std::runtime_error("cannot read \"" + source.string() +
                                     "\": " + std::strerror(errno));
        try
        {
            WriteTemporary(temporary,
                           [in](int out)
                           {
                               std::vector<char> buffer(1 << 16);
                               for (;;)
                               {
                                   const ssize_t got = read(in, buffer.data(), buffer.size());
                                   if (got < 0 && errno == EINTR)
                                       continue;
                                   if (got <= 0)
                                       return got == 0;
                                   if (!WriteAll(out, buffer.data(), static_cast<size_t>(got)))
                                       return false;
                               }
                           });
        }
        catch (...)
        {
            close(in);
            throw;
        }
        close(in);
    }
    RenameIntoPlace(temporary, file);
}

void WriteRecord(const fs::path& output, const std::set<std::string>& written)
{
    std::string text;
    for (const auto& path : written)
        text += path + "\n";
    WriteText(output / kExportRecord, text);
}

// Removes a file an earlier export wrote, and the folders it leaves empty.
void RemoveWritten(const fs::path& output, const std::string& relative)
{
    boost::system::error_code error;
    fs::path file = output / relative;
    const auto status = fs::symlink_status(file, error);
    if (!fs::is_regular_file(status) && !fs::is_symlink(status))
        return;
    fs::remove(file, error);
    for (fs::path folder = file.parent_path();
         folder != output && fs::is_empty(folder, error) && !error; folder = folder.parent_path())
        fs::remove(folder, error);
}

void CheckOutputFolder(const fs::path& output, const Plan& plan,
                       const std::set<std::string>& written)
{
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(output, error);
    if (fs::exists(status) && !fs::is_directory(status))
        throw std::runtime_error("output folder \"" + output.string() + "\" is not a folder");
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

void ExportStaticTree(const ExportOptions& options, std::ostream& progress)
{
    const BaseUrl base = ParseBaseUrl(options.baseUrl);
    const Listen listen = ParseListen(options.listen, base);
    if (options.outputFolder.empty())
        throw std::runtime_error("no output folder given");
    ServerOptions serverOptions;
    serverOptions.catalog = options.catalog;
    serverOptions.affinityCatalogs = options.affinityCatalogs;
    const ServerState state(serverOptions);  // refuses what the server refuses

    Plan plan;
    PlanCatalog(state.MainCatalog(), "catalog " + options.catalog, "", base, plan);
    for (const auto& [value, folder] : options.affinityCatalogs)
        PlanCatalog(*state.AffinityCatalog(value), "affinity catalog " + value + "=" + folder,
                    "/affinity/" + value, base, plan);
    plan[std::string(kTree) + "/api/none.json"].text = Json(state.MainCatalog().Reply("", {}, ""));
    plan["nginx.conf"].text = NginxConfiguration(state, listen);

    const fs::path output = fs::absolute(options.outputFolder);
    const std::set<std::string> previous = ReadRecord(output);
    CheckOutputFolder(output, plan, previous);
    fs::create_directories(output / "tmp");

    // Recorded before and after, so that an interrupted export still knows
    // every file it may have written.
    std::set<std::string> written = previous;
    for (const auto& [relative, planned] : plan)
        written.insert(relative);
    WriteRecord(output, written);
    for (const auto& [relative, planned] : plan)
    {
        if (planned.source.empty())
            WriteText(output / relative, planned.text);
        else
            WriteLinkOrCopy(planned.source, output / relative);
    }
    size_t removed = 0;
    for (const auto& relative : previous)
    {
        if (plan.count(relative) == 0)
        {
            RemoveWritten(output, relative);
            ++removed;
        }
    }
    written.clear();
    for (const auto& [relative, planned] : plan)
        written.insert(relative);
    WriteRecord(output, written);
    progress << "wrote " << plan.size() << " files to " << output.string() << " (" << removed
             << " left from the last export removed)" << std::endl;
}

}  // namespace Korvane::Tools
