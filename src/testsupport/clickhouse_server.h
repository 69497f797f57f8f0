// A clickhouse-server child process for tests, with a configuration of its
// own in a directory the test gives (data, logs and users there), listening
// on loopback ports of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace bm::testsupport {

class ClickHouseServer {
 public:
  // Users: "default" without a password and `user` with `password`. With
  // a certificate and its key (PEM files), HTTPS too, on https_port().
  ClickHouseServer(const std::string& dir, const std::string& user = "bm",
                   const std::string& password = "bm-pass", const std::string& tls_cert = "",
                   const std::string& tls_key = "");
  ~ClickHouseServer();
  ClickHouseServer(const ClickHouseServer&) = delete;
  ClickHouseServer& operator=(const ClickHouseServer&) = delete;

  // Starts the server (again, on the same ports and data) and waits
  // (bounded) until it answers /ping; false when it does not.
  bool Start();
  // Stops it with SIGTERM and reaps it.
  void Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  uint16_t http_port() const { return http_port_; }
  uint16_t https_port() const { return https_port_; }

  // Runs one query as the default user over HTTP and returns the answer's
  // body, or "ERROR: ..." when the server refused it or could not be asked.
  std::string Query(const std::string& sql) const;

 private:
  std::string dir_;
  uint16_t http_port_ = 0;
  uint16_t tcp_port_ = 0;
  uint16_t https_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace bm::testsupport
