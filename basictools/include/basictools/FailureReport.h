// Why the program ends badly, told once to the person who started it: the
// place that decides a failure (a start that cannot go on, a failed update,
// a failed installation, a relaunch that cannot happen) reports one reason
// here, and the entry point writes it as one line on standard error as the
// program ends. The first reason reported counts until it has been written;
// what follows from it says less than the cause. Every reason also goes to
// the log, when a log is on. Any thread; one mutex guards the record.
#pragma once

#include <ostream>
#include <string>

namespace Korvane
{

// Records reason, unless another one waits to be written.
void ReportFailure(const std::string& reason);

// Records reason in place of the one that waits to be written: the outcome
// of a later attempt that the user asked for.
void ReplaceReportedFailure(const std::string& reason);

// Forgets the waiting reason: the run it explained turned into a success
// (an installation the user then completed), so no failure is told. The log
// keeps a line that says so.
void WithdrawReportedFailure();

// The reason waiting to be written; empty when there is none.
std::string ReportedFailure();

// Writes programName + ": " + the waiting reason as one line to out and
// forgets it; nothing when no reason waits. The program gives its own name:
// this library serves several and knows none of them. Control characters in
// the reason (a server's or a tool's words may carry them) are shown as '?',
// and a very long reason is cut, so that the line stays one line of a
// terminal's text.
void PrintReportedFailure(std::ostream& out, const std::string& programName);

// The one-line form that PrintReportedFailure writes, without the prefix.
std::string OneLine(const std::string& text);

}  // namespace Korvane
