/*
 * Prints an error for the command line, as a JSON envelope or as plain lines, and tells from the
 * unparsed argument words whether JSON was asked for.
 */
#include <nlohmann/json.hpp>

#include "app/cli/errors.hpp"
#include "app/cli/global_flags.hpp"
#include "base/json.hpp"

namespace velk::app::cli {

std::string appError::jsonBytes() const {
  base::OrderedJson inner = base::OrderedJson::object();
  inner["code"] = Code;
  inner["message"] = Message;
  if (!Hint.empty()) inner["hint"] = Hint;
  base::OrderedJson envelope = base::OrderedJson::object();
  envelope["error"] = std::move(inner);
  return base::Encode(envelope);
}

void writeCLIError(std::ostream* out, const base::Error& err, bool json) {
  if (out == nullptr || !err) return;
  // Classification yields a value for every error that is set, so the dereferences below depend on
  // the early return for an empty `err`.
  std::optional<appError> e = classifyAppError(err);
  std::string text;
  if (json) {
    text = e->jsonBytes();
    text += '\n';
  } else {
    text = e->Message + "\n";
    if (!e->Hint.empty()) text += e->Hint + "\n";
  }
  out->write(text.data(), static_cast<std::streamsize>(text.size()));
  out->flush();
}

bool argsRequestJSON(const std::vector<std::string>& args) {
  // A child's own --json (after "--", or among an app's arguments) asks nothing of velk.
  const size_t own = velkWordCount(args);
  // For the words run, --, tool, --json the count is 1, so only "run" is examined and the result
  // is false.
  for (size_t i = 0; i < own; ++i) {
    const std::string& word = args[i];
    if (word == "-json" || word == "--json" || word == "-json=true" || word == "--json=true") {
      return true;
    }
  }
  return false;
}

}  // namespace velk::app::cli
