// Fixtures of the scanner suite: a captured log, application bundles and
// JSON files written into a fresh folder, and a scoped HOME.
#pragma once

#include <optional>
#include <string>

#include "support/TestSupport.h"

namespace Korvane::Test
{

// Turns on every level of the scanner's categories into a file for the life
// of the object; the logger is destroyed afterwards so that tests stay apart.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const;
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    size_t Count(const std::string& text) const;

private:
    TempDir dir_{"klog"};
};

// Sets HOME (or unsets it, for nullopt) and restores it afterwards.
class ScopedHome
{
public:
    explicit ScopedHome(const std::optional<std::string>& home);
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::optional<std::string> saved_;
};

// A property list whose top dict holds dictBody.
std::string PropertyList(const std::string& dictBody);
// <key>key</key><string>value</string>
std::string StringEntry(const std::string& key, const std::string& value);

// Creates bundlePath/Contents/Info.plist with the given content.
void WriteBundle(const std::string& bundlePath, const std::string& infoPlist);
// A bundle whose CFBundleVersion is version.
void WriteBundleWithVersion(const std::string& bundlePath, const std::string& version);

}  // namespace Korvane::Test
