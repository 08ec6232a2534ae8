/*
 * Composes the exception's text once, at construction.
 */
#include "basictools/CException.h"

namespace Korvane
{

// Adds no space: "bad", "a.cpp", 7 give "bad(a.cpp:7)".
CException::CException(const std::string& message, const std::string& sourceFile, int line)
    : message_(message + "(" + sourceFile + ":" + std::to_string(line) + ")")
{
}

}  // namespace Korvane
