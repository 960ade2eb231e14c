// The framing of the binary sections of a CBF file: its text followed as
// CBFlib's parser meets it, each section's MIME header read and checked.
// The check works on bytes in memory or on a descriptor read by offset, so
// that damaged input can be tried on it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// One binary section as its MIME header describes it.
struct tCbfSection {
  size_t nBoundary = 0;         // offset of the opening boundary line
  // The offset just past the boundary text and the first byte of its line
  // end: where CBFlib's parser takes a section's MIME header to start (the
  // position it reports for a section in a text encoding).
  size_t nAfterBoundary = 0;
  bool bBinaryEncoding = false; // Content-Transfer-Encoding BINARY
  bool bHasData = false;        // the start marker follows the header
  size_t nDataStart = 0;        // offset of the first data byte (after the marker)
  // A section in a text encoding: its text from the byte after the line
  // that ends the MIME header up to where CBFlib's parser ends it: the
  // first byte of its closing boundary "--CIF-BINARY-FORMAT-SECTION----",
  // of the first "----" CBFlib takes for the end when no boundary text
  // stands before it, or the end of the file.
  size_t nTextStart = 0;
  size_t nTextEnd = 0;
  long long llSize = -1;        // X-Binary-Size, -1 when absent
  long long llElements = -1;    // X-Binary-Number-of-Elements
  long long llId = -1;          // X-Binary-ID
  long long llFast = -1;        // X-Binary-Size-Fastest-Dimension
  long long llMid = -1;         // X-Binary-Size-Second-Dimension
  long long llSlow = -1;        // X-Binary-Size-Third-Dimension
  long long llPadding = -1;     // X-Binary-Size-Padding
  std::string sEncoding;        // Content-Transfer-Encoding
  std::string sConversions;     // the conversions parameter of Content-Type, unquoted
  std::string sElementType;     // X-Binary-Element-Type, unquoted
  std::string sByteOrder;       // X-Binary-Element-Byte-Order
  std::string sMd5;             // Content-MD5
};

enum eCbfFraming {
  eCbfFramingGood = 0,
  eCbfFramingDamaged = 1,   // a boundary, header line or field that is not well formed
  eCbfFramingSizeDoesNotFit = 2,  // an announced size that the file cannot hold
  eCbfFramingLongName = 3,  // a data name, data block or save frame name over kCbfLongestName
  eCbfFramingOldBinary = 4, // a text field CBFlib would take for an old-style binary value
  eCbfFramingBadLoop = 5,   // a "loop_" not followed by a data name
  eCbfFramingSaveFrameLoop = 6,  // a loop in a save frame whose first data name has no category
  eCbfFramingCostlyCif = 7, // CIF text beyond kCbfCifBudget (see there)
  eCbfFramingDeepNesting = 8,  // data blocks and save frames nested beyond kCbfDeepestNesting
};

// The text of an outcome for the reader's message, "damaged binary section
// framing" and the like.
const char* pcCbfFramingText(eCbfFraming e);

// The longest name the check lets CBFlib's parser see, in bytes (NUL bytes
// not counted, as CBFlib drops them): a data name ("_category.item" or
// "_item", its "_" counted), and the name of a data block or save frame
// after its "data_" or "save_" (in any letter case).  CIF limits names to
// 75 characters; CBFlib warns about a longer data name and fails on a
// longer block or frame name, or a category name of more than 73, and it
// builds its messages from these names in a 512-byte buffer that a name of
// some 230 bytes overruns ("item category name %s inconsistent with
// category %s", "data block %s ends with no content", ...).
constexpr size_t kCbfLongestName = 75;

// A stretch [llBegin, llEnd) of a file (file offsets) holding the text of
// a text field that CBFlib's parser would rescan from the field's start at
// each of its dashes: its time grows with the field's length times its
// dashes (a field of 100 KB of "# ----" lines takes it more than a second,
// one of 1 MB of "--" lines minutes).  Only text is in it, never a
// boundary line, a MIME header or binary data.
struct tCbfTextRange {
  long long llBegin = 0;
  long long llEnd = 0;
};

// The rescan cost, in bytes rescanned (the sum over a field's dashes of
// their offsets in the field), from which a field's text is taken as a
// tCbfTextRange: some 30 microseconds of CBFlib's time (it rescans about
// 2 bytes a nanosecond).  The fields below it cost CBFlib at most
// sqrt(kCbfCostlyField / 2), about 180 bytes rescanned, per byte of their
// text: a time that grows with the text's length, not with its square.
constexpr long long kCbfCostlyField = 65536;

// CBFlib's parser does not take a time linear in the CIF text it parses.
// It builds a tree of data blocks, save frames, categories and columns and
// merges into it what the text repeats (see cbf_tree_cost.h): each name it
// looks up among the children of its node, walking them from the last one
// back and comparing the names letter by letter in any letter case; at the
// end of each element it counts the rows of each column of the element's
// category; each loop value it appends to its column, whose array it grows
// by copying, after shifting the loop's list of columns by one.  Its lexer
// takes some 40 ns a byte of CIF text, and it prints a message for each
// invalid character, each value without a data name and the like.  The
// framing check feeds the text's tokens to a model of that tree
// (CcbfTreeCost), which sums the work in units of 10 ps of CBFlib's time
// (one core, Debian's CBFlib 0.9.7 in a new process, its messages to a
// file):
//  - each byte of the CIF text outside text fields (tokens, white space,
//    comments): kCbfCifByteCost; of a text field: kCbfCifFieldByteCost;
//    each byte CBFlib reads past without parsing it (a MIME header, what
//    follows a section's data up to its "----", the rest of its field, a
//    NUL byte): kCbfCifSkipCost;
//  - each token: kCbfCifTokenCost; a data name, or the header of a data
//    block or save frame, kCbfCifNameCost more for the nodes CBFlib makes;
//  - each look-up of a name among the children of a node (a data block
//    among the blocks, twice; a save frame or a category among the
//    children of its block or frame; a column among the columns of its
//    category; none for an item without a category, which gets a category
//    of its own each time): kCbfCifChildCost for each child compared, from
//    the last one back to the match (all of them when there is none), and
//    kCbfCifLetterCost for each letter compared, one more than the start
//    the name shares with the child, taken as the longest start any
//    child's name shares with it;
//  - the end of an element (a data name and its value, a loop, a save
//    frame): kCbfCifCheckCost for each column of its category;
//  - each loop value: kCbfCifColumnCost for each column its loop names,
//    kCbfCifRowCost for each row its column holds before it, from this
//    loop and every loop of that column before;
//  - each message CBFlib prints: kCbfCifMessageCost (an invalid byte, a
//    value without a data name, a data name without a value, a duplicate
//    data block, an empty block name, a save frame left open, an empty save
//    frame, an element whose category's columns hold unequal rows or none,
//    a binary section whose header gives no size or 0; some 1.5 us to a
//    file, five times that for a terminal);
//  - each binary section (its value made, kept and released):
//    kCbfCifSectionCost, and kCbfCifHeaderLineCost for each line of its
//    MIME header, its boundary line and the empty line that ends it
//    included, which CBFlib compares with every field it knows (their
//    bytes cost kCbfCifSkipCost as well);
//  - each step of CBFlib's walks up to the root of its tree, from a data
//    block or save frame as deep as the blocks and frames above it (see
//    cbf_tree_cost.h): at each data block, at the end of the parse and at
//    the reader's look-up of "_array_data.data": kCbfCifDepthCost;
// and refuses a file whose text costs more than kCbfCifBudget, 0.8 s of
// CBFlib's time, as eCbfFramingCostlyCif.  That is 8,729 data names of one
// category, 10,208 categories of one data name, 7,193 data blocks, 10,032
// save frames, a two-column loop of 235,197 rows, a one-column loop of
// 335,629 quoted values, a loop of 10,022 columns, 272,403 items without a
// category, 20 MB of comments, 99,513 invalid bytes, 95,612 values without
// a data name, a loop of 189,000 binary sections of the shortest MIME
// headers or of 94,000 of full ones, or any mix of these that costs as
// much; data blocks,
// save frames, categories, columns and loops named again count as what
// CBFlib merges them into (1,000 data blocks all named "data_x" of 100 new
// data names each are 100,000 data names of one category).  Full imgCIF
// headers hold a few hundred data names and loops of a few thousand rows,
// a few hundredths of the budget.  bench/cbf_tree_bench times CBFlib
// against the model on known shapes and random texts that mix every
// construct: on those of seeds 1 and 2 (200 each) that take it 20 ms or
// more, text at the budget takes CBFlib between 0.29 and 0.98 s, most of
// them near 0.6 s, the most a deep tree of long names that share their
// start, whose nodes its look-ups find out of the processor's cache.  The
// model is the strictest on look-ups among many short names, where it
// takes every child to share the longest start any does and the child's
// node to be out of the processor's cache, as it often is in a large tree.
constexpr long long kCbfCifByteCost = 3900;
constexpr long long kCbfCifFieldByteCost = 2100;
constexpr long long kCbfCifSkipCost = 900;
constexpr long long kCbfCifTokenCost = 25000;
constexpr long long kCbfCifNameCost = 180000;
constexpr long long kCbfCifChildCost = 900;
constexpr long long kCbfCifLetterCost = 115;
constexpr long long kCbfCifCheckCost = 560;
constexpr long long kCbfCifColumnCost = 30;
constexpr long long kCbfCifRowCost = 1;
constexpr long long kCbfCifMessageCost = 800000;
constexpr long long kCbfCifSectionCost = 60000;
constexpr long long kCbfCifHeaderLineCost = 20000;
constexpr long long kCbfCifDepthCost = 1500;
constexpr long long kCbfCifBudget = 80000000000LL;

// A data block that comes while a save frame is open is made inside it (a
// save frame is made in its block), so that text that leaves a frame open
// before each block nests them as deep as it goes on: CBFlib's look-up of
// a data name after the parse and its release of the tree recurse through
// every level, and 60,000 levels overflow its stack.  Real files nest
// nothing (a save frame in a block is 2 deep); the framing check refuses a
// block or frame more than kCbfDeepestNesting deep, counted from the file
// (eCbfFramingDeepNesting).
constexpr long long kCbfDeepestNesting = 1000;

// Checks the framing of every binary section of a file, following its text
// as CBFlib's parser meets it:
//  - NUL bytes are dropped from the text wherever they stand (in lines,
//    header lines, boundaries and the "----" after the data), as CBFlib
//    drops them; lines end at CR, LF, CR LF or LF CR;
//  - a line of the CIF text starting with ";" opens a text field; in a text
//    field, a line starting with ";" followed by white space (blank, tab,
//    CR, LF, VT, FF) or the end of the file closes it, and one followed by
//    anything else (";note: beam refilled", ";x") is text of the field;
//  - a line of a text field that is the boundary
//    "--CIF-BINARY-FORMAT-SECTION--", in any letter case, opens a section;
//    any other line of a text field that starts with the boundary text is
//    damage (CBFlib fails on it);
//  - a MIME header of "Name: value" lines without control characters and
//    of continuation lines, none of them nor a field longer than 64 KiB,
//    ended by a line of nothing but blanks, tabs, VT and FF; its counts and
//    sizes plain decimal numbers (a leading "+" allowed);
//  - a binary section's start marker after that line: CBFlib takes the
//    bytes up to the first 0xd5 as the marker, so any run of blanks, line
//    ends and the marker's first bytes 0x0c 0x1a 0x04 before the 0xd5 is
//    one ("d5", "04 d5", "1a 04 d5" as well as the "0c 1a 04 d5" its
//    writer writes); text there (CBFlib skips it too, but a header cut
//    short looks like it) or any other byte is damage; then the
//    X-Binary-Size data bytes within the file;
//  - after the data, past any padding, a "----", as at the end of the
//    closing boundary "--CIF-BINARY-FORMAT-SECTION----": CBFlib skips to
//    the first one, then the rest of the text field, whatever it holds;
//  - a section in a text encoding CBFlib skips the same way: from the byte
//    after the first byte of the line end of the header's empty line, as
//    many bytes as it reckons the encoded size to be (X-Binary-Size times
//    16/15 for X-BASE32K, 4/3 for BASE64, 1 for QUOTED-PRINTABLE, 1/4 for
//    X-BASE8, X-BASE10 and X-BASE16, rounded down; NUL bytes counted),
//    then up to the first "----" (NUL bytes dropped): what its text holds
//    before that (line ends, ";", boundaries, start markers in X-BASE32K's
//    UTF-16) is not parsed;
// A start marker 0c 1a 04 d5 anywhere else in the text is damage: binary
// data that CBFlib's parser would read as text.  CBFlib's parser is also
// shown no text that makes it overrun its buffers or read memory it never
// set:
//  - in the CIF text, split into tokens at blanks, tabs, line ends, VT and
//    FF, a token starting with "#" being a comment up to the line end and
//    one starting with a quote a string up to the same quote followed by
//    white space, or up to the line end: a data name (a token starting
//    with "_") or a data block or save frame name longer than
//    kCbfLongestName (eCbfFramingLongName); a "loop_" (in any letter
//    case) followed by anything but a data name, or with more bytes glued
//    to it (eCbfFramingBadLoop): CBFlib fails on it, and where it stands
//    before the first data block, which nothing else then fills, CBFlib
//    frees that block's node and reads it afterwards; in a save frame (from
//    a "save_" with a name up to one without), a loop whose first data
//    name has no "." (eCbfFramingSaveFrameLoop): CBFlib follows a null
//    pointer on it;
//  - in a text field before any boundary line, a byte 0x04 or 0x1a with a
//    0xd5 anywhere after it in the file: CBFlib takes the field for an
//    old-style binary value from that byte on, reads the bytes after the
//    next 0xd5 as its binary header and leaves its byte order and digest
//    unset (eCbfFramingOldBinary);
//  - CIF text that would cost CBFlib's parser more than kCbfCifBudget
//    (eCbfFramingCostlyCif).
// The whole file is followed, however far apart its sections lie; the data
// of a section is not read.  The sections found go to *pvecSections, their offsets file
// offsets; the text of each field whose rescan cost reaches
// kCbfCostlyField (from its start up to its end, or up to its boundary
// line) to *pvecCostlyText, in file order, when that is given.
// On the bytes pcFile[0, nFile), the whole file; what its CIF text costs
// CBFlib's parser (up to where the check stopped) to *pllCifCost when
// that is given:
eCbfFraming eCbfCheckFraming(const uint8_t* pcFile, size_t nFile,
                             std::vector<tCbfSection>* pvecSections,
                             std::vector<tCbfTextRange>* pvecCostlyText = nullptr,
                             long long* pllCifCost = nullptr);
// On a file of llFileBytes bytes open on nFd, read by offset (its position
// is left alone):
eCbfFraming eCbfCheckFileFraming(int nFd, long long llFileBytes,
                                 std::vector<tCbfSection>* pvecSections,
                                 std::vector<tCbfTextRange>* pvecCostlyText = nullptr);

// A stream for CBFlib's parser of the first llEnd bytes of a file open on a
// descriptor, read by offset, in which every "-" of the given text ranges
// reads as "+": the file as CBFlib would parse it, its tags, text fields
// and binary sections all where they are, without the rescan at each dash
// of those fields' text.  The stream ends at llEnd (the bytes the framing
// check judged), wherever the file ends now: a file that grows after the
// check is parsed as it was checked.  CBFlib takes the stream over and
// closes it; one it leaves open is closed when the object goes, which must
// be before the descriptor is closed and after CBFlib's handle is
// released.
class CcbfParserStream {
 public:
  CcbfParserStream();
  CcbfParserStream(const CcbfParserStream&) = delete;
  CcbfParserStream& operator=(const CcbfParserStream&) = delete;
  ~CcbfParserStream();

  // A new stream at the file's start (one still open closed first);
  // nullptr when it cannot be made.
  FILE* pOpen(int nFd, const std::vector<tCbfTextRange>& vecMasked, long long llEnd);
  // Closes the stream when it is still open.
  void vClose();
  // The streams of the process open now.
  static int nOpenStreams();

  struct tCookie;

 private:
  FILE* m_pFile = nullptr;
  std::unique_ptr<tCookie> m_poCookie;  // the stream's state, kept past its close
};
