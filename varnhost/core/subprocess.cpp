/*
 * Starts a program with posix_spawn, its standard input, output and error carried by three pipes.
 * The child sees only descriptors 0 to 2 and an empty signal mask. One poll loop feeds it its
 * input while it gathers both outputs, and waitpid then reaps it. Its end is folded into
 * ProcessResult::status.
 */
#include "varnhost/core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// The child receives the caller's environment through this.
extern char** environ;

namespace varnhost {

ProcessResult RunProcess(const std::vector<std::string>& args, const std::string& input) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string what = "cannot start " + (args.empty() ? std::string("a process") : args[0]);
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};  // its input, output and error
  for (auto& p : pipes)
    if (pipe2(p, O_CLOEXEC) != 0) {
      const int error = errno;
      for (auto& q : pipes)
        for (int fd : q)
          if (fd >= 0) close(fd);
      throw std::runtime_error(what + ": " + std::strerror(error));
    }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With no input the child reads /dev/null and meets end of file at once instead of waiting on a
  // pipe.
  if (input.empty())
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // a server's sockets may not be close-on-exec
  // The runtime blocks its signals (it reads them from a descriptor): the child takes them again.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // At least the program's path is required; an empty argument list fails as EINVAL, "cannot start
  // a process".
  const int spawned = argv.size() > 1 ? posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ) : EINVAL;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends; while it held the output pipes' write ends, its reads
  // would never see end of file.
  close(pipes[0][0]), close(pipes[1][1]), close(pipes[2][1]);
  if (spawned != 0) {
    close(pipes[0][1]), close(pipes[1][0]), close(pipes[2][0]);
    throw std::runtime_error(what + ": " + std::strerror(spawned));
  }
  // Its input is written as its outputs are read, so neither side waits on a full pipe.
  fcntl(pipes[0][1], F_SETFL, fcntl(pipes[0][1], F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  // A descriptor of -1 is passed over by poll, so with no input only the outputs are watched.
  if (input.empty()) close(pipes[0][1]), pipes[0][1] = -1;
  ProcessResult result;
  pollfd fds[3] = {{pipes[1][0], POLLIN, 0}, {pipes[2][0], POLLIN, 0}, {pipes[0][1], POLLOUT, 0}};
  // The loop ends once both outputs closed; an input still open then is closed below.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      // EAGAIN on the non-blocking pipe waits for the next POLLOUT; any other error, or all bytes
      // written, closes the input so the child sees end of file.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error closes that output and stops watching it.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        (i == 0 ? result.out : result.err).append(chunk, size_t(n));
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // E.g. exit(3) gives 3, death by signal 9 gives 137, and a status that is neither gives 128.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return result;
}

}  // namespace varnhost
