/*
 * Spawns a program with its three standard streams on pipes and gathers its exit status and output
 * into a CtlRun. A helper thread does the blocking pipe work and the wait for exit, while the
 * calling thread runs `io` in short slices until that thread sets `done`. The result is returned
 * after the join.
 */
#pragma once

// Runs the real brimvale-ctl as a child process while the calling thread keeps
// serving `io` (a scripted relay or agent living there answers it meanwhile).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay_client/test_server.h"

extern char** environ;

namespace brimvale::test {

struct CtlRun {
  // Stays -1 when there is no exit code to report: a pipe could not be made, the spawn failed, or
  // a signal ended the child.
  int status = -1;
  std::string out;
  std::string err;
  [[nodiscard]] boost::json::object json() const { return boost::json::parse(out).as_object(); }
};

inline CtlRun runCtl(asio::io_context& io, const std::string& program,
                     const std::vector<std::string>& arguments, const std::string& input = "") {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; a child holding in[1] itself
  // would never see the end of its input. The copies made by dup2 below do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  CtlRun result;
  std::atomic<bool> done = false;
  std::thread child([&] {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    auto drain = [](int fd, std::string& into) {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        into.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
    };
    // Both outputs are drained at once, since a child blocked on a full stderr pipe would never
    // finish its stdout.
    std::thread errors([&] { drain(err[0], result.err); });
    drain(out[0], result.out);
    errors.join();
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    result.status = spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Set last, after the output and status are in place, because it ends the loop below.
    done = true;
  });
  while (!done) settle(io, std::chrono::milliseconds(20));
  child.join();
  return result;
}

}  // namespace brimvale::test
