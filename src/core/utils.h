#pragma once
#include <string>
#include <vector>

// Blank, tab, LF and CR only.
std::string trimText(const std::string& text);
std::string toLowerText(std::string text);
bool startsWith(const std::string& text, const std::string& prefix);
// Pieces are trimmed; empty pieces are kept and an empty text gives one empty piece.
std::vector<std::string> splitText(const std::string& text, const std::string& separator);
void eraseFirst(std::string& text, const std::string& part);
std::string joinTexts(const std::vector<std::string>& items, const std::string& separator);

// Escapes quote, backslash and control characters so the text can sit inside a JSON string.
std::string jsonEscape(const std::string& text);

// Decimal conversion in the manner of std::stoi (leading blanks, sign, digits, rest ignored).
// Returns false when no number can be read or it does not fit in 32 bits.
bool parseDecimal(const std::string& text, int& out);
