// The resources-server program: runs a ResourcesServer with the options of
// its command line until SIGINT or SIGTERM.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include <Poco/Exception.h>
#include <boost/lexical_cast.hpp>

#include "resources-server/ResourcesServer.h"
#include "resources-server/StaticExport.h"

namespace
{
using Korvane::Tools::ExportOptions;
using Korvane::Tools::Fault;
using Korvane::Tools::ServerOptions;

// Runs one of two jobs chosen by the first argument: "export" writes a static tree and ends,
// anything else is read as server options and starts a server that lives until a signal. Each job
// first turns its arguments into a plain structure, and only then touches catalogs, sockets or the
// output folder. Parsers report bad input by throwing std::invalid_argument, which the callers
// turn into the message, this usage text on standard error and exit code 2. Failures of the job
// itself give the message alone and exit code 1; success and help give 0.
const char* const kUsage = R"(Usage: resources-server --catalog DIR [options]
       resources-server export CATALOG OUTDIR --base-url URL [--listen ADDRESS]
                               [--affinity VALUE=DIR ...] [--trusted-keys FILE]

A local resources and download server. It answers
  GET /api/resources/TYPE/KEY[;KEY...][/PLATFORM]/latest[?architecture=intel|ARM]
with {"resources": [...]}, one product description per known key, and serves
the catalog's files under /files/NAME with Range, Content-Length and an
optional Content-Disposition.

Catalog folder:
  DIR/TYPE/KEY.json   the description of product KEY of type TYPE (for example
                      soft/ABC.json): a JSON object with the keys of a
                      "resources" element ("product_sku", "name", "version",
                      "permalink", "size", "checksum", "links", "components", ...)
  DIR/TYPE/KEY.release the product's signed release record (korvane-release
                      writes it), served at the image's address and
                      ".release": /files/X.dmg.release for the permalink
                      X.dmg, as application/json, read at every request (a
                      refresh needs no restart), never through a link
  DIR/files/...       the files served
  A "permalink" that does not start with http:// or https:// names a file below
  files/; the reply turns it into this server's URL for the file and fills
  "size" and "checksum" (MD5) when the description leaves them out.

Options:
  --catalog DIR             the main catalog (required)
  --affinity VALUE=DIR      answer requests whose Kor-Affinity header is VALUE from
                            the catalog DIR (files under /affinity/VALUE/files/);
                            may be repeated
  --host ADDRESS            address to listen on (default 127.0.0.1)
  --port N                  port to listen on (default 0: any free port)
  --cert FILE --key FILE    speak HTTPS with this PEM certificate and private key
  --fault FILE:KIND[=N][:COUNT]
                            inject a fault into the next COUNT requests of the file
                            FILE (its name below files/; COUNT 1 by default, 0 for
                            every request). KIND is one of
                              drop=N          close the connection after N body bytes
                              ignore-range    answer 200 and the whole file to a Range
                              throttle=N      send at most N bytes per second
                              wrong-length=N  announce Content-Length N, send at most N
                              status=N        answer with status N
                              stall=N         wait N milliseconds before the header
                              no-length       send no Content-Length, close after the body
                              endless         after the file send zeros until the client
                                              goes; no Content-Length unless wrong-length
                              drip=N          send the body one byte every N milliseconds
                            may be repeated
  --disposition FILE=VALUE  send "Content-Disposition: VALUE" with FILE
  --port-file FILE          write the port into FILE once listening
  --help                    show this text

Control endpoint (loopback clients only, any method):
  /control/fault?file=F&kind=K[&value=N][&count=C]   /control/clear-faults
  /control/disposition?file=F&value=V                /control/requests (JSON log)
  /control/clear-requests

Once listening it prints "Listening on URL" and runs until SIGINT or SIGTERM.

Export:
  Writes OUTDIR/www, a static tree that answers the requests above exactly as
  this server would for every product of the catalogs (one key per request),
  and OUTDIR/nginx.conf, which serves it (nginx -p OUTDIR -c nginx.conf).
  --base-url URL      where the tree is to be served (required); the replies'
                      permalinks start with it
  --listen ADDRESS    nginx's listen parameters, [HOST:]PORT with an optional
                      " ssl" (default: the base URL's port, on 127.0.0.1 for a
                      loopback base URL, with ssl for an https base URL; ssl
                      reads OUTDIR/tls/certificate.pem and tls/private-key.pem)
  --trusted-keys FILE the trusted key set the shipped updater carries
                      (libexec/korvane/package-keys.pem): every disk image a
                      catalog names must have its package and signature
                      beside it, signed by one of those keys, and a release
                      record signed by one of them
  Every reply is first read as the updater reads it: a description that the
  updater would refuse, or a "size" or "checksum" that differs from its file,
  is refused, naming the catalog, the SKU and the field, and nothing is
  written. So is each product's release record, written as
  www/files/X.dmg.release: it must name the product, the entry's version and
  the image with its size and SHA-256, and not have expired; a product whose
  image the catalog holds but that has no record is named on standard error
  (refused with --trusted-keys). The files written are listed in
  OUTDIR/.korvane-export; exporting again replaces or removes only those, so
  certificates, logs, the pid file and anything else in OUTDIR stay. A line of
  that list that names no file the export writes (nginx.conf, and below www/
  the replies, the files and their release records), or that leads through a
  link, is named on standard error and left alone. A file the export would
  write that no export wrote is refused.
)";

// Faults and dispositions are held here rather than in ServerOptions because they are handed over
// through calls on a ResourcesServer, which does not exist while the arguments are parsed.
struct CommandLine
{
    ServerOptions options;
    // A vector of pairs keeps the command line's order and lets one file carry several faults, for
    // example a stall followed by a drop.
    std::vector<std::pair<std::string, Fault>> faults;
    std::vector<std::pair<std::string, std::string>> dispositions;
    std::string portFile;
    bool help = false;
};

// Shared by --affinity and --disposition in both parsers; flag serves only to name the option in
// the error message.
std::pair<std::string, std::string> SplitAssignment(const std::string& flag,
                                                    const std::string& text)
{
    const auto equals = text.find('=');
    // The name must not be empty, but the value may be: "=x" is refused, while "a.dmg=" yields the
    // pair "a.dmg" and "".
    if (equals == std::string::npos || equals == 0)
        throw std::invalid_argument(flag + " expects NAME=VALUE, not \"" + text + "\"");
    // Only the first equals sign separates, so the value may contain more of them:
    // "a.dmg=attachment; filename=b.dmg" splits into "a.dmg" and "attachment; filename=b.dmg".
    return {text.substr(0, equals), text.substr(equals + 1)};
}

// Every option but help takes exactly one value, so the loop consumes arguments in pairs. A
// repeated single-value option overwrites the earlier one, while faults and dispositions
// accumulate. Throws std::invalid_argument for anything it cannot use.
CommandLine Parse(int argc, char** argv)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i)
    {
        const std::string flag = argv[i];
        // Tested before the value check because help takes no value. Returning at once also skips
        // the check for --catalog, so "--help" works alone; options after it are not examined.
        if (flag == "--help" || flag == "-h")
        {
            line.help = true;
            return line;
        }
        // The last argument has no value to pair with. "--port" at the end reports a missing
        // value, whereas a stray word such as "foo" is reported as unknown.
        if (i + 1 >= argc)
            throw std::invalid_argument(flag == "--catalog" || flag.rfind("--", 0) == 0
                                            ? flag + " needs a value"
                                            : "unknown argument " + flag);
        // The next argument is taken whatever it looks like, so in "--host --help" the text
        // "--help" becomes the host. The increment here, together with the loop's own, moves on to
        // the next flag.
        const std::string value = argv[++i];
        if (flag == "--catalog")
            line.options.catalog = value;
        else if (flag == "--affinity")
            line.options.affinityCatalogs.insert(SplitAssignment(flag, value));
        else if (flag == "--host")
            line.options.host = value;
        else if (flag == "--port")
        {
            // The conversion must consume the whole text and fit the 16-bit port: "8080" passes,
            // "80x" and "70000" are refused.
            if (!boost::conversion::try_lexical_convert(value, line.options.port))
                throw std::invalid_argument("--port expects a number from 0 to 65535");
        }
        else if (flag == "--cert")
            line.options.certificateFile = value;
        else if (flag == "--key")
            line.options.privateKeyFile = value;
        else if (flag == "--fault")
        {
            // ParseFault fills file and fault on success and error on failure; the prefix added to
            // the message tells the user which option it came from.
            std::string file, error;
            Fault fault;
            if (!Korvane::Tools::ParseFault(value, file, fault, error))
                throw std::invalid_argument("--fault: " + error);
            line.faults.emplace_back(file, fault);
        }
        else if (flag == "--disposition")
            line.dispositions.push_back(SplitAssignment(flag, value));
        else if (flag == "--port-file")
            line.portFile = value;
        else
            throw std::invalid_argument("unknown option " + flag);
    }
    // Can be decided only after the loop, since options may come in any order. An explicitly empty
    // value counts as missing too.
    if (line.options.catalog.empty())
        throw std::invalid_argument("--catalog DIR is required");
    return line;
}

// export CATALOG OUTDIR --base-url URL [--listen ADDRESS] [--affinity VALUE=DIR ...]
ExportOptions ParseExport(int argc, char** argv)
{
    ExportOptions options;
    std::vector<std::string> operands;
    // Starts at 2 because argv[1] is the word "export" that led here.
    for (int i = 2; i < argc; ++i)
    {
        const std::string argument = argv[i];
        // Operands and options may be mixed freely: what does not begin with two dashes is an
        // operand, and the order among operands alone tells the catalog from the output folder.
        if (argument.rfind("--", 0) != 0)
        {
            operands.push_back(argument);
            continue;
        }
        if (i + 1 >= argc)
            throw std::invalid_argument(argument + " needs a value");
        const std::string value = argv[++i];
        if (argument == "--base-url")
            options.baseUrl = value;
        else if (argument == "--listen")
            options.listen = value;
        else if (argument == "--trusted-keys")
            options.trustedKeys = value;
        else if (argument == "--affinity")
            options.affinityCatalogs.insert(SplitAssignment(argument, value));
        else
            throw std::invalid_argument("unknown option " + argument);
    }
    // Checked before operands is indexed below, which relies on there being exactly two.
    if (operands.size() != 2)
        throw std::invalid_argument("export expects CATALOG and OUTDIR");
    if (options.baseUrl.empty())
        throw std::invalid_argument(
            "export needs --base-url URL, the address the tree will be served from");
    options.catalog = operands[0];
    options.outputFolder = operands[1];
    return options;
}

// Blocks the calling thread until a stop signal arrives. Startup errors leave as exceptions for
// main to report.
int Run(const CommandLine& line)
{
    // The signals must be blocked before the server creates threads, since new threads inherit the
    // mask. Otherwise a pool thread could receive SIGINT with its default action and end the
    // process without Stop. A signal that arrives during startup stays pending until sigwait takes
    // it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection that the client has closed raises SIGPIPE, whose default action
    // would end the whole server; ignored, the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);

    Korvane::Tools::ResourcesServer server(line.options);
    // Faults and dispositions are set before Start, so that they already apply to the very first
    // request.
    for (const auto& [file, fault] : line.faults)
        server.AddFault(file, fault);
    for (const auto& [file, value] : line.dispositions)
        server.SetContentDisposition(file, value);
    server.Start();
    // Comes after Start because with port 0 the number is known only once the server listens. The
    // temporary stream is closed at the end of this statement, so the file is written out before
    // the line below appears.
    if (!line.portFile.empty())
        std::ofstream(line.portFile) << server.Port() << '\n';
    // std::endl flushes, so a script reading through a pipe sees the line at once rather than when
    // the buffer fills.
    std::cout << "Listening on " << server.BaseUrl() << std::endl;

    int received = 0;
    // Takes either signal synchronously on this thread, so the shutdown is ordinary code with no
    // signal handler's restrictions.
    sigwait(&signals, &received);
    server.Stop();
    return 0;
}
}  // namespace

// Parsing and exporting have separate try blocks so that only a command line mistake prints the
// usage text and returns 2; a refused catalog returns 1 with its message alone.
int Export(int argc, char** argv)
{
    ExportOptions options;
    try
    {
        options = ParseExport(argc, argv);
    }
    catch (const std::exception& error)
    {
        std::cerr << "resources-server: " << error.what() << "\n\n" << kUsage;
        return 2;
    }
    try
    {
        Korvane::Tools::ExportStaticTree(options, std::cout, std::cerr);
        std::cout << "Exported " << options.catalog << " to " << options.outputFolder << std::endl;
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cerr << "resources-server: " << error.what() << '\n';
    }
    return 1;
}

int main(int argc, char** argv)
{
    // The word is recognized only as the first argument, and this must come before Parse, which
    // would reject it as unknown.
    if (argc > 1 && std::string(argv[1]) == "export")
        return Export(argc, argv);
    CommandLine line;
    try
    {
        line = Parse(argc, argv);
    }
    catch (const std::exception& error)
    {
        std::cerr << "resources-server: " << error.what() << "\n\n" << kUsage;
        return 2;
    }
    if (line.help)
    {
        std::cout << kUsage;
        return 0;
    }
    try
    {
        return Run(line);
    }
    catch (const Poco::Exception& error)
    {
        // Poco::Exception derives from std::exception, so it has to be caught first. Its what()
        // gives only a general name of the error; displayText() adds the details, such as the
        // address that could not be bound.
        std::cerr << "resources-server: " << error.displayText() << '\n';
    }
    catch (const std::exception& error)
    {
        std::cerr << "resources-server: " << error.what() << '\n';
    }
    return 1;
}
