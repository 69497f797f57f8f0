// Where the keys and the written values of a Redis command lie among its
// arguments (the arguments after the command word, 0-based).
//
// Every key of a multi-key command is visited: MGET and DEL take keys to the
// end, MSET every other argument, BLPOP all but the timeout, EVAL, ZUNION and
// LMPOP as many as their numkeys argument says, XREAD the first half of what
// follows STREAMS. Written values are the arguments a write stores: the value
// of SET, the elements of RPUSH and SADD, the field values of HSET and XADD,
// the values of MSET (each with its own key).
//
// The lookup neither allocates nor locks; bad input (a numkeys past the end,
// a missing STREAMS) visits what lies within the arguments only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bm::keystats {

class KeyVisitor {
 public:
  virtual ~KeyVisitor() = default;
  // The argument at `pos` is a key.
  virtual void Key(std::size_t pos) = 0;
  // The argument at `valuePos` is a value written under the key at `keyPos`.
  virtual void Value(std::size_t keyPos, std::size_t valuePos) = 0;
};

// Visits the keys, then the written values, of the command `verb` (lower
// case) with `args`. Commands without keys visit nothing.
void VisitKeys(std::string_view verb, std::span<const std::string_view> args, KeyVisitor& v);

// The common shape, for a caller's fast path: one key at argument 0 and, when
// valuePos >= 0, one written value there. False for any other command.
bool SingleKey(std::string_view verb, int& valuePos);

// True when the command is known to take keys.
bool HasKeys(std::string_view verb);

}  // namespace bm::keystats
