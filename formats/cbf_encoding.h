// The text encodings of CBF binary sections: an imgCIF file may hold a
// section's bytes as base64, quoted-printable, octal, decimal or
// hexadecimal words, or base32k (UTF-16) text instead of raw bytes.  These
// decoders work on the encoded text in memory, so that damaged input can be
// tried on them alone.
//
// The text given to a decoder runs from the first byte after the empty line
// that ends the section's MIME header up to the first byte of its closing
// boundary line "--CIF-BINARY-FORMAT-SECTION----"; the line ends before that
// line belong to it.  What CBFlib's writer puts there:
//  - BASE64: lines of 72 characters, "=" padding on the last group, then
//    an empty line;
//  - QUOTED-PRINTABLE: lines of at most 76 characters, every one ended by a
//    soft break "=", then an empty line;
//  - X-BASE8, X-BASE10, X-BASE16: two "#" comment lines, then lines of
//    words behind a prefix such as "H4>" (letter, bytes per word, order),
//    then an empty line;
//  - X-BASE32K: a UTF-16 byte-order mark, one line of UTF-16 characters
//    with a trailing "=" when the last one is mostly padding, a UTF-8
//    byte-order mark and one line end (no empty line).
// Line ends are LF, CR or CR LF as the file's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cbf_elements.h"

enum class eCbfEncoding {
  kBinary,
  kBase64,
  kQuotedPrintable,
  kBase8,
  kBase10,
  kBase16,
  kBase32k,
  kUnknown,
};

// The encoding a Content-Transfer-Encoding value names: its first word in
// any letter case ("BASE64", "Quoted-Printable", "x-base16"), white space
// before it skipped; what follows the word after white space, "(" or ";"
// (a comment, "; charset=utf-8") is not looked at.  kUnknown for any other
// word, quoted ones and those run on into other characters ("BASE64,").
eCbfEncoding eCbfEncodingOf(const std::string& sValue);

// The section's name for messages: "BINARY", "BASE64", "QUOTED-PRINTABLE",
// "X-BASE8", "X-BASE10", "X-BASE16", "X-BASE32K" or "unknown".
const char* pcCbfEncodingName(eCbfEncoding e);

// Decodes the encoded text pcText[0, nText) of a section into *pvecOut
// (its contents replaced): kGood when it holds exactly nExpectedBytes bytes
// (X-Binary-Size: no writer encodes the padding of X-Binary-Size-Padding).
// At most nExpectedBytes bytes are stored; the vector holds those decoded
// (fewer on kShort).  kLong when the text holds more, kShort when less,
// kBadCode for a character, group, word or line the encoding does not
// allow, and for kBinary and kUnknown, which are not text encodings.
//
// Outside the encoded characters, NUL bytes and the byte-order marks
// EF BB BF, FE FF and FF FE are skipped in the text of every encoding but
// base32k: all of its characters are ASCII, so the text reads alike in
// US-ASCII, UTF-8 and UTF-16 of either order.
//  - BASE64: any character outside the alphabet and "=" is skipped; the
//    padding must complete the last group (its spare bits zero), and no
//    character of the alphabet may follow it.
//  - QUOTED-PRINTABLE: "=" and two hex digits (either case) is a byte;
//    "=" before a line end, blanks allowed between, is a soft break; the
//    printable characters but "=", blank and tab stand for themselves;
//    blanks before a line end are dropped.  A line end without "=" before
//    it ends the data: only blank lines may follow.
//  - X-BASE8/10/16: each line of words starts with the prefix of the
//    encoding's letter (O, D or H), a word size of 1 to 8 bytes and "<" or
//    ">"; "#" starts a comment to the line's end.  A word holds at most its
//    size in bytes.  Words of ">" lines are the bytes least significant
//    first, those of "<" lines most significant first; a last word of k
//    bytes fewer has k "==" after its digits on a ">" line, before them on
//    a "<" line, and no word may follow it.
//  - X-BASE32K: UTF-16 in the order its byte-order mark gives (a UTF-8 mark
//    returns to 8-bit text, where only ASCII may stand); each character
//    from U+0100 to U+80FF carries 15 bits, ASCII printable characters and
//    white space are skipped, and a trailing "=" drops the last byte, which
//    is padding.  The padding bits must be zero and fill less than a
//    character.  Base32k characters in UTF-8 are not read (kBadCode).
eCbfDecode eCbfDecodeText(eCbfEncoding e, const uint8_t* pcText, size_t nText,
                          size_t nExpectedBytes, std::vector<uint8_t>* pvecOut);
