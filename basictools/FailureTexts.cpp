/*
 * Fills failure templates by cutting them into plain pieces and placeholders, then putting values
 * in for the latter.
 */
#include "basictools/FailureTexts.h"

namespace Korvane
{

namespace
{
bool IsWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "REASON" and "A1_" count, "Reason" and "_X" do not. A lone capital such as "A" counts as well.
bool IsPlaceholder(std::string_view word)
{
    if (word.empty() || word.front() < 'A' || word.front() > 'Z')
        return false;
    for (char c : word)
        if (c >= 'a' && c <= 'z')
            return false;
    return true;
}

// Neighbouring plain runs are joined, while a placeholder stays a piece of its own.
void Append(std::vector<FailurePiece>& pieces, std::string_view text, bool placeholder)
{
    if (!placeholder && !pieces.empty() && !pieces.back().placeholder)
        pieces.back().text += text;
    else
        pieces.push_back({std::string(text), placeholder});
}

const std::string* ValueOf(FailureValues values, std::string_view name)
{
    for (const auto& [named, value] : values)
        if (named == name)
            return &value;
    return nullptr;
}
}  // namespace

std::vector<FailurePiece> FailurePieces(std::string_view text)
{
    std::vector<FailurePiece> pieces;
    size_t at = 0;
    while (at < text.size())
    {
        // Runs alternate between word and other characters: "Told: REASON." ends up as "Told: ",
        // "REASON" and ".".
        size_t end = at + 1;
        const bool word = IsWordCharacter(text[at]);
        while (end < text.size() && IsWordCharacter(text[end]) == word)
            ++end;
        const std::string_view run = text.substr(at, end - at);
        Append(pieces, run, word && IsPlaceholder(run));
        at = end;
    }
    return pieces;
}

std::string FailureText(Failure failure, FailureValues values)
{
    std::string text;
    for (const FailurePiece& piece : FailurePieces(FailureTemplate(failure)))
    {
        // A placeholder without a value keeps its own name in the text. Inserted values are not
        // searched for placeholders again.
        const std::string* value = piece.placeholder ? ValueOf(values, piece.text) : nullptr;
        text += value ? *value : piece.text;
    }
    return text;
}

}  // namespace Korvane
