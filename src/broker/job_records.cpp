// The JSON form of a job's receipt: the job's status members (see `daemonclient::JobStatus`),
// then the project root and the fingerprint.
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "broker/jobs.hpp"

namespace velk::broker {

template <typename V, base::RecordOf<jobRecord> R>
void Describe(V& v, R& r) {
  Describe(v, r.Status);
  v.Str("project_root", r.ProjectRoot);
  v.Str("fingerprint", r.Fingerprint);
}

base::OrderedJson ToJson(const jobRecord& v) { return base::WriteRecord(v); }
base::Error FromJson(const base::Json& j, jobRecord& out) {
  return base::ReadRecord(j, out, "Go value of type runtime.jobRecord");
}

}  // namespace velk::broker
