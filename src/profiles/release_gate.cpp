// The release-gate file and the contract status of one agent.
#include <nlohmann/json.hpp>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "profiles/internal.hpp"
#include "profiles/record_visitors.hpp"

namespace velk::profiles {
namespace {

using base::Error;
using base::Fail;
using base::Json;
using base::OrderedJson;
using base::Result;

// Decodes and validates the release-gate manifest, then checks one agent's claims against the
// files of a checkout. `decodeReleaseGates` parses the text, fills the manifest through the
// `Describe` lists and runs `Validate`. `ContractStatusForProfile` runs the verify functions,
// which find their files through the locator, and this helper turns each returned error into a
// row. Throughout, an empty `Error` means success, so a true one means the check failed.
ContractCheck contractRow(const Error& err, std::string_view okDetail) {
  if (err) return ContractCheck{false, err.message()};
  return ContractCheck{true, std::string(okDetail)};
}

}  // namespace

template <typename V, base::RecordOf<BenchmarkSuite> R>
void Describe(V& v, R& r) {
  v.Str("package", r.Package);
  v.StrList("functions", r.Functions);
}

template <typename V, base::RecordOf<ReleaseGate> R>
void Describe(V& v, R& r) {
  // The list is optional, so an absent one stays distinct from an empty one when read and written.
  v.StrList("eval_tests", r.EvalTests);
  v.RecordList("benchmarks", r.Benchmarks, "[]profiles.BenchmarkSuite");
}

// `RecordMap` comes from the visitors in record_visitors.hpp, so this record has to be read and
// written with those and not with the default ones.
template <typename V, base::RecordOf<ReleaseGateManifest> R>
void Describe(V& v, R& r) {
  v.StrList("required_doc_sections", r.RequiredDocSections);
  v.RecordMap("profiles", r.Profiles, "map[string]profiles.ReleaseGate");
}

template <typename V, base::RecordOf<ContractCheck> R>
void Describe(V& v, R& r) {
  v.Bool("ok", r.OK);
  v.Str("detail", r.Detail);
}

template <typename V, base::RecordOf<ContractStatus> R>
void Describe(V& v, R& r) {
  v.Record("release_gate", r.ReleaseGate);
  v.Record("docs", r.Docs);
  v.Record("regression_fixture", r.RegressionFixture);
  v.Record("benchmarks", r.Benchmarks);
  v.Record("evals", r.Evals);
  v.Bool("ready", r.Ready);
}

OrderedJson ToJson(const BenchmarkSuite& v) { return base::WriteRecord<recordWriter>(v); }
OrderedJson ToJson(const ReleaseGate& v) { return base::WriteRecord<recordWriter>(v); }
OrderedJson ToJson(const ReleaseGateManifest& v) { return base::WriteRecord<recordWriter>(v); }
OrderedJson ToJson(const ContractCheck& v) { return base::WriteRecord<recordWriter>(v); }
OrderedJson ToJson(const ContractStatus& v) { return base::WriteRecord<recordWriter>(v); }

// The list and map members of the manifest read their records through these.
Error FromJson(const Json& j, BenchmarkSuite& out) {
  // The type name is handed to the reader for use in its messages, so changing it changes error
  // texts.
  return base::ReadRecord<recordReader>(j, out, "profiles.BenchmarkSuite");
}
Error FromJson(const Json& j, ReleaseGate& out) {
  return base::ReadRecord<recordReader>(j, out, "profiles.ReleaseGate");
}
Error FromJson(const Json& j, ReleaseGateManifest& out) {
  return base::ReadRecord<recordReader>(j, out, "profiles.ReleaseGateManifest");
}

// The map iterates in byte order of the ids, so the same manifest always reports the same first
// failure: with faults in both "a" and "b", "a" is named.
Error ReleaseGateManifest::Validate() const {
  if (RequiredDocSections.empty()) return Error::New("required_doc_sections is required");
  if (Profiles.empty()) return Error::New("profiles is required");
  for (const auto& [id, gate] : Profiles) {
    if (base::TrimSpace(id).empty()) return Error::New("profile id is required");
    // The optional is tested before it is dereferenced; an absent, a null and an empty list all
    // fail alike here.
    if (!gate.EvalTests || gate.EvalTests->empty()) {
      return base::NewError("profile {} requires eval_tests", id);
    }
    if (!gate.Benchmarks || gate.Benchmarks->empty()) {
      return base::NewError("profile {} requires benchmarks", id);
    }
    // The package is checked before the functions because the functions message quotes it.
    for (const BenchmarkSuite& suite : *gate.Benchmarks) {
      if (base::TrimSpace(suite.Package).empty()) {
        return base::NewError("profile {} benchmark package is required", id);
      }
      if (suite.Functions.empty()) {
        return base::NewError("profile {} benchmark functions are required for {}", id,
                              suite.Package);
      }
    }
  }
  return {};
}

Result<ReleaseGateManifest> decodeReleaseGates(std::string_view path, std::string_view data) {
  ReleaseGateManifest manifest;
  auto parsed = base::Parse(data);
  Error err = parsed ? FromJson(*parsed, manifest) : parsed.error();
  // Parse and decoding errors get the path in front, while validation errors below are returned as
  // they are.
  if (err) return Fail(base::Errorf(err, "decode {}: {}", path, err));
  if (Error invalid = manifest.Validate()) return Fail(invalid);
  return manifest;
}

// Each section is searched for as exact, case-sensitive text anywhere in the page, so "## Setup"
// is also found inside "## Setup notes". With no sections, a readable page is enough to pass.
Error verifyDocsSections(const std::vector<std::string>& sections, const Profile& profile,
                         const base::Environment& env) {
  auto path = ResolveRepoPath(profile.DocsPath, env);
  if (!path) return path.error();
  auto text = env.files.ReadFile(*path);
  if (!text) return text.error();
  for (const std::string& section : sections) {
    if (text->find(section) == std::string::npos) {
      return base::NewError("docs for {} missing required section {}", profile.ID,
                            base::Quote(section));
    }
  }
  return {};
}

Error verifyEvalTests(const ReleaseGate& gate, const base::Environment& env) {
  // `Validate` refuses a manifest with an absent list, but this function takes any gate, and an
  // absent list then has nothing to verify and passes.
  if (!gate.EvalTests) return {};
  for (const std::string& name : *gate.EvalTests) {
    // The finder's own error is replaced, so the result reads "eval test <name> missing" whether
    // the test or the whole checkout was not found.
    if (findEvalTest(name, env)) return base::NewError("eval test {} missing", name);
  }
  return {};
}

Error verifyBenchmarkSuites(const ReleaseGate& gate, const base::Environment& env) {
  if (!gate.Benchmarks) return {};
  for (const BenchmarkSuite& suite : *gate.Benchmarks) {
    for (const std::string& function : suite.Functions) {
      if (findBenchmarkFunction(suite.Package, function, env)) {
        // The package is shown as the manifest writes it, with any leading "./" that the finder
        // strips.
        return base::NewError("benchmark {} missing in {}", function, suite.Package);
      }
    }
  }
  return {};
}

// All checks run even after one has failed, so the caller sees every problem at once. Failures
// become rows with the error's message as detail.
ContractStatus ContractStatusForProfile(const ReleaseGate& gate,
                                        const std::vector<std::string>& sections,
                                        const Profile& profile, const base::Environment& env) {
  ContractStatus out;
  // This row is ok without a test, because the caller passes the gate in.
  out.ReleaseGate = ContractCheck{true, "release gate declared"};
  out.Docs = contractRow(verifyDocsSections(sections, profile, env), "docs sections verified");
  // Only success or failure is used; the decoded fixture itself is dropped.
  auto fixture = LoadRegressionFixture(profile, env);
  out.RegressionFixture =
      contractRow(fixture ? Error() : fixture.error(), "regression fixture verified");
  out.Benchmarks = contractRow(verifyBenchmarkSuites(gate, env), "benchmark smoke verified");
  out.Evals = contractRow(verifyEvalTests(gate, env), "eval coverage verified");
  // A single failed row is enough to make the agent not ready.
  out.Ready = out.ReleaseGate.OK && out.Docs.OK && out.RegressionFixture.OK && out.Benchmarks.OK &&
              out.Evals.OK;
  return out;
}

}  // namespace velk::profiles
