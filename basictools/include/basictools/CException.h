// The system's own exception: its text carries the source location of the
// throw, "message(file:line)". Thrown only for malformed input files.
#pragma once

#include <exception>
#include <string>

namespace Korvane
{

class CException : public std::exception
{
public:
    CException(const std::string& message, const std::string& sourceFile, int line);
    ~CException() override = default;

    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace Korvane
