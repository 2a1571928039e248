/*
 * Spawns the built command-line program from TESSEL_BUILD_DIR/bin, or ./bin when that variable is
 * unset, and returns its exit code, standard output and standard error. The child gets the
 * caller's arguments and the inherited environment plus the extra variables. Output is read
 * through a pipe until end of file, while standard error goes to a temporary file that is read
 * back only after the child exits and is then removed. SourcePath resolves source-tree files from
 * TESSEL_SOURCE_DIR the same way.
 */
#include "fakes/run_tessel.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// The process environment, copied into the child's so that the extra variables are added to it.
extern char** environ;

namespace tessel::fakes {

namespace {

// Reads until end of file or a read error. On a pipe, it returns only after every writer has
// closed its end.
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

std::string SourcePath(const std::string& relative) {
  const char* root = std::getenv("TESSEL_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + relative;
}

TesselRun RunTesselCli(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  TesselRun run;
  const char* build = std::getenv("TESSEL_BUILD_DIR");
  const std::string program = std::string(build ? build : ".") + "/bin/tessel";

  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings in words, so words must stay alive and unchanged until
  // posix_spawn is called.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  // Standard error goes to a file so that neither pipe can fill up and block.
  char errPath[] = "/tmp/tessel-cli-err-XXXXXX";
  const int errFd = ::mkstemp(errPath);
  int out[2];
  // If either call fails, run keeps exitCode -1 and empty output.
  if (errFd < 0 || ::pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned == 0) {
    run.out = Drain(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that did not exit normally, for example one killed by a signal, reports -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::lseek(errFd, 0, SEEK_SET);
    run.err = Drain(errFd);
  }
  ::close(out[0]);
  ::close(errFd);
  ::unlink(errPath);
  return run;
}

}  // namespace tessel::fakes
