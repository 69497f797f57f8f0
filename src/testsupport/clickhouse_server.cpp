/*
 * Runs a private clickhouse-server for a test and talks to it over plain HTTP on loopback. The
 * constructor only picks ports and writes the two configuration files; Start spawns the process
 * from them, so a Stop followed by a Start keeps ports and data. pid_ is the one piece of running
 * state: above 0 there is a child to signal and reap.
 */
#include "testsupport/clickhouse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "testsupport/ports.h"
#include "testsupport/wait.h"

extern char** environ;

namespace bm::testsupport {

ClickHouseServer::ClickHouseServer(const std::string& dir, const std::string& user,
                                   const std::string& password, const std::string& tls_cert,
                                   const std::string& tls_key)
    : dir_(dir), http_port_(FreeTcpPort()), tcp_port_(FreeTcpPort()) {
  std::string tls;
  if (!tls_cert.empty()) {
    https_port_ = FreeTcpPort();
    tls = "  <https_port>" + std::to_string(https_port_) +
          "</https_port>\n  <openSSL><server><certificateFile>" + tls_cert +
          "</certificateFile><privateKeyFile>" + tls_key +
          "</privateKeyFile><verificationMode>none</verificationMode>"
          "<disableProtocols>sslv2,sslv3</disableProtocols></server></openSSL>\n";
  }
  std::filesystem::create_directories(dir_ + "/data");
  std::ofstream(dir_ + "/config.xml")
      << "<?xml version=\"1.0\"?>\n<yandex>\n"
      << "  <logger><level>warning</level><log>" << dir_ << "/server.log</log><errorlog>" << dir_
      << "/error.log</errorlog><console>0</console></logger>\n"
      << "  <listen_host>127.0.0.1</listen_host>\n"
      << "  <http_port>" << http_port_ << "</http_port>\n"
      << "  <tcp_port>" << tcp_port_ << "</tcp_port>\n"
      << tls << "  <path>" << dir_ << "/data/</path>\n"
      << "  <tmp_path>" << dir_ << "/tmp/</tmp_path>\n"
      << "  <user_files_path>" << dir_ << "/user_files/</user_files_path>\n"
      << "  <format_schema_path>" << dir_ << "/format_schemas/</format_schema_path>\n"
      << "  <users_config>" << dir_ << "/users.xml</users_config>\n"
      << "  <default_profile>default</default_profile>\n"
      << "  <default_database>default</default_database>\n"
      << "  <mark_cache_size>268435456</mark_cache_size>\n"
      << "</yandex>\n";
  // Both names and passwords go into the XML as they are, so they must hold no markup characters,
  // and the user name must be a valid element name.
  auto u = [](const std::string& name, const std::string& pw) {
    return "    <" + name + "><password>" + pw + "</password><networks><ip>127.0.0.1</ip></networks>" +
           "<profile>default</profile><quota>default</quota></" + name + ">\n";
  };
  std::ofstream(dir_ + "/users.xml")
      << "<?xml version=\"1.0\"?>\n<yandex>\n  <profiles><default></default></profiles>\n"
      << "  <users>\n"
      << u("default", "") << u(user, password) << "  </users>\n"
      << "  <quotas><default></default></quotas>\n</yandex>\n";
}

ClickHouseServer::~ClickHouseServer() { Stop(); }

bool ClickHouseServer::Start() {
  if (pid_ > 0) return true;
  // Port 0 means that no port was obtained, and the server could not be reached on it.
  if (http_port_ == 0 || tcp_port_ == 0) return false;
  const std::string program = "/usr/sbin/clickhouse-server";
  std::vector<std::string> args = {program, "--config-file=" + dir_ + "/config.xml"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until posix_spawn
  // returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ <= 0) return false;
  // A spawned process does not listen yet, so /ping is repeated every 50 ms for up to 60 s. When
  // that time runs out, pid_ stays set and Stop or the destructor still ends the child.
  return Eventually(
      [&] {
        const std::string r = ExchangeUntilClose(http_port_, "GET /ping HTTP/1.0\r\n\r\n", 2);
        return r.find("\r\n\r\nOk.") != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
}

void ClickHouseServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Waits without a time limit, so the old process has released its ports and data directory
  // before a new Start can use them.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ClickHouseServer::Query(const std::string& sql) const {
  // The request carries no user, which makes the server take "default".
  const std::string req =
      "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(sql.size()) + "\r\n\r\n" + sql;
  const std::string r = ExchangeUntilClose(http_port_, req, 30);
  const size_t body = r.find("\r\n\r\n");
  if (body == std::string::npos) return "ERROR: no answer";
  // The first 12 bytes hold the protocol version and the status code; the server may answer with
  // either version.
  if (r.compare(0, 12, "HTTP/1.0 200") != 0 && r.compare(0, 12, "HTTP/1.1 200") != 0) {
    return "ERROR: " + r.substr(body + 4);
  }
  // The 4 skipped bytes are the blank line's "\r\n\r\n" that ends the headers.
  return r.substr(body + 4);
}

}  // namespace bm::testsupport
