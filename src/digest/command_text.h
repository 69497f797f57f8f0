// The full text of a command, as carried by query events, samples, the query
// log and debug lines, with its secrets hidden.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace bm::digest {

// What a secret argument is replaced with.
inline constexpr std::string_view kRedacted = "(redacted)";

// The command text followed by one space and the arguments joined by single
// spaces, with leading and trailing white space removed. Secrets are replaced
// by "(redacted)": the password of AUTH, the password of HELLO ... AUTH
// <user> <pass>, of MIGRATE ... AUTH <pass> and AUTH2 <user> <pass>, the
// rules of ACL SETUSER <user>, and the values of CONFIG SET requirepass and
// masterauth. Command and keyword names match in any letter case; words
// inside the command text (an inline command line) are split as the server
// splits them, quotes included.
std::string CommandText(std::string_view command, std::span<const std::string_view> args);
// The same text appended to out (whose capacity is reused).
void AppendCommandText(std::string& out, std::string_view command, std::span<const std::string_view> args);

}  // namespace bm::digest
