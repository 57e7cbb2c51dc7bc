// Reading and writing the project manifest file, and the scan that refuses local authority.
#include <array>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "store/manifest.hpp"

namespace velk::store {
namespace {

using base::Error;
using base::Fail;
using base::Json;
using base::OrderedJson;
using base::Result;

// Keys that would carry a value, a grant or a browser session: none belongs in a file that is
// committed with the code. Compared trimmed and lower-cased.
constexpr std::array<std::string_view, 20> kForbiddenKeys = {"grant",
                                                             "grants",
                                                             "value",
                                                             "values",
                                                             "tokens",
                                                             "cookie",
                                                             "cookies",
                                                             "indexeddb",
                                                             "indexed_db",
                                                             "localstorage",
                                                             "local_storage",
                                                             "sessionstorage",
                                                             "session_storage",
                                                             "session_token",
                                                             "browsersession",
                                                             "browser_session",
                                                             "browsersessionstate",
                                                             "browser_session_state",
                                                             "workspace_trust",
                                                             "convenience_grants"};

constexpr std::string_view kLiteralEnvPath = ".targets[].literal_env";

bool forbiddenKey(std::string_view key) {
  std::string folded = base::ToLower(base::TrimSpace(key));
  return std::find(kForbiddenKeys.begin(), kForbiddenKeys.end(), folded) != kForbiddenKeys.end();
}

// Walks every key of the document. Below ".targets[].literal_env" only the shape is checked, so
// the names of literal variables are free to be any word.
Error rejectLocalAuthority(const Json& value, const std::string& path) {
  if (path == kLiteralEnvPath) {
    if (!value.is_object()) {
      return Error::New("target literal_env must be an object of string values");
    }
    for (auto it = value.cbegin(); it != value.cend(); ++it) {
      if (!it.value().is_string()) {
        return base::NewError("target literal_env value for {} must be a string",
                              base::Quote(it.key()));
      }
    }
    return {};
  }
  if (value.is_object()) {
    for (auto it = value.cbegin(); it != value.cend(); ++it) {
      if (forbiddenKey(it.key())) {
        return base::NewError(
            "repo manifest must not contain local authority or secret value field {}",
            base::Quote(it.key()));
      }
      if (Error err = rejectLocalAuthority(it.value(), path + "." + it.key())) return err;
    }
  } else if (value.is_array()) {
    for (const Json& element : value) {
      if (Error err = rejectLocalAuthority(element, path + "[]")) return err;
    }
  }
  return {};
}

// ---- Typed decoding ----

// The shared member reads, and members holding one record or a list of them. A record or list
// member that is absent or null leaves `out` as it is; a null element of a list decodes as the
// empty record.
class Reader : public base::MemberReader {
 public:
  explicit Reader(const Json& obj) : MemberReader(obj) {}

  // Null or absent leaves `out` as it is.
  void optStrList(std::string_view key, std::optional<std::vector<std::string>>& out) {
    if (Find(key) == nullptr) return;
    std::vector<std::string> list;
    Take(base::GetStringList(object(), key), list);
    if (!err) out = std::move(list);
  }
  // `decode` reads one object of the type named `type` into a record.
  template <typename T, typename Decode>
  void record(std::string_view key, std::string_view type, T& out, Decode decode) {
    if (const Json* m = FindObject(key, type)) err = decode(*m, out);
  }
  template <typename T, typename Decode>
  void list(std::string_view key, std::string_view type, std::vector<T>& out, Decode decode) {
    const Json* m = FindArray(key, fmt::format("[]{}", type));
    if (m == nullptr) return;
    for (const Json& element : *m) {
      T item{};
      if (!element.is_null()) {
        if (!element.is_object()) {
          err = base::UnmarshalTypeError(base::KindName(element), type, key);
          return;
        }
        if ((err = decode(element, item))) return;
      }
      out.push_back(std::move(item));
    }
  }
};

Error decodeProject(const Json& j, ManifestProject& p) {
  Reader r(j);
  r.Str("name", p.name);
  r.Str("description", p.description);
  return r.err;
}

Error decodeReference(const Json& j, ManifestReference& ref) {
  Reader r(j);
  r.Str("alias", ref.alias);
  r.Str("item", ref.item);
  return r.err;
}

Error decodeRequirement(const Json& j, ManifestRequirement& req) {
  Reader r(j);
  r.Str("ref", req.ref);
  r.Str("kind", req.kind);
  r.Bool("required", req.required);
  r.Str("classification", req.classification);
  r.Str("description", req.description);
  return r.err;
}

Error decodeCredentialSet(const Json& j, ManifestCredentialSet& set) {
  Reader r(j);
  r.Str("name", set.name);
  r.Str("kind", set.kind);
  r.Str("description", set.description);
  r.StrMap("members", set.members);
  return r.err;
}

Error decodeDelivery(const Json& j, ManifestDelivery& d) {
  Reader r(j);
  r.Str("as", d.as);
  r.Str("name", d.name);
  r.Str("ref", d.ref);
  r.Str("from_set", d.from_set);
  r.Str("role", d.role);
  r.Str("output", d.output);
  return r.err;
}

Error decodeExample(const Json& j, ManifestExample& e) {
  Reader r(j);
  r.Str("format", e.format);
  r.Str("path", e.path);
  return r.err;
}

Error decodeTarget(const Json& j, ManifestTarget& t) {
  Reader r(j);
  r.Str("name", t.name);
  r.Str("description", t.description);
  r.Str("root", t.root);
  r.optStrList("command", t.command);
  r.StrMap("literal_env", t.literal_env);
  r.list("delivery", "ManifestDelivery", t.delivery, decodeDelivery);
  r.list("examples", "ManifestExample", t.examples, decodeExample);
  return r.err;
}

Result<RepoManifest> decodeManifest(const Json& doc) {
  RepoManifest m;
  if (doc.is_null()) return m;
  if (!doc.is_object()) {
    return Fail(base::UnmarshalTypeError(base::KindName(doc), "RepoManifest"));
  }
  Reader r(doc);
  r.Str("version", m.version);
  r.record("project", "ManifestProject", m.project, decodeProject);
  r.list("references", "ManifestReference", m.references, decodeReference);
  r.list("requirements", "ManifestRequirement", m.requirements, decodeRequirement);
  r.list("credential_sets", "ManifestCredentialSet", m.credential_sets, decodeCredentialSet);
  r.list("targets", "ManifestTarget", m.targets, decodeTarget);
  r.Str("default_capture_policy", m.default_capture_policy);
  if (r.err) return Fail(r.err);
  return m;
}

// ---- Encoding ----

void putIfSet(OrderedJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

OrderedJson stringMap(const std::map<std::string, std::string>& m) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

template <typename T, typename Encode>
void putList(OrderedJson& j, const char* key, const std::vector<T>& list, Encode encode) {
  if (list.empty()) return;
  OrderedJson arr = OrderedJson::array();
  for (const T& item : list) arr.push_back(encode(item));
  j[key] = std::move(arr);
}

OrderedJson encodeDelivery(const ManifestDelivery& d) {
  OrderedJson j = OrderedJson::object();
  j["as"] = d.as;
  j["name"] = d.name;
  putIfSet(j, "ref", d.ref);
  putIfSet(j, "from_set", d.from_set);
  putIfSet(j, "role", d.role);
  putIfSet(j, "output", d.output);
  return j;
}

OrderedJson encodeTarget(const ManifestTarget& t) {
  OrderedJson j = OrderedJson::object();
  j["name"] = t.name;
  putIfSet(j, "description", t.description);
  putIfSet(j, "root", t.root);
  if (t.command && !t.command->empty()) j["command"] = *t.command;
  if (!t.literal_env.empty()) j["literal_env"] = stringMap(t.literal_env);
  putList(j, "delivery", t.delivery, encodeDelivery);
  putList(j, "examples", t.examples, [](const ManifestExample& e) {
    return OrderedJson{{"format", e.format}, {"path", e.path}};
  });
  return j;
}

}  // namespace

Result<RepoManifest> DecodeRepoManifest(std::string_view projectRoot, std::string_view data,
                                        const base::Environment& env) {
  Result<Json> doc = base::Parse(data);
  if (!doc) return Fail(base::Wrap(doc.error(), "decode repo manifest"));
  if (Error err = rejectLocalAuthority(*doc, "")) return Fail(err);
  Result<RepoManifest> manifest = decodeManifest(*doc);
  if (!manifest) return Fail(base::Wrap(manifest.error(), "decode repo manifest"));
  if (Error err = manifest->Validate(projectRoot, env)) return Fail(err);
  return manifest;
}

std::map<std::string, std::string> ManifestAliases(const RepoManifest& manifest) {
  std::map<std::string, std::string> aliases;
  for (const ManifestReference& ref : manifest.references) {
    if (base::TrimSpace(ref.alias).empty() || base::TrimSpace(ref.item).empty()) continue;
    aliases[ref.alias] = ref.item;
  }
  return aliases;
}

Result<std::string> ReadRepoManifestFile(std::string_view projectRoot) {
  return base::ReadRegularFile(base::JoinPath(projectRoot, kRepoManifestFileName),
                               kRepoManifestMaxBytes);
}

Result<LoadedRepoManifest> LoadRepoManifestWithIdentity(std::string_view projectRoot,
                                                        const base::Environment& env) {
  Result<std::string> data = ReadRepoManifestFile(projectRoot);
  if (!data) return Fail(data.error());
  Result<RepoManifest> manifest = DecodeRepoManifest(projectRoot, *data, env);
  if (!manifest) return Fail(manifest.error());
  return LoadedRepoManifest{std::move(*manifest), base::Sha256Hex(*data)};
}

Result<RepoManifest> LoadRepoManifest(std::string_view projectRoot, const base::Environment& env) {
  Result<LoadedRepoManifest> loaded = LoadRepoManifestWithIdentity(projectRoot, env);
  if (!loaded) return Fail(loaded.error());
  return std::move(loaded->manifest);
}

std::string EncodeRepoManifest(const RepoManifest& m) {
  OrderedJson j = OrderedJson::object();
  j["version"] = m.version;
  OrderedJson project = OrderedJson::object();
  putIfSet(project, "name", m.project.name);
  putIfSet(project, "description", m.project.description);
  j["project"] = std::move(project);
  j["references"] = nullptr;
  putList(j, "references", m.references, [](const ManifestReference& r) {
    return OrderedJson{{"alias", r.alias}, {"item", r.item}};
  });
  putList(j, "requirements", m.requirements, [](const ManifestRequirement& r) {
    OrderedJson e = OrderedJson::object();
    e["ref"] = r.ref;
    e["kind"] = r.kind;
    e["required"] = r.required;
    e["classification"] = r.classification;
    putIfSet(e, "description", r.description);
    return e;
  });
  putList(j, "credential_sets", m.credential_sets, [](const ManifestCredentialSet& s) {
    OrderedJson e = OrderedJson::object();
    e["name"] = s.name;
    e["kind"] = s.kind;
    putIfSet(e, "description", s.description);
    e["members"] = stringMap(s.members);
    return e;
  });
  putList(j, "targets", m.targets, encodeTarget);
  putIfSet(j, "default_capture_policy", m.default_capture_policy);
  return base::EncodeIndent(j) + "\n";
}

}  // namespace velk::store
