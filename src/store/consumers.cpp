// App and agent consumers: registered launchers and coding agents, keyed by trimmed name.
#include <algorithm>

#include "base/text.hpp"
#include "store/store.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Fail;
using base::Result;

// What differs between the two kinds of consumer.
template <typename Record>
struct ConsumerKind;

// Command is tested as given, not trimmed, so a command of blanks passes while a name of blanks is
// refused.
template <>
struct ConsumerKind<AppConsumer> {
  static constexpr std::string_view kUpsertEvent = "consumer.app.upsert";
  static constexpr std::string_view kDeleteEvent = "consumer.app.delete";
  // The optional tells a state that holds no app map at all from one whose map is empty; the
  // upsert, lookup, delete and list templates below each test it before use.
  static std::optional<std::map<std::string, AppConsumer>>& Map(State& s) {
    return s.app_consumers;
  }
  static const std::optional<std::map<std::string, AppConsumer>>& Map(const State& s) {
    return s.app_consumers;
  }
  static Error Check(const AppConsumer& c) {
    if (base::TrimSpace(c.Name).empty()) return base::NewError("app consumer name is required");
    if (c.Command.empty()) return base::NewError("app consumer command is required");
    return {};
  }
  static base::Json Details(const AppConsumer& c) {
    return base::Json{{"name", c.Name}, {"project_root", c.ProjectRoot}};
  }
};

// Unlike the app's command, the agent's id and config path are trimmed for the check, so blanks
// count as missing. The trimming is for the test alone: both are stored as the caller gave them.
template <>
struct ConsumerKind<AgentConsumer> {
  static constexpr std::string_view kUpsertEvent = "consumer.agent.upsert";
  static constexpr std::string_view kDeleteEvent = "consumer.agent.delete";
  static std::optional<std::map<std::string, AgentConsumer>>& Map(State& s) {
    return s.agent_consumers;
  }
  static const std::optional<std::map<std::string, AgentConsumer>>& Map(const State& s) {
    return s.agent_consumers;
  }
  static Error Check(const AgentConsumer& c) {
    if (base::TrimSpace(c.Name).empty()) return base::NewError("agent consumer name is required");
    if (base::TrimSpace(c.AgentID).empty()) return base::NewError("agent id is required");
    if (base::TrimSpace(c.ConfigPath).empty()) {
      return base::NewError("agent consumer config path is required");
    }
    return {};
  }
  static base::Json Details(const AgentConsumer& c) {
    return base::Json{{"name", c.Name}, {"agent_id", c.AgentID}};
  }
};

// Inserts the record or replaces the whole one already under its trimmed name; fields are not
// merged, and only CreatedAt survives from the old record.
template <typename Record>
Result<Record> upsertConsumer(Handle& h, Record record) {
  using Kind = ConsumerKind<Record>;
  // Checked before Mutate, so a refused record never reaches the state.
  if (Error e = Kind::Check(record)) return Fail(e);
  // Trimmed before the event is built and the key is used, so " ci " is stored, keyed and audited
  // as "ci".
  record.Name = base::TrimSpace(record.Name);
  AuditEvent event{std::string(Kind::kUpsertEvent), "user", Kind::Details(record)};
  Error err = h.Mutate(
      [&](State& state) -> Error {
        auto& map = Kind::Map(state);
        // The first consumer of a kind creates the map; the lookup below dereferences it.
        if (!map) map.emplace();
        base::Time now = h.store().now();
        // An existing record's CreatedAt beats the caller's. For a new name the caller's value is
        // kept unless it is zero; then CreatedAt and UpdatedAt get the same instant, as the clock
        // is read once.
        if (auto it = map->find(record.Name); it != map->end()) {
          record.CreatedAt = it->second.CreatedAt;
        } else if (record.CreatedAt.IsZero()) {
          record.CreatedAt = now;
        }
        record.UpdatedAt = now;
        (*map)[record.Name] = record;
        return {};
      },
      event);
  if (err) return Fail(err);
  // The lambda worked on this very object by reference, so the caller gets the trimmed name and
  // the final timestamps.
  return record;
}

// Gives a copy of the record. An absent map and an unknown name both end in ErrConsumerNotFound.
template <typename Record>
Result<Record> getConsumer(const Handle& h, std::string_view name) {
  const auto& map = ConsumerKind<Record>::Map(h.state());
  if (map) {
    if (auto it = map->find(base::TrimSpace(name)); it != map->end()) return it->second;
  }
  return Fail(ErrConsumerNotFound);
}

template <typename Record>
Error deleteConsumer(Handle& h, std::string_view name) {
  using Kind = ConsumerKind<Record>;
  std::string trimmed = base::TrimSpace(name);
  return h.Mutate(
      [&](State& state) -> Error {
        auto& map = Kind::Map(state);
        // erase returns the number of entries removed, so 0 means the name was not there; the
        // absent map must be ruled out first.
        if (!map || map->erase(trimmed) == 0) return ErrConsumerNotFound;
        return {};
      },
      AuditEvent{std::string(Kind::kDeleteEvent), "user", base::Json{{"name", trimmed}}});
}

template <typename Record>
std::vector<Record> listConsumers(const Handle& h) {
  std::vector<Record> out;
  // The condition tests whether the optional holds a map, not whether that map has entries; either
  // way an empty result is a plain empty vector.
  if (const auto& map = ConsumerKind<Record>::Map(h.state())) {
    for (const auto& [key, record] : *map) out.push_back(record);
  }
  // Sorts by the record's own Name rather than the map key; records with equal names stay in key
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Record& a, const Record& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace

Result<AppConsumer> Handle::UpsertAppConsumer(AppConsumer consumer) {
  return upsertConsumer(*this, std::move(consumer));
}

Result<AppConsumer> Handle::GetAppConsumer(std::string_view name) const {
  // The record type is spelled out because a name alone cannot tell the template which kind is
  // meant; the upserts deduce it from their argument.
  return getConsumer<AppConsumer>(*this, name);
}

Error Handle::DeleteAppConsumer(std::string_view name) {
  return deleteConsumer<AppConsumer>(*this, name);
}

std::vector<AppConsumer> Handle::ListAppConsumers() const {
  return listConsumers<AppConsumer>(*this);
}

Result<AgentConsumer> Handle::UpsertAgentConsumer(AgentConsumer consumer) {
  return upsertConsumer(*this, std::move(consumer));
}

Result<AgentConsumer> Handle::GetAgentConsumer(std::string_view name) const {
  return getConsumer<AgentConsumer>(*this, name);
}

Error Handle::DeleteAgentConsumer(std::string_view name) {
  // Agents live in their own map, so an app consumer of the same name is untouched.
  return deleteConsumer<AgentConsumer>(*this, name);
}

std::vector<AgentConsumer> Handle::ListAgentConsumers() const {
  return listConsumers<AgentConsumer>(*this);
}

}  // namespace velk::store
