// JSON forms of the job records.
//
// Each record's members are described once, in order, by a `Describe` template that both the
// writer and the reader walk, so the two never disagree on a name, an order or an omission.
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/record.hpp"
#include "broker/jobs.hpp"
#include "daemonclient/record_codec.hpp"

namespace velk::broker {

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
    for (const auto& [k, v] : m) o[k] = base::Base64Field(v.view());
    obj[key] = std::move(o);
  }
  void Items(const char* key, const std::vector<store::Item>& items) {
    OrderedJson a = OrderedJson::array();
    for (const auto& item : items) a.push_back(store::ToJson(item));
    obj[key] = std::move(a);
  }
};

class jobRecordReader : public base::RecordReader {
 public:
  jobRecordReader(const Json& j, std::string_view type) : RecordReader(j, type) {}

  void BytesMap(std::string_view key, std::map<std::string, base::SecretString>& out) {
    out.clear();
    const Json* m = FindObject(key, "map[string][]uint8");
    if (m == nullptr) return;
    for (const auto& [name, v] : m->items()) {
      if (v.is_null()) {
        out.emplace(name, base::SecretString());
        continue;
      }
      if (!v.is_string()) {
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
      if ((err = store::FromJson(j, item))) return;
      out.push_back(std::move(item));
    }
  }
};

}  // namespace

// The members of each record, in order. Times read leniently: an empty string reads as absent.

template <typename V, RecordOf<JobStartRequest> R>
void Describe(V& v, R& r) {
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

template <typename V, RecordOf<JobStatus> R>
void Describe(V& v, R& r) {
  v.Str("job_id", r.JobID);
  v.Str("state", r.State);
  v.TimeText("started_at", r.StartedAt);
  v.TimeText("finished_at", r.FinishedAt);
  v.Int("exit_code", r.ExitCode);
  v.Str("error", r.Error, Empty::omit);
  v.Str("stdout", r.Stdout);
  v.Str("stderr", r.Stderr);
  v.Int("stdout_offset", r.StdoutOffset);
  v.Int("stderr_offset", r.StderrOffset);
  v.Int("stdout_bytes_omitted", r.StdoutBytesOmitted);
  v.Int("stderr_bytes_omitted", r.StderrBytesOmitted);
  v.Bool("redacted", r.Redacted);
}

template <typename V, RecordOf<jobRecord> R>
void Describe(V& v, R& r) {
  Describe(v, r.Status);
  v.Str("project_root", r.ProjectRoot);
  v.Str("fingerprint", r.Fingerprint);
}

namespace {

template <typename T>
OrderedJson writeJobRecord(const T& rec) {
  return base::WriteRecord<jobRecordWriter>(rec);
}

template <typename T>
Error readJobRecord(const Json& j, T& out, std::string_view name) {
  return base::ReadRecord<jobRecordReader>(j, out, "Go value of type runtime." + std::string(name));
}

}  // namespace

OrderedJson ToJson(const JobStartRequest& v) { return writeJobRecord(v); }
OrderedJson ToJson(const JobQuery& v) { return writeJobRecord(v); }
OrderedJson ToJson(const JobStatus& v) { return writeJobRecord(v); }
OrderedJson ToJson(const jobRecord& v) { return writeJobRecord(v); }
Error FromJson(const Json& j, JobStartRequest& out) {
  return readJobRecord(j, out, "JobStartRequest");
}
Error FromJson(const Json& j, JobQuery& out) { return readJobRecord(j, out, "JobQuery"); }
Error FromJson(const Json& j, JobStatus& out) { return readJobRecord(j, out, "JobStatus"); }
Error FromJson(const Json& j, jobRecord& out) { return readJobRecord(j, out, "jobRecord"); }

base::Result<JobStatus> CallStartJob(daemonclient::Client& client, const base::Context& ctx,
                                     const JobStartRequest& request) {
  return daemonclient::callRecord<JobStatus>(client, ctx, "VELK.StartJob", request);
}

base::Result<JobStatus> CallGetJob(daemonclient::Client& client, const base::Context& ctx,
                                   const JobQuery& query) {
  return daemonclient::callRecord<JobStatus>(client, ctx, "VELK.GetJob", query);
}

base::Result<JobStatus> CallCancelJob(daemonclient::Client& client, const base::Context& ctx,
                                      const JobQuery& query) {
  return daemonclient::callRecord<JobStatus>(client, ctx, "VELK.CancelJob", query);
}

}  // namespace velk::broker
