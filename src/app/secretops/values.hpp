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
// "read standard input: input stream failed".
base::Result<base::SecureBytes> readAllInput(std::istream& in);
// The whole file as it is (a final newline included); errors are the file system's
// ("open /p: no such file or directory").
base::Result<base::SecureBytes> readSecretFile(std::string_view path, const base::Environment& env);
// The value without any carriage returns and line feeds at its end.
base::SecureBytes withoutTrailingLineEnds(base::SecureBytes value);

}  // namespace velk::app::secretops
