/*
 * Turns the two value-free views into ordered JSON objects, adding members one by one so the
 * assignment order here is the order a reader of the output sees. Neither view has a field for the
 * secret value, so none can reach the JSON through these functions.
 */
#include "app/secretops/deps.hpp"

namespace velk::app::secretops {
namespace {

base::OrderedJson exposuresJson(const std::vector<store::ItemExposure>& exposures) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const store::ItemExposure& e : exposures) list.push_back(store::ToJson(e));
  return list;
}

}  // namespace

Prompt::~Prompt() = default;

base::OrderedJson ToJson(const MetadataView& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["classification"] = v.Classification;
  j["name"] = v.Name;
  if (!v.NamedReference.empty()) j["named_reference"] = v.NamedReference;
  j["kind"] = v.Kind;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  // An empty list still gives an `exposures` array here, whereas a mutation row leaves the member
  // out.
  j["exposures"] = exposuresJson(v.Exposures);
  return j;
}

base::OrderedJson ToJson(const MutationView& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = v.Name;
  if (!v.NamedReference.empty()) j["named_reference"] = v.NamedReference;
  if (!v.Kind.empty()) j["kind"] = v.Kind;
  j["outcome"] = v.Outcome;
  if (!v.ProjectRoot.empty()) j["project_root"] = v.ProjectRoot;
  if (!v.Reference.empty()) j["reference"] = v.Reference;
  if (!v.Exposures.empty()) j["exposures"] = exposuresJson(v.Exposures);
  return j;
}

}  // namespace velk::app::secretops
