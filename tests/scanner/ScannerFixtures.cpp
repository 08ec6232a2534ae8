/*
 * Implements the scanner tests' helpers: a log captured in a file, a temporary HOME, and property
 * lists and bundles built from text. The builders stack up, so WriteBundleWithVersion wraps one
 * string entry in a list and writes it as a bundle. The logger and HOME belong to the whole
 * process, so LogCapture and ScopedHome undo their changes on destruction and should not overlap
 * with others of their kind.
 */
#include "ScannerFixtures.h"

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <iostream>

#include "basictools/CLog.h"

namespace Korvane::Test
{

LogCapture::LogCapture()
{
    WriteFile(dir_ / "log.conf", "OutputFile " + (dir_ / "scanner.log") +
                                     "\nExtendedFilename 0\nupdate_manager debug\ntiming debug\n");
    CLog::GetInstance()->Configure(dir_ / "log.conf", "", false, true);
}

LogCapture::~LogCapture()
{
    // Runs before dir_ is destroyed, so the logger is gone before the folder holding its file.
    CLog::DestroyInstance();
}

std::string LogCapture::Text() const
{
    // Pushes out buffered output before the file is read.
    std::cout.flush();
    return ReadFile(dir_ / "scanner.log");
}

size_t LogCapture::Count(const std::string& text) const
{
    const std::string log = Text();
    size_t count = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

ScopedHome::ScopedHome(const std::optional<std::string>& home)
{
    // The value is copied, since setenv may invalidate the pointer. If HOME was unset, saved_
    // stays empty and the destructor unsets it again.
    if (const char* current = std::getenv("HOME"))
        saved_ = current;
    if (home)
        setenv("HOME", home->c_str(), 1);
    else
        unsetenv("HOME");
}

ScopedHome::~ScopedHome()
{
    if (saved_)
        setenv("HOME", saved_->c_str(), 1);
    else
        unsetenv("HOME");
}

std::string PropertyList(const std::string& dictBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           dictBody + "</dict>\n</plist>\n";
}

// Key and value are inserted without escaping, so they must already be valid XML text.
std::string StringEntry(const std::string& key, const std::string& value)
{
    return "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
}

void WriteBundle(const std::string& bundlePath, const std::string& infoPlist)
{
    boost::filesystem::create_directories(bundlePath + "/Contents");
    WriteFile(bundlePath + "/Contents/Info.plist", infoPlist);
}

void WriteBundleWithVersion(const std::string& bundlePath, const std::string& version)
{
    WriteBundle(bundlePath, PropertyList(StringEntry("CFBundleVersion", version)));
}

}  // namespace Korvane::Test
