/*
 * Gathers secret bytes from a stream or a file into SecureBytes. `readAllInput` drains the stream
 * buffer directly, then asks `inputReadError` whether the end it met was really a failed read.
 */
#include "app/secretops/values.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "base/fs.hpp"
#include "base/secret.hpp"

namespace velk::app::secretops {

base::Result<base::SecureBytes> readAllInput(std::istream& in) {
  base::SecureBytes value;
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return value;
  std::array<char, 4096> chunk{};
  for (;;) {
    std::streamsize n = buf->sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (n <= 0) break;
    value.append(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  // Saved at once, before the calls below can change errno.
  const int readErrno = errno;
  // The stack chunk held part of the secret as well.
  base::SecureWipe(chunk.data(), chunk.size());
  in.setstate(std::ios::eofbit);
  if (in.bad()) return base::Fail(base::NewError("read standard input: input stream failed"));
  if (base::Error e = inputReadError(in, readErrno)) return base::Fail(e);
  return value;
}

base::Error inputReadError(const std::istream& in, int readErrno) {
  // The C `stdin` error flag says something only about `std::cin`, so other streams report
  // nothing.
  if (&in != &std::cin || std::ferror(stdin) == 0) return {};
  return base::Wrap(base::ErrnoError(readErrno), "read standard input");
}

base::Result<base::SecureBytes> readSecretFile(std::string_view path,
                                               const base::Environment& env) {
  auto data = env.files.ReadFile(path);
  if (!data) return base::Fail(data.error());
  const base::SecretString text = std::move(*data);
  return base::SecureBytes(text.view());
}

base::SecureBytes withoutTrailingLineEnds(base::SecureBytes value) {
  // Counts back from the end: "abc\r\n\n" goes from 6 to 3, and a value of only line ends becomes
  // empty.
  size_t n = value.size();
  while (n > 0 && (value[n - 1] == '\r' || value[n - 1] == '\n')) --n;
  value.resize(n);
  return value;
}

}  // namespace velk::app::secretops
