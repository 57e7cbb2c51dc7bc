// Reading secret values from standard input and from files, into buffers that are wiped when
// dropped. Shared by the secret family and the older `set` and `capture` commands.
#pragma once

#include <istream>
#include <string_view>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::app::secretops {

// Everything left on the stream, as read. A failed read of the stream reports
// "read standard input: input stream failed", or the system's reason (see below).
base::Result<base::SecureBytes> readAllInput(std::istream& in);
// When `in` is this process's standard input and its last read failed (standard input a
// directory, say), that failure as "read standard input: <reason>", `readErrno` being errno as
// the read left it; none otherwise. A stream buffer reports a failed read as the end of the
// input: ask this where the end was reached.
base::Error inputReadError(const std::istream& in, int readErrno);
// The whole file as it is (a final newline included); errors are the file system's
// ("open /p: no such file or directory").
base::Result<base::SecureBytes> readSecretFile(std::string_view path, const base::Environment& env);
// The value without any carriage returns and line feeds at its end.
base::SecureBytes withoutTrailingLineEnds(base::SecureBytes value);

}  // namespace velk::app::secretops
