// bm-metrics-sink: stands in for the local metrics agent. Listens on a UNIX
// stream socket, reads the agent's query samples from the typed stream and
// prints one JSON object per sample on standard output (the record's JSON
// names, plus "connection": the number of the connection it came on).
//
//   bm-metrics-sink --listen PATH [--send-data TYPE:NAME:VALUE]...
//
// Every --send-data record is written to each new connection before reading.
// A malformed stream ends that connection with a message on standard error;
// the sink keeps listening for the next one.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "link/agents.h"
#include "link/decoder.h"
#include "link/encoder.h"
#include "link/records.h"

namespace {

using bm::link::MetricAgentData;
using bm::link::QuerySample;

// Prints the reason and the usage line to standard error and returns 2, so main can hand the
// result straight back as its exit status.
int Usage(const char* why) {
  std::fprintf(stderr,
               "bm-metrics-sink: %s\nusage: bm-metrics-sink --listen PATH [--send-data TYPE:NAME:VALUE]...\n",
               why);
  return 2;
}

// Splits at the first two colons only, so the value may hold colons itself: "7:cpu:a:b" gives type
// 7, name "cpu" and value "a:b". Name and value may be empty. On failure d is left untouched,
// since every check comes before the first assignment.
bool ParseData(const std::string& s, MetricAgentData& d) {
  const size_t a = s.find(':');
  if (a == std::string::npos) return false;
  const size_t b = s.find(':', a + 1);
  if (b == std::string::npos) return false;
  const std::string type = s.substr(0, a);
  if (type.empty() || type.size() > 3 || type.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // At most three digits get here, so stoi cannot throw. 256 to 999 still pass the length check
  // and are refused below, because the cast to uint8_t would wrap them (256 would become 0).
  const int t = std::stoi(type);
  if (t > 255) return false;
  d.Type = static_cast<uint8_t>(t);
  d.Name = s.substr(a + 1, b - a - 1);
  d.Value = s.substr(b + 1);
  return true;
}

nlohmann::json ToJson(const QuerySample& s, int connection) {
  // The query goes out as a decimal string, so a JSON reader that keeps numbers as doubles cannot
  // round it.
  nlohmann::json j = {{"connection", connection}, {"query", std::to_string(s.Query)},
                      {"db", s.Database},         {"user", s.User},
                      {"origin", s.Origin},       {"applicationName", s.ApplicationName},
                      {"host", s.Host},           {"ts", s.Ts},
                      {"latency", s.Latency},     {"text", s.Text},
                      {"truncated", s.Truncated}};
  // From here on a key is left out when its field is empty or zero. FailedRules is the exception:
  // it is present in every object, as null when no rule failed.
  if (!s.SampleError.empty()) j["sampleerror"] = s.SampleError;
  if (s.SampleWarnings != 0) j["samplewarnings"] = s.SampleWarnings;
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& r : s.FailedRules) {
    nlohmann::json rj = {{"id", r.Id}};
    if (!r.Message.empty()) rj["message"] = r.Message;
    rules.push_back(rj);
  }
  j["FailedRules"] = s.FailedRules.empty() ? nlohmann::json(nullptr) : rules;
  if (s.ExplainErr) {
    j["explainError"] = {
        {"code", s.ExplainErr->Code}, {"codeStr", s.ExplainErr->CodeStr}, {"message", s.ExplainErr->Message}};
  }
  if (!s.ConnectionId.empty()) j["connectionId"] = s.ConnectionId;
  if (!s.TextEmptyReason.empty()) j["textEmptyReason"] = s.TextEmptyReason;
  return j;
}

// Runs one connection until it ends. main calls it in its accept loop, so connections are served
// one after another and a second client waits in the listen queue meanwhile.
void Serve(int fd, int number, const std::vector<MetricAgentData>& send) {
  bm::link::Conn conn(fd);
  std::fprintf(stderr, "bm-metrics-sink: connection %d accepted\n", number);
  if (!send.empty()) {
    bm::link::Encoder enc;
    std::string out;
    // All records are encoded into one buffer by one encoder and written together. The encoder is
    // made anew for each connection, so no state passes from one stream to the next.
    for (const auto& d : send) enc.Encode(d, out);
    if (bm::Status st = conn.WriteAll(out); !st) {
      std::fprintf(stderr, "bm-metrics-sink: connection %d: %s\n", number, st.error().message().c_str());
      return;
    }
  }
  bm::link::Decoder dec(conn);
  for (;;) {
    // A fresh record for every turn, so no field of the previous sample can show up in this one.
    QuerySample s;
    bm::Status st = dec.Decode(s);
    if (!st) {
      if (st.error().is_eof()) {
        std::fprintf(stderr, "bm-metrics-sink: connection %d closed\n", number);
      } else {
        std::fprintf(stderr, "bm-metrics-sink: connection %d: malformed stream: %s\n", number,
                     st.error().message().c_str());
      }
      return;
    }
    // Indent -1 keeps the object on one line, and line breaks inside the query text are escaped,
    // so one line is one sample. The replace handler substitutes invalid UTF-8, where the default
    // handler would throw.
    const std::string line = ToJson(s, number).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", line.c_str());
    // Standard output is fully buffered when it is a pipe or a file; the flush lets a reader see
    // each sample as it arrives.
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(
        "usage: bm-metrics-sink --listen PATH [--send-data TYPE:NAME:VALUE]...\n"
        "\n"
        "Stands in for the metrics agent: listens on the query-sample socket and prints\n"
        "every sample an agent sends as one JSON line.\n"
        "\n"
        "  --listen PATH                the socket to listen on (required)\n"
        "  --send-data TYPE:NAME:VALUE  send this metric-agent datum to every agent\n"
        "  --help                       print this text\n"
        "  --version                    print the version\n",
        stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("bm-metrics-sink version %s\n", BM_VERSION);
    return 0;
  }
  std::string path;
  std::vector<MetricAgentData> send;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    // Accepts "--name value" and "--name=value". The first form advances the loop's own index past
    // the value. A name at the very end without a value gives false, so it ends up reported as an
    // unknown argument.
    auto take = [&](const std::string& name) {
      if (arg == name) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
        return true;
      }
      // A prefix test: for "--listen=/tmp/s" the name has 8 characters, so the value starts at
      // index 9.
      if (arg.rfind(name + "=", 0) == 0) {
        value = arg.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    if (take("--listen")) {
      path = value;
    } else if (take("--send-data")) {
      MetricAgentData d;
      if (!ParseData(value, d)) return Usage(("bad --send-data value: " + value).c_str());
      send.push_back(d);
    } else {
      return Usage(("unknown argument: " + arg).c_str());
    }
  }
  // Also catches "--listen=" with nothing after it. When the option is repeated, the last path
  // counts.
  if (path.empty()) return Usage("--listen is required");
  ::signal(SIGPIPE, SIG_IGN);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too: the zeroed address must keep at least one
  // byte after the copy as the terminating NUL.
  if (path.size() >= sizeof(addr.sun_path)) return Usage("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(lfd, 16) != 0) {
    std::fprintf(stderr, "bm-metrics-sink: listen %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "bm-metrics-sink: listening on %s\n", path.c_str());
  for (int number = 1;; ++number) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up before being accepted does not end the sink.
      // The continue still raises number, so connection numbers increase but can have gaps.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "bm-metrics-sink: accept: %s\n", std::strerror(errno));
      return 1;
    }
    Serve(fd, number, send);
  }
}
