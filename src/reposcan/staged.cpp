/*
 * Scans the blobs staged in the git index instead of the working-tree files. The usual path has
 * two phases: the first lists the index entries and starts one object reader, and the second
 * compiles the items, then asks that reader for each blob's header and contents and matches them.
 * The state passed between the phases owns the result so far, its errors and the reader. When a
 * caller supplies its own staged-git operations, a slower path makes separate calls for each name
 * instead.
 */
#include "base/quote.hpp"
#include "reposcan/internal.hpp"

namespace velk::reposcan {

using base::Context;
using base::Error;

namespace {

constexpr std::string_view kGitlinkMode = "160000";

}  // namespace

// The staged entries and the object reader, with the result and errors of reading them.
struct StagedReadAhead::state {
  Result result;
  std::vector<Error> errs;
  std::vector<indexObject> entries;
  // Has three states: a null pointer when no reader was started, an error when starting failed,
  // and otherwise a live reader. Check for the error before looking at the pointer.
  base::Result<std::unique_ptr<objectBatch>> reader = nullptr;
  double ms = 0;  // the time this took, part of the scan's total
};

// The special members are defined here, where state is a complete type, because destroying the
// owned state needs its definition.
StagedReadAhead::StagedReadAhead() = default;
StagedReadAhead::StagedReadAhead(StagedReadAhead&&) noexcept = default;
StagedReadAhead& StagedReadAhead::operator=(StagedReadAhead&&) noexcept = default;
StagedReadAhead::~StagedReadAhead() {
  // Closes a reader that was never taken over. After a move s is null, and once ScanStagedAhead
  // has taken the reader the inner pointer is null, so it is not closed twice.
  if (s && s->reader && *s->reader) (void)(*s->reader)->close(true);
}

StagedReadAhead ReadStagedAhead(const Context& ctx, const std::string& root,
                                const base::Environment& env) {
  const clock::time_point start = clock::now();
  StagedReadAhead ahead;
  ahead.s = std::make_unique<StagedReadAhead::state>();
  StagedReadAhead::state& st = *ahead.s;
  Result& r = st.result;
  r.Walker = "git-staged";
  r.Complete = true;

  indexObjects staged = readIndexObjects(ctx, root, env);
  r.Stats.EnumerationMS = elapsedMS(start);
  r.Stats.SourcesEnumerated = static_cast<int64_t>(staged.entries.size());
  // A listing error does not end the work: entries that were still returned are kept and scanned,
  // and the result is marked incomplete.
  if (staged.err) {
    addIssue(r, {".", "enumeration_failed", staged.err.message()});
    st.errs.push_back(staged.err);
  }
  st.entries = std::move(staged.entries);
  // The reader starts before the items are compiled, while this process is small.
  if (!st.entries.empty()) {
    // A failed start is kept in the state and reported by ScanStagedAhead.
    st.reader = measure(r.Stats.ReadMS, [&] { return objectBatch::start(ctx, root, env); });
  }
  st.ms = elapsedMS(start);
  return ahead;
}

// The staged blobs through one object reader.
ScanOutcome ScanStagedAhead(const Context& ctx, const std::vector<redactor::Secret>& items,
                            int64_t maxBytes, const IndexFunc& index, StagedReadAhead ahead) {
  const clock::time_point start = clock::now();
  const int64_t cap = effectiveMaxBytes(maxBytes);
  StagedReadAhead::state& st = *ahead.s;
  ScanOutcome out;
  Result& r = out.result;
  r = std::move(st.result);
  std::vector<Error> errs = std::move(st.errs);
  std::unique_ptr<objectBatch> batch;
  // Common exit for every path. The reader is closed before finish so that a close failure still
  // gets into the issue count; that failure is reported only when no earlier error exists. finish
  // overwrites TotalMS with this phase's time, so the first phase is added afterwards: 40 ms here
  // and 12 ms before give 52.
  auto leave = [&]() -> ScanOutcome {
    Error err = Error::Join(std::move(errs));
    if (batch) {
      Error closed = batch->close(static_cast<bool>(err));
      if (!err && closed) {
        addIssue(r, {".", "index_read_failed", closed.message()});
        err = closed;
      }
    }
    finish(r, start);
    r.Stats.TotalMS += st.ms;
    out.err = err;
    // out is captured by reference, so without the explicit move the return would copy it.
    return std::move(out);
  };

  // With nothing staged no plan is built, but the item statistics are still filled in.
  if (st.entries.empty()) {
    countItems(r, items);
    return leave();
  }
  // Compiled before the reader is checked, so the item counts are present even when the reader
  // failed to start.
  const matchPlan plan = compile(r, items, index);
  if (!st.reader) {
    addIssue(r, {".", "index_read_failed", st.reader.error().message()});
    errs.push_back(st.reader.error());
    return leave();
  }
  batch = std::move(*st.reader);
  std::unique_ptr<matcherScratch> scratch = plan.NewScratch();

  for (const indexObject& entry : st.entries) {
    if (Error done = ctx.Err()) {
      addIssue(r, {entry.path, "cancelled", done.message()});
      errs.push_back(done);
      break;
    }
    auto failEntry = [&](const Error& err) {
      addIssue(r, {entry.path, "index_read_failed", err.message()});
      errs.push_back(err);
    };
    // A submodule entry names a commit of another repository: it holds no content here, as a
    // directory holds none in the working tree.
    if (entry.mode == kGitlinkMode && entry.status != "U") continue;
    // The submodule test has to come first, since it lets such entries pass silently even with an
    // all-zero id. An unmerged submodule still ends up here as an issue.
    if (entry.status == "U" || zeroObjectID(entry.oid)) {
      failEntry(
          base::NewError("index entry {} has no scannable stage-0 blob", base::Quote(entry.path)));
      continue;
    }
    // The header is asked for first, so a blob over the limit is skipped without fetching its
    // contents.
    base::Result<objectBatch::Header> h =
        measure(r.Stats.ReadMS, [&] { return batch->info(entry.oid); });
    if (!h) {
      failEntry(h.error());
      continue;
    }
    if (!h->found || h->type != "blob") {
      failEntry(Error::New("index blob is unavailable"));
      continue;
    }
    // A blob of exactly cap bytes is still scanned.
    if (h->size > cap) {
      addSkip(r, entry.path, h->size);
      continue;
    }
    base::Result<std::string> data =
        measure(r.Stats.ReadMS, [&] { return batch->contents(entry.oid, "blob", h->size); });
    if (!data) {
      failEntry(data.error());
      // Unlike a failed header request, a failed read ends the loop. The remaining entries get no
      // issues of their own, but the result is already incomplete.
      break;
    }
    // The last blob is in: the reader can exit while it is searched.
    if (&entry == &st.entries.back()) batch->finishRequests();
    match(r, entry.path, *data, plan, scratch.get());
  }
  return leave();
}

namespace {

// The staged names one git call at a time, through the caller's operations.
ScanOutcome scanStagedFiles(const Context& ctx, const std::string& root,
                            const std::vector<redactor::Secret>& items, int64_t maxBytes,
                            const ScanDeps& depsIn, const base::Environment& env) {
  // Here maxBytes must already be resolved by ScanStaged: it is compared as it is, so a raw 0
  // would skip every blob that is not empty.
  const clock::time_point start = clock::now();
  ScanOutcome out;
  Result& r = out.result;
  r.Walker = "git-staged";
  r.Complete = true;
  const ScanDeps deps = withDefaults(depsIn, env);
  std::vector<Error> errs;

  std::vector<std::string> names;
  base::Result<std::vector<std::string>> listed =
      measure(r.Stats.EnumerationMS, [&] { return deps.GitStagedNames(ctx, root); });
  if (listed) {
    names = std::move(*listed);
  } else {
    addIssue(r, {".", "enumeration_failed", listed.error().message()});
    errs.push_back(listed.error());
  }
  r.Stats.SourcesEnumerated = static_cast<int64_t>(names.size());
  const matchPlan plan = compile(r, items, deps.Index);
  std::unique_ptr<matcherScratch> scratch = plan.NewScratch();

  for (const std::string& name : names) {
    if (Error done = ctx.Err()) {
      addIssue(r, {name, "cancelled", done.message()});
      errs.push_back(done);
      break;
    }
    auto failName = [&](const Error& err) {
      addIssue(r, {name, "index_read_failed", err.message()});
      // The joined error gets the name as a prefix, while the issue holds the path in a field of
      // its own.
      errs.push_back(base::Errorf(err, "{}: {}", name, err));
    };
    base::Result<int64_t> size =
        measure(r.Stats.ReadMS, [&] { return deps.GitStagedSize(ctx, root, name); });
    if (!size) {
      failName(size.error());
      continue;
    }
    if (*size > maxBytes) {
      addSkip(r, name, *size);
      continue;
    }
    base::Result<std::string> blob =
        measure(r.Stats.ReadMS, [&] { return deps.GitStagedBlob(ctx, root, name); });
    if (!blob) {
      failName(blob.error());
      // Each name has its own calls, so one failure does not stop the rest.
      continue;
    }
    // Size and contents come from separate calls and may disagree, so the limit is checked again
    // on what arrived. With a limit of 100, a reported size of 80 and a blob of 120 bytes, the
    // name is skipped with size 120.
    if (static_cast<int64_t>(blob->size()) > maxBytes) {
      addSkip(r, name, static_cast<int64_t>(blob->size()));
      continue;
    }
    match(r, name, *blob, plan, scratch.get());
  }
  finish(r, start);
  out.err = Error::Join(std::move(errs));
  return out;
}

}  // namespace

ScanOutcome ScanStaged(const Context& ctx, const std::string& root,
                       const std::vector<redactor::Secret>& items, int64_t maxBytes,
                       const ScanDeps& deps, const base::Environment& env) {
  const int64_t cap = effectiveMaxBytes(maxBytes);
  // One replaced operation is enough to choose the slower path; withDefaults fills in the others
  // there.
  if (deps.GitStagedNames || deps.GitStagedSize || deps.GitStagedBlob) {
    return scanStagedFiles(ctx, root, items, cap, deps, env);
  }
  return ScanStagedAhead(ctx, items, cap, deps.Index, ReadStagedAhead(ctx, root, env));
}

}  // namespace velk::reposcan
