#pragma once
// Writes a crash report when the process dies of a fatal signal.
#include <string>

namespace tessel::platform {

// Installs a handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGSYS that
// writes folder + "tool_error.dmp" (created or truncated): the signal, the
// faulting address, the stack of the crashing thread and the memory map, so
// the addresses can be resolved later. The signal then takes its default
// course. Nothing is written when the file cannot be created. False when the
// folder name is too long or a handler cannot be installed.
bool InstallCrashHandler(const std::string& folder);

// The name of the report file inside the folder.
inline constexpr const char* kCrashDumpFileName = "tool_error.dmp";

}  // namespace tessel::platform
