// Recycled fixed-size blocks for objects made and freed at a high rate on
// different threads (query events: made on the capture thread, freed by the
// consumers).
//
//   auto ev = std::allocate_shared<Event>(PoolAllocator<Event>());
//
// Each thread keeps a small cache of free blocks; a full cache hands half of
// it to a shared depot under one lock, an empty one takes a batch back, so
// the lock is taken once per batch, not once per block. The depot is
// bounded: blocks beyond it go back to the heap. Blocks are never returned
// to the heap while cached, which bounds the memory kept to the depot plus
// the caches. Sanitizer builds use the heap directly, so that a block used
// after it was freed is still caught.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace bm {

template <std::size_t Size, std::size_t Align>
class BlockPool {
 public:
  static constexpr std::size_t kCache = 256;  // per thread
  static constexpr std::size_t kBatch = kCache / 2;
  static constexpr std::size_t kDepot = 64 * kBatch;

  static void* Allocate() {
    if (kBypass || t_dead) return ::operator new(Size, std::align_val_t(Align));
    Cache& c = local();
    if (c.blocks.empty()) refill(c);
    if (c.blocks.empty()) return ::operator new(Size, std::align_val_t(Align));
    void* p = c.blocks.back();
    c.blocks.pop_back();
    return p;
  }

  static void Free(void* p) {
    if (kBypass || t_dead) {
      ::operator delete(p, std::align_val_t(Align));
      return;
    }
    Cache& c = local();
    if (c.blocks.size() >= kCache) spill(c);
    c.blocks.push_back(p);
  }

 private:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kBypass = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr bool kBypass = true;
#else
  static constexpr bool kBypass = false;
#endif
#else
  static constexpr bool kBypass = false;
#endif
  // Set once this thread's cache is gone (blocks freed later in the
  // thread's exit go to the heap).
  static inline thread_local bool t_dead = false;

  struct Depot {
    std::mutex mu;
    std::vector<void*> blocks;
  };
  struct Cache {
    std::vector<void*> blocks;
    Cache() { blocks.reserve(kCache); }
    ~Cache() {
      // A thread that ends hands its blocks to the depot, or frees them.
      while (!blocks.empty()) spill(*this);
      t_dead = true;
    }
  };

  // Leaked on purpose: caches of threads that end after static destruction
  // still hand their blocks back.
  static Depot& depot() {
    static Depot* d = new Depot;
    return *d;
  }
  static Cache& local() {
    thread_local Cache c;
    return c;
  }
  static void refill(Cache& c) {
    Depot& d = depot();
    std::lock_guard<std::mutex> lock(d.mu);
    const std::size_t n = std::min(kBatch, d.blocks.size());
    c.blocks.insert(c.blocks.end(), d.blocks.end() - static_cast<std::ptrdiff_t>(n), d.blocks.end());
    d.blocks.resize(d.blocks.size() - n);
  }
  static void spill(Cache& c) {
    const std::size_t n = std::min(kBatch, c.blocks.size());
    const auto first = c.blocks.end() - static_cast<std::ptrdiff_t>(n);
    {
      Depot& d = depot();
      std::lock_guard<std::mutex> lock(d.mu);
      const std::size_t room = kDepot - std::min(kDepot, d.blocks.size());
      const std::size_t keep = std::min(room, n);
      d.blocks.insert(d.blocks.end(), first, first + static_cast<std::ptrdiff_t>(keep));
      for (auto it = first + static_cast<std::ptrdiff_t>(keep); it != c.blocks.end(); ++it) {
        ::operator delete(*it, std::align_val_t(Align));
      }
    }
    c.blocks.erase(first, c.blocks.end());
  }
};

// A standard allocator over BlockPool for allocate_shared: single objects
// come from the pool of their size, arrays from the heap.
template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    return static_cast<T*>(BlockPool<sizeof(T), alignof(T)>::Allocate());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) {
      ::operator delete(p, std::align_val_t(alignof(T)));
      return;
    }
    BlockPool<sizeof(T), alignof(T)>::Free(p);
  }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace bm
