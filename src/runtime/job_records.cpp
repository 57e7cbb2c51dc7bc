// JSON forms of the job records.
//
// Each record's members are described once, in order, by a `Describe` template that both the
// writer and the reader walk, so the two never disagree on a name, an order or an omission.
#include <concepts>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/crypto.hpp"
#include "base/json_reader.hpp"
#include "runtime/jobs.hpp"
#include "runtime/record_codec.hpp"

namespace velk::runtime {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

// What the writer does with an empty member; the reader accepts every form.
enum class Empty { write, omit };

// Only the argument's type matters, not its contents. ReadRecord puts the name into the type text
// it gives the reader, so a new record needs an overload here besides its `Describe`.
constexpr std::string_view NameOf(const JobStartRequest&) { return "JobStartRequest"; }
constexpr std::string_view NameOf(const JobQuery&) { return "JobQuery"; }
constexpr std::string_view NameOf(const JobStatus&) { return "JobStatus"; }
constexpr std::string_view NameOf(const jobRecord&) { return "jobRecord"; }

// Has the same method names as recordReader, so that one `Describe` compiles against either.
// Members land in `obj` in the order of the calls, which fixes their order in the text.
class recordWriter {
 public:
  OrderedJson obj = OrderedJson::object();

  // With Empty::omit an empty string leaves no member at all; by default it is written as "".
  void Str(const char* key, const std::string& s, Empty e = Empty::write) {
    if (e == Empty::write || !s.empty()) obj[key] = s;
  }
  void Int(const char* key, std::int64_t n) { obj[key] = n; }
  void Bool(const char* key, bool b) { obj[key] = b; }
  void Time(const char* key, const base::Time& t) { obj[key] = base::FormatRFC3339Nano(t); }
  // Left out when absent.
  void Time(const char* key, const std::optional<base::Time>& t) {
    // Dereferencing selects the plain overload, so a present time has the same form whether or not
    // its field is optional.
    if (t) Time(key, *t);
  }
  void Int(const char* key, const std::optional<std::int64_t>& n) {
    if (n) Int(key, *n);
  }
  void StrList(const char* key, const std::vector<std::string>& list) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    OrderedJson a = OrderedJson::array();
    for (const auto& s : list) a.push_back(s);
    obj[key] = std::move(a);
  }
  // Null when absent.
  void StrList(const char* key, const std::optional<std::vector<std::string>>& list) {
    // An empty list and an absent one stay distinct in the text: [] for the first, null for the
    // second.
    if (list) return StrList(key, *list);
    obj[key] = nullptr;
  }
  // Keys in byte order, as std::map holds them; values as text or, for bytes, base64.
  void StrMap(const char* key, const std::map<std::string, base::SecretString>& m) {
    // The secret values go into the object as plain text, so the resulting JSON needs the same
    // care as the map itself.
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, v] : m) o[k] = v.str();
    obj[key] = std::move(o);
  }
  // Base64 because a JSON string must be valid Unicode text, while these values may be arbitrary
  // bytes.
  void BytesMap(const char* key, const std::map<std::string, base::SecretString>& m) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, v] : m) o[k] = base::Base64Field(v);
    obj[key] = std::move(o);
  }
  void Items(const char* key, const std::vector<store::Item>& items) {
    OrderedJson a = OrderedJson::array();
    for (const auto& item : items) a.push_back(store::ToJson(item));
    obj[key] = std::move(a);
  }
};

// Reads the members of one record on top of the shared member reads: times are RFC 3339 text,
// byte strings base64, items in the vault's form.
class recordReader : public base::MemberReader {
 public:
  // The using lines that follow are needed because an overload declared in this class hides the
  // base's overloads of the same name.
  recordReader(const Json& j, std::string_view type) : MemberReader(j, type) {}

  using MemberReader::Int;
  using MemberReader::Str;
  using MemberReader::StrList;
  // Takes the writer's third argument only so that the shared `Describe` compiles; a member that
  // was omitted and one written as "" go through the same read.
  void Str(std::string_view key, std::string& out, Empty) { Str(key, out); }
  void Time(std::string_view key, base::Time& out) { TimeText(key, out); }
  void Time(std::string_view key, std::optional<base::Time>& out) { TimeText(key, out); }
  void Int(std::string_view key, std::optional<std::int64_t>& out) {
    // Cleared first, so a missing member leaves the field absent and no earlier value survives.
    out.reset();
    if (Find(key) == nullptr) return;
    std::int64_t n = 0;
    Int(key, n);
    // `err` is shared by all reads of the record. The number goes through a local, so a failed
    // read leaves the field absent and not at 0.
    if (!err) out = n;
  }
  void StrList(std::string_view key, std::optional<std::vector<std::string>>& out) {
    out.reset();
    if (Find(key) == nullptr) return;
    std::vector<std::string> list;
    StrList(key, list);
    if (!err) out = std::move(list);
  }
  void BytesMap(std::string_view key, std::map<std::string, base::SecretString>& out) {
    out.clear();
    const Json* m = FindObject(key, "map[string][]uint8");
    if (m == nullptr) return;
    for (const auto& [name, v] : m->items()) {
      // A null value is kept as an entry with empty bytes; the name is not dropped.
      if (v.is_null()) {
        out.emplace(name, base::SecretString());
        continue;
      }
      if (!v.is_string()) {
        err = base::UnmarshalTypeError(base::KindName(v), "[]uint8", std::string(key));
        return;
      }
      // For example, "aGk=" becomes the two bytes "hi". A failure ends the loop with the earlier
      // entries still in `out`, so the map is only meaningful when `err` is clear.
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
      // Assigns and tests at once: the first item that fails ends the read and its error becomes
      // the record's.
      if ((err = store::FromJson(j, item))) return;
      out.push_back(std::move(item));
    }
  }
};

template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// R is the const record when writing and the mutable one when reading. RecordOf ignores that
// const, so one template serves both directions, and it keeps the `Describe` overloads apart,
// since each accepts a single record type.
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
  // These strings are the format. A C++ field can be renamed freely, but changing a string changes
  // both writer and reader here and no longer matches JSON written earlier.
  v.Str("job_id", r.JobID);
  v.Str("state", r.State);
  v.Time("started_at", r.StartedAt);
  v.Time("finished_at", r.FinishedAt);
  v.Int("exit_code", r.ExitCode);
  // The one member left out when empty, so a job without an error text has no "error" at all.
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
  // The status members are written into the same object, not nested: "job_id" and "project_root"
  // are siblings. A name added to either record must therefore not occur in the other.
  Describe(v, r.Status);
  v.Str("project_root", r.ProjectRoot);
  v.Str("fingerprint", r.Fingerprint);
}

template <typename T>
OrderedJson WriteRecord(const T& rec) {
  recordWriter w;
  Describe(w, rec);
  // The move is spelled out because a member of a local object is not moved implicitly on return;
  // without it the whole tree would be copied.
  return std::move(w.obj);
}

// `out` is reset first, so a null value reads as the empty record.
template <typename T>
Error ReadRecord(const Json& j, T& out) {
  recordReader r(j, "Go value of type runtime." + std::string(NameOf(out)));
  out = T{};
  // The constructor can already have set an error, and then no member is read.
  if (r.err) return r.err;
  // `Describe` has no early exit, so later members are still visited after one fails. On an error
  // `out` may be partly filled and should not be used.
  Describe(r, out);
  return r.err;
}

}  // namespace

// The templates above are local to this source, so these overloads are what other sources link
// against; a new record needs its own pair.
OrderedJson ToJson(const JobStartRequest& v) { return WriteRecord(v); }
OrderedJson ToJson(const JobQuery& v) { return WriteRecord(v); }
OrderedJson ToJson(const JobStatus& v) { return WriteRecord(v); }
OrderedJson ToJson(const jobRecord& v) { return WriteRecord(v); }
Error FromJson(const Json& j, JobStartRequest& out) { return ReadRecord(j, out); }
Error FromJson(const Json& j, JobQuery& out) { return ReadRecord(j, out); }
Error FromJson(const Json& j, JobStatus& out) { return ReadRecord(j, out); }
Error FromJson(const Json& j, jobRecord& out) { return ReadRecord(j, out); }

// The method name is plain text that the compiler cannot check, so it has to be kept in step with
// the name the server answers to. Starting takes the full request, while getting and cancelling
// share JobQuery; all three return a JobStatus.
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

}  // namespace velk::runtime
