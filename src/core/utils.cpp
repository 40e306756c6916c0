#include "core/utils.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the well-formed UTF-8 sequence at `at` (no overlong forms, surrogates or numbers
// above U+10FFFF), or 0 when the bytes there are none.
size_t utf8SequenceAt(const std::string& text, size_t at) {
  // Returns 0 past the end, and no continuation range accepts 0. A truncated sequence therefore
  // yields 0 instead of reading beyond the string.
  auto byte = [&](size_t i) -> unsigned char {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
  };
  auto follows = [&](size_t i, unsigned char low, unsigned char high) { return byte(i) >= low && byte(i) <= high; };
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  // Lead bytes 0xc0 and 0xc1 are left out because they can only start overlong two-byte forms.
  if (c >= 0xc2 && c <= 0xdf) return follows(1, 0x80, 0xbf) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    // After 0xe0 the second byte must be at least 0xa0, which rules out overlong forms. After 0xed
    // it must be at most 0x9f, which rules out UTF-16 surrogates.
    unsigned char low = c == 0xe0 ? 0xa0 : 0x80;
    unsigned char high = c == 0xed ? 0x9f : 0xbf;
    return follows(1, low, high) && follows(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    // 0xf0 needs a second byte of 0x90 or more and 0xf4 one of 0x8f or less, which caps the code
    // point at U+10FFFF. Lead bytes 0xf5 and up fall through to 0.
    unsigned char low = c == 0xf0 ? 0x90 : 0x80;
    unsigned char high = c == 0xf4 ? 0x8f : 0xbf;
    return follows(1, low, high) && follows(2, 0x80, 0xbf) && follows(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}
}  // namespace

std::string trimText(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string toLowerText(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  // compare() limits the count to the text's length, so a text shorter than the prefix never
  // matches, and an empty prefix always does.
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> splitText(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  size_t from = 0;
  if (!separator.empty()) {
    // Example: "a, b,," split on "," gives "a", "b", "" and "". An empty separator leaves the
    // whole trimmed text as one piece.
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
      pieces.push_back(trimText(text.substr(from, at - from)));
  }
  pieces.push_back(trimText(text.substr(from)));
  return pieces;
}

void eraseFirst(std::string& text, const std::string& part) {
  size_t at = text.find(part);
  if (at != std::string::npos) text.erase(at, part.size());
}

std::string joinTexts(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

namespace {
// Backslash escapes for backslash, line feed, carriage return and tab (and the double quote when
// `quote`); other control bytes (and DEL when `del`) in `hexFormat`, and so are bytes that are
// not UTF-8 when `utf8`.
std::string escapeText(const std::string& text, bool quote, bool del, bool utf8, const char* hexFormat) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 && utf8) {
      size_t n = utf8SequenceAt(text, i);
      if (n > 0) {
        out.append(text, i, n);
        // Skips the rest of the sequence, less one for the loop's own increment.
        i += n - 1;
        continue;
      }
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == '"' && quote) {
          out += "\\\"";
        } else if (c < 0x20 || (c == 0x7f && del) || (c >= 0x80 && utf8)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, hexFormat, c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}
}  // namespace

std::string jsonEscape(const std::string& text) { return escapeText(text, true, false, true, "\\u%04x"); }

bool parseDecimal(const std::string& text, int& out) {
  std::string t = trimText(text);
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // At most ten digits are read, so the value stays below 10^10 and cannot overflow long long
  // before the 32-bit check. A lone sign or an empty text is refused here, which also keeps t[0]
  // valid below.
  if (i == t.size() || t.size() - i > 10) return false;
  long long value = 0;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return false;
    value = value * 10 + (t[k] - '0');
  }
  if (t[0] == '-') value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int>(value);
  return true;
}

std::string printableText(const std::string& text) { return escapeText(text, false, true, false, "\\x%02x"); }
