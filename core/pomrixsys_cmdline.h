// Command line, text wrapping, tokens, tables and formatted printing.
//
// The programs built on the library record their command line (for their
// log files), can rebuild their arguments from the "Command line:" section
// of one of their own logs, wrap text at a width with an indent, split text
// into words and symbols, print titled tables of numbers with summary rows
// and print formatted text that can also be copied into a string.
#pragma once

#include <vector>

#include "Cstring.h"
#include "qmarray.h"

// The last command line recorded by sGetCommandLine: every argument
// (the program name included) followed by one blank.
extern Cstring g_sCommandLine;

// The arguments rebuilt by nModifyCommandLine, each followed by a NUL
// character, one after the other.
extern Cstring g_sModifiedCommandLine;

// Start of each rebuilt argument inside g_sModifiedCommandLine; its storage
// is the new argument vector. The element after the last argument (outside
// the array's size) is a null pointer, as in any argument vector.
extern itr<char*> g_apcModifiedCommandLine;

// When a host program sets it, lprintf appends its output to this string.
extern Cstring* g_psPrintfLog;

// Values that stand in a table's value array for a summary of the column
// above them: its average, largest value, smallest value or sum.
extern const double g_fTableAverage;  // 1.123456e-90
extern const double g_fTableMax;      // 2.123456e-90
extern const double g_fTableMin;      // 3.123456e-90
extern const double g_fTableSum;      // 4.123456e-90

// Records the arguments in g_sCommandLine and returns them joined by
// blanks. When nMaxWidth is not 0, a line that would grow beyond nMaxWidth
// characters is continued on the next one: " \", a newline and three blanks
// come before the argument.
Cstring sGetCommandLine(int argc, char** argv, int nMaxWidth);

// When the program was given exactly one argument (nArgc is 2) and it
// contains ".log", the log file's "Command line:" section (as written with
// the form of sGetCommandLine) becomes the new argument vector: nArgc and
// *pargv are replaced, an INFO line is printed and the arguments are written
// to the file "logcmd" in the working directory. Otherwise, or when the log
// cannot be read or holds no command line, nothing changes. Returns 0.
int nModifyCommandLine(unsigned int& nArgc, char*** pargv);

// The text indented by nTabCount blanks and wrapped at the last blank once a
// line is wider than nMaxWidth; every continuation line and every line after
// a newline of the text is indented the same way. A word longer than the
// width is not broken.
Cstring sTabFormat(const Cstring& sString, int nTabCount, int nMaxWidth);

// Splits the text into words at tab, newline, carriage return and blank;
// the separators are overwritten in sStringIn's buffer with NUL characters
// (so sStringIn afterwards reads as its first word). Without symbols every
// word is a token; with a symbol list each word is also cut at every
// occurrence of a symbol (the earliest one first, on a tie the symbol listed
// first), the pieces and the symbols being tokens in their order. Empty
// symbols are ignored. Returns 0.
int nTokenize(Cstring& sStringIn, std::vector<Cstring>& asTokensOut,
              std::vector<Cstring>* pasSymbols = nullptr);

// Prints a titled table on standard output. Each column has a header of one
// or two rows (separated by a newline) and a printf format holding its
// conversions: "%c" takes its value as a character, "%d" as an int, "%f"
// as a double (flags, width, precision and an "l" may stand before the
// conversion character; "%%" prints "%"; text around them is printed as it
// is). The values are taken row by row; a value equal to one of the table
// sentinels prints the average, largest value, smallest value or sum of the
// same column in the rows above it (0 when there are none). A line of dashes
// stands before the last row of a table of two or more rows and after the
// table. bLastRowIsSummary is not used. Returns 0, or 1 with nothing
// printed when a format cannot be used or the number of values is not a
// multiple of the number of conversions.
int nPrintTable(Cstring& sTableTitle, std::vector<Cstring>& asTableHeaders,
                std::vector<Cstring>& asTableFormat, itr<double>& afValues,
                bool bLastRowIsSummary);

// Formats the arguments by the printf rules (no limit on the length), writes
// the text on standard output, appends it to *g_psPrintfLog when that
// pointer is set, and returns the text's length (-1 when the format cannot
// be used).
int lprintf(const char* pcFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
