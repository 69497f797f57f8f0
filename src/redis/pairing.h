// Pairing of replies with the commands that wait for them.
//
// Replies come back in the order the commands were sent, one per command,
// except where the protocol says otherwise; the pairing knows those cases:
//   - MULTI ... EXEC: each queued command is answered by QUEUED (or by an
//     error, which aborts the transaction), EXEC by an array holding the
//     results of the queued commands; a queued command is held until its
//     EXEC (or DISCARD), so that an error among those results becomes its
//     error. It stays timed to its QUEUED reply.
//   - CLIENT REPLY OFF / SKIP / ON: the commands the server does not answer
//     leave untimed, as soon as every command before them has left.
//   - SUBSCRIBE, SSUBSCRIBE, PSUBSCRIBE (and their UNSUBSCRIBE forms): one
//     reply per channel, timed by the first; once subscribed, RESP2 arrays
//     headed "message", "pmessage" or "smessage" are published messages.
//   - RESP3 pushes are never replies, except the (un)subscribe confirmations
//     that answer such a command.
//   - MONITOR: everything after its OK is the server's output; RESET ends
//     monitoring, subscriptions and transactions.
// A reply with no command waiting means the two sides are not known to
// match (a capture that began mid-stream, lost bytes): the caller falls back
// to timing by turn.
//
// T is the caller's number of a command (consecutive plain commands with
// consecutive numbers wait as one run, so a pipeline costs one entry). Sink is called with each command as it
// is decided:
//   sink.Time(T&)                     the current reply is its first
//   sink.Release(T&&, code, untimed)  it leaves: its error code ("" for
//                                     none); untimed when no reply came
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "resp/reply_reader.h"

namespace bm::redis {

enum class CommandClass : uint8_t {
  kPlain,
  kMulti,
  kExec,
  kDiscard,
  kSubscribe,    // SUBSCRIBE, SSUBSCRIBE, PSUBSCRIBE
  kUnsubscribe,  // UNSUBSCRIBE, SUNSUBSCRIBE, PUNSUBSCRIBE
  kMonitor,
  kReplyOff,  // CLIENT REPLY OFF
  kReplySkip,
  kReplyOn,
  kReset,
};

// The class of a command, and the replies it expects (channels for the
// subscription commands; 0 for an UNSUBSCRIBE without channels, which is
// answered until the subscription count reaches 0).
CommandClass Classify(std::string_view command, std::span<const std::string_view> args, uint32_t& replies);

// Case-insensitive comparison with an upper-case word.
bool WordIs(std::string_view s, std::string_view upper);

template <class T>
class ReplyPairing {
 public:
  enum class Verdict : uint8_t {
    kPaired,    // it answered the first waiting command
    kIgnored,   // not a reply (a push, a message, monitor output)
    kUnpaired,  // no command waits for it
  };

  // A command, in the order sent.
  template <class Sink>
  void Push(T payload, CommandClass cls, uint32_t replies, Sink& sink) {
    Entry e{payload, cls, replies, false, false, 1, 0};
    switch (cls) {
      case CommandClass::kReplyOff:
        replyOff_ = true;
        e.left = 0;
        break;
      case CommandClass::kReplySkip:
        if (!replyOff_) skipNext_ = true;
        e.left = 0;
        break;
      case CommandClass::kReplyOn:
        e.left = 1;
        replyOff_ = skipNext_ = false;
        break;
      case CommandClass::kReset:
        replyOff_ = skipNext_ = false;
        e.left = 1;
        break;
      default:
        if (replyOff_ || skipNext_) {
          e.left = 0;
          skipNext_ = false;
        } else if (cls != CommandClass::kSubscribe && cls != CommandClass::kUnsubscribe) {
          e.left = 1;
        } else if (e.left == 0) {
          // SUBSCRIBE without channels is answered by an error; UNSUBSCRIBE
          // without channels until no subscription is left.
          e.untilZero = cls == CommandClass::kUnsubscribe;
          e.left = 1;
        }
    }
    if (cls == CommandClass::kPlain && e.left == 1 && head_ < q_.size()) {
      Entry& last = q_.back();
      if (last.cls == CommandClass::kPlain && last.left == 1 &&
          last.payload + static_cast<T>(last.run) == payload && last.run < UINT32_MAX) {
        ++last.run;  // one more of a run
        return;
      }
    }
    q_.push_back(e);
    releaseUnanswered(sink);
  }

  std::size_t size() const {
    std::size_t n = held_.size();
    for (std::size_t i = head_; i < q_.size(); ++i) n += q_[i].run - q_[i].done;
    return n;
  }
  bool empty() const { return head_ == q_.size() && held_.empty(); }
  // The oldest command held for its transaction's EXEC, if any.
  const T* OldestHeld() const { return held_.empty() ? nullptr : &held_.front().payload; }
  // The next reply answers EXEC with held commands: the caller reports the
  // elements of its array (OnElement) before the reply.
  bool WantElements() const {
    return head_ < q_.size() && q_[head_].cls == CommandClass::kExec && !held_.empty();
  }
  void OnElement(const resp::Element& el) {
    if (elementIx_ < held_.size()) {
      const std::string_view c = el.Code();
      Held& h = held_[elementIx_];
      h.codeLen = static_cast<uint8_t>(c.size());
      for (std::size_t k = 0; k < c.size(); ++k) h.code[k] = c[k];
    }
    ++elementIx_;
  }

  template <class Sink>
  Verdict OnReply(const resp::Reply& r, Sink& sink) {
    // The common case first: a reply to a plain command, on a connection in
    // no special mode.
    if (!(monitor_ | subscribed_ | inMulti_) && head_ < q_.size() && r.kind == resp::ReplyKind::kReply &&
        q_[head_].cls == CommandClass::kPlain) {
      Entry& e = q_[head_];
      T cur = e.payload + static_cast<T>(e.done);
      sink.Time(cur);
      sink.Release(std::move(cur), r.Code(), false);
      next(sink);
      return Verdict::kPaired;
    }
    const std::string_view head = r.Head();
    if (monitor_ && !(head_ < q_.size() && q_[head_].cls == CommandClass::kReset && WordIs(head, "RESET")))
      return Verdict::kIgnored;
    if (head_ == q_.size()) {
      if (r.kind == resp::ReplyKind::kPush || isMessage(r)) return Verdict::kIgnored;
      return Verdict::kUnpaired;
    }
    Entry& e = q_[head_];
    const bool subscription = e.cls == CommandClass::kSubscribe || e.cls == CommandClass::kUnsubscribe;
    if (r.kind == resp::ReplyKind::kPush && !(subscription && isSubscriptionWord(head)))
      return Verdict::kIgnored;
    if (isMessage(r)) return Verdict::kIgnored;
    elementIx_ = 0;
    T cur = e.payload + static_cast<T>(e.done);  // the run's command this reply answers
    if (!e.timed) {
      sink.Time(cur);
      e.timed = e.run == 1;
    }
    const std::string_view code = r.Code();
    switch (e.cls) {
      case CommandClass::kMulti:
        if (!r.error) inMulti_ = true;
        break;
      case CommandClass::kExec:
      case CommandClass::kDiscard:
        releaseHeld(sink, e.cls == CommandClass::kExec && r.type == '*' && r.count >= 0);
        inMulti_ = false;
        break;
      case CommandClass::kSubscribe:
        if (!r.error) countSubscriptions(r);
        if (--e.left > 0) return Verdict::kPaired;
        break;
      case CommandClass::kUnsubscribe:
        if (r.error) break;
        if (e.untilZero) {
          // Without channels: a reply for each subscription of its kind, or
          // one when there is none.
          const uint32_t of = WordIs(head, "PUNSUBSCRIBE")   ? patterns_
                              : WordIs(head, "SUNSUBSCRIBE") ? shards_
                                                             : channels_;
          e.left = of > 0 ? of : 1;
          e.untilZero = false;
        }
        countSubscriptions(r);
        if (--e.left > 0) return Verdict::kPaired;
        break;
      case CommandClass::kMonitor:
        if (!r.error) monitor_ = true;
        break;
      case CommandClass::kReset:
        monitor_ = subscribed_ = false;
        channels_ = patterns_ = shards_ = 0;
        releaseHeld(sink, false);
        inMulti_ = false;
        break;
      default:
        if (inMulti_ && !r.error && WordIs(head, "QUEUED")) {
          held_.push_back(Held{cur});
          next(sink);
          return Verdict::kPaired;
        }
        break;
    }
    sink.Release(std::move(cur), code, false);
    next(sink);
    return Verdict::kPaired;
  }

  // Every waiting command leaves (in order, held ones first); `timed` tells
  // the sink which got a reply.
  template <class Sink>
  void Flush(Sink& sink) {
    releaseHeld(sink, false);
    for (; head_ < q_.size(); ++head_) {
      Entry& e = q_[head_];
      for (uint32_t k = e.done; k < e.run; ++k) sink.Release(e.payload + static_cast<T>(k), {}, !e.timed);
    }
    q_.clear();
    head_ = 0;
    inMulti_ = false;
  }

  // Forgets the connection's modes (a new connection, or a reset).
  void ResetModes() {
    inMulti_ = subscribed_ = monitor_ = replyOff_ = skipNext_ = false;
    channels_ = patterns_ = shards_ = 0;
  }

 private:
  struct Entry {
    T payload;
    CommandClass cls;
    uint32_t left;  // replies still to come
    bool timed;
    bool untilZero;  // answered until the subscription count is 0
    uint32_t run;    // plain commands payload, payload + 1, ... (1 for the others)
    uint32_t done;   // of the run, answered already
  };
  struct Held {
    T payload;
    char code[resp::kHeadBytes] = {};
    uint8_t codeLen = 0;
    std::string_view Code() const { return std::string_view(code, codeLen); }
  };

  // The counts of a subscription reply: [kind, channel, count], where the
  // count is the channels and patterns together (shard channels apart).
  void countSubscriptions(const resp::Reply& r) {
    const std::string_view h = r.Head();
    const uint32_t n = r.lastInteger > 0 ? static_cast<uint32_t>(r.lastInteger) : 0;
    if (WordIs(h, "SUBSCRIBE") || WordIs(h, "UNSUBSCRIBE")) {
      channels_ = n > patterns_ ? n - patterns_ : 0;
    } else if (WordIs(h, "PSUBSCRIBE") || WordIs(h, "PUNSUBSCRIBE")) {
      patterns_ = n > channels_ ? n - channels_ : 0;
    } else if (WordIs(h, "SSUBSCRIBE") || WordIs(h, "SUNSUBSCRIBE")) {
      shards_ = n;
    }
    subscribed_ = channels_ + patterns_ + shards_ > 0;
  }

  static bool isSubscriptionWord(std::string_view h) {
    return WordIs(h, "SUBSCRIBE") || WordIs(h, "SSUBSCRIBE") || WordIs(h, "PSUBSCRIBE") ||
           WordIs(h, "UNSUBSCRIBE") || WordIs(h, "SUNSUBSCRIBE") || WordIs(h, "PUNSUBSCRIBE");
  }
  bool isMessage(const resp::Reply& r) const {
    if (!subscribed_ || r.type != '*') return false;
    const std::string_view h = r.Head();
    return WordIs(h, "MESSAGE") || WordIs(h, "PMESSAGE") || WordIs(h, "SMESSAGE");
  }

  template <class Sink>
  void releaseHeld(Sink& sink, bool withCodes) {
    for (Held& h : held_)
      sink.Release(std::move(h.payload), withCodes ? h.Code() : std::string_view(), false);
    held_.clear();
    elementIx_ = 0;
  }

  // The first waiting command is answered: the next one of its run, or
  // the next entry.
  template <class Sink>
  void next(Sink& sink) {
    Entry& e = q_[head_];
    if (++e.done < e.run) return;
    pop(sink);
  }

  template <class Sink>
  void pop(Sink& sink) {
    ++head_;
    releaseUnanswered(sink);
    if (head_ == q_.size()) {
      q_.clear();
      head_ = 0;
    }
  }

  // Commands the server will not answer leave once they are first.
  template <class Sink>
  void releaseUnanswered(Sink& sink) {
    while (head_ < q_.size() && q_[head_].left == 0) {
      Entry& e = q_[head_];
      for (uint32_t k = e.done; k < e.run; ++k) sink.Release(e.payload + static_cast<T>(k), {}, true);
      ++head_;
    }
  }

  std::vector<Entry> q_;
  std::size_t head_ = 0;  // q_[head_] waits for the next reply
  std::vector<Held> held_;
  std::size_t elementIx_ = 0;
  bool inMulti_ = false;
  bool subscribed_ = false;
  uint32_t channels_ = 0, patterns_ = 0, shards_ = 0;  // subscriptions, as the replies count them
  bool monitor_ = false;
  bool replyOff_ = false;
  bool skipNext_ = false;
};

}  // namespace bm::redis
