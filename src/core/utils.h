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

// Escapes quote, backslash and control characters so the text can sit inside a JSON string; a
// byte that is not part of UTF-8 becomes the character of its value ("\u00ff"), so the document
// stays UTF-8 whatever a peer sent.
std::string jsonEscape(const std::string& text);

// A whole decimal number: an optional sign and digits, blanks around them allowed, nothing else
// ("1e3", "0x2329" and "12abc" are no numbers). False also when it does not fit in 32 bits.
bool parseDecimal(const std::string& text, int& out);

// Text from outside (stream ids, posted configuration) made safe for one log line: control
// characters and backslashes are written as escapes ("\n", "\x01"), so nothing can forge a line.
std::string printableText(const std::string& text);
