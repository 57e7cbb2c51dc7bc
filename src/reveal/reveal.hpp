// Revealing one item's plaintext value to the local operator.
//
// The command line and the daemon find the item the same way and run the same short sequence:
// look the item up, let the caller check that the reveal is allowed, let the caller record it,
// hand back the value. Nothing here prints, encrypts, caches or audits; those steps are the
// caller's functions. Stateless: safe to call from any thread with its own handle.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "store/store.hpp"

namespace velk::reveal {

// An item found for revealing; `Value` is a private copy, independent of the vault.
struct Payload {
  std::string ID;
  std::string Name;
  store::ItemKind Kind;
  std::optional<base::SecretString> Value;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const Payload&, const Payload&) = default;
};

// The payload of `item`, its value copied.
Payload FromItem(const store::Item& item);

// The live item of an open vault whose name is the trimmed reference, else the live item whose
// id it is (a name wins over an id spelled the same). Deleted items are never found.
// Errors: store::ErrItemNotFound.
base::Result<Payload> Find(const store::Handle& handle, std::string_view reference);

// The caller's steps of `Run`.
using FindFunc =
    std::function<base::Result<Payload>(const base::Context& ctx, std::string_view reference)>;
using CheckFunc = std::function<base::Error(const base::Context& ctx, std::string_view id,
                                            std::string_view name, std::string_view kind,
                                            const std::optional<base::SecretString>& value)>;
using FollowUpFunc = std::function<base::Error(const base::Context& ctx)>;

// Trims the reference (empty: store::ErrItemNotFound), looks it up with `find` (required:
// "reveal: Find dependency is required"), then calls `check` and `followUp` when given. Every
// error is returned unchanged, and no payload leaves unless every step passed.
base::Result<Payload> Run(const base::Context& ctx, std::string_view reference,
                          const FindFunc& find, const CheckFunc& check = {},
                          const FollowUpFunc& followUp = {});

}  // namespace velk::reveal
