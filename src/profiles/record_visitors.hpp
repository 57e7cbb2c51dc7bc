// The shared record visitors with what the catalog's records hold besides: lists of records that
// may be absent (null) and objects of records keyed by name. Stateless; safe to use from several
// threads on different records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"

namespace velk::profiles {

class recordWriter : public base::RecordWriter {
 public:
  using RecordWriter::RecordList;

  // Null when absent.
  template <typename T>
  void RecordList(const char* key, const std::optional<std::vector<T>>& list,
                  std::string_view type) {
    if (list) return RecordList(key, *list, type);
    obj[key] = nullptr;
  }
  // Keys in byte order, as std::map holds them.
  template <typename T>
  void RecordMap(const char* key, const std::map<std::string, T>& m, std::string_view /*type*/) {
    base::OrderedJson o = base::OrderedJson::object();
    for (const auto& [name, rec] : m) o[name] = ToJson(rec);
    obj[key] = std::move(o);
  }
};

class recordReader : public base::RecordReader {
 public:
  using RecordReader::RecordList;
  using RecordReader::RecordReader;

  // Absent or null reads as absent.
  template <typename T>
  void RecordList(std::string_view key, std::optional<std::vector<T>>& out, std::string_view type) {
    out.reset();
    if (Find(key) == nullptr) return;
    std::vector<T> list;
    RecordList(key, list, type);
    if (!err) out = std::move(list);
  }
  // Each record read by its own `FromJson`; anything but an object or null fails as
  // "json: cannot unmarshal <kind> into field <key> of type <type>".
  template <typename T>
  void RecordMap(std::string_view key, std::map<std::string, T>& out, std::string_view type) {
    out.clear();
    const base::Json* m = FindObject(key, type);
    if (m == nullptr) return;
    for (const auto& [name, item] : m->items()) {
      T rec;
      if ((err = FromJson(item, rec))) return;
      out.emplace(name, std::move(rec));
    }
  }
};

}  // namespace velk::profiles
