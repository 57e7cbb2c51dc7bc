// The release-gate file and the contract status of one agent.
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "profiles/internal.hpp"

namespace velk::profiles {
namespace {

using base::Error;
using base::Fail;
using base::Json;
using base::OrderedJson;
using base::Result;

Error decodeSuite(const Json& j, BenchmarkSuite& out) {
  base::MemberReader r(j, "profiles.BenchmarkSuite");
  r.Str("package", out.Package);
  r.StrList("functions", out.Functions);
  return r.err;
}

Error decodeGate(const Json& j, ReleaseGate& out) {
  base::MemberReader r(j, "profiles.ReleaseGate");
  if (r.Find("eval_tests") != nullptr) {
    std::vector<std::string> tests;
    r.StrList("eval_tests", tests);
    out.EvalTests = std::move(tests);
  }
  if (const Json* list = r.FindArray("benchmarks", "[]profiles.BenchmarkSuite")) {
    std::vector<BenchmarkSuite> suites;
    for (const Json& item : *list) {
      BenchmarkSuite suite;
      if (Error err = decodeSuite(item, suite)) return err;
      suites.push_back(std::move(suite));
    }
    out.Benchmarks = std::move(suites);
  }
  return r.err;
}

ContractCheck contractRow(const Error& err, std::string_view okDetail) {
  if (err) return ContractCheck{false, err.message()};
  return ContractCheck{true, std::string(okDetail)};
}

}  // namespace

OrderedJson ToJson(const BenchmarkSuite& v) {
  OrderedJson j = OrderedJson::object();
  j["package"] = v.Package;
  j["functions"] = v.Functions;
  return j;
}

OrderedJson ToJson(const ReleaseGate& v) {
  OrderedJson j = OrderedJson::object();
  j["eval_tests"] = v.EvalTests ? OrderedJson(*v.EvalTests) : OrderedJson();
  if (v.Benchmarks) {
    OrderedJson suites = OrderedJson::array();
    for (const BenchmarkSuite& s : *v.Benchmarks) suites.push_back(ToJson(s));
    j["benchmarks"] = std::move(suites);
  } else {
    j["benchmarks"] = nullptr;
  }
  return j;
}

OrderedJson ToJson(const ReleaseGateManifest& v) {
  OrderedJson j = OrderedJson::object();
  j["required_doc_sections"] = v.RequiredDocSections;
  OrderedJson gates = OrderedJson::object();
  for (const auto& [id, gate] : v.Profiles) gates[id] = ToJson(gate);
  j["profiles"] = std::move(gates);
  return j;
}

Error FromJson(const Json& j, ReleaseGateManifest& out) {
  base::MemberReader r(j, "profiles.ReleaseGateManifest");
  r.StrList("required_doc_sections", out.RequiredDocSections);
  if (const Json* gates = r.FindObject("profiles", "map[string]profiles.ReleaseGate")) {
    for (const auto& [id, item] : gates->items()) {
      ReleaseGate gate;
      if (Error err = decodeGate(item, gate)) return err;
      out.Profiles[id] = std::move(gate);
    }
  }
  return r.err;
}

Error ReleaseGateManifest::Validate() const {
  if (RequiredDocSections.empty()) return Error::New("required_doc_sections is required");
  if (Profiles.empty()) return Error::New("profiles is required");
  for (const auto& [id, gate] : Profiles) {
    if (base::TrimSpace(id).empty()) return Error::New("profile id is required");
    if (!gate.EvalTests || gate.EvalTests->empty()) {
      return base::NewError("profile {} requires eval_tests", id);
    }
    if (!gate.Benchmarks || gate.Benchmarks->empty()) {
      return base::NewError("profile {} requires benchmarks", id);
    }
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
  if (err) return Fail(base::Errorf(err, "decode {}: {}", path, err));
  if (Error invalid = manifest.Validate()) return Fail(invalid);
  return manifest;
}

Error verifyDocsSections(const std::vector<std::string>& sections, const Profile& profile) {
  auto path = ResolveRepoPath(profile.DocsPath);
  if (!path) return path.error();
  auto text = base::ReadFile(*path);
  if (!text) return text.error();
  for (const std::string& section : sections) {
    if (text->find(section) == std::string::npos) {
      return base::NewError("docs for {} missing required section {}", profile.ID,
                            base::Quote(section));
    }
  }
  return {};
}

Error verifyEvalTests(const ReleaseGate& gate) {
  if (!gate.EvalTests) return {};
  for (const std::string& name : *gate.EvalTests) {
    if (findEvalTest(name)) return base::NewError("eval test {} missing", name);
  }
  return {};
}

Error verifyBenchmarkSuites(const ReleaseGate& gate) {
  if (!gate.Benchmarks) return {};
  for (const BenchmarkSuite& suite : *gate.Benchmarks) {
    for (const std::string& function : suite.Functions) {
      if (findBenchmarkFunction(suite.Package, function)) {
        return base::NewError("benchmark {} missing in {}", function, suite.Package);
      }
    }
  }
  return {};
}

ContractStatus ContractStatusForProfile(const ReleaseGate& gate,
                                        const std::vector<std::string>& sections,
                                        const Profile& profile) {
  ContractStatus out;
  out.ReleaseGate = ContractCheck{true, "release gate declared"};
  out.Docs = contractRow(verifyDocsSections(sections, profile), "docs sections verified");
  auto fixture = LoadRegressionFixture(profile);
  out.RegressionFixture =
      contractRow(fixture ? Error() : fixture.error(), "regression fixture verified");
  out.Benchmarks = contractRow(verifyBenchmarkSuites(gate), "benchmark smoke verified");
  out.Evals = contractRow(verifyEvalTests(gate), "eval coverage verified");
  out.Ready = out.ReleaseGate.OK && out.Docs.OK && out.RegressionFixture.OK && out.Benchmarks.OK &&
              out.Evals.OK;
  return out;
}

OrderedJson ToJson(const ContractCheck& v) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = v.OK;
  j["detail"] = v.Detail;
  return j;
}

OrderedJson ToJson(const ContractStatus& v) {
  OrderedJson j = OrderedJson::object();
  j["release_gate"] = ToJson(v.ReleaseGate);
  j["docs"] = ToJson(v.Docs);
  j["regression_fixture"] = ToJson(v.RegressionFixture);
  j["benchmarks"] = ToJson(v.Benchmarks);
  j["evals"] = ToJson(v.Evals);
  j["ready"] = v.Ready;
  return j;
}

}  // namespace velk::profiles
