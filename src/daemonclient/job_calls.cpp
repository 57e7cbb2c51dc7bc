/*
 * Carries the background job records between client and daemon as JSON and derives the handle of a
 * job. One `Describe` template per record lists its members for both directions: `WriteRecord`
 * runs it with a writer, `ReadRecord` with a reader, so the two cannot drift apart. The local
 * writer and reader add the member kinds that jobs need beyond the shared ones, namely maps of
 * secret bytes and lists of store items. The client stubs at the end pass such records to
 * `callRecord`.
 */
#include "daemonclient/job_calls.hpp"

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/record_codec.hpp"

namespace velk::daemonclient {

using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;
using base::RecordOf;

namespace {

// On top of the shared members: maps of byte strings (base64) and items in the vault's form.
class jobRecordWriter : public base::RecordWriter {
 public:
  using RecordWriter::StrMap;
  // Values as text; keys in byte order, as std::map holds them.
  void StrMap(const char* key, const std::map<std::string, base::SecretString>& m) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, v] : m) o[k] = v.str();
    obj[key] = std::move(o);
  }
  void BytesMap(const char* key, const std::map<std::string, base::SecretString>& m) {
    OrderedJson o = OrderedJson::object();
    // File content may be arbitrary bytes, which a JSON string cannot hold as they are; hence
    // base64, where `StrMap` writes the text itself.
    for (const auto& [k, v] : m) o[k] = base::Base64Field(v.view());
    obj[key] = std::move(o);
  }
  void Items(const char* key, const std::vector<store::Item>& items) {
    OrderedJson a = OrderedJson::array();
    for (const auto& item : items) a.push_back(store::ToJson(item));
    obj[key] = std::move(a);
  }
};

// Each method empties its target first, so that a missing member does not leave old entries
// behind. The first failure is put in `err` and ends the method; entries decoded before it stay in
// the target, so a caller must check the error before using the record.
class jobRecordReader : public base::RecordReader {
 public:
  jobRecordReader(const Json& j, std::string_view type) : RecordReader(j, type) {}

  void BytesMap(std::string_view key, std::map<std::string, base::SecretString>& out) {
    out.clear();
    const Json* m = FindObject(key, "map[string][]uint8");
    if (m == nullptr) return;
    for (const auto& [name, v] : m->items()) {
      // A null entry keeps its name with empty content instead of being dropped or refused.
      if (v.is_null()) {
        out.emplace(name, base::SecretString());
        continue;
      }
      if (!v.is_string()) {
        // The error names the member, such as "Files", and not the entry inside it.
        err = base::UnmarshalTypeError(base::KindName(v), "[]uint8", std::string(key));
        return;
      }
      auto bytes = base::Base64DecodeSecret(v.get_ref<const std::string&>());
      if (!bytes) {
        err = bytes.error();
        return;
      }
      out.emplace(name, std::move(*bytes));
    }
  }
  void Items(std::string_view key, std::vector<store::Item>& out) {
    out.clear();
    const Json* list = FindArray(key, "[]store.Item");
    if (list == nullptr) return;
    out.reserve(list->size());
    for (const Json& j : *list) {
      store::Item item;
      // The assignment is intended: it stores the outcome in `err` and stops at the first item
      // that fails.
      if ((err = store::FromJson(j, item))) return;
      out.push_back(std::move(item));
    }
  }
};

}  // namespace

// The members of the requests, in order; they are named exactly like the fields.

template <typename V, RecordOf<JobStartRequest> R>
void Describe(V& v, R& r) {
  // These names are the wire format, and their order is the order of the JSON members. Env passes
  // through `StrMap` as text while Files passes through `BytesMap` as base64; swapping the two
  // would change what the other side decodes.
  v.Str("SessionToken", r.SessionToken);
  v.Str("ProjectRoot", r.ProjectRoot);
  v.Str("WorkingDir", r.WorkingDir);
  v.Str("RequestID", r.RequestID);
  v.Str("Fingerprint", r.Fingerprint);
  v.StrList("Command", r.Command);
  v.StrMap("Env", r.Env);
  v.BytesMap("Files", r.Files);
  v.Items("Items", r.Items);
  v.StrList("ParentEnv", r.ParentEnv);
}

template <typename V, RecordOf<JobQuery> R>
void Describe(V& v, R& r) {
  v.Str("SessionToken", r.SessionToken);
  v.Str("ProjectRoot", r.ProjectRoot);
  v.Str("JobID", r.JobID);
  v.Str("Fingerprint", r.Fingerprint);
  v.Int("StdoutOffset", r.StdoutOffset);
  v.Int("StderrOffset", r.StderrOffset);
}

namespace {

template <typename T>
OrderedJson writeJobRecord(const T& rec) {
  return base::WriteRecord<jobRecordWriter>(rec);
}

template <typename T>
Error readJobRecord(const Json& j, T& out, std::string_view name) {
  // The name only serves error texts: for "JobQuery" the target reads "Go value of type
  // runtime.JobQuery".
  return base::ReadRecord<jobRecordReader>(j, out, "Go value of type runtime." + std::string(name));
}

const char* const kRequestIDRefusal =
    "request_id must be a new random 32-character hexadecimal ID; reuse it only to recover the "
    "same command";

}  // namespace

OrderedJson ToJson(const JobStartRequest& v) { return writeJobRecord(v); }
OrderedJson ToJson(const JobQuery& v) { return writeJobRecord(v); }
OrderedJson ToJson(const JobStatus& v) { return writeJobRecord(v); }
Error FromJson(const Json& j, JobStartRequest& out) {
  return readJobRecord(j, out, "JobStartRequest");
}
Error FromJson(const Json& j, JobQuery& out) { return readJobRecord(j, out, "JobQuery"); }
Error FromJson(const Json& j, JobStatus& out) { return readJobRecord(j, out, "JobStatus"); }

base::Result<std::string> JobID(std::string_view projectRoot, std::string_view requestID) {
  auto raw = base::HexDecode(requestID);
  // 32 hex digits decode to 16 bytes. Thirty digits give 15 and are refused with the same text as
  // characters that are not hex.
  if (!raw || raw->size() != 16) return base::Fail(Error::New(kRequestIDRefusal));
  std::string input(projectRoot);
  // The zero byte marks where the root ends. It is part of the hashed input, so client and daemon
  // must both include it or their handles differ.
  input.push_back('\0');
  // Lower-casing gives "AB..." and "ab..." the same handle. The root is hashed exactly as passed:
  // "/w" and "/w/" name different jobs.
  input += base::ToLower(requestID);
  return base::Sha256Hex(input);
}

base::Result<JobStatus> CallStartJob(Client& client, const base::Context& ctx,
                                     const JobStartRequest& request) {
  return callRecord<JobStatus>(client, ctx, "VELK.StartJob", request);
}

base::Result<JobStatus> CallGetJob(Client& client, const base::Context& ctx,
                                   const JobQuery& query) {
  return callRecord<JobStatus>(client, ctx, "VELK.GetJob", query);
}

base::Result<JobStatus> CallCancelJob(Client& client, const base::Context& ctx,
                                      const JobQuery& query) {
  return callRecord<JobStatus>(client, ctx, "VELK.CancelJob", query);
}

}  // namespace velk::daemonclient
