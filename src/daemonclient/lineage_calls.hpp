// The records of the daemon's process methods (`VELK.RegisterProcess`, `VELK.ResolveProcess`)
// as client and daemon exchange them, and their client stubs. Plain values and stateless calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "brokerstate/sessions.hpp"
#include "daemonclient/process_stat.hpp"

namespace velk::daemonclient {

class Client;

struct RegisterProcessRequest {
  base::SecretString SessionToken;  // "session_token"
  std::int64_t PID = 0;             // "pid"
};

struct RegisterProcessResponse {
  bool Registered = false;  // "registered"
};

struct ResolveProcessRequest {
  std::int64_t PID = 0;  // "pid"
};

struct ResolveProcessResponse {
  bool Found = false;               // "found"
  base::SecretString SessionToken;  // "session_token", omitted when empty
  brokerstate::SessionView Session;  // "session": always present (empty when nothing was found)
};

base::OrderedJson ToJson(const RegisterProcessRequest& v);
base::OrderedJson ToJson(const RegisterProcessResponse& v);
base::OrderedJson ToJson(const ResolveProcessRequest& v);
base::OrderedJson ToJson(const ResolveProcessResponse& v);
base::Error FromJson(const base::Json& j, RegisterProcessRequest& out);
base::Error FromJson(const base::Json& j, RegisterProcessResponse& out);
base::Error FromJson(const base::Json& j, ResolveProcessRequest& out);
base::Error FromJson(const base::Json& j, ResolveProcessResponse& out);

// Client stubs. `CallRegisterProcess` fails with "process registration failed" when the daemon
// answers `registered` false.
base::Error CallRegisterProcess(Client& client, const base::Context& ctx,
                                std::string_view token, std::int64_t pid);
base::Result<ResolveProcessResponse> CallResolveProcess(Client& client,
                                                        const base::Context& ctx, std::int64_t pid);

}  // namespace velk::daemonclient
