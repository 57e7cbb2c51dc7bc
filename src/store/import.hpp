// Bringing secrets in from files: the dotenv parser and the records of an import.
//
// A dotenv file becomes one key-value item per entry, a JSON credential file one file item
// holding its bytes (`Handle::ImportPath`, `ImportData`, `ImportEnvFile`, `ImportJSONCredential`
// in store.hpp). The parser is also what compares a dotenv file with the vault.
//
// Records are plain values; the functions are stateless and safe to call from several threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"

namespace velk::store {

// Whether an import also exposes each imported item to the project under an alias.
enum class ImportBind { no, yes };

// What an in-memory source holds: dotenv text, or one JSON document.
enum class ImportFormat { env, json };

// One parsed dotenv entry. It has no JSON form.
struct DotEnvEntry {
  std::string Key;
  base::SecretString Value;

  friend bool operator==(const DotEnvEntry&, const DotEnvEntry&) = default;
};

// One item written by an import. JSON members in declaration order.
struct ImportedItem {
  std::string Name;   // "name": as stored
  std::string Kind;   // "kind": "kv" for a dotenv entry, "file" for a JSON file
  std::string Alias;  // "alias", left out when empty: the project alias, when asked to bind

  friend bool operator==(const ImportedItem&, const ImportedItem&) = default;
};

base::OrderedJson ToJson(const ImportedItem& v);

// The longest dotenv line, not counting its line feed.
inline constexpr size_t kMaxDotEnvLineBytes = 65535;

// The text without a leading UTF-8 byte order mark, which some editors write at the start of
// a file and which is no part of the first key.
std::string_view withoutByteOrderMark(std::string_view text);

// The refusal of a dotenv line without "=": "invalid env line N: expected NAME=VALUE", naming
// the line by its number (from 1). The line itself is never shown: it may be a piece of a value,
// such as one line of a multi-line key or a pasted token.
base::Error invalidEnvLineError(size_t line);

// The entries of a dotenv text in file order: one per line that is neither blank nor a comment,
// an optional "export " prefix dropped, split at the first "=", key and value trimmed, the
// value unquoted (double-quoted with escapes, back-quoted, single-quoted). A leading byte order
// mark is skipped. Errors: `invalidEnvLineError` (no "="), "scan env file: bufio.Scanner: token
// too long" (a line of more than kMaxDotEnvLineBytes bytes).
base::Result<std::vector<DotEnvEntry>> ParseDotEnv(std::string_view text);
// One parsed entry with the number (from 1) of the line it came from.
struct NumberedDotEnvEntry {
  DotEnvEntry entry;
  size_t line = 0;
};
// `ParseDotEnv` with line numbers, so that an import can say which entry it refused.
base::Result<std::vector<NumberedDotEnvEntry>> parseDotEnvLines(std::string_view text);
// Key to value from `ParseDotEnv`'s list in order (a later entry wins); the same errors.
base::Result<std::map<std::string, base::SecretString>> ParseDotEnvMap(std::string_view text);

}  // namespace velk::store
