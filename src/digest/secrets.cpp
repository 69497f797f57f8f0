/*
 * Follows a command word by word to tell which words are secrets, and splits an inline line into
 * such words. SecretScanner picks a kind from the first word; later words move it on or end it in
 * kNone, which it never leaves. InlineWords advances a position through the line and decodes each
 * word into a small buffer, in a form that can be matched against keywords. Both run forward only,
 * so a new command or line needs a new object.
 */
#include "digest/secrets.h"

namespace bm::digest {

bool SecretScanner::Next(std::string_view word) {
  // The index counts every call, so leaving out a word would shift the positions tested below.
  const size_t i = index_++;
  switch (kind_) {
    case Kind::kStart:
      if (EqualsFold(word, "auth")) {
        kind_ = Kind::kAuth;
      } else if (EqualsFold(word, "hello")) {
        kind_ = Kind::kHello;
      } else if (EqualsFold(word, "migrate")) {
        kind_ = Kind::kMigrate;
      } else if (EqualsFold(word, "acl")) {
        kind_ = Kind::kAcl;
      } else if (EqualsFold(word, "config")) {
        kind_ = Kind::kConfig;
      } else {
        kind_ = Kind::kNone;
      }
      return false;
    case Kind::kNone:
      return false;
    case Kind::kAuth:
      // AUTH <password> or AUTH <user> <password>.
      return !(total_ == 3 && i == 1);
    case Kind::kAcl:
      kind_ = EqualsFold(word, "setuser") ? Kind::kAclSetuser : Kind::kNone;
      return false;
    case Kind::kAclSetuser:
      return i >= 3;  // ACL SETUSER <user> <rule>...
    case Kind::kConfig:
      kind_ = EqualsFold(word, "set") ? Kind::kConfigSet : Kind::kNone;
      return false;
    case Kind::kConfigSet:
      // CONFIG SET <parameter> <value> [<parameter> <value> ...]
      if ((i - 2) % 2 == 0) {
        // Words 2, 4, 6 are parameters and each decides for the word after it: in CONFIG SET
        // maxmemory 1 requirepass x, only word 5 is a secret.
        value_is_secret_ = EqualsFold(word, "requirepass") || EqualsFold(word, "masterauth");
        return false;
      }
      return value_is_secret_;
    case Kind::kHello:
      return Option(i, word);
    case Kind::kMigrate:
      // MIGRATE <host> <port> <key> <db> <timeout> [options]
      return i >= 6 && Option(i, word);
  }
  return false;
}

bool SecretScanner::Option(size_t i, std::string_view word) {
  // Words owned by an option are not read as keywords, so a password spelled auth starts no new
  // option. In HELLO 3 AUTH bob pw, word 2 sets user 3, secret 4 and end 5; if the command stops
  // at bob, that word is the last and counts as a secret.
  if (i < option_end_) return i == secret_at_ || (i == user_at_ && i + 1 == total_);
  user_at_ = kNowhere;
  secret_at_ = kNowhere;
  if (kind_ == Kind::kHello) {
    if (EqualsFold(word, "auth")) {
      user_at_ = i + 1;
      secret_at_ = i + 2;
      option_end_ = i + 3;
    } else if (EqualsFold(word, "setname")) {
      // Steps over the client name, which could itself read auth.
      option_end_ = i + 2;
    }
  } else if (EqualsFold(word, "auth")) {
    secret_at_ = i + 1;
    option_end_ = i + 2;
  } else if (EqualsFold(word, "auth2")) {
    user_at_ = i + 1;
    secret_at_ = i + 2;
    option_end_ = i + 3;
  } else if (EqualsFold(word, "keys")) {
    kind_ = Kind::kNone;  // only key names follow
  }
  return false;
}

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char Unescape(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'b':
      return '\b';
    case 'a':
      return '\a';
    default:
      return c;
  }
}

}  // namespace

void InlineWords::Push(char c) {
  // Overflow drops the byte but parsing goes on, so the word's end is still found.
  if (value_len_ < kValueCapacity) {
    value_[value_len_++] = c;
  } else {
    value_fits_ = false;
  }
}

bool InlineWords::Next(Word& word) {
  const size_t n = line_.size();
  while (pos_ < n && (IsSpace(static_cast<unsigned char>(line_[pos_])) || line_[pos_] == '\0')) ++pos_;
  if (pos_ >= n) return false;

  word.begin = pos_;
  value_len_ = 0;
  value_fits_ = true;
  bool in_double = false;
  bool in_single = false;
  bool broken = false;
  size_t p = pos_;
  for (;;) {
    if (p >= n) {
      broken = in_double || in_single;  // a quote left open
      break;
    }
    const char c = line_[p];
    if (in_double) {
      // \x41 gives 4 * 16 + 1 = 65, the letter A; without two hex digits the branch below yields a
      // plain x.
      if (c == '\\' && p + 3 < n && line_[p + 1] == 'x' && IsHex(line_[p + 2]) && IsHex(line_[p + 3])) {
        Push(static_cast<char>(HexValue(line_[p + 2]) * 16 + HexValue(line_[p + 3])));
        p += 4;
      } else if (c == '\\' && p + 1 < n) {
        Push(Unescape(line_[p + 1]));
        p += 2;
      } else if (c == '"') {
        ++p;
        broken = p < n && !IsSpace(static_cast<unsigned char>(line_[p]));
        break;
      } else {
        Push(c);
        ++p;
      }
    } else if (in_single) {
      if (c == '\\' && p + 1 < n && line_[p + 1] == '\'') {
        Push('\'');
        p += 2;
      } else if (c == '\'') {
        ++p;
        broken = p < n && !IsSpace(static_cast<unsigned char>(line_[p]));
        break;
      } else {
        Push(c);
        ++p;
      }
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\0') {
      // Vertical tab and form feed do not end an unquoted word, though they are skipped in front
      // of one.
      break;
    } else {
      if (c == '"') {
        in_double = true;
      } else if (c == '\'') {
        in_single = true;
      } else {
        Push(c);
      }
      ++p;
    }
  }
  if (broken) {
    // The server refuses such a line; whatever it held is one word here.
    p = n;
    // The word takes the rest of the line and carries no value, so the next call returns false.
    value_fits_ = false;
  }
  word.end = p;
  word.value = value_fits_ ? std::string_view(value_, value_len_) : std::string_view();
  pos_ = p;
  return true;
}

size_t InlineWords::Count(std::string_view line) {
  InlineWords words(line);
  Word w;
  size_t count = 0;
  while (words.Next(w)) ++count;
  return count;
}

}  // namespace bm::digest
