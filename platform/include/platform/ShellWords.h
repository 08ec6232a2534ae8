// The shell-word rules shared by everything that builds or reads a command
// from paths: the updater quotes each inserted value as one literal word, the
// helper splits a received command back into its words and refuses anything a
// shell would treat as more than plain words (a second command, a
// substitution, a redirection). Pure functions, any thread.
#pragma once

#include <string>
#include <vector>

namespace Korvane::Platform
{

// The text as one shell word that a POSIX shell takes literally, in single
// quotes ("it's" becomes 'it'\''s').
std::string QuoteShellWord(const std::string& text);

struct ShellWord
{
    std::string text;
    // How many leading characters of text were written unquoted; a shell
    // reads "NAME=value" as an assignment only when NAME and "=" were.
    size_t unquotedPrefix = 0;
};

// Splits a command into words under POSIX quoting (single quotes, double
// quotes, backslash). False when the command holds anything but plain words:
// an unquoted operator or substitution (; & | < > ( ) ` $), an unquoted glob
// or tilde, a control character other than a tab (a NUL byte, a line break)
// anywhere, or an unterminated quote.
bool SplitShellWords(const std::string& command, std::vector<ShellWord>& words);

// True when the word is a variable assignment; name and value are then set.
bool IsShellAssignment(const ShellWord& word, std::string& name, std::string& value);

}  // namespace Korvane::Platform
