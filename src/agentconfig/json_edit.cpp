/*
 * Changes JSON by cutting and inserting byte ranges in its text, so that whatever lies outside the
 * edit keeps its bytes. A caller starts from `rootSpan`, walks down with `findMember`, `members`
 * or `elements`, and passes the span it reached to an editing function, which returns a new
 * string. New values are laid out in the document's own indentation and separators. Spans are
 * offsets into one particular text: after an edit, those behind the change no longer fit and must
 * be looked up again.
 */
#include "agentconfig/json_edit.hpp"

#include <algorithm>

#include "base/json_scan.hpp"

namespace velk::agentconfig::jsonedit {
namespace {

using base::IsJsonSpace;
using base::JsonValueEnd;
using base::SkipJsonSpace;

std::string decodeName(std::string_view literal) {
  auto parsed = base::Parse(literal);
  if (!parsed || !parsed->is_string()) return std::string(literal);
  return parsed->get<std::string>();
}

// The blanks and tabs that begin the line holding `pos`.
std::string lineIndent(std::string_view doc, size_t pos) {
  // Searching from `pos - 1` keeps a line break at `pos` itself from counting as the start of the
  // line.
  size_t start = doc.rfind('\n', pos == 0 ? 0 : pos - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  size_t end = start;
  while (end < doc.size() && (doc[end] == ' ' || doc[end] == '\t')) ++end;
  return std::string(doc.substr(start, end - start));
}

// The indentation step of the document: the indentation of the first indented line that
// holds a value, "  " when there is none.
std::string indentUnit(std::string_view doc) {
  size_t pos = 0;
  while ((pos = doc.find('\n', pos)) != std::string_view::npos) {
    ++pos;
    size_t end = pos;
    while (end < doc.size() && (doc[end] == ' ' || doc[end] == '\t')) ++end;
    // Lines of blanks alone say nothing about the indentation and are passed over.
    if (end > pos && end < doc.size() && !IsJsonSpace(doc[end])) {
      return std::string(doc.substr(pos, end - pos));
    }
  }
  return "  ";
}

// True when the document is written on one line (and holds more than an empty container).
bool oneLine(std::string_view doc) {
  // A bare `{}` is two bytes long and does not count as one line, so a new file gets the pretty
  // layout. Line breaks outside the root value do not matter.
  Span root = rootSpan(doc);
  return root.end - root.begin > 2 &&
         doc.substr(root.begin, root.end - root.begin).find('\n') == std::string_view::npos;
}

// `value` written at a line indented by `indent`: pretty over several lines, or compact when
// the document is written on one line.
std::string render(std::string_view doc, const base::OrderedJson& value, std::string_view indent) {
  if (oneLine(doc)) return base::Encode(value);
  const std::string unit = indentUnit(doc);
  std::string pretty = base::EncodeIndent(value);
  std::string out;
  size_t lineStart = 0;
  bool first = true;
  while (lineStart <= pretty.size()) {
    size_t nl = pretty.find('\n', lineStart);
    std::string_view line = std::string_view(pretty).substr(
        lineStart, nl == std::string::npos ? std::string::npos : nl - lineStart);
    // The first line gets no indentation because it continues a line that already exists, for
    // example after a key's colon.
    if (!first) {
      size_t blanks = 0;
      while (blanks < line.size() && line[blanks] == ' ') ++blanks;
      out += '\n';
      out += indent;
      // The encoder's two blanks per level are swapped for the document's unit: with tabs, a line
      // that began with four blanks gets `indent` plus two tabs. Splitting at line breaks cannot
      // cut a string, since JSON escapes them there.
      for (size_t level = 0; level < blanks / 2; ++level) out += unit;
      line.remove_prefix(blanks);
    }
    out += line;
    first = false;
    if (nl == std::string::npos) break;
    lineStart = nl + 1;
  }
  return out;
}

// What goes between the item before the last one (or the opening bracket) and the last item:
// the separator copied for a new item.
std::string separatorBefore(std::string_view doc, size_t prevEnd, size_t lastBegin,
                            bool afterOpen) {
  size_t from = prevEnd;
  if (!afterOpen) {
    // Steps over the previous item's comma, as callers write their own. Between the items of `1,\n
    // 2` this leaves "\n  ".
    from = SkipJsonSpace(doc, prevEnd);
    if (from < doc.size() && doc[from] == ',') ++from;
  }
  return std::string(doc.substr(from, lastBegin - from));
}

std::string indentAfterNewline(std::string_view sep) {
  size_t nl = sep.rfind('\n');
  return nl == std::string_view::npos ? std::string() : std::string(sep.substr(nl + 1));
}

// Replaces the bytes from `begin` up to but not including `end`; equal offsets make it a pure
// insertion.
std::string splice(std::string_view doc, size_t begin, size_t end, std::string_view with) {
  std::string out(doc.substr(0, begin));
  out += with;
  out += doc.substr(end);
  return out;
}

// The text of a container that was empty and now holds one item.
std::string filledContainer(std::string_view doc, Span container, std::string_view item, char open,
                            char close) {
  // The result includes both brackets and replaces the whole container, dropping any blanks it
  // held. On a line indented by two with a unit of two, the item lands at four and the closing
  // bracket at two.
  if (oneLine(doc)) return std::string(1, open) + std::string(item) + close;
  std::string parent = lineIndent(doc, container.begin);
  return std::string(1, open) + "\n" + parent + indentUnit(doc) + std::string(item) + "\n" +
         parent + close;
}

// Removes item `k` of `items` (ranges from the start of the first token to the end of the
// item) inside the container `container`.
std::string removeItem(std::string_view doc, Span container, const std::vector<Span>& items,
                       size_t k) {
  // A sole item takes all the space between the brackets with it. An earlier item goes together
  // with its following comma, the last one with the comma before it: `[1, 2, 3]` becomes `[1, 3]`
  // without the second and `[1, 2]` without the third.
  if (items.size() == 1) return splice(doc, container.begin + 1, container.end - 1, "");
  if (k + 1 < items.size()) return splice(doc, items[k].begin, items[k + 1].begin, "");
  return splice(doc, items[k - 1].end, items[k].end, "");
}

Span spanAt(std::string_view doc, size_t begin) { return Span{begin, JsonValueEnd(doc, begin)}; }

}  // namespace

Span rootSpan(std::string_view doc) {
  size_t i = 0;
  // A byte order mark is skipped but still counted, so the offsets fit the full text.
  if (doc.starts_with("\xEF\xBB\xBF")) i = 3;
  i = SkipJsonSpace(doc, i);
  return Span{i, JsonValueEnd(doc, i)};
}

std::vector<Member> members(std::string_view doc, Span object) {
  std::vector<Member> out;
  auto found = base::JsonMembers(doc, object.begin);
  // An object that cannot be scanned looks like an empty one to callers, so the text should be
  // known to parse before it is edited.
  if (!found) return out;
  for (const base::JsonMemberSpan& s : *found) {
    Member m;
    m.key = Span{s.keyBegin, s.keyEnd};
    m.name = decodeName(doc.substr(m.key.begin, m.key.end - m.key.begin));
    m.value = Span{s.valueBegin, s.valueEnd};
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Span> elements(std::string_view doc, Span array) {
  std::vector<Span> out;
  size_t i = SkipJsonSpace(doc, array.begin + 1);
  if (i >= array.end || doc[i] == ']') return out;
  while (true) {
    i = SkipJsonSpace(doc, i);
    out.push_back(spanAt(doc, i));
    i = SkipJsonSpace(doc, out.back().end);
    if (i < doc.size() && doc[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return out;
}

std::optional<Span> findMember(std::string_view doc, Span object, std::string_view name) {
  std::optional<Span> found;
  for (const Member& m : members(doc, object)) {
    // No early exit: among duplicate names the last one wins.
    if (m.name == name) found = m.value;
  }
  return found;
}

std::string setMember(std::string_view doc, Span object, std::string_view name,
                      const base::OrderedJson& value) {
  std::vector<Member> ms = members(doc, object);
  std::string out(doc);
  bool replaced = false;
  // Goes from back to front because the spans were taken from `doc`: a splice moves only what lies
  // behind it, so earlier spans still fit `out`. Duplicates of the name all receive the new value.
  for (size_t k = ms.size(); k-- > 0;) {
    if (ms[k].name != name) continue;
    out = splice(out, ms[k].value.begin, ms[k].value.end,
                 render(doc, value, lineIndent(doc, ms[k].key.begin)));
    replaced = true;
  }
  if (replaced) return out;
  const std::string key = base::EncodeString(name);
  if (ms.empty()) {
    std::string parent = lineIndent(doc, object.begin);
    std::string item =
        key + (oneLine(doc) ? ":" : ": ") + render(doc, value, parent + indentUnit(doc));
    return splice(doc, object.begin, object.end, filledContainer(doc, object, item, '{', '}'));
  }
  const Member& last = ms.back();
  // The new member copies the spacing in front of the last one. In `{\n  "a": 1\n}` that is the
  // text after the brace, "\n  ", so adding `b` inserts `,\n  "b": 2` right behind the `1`.
  std::string sep = ms.size() == 1
                        ? separatorBefore(doc, object.begin + 1, last.key.begin, true)
                        : separatorBefore(doc, ms[ms.size() - 2].value.end, last.key.begin, false);
  // Copies the colon with the blanks around it, so a file written with `"a" : 1` stays uniform.
  std::string colon(doc.substr(last.key.end, last.value.begin - last.key.end));
  std::string item = "," + sep + key + colon + render(doc, value, indentAfterNewline(sep));
  return splice(doc, last.value.end, last.value.end, item);
}

std::string removeMember(std::string_view doc, Span object, std::string_view name) {
  std::string out(doc);
  while (true) {
    // Scanned afresh in each round, since a removal shifts the later offsets; `object.begin` holds
    // because the cuts lie behind it. The loop ends once no duplicate is left.
    Span obj = spanAt(out, object.begin);
    std::vector<Member> ms = members(out, obj);
    auto it = std::find_if(ms.rbegin(), ms.rend(), [&](const Member& m) { return m.name == name; });
    if (it == ms.rend()) return out;
    std::vector<Span> items;
    for (const Member& m : ms) items.push_back(Span{m.key.begin, m.value.end});
    // Turns the reverse iterator into a forward index: with three members, a match on the last
    // gives 3 - 0 - 1 = 2.
    out = removeItem(out, obj, items, static_cast<size_t>(ms.rend() - it - 1));
  }
}

// Does not look for an equal element, so appending the same value twice lists it twice.
std::string appendElement(std::string_view doc, Span array, const base::OrderedJson& value) {
  std::vector<Span> els = elements(doc, array);
  if (els.empty()) {
    std::string parent = lineIndent(doc, array.begin);
    std::string item = render(doc, value, parent + indentUnit(doc));
    return splice(doc, array.begin, array.end, filledContainer(doc, array, item, '[', ']'));
  }
  const Span& last = els.back();
  std::string sep = els.size() == 1
                        ? separatorBefore(doc, array.begin + 1, last.begin, true)
                        : separatorBefore(doc, els[els.size() - 2].end, last.begin, false);
  std::string item = "," + sep + render(doc, value, indentAfterNewline(sep));
  return splice(doc, last.end, last.end, item);
}

std::string removeElements(std::string_view doc, Span array, const std::vector<Span>& drop) {
  std::vector<Span> original = elements(doc, array);
  std::vector<size_t> indices;
  for (size_t k = 0; k < original.size(); ++k) {
    for (const Span& d : drop) {
      // Elements are recognised by their start offset, so `drop` must come from `elements` on this
      // same text, with each span in it once.
      if (d.begin == original[k].begin) indices.push_back(k);
    }
  }
  std::string out(doc);
  // The highest index goes first so that the lower ones stay right: dropping 0 and 2 of `[a, b,
  // c]` gives `[a, b]`, then `[b]`.
  for (size_t n = indices.size(); n-- > 0;) {
    Span arr = spanAt(out, array.begin);
    out = removeItem(out, arr, elements(out, arr), indices[n]);
  }
  return out;
}

}  // namespace velk::agentconfig::jsonedit
