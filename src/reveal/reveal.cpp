// The reveal sequence and the standard lookup in an open vault.
#include "reveal/reveal.hpp"

#include "base/text.hpp"

namespace velk::reveal {

using base::Fail;
using base::Result;

Payload FromItem(const store::Item& item) {
  // Aggregate initialization goes by position, so this order must match the field order in
  // `Payload`; swapping the two times would still compile.
  return Payload{item.ID, item.Name, item.Kind, item.Value, item.CreatedAt, item.UpdatedAt};
}

Result<Payload> Find(const store::Handle& handle, std::string_view reference) {
  std::string ref = base::TrimSpace(reference);
  if (ref.empty()) return Fail(store::ErrItemNotFound);
  if (auto byName = handle.GetItem(ref)) return FromItem(*byName);
  // Reached only when no name matched; the scan is linear and compares ids exactly, case included.
  for (const store::Item& item : handle.ListItems()) {
    if (item.ID == ref) return FromItem(item);
  }
  return Fail(store::ErrItemNotFound);
}

Result<Payload> Run(const base::Context& ctx, std::string_view reference, const FindFunc& find,
                    const CheckFunc& check, const FollowUpFunc& followUp) {
  std::string ref = base::TrimSpace(reference);
  if (ref.empty()) return Fail(store::ErrItemNotFound);
  // Calling an empty `std::function` would throw, so its absence becomes an ordinary error.
  if (!find) return Fail(base::NewError("reveal: Find dependency is required"));
  auto payload = find(ctx, ref);
  if (!payload) return Fail(payload.error());
  if (check) {
    // The string views point into `payload`, so `check` must copy whatever it keeps.
    if (base::Error e = check(ctx, payload->ID, payload->Name, payload->Kind, payload->Value)) {
      return Fail(e);
    }
  }
  if (followUp) {
    // Runs last, so a reveal that `check` refused never reaches it.
    if (base::Error e = followUp(ctx)) return Fail(e);
  }
  return payload;
}

}  // namespace velk::reveal
