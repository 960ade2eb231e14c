// Messages that a read may give once for each element of a file.
//
// A reader that finds a fault in a pixel, a record, a row, a token, a
// keyword or a shadow reports it through vPrintRepeatable, so that a file
// with the same fault in every element makes one message, not one for each
// of its elements. Within a read each message is printed the first time,
// as it is, and counted afterwards; when the read ends, every message that
// came again is followed by one line with the count of its repeats and the
// first line of its first occurrence:
//
//   ERROR not enough big overflows!
//   ...
//   ... and 999999 more like it: ERROR not enough big overflows!
//
// A read is the life of a CrepeatScope. Scopes opened inside one (a pixel
// reader called by the image read, a mask built for the image) belong to
// the outermost one, so that each message and its count line come once
// per read, wherever in it the element's code runs. Outside any scope a
// message is printed every time it comes. Messages are told apart by their
// format text; the state is per thread.
#pragma once

class CrepeatScope {
 public:
  CrepeatScope();
  // The outermost scope prints the count lines, in the order the messages
  // first came, and starts the next read afresh.
  ~CrepeatScope();
  CrepeatScope(const CrepeatScope&) = delete;
  CrepeatScope& operator=(const CrepeatScope&) = delete;
};

// Prints a message (a printf format and its values) on standard output
// under the rule above, and flushes it.
void vPrintRepeatable(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));
