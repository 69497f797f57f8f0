/*
 * Holds the usage terms and the notices of the bundled or linked software as one literal compiled
 * into the program, so printing them needs no file on the host.
 */
#include "agent/license.h"

namespace bm::agent {

// Builds a new string on each call, which the caller owns. The text starts with the program's
// name, without a leading line break, and ends right after its last full stop without a trailing
// one, so a caller that wants a final newline must add it.
std::string LicenseText() {
  // In a raw literal, line breaks, indentation and quotes reach the output exactly as typed, and a
  // backslash sequence would not be translated. The first closing parenthesis directly followed by
  // a double quote ends the literal, so text containing that pair would need a delimiter of its
  // own. A library added to the program needs its entry in the list below.
  return R"(bm-redis-query, BrindleMoss's Redis query capture agent
Copyright (c) BrindleMoss. All rights reserved.

This program is licensed, not sold, for use with the BrindleMoss service under
the terms of the agreement between you and BrindleMoss. You may install and run
it on the hosts you monitor with the service. You may not sell, sublicense or
distribute it, nor modify, decompile or disassemble it except where the law
allows this despite this limitation. It is provided "as is", without warranty
of any kind, express or implied, including the warranties of merchantability,
fitness for a particular purpose and non-infringement. In no event shall the
authors or copyright holders be liable for any claim, damages or other
liability arising from, out of or in connection with the program or its use.

This program includes or links the following software, each under its own
terms:

- libpcap: BSD 3-clause licence.
  Copyright (c) 1993-2008 The Regents of the University of California and
  the tcpdump group. Redistribution and use in source and binary forms, with
  or without modification, are permitted provided that the copyright notice,
  the list of conditions and the disclaimer are retained.
- libcurl: curl licence (MIT/X derivative).
  Copyright (c) Daniel Stenberg and many contributors. Permission to use,
  copy, modify and distribute this software for any purpose with or without
  fee is granted, provided that the copyright notice and this permission
  notice appear in all copies.
- OpenSSL: Apache License, Version 2.0.
  Copyright (c) The OpenSSL Project Authors. Licensed under the Apache
  License 2.0; you may obtain a copy at
  https://www.apache.org/licenses/LICENSE-2.0.
- zlib: zlib licence.
  Copyright (c) Jean-loup Gailly and Mark Adler. The software is provided
  'as-is'; permission is granted to anyone to use it for any purpose and to
  alter and redistribute it freely, subject to the zlib licence's conditions.
- RE2: BSD 3-clause licence.
  Copyright (c) The RE2 Authors.
- nlohmann/json (JSON for Modern C++): MIT licence.
  Copyright (c) Niels Lohmann.
- cpp-httplib: MIT licence.
  Copyright (c) Yuji Hirose.
- The libraries of the C++ compiler and the C library: GNU licences with the
  runtime library exception.

The full texts of these licences are installed with the operating system's
packages under /usr/share/doc/<package>/copyright.)";
}

}  // namespace bm::agent
