/*
 * Quotes text as one shell word, and splits a command line into words without running or expanding
 * anything. Splitting accepts a small part of shell syntax: blanks, plain characters, quotes and
 * backslash escapes; anything else unquoted, such as ; or * or $, fails the whole command.
 * SplitShellWords checks for control characters, then moves a WordReader through the text. Each
 * ShellWord records how much of its start was unquoted, which IsShellAssignment needs to tell
 * NAME=value from a quoted look-alike.
 */
#include "platform/ShellWords.h"

#include <algorithm>
#include <cctype>

namespace Korvane::Platform
{

namespace
{
bool IsPlainCharacter(char c)
{
    if (std::isalnum(static_cast<unsigned char>(c)))
        return true;
    switch (c)
    {
        case '_':
        case '-':
        case '.':
        case '/':
        case ',':
        case ':':
        case '+':
        case '=':
        case '@':
        case '%':
            return true;
        default:
            return false;
    }
}

bool IsControlCharacter(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads one word starting at position; false on anything but plain text.
class WordReader
{
public:
    explicit WordReader(const std::string& command) : command_(command) {}

    bool AtEnd() const { return position_ >= command_.size(); }

    void SkipBlanks()
    {
        while (!AtEnd() && IsBlank(command_[position_]))
            ++position_;
    }

    bool ReadWord(ShellWord& word)
    {
        bool quotedSeen = false;
        while (!AtEnd() && !IsBlank(command_[position_]))
        {
            const char c = command_[position_++];
            bool ok = true;
            if (c == '\'')
                ok = ReadSingleQuoted(word.text);
            else if (c == '"')
                ok = ReadDoubleQuoted(word.text);
            else if (c == '\\')
                ok = ReadEscaped(word.text);
            else if (IsPlainCharacter(c))
            {
                word.text += c;
                // The prefix stops growing at the first quote or escape: A=b'c'd becomes the text
                // A=bcd with an unquotedPrefix of 3.
                if (!quotedSeen)
                    word.unquotedPrefix = word.text.size();
                continue;
            }
            else
                ok = false;
            if (!ok)
                return false;
            quotedSeen = true;
        }
        return true;
    }

private:
    bool ReadSingleQuoted(std::string& text)
    {
        // A backslash has no meaning between single quotes, so the next quote is the closing one;
        // without it the word is refused.
        const size_t close = command_.find('\'', position_);
        if (close == std::string::npos)
            return false;
        text += command_.substr(position_, close - position_);
        position_ = close + 1;
        return true;
    }

    bool ReadDoubleQuoted(std::string& text)
    {
        while (!AtEnd())
        {
            const char c = command_[position_++];
            if (c == '"')
                return true;
            if (c == '$' || c == '`')
                return false;
            if (c == '\\' && !AtEnd())
            {
                const char next = command_[position_];
                // Between double quotes a backslash escapes only these four characters; before
                // others it stays in the text, so "a\b" keeps its backslash.
                if (next == '$' || next == '`' || next == '"' || next == '\\')
                {
                    text += next;
                    ++position_;
                    continue;
                }
                // A shell would remove this pair and join the lines, so it is refused instead of
                // being kept as text.
                if (next == '\n')
                    return false;
            }
            text += c;
        }
        return false;
    }

    bool ReadEscaped(std::string& text)
    {
        if (AtEnd() || command_[position_] == '\n')
            return false;
        text += command_[position_++];
        return true;
    }

    const std::string& command_;
    size_t position_ = 0;
};
}  // namespace

std::string QuoteShellWord(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
    {
        // The quote closes the word, adds an escaped quote and opens it again: it's becomes
        // 'it'\''s'. Empty text becomes '', which is still a word.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

bool SplitShellWords(const std::string& command, std::vector<ShellWord>& words)
{
    words.clear();
    // execve ends a word at a NUL byte, so the program run would not be the
    // one that was checked; no other control character belongs in a path.
    if (std::any_of(command.begin(), command.end(), IsControlCharacter))
        return false;
    WordReader reader(command);
    reader.SkipBlanks();
    while (!reader.AtEnd())
    {
        ShellWord word;
        if (!reader.ReadWord(word))
        {
            words.clear();
            return false;
        }
        words.push_back(word);
        // Trailing blanks are skipped before the end test, so they do not add an empty word,
        // whereas a quoted '' does.
        reader.SkipBlanks();
    }
    return true;
}

bool IsShellAssignment(const ShellWord& word, std::string& name, std::string& value)
{
    const size_t equals = word.text.find('=');
    // The name and the equals sign must both lie in the unquoted part: A'='b has its sign at index
    // 1 and a prefix of 1, so it is no assignment.
    if (equals == std::string::npos || equals == 0 || equals >= word.unquotedPrefix)
        return false;
    const std::string candidate = word.text.substr(0, equals);
    if (std::isdigit(static_cast<unsigned char>(candidate[0])))
        return false;
    for (char c : candidate)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    }
    name = candidate;
    value = word.text.substr(equals + 1);
    return true;
}

}  // namespace Korvane::Platform
