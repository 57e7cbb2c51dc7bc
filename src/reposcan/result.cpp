/*
 * Keeps the bookkeeping of a scan and turns it into JSON. A scan compiles its items into a match
 * plan, or just counts them when there is nothing to search, then records hits, issues and skips
 * on one shared Result. The closing step derives totals from the lists gathered so far, so it has
 * to come after the last issue or skip is added.
 */
#include "base/json.hpp"
#include "reposcan/internal.hpp"

namespace velk::reposcan {

// Counts in nanoseconds and divides, so fractions survive: 1,500,000 ns gives 1.5.
double elapsedMS(clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start);
  return static_cast<double>(ns.count()) / 1e6;
}

// Zero and negative limits select the default. Applying it twice changes nothing, so callers may
// pass on a limit already resolved.
int64_t effectiveMaxBytes(int64_t maxBytes) { return maxBytes <= 0 ? kDefaultMaxBytes : maxBytes; }

// Clears Complete for good, so a scan must set Complete to true before its first issue or skip,
// not after.
void addIssue(Result& r, Issue issue) {
  r.Complete = false;
  r.Issues.push_back(std::move(issue));
}

void addSkip(Result& r, std::string path, int64_t size) {
  r.Complete = false;
  r.Skipped.push_back({std::move(path), size, "over_max_bytes"});
}

namespace {

compiledItems compileCounted(Result& r, const std::vector<redactor::Secret>& items) {
  compiledItems compiled = compileItems(items);
  r.Stats.Items = static_cast<int64_t>(compiled.items.size());
  // Added to the count, while Items and Patterns are overwritten.
  r.Stats.ConfigurationItems += compiled.configurationItems;
  r.Stats.Patterns = compiled.patterns;
  return compiled;
}

}  // namespace

matchPlan compile(Result& r, const std::vector<redactor::Secret>& items, const IndexFunc& index) {
  const clock::time_point start = clock::now();
  matchPlan plan(compileCounted(r, items).items, index);
  r.Stats.CompileMS = elapsedMS(start);
  return plan;
}

// Fills the same counters as compile without building a plan. A confidential item whose value
// yields no needles is counted nowhere: three items, one not confidential and one without needles,
// give Items 1 and ConfigurationItems 1.
void countItems(Result& r, const std::vector<redactor::Secret>& items) {
  const clock::time_point start = clock::now();
  int64_t compiled = 0, patterns = 0;
  for (const redactor::Secret& item : items) {
    if (!item.Confidential) {
      ++r.Stats.ConfigurationItems;
      continue;
    }
    const size_t needles = redactor::NeedleCount(item.Value);
    if (needles == 0) continue;
    ++compiled;
    patterns += static_cast<int64_t>(needles);
  }
  r.Stats.Items = compiled;
  r.Stats.Patterns = patterns;
  r.Stats.CompileMS = elapsedMS(start);
}

void recordHits(Result& r, const std::string& path, int64_t size, const matchPlan& plan,
                const std::vector<uint32_t>& hits) {
  r.Stats.SourcesScanned += 1;
  r.Stats.BytesScanned += size;
  // Hits are indexes into this plan's items, so they must come from the same plan. The match
  // carries the item's name, never its value.
  for (uint32_t i : hits) r.Matches.push_back({path, plan.items()[i].name});
}

void match(Result& r, const std::string& path, std::string_view bytes, const matchPlan& plan,
           matcherScratch* scratch) {
  std::vector<uint32_t> hits;
  measure(r.Stats.MatchMS, [&] { plan.Hits(bytes, scratch, hits); });
  recordHits(r, path, static_cast<int64_t>(bytes.size()), plan, hits);
}

void finish(Result& r, clock::time_point start) {
  r.Stats.TotalMS = elapsedMS(start);
  r.Stats.Skipped = static_cast<int64_t>(r.Skipped.size());
  r.Stats.Issues = static_cast<int64_t>(r.Issues.size());
  r.Stats.Deleted = static_cast<int64_t>(r.Deleted.size());
}

nlohmann::ordered_json ToJson(const Stats& s) {
  base::OrderedJson j;
  j["sources_enumerated"] = s.SourcesEnumerated;
  j["sources_scanned"] = s.SourcesScanned;
  j["bytes_scanned"] = s.BytesScanned;
  j["items"] = s.Items;
  j["configuration_items"] = s.ConfigurationItems;
  j["patterns"] = s.Patterns;
  j["skipped"] = s.Skipped;
  j["issues"] = s.Issues;
  j["deleted"] = s.Deleted;
  j["enumeration_ms"] = s.EnumerationMS;
  j["compile_ms"] = s.CompileMS;
  j["read_ms"] = s.ReadMS;
  j["match_ms"] = s.MatchMS;
  j["total_ms"] = s.TotalMS;
  // These two keys are left out when zero; the others are always written, in this order.
  if (s.VaultMS != 0) j["vault_ms"] = s.VaultMS;
  if (s.CommandMS != 0) j["command_ms"] = s.CommandMS;
  return j;
}

namespace {

template <typename T, typename F>
base::OrderedJson listJson(const std::vector<T>& list, F&& one) {
  // An empty list becomes JSON null, not [], so readers of the output must accept both null and an
  // array.
  if (list.empty()) return nullptr;
  base::OrderedJson arr = base::OrderedJson::array();
  for (const T& v : list) arr.push_back(one(v));
  return arr;
}

}  // namespace

nlohmann::ordered_json MatchesJson(const std::vector<Match>& matches) {
  return listJson(matches, [](const Match& m) {
    base::OrderedJson j;
    j["path"] = m.Path;
    j["item_name"] = m.ItemName;
    return j;
  });
}

nlohmann::ordered_json IssuesJson(const std::vector<Issue>& issues) {
  return listJson(issues, [](const Issue& i) {
    base::OrderedJson j;
    j["path"] = i.Path;
    j["reason"] = i.Reason;
    j["detail"] = i.Detail;
    return j;
  });
}

nlohmann::ordered_json SkippedJson(const std::vector<Skipped>& skipped) {
  return listJson(skipped, [](const Skipped& k) {
    base::OrderedJson j;
    j["path"] = k.Path;
    j["size"] = k.Size;
    j["reason"] = k.Reason;
    return j;
  });
}

}  // namespace velk::reposcan
