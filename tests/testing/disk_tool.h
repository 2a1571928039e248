#pragma once
// Runs an mtools or dosfstools program on a disk image, to check what the
// storage functions left there.
#include <string>
#include <vector>

#include "discovery/tool_run.h"
#include "testing/run_program.h"

namespace tessel::testing {

inline ProgramRun RunDiskTool(const std::string& program, std::vector<std::string> args) {
  // Found as the storage functions find it: dosfstools live in /usr/sbin,
  // which a user's PATH often lacks.
  args.insert(args.begin(), FindProgram(program));
  return RunProgram(args, {{"MTOOLS_SKIP_CHECK", "1"}});
}

}  // namespace tessel::testing
