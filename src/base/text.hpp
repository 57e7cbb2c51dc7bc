// Unicode-aware text helpers over UTF-8 strings.
//
// All functions are stateless and safe to call from several threads. Invalid UTF-8 is never an
// error here: each bad byte counts as one code point U+FFFD where code points are counted,
// and is kept as it is where text is copied (except ToValidUTF8, which replaces it).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded code point and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  size_t size;
};

// Decodes the first code point of `s`. An empty input gives {U+FFFD, 0}; an invalid or
// truncated sequence, an encoded surrogate or an over-long form gives {U+FFFD, 1}.
DecodedRune DecodeRune(std::string_view s);
// Decodes the last code point of `s`, with the same conventions.
DecodedRune DecodeLastRune(std::string_view s);
// Appends the UTF-8 form of `r`; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Unicode White_Space.
bool IsSpace(char32_t r);
// Letters, marks, numbers, punctuation, symbols and U+0020 (what `Quote` keeps as is).
bool IsPrint(char32_t r);
// Unicode simple lower-case mapping (r itself when it has none).
char32_t ToLowerRune(char32_t r);
// Unicode simple case folding (statuses C and S; r itself when it has none). Two runes are
// equal without regard to case exactly when their foldings are equal.
char32_t FoldRune(char32_t r);

// `s` without leading and trailing White_Space.
std::string TrimSpace(std::string_view s);
// The same as a view into `s`: no copy, so a secret can be judged blank without leaving one.
std::string_view TrimSpaceView(std::string_view s);
// Lower-cased by the simple mapping; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
// Equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Number of code points; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// Valid UTF-8 made only of characters `IsPrint` accepts: text `Quote` would leave as it is.
bool PrintableText(std::string_view s);
// `s` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD (one
// replacement per byte).
std::string ToValidUTF8(std::string_view s);

// Pieces between the separators: an empty `s` gives {""}; an empty
// `sep` splits after each UTF-8 sequence.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Pieces separated by runs of White_Space; none when `s` is all space.
std::vector<std::string> Fields(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);
// `s` followed by blanks up to `width` code points (`%-Ns`); unchanged when already as wide.
std::string PadRight(std::string_view s, size_t width);

// Edit distance over code points (insertions, deletions and substitutions cost 1).
int Levenshtein(std::string_view a, std::string_view b);

// The candidate nearest to `word` ignoring case: within edit distance 1 for words of up to three
// code points, else 2; the earliest candidate wins a tie. None when nothing is close enough.
std::optional<std::string> ClosestMatch(std::string_view word,
                                        const std::vector<std::string>& candidates);

}  // namespace velk::base
