// A broker for method tests: the given session store, an audit log in a scratch directory (in
// the session store's environment) and an event hub; the directory goes with the object.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audit/log.hpp"
#include "broker/broker.hpp"
#include "support/session_hooks.hpp"

namespace velk::testsupport {

struct ScratchBroker {
  explicit ScratchBroker(std::shared_ptr<brokerstate::SessionStore> sessions,
                         std::string_view dirPrefix = "vb")
      : dir(testsupport::ScratchDir(dirPrefix)) {
    paths::Paths p;
    p.AuditPath = (dir / "audit.jsonl").string();
    broker.sessions = std::move(sessions);
    broker.audit = audit::NewForPaths(p, broker.sessions->env());
    broker.auditState = std::make_shared<brokerstate::AuditState>(
        [&env = broker.sessions->env()] { return env.clock.Now(); });
    broker.events = std::make_shared<brokerstate::runtimeEventHub>();
  }
  ~ScratchBroker() { std::filesystem::remove_all(dir); }
  ScratchBroker(const ScratchBroker&) = delete;
  ScratchBroker& operator=(const ScratchBroker&) = delete;

  std::vector<audit::Event> auditEvents() const {
    auto events = broker.audit->Events();
    EXPECT_TRUE(events);
    return events ? *events : std::vector<audit::Event>{};
  }
  // The `action` of every audit event, in order.
  std::vector<std::string> auditActions() const {
    std::vector<std::string> out;
    for (const auto& e : auditEvents()) out.push_back(e.Details.at("action").get<std::string>());
    return out;
  }

  std::filesystem::path dir;
  broker::brokerRPC broker;
};

}  // namespace velk::testsupport
