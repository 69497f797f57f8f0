// The connection table: connections by 64-bit key in one open-addressing
// array (linear probing, deletion by backward shift). A lookup is a multiply,
// a shift and usually one probe. The array follows the number of
// connections, not any limit on it: it doubles when half full and halves
// when less than an eighth full (never below its first size), so inserts and
// erases allocate only when it changes size.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace bm::tcp {

class tcpConnection;

class ConnTable {
 public:
  explicit ConnTable(std::size_t expected = 64) {
    std::size_t n = 16;
    while (n < expected * 2) n <<= 1;
    minSlots_ = n;
    slots_.resize(n);
    setShift();
  }

  std::size_t size() const { return size_; }

  // The slot holding key, or null.
  std::shared_ptr<tcpConnection>* find(uint64_t key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(key);; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.conn) return nullptr;
      if (s.key == key) return &s.conn;
    }
  }

  // Adds key (not present).
  void insert(uint64_t key, std::shared_ptr<tcpConnection> conn) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    place(key, std::move(conn));
    ++size_;
  }

  // Removes key and returns its connection (null if absent).
  std::shared_ptr<tcpConnection> erase(uint64_t key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key);
    for (;; i = (i + 1) & mask) {
      if (!slots_[i].conn) return nullptr;
      if (slots_[i].key == key) break;
    }
    std::shared_ptr<tcpConnection> out = std::move(slots_[i].conn);
    --size_;
    // Shift later members of the probe run back into the hole.
    for (std::size_t j = (i + 1) & mask; slots_[j].conn; j = (j + 1) & mask) {
      const std::size_t h = home(slots_[j].key);
      // Move slot j into hole i unless its home lies cyclically in (i, j].
      const bool stays = (i <= j) ? (i < h && h <= j) : (i < h || h <= j);
      if (!stays) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    if (slots_.size() > minSlots_ && size_ * 8 < slots_.size()) rehash(slots_.size() / 2);
    return out;
  }

  // Slots in the array now.
  std::size_t slotCount() const { return slots_.size(); }

  template <class F>
  void forEach(F&& f) {
    for (Slot& s : slots_) {
      if (s.conn) f(s.key, s.conn);
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    std::shared_ptr<tcpConnection> conn;  // null: empty
  };

  std::size_t home(uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & (slots_.size() - 1);
  }
  void place(uint64_t key, std::shared_ptr<tcpConnection> conn) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key);
    while (slots_[i].conn) i = (i + 1) & mask;
    slots_[i].key = key;
    slots_[i].conn = std::move(conn);
  }
  void rehash(std::size_t n) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(n);
    setShift();
    for (Slot& s : old) {
      if (s.conn) place(s.key, std::move(s.conn));
    }
  }
  void setShift() {
    int bits = 0;
    while ((std::size_t{1} << bits) < slots_.size()) ++bits;
    shift_ = 64 - bits;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t minSlots_ = 16;
  int shift_ = 60;
};

}  // namespace bm::tcp
