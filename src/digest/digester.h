// Digests, verbs and query ids of commands, remembered by command shape and
// by digest, in tables that grow with the families seen.
//
//   digest::Digester d(digest::DigestOptions{});
//   const digest::Family* f = d.Find(command, args);   // null: no query
//
// A command whose shape (ShapeKey) was seen costs one hash of the shape and
// one probe; one without a shape (subcommands, secrets, long shapes) costs
// its digest and one probe for the query id. Both tables are open-addressed
// and double when half full, up to max_families families; past that they
// start again empty, so memory stays bounded whatever the workload.
//
// Threads: a Digester belongs to one thread (a decoder's); the flags it
// reads may change at any time (the digest level), the shapes carry them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest/command_table.h"
#include "digest/digest.h"

namespace bm::digest {

struct DigestOptions {
  // The digest flags (the level's word); null: the process-wide FlagsWord().
  const std::atomic<uint32_t>* flags = nullptr;
  // The collapsible prefixes; null: the process-wide CollapsiblePrefixes().
  const PrefixTable* prefixes = nullptr;
  // The command table; unset: the active one at each call.
  std::optional<CommandTable> table;
  // The most families remembered before the tables start again.
  std::size_t max_families = std::size_t{1} << 16;
};

// One query family: what every command of one digest shares.
struct Family {
  std::string_view verb;  // static text
  std::string digest;
  uint64_t id = 0;  // QueryId(digest)
};

class Digester {
 public:
  explicit Digester(DigestOptions options);

  // The family of a command, or null when it is no query; `unknown` (if
  // given) tells whether that is because its word is in no command table.
  // The family stays valid until the next call.
  const Family* Find(std::string_view command, std::span<const std::string_view> args,
                     bool* unknown = nullptr);

  std::size_t families() const { return families_.size(); }

 private:
  // A shape seen, and the family of its commands.
  struct ShapeEntry {
    std::string shape;
    uint32_t family = 0;  // index in families_
  };
  // Open addressing over indices of shapes_ (by_shape_) or families_
  // (by_digest_): each cell holds a key's hash and its entry's index + 1
  // (0: free).
  struct Cell {
    uint64_t hash = 0;
    uint32_t entry = 0;
  };
  // The cell of key in cells: its family's, or the free one where it goes.
  Cell& Probe(std::vector<Cell>& cells, uint64_t hash, std::string_view key, bool by_shape);
  // Makes room for one more key (the table at most half full).
  static void Reserve(std::vector<Cell>& cells, std::size_t used);
  // The family of a digest, added when new.
  uint32_t FamilyOf(std::string_view verb, std::string digest);
  void Reset();

  DigestOptions options_;
  std::vector<Family> families_;
  std::vector<ShapeEntry> shapes_;
  std::vector<Cell> by_shape_;
  std::vector<Cell> by_digest_;
  Shape shape_;        // scratch
  uint32_t last_ = 0;  // the last shape found (index + 1)
};

// A cheap hash of a byte string, eight bytes at a time.
uint64_t HashBytes(std::string_view s);

}  // namespace bm::digest
