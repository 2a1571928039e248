#pragma once
// Runs an outside program (the built `tessel`, a checker such as sgdisk or
// openssl) with fixed arguments, no shell and no input, waits for its end and
// captures what it printed. Header-only and free of the project's libraries,
// so that every test program (LibTAK's too) can use it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tessel::testing {

struct ProgramRun {
  int exitCode = -1;  // -1: not started, or ended by a signal
  std::string out;    // standard output
  std::string err;    // standard error (or why the program could not be started)
};

// Variables added to (or replacing those of) the test's own environment.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Called with every whole line of standard output as it comes, and the
// program's process id (to send it a signal, say).
using OutputLineCallback = std::function<void(const std::string& line, pid_t pid)>;

// Runs argv[0] (looked up on PATH when it has no "/") with argv[1..].
inline ProgramRun RunProgram(const std::vector<std::string>& argv, const EnvVars& env = {},
                             const OutputLineCallback& onLine = {}) {
  ProgramRun run;
  if (argv.empty()) return run;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || var.rfind(name + "=", 0) == 0;
    if (!replaced) vars.push_back(var);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);

  // Both pipes are read as data comes, so that neither can fill up and block the program.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  size_t lineStart = 0;  // of the first line of standard output not yet handed to onLine
  int open = spawned == 0 ? 2 : 0;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
        // Every line of standard output that is whole now.
        for (size_t end; i == 0 && onLine && (end = run.out.find('\n', lineStart)) != std::string::npos;
             lineStart = end + 1)
          onLine(run.out.substr(lineStart, end - lineStart), pid);
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (spawned != 0) {
    run.err = "cannot start " + argv[0] + ": " + std::strerror(spawned);
    return run;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A file of the source tree (TESSEL_SOURCE_DIR), e.g. "tests/rockusb/data/x.json".
inline std::string SourcePath(const std::string& relative) {
  const char* root = std::getenv("TESSEL_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + relative;
}

// The build folder: TESSEL_BUILD_DIR (CTest sets it); outside CTest, the folder a
// program was compiled for (TESSEL_DEFAULT_BUILD_DIR), else the current one.
inline std::string BuildDir() {
  const char* dir = std::getenv("TESSEL_BUILD_DIR");
  if (dir && *dir) return dir;
#ifdef TESSEL_DEFAULT_BUILD_DIR
  return TESSEL_DEFAULT_BUILD_DIR;
#else
  return ".";
#endif
}

// Runs the built `tessel` command line (BuildDir()/bin/tessel) as a person would.
inline ProgramRun RunTessel(const std::vector<std::string>& args, const EnvVars& env = {},
                            const OutputLineCallback& onLine = {}) {
  std::vector<std::string> argv{BuildDir() + "/bin/tessel"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, env, onLine);
}

}  // namespace tessel::testing
