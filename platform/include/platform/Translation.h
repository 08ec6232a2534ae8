// Whether this process runs translated (an Intel build on an ARM machine),
// asked the way the system value "sysctl.proc_translated" is asked. On Linux
// there is no such entry: the process is native. A test seam makes the query
// give any answer. Any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace Korvane::Platform
{

// 0 with value set on success; otherwise an errno value (ENOENT: no such
// entry), value untouched.
int QueryProcessTranslated(int32_t& value);

struct TranslatedAnswer
{
    int error = 0;      // 0, or the errno value the query fails with
    int32_t value = 1;  // the value given when error is 0
};

// Tests only: the answer every later query gives; nullopt restores the system's.
void SetTranslatedAnswerForTesting(std::optional<TranslatedAnswer> answer);

}  // namespace Korvane::Platform
