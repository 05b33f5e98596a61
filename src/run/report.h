// Failure reporting, the run's end and the debug writers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "run/failures.h"

namespace brenvik {

// Red "\n - ERROR code: message\n" on stdout, the same in the log, status 1.
[[noreturn]] void echoFail(const FailureCode& failure);

// The same, after the cause as the debug line "- <why>" (written only with the debug switch on;
// an empty cause is "(no error)").
[[noreturn]] void echoFail(const FailureCode& failure, std::string_view why);

// The same with a detail that the user needs to act on (a reason, the setting that changes it),
// after the message on the console and in the log: "\n - ERROR code: message: detail\n".
[[noreturn]] void echoFailSaying(const FailureCode& failure, std::string_view detail);

// Ends the process with the status; every console and log write is already out.
[[noreturn]] void endRun(int status);

// Told the failure's code and message by echoFail after the console and log
// lines and before the process ends (the sign-on callback shows it to the
// browser). nullptr: nobody is told.
using FailureNotice = void (*)(std::string_view code, std::string_view message);
void setFailureNotice(FailureNotice notice);

// True when the debug switch is on; the debug writers write only then.
bool debugEnabled();

// Replaces each "%s" / "%d" of the format, in order, with the given texts.
std::string formatDebug(std::string_view format, const std::vector<std::string>& args);

void echoDebug(std::string_view message);
// An empty error text is shown as "(no error)".
void echoDebugError(std::string_view message, std::string_view errorMessage);
void echoDebugArgs(std::string_view message, const std::vector<std::string>& argMessage);
void echoDebugApiOutput(std::string_view message, long statusMessage,
                        std::string_view responseMessage);

}  // namespace brenvik
