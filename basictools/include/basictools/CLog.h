// The process-wide logger. Every diagnostic of the system goes through
// CLog::GetInstance()->Log(category, level, values...). Lines are filtered by a
// per-category minimum level and written to a log file (standard output is
// redirected into it) or, in colour, to the console; with the built-in
// configuration nothing is written. Any thread may log: one mutex serialises
// configuration, the category table and writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>

#include "basictools/CSingleton.h"

class CLog : public Korvane::CSingleton<CLog>
{
public:
    static constexpr int32_t Debug = 0;
    static constexpr int32_t Info = 1;
    static constexpr int32_t Notice = 2;
    static constexpr int32_t Warning = 3;
    static constexpr int32_t Error = 4;
    static constexpr int32_t Except = 5;
    static constexpr int32_t Assert = 6;

    virtual ~CLog();

    bool IsEnabled(const std::string& category, int32_t level);

    template <typename... Values>
    void Log(const std::string& category, int32_t level, const Values&... values)
    {
        if (!IsEnabled(category, level))
            return;
        std::ostringstream message;
        (message << ... << values);
        Write(category, level, message.str());
    }

    // Writes one line: the control characters of text are escaped
    // (EscapeControlCharacters), so that a line holds what one call logged.
    void Write(const std::string& category, int32_t level, const std::string& text);

    // Loads a log configuration file; see the configuration format in CLog.cpp.
    void Configure(const std::string& configurationPath, const std::string& defaultOutputFile,
                   bool verbose, bool reportMissingFile);

    // Configures the log as a configuration file naming path would, with
    // every category at level (also those no line names) and the file
    // appended to rather than replaced. False, with the system's words in
    // error and the configuration unchanged, when path cannot be opened for
    // appending (a folder, a missing folder, no permission) or is not the
    // user's own regular file: a link is never followed ("it is a link"),
    // and a file of another user ("it belongs to another user") or a device,
    // pipe or socket ("it is not a regular file") is refused.
    bool AppendToFile(const std::string& path, int32_t level, std::string& error);
    // The level named exactly by name ("debug" ... "assert"); -1 for any other text.
    static int32_t LevelNamed(const std::string& name);
    // Sends every line of the given level or above, of any category, to sink
    // instead of the console or a file (the helper's system log); an empty
    // sink goes back to the configured outputs. The sink is called with the
    // logger's mutex held, so it must not log.
    using Sink = std::function<void(int32_t level, const std::string& line)>;
    void SetSink(Sink sink, int32_t minimumLevel);

    // Read-only views for diagnostics and tests.
    static const char* LevelName(int32_t level);
    bool CategoryLevel(const std::string& category, int32_t& level) const;
    std::string OutputFile() const;
    bool FileActive() const;

    // The time stamp that a configured log file name gets: the classic date
    // text of the local time, rearranged as "2022_Jun_14_10-59-08".
    static std::string TimeStampFor(std::chrono::system_clock::time_point time);

private:
    friend class Korvane::CSingleton<CLog>;
    CLog();

    void CloseFile();
    void OpenOutputFile(bool verbose);

    std::map<std::string, int32_t> categories_;
    // The minimum level a category gets when no configuration line names it.
    int32_t unnamedCategoryLevel_ = Warning;
    std::string outputFile_;
    bool extendedFilename_ = true;
    bool logInRelease_ = false;
    bool fileActive_ = false;
    std::ofstream file_;
    // The file that AppendToFile opened: closed when the process executes
    // another program (the relaunched product inherits no log).
    std::unique_ptr<std::streambuf> appendedFile_;
    Sink sink_;
    int32_t sinkLevel_ = Info;
    std::streambuf* savedStdout_ = nullptr;
    std::chrono::system_clock::time_point startTime_;
    mutable std::mutex lock_;
};
