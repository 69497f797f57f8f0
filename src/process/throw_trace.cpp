// Where the last exception of each thread was thrown.
//
// A fault is caught at the top of its task, after the stack has unwound, so
// a trace taken there shows only the catcher. The C++ runtime's throw entry
// is wrapped here to keep the thrower's frames (addresses only; they are
// named when a fault line is written). Sanitizer runtimes wrap the same
// entry themselves: there, the catcher's trace is all there is.
#include "process/throw_trace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <typeinfo>

namespace bm::process::detail {
namespace {
thread_local ThrowFrames t_frames;
}  // namespace

ThrowFrames& LastThrowFrames() { return t_frames; }

}  // namespace bm::process::detail

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BM_WRAP_THROW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BM_WRAP_THROW 0
#else
#define BM_WRAP_THROW 1
#endif
#else
#define BM_WRAP_THROW 1
#endif

#if BM_WRAP_THROW
extern "C" {
using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  bm::process::detail::ThrowFrames& f = bm::process::detail::LastThrowFrames();
  f.count = ::backtrace(f.frames, bm::process::detail::ThrowFrames::kMax);
  static const CxaThrow next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  next(object, type, destroy);
  __builtin_unreachable();
}
}
#endif
