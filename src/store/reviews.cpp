// Manifest reviews: the fingerprint of a target as the local user accepted it, and the drift of
// the current target from it.
#include "base/text.hpp"
#include "store/store.hpp"

namespace velk::store {

// Remembers the form in which a manifest target was accepted and reports how the current one
// differs. Recording and checking derive the same key from project root and target name, so a
// check finds the review recorded for that pair. A target with a blank name is neither stored nor
// looked up.
base::Error Handle::RecordManifestTargetReview(std::string_view projectRoot,
                                               const ManifestTargetExpansion& expansion) {
  if (base::TrimSpace(expansion.Name).empty()) return {};
  auto key = manifestReviewKey(projectRoot, expansion.Name, store_.env());
  if (!key) return key.error();
  ManifestReview review{
      key->CanonicalRoot, expansion.Name, expansion.ManifestHash, expansion.Signature(), {}};
  return Mutate([&](State& state) -> base::Error {
    review.ReviewedAt = store_.now();
    // Replaces an earlier review under the same key, so drift is measured from the latest one.
    state.manifest_reviews[key->Key] = review;
    return {};
  });
}

base::Result<ManifestDrift> Handle::ManifestTargetDrift(
    std::string_view projectRoot, const ManifestTargetExpansion& expansion) const {
  ManifestDrift drift;
  if (base::TrimSpace(expansion.Name).empty()) return drift;
  auto key = manifestReviewKey(projectRoot, expansion.Name, store_.env());
  if (!key) return base::Fail(key.error());

  drift.CurrentManifestHash = expansion.ManifestHash;
  auto it = state_.manifest_reviews.find(key->Key);
  // Without a review only the current hash is filled in; `Known` tells this case from an unchanged
  // target.
  if (it == state_.manifest_reviews.end()) return drift;

  const ManifestReview& review = it->second;
  ManifestSignature current = expansion.Signature();
  drift.Known = true;
  drift.CommandChanged = review.Signature.Command != current.Command;
  drift.RefsChanged = review.Signature.Refs != current.Refs;
  drift.DeliveryChanged = review.Signature.Delivery != current.Delivery;
  drift.OutputsChanged = review.Signature.Outputs != current.Outputs;
  drift.PreviousManifestHash = review.ManifestHash;
  // Differing manifest hashes alone do not count as a change. A differing project root does, so
  // `Changed` can be true while the four flags above are false.
  drift.Changed = drift.CommandChanged || drift.RefsChanged || drift.DeliveryChanged ||
                  drift.OutputsChanged || review.ProjectRoot != key->CanonicalRoot;
  return drift;
}

}  // namespace velk::store
