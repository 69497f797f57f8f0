// A global operator new that counts the allocations of the current thread
// while armed, for the tests that check what the digest allocates.
#include <cstdlib>
#include <new>

thread_local bool t_counting = false;
thread_local int t_allocations = 0;

void* operator new(size_t size) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
