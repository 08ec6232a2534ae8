#include "helper/CommandPolicy.h"

#include "platform/ShellWords.h"

namespace Korvane::Helper
{

namespace
{
const char* const kShell = "/bin/sh";

bool IsAbsolute(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

std::vector<std::string> Texts(const std::vector<Platform::ShellWord>& words, size_t first)
{
    std::vector<std::string> texts;
    for (size_t i = first; i < words.size(); ++i)
        texts.push_back(words[i].text);
    return texts;
}

bool ParseInstaller(const std::vector<std::string>& words,
                    const Platform::HelperConfiguration& configuration, PermittedCommand& permitted,
                    std::string& reason)
{
    if (words.size() != 8 || words[0] != configuration.installerPath || words[1] != "-verboseR" ||
        words[2] != "-target" || words[4] != "-pkg" || words[6] != "-release")
    {
        reason = "not a package installation";
        return false;
    }
    if (words[3] != configuration.installTarget)
    {
        reason = "target not permitted";
        return false;
    }
    if (!IsAbsolute(words[5]))
    {
        reason = "package path not absolute";
        return false;
    }
    if (!IsAbsolute(words[7]))
    {
        reason = "release record path not absolute";
        return false;
    }
    permitted.arguments = words;
    return true;
}

bool ParseUninstaller(const std::vector<std::string>& words, PermittedCommand& permitted,
                      std::string& reason)
{
    if (words.size() != 2 || !IsAbsolute(words[1]))
    {
        reason = "not an uninstaller run";
        return false;
    }
    // "--" keeps the path an operand whatever its first character.
    permitted.arguments = {kShell, "--", words[1]};
    return true;
}
}  // namespace

bool ParsePermittedCommand(const std::string& command,
                           const Platform::HelperConfiguration& configuration,
                           PermittedCommand& permitted, std::string& reason)
{
    std::vector<Platform::ShellWord> words;
    if (!Platform::SplitShellWords(command, words) || words.empty())
    {
        reason = "not a plain command";
        return false;
    }
    PermittedCommand parsed;
    size_t first = 0;
    std::string name, value;
    if (Platform::IsShellAssignment(words[0], name, value))
    {
        if (name != "HOME")
        {
            reason = "assignment not permitted";
            return false;
        }
        parsed.home = value;
        first = 1;
    }
    const std::vector<std::string> texts = Texts(words, first);
    bool accepted = false;
    // A HOME belongs to the installer form: with one in front, "sh" is judged as an installer
    // command. A HOME with nothing behind it leaves no words, which ParseInstaller refuses by the
    // count.
    if (!texts.empty() && texts[0] == "sh" && !parsed.home)
        accepted = ParseUninstaller(texts, parsed, reason);
    else
        accepted = ParseInstaller(texts, configuration, parsed, reason);
    if (accepted)
        permitted = parsed;
    return accepted;
}

}  // namespace Korvane::Helper
