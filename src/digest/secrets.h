// Which words of a Redis command carry secrets, and how the server splits an
// inline command line into words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/strings.h"

namespace bm::digest {

// Told the words of one command in order (the command name first, then its
// arguments, each as the server sees it), answers for each whether it is a
// secret: the password of AUTH, the password of HELLO ... AUTH <user> <pass>,
// of MIGRATE ... AUTH <pass> and AUTH2 <user> <pass>, every rule of ACL
// SETUSER <user>, and the values of CONFIG SET requirepass and masterauth.
// Names and keywords match in any ASCII letter case. Where a command is cut
// short, the lone word that may be a password is a secret too (AUTH with
// more than two arguments keeps none of them).
class SecretScanner {
 public:
  // `total` is the number of words, the command name included.
  explicit SecretScanner(size_t total) : total_(total) {}

  bool Next(std::string_view word);

  // False once no later word can be a secret.
  bool active() const { return kind_ != Kind::kNone; }

 private:
  enum class Kind : uint8_t {
    kStart,
    kNone,
    kAuth,
    kHello,
    kMigrate,
    kAcl,
    kAclSetuser,
    kConfig,
    kConfigSet
  };

  bool Option(size_t i, std::string_view word);

  static constexpr size_t kNowhere = static_cast<size_t>(-1);

  size_t total_;
  size_t index_ = 0;
  Kind kind_ = Kind::kStart;
  size_t user_at_ = kNowhere;    // an option's user name: a secret only when it is the last word
  size_t secret_at_ = kNowhere;  // an option's password
  size_t option_end_ = 0;        // words before it belong to the current option
  bool value_is_secret_ = false;
};

// The words of an inline command line, split as the server splits them:
// blanks separate words; double quotes (with backslash escapes, \xHH
// included) and single quotes (with \') group a word. A quote that is not
// closed, or a closing quote followed by anything but a blank, makes the rest
// of the line one last word.
class InlineWords {
 public:
  explicit InlineWords(std::string_view line) : line_(line) {}

  struct Word {
    size_t begin = 0;  // the raw bytes line[begin, end), quotes included
    size_t end = 0;
    // The word's value with quotes and escapes resolved, when it is at most
    // kValueCapacity bytes long (enough for any keyword); else empty.
    std::string_view value;
  };
  static constexpr size_t kValueCapacity = 15;

  // The next word, or false at the end of the line. The value refers to
  // storage inside this object that the next call overwrites.
  bool Next(Word& word);

  static size_t Count(std::string_view line);

 private:
  void Push(char c);

  std::string_view line_;
  size_t pos_ = 0;
  char value_[kValueCapacity] = {};
  size_t value_len_ = 0;
  bool value_fits_ = true;
};

// ASCII helpers shared by the digest.
inline bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool EqualsFold(std::string_view word, std::string_view lower_keyword) {
  if (word.size() != lower_keyword.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (LowerAscii(word[i]) != lower_keyword[i]) return false;
  }
  return true;
}

}  // namespace bm::digest
