/*
 * Filters log messages by level and sends them to one of three places, tried in this order: a sink
 * function, a file that std::cout has been redirected to, or the console with colours. IsEnabled
 * makes the decision by level; Write only formats a message and picks the place. Configure takes
 * the settings from a text file, while AppendToFile drops them for one file and one level. Both
 * change shared state under lock_, and CloseFile and OpenOutputFile rely on their caller holding
 * it. While a file is active, savedStdout_ keeps the buffer that std::cout had before, and
 * CloseFile gives it back.
 */
#include "basictools/CLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <iomanip>
#include <iostream>
#include <vector>

#include "basictools/StringUtils.h"

namespace
{
// Indexed directly by level, so the order must match the level values from CLog::Debug to
// CLog::Assert.
const char* const kLevelNames[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
constexpr size_t kMaxConfigurationLine = 255;
constexpr char kEscape = 27;

// Accepts only text that is a number to its end: "12" passes, "12x" and "" do not, and a number
// too large for long fails through errno. A failed parse may still have written to value, so
// callers must go by the result.
bool ParseDecimal(const std::string& text, long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

long DecimalOrZero(const std::string& text)
{
    long value = 0;
    return ParseDecimal(text, value) ? value : 0;
}

std::vector<std::string> SplitWords(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : line)
    {
        if (c == ' ' || c == '\t')
        {
            // Runs of blanks give no empty words. The clear after the move puts the word back into
            // a known empty state before it is used again.
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        }
        else
        {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

bool IsBlank(const std::string& line)
{
    return line.find_first_not_of(" \t") == std::string::npos;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    // A text shorter than the prefix compares as different, so no length check is needed.
    return text.compare(0, prefix.size(), prefix) == 0;
}

int32_t LevelFromName(const std::string& name)
{
    for (int32_t level = CLog::Debug; level <= CLog::Assert; ++level)
    {
        if (name == kLevelNames[level])
            return level;
    }
    return -1;
}

// Only the user or root can place or replace an entry in the folder: its
// owner is one of them and nobody else may write in it, or it is sticky (the
// kernel then follows no other user's link there: fs.protected_symlinks).
bool OnlyTrustedWriteIn(int folder)
{
    struct stat status
    {
    };
    if (::fstat(folder, &status) != 0)
        return false;
    // For example, a folder of root with mode 1777 passes because of the sticky bit, while the
    // same folder with mode 0777 does not.
    const bool trustedOwner = status.st_uid == ::geteuid() || status.st_uid == 0;
    return trustedOwner && ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
                            (status.st_mode & S_ISVTX) != 0);
}

// Opens the folder that holds path's last name, one folder at a time: a link
// on the way is followed only where no other user could have placed it.
int OpenLogFolder(const std::string& path, std::string& name, std::string& error)
{
    // "/var/log/a.log" splits into the folder "/var/log" and the name "a.log". "/a.log" leaves an
    // empty folder path, so the loop opens nothing more and the root folder is the result. A bare
    // name gets the current folder.
    const auto slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folderPath = slash == std::string::npos ? "." : path.substr(0, slash);
    int folder = ::open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (folder >= 0 && start <= folderPath.size())
    {
        auto end = folderPath.find('/', start);
        if (end == std::string::npos)
            end = folderPath.size();
        const std::string part = folderPath.substr(start, end - start);
        start = end + 1;
        // Empty parts come from the leading slash or from doubled slashes and name no folder of
        // their own.
        if (part.empty())
            continue;
        int next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // With O_DIRECTORY and O_NOFOLLOW together a link may be reported as "not a directory"
        // instead of as a link, so both errors lead here. A plain file does too, and the second
        // open then refuses it again.
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
        {
            if (!OnlyTrustedWriteIn(folder))
            {
                ::close(folder);
                error = "a folder on its path is a link in another user's folder";
                return -1;
            }
            next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        // Closing the parent may change errno, which the loop's end still needs to tell why the
        // open of the next folder failed.
        const int saved = errno;
        ::close(folder);
        errno = saved;
        folder = next;
    }
    if (folder < 0)
        error = std::strerror(errno);
    return folder;
}

// Opened without blocking, so that a pipe with no reader is refused instead
// of holding the program, and without following a link, so that nobody can
// point another user's log at a file of their choosing; what is opened must
// be a regular file of the user who runs the program. A new file is the
// user's alone. The folders on the way are opened one by one, so that no
// other user's link to a folder (say root's) takes the log there either.
int OpenOwnLogFile(const std::string& path, std::string& error)
{
    std::string name;
    const int folder = OpenLogFolder(path, name, error);
    if (folder < 0)
        return -1;
    // O_NONBLOCK is wanted for the opening alone: once the checks have passed, the fcntl call
    // leaves O_APPEND as the only status flag, so later writes block as usual.
    const int fd = ::openat(folder, name.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW |
                                O_CLOEXEC,
                            0600);
    const int saved = errno;
    ::close(folder);
    errno = saved;
    if (fd < 0)
    {
        error = errno == ELOOP ? "it is a link" : std::strerror(errno);
        return -1;
    }
    struct stat status
    {
    };
    // The checks are made on the open descriptor, not on the path, so they concern the very file
    // that will be written. The error text doubles as the verdict, so callers must pass it in
    // empty.
    if (::fstat(fd, &status) != 0)
        error = std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
        error = "it is not a regular file";
    else if (status.st_uid != ::geteuid())
        error = "it belongs to another user";
    if (!error.empty())
    {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    // The caller owns the descriptor from here on; every failing path has closed what it opened.
    return fd;
}

// Reads one line of at most kMaxConfigurationLine characters; a longer line
// cannot be read whole and ends the reading.
bool ReadConfigurationLine(std::istream& in, std::string& line)
{
    if (!std::getline(in, line))
        return false;
    // A line of 255 characters is still read; one of 256 ends the parsing, and the lines after it
    // are not looked at.
    return line.size() <= kMaxConfigurationLine;
}
}  // namespace

CLog::CLog() : startTime_(std::chrono::system_clock::now()) {}

CLog::~CLog()
{
    // std::cout outlives this object's file buffers, so it must get its own buffer back before
    // they are destroyed.
    std::lock_guard<std::mutex> guard(lock_);
    CloseFile();
}

int32_t CLog::LevelNamed(const std::string& name)
{
    return LevelFromName(name);
}

const char* CLog::LevelName(int32_t level)
{
    // A level outside the table gives an empty name instead of reading past the array.
    if (level < Debug || level > Assert)
        return "";
    return kLevelNames[level];
}

// A sink overrides the category levels with its own minimum. Without one, nothing is enabled
// unless a file is active or logging in release is on, and only then is the category looked up.
bool CLog::IsEnabled(const std::string& category, int32_t level)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (sink_)
        return level >= sinkLevel_;
    if (!logInRelease_ && !fileActive_)
        return false;
    auto found = categories_.find(category);
    // A category seen for the first time is stored with the level for unnamed ones, so
    // CategoryLevel finds it from then on. Configure and AppendToFile replace the whole map
    // whenever they change that level, so no stale entry stays.
    if (found == categories_.end())
        found = categories_.emplace(category, unnamedCategoryLevel_).first;
    return level >= found->second;
}

// Outside text (a server's words, a package's version, a path) reaches log
// lines inside messages; written out, its control characters could end a
// line early and forge the next one.
void CLog::Write(const std::string& category, int32_t level, const std::string& text)
{
    const std::string message = Korvane::EscapeControlCharacters(text);
    // The line is put together before the lock is taken, so threads wait for each other only
    // during the output itself.
    std::ostringstream line;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now() - startTime_)
                             .count() /
                         1000;
    // The widths are minimums: a longer category is written whole and pushes the columns to the
    // right. The time is in whole milliseconds since startTime_.
    line << std::left << "[LOG] " << std::setw(6) << elapsed << " | " << std::setw(5)
         << reinterpret_cast<const void*>(pthread_self()) << " | " << std::setw(15) << category
         << " | " << std::setw(6) << LevelName(level) << " | " << message << '\n';

    std::lock_guard<std::mutex> guard(lock_);
    // The sink gets no time or thread, only category, level and message. It runs while lock_ is
    // held, so it must not call back into a method of this log that takes the lock.
    if (sink_)
    {
        sink_(level, category + " | " + LevelName(level) + " | " + message);
        return;
    }
    // std::cout already writes into the file here, so the line goes there without colour codes.
    if (fileActive_)
    {
        std::cout << line.str() << std::flush;
        return;
    }
    if (!logInRelease_)
        return;
    if (level == Warning)
        std::cout << kEscape << "[1;33m";
    else if (level == Error)
        std::cout << kEscape << "[1;31m";
    // The reset code follows lines of every level, also those for which no colour was set.
    std::cout << line.str() << kEscape << "[0m" << std::flush;
}

// An empty function ends the use of a sink, and output goes to the file or console again.
void CLog::SetSink(Sink sink, int32_t minimumLevel)
{
    std::lock_guard<std::mutex> guard(lock_);
    sink_ = std::move(sink);
    sinkLevel_ = minimumLevel;
}

// Reads lines of the form "key value" into local variables and installs them together at the end.
// If the configuration cannot be opened, the categories and flags stay as they were and only a
// non-empty default output file is taken over. In both cases the output file is then opened.
void CLog::Configure(const std::string& configurationPath, const std::string& defaultOutputFile,
                     bool verbose, bool reportMissingFile)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto trace = [](const std::string& text) { std::cout << text << '\n'; };

    std::ifstream in;
    if (configurationPath.empty())
    {
        trace("#### Log conf file empty.");
    }
    else
    {
        if (verbose)
            trace("## Config File : " + configurationPath);
        in.open(configurationPath);
        if (!in && reportMissingFile)
            trace("Conf file " + configurationPath + " not found.");
    }

    if (!in.is_open())
    {
        if (!defaultOutputFile.empty())
            outputFile_ = defaultOutputFile;
    }
    else
    {
        if (verbose)
        {
            trace("###################### ");
            trace("## Log Conf parsing ## ");
            trace("###################### ");
        }
        std::map<std::string, int32_t> categories;
        std::string outputFile;
        bool extendedFilename = true;
        bool logInRelease = false;
        long debugAll = 0;

        std::string line;
        while (ReadConfigurationLine(in, line))
        {
            // getline leaves the carriage return of a Windows line ending in place; without this
            // step it would become part of the value, and a level name such as "error" would not
            // be recognised.
            std::string cleaned;
            for (char c : line)
            {
                if (c != '\r' && c != '\n')
                    cleaned += c;
            }
            if (IsBlank(cleaned) || StartsWith(cleaned, "//") || StartsWith(cleaned, "#"))
                continue;
            const auto words = SplitWords(cleaned);
            // There is at least one word here, since IsBlank tests for the same two characters
            // that SplitWords splits on; that makes words[0] valid below.
            if (words.size() != 2)
            {
                if (!StartsWith(words[0], "PERF_"))
                    trace("## WARNING : this line is ignored as not well-formed " + cleaned);
                continue;
            }
            const std::string& key = words[0];
            const std::string& value = words[1];
            if (StartsWith(key, "PERF_"))
                continue;
            if (key == "OutputFile")
            {
                outputFile = value;
                trace("## OutputFile : " + value);
            }
            else if (key == "ExtendedFilename")
            {
                // A value that is not a number counts as 0 and so switches the option off.
                extendedFilename = DecimalOrZero(value) >= 1;
                trace("## ExtendedFilename : " + value);
            }
            else if (key == "LogInRelease")
            {
                logInRelease = DecimalOrZero(value) >= 1;
                trace("## LogInRelease : " + value);
            }
            else if (key == "DebugAllFlag")
            {
                // A value that is not a number leaves the flag as it was.
                long parsed = 0;
                if (ParseDecimal(value, parsed))
                    debugAll = parsed;
                trace("## DebugAllFlag : " + value);
            }
            else
            {
                if (verbose)
                {
                    std::ostringstream text;
                    text << "## Category : " << std::left << std::setw(12) << key
                         << " level : " << value;
                    trace(text.str());
                }
                // The flag works on the lines that follow it. With "net error", "DebugAllFlag 1"
                // and "ui error" in this order, net stays at error while ui gets debug, whatever
                // its own value says.
                int32_t level = Debug;
                if (debugAll < 1)
                {
                    level = LevelFromName(value);
                    // An unknown level name does not drop the category; it is kept at Error.
                    if (level < 0)
                    {
                        trace("Log level " + value + " not existing.");
                        level = Error;
                    }
                }
                categories.emplace(key, level);  // the first line of a category counts
            }
        }

        // The new settings replace the old ones completely: a category that the file no longer
        // names falls back to Warning.
        categories_ = std::move(categories);
        unnamedCategoryLevel_ = Warning;
        outputFile_ = std::move(outputFile);
        extendedFilename_ = extendedFilename;
        logInRelease_ = logInRelease;
        // The old file must be closed before OpenOutputFile runs, because that method opens a file
        // only when none is open.
        CloseFile();
        if (verbose)
            trace("###################### ");
    }

    OpenOutputFile(verbose);
}

// The file is opened before anything is changed, so a failure leaves the current log working as it
// was. After success there are no named categories, and the one given level holds for all.
bool CLog::AppendToFile(const std::string& path, int32_t level, std::string& error)
{
    const int fd = OpenOwnLogFile(path, error);
    if (fd < 0)
        return false;
    // The buffer takes over the descriptor and closes it when it is destroyed.
    auto file = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::app);

    std::lock_guard<std::mutex> guard(lock_);
    // This must come before the new buffer is installed: it detaches std::cout from the old one
    // and clears savedStdout_, so that the buffer saved below is the original and not a file's.
    CloseFile();
    categories_.clear();
    unnamedCategoryLevel_ = level;
    outputFile_ = path;
    extendedFilename_ = false;
    logInRelease_ = false;
    appendedFile_ = std::move(file);
    fileActive_ = true;
    savedStdout_ = std::cout.rdbuf(appendedFile_.get());
    std::cout << "#### Stdout redirected to file " << outputFile_ << '\n';
    return true;
}

void CLog::OpenOutputFile(bool verbose)
{
    if (!outputFile_.empty())
    {
        // A bare name goes to the desktop folder: with HOME set to /home/u, "run.log" becomes
        // "/home/u/Desktop//run.log", where the doubled slash counts as one. A name with a slash
        // or backslash is used as it stands.
        if (outputFile_.find_first_of("/\\") == std::string::npos)
        {
            std::string desktop = "~/Desktop/";
            if (const char* home = std::getenv("HOME"))
                desktop = std::string(home) + desktop.substr(1);
            outputFile_ = desktop + "/" + outputFile_;
        }
        // The stamp is that of startTime_, not of the moment of opening, so it is the same
        // throughout the life of this object.
        if (extendedFilename_)
            outputFile_ += "_" + TimeStampFor(startTime_);
    }
    if (verbose)
        std::cout << "## Final Output File : " << outputFile_ << '\n';

    // An existing file of that name is emptied, unlike in AppendToFile.
    if (!file_.is_open() && !outputFile_.empty())
        file_.open(outputFile_, std::ios::out | std::ios::trunc);
    if (file_.is_open())
    {
        fileActive_ = true;
        // Only the first redirection saves the buffer; saving again would lose the original and
        // leave std::cout on a closed file later.
        if (!savedStdout_)
            savedStdout_ = std::cout.rdbuf(file_.rdbuf());
        std::cout << "#### Stdout redirected to file " << outputFile_ << '\n';
    }
    else if (verbose)
    {
        std::cout << "#### Output file not open (" << outputFile_ << ")" << '\n';
    }
}

// Does nothing harmful when no file is open, so callers need not check first. The order matters:
// std::cout is flushed while it still points at the file, then gets its old buffer back, and only
// then are the files closed.
void CLog::CloseFile()
{
    fileActive_ = false;
    if (savedStdout_)
    {
        std::cout.flush();
        std::cout.rdbuf(savedStdout_);
        savedStdout_ = nullptr;
    }
    if (file_.is_open())
    {
        file_.flush();
        file_.close();
    }
    if (appendedFile_)
    {
        appendedFile_->pubsync();
        appendedFile_.reset();
    }
}

std::string CLog::TimeStampFor(std::chrono::system_clock::time_point time)
{
    // The classic date format, "Tue Jun 14 10:59:08 2022", turned into
    // "2022_Jun_14_10-59-08"; a day below 10 keeps its padding blank as "_".
    const std::time_t start = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&start, &local);
    char buffer[64] = {};
    std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &local);
    std::string text = buffer;
    for (char& c : text)
    {
        if (c == ' ')
            c = '_';
        else if (c == ':')
            c = '-';
    }
    // In "Tue_Jun_14_10-59-08_2022" the last underscore stands before the year and the first one
    // after the weekday. The piece between them keeps its leading underscore, which then separates
    // it from the year put in front.
    const auto lastUnderscore = text.rfind('_');
    const auto firstUnderscore = text.find('_');
    // Without two separate underscores there is nothing to reorder, so the text is returned as it
    // is.
    if (lastUnderscore == std::string::npos || firstUnderscore == lastUnderscore)
        return text;
    const std::string year = text.substr(lastUnderscore + 1);
    return year + text.substr(firstUnderscore, lastUnderscore - firstUnderscore);
}

// Leaves level untouched when the category is unknown.
bool CLog::CategoryLevel(const std::string& category, int32_t& level) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = categories_.find(category);
    if (found == categories_.end())
        return false;
    level = found->second;
    return true;
}

std::string CLog::OutputFile() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return outputFile_;
}

bool CLog::FileActive() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return fileActive_;
}
