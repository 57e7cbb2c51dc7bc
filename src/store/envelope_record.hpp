// The record visitors of the two sealed files, the vault envelope and the backup file, and the
// description of the records both hold (the key-derivation spec and the sealed blob).
//
// On top of the shared visitors: unsigned members bounded by their type, times as RFC 3339 text
// that must parse, and records nested in a record read and written by these same visitors. Type
// errors of these members quote the member's name ("json: cannot unmarshal array into field
// \"kdf\" of type object"); a reader either names a number by its kind alone or with its value
// ("number 7"), as each file's decoder always has. Stateless; safe to use from several threads on
// different records.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/quote.hpp"
#include "base/record.hpp"
#include "store/envelope.hpp"

namespace velk::store {

class sealedFileWriter : public base::RecordWriter {
 public:
  template <std::unsigned_integral T>
  void Uint(const char* key, T n, base::Empty e = base::Empty::write) {
    Int(key, static_cast<std::int64_t>(n), e);
  }
  template <typename T>
  void Record(const char* key, const T& rec) {
    obj[key] = base::WriteRecord<sealedFileWriter>(rec);
  }
  // Left out when absent.
  template <typename T>
  void Record(const char* key, const std::optional<T>& rec) {
    if (rec) Record(key, *rec);
  }
};

class sealedFileReader : public base::RecordReader {
 public:
  // How a type error names a number that stands where a time or a record belongs.
  enum class Numbers { kind, withValue };

  sealedFileReader(const base::Json& j, std::string_view type, Numbers numbers = Numbers::withValue)
      : RecordReader(j, type), numbers_(numbers) {}

  // A reader of a document that the caller owns and drops after the read: its string members
  // are moved out rather than copied (a vault's sealed state is one long string).
  static sealedFileReader Taking(base::Json& j, std::string_view type, Numbers numbers) {
    sealedFileReader r(j, type, numbers);
    r.movable_ = true;
    return r;
  }

  void Str(std::string_view key, std::string& out, base::Empty = base::Empty::write) {
    if (movable_) {
      if (const base::Json* v = Find(key); v != nullptr && v->is_string()) {
        // `v` lies in the document that `Taking` was handed as mutable.
        out = std::move(const_cast<base::Json*>(v)->get_ref<std::string&>());
        return;
      }
    }
    MemberReader::Str(key, out);
  }

  // Absent or null reads as 0; a number beyond the type, a negative or fractional one or a
  // member of another kind fails (a number always named with its value).
  template <std::unsigned_integral T>
  void Uint(std::string_view key, T& out, base::Empty = base::Empty::write) {
    const base::Json* v = Find(key);
    if (v == nullptr) return;
    auto n = base::GetUint64(*v);
    if (!n || *n > std::numeric_limits<T>::max()) {
      err = typeError(*v, key, fmt::format("uint{}", sizeof(T) * 8), Numbers::withValue);
      return;
    }
    out = static_cast<T>(*n);
  }

  // Absent or null leaves `out` as it is; the text must parse (the empty string too).
  void Time(std::string_view key, base::Time& out) {
    const base::Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) {
      err = typeError(*v, key, "time", numbers_);
      return;
    }
    Take(base::ParseRFC3339(v->get_ref<const std::string&>()), out);
  }

  // Absent or null leaves `out` as it is; anything but an object fails.
  template <typename T>
  void Record(std::string_view key, T& out) {
    if (const base::Json* v = objectMember(key)) readNested(*v, out);
  }
  // Absent or null reads as absent.
  template <typename T>
  void Record(std::string_view key, std::optional<T>& out) {
    out.reset();
    if (const base::Json* v = objectMember(key)) readNested(*v, out.emplace());
  }

 private:
  base::Error typeError(const base::Json& v, std::string_view key, std::string_view type,
                        Numbers numbers) const {
    std::string what(base::KindName(v));
    if (numbers == Numbers::withValue && v.is_number()) what += " " + base::Encode(v);
    return base::NewError("json: cannot unmarshal {} into field {} of type {}", what,
                          base::Quote(key), type);
  }

  const base::Json* objectMember(std::string_view key) {
    const base::Json* v = Find(key);
    if (v == nullptr || v->is_object()) return v;
    err = typeError(*v, key, "object", numbers_);
    return nullptr;
  }

  template <typename T>
  void readNested(const base::Json& v, T& out) {
    sealedFileReader nested(v, "", numbers_);
    nested.movable_ = movable_;
    Describe(nested, out);
    err = nested.err;
  }

  Numbers numbers_;
  bool movable_ = false;
};

template <typename V, base::RecordOf<kdfSpec> R>
void Describe(V& v, R& r) {
  v.Str("name", r.name);
  v.Str("salt", r.salt);
  v.Int("key_length", r.keyLength);
  v.Int("iterations", r.iterations, base::Empty::omit);
  v.Uint("time", r.time, base::Empty::omit);
  v.Uint("memory", r.memory, base::Empty::omit);
  v.Uint("parallelism", r.parallelism, base::Empty::omit);
}

template <typename V, base::RecordOf<sealedBlob> R>
void Describe(V& v, R& r) {
  v.Str("nonce", r.nonce);
  v.Str("ciphertext", r.ciphertext);
}

}  // namespace velk::store
