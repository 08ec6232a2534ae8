/*
 * Keeps one failure reason for the whole process, to be shown to the user at the end. Reporting
 * logs each non-empty reason, but the first one stays on record unless it is replaced or
 * withdrawn. Printing takes the reason out, so a second call prints nothing.
 */
#include "basictools/FailureReport.h"

#include <algorithm>
#include <mutex>

#include "basictools/CLog.h"
#include "basictools/FailureTexts.h"

namespace Korvane
{

namespace
{
// Long enough for a URL, a server's words and a tool's line together.
constexpr size_t kMaxReasonBytes = 1000;

struct Record
{
    std::mutex lock;
    std::string reason;
};

Record& TheRecord()
{
    // Created on first use, which the language makes happen once even with several threads.
    static Record record;
    return record;
}

void Keep(const std::string& reason, bool replacing)
{
    if (reason.empty())
        return;
    // Logged before the lock is taken and even if an earlier reason stays on record, so the log
    // has them all.
    CLog::GetInstance()->Log(
        "init", CLog::Error,
        FailureText(Failure::FailureToldToUser, {{"REASON", OneLine(reason)}}));
    Record& record = TheRecord();
    std::lock_guard<std::mutex> guard(record.lock);
    if (replacing || record.reason.empty())
        record.reason = reason;
}
}  // namespace

void ReportFailure(const std::string& reason)
{
    Keep(reason, false);
}

void ReplaceReportedFailure(const std::string& reason)
{
    Keep(reason, true);
}

void WithdrawReportedFailure()
{
    // Swapped out under the lock and logged after it, so the record is not held during logging.
    std::string withdrawn;
    {
        Record& record = TheRecord();
        std::lock_guard<std::mutex> guard(record.lock);
        withdrawn.swap(record.reason);
    }
    if (!withdrawn.empty())
        CLog::GetInstance()->Log(
            "init", CLog::Notice,
            FailureText(Failure::FailureWithdrawn, {{"REASON", OneLine(withdrawn)}}));
}

std::string ReportedFailure()
{
    Record& record = TheRecord();
    std::lock_guard<std::mutex> guard(record.lock);
    return record.reason;
}

void PrintReportedFailure(std::ostream& out, const std::string& programName)
{
    std::string reason;
    {
        Record& record = TheRecord();
        std::lock_guard<std::mutex> guard(record.lock);
        reason.swap(record.reason);
    }
    if (reason.empty())
        return;
    out << programName << ": " << OneLine(reason) << std::endl;
}

std::string OneLine(const std::string& text)
{
    std::string line;
    // This is only a first estimate: finishing a character and adding the dots may take the line
    // slightly beyond the limit. A text of exactly 1000 bytes gets no dots.
    line.reserve(std::min(text.size(), kMaxReasonBytes));
    for (char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        // A cut never splits a character of more than one byte.
        if (line.size() >= kMaxReasonBytes && (byte & 0xC0) != 0x80)
        {
            line += "...";
            break;
        }
        if (c == '\n' || c == '\r' || c == '\t')
            line += ' ';
        else
            line += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    return line;
}

}  // namespace Korvane
