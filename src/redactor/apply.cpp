// One-shot redaction of a buffer.
//
// The rule: managed values longest first, each value's forms in table order; each form replaces
// the occurrences of its needle in the input, leftmost first, skipping one that overlaps text an
// earlier replacement took (by a form before it or by itself). Replacements never look into a
// marker that an earlier one wrote: a marker is never taken apart, and a value is only reported
// when it occurred in the input.
//
// The work: one scan of the input finds every occurrence of every needle; the rule chooses among
// them on the occurrence list alone and the output is assembled once.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/environment.hpp"
#include "base/proc.hpp"
#include "redactor/choose.hpp"
#include "redactor/matcher.hpp"
#include "redactor/redactor.hpp"
#include "redactor/wrapped.hpp"

namespace velk::redactor {

namespace {

// Inputs this large against this many forms are searched by several threads at once.
constexpr size_t kParallelMinInput = size_t{1} << 20;
constexpr size_t kParallelMinForms = 512;

struct Form {
  uint32_t item;     // index into the sorted managed items
  uint32_t pattern;  // index into the distinct needles
  std::string_view marker;
};

// Needles kept as map keys are secret text too: hashed by their bytes, wiped with the map.
struct secretHash {
  size_t operator()(const base::SecretString& s) const {
    return std::hash<std::string_view>{}(s.view());
  }
};

struct Found {
  uint32_t pattern;
  size_t start;
  friend bool operator<(const Found& a, const Found& b) {
    return a.pattern != b.pattern ? a.pattern < b.pattern : a.start < b.start;
  }
  friend bool operator==(const Found&, const Found&) = default;
};

// Every occurrence of every needle in `input`, grouped by needle, ascending, without repeats.
std::vector<Found> findAll(const detail::NeedleSet& set, std::string_view input, size_t formCount,
                           int procs) {
  std::vector<Found> occ;
  if (input.size() >= kParallelMinInput && formCount >= kParallelMinForms && procs > 1) {
    const size_t workers = std::min<size_t>(static_cast<size_t>(procs), formCount);
    const size_t chunk = (input.size() + workers - 1) / workers;
    std::vector<std::vector<Found>> found(workers);
    {
      std::vector<std::jthread> threads;
      for (size_t w = 0; w < workers; ++w) {
        const size_t begin = w * chunk;
        if (begin >= input.size()) break;
        threads.emplace_back([&, w, begin] {
          // An occurrence belongs to the chunk it starts in; the scanned text reaches past the
          // chunk by the longest needle so that such an occurrence is seen whole.
          const size_t own = std::min(chunk, input.size() - begin);
          const size_t len = std::min(input.size() - begin, own + set.maxLen() - 1);
          auto scratch = set.NewScratch();
          set.Scan(input.substr(begin, len), *scratch, [&](size_t start, uint32_t p) {
            if (start < own) found[w].push_back({p, begin + start});
          });
        });
      }
    }
    for (auto& f : found) occ.insert(occ.end(), f.begin(), f.end());
  } else {
    auto scratch = set.NewScratch();
    set.Scan(input, *scratch, [&](size_t start, uint32_t p) { occ.push_back({p, start}); });
  }
  std::sort(occ.begin(), occ.end());
  occ.erase(std::unique(occ.begin(), occ.end()), occ.end());
  return occ;
}

// Reserves room for `n` bytes in `out`. A large buffer is asked to be backed by huge pages:
// filling it then faults once per 2 MiB instead of once per 4 KiB, and those faults are most of
// what writing a fresh buffer costs. Without the advice it works the same, slower.
void reserveOutput(std::string& out, size_t n) {
  out.reserve(n);
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (n < 4 * kHugePage) return;
  const auto at = reinterpret_cast<uintptr_t>(out.data());
  const uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (at + n) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

ApplyResult Apply(std::string_view input, const std::vector<Secret>& items,
                  const base::Environment& env) {
  ApplyResult result;
  // Every value's forms first, so the needle list is sized once: a growing vector would move
  // short needles (kept inside the string itself) and leave copies in the storage it frees.
  // Only what fits in the input can occur in it: a value whose forms are all longer (a large
  // file kept whole) is not encoded at all, and a form longer than the input is left out.
  detail::ReplacementOrder order = detail::replacementOrder(items, input.size());
  const std::vector<const Secret*>& managed = order.items;
  const size_t formCount = order.total;
  std::vector<Form> forms;
  forms.reserve(formCount);
  std::vector<std::string> needles;
  needles.reserve(formCount);
  std::unordered_map<base::SecretString, uint32_t, secretHash> patternOf;
  // The base64 and hex needles, searched for across line breaks too, with the first encoding
  // form that has each.
  std::vector<std::string> wrapNeedles;
  struct wipeOnExit {
    std::vector<std::string>& v;
    ~wipeOnExit() {
      for (std::string& n : v) base::SecureWipe(n.data(), n.capacity());
    }
  } wipeWrapNeedles{wrapNeedles};
  std::vector<uint32_t> wrapFormOf;
  std::unordered_map<std::string_view, uint32_t> wrapPatternOf;
  wrapNeedles.reserve(formCount);
  for (uint32_t i = 0; i < managed.size(); ++i) {
    for (formDef& f : order.forms[i]) {
      if (f.needle.size() > input.size()) continue;
      auto [it, fresh] = patternOf.try_emplace(f.needle, static_cast<uint32_t>(needles.size()));
      if (fresh) needles.emplace_back(f.needle.view());
      if (IsEncodingForm(f) && !wrapPatternOf.contains(f.needle.view())) {
        wrapNeedles.emplace_back(f.needle.view());
        wrapPatternOf.emplace(wrapNeedles.back(), static_cast<uint32_t>(wrapNeedles.size() - 1));
        wrapFormOf.push_back(static_cast<uint32_t>(forms.size()));
      }
      forms.push_back({i, it->second, f.marker});
    }
  }
  if (forms.empty() || input.empty()) {
    reserveOutput(result.Output, input.size());
    result.Output.assign(input);
    return result;
  }

  const size_t needleCount = needles.size();
  detail::NeedleSet set(std::move(needles),
                        detail::NeedleSet::ForOneText(needleCount, input.size()));
  const std::vector<Found> occ = findAll(set, input, forms.size(), env.processes.ProcessorCount());

  std::vector<char> matched(managed.size(), 0);
  // Each needle's occurrences belong to the first form with that needle: a later form with the
  // same needle finds them all overlapping what the first one took.
  std::vector<uint32_t> formOf(needleCount, UINT32_MAX);
  for (uint32_t f = 0; f < forms.size(); ++f) {
    formOf[forms[f].pattern] = std::min(formOf[forms[f].pattern], f);
  }
  std::vector<detail::Occurrence> cands;
  cands.reserve(occ.size());
  for (const Found& o : occ) {
    cands.push_back({o.start, o.start + set.needle(o.pattern).size(), formOf[o.pattern]});
  }
  if (!wrapNeedles.empty() && (std::memchr(input.data(), '\n', input.size()) != nullptr ||
                               std::memchr(input.data(), '\r', input.size()) != nullptr)) {
    const size_t wrapCount = wrapNeedles.size();
    detail::NeedleSet wrapSet(std::move(wrapNeedles),
                              detail::NeedleSet::ForOneText(wrapCount, input.size()));
    auto scratch = wrapSet.NewScratch();
    detail::WrappedScanner wrap;
    wrap.Scan(input, wrapSet, *scratch, [&](size_t start, size_t end, uint32_t p) {
      cands.push_back({start, end, wrapFormOf[p]});
    });
  }
  std::vector<char> taken;
  detail::chooseOccurrences(cands, taken);
  std::vector<detail::Occurrence> kept;
  for (size_t k = 0; k < cands.size(); ++k) {
    if (taken[k]) kept.push_back(cands[k]);
  }
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.start < b.start; });
  std::string out;
  reserveOutput(out, input.size());
  size_t from = 0;
  for (const detail::Occurrence& o : kept) {
    out.append(input.substr(from, o.start - from));
    out.append(forms[o.form].marker);
    matched[forms[o.form].item] = 1;
    from = o.end;
  }
  out.append(input.substr(from));
  result.Output = std::move(out);

  std::set<std::string> names;
  for (size_t i = 0; i < managed.size(); ++i) {
    if (matched[i]) names.emplace(managed[i]->Name);
  }
  result.Redacted = !names.empty();
  result.MatchedItems.assign(names.begin(), names.end());
  return result;
}

}  // namespace velk::redactor
