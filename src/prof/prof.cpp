#include "prof/prof.h"

#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "log/log.h"
#include "text/strconv.h"

#ifndef BM_PROF_NO_HEAP
#include <gperftools/heap-profiler.h>
#endif

namespace bm::prof {
namespace {

std::mutex g_mu;  // one profiler at a time

Result<std::string> CollectCpu(std::chrono::nanoseconds interval, const SleepFn& sleep, bool* stop) {
  // A writable array, because mkstemp replaces the X's in place with the name it created.
  char path[] = "/tmp/bm-cpu-profile-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return Err("prof: error starting CPU profile: cannot create a temporary file");
  close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    return Err("prof: error starting CPU profile: the profiler did not start");
  }
  *stop = !sleep(interval);
  // Stopping writes out the buffered samples, so it has to come before the file is read.
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  return bytes;
}

#ifndef BM_PROF_NO_HEAP
Result<std::string> CollectHeap(std::chrono::nanoseconds interval, const SleepFn& sleep, bool* stop) {
  HeapProfilerStart("/tmp/bm-heap-profile");
  *stop = !sleep(interval);
  // Taken while the profiler still runs. The text is allocated with malloc and belongs to the
  // caller, hence the free below, which accepts null.
  char* text = GetHeapProfile();
  std::string bytes = text ? std::string(text) : std::string();
  free(text);
  HeapProfilerStop();
  return bytes;
}
#endif

}  // namespace

bool Supported(std::string_view type) {
#ifdef BM_PROF_NO_HEAP
  return type == "cpu";
#else
  return type == "cpu" || type == "heap";
#endif
}

Result<ProfileSpec> ParseProfileOption(std::string_view option) {
  const std::string o(option);
  std::size_t slash = option.find('/');
  if (slash == std::string_view::npos || option.find('/', slash + 1) != std::string_view::npos) {
    return Err("prof: option '" + o + "' isn't type/duration");
  }
  auto d = ParseDuration(option.substr(slash + 1));
  if (!d.ok()) return Err("prof: bad duration in option '" + o + "': " + d.error().message());
  if (d->count() <= 0) return Err("prof: bad duration in option '" + o + "': the interval must be above 0");
  ProfileSpec spec{std::string(option.substr(0, slash)), *d};
  // The type is checked last, so an option with a bad duration and a bad type reports the
  // duration.
  if (!Supported(spec.type)) return Err("prof: bad profile type in option '" + o + "'");
  return spec;
}

Status Profile(std::string_view option, const SendFn& send, const SleepFn& sleep) {
  auto spec = ParseProfileOption(option);
  if (!spec.ok()) return spec.error();
  std::lock_guard<std::mutex> lock(g_mu);
  log::Printf("will send %s profile every %v", spec->type, FormatDuration(spec->interval));
  for (bool stop = false; !stop;) {
    Result<std::string> bytes = Err("unreachable");
    // Parsing let only supported types through, so in builds with heap profiling the other branch
    // can only mean heap.
    if (spec->type == "cpu") {
      bytes = CollectCpu(spec->interval, sleep, &stop);
#ifndef BM_PROF_NO_HEAP
    } else {
      bytes = CollectHeap(spec->interval, sleep, &stop);
#endif
    }
    if (!bytes.ok()) return bytes.error();
    Status s = send(spec->type, *bytes);
    if (!s.ok()) {
      log::Warnln("error sending", spec->type, "profile:", s.error().message());
    } else {
      log::Println("sent", spec->type, "profile");
    }
  }
  return Ok();
}

}  // namespace bm::prof
