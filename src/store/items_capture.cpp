// Capture: store a value and, when asked, expose it to a project at once.
#include <vector>

#include "store/items.hpp"
#include "store/store.hpp"

namespace velk::store {

// Stores a value under an item name and can expose it to a project in the same vault update.
// Capture is the unconditional form and hands its work to CaptureDecided, which looks the name up,
// shows the caller's decider what it found, then upserts, binds and collects audit events inside
// one UpdateWithEvents callback. The result and the events leave that callback through captured
// locals, so they count only once the update has returned without error.
base::OrderedJson ToJson(const CaptureResult& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["reference"] = v.Reference;
  if (!v.Alias.empty()) j["alias"] = v.Alias;
  j["item_name"] = v.ItemName;
  j["item_kind"] = v.ItemKind;
  return j;
}

base::Result<CaptureResult> Handle::Capture(const base::Context& ctx, std::string_view projectDir,
                                            std::string_view name, std::string_view kind,
                                            std::optional<std::string_view> value,
                                            CaptureBind bind) {
  // The kind is the caller's own, never the live item's.
  if (auto checked = checkItemUpsert(name, kind); !checked) return base::Fail(checked.error());
  auto captured = CaptureDecided(
      ctx, projectDir, ItemWrite{std::string(name), std::string(kind), value, ItemMetadata{}},
      [&](const ItemSighting&) -> base::Result<CaptureDecision> {
        // Since write is true here, a successful call has filled the optional, which the double
        // dereference below relies on.
        return CaptureDecision{true, bind, true};
      });
  if (!captured) return base::Fail(captured.error());
  return std::move(**captured);
}

base::Result<std::optional<CaptureResult>> Handle::CaptureDecided(const base::Context& ctx,
                                                                  std::string_view projectDir,
                                                                  const ItemWrite& write,
                                                                  const CaptureDecider& decide) {
  // A kind taken from the live item is checked when the item is found.
  auto name = checkItemUpsert(write.name, write.kind.empty() ? "kv" : write.kind);
  if (!name) return base::Fail(name.error());
  auto candidates = bindingRootCandidates(ctx, projectDir, store_.env());
  if (!candidates) return base::Fail(candidates.error());

  std::optional<CaptureResult> result;
  std::vector<AuditEvent> events;
  base::Error err = UpdateWithEvents(
      [&](State& state) -> base::Result<Commit> {
        // Each run of the callback starts empty, so nothing from an earlier run could be reported
        // twice.
        result.reset();
        events.clear();
        // One index serves the look-ups, the upsert and the binding; upsertItemIn reports a new
        // item to it, keeping it in step with the state.
        StateIndex index(state);
        const Item* live = index.LiveItem(*name);
        const ItemSighting seen{
            live, live != nullptr && !index.AliasOf(candidates->In(state), live->Name).empty()};
        auto decision = decide(seen);
        if (!decision) return base::Fail(decision.error());
        if (!decision->write) return Commit::discard;

        ItemWrite settled = write;
        // Must precede the upsert, which dereferences the metadata; a write that leaves kind or
        // metadata open fails here when no live item exists.
        if (base::Error e = settleItemWrite(settled, live)) return base::Fail(e);
        auto item = upsertItemIn(state, store_, *name, settled.kind, settled.value,
                                 *settled.metadata, &index);
        if (!item) return base::Fail(item.error());
        events.push_back(
            {"item.upsert", "user", base::Json{{"name", *name}, {"kind", item->Kind}}});
        CaptureResult captured{item->Name, "", item->Name, item->Kind};
        if (decision->bind == CaptureBind::yes) {
          auto bound = bindItemAliasIn(state, *candidates, item->Name, store_.env(), &index);
          if (!bound) return base::Fail(bound.error());
          // A null event means the binding has nothing to audit, yet its alias is still returned.
          if (!bound->event.is_null()) {
            events.push_back({"binding.alias_bind", "user", std::move(bound->event)});
          }
          // Copy first, then move: the reverse order would leave Alias with a moved-from string.
          captured.Alias = bound->alias;
          captured.Reference = std::move(bound->alias);
        }
        if (decision->captureEvent) {
          events.push_back(
              {"capture", "system",
               base::Json{{"item_name", captured.ItemName}, {"reference", captured.Reference}}});
        }
        result = std::move(captured);
        return Commit::write;
      },
      [&] { return events; });
  if (err) return base::Fail(err);
  return result;
}

}  // namespace velk::store
