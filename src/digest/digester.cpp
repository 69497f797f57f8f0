/*
 * Maps a command to its query family, making a digest only when the command's shape is new or it
 * has none. A lookup tries the last shape found, then the shape table, then a full digest, which
 * the digest table matches to a family already held. Table cells store indices into the vectors of
 * shapes and families, so all four containers are emptied together.
 */
#include "digest/digester.h"

#include <cstring>

#include "digest/query_id.h"

namespace bm::digest {

uint64_t HashBytes(std::string_view s) {
  // The length goes into the seed because the tail loads overlap: "a" and "aaa" both load 0x616161
  // below, and only the seed tells them apart.
  uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  // The tail: the last eight bytes (overlapping the words above), or the
  // short string's bytes in two overlapping loads.
  uint64_t w = 0;
  // For 20 bytes the loop stops at i = 16, so r = 4 and the tail load takes bytes 12 to 19.
  const std::size_t r = s.size() - i;
  if (r > 0) {
    if (s.size() >= 8) {
      std::memcpy(&w, s.data() + s.size() - 8, 8);
    } else if (r >= 4) {
      uint32_t a = 0, b = 0;
      std::memcpy(&a, s.data(), 4);
      std::memcpy(&b, s.data() + r - 4, 4);
      w = static_cast<uint64_t>(a) << 32 | b;
    } else {
      w = static_cast<uint64_t>(static_cast<unsigned char>(s[0])) << 16 |
          static_cast<uint64_t>(static_cast<unsigned char>(s[r / 2])) << 8 |
          static_cast<unsigned char>(s[r - 1]);
    }
  }
  h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

Digester::Digester(DigestOptions options) : options_(options) {
  if (options_.flags == nullptr) options_.flags = &FlagsWord();
  if (options_.prefixes == nullptr) options_.prefixes = &CollapsiblePrefixes();
  // Find adds a family after its bound check, so one is the smallest bound it can keep.
  if (options_.max_families == 0) options_.max_families = 1;
}

void Digester::Reset() {
  families_.clear();
  shapes_.clear();
  by_shape_.clear();
  by_digest_.clear();
  last_ = 0;
}

Digester::Cell& Digester::Probe(std::vector<Cell>& cells, uint64_t hash, std::string_view key,
                                bool by_shape) {
  // The mask needs a power-of-two size, which Reserve keeps (64, then doubled). An empty table
  // must not be probed, and the loop ends only because free cells remain.
  const std::size_t mask = cells.size() - 1;
  for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
    Cell& c = cells[at];
    if (c.entry == 0) return c;
    if (c.hash != hash) continue;
    if ((by_shape ? std::string_view(shapes_[c.entry - 1].shape)
                  : std::string_view(families_[c.entry - 1].digest)) == key)
      return c;
  }
}

void Digester::Reserve(std::vector<Cell>& cells, std::size_t used) {
  // With 64 cells the 32nd key still fits (2 * 32 = 64); the 33rd doubles the table. Growing moves
  // the cells, so callers probe after this call.
  if (2 * (used + 1) <= cells.size()) return;
  std::vector<Cell> old = std::move(cells);
  cells.assign(old.empty() ? 64 : 2 * old.size(), Cell{});
  const std::size_t mask = cells.size() - 1;
  for (const Cell& c : old) {
    if (c.entry == 0) continue;
    std::size_t at = static_cast<std::size_t>(c.hash) & mask;
    while (cells[at].entry != 0) at = (at + 1) & mask;
    cells[at] = c;
  }
}

const Family* Digester::Find(std::string_view command, std::span<const std::string_view> args,
                             bool* unknown) {
  if (unknown != nullptr) *unknown = false;
  // Flags and table are read once, so the shape and the digest of one call agree even if the flags
  // change meanwhile.
  const uint32_t flags = options_.flags->load(std::memory_order_relaxed);
  const CommandTable table = options_.table ? *options_.table : ActiveCommandTable();
  const bool shaped = ShapeKey(command, args, flags, table, shape_);
  const std::string_view key = shaped ? shape_.view() : std::string_view();
  uint64_t hash = 0;
  if (shaped) {
    // Commands come in runs of one shape: the last one is checked before
    // anything is hashed.
    if (last_ != 0 && shapes_[last_ - 1].shape == key) return &families_[shapes_[last_ - 1].family];
    hash = HashBytes(key);
    if (!by_shape_.empty()) {
      if (const Cell& c = Probe(by_shape_, hash, key, true); c.entry != 0) {
        last_ = c.entry;
        return &families_[shapes_[c.entry - 1].family];
      }
    }
  }
  Digested d = Digest(command, args, flags, *options_.prefixes, table);
  if (d.verb.empty()) {
    if (unknown != nullptr) *unknown = d.unknown;
    return nullptr;
  }
  // Shapes are bounded too, since one digest may have many. The reset comes before FamilyOf, whose
  // index it would otherwise make stale.
  if (families_.size() >= options_.max_families || shapes_.size() >= options_.max_families) Reset();
  const uint32_t family = FamilyOf(d.verb, std::move(d.digest));
  if (shaped) {
    Reserve(by_shape_, shapes_.size());
    Cell& c = Probe(by_shape_, hash, key, true);
    shapes_.push_back(ShapeEntry{std::string(key), family});
    // The size after the push is the new index + 1, which leaves 0 to mean a free cell.
    c = Cell{hash, static_cast<uint32_t>(shapes_.size())};
    last_ = c.entry;
  }
  return &families_[family];
}

uint32_t Digester::FamilyOf(std::string_view verb, std::string digest) {
  // A digest seen before (under another shape, or without one) keeps its
  // family: its query id is not computed again.
  const uint64_t hash = HashBytes(digest);
  Reserve(by_digest_, families_.size());
  Cell& c = Probe(by_digest_, hash, digest, false);
  if (c.entry != 0 && families_[c.entry - 1].verb == verb) return c.entry - 1;
  const uint64_t id = QueryId(digest);
  families_.push_back(Family{verb, std::move(digest), id});
  // A digest of another verb (never seen in practice) is found by shape only.
  if (c.entry == 0) c = Cell{hash, static_cast<uint32_t>(families_.size())};
  return static_cast<uint32_t>(families_.size() - 1);
}

}  // namespace bm::digest
