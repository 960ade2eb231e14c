// Trimming of blanks and curly braces and splitting of value lists, on
// standard strings. Blanks are " ", "\t" and "\n".
#pragma once

#include <string>

void StripLeadingWhitespace(std::string& s);
void StripTrailingWhitespace(std::string& s);
void StripWhitespace(std::string& s);

// Position of the "}" matching the "{" at nPos, or -1 when unbalanced.
int FindMatchingCurlyBrace(const std::string& s, int nPos);

// Removes blanks and every pair of braces that encloses the whole string.
void StripCurlyBraces(std::string& s);

// Removes the first value of a blank-separated list (a braced group counts
// as one value) from s and returns it.
std::string ExtractFirstValue(std::string& s);
