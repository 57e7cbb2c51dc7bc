#include "redactor/literal_db.hpp"

#include <hs.h>

#include <algorithm>

#include "base/crypto.hpp"

namespace velk::redactor::detail {
namespace {

// hs_scan takes a 32-bit length: longer texts are scanned in blocks that overlap by the
// longest literal, each reporting only the occurrences that start inside it.
constexpr size_t kMaxBlock = size_t{1} << 30;

void wipe(std::vector<std::string>& literals) {
  for (std::string& l : literals) base::SecureWipe(l.data(), l.size());
}

struct scanContext {
  const std::vector<std::string>* literals;
  size_t base;   // offset of the block in the text
  size_t limit;  // report only starts before this offset (relative to the block)
  bool (*fn)(void*, uint32_t, size_t);
  void* ctx;
};

int onEvent(unsigned int id, unsigned long long /*from*/, unsigned long long to,
            unsigned int /*flags*/, void* ctx) {
  auto* sc = static_cast<scanContext*>(ctx);
  // A literal's start is its end minus its length: the costly start-of-match tracking is off.
  const size_t start = static_cast<size_t>(to) - (*sc->literals)[id].size();
  if (start >= sc->limit) return 0;
  return sc->fn(sc->ctx, id, sc->base + start) ? 1 : 0;
}

}  // namespace

LiteralScratch::~LiteralScratch() {
  if (s_ != nullptr) hs_free_scratch(s_);
}

std::unique_ptr<LiteralDatabase> LiteralDatabase::Compile(std::vector<std::string> literals) {
  if (literals.empty()) return nullptr;
  std::vector<const char*> exprs;
  std::vector<size_t> lens;
  std::vector<unsigned> ids;
  exprs.reserve(literals.size());
  lens.reserve(literals.size());
  ids.reserve(literals.size());
  for (size_t i = 0; i < literals.size(); ++i) {
    exprs.push_back(literals[i].data());
    lens.push_back(literals[i].size());
    ids.push_back(static_cast<unsigned>(i));
  }
  const std::vector<unsigned> flags(literals.size(), 0);
  hs_compile_error_t* err = nullptr;
  hs_database_t* db = nullptr;
  if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(),
                           static_cast<unsigned>(literals.size()), HS_MODE_BLOCK, nullptr, &db,
                           &err) != HS_SUCCESS) {
    hs_free_compile_error(err);
    wipe(literals);
    return nullptr;
  }
  return std::unique_ptr<LiteralDatabase>(new LiteralDatabase(db, std::move(literals)));
}

LiteralDatabase::LiteralDatabase(hs_database* db, std::vector<std::string> literals)
    : db_(db), literals_(std::move(literals)) {
  for (const std::string& l : literals_) maxLen_ = std::max(maxLen_, l.size());
}

LiteralDatabase::~LiteralDatabase() {
  hs_free_database(db_);
  wipe(literals_);
}

LiteralDatabase::ScanEnd LiteralDatabase::scan(std::string_view text, LiteralScratch& scratch,
                                               MatchFn fn, void* ctx) const {
  if (text.empty()) return ScanEnd::done;
  if (scratch.s_ == nullptr && hs_alloc_scratch(db_, &scratch.s_) != HS_SUCCESS) {
    scratch.s_ = nullptr;
    return ScanEnd::failed;
  }
  for (size_t base = 0; base < text.size(); base += kMaxBlock) {
    const size_t end = std::min(text.size(), base + kMaxBlock + maxLen_ - 1);
    scanContext sc{&literals_, base, kMaxBlock, fn, ctx};
    const hs_error_t rc = hs_scan(db_, text.data() + base, static_cast<unsigned>(end - base), 0,
                                  scratch.s_, onEvent, &sc);
    if (rc == HS_SCAN_TERMINATED) return ScanEnd::stopped;
    if (rc != HS_SUCCESS) return ScanEnd::failed;
  }
  return ScanEnd::done;
}

}  // namespace velk::redactor::detail
