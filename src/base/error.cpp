/*
 * Builds immutable error nodes and walks the tree they form through their causes. New nodes come
 * only from Make, which fills one and hands it over as a shared pointer to const, so copies of an
 * Error share it. A null node is success, for which the accessors answer with shared empty objects
 * or nullptr. Identity is the node's address: two errors made with the same text are still
 * different.
 */
#include "base/error.hpp"

namespace velk::base {

namespace {
const std::string kEmptyMessage;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::Make(std::string message, std::vector<Error> causes, std::any payload) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->causes = std::move(causes);
  node->payload = std::move(payload);
  return Error(std::move(node));
}

Error Error::New(std::string message) { return Make(std::move(message), {}, {}); }

Error Error::Sentinel(std::string message) { return Make(std::move(message), {}, {}); }

Error Error::WithCause(std::string message, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Make(std::move(message), std::move(causes), {});
}

Error Error::Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string text;
  for (auto& e : errs) {
    // Successes are dropped, so joining nothing but successes gives success and no empty cause is
    // stored.
    if (!e) continue;
    if (!text.empty()) text += '\n';
    text += e.message();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Make(std::move(text), std::move(kept), {});
}

const std::string& Error::message() const { return node_ ? node_->message : kEmptyMessage; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }

const std::any* Error::payload() const { return node_ ? &node_->payload : nullptr; }

Error Wrap(const Error& err, std::string_view context) {
  if (!err) return {};
  std::string text(context);
  text += ": ";
  text += err.message();
  return Error::WithCause(std::move(text), err);
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  // Searches depth first through every cause, so the second error of a join is found too, while
  // Unwrap follows only the first.
  for (const Error& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Unwrap(const Error& err) {
  if (!err || err.causes().empty()) return {};
  return err.causes().front();
}

}  // namespace velk::base
