// Profiling: with the hidden option "profiling" set to type/interval (for
// example cpu/30s), the agent collects one kind of profile of itself over
// each interval and uploads it, for as long as it runs.
//
// Kinds, through gperftools:
//   cpu   CPU samples (SIGPROF) in gperftools' CPU profile format;
//   heap  the heap profile of the tcmalloc allocator (text format "heap
//         profile: ..."); only in builds that use tcmalloc, that is builds
//         without sanitizers.
// Both are read by google-pprof (Debian package google-perftools) and by
// `go tool pprof`, given the agent's binary. The other kinds a managed
// runtime offers (block, mutex, task stacks, threadcreate) have no
// counterpart in a native process and are refused as bad types.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bm::prof {

struct ProfileSpec {
  std::string type;
  std::chrono::nanoseconds interval;
};

// "prof: option '%s' isn't type/duration", "prof: bad duration in option
// '%s': %v" (also for intervals not above 0), "prof: bad profile type in
// option '%s'".
Result<ProfileSpec> ParseProfileOption(std::string_view option);

// Whether this build can collect the kind.
bool Supported(std::string_view type);

using SendFn = std::function<Status(std::string_view type, const std::string& bytes)>;
// Waits for the interval; false ends the loop (shutdown, or a test's end).
using SleepFn = std::function<bool(std::chrono::nanoseconds)>;

// Collects and sends profiles until sleep returns false (then Ok) or a
// collection cannot start (its error). Upload errors are logged
// ("error sending cpu profile: ...") and the next interval proceeds.
Status Profile(std::string_view option, const SendFn& send, const SleepFn& sleep);

}  // namespace bm::prof
