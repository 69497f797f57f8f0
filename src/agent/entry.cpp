#include "agent/entry.h"

#include <cstdio>

#include "agent/options.h"
#include "agent/run.h"
#include "agent/startup.h"
#include "base/exit.h"
#include "log/log.h"
#include "net/transport.h"
#include "process/fatal.h"
#include "process/signals.h"
#include "redis/decoder.h"

namespace bm::agent {

// The registry reads the command line itself (source "cmdline"), so argc
// and argv are not needed here.
void Main(int /*argc*/, char** /*argv*/, const RunHooks& hooks) {
  // While the process still has one thread: standard descriptors, signal
  // mask, the handler of uncaught exceptions, the log's hooks and the HTTP
  // library's global state.
  process::PrepareProcess();
  log::InstallHooks();
  if (Status st = net::GlobalInit(); !st.ok()) {
    std::fprintf(stderr, "%s: %s\n", kName, st.error().message().c_str());
    ExitProcess(1);
  }

  process::CatchPanic([&] {
    // The query-event queue exists before the options: the handler factory
    // and the run sequence share it.
    std::shared_ptr<query::QueryEventQueue> events = QueryEvents();
    ConfigInit(Agent(), std::nullopt);
    redis::DecoderOptions decoding;
    decoding.captureText = Agent().settings.text_capture;
    decoding.replyTiming =
        Agent().options.reply_timing.Is("turn") ? redis::ReplyTiming::kTurn : redis::ReplyTiming::kPerReply;
    RunSnifferAgent(false, redis::NewHandlerFactory(events, std::move(decoding)), hooks);
  });
  ExitProcess(0);
}

}  // namespace bm::agent
