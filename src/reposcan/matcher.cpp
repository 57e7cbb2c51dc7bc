#include <hs.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/crypto.hpp"
#include "redactor/matcher.hpp"
#include "redactor/redactor.hpp"
#include "reposcan/internal.hpp"

namespace velk::reposcan {
namespace {

// hs_scan takes a 32-bit length: longer texts go in blocks that overlap by the longest needle.
constexpr size_t kMaxBlock = size_t{1} << 30;

using indexFn = std::ptrdiff_t (*)(std::string_view, std::string_view);

struct scanState {
  const std::vector<std::vector<uint32_t>>* owners;
  char* hit;
  size_t remaining;
};

int onEvent(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/,
            unsigned int /*flags*/, void* ctx) {
  auto* st = static_cast<scanState*>(ctx);
  for (uint32_t item : (*st->owners)[id]) {
    if (!st->hit[item]) {
      st->hit[item] = 1;
      --st->remaining;
    }
  }
  // Once every item has been seen nothing more can change the answer.
  return st->remaining == 0 ? 1 : 0;
}

}  // namespace

compiledItem::~compiledItem() {
  for (std::string& n : needles) base::SecureWipe(n.data(), n.size());
}

compiledItems compileItems(const std::vector<store::Item>& items) {
  compiledItems out;
  for (const store::Item& item : items) {
    if (item.EffectiveClassification() == "configuration") {
      ++out.configurationItems;
      continue;
    }
    std::vector<std::string> needles = redactor::Needles(item.Value.value_or(std::string()));
    if (needles.empty()) continue;
    out.patterns += static_cast<int64_t>(needles.size());
    out.items.emplace_back(item.Name, std::move(needles));
  }
  return out;
}

std::ptrdiff_t ByteIndex(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  const void* at = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  return at == nullptr ? -1 : static_cast<const char*>(at) - haystack.data();
}

bool isByteIndex(const IndexFunc& index) {
  if (!index) return true;
  const indexFn* fn = index.target<indexFn>();
  return fn != nullptr && *fn == &ByteIndex;
}

matcherScratch::~matcherScratch() {
  if (s_ != nullptr) hs_free_scratch(s_);
}

itemMatcher::itemMatcher(const std::vector<compiledItem>& items) : itemCount_(items.size()) {
  std::unordered_map<std::string_view, uint32_t> seen;
  for (uint32_t i = 0; i < items.size(); ++i) {
    for (const std::string& n : items[i].needles) {
      auto [it, fresh] = seen.try_emplace(n, static_cast<uint32_t>(needles_.size()));
      if (fresh) {
        needles_.push_back(n);
        maxLen_ = std::max(maxLen_, n.size());
        owners_.emplace_back();
      }
      std::vector<uint32_t>& owners = owners_[it->second];
      if (owners.empty() || owners.back() != i) owners.push_back(i);
    }
  }
  // Without a database the plain search gives the same answers, only slower.
  db_ = redactor::detail::CompileLiterals(needles_, 0);
}

itemMatcher::~itemMatcher() {
  if (db_ != nullptr) hs_free_database(db_);
  for (std::string& n : needles_) base::SecureWipe(n.data(), n.size());
}

std::unique_ptr<matcherScratch> itemMatcher::NewScratch() const {
  auto s = std::make_unique<matcherScratch>();
  if (db_ != nullptr && hs_alloc_scratch(db_, &s->s_) != HS_SUCCESS) s->s_ = nullptr;
  return s;
}

void itemMatcher::Hits(std::string_view text, matcherScratch& scratch,
                       std::vector<uint32_t>& out) const {
  out.clear();
  if (itemCount_ == 0 || text.empty()) return;
  std::vector<char>& hit = scratch.hit_;
  hit.assign(itemCount_, 0);
  scanState st{&owners_, hit.data(), itemCount_};
  bool scanned = false;
  if (db_ != nullptr && scratch.s_ != nullptr) {
    scanned = true;
    for (size_t base = 0; base < text.size() && st.remaining > 0; base += kMaxBlock) {
      const size_t end = std::min(text.size(), base + kMaxBlock + maxLen_ - 1);
      hs_error_t rc = hs_scan(db_, text.data() + base, static_cast<unsigned>(end - base), 0,
                              scratch.s_, onEvent, &st);
      if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) {
        scanned = false;
        break;
      }
    }
  }
  if (!scanned) {
    for (size_t i = 0; i < needles_.size() && st.remaining > 0; ++i) {
      if (ByteIndex(text, needles_[i]) >= 0) onEvent(static_cast<unsigned>(i), 0, 0, 0, &st);
    }
  }
  for (uint32_t i = 0; i < itemCount_; ++i) {
    if (hit[i]) out.push_back(i);
  }
}

matchPlan::matchPlan(std::vector<compiledItem> items, const IndexFunc& index)
    : items_(std::move(items)) {
  if (isByteIndex(index)) {
    matcher_ = std::make_unique<itemMatcher>(items_);
  } else {
    index_ = index;
  }
}

std::unique_ptr<matcherScratch> matchPlan::NewScratch() const {
  return matcher_ ? matcher_->NewScratch() : nullptr;
}

void matchPlan::Hits(std::string_view text, matcherScratch* scratch,
                     std::vector<uint32_t>& out) const {
  out.clear();
  if (matcher_) {
    std::unique_ptr<matcherScratch> own;
    if (scratch == nullptr) {
      own = matcher_->NewScratch();
      scratch = own.get();
    }
    matcher_->Hits(text, *scratch, out);
    return;
  }
  for (uint32_t i = 0; i < items_.size(); ++i) {
    for (const std::string& n : items_[i].needles) {
      if (index_(text, n) >= 0) {
        out.push_back(i);
        break;
      }
    }
  }
}

}  // namespace velk::reposcan
