#include "redactor/matcher.hpp"

#include <hs.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/crypto.hpp"
#include "base/secret.hpp"

namespace velk::redactor::detail {
namespace {

// hs_scan takes a 32-bit length: longer texts are scanned in blocks that overlap by the
// longest needle, each reporting only the occurrences that start inside it.
constexpr size_t kMaxBlock = size_t{1} << 30;

struct ScanContext {
  const std::vector<std::string>* needles;
  size_t base;   // offset of the block in the text
  size_t limit;  // report only starts before this offset (relative to the text)
  void (*fn)(void*, size_t, uint32_t);
  void* ctx;
};

int onEvent(unsigned int id, unsigned long long /*from*/, unsigned long long to,
            unsigned int /*flags*/, void* ctx) {
  auto* sc = static_cast<ScanContext*>(ctx);
  size_t start = sc->base + static_cast<size_t>(to) - (*sc->needles)[id].size();
  if (start < sc->limit) sc->fn(sc->ctx, start, id);
  return 0;
}

}  // namespace

hs_database* CompileLiterals(const std::vector<std::string>& needles, unsigned flags) {
  if (needles.empty()) return nullptr;
  std::vector<const char*> exprs;
  std::vector<size_t> lens;
  std::vector<unsigned> ids;
  for (size_t i = 0; i < needles.size(); ++i) {
    exprs.push_back(needles[i].data());
    lens.push_back(needles[i].size());
    ids.push_back(static_cast<unsigned>(i));
  }
  const std::vector<unsigned> allFlags(needles.size(), flags);
  hs_compile_error_t* err = nullptr;
  hs_database_t* db = nullptr;
  if (hs_compile_lit_multi(exprs.data(), allFlags.data(), ids.data(), lens.data(),
                           static_cast<unsigned>(needles.size()), HS_MODE_BLOCK, nullptr, &db,
                           &err) != HS_SUCCESS) {
    hs_free_compile_error(err);
    return nullptr;
  }
  return db;
}

Scratch::~Scratch() {
  if (s_ != nullptr) hs_free_scratch(s_);
}

NeedleSet::NeedleSet(std::vector<std::string> needles, Engine engine)
    : needles_(std::move(needles)) {
  for (const std::string& n : needles_) maxLen_ = std::max(maxLen_, n.size());
  if (needles_.empty() || engine == Engine::plain) return;
  // Without a database the plain search below gives the same occurrences, only slower.
  db_ = CompileLiterals(needles_, HS_FLAG_SOM_LEFTMOST);
}

NeedleSet::~NeedleSet() {
  if (db_ != nullptr) hs_free_database(db_);
}

std::shared_ptr<const NeedleSet> NeedleSet::Shared(std::vector<std::string> needles) {
  static std::mutex mu;
  static std::map<base::Digest256, std::weak_ptr<const NeedleSet>> cache;
  base::SecretString key;
  for (const std::string& n : needles) {
    key += std::to_string(n.size());
    key += ':';
    key += n;
  }
  const base::Digest256 digest = base::Sha256(key);
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(digest); it != cache.end()) {
      if (auto set = it->second.lock()) return set;
    }
  }
  // Compiling takes a while; others may use the cache meanwhile.
  auto set = std::make_shared<const NeedleSet>(std::move(needles));
  std::lock_guard lock(mu);
  std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = cache[digest];
  if (auto other = slot.lock()) return other;
  slot = set;
  return set;
}

std::unique_ptr<Scratch> NeedleSet::NewScratch() const {
  auto s = std::make_unique<Scratch>();
  if (db_ != nullptr && hs_alloc_scratch(db_, &s->s_) != HS_SUCCESS) s->s_ = nullptr;
  return s;
}

void NeedleSet::scanImpl(std::string_view text, Scratch& scratch, MatchFn fn, void* ctx) const {
  if (needles_.empty() || text.empty()) return;
  if (db_ != nullptr && scratch.s_ != nullptr) {
    const size_t overlap = maxLen_ - 1;
    bool ok = true;
    for (size_t base = 0; ok && base < text.size(); base += kMaxBlock) {
      size_t end = std::min(text.size(), base + kMaxBlock + overlap);
      ScanContext sc{&needles_, base, std::min(text.size(), base + kMaxBlock), fn, ctx};
      ok = hs_scan(db_, text.data() + base, static_cast<unsigned>(end - base), 0, scratch.s_,
                   onEvent, &sc) == HS_SUCCESS;
    }
    if (ok) return;
  }
  // Without a database (or after a failed scan) every needle is searched on its own. A failed
  // scan may have reported some occurrences already; a repeated occurrence changes nothing for
  // the callers.
  for (size_t i = 0; i < needles_.size(); ++i) {
    const std::string& n = needles_[i];
    for (size_t pos = text.find(n); pos != std::string_view::npos; pos = text.find(n, pos + 1)) {
      fn(ctx, pos, static_cast<uint32_t>(i));
    }
  }
}

}  // namespace velk::redactor::detail
