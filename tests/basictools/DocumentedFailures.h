// Holds a document such as docs/troubleshooting.md and the texts of a failure
// table to each other, so that neither drifts from the other unnoticed.
//
// The document lists failure texts in the first column of its tables whose
// first heading is "REASON" or "line" (one or more code spans each) and in
// the lines of its code blocks that begin with "updater: "; that prefix, the
// program's name, is not part of a text. A listed text is explained when it
// is an entry's text with each placeholder shown as its own name (URL), as
// "..." (some words), as a number (the 5 of "after 5 resumed attempts") or as
// a text that an entry explains in turn (a reason nested in another). An
// entry is documented when some line of the document holds its words, with
// some text where it has a placeholder. Any thread; no state.
#pragma once

#include <string>
#include <vector>

namespace Korvane::Test
{

// The failure texts the document lists, in its order.
std::vector<std::string> ListedFailureTexts(const std::string& document);

// The entries that the document does not show.
std::vector<std::string> UndocumentedEntries(const std::string& document,
                                             const std::vector<std::string>& entries);

// The listed texts that no entry explains.
std::vector<std::string> UnexplainedTexts(const std::string& document,
                                          const std::vector<std::string>& entries);

}  // namespace Korvane::Test
