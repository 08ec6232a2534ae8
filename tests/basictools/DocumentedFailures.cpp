/*
 * Compares a document with a list of failure entries in both directions, line by line. One
 * direction turns an entry into a regex and searches the document's lines for it, prose included.
 * The other is stricter: it collects the texts listed in table cells and indented lines, then
 * matches each in full against the entries, recursing into nested texts. The recursion's results
 * are cached for one call only.
 */
#include "DocumentedFailures.h"

#include <map>
#include <regex>
#include <sstream>

#include "basictools/FailureTexts.h"
#include "support/FailurePatterns.h"

namespace Korvane::Test
{

namespace
{
const std::string kProgramPrefix = "updater: ";
const std::string kCodeIndent = "    ";

std::vector<std::string> Lines(const std::string& document)
{
    std::vector<std::string> lines;
    std::istringstream in(document);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool IsTableLine(const std::string& line)
{
    return !line.empty() && line.front() == '|';
}

std::string Trimmed(const std::string& text)
{
    // Strips spaces only. Text without any other character gives npos here and must not reach
    // substr, which would throw.
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::string FirstCell(const std::string& row)
{
    // In "| REASON | meaning |" the second bar is at 9, so 8 characters from 1 are taken and
    // trimmed to "REASON". Without a second bar the rest of the row is taken.
    return Trimmed(row.substr(1, row.find('|', 1) - 1));
}

bool IsFailureTableHead(const std::string& row)
{
    const std::string heading = FirstCell(row);
    return heading == "REASON" || heading == "line";
}

std::string WithoutProgram(const std::string& text)
{
    return text.compare(0, kProgramPrefix.size(), kProgramPrefix) == 0
               ? text.substr(kProgramPrefix.size())
               : text;
}

void AddCodeSpans(const std::string& cell, std::vector<std::string>& texts)
{
    static const std::regex span("`([^`]+)`");
    for (std::sregex_iterator it(cell.begin(), cell.end(), span), end; it != end; ++it)
        texts.push_back(WithoutProgram((*it)[1].str()));
}

// Words as they are, and any text but a code span's or a cell's end for a placeholder.
std::regex Shown(const std::string& entry)
{
    std::string pattern;
    for (const FailurePiece& piece : FailurePieces(entry))
        pattern += piece.placeholder ? "[^`|]+" : Escaped(piece.text);
    return std::regex(pattern);
}

bool IsNumber(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Explanations found once are kept, since nested reasons recur in many rows.
class Explainer
{
public:
    explicit Explainer(const std::vector<std::string>& entries)
    {
        for (const std::string& entry : entries)
            entries_.push_back(FailurePieces(entry));
    }

    bool Explains(const std::string& text)
    {
        // Keyed by the text alone, which holds because the entries never change after
        // construction.
        const auto known = explained_.find(text);
        if (known != explained_.end())
            return known->second;
        bool found = false;
        for (size_t i = 0; i < entries_.size() && !found; ++i)
            found = Matches(entries_[i], 0, text, 0);
        explained_[text] = found;
        return found;
    }

private:
    // Whether pieces from index on give text from at on: every split of the
    // text among the placeholders is tried.
    bool Matches(const std::vector<FailurePiece>& pieces, size_t index, const std::string& text,
                 size_t at)
    {
        if (index == pieces.size())
            return at == text.size();
        const FailurePiece& piece = pieces[index];
        if (!piece.placeholder)
            return text.compare(at, piece.text.size(), piece.text) == 0 &&
                   Matches(pieces, index + 1, text, at + piece.text.size());
        // A placeholder takes at least one character. For "gave up: REASON (after N tries)" and
        // "gave up: cannot connect to URL: ... (after 5 tries)", REASON grows until " (after "
        // follows it.
        for (size_t end = at + 1; end <= text.size(); ++end)
        {
            // The rest is matched first, so the nested search in Shows runs only for splits that
            // fit the whole text. In the example "5" is checked before the longer REASON text.
            if (Matches(pieces, index + 1, text, end) &&
                Shows(piece.text, text.substr(at, end - at), text.size()))
                return true;
        }
        return false;
    }

    // A nested text must be shorter than the one it is part of, so that an
    // explanation always ends.
    bool Shows(const std::string& placeholder, const std::string& shown, size_t wholeSize)
    {
        // Without the size test, an entry that is a lone placeholder would ask Explains about the
        // same text again before its result is cached, without end.
        return shown == placeholder || shown == "..." || IsNumber(shown) ||
               (shown.size() < wholeSize && Explains(shown));
    }

    std::vector<std::vector<FailurePiece>> entries_;
    std::map<std::string, bool> explained_;
};
}  // namespace

std::vector<std::string> ListedFailureTexts(const std::string& document)
{
    std::vector<std::string> texts;
    bool inTable = false;
    bool failureTable = false;
    for (const std::string& line : Lines(document))
    {
        const bool tableLine = IsTableLine(line);
        // Only the first line of a run of table lines is taken as the heading; it decides for all
        // rows up to the next line that is not a table line.
        if (tableLine && !inTable)
            failureTable = IsFailureTableHead(line);
        else if (tableLine && failureTable && FirstCell(line).find("---") != 0)
            AddCodeSpans(FirstCell(line), texts);
        // Set after the tests above, which need the previous line's state.
        inTable = tableLine;
        if (line.compare(0, kCodeIndent.size(), kCodeIndent) == 0 &&
            Trimmed(line).compare(0, kProgramPrefix.size(), kProgramPrefix) == 0)
            texts.push_back(WithoutProgram(Trimmed(line)));
    }
    return texts;
}

std::vector<std::string> UndocumentedEntries(const std::string& document,
                                             const std::vector<std::string>& entries)
{
    const std::vector<std::string> lines = Lines(document);
    std::vector<std::string> missing;
    for (const std::string& entry : entries)
    {
        const std::regex shown = Shown(entry);
        bool found = false;
        // Lines are searched one at a time, so an entry wrapped over two lines counts as missing.
        for (size_t i = 0; i < lines.size() && !found; ++i)
            found = std::regex_search(lines[i], shown);
        if (!found)
            missing.push_back(entry);
    }
    return missing;
}

std::vector<std::string> UnexplainedTexts(const std::string& document,
                                          const std::vector<std::string>& entries)
{
    // One explainer serves all texts, so they share its cache.
    Explainer explainer(entries);
    std::vector<std::string> unexplained;
    for (const std::string& text : ListedFailureTexts(document))
        if (!explainer.Explains(text))
            unexplained.push_back(text);
    return unexplained;
}

}  // namespace Korvane::Test
