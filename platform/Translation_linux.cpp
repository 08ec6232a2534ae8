/*
 * Reports a translation answer that was set for testing, with one lock guarding setter and reader;
 * without an answer the query returns ENOENT and leaves value untouched.
 */
#include <cerrno>
#include <mutex>

#include "platform/Translation.h"

namespace Korvane::Platform
{

namespace
{
std::mutex answerLock;
std::optional<TranslatedAnswer> testAnswer;
}  // namespace

int QueryProcessTranslated(int32_t& value)
{
    std::lock_guard<std::mutex> guard(answerLock);
    if (!testAnswer)
        return ENOENT;
    if (testAnswer->error == 0)
        value = testAnswer->value;
    return testAnswer->error;
}

void SetTranslatedAnswerForTesting(std::optional<TranslatedAnswer> answer)
{
    std::lock_guard<std::mutex> guard(answerLock);
    testAnswer = answer;
}

}  // namespace Korvane::Platform
