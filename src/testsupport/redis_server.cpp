/*
 * Runs a redis-server process for the lifetime of an object: the constructor picks a port, spawns
 * the server and polls until a TCP connection succeeds, and the destructor terminates and reaps
 * it. A failed spawn or a server that never accepts leaves ready_ false, so callers check ready()
 * before use.
 */
#include "testsupport/redis_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testsupport/ports.h"

extern char** environ;

namespace bm::testsupport {

RedisServer::RedisServer(const std::string& program, uint16_t port) : RedisServer(program, port, {}) {}

RedisServer::RedisServer(const std::string& program, uint16_t port, const std::vector<std::string>& extra)
    : port_(port != 0 ? port : FreeTcpPort()) {
  // The empty value after --save turns snapshots off, and --daemonize no keeps the server in the
  // spawned process, so pid_ is the one to signal.
  std::vector<std::string> args = {
      program,        "--port", std::to_string(port_), "--bind", "127.0.0.1",        "--save", "",
      "--appendonly", "no",     "--daemonize",         "no",     "--protected-mode", "no",     "--logfile",
      "/dev/null"};
  args.insert(args.end(), extra.begin(), extra.end());
  // Pointers are taken only after extra has been added, since growing args could move its strings.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // Up to 1000 tries with 10 ms pauses give the server about ten seconds.
  for (int i = 0; i < 1000 && pid_ > 0; ++i) {
    const int s = Connect(port_);
    if (s >= 0) {
      close(s);
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RedisServer::~RedisServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace bm::testsupport
