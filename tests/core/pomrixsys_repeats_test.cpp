// Messages given once per element of a file: within a read the first is
// printed, the repeats are counted and told on one line when the
// outermost read ends.
#include "pomrixsys_repeats.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace {

// Returns all that f writes to stdout. A scope opened inside f ends before the captured text is
// fetched, so its count lines are part of the result.
std::string Output(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// The format text is the same for each element and only the number differs, so the cases below
// show that messages are matched by format, not by the finished text.
void Elements(int n) {
  for (int i = 0; i < n; ++i) vPrintRepeatable("WARNING element %d is damaged!\n", i);
}

TEST(RepeatedMessages, OncePerReadWithTheCountOfTheRepeats) {
  const struct {
    const char* pcName;
    std::function<void()> f;
    std::string sWant;
  } aCases[] = {
      {"outside a read every message comes", [] { Elements(3); },
       "WARNING element 0 is damaged!\nWARNING element 1 is damaged!\n"
       "WARNING element 2 is damaged!\n"},
      {"a single one has no count line",
       [] {
         CrepeatScope o;
         Elements(1);
       },
       "WARNING element 0 is damaged!\n"},
      {"repeats counted",
       [] {
         CrepeatScope o;
         // One message is printed and the other 100000 - 1 = 99999 are only counted.
         Elements(100000);
       },
       "WARNING element 0 is damaged!\n"
       "... and 99999 more like it: WARNING element 0 is damaged!\n"},
      {"inner reads belong to the outermost one",
       [] {
         CrepeatScope oOuter;
         for (int i = 0; i < 3; ++i) {
           CrepeatScope oInner;
           // Three rounds of two give 6 messages: 1 printed, 5 counted. The inner scopes neither
           // print a count nor reset it when they end.
           Elements(2);
         }
         // Its place before the count line proves that the count waits for oOuter. Coming once, it
         // gets no count line itself.
         vPrintRepeatable("after the inner reads\n");
       },
       "WARNING element 0 is damaged!\nafter the inner reads\n"
       "... and 5 more like it: WARNING element 0 is damaged!\n"},
      {"messages counted apart, count lines in the order they first came; other output "
       "stays where it is",
       [] {
         CrepeatScope o;
         for (int i = 0; i < 4; ++i) {
           // The count line quotes only "Error in row 0!", without the leading newline and blanks
           // or the second line. Four rounds leave 3 repeats here and 4 * 2 - 1 = 7 for the
           // elements.
           vPrintRepeatable("\n     Error in row %d!\n     second line\n", i);
           Elements(2);
           if (i == 0) std::printf("plain line\n");
         }
       },
       "\n     Error in row 0!\n     second line\nWARNING element 0 is damaged!\nplain line\n"
       "... and 3 more like it: Error in row 0!\n"
       "... and 7 more like it: WARNING element 0 is damaged!\n"},
      {"the same text from two places is one message",
       [] {
         CrepeatScope o;
         // The same format text in storage of its own.
         const std::string sFormat = "ERROR not enough%s!\n";
         vPrintRepeatable("ERROR not enough%s!\n", "");
         // Both the address of the format and its argument differ from the first call, yet it
         // counts as a repeat, and the count line quotes the first call's text.
         vPrintRepeatable(sFormat.c_str(), " again");
       },
       "ERROR not enough!\n... and 1 more like it: ERROR not enough!\n"},
      {"each read starts afresh",
       [] {
         for (int n = 0; n < 2; ++n) {
           // The scope ends with each round, so the second round prints element 0 again and counts
           // 1, not 3.
           CrepeatScope o;
           Elements(2);
         }
       },
       "WARNING element 0 is damaged!\n... and 1 more like it: WARNING element 0 is damaged!\n"
       "WARNING element 0 is damaged!\n... and 1 more like it: WARNING element 0 is damaged!\n"},
      {"a long first message is told whole",
       [] {
         CrepeatScope o;
         const std::string sLong(1000, 'x');
         for (int i = 0; i < 2; ++i) vPrintRepeatable("value %s refused\n", sLong.c_str());
       },
       "value " + std::string(1000, 'x') + " refused\n... and 1 more like it: value " +
           std::string(1000, 'x') + " refused\n"},
  };
  for (const auto& c : aCases) EXPECT_EQ(c.sWant, Output(c.f)) << c.pcName;
}

TEST(RepeatedMessages, EachThreadHasItsOwnRead) {
  const std::string sOut = Output([] {
    CrepeatScope o;
    Elements(2);
    // A read in another thread is not part of this one.
    std::thread([] {
      CrepeatScope oOther;
      // Printed although the outer thread has already given this format. The join keeps the order
      // of the output fixed.
      vPrintRepeatable("WARNING element %d is damaged!\n", 7);
    }).join();
    // Nor is a thread outside any read.
    std::thread([] { Elements(2); }).join();
  });
  // The outer read counts only its own second message, and tells it last, when o ends.
  EXPECT_EQ(
      "WARNING element 0 is damaged!\nWARNING element 7 is damaged!\n"
      "WARNING element 0 is damaged!\nWARNING element 1 is damaged!\n"
      "... and 1 more like it: WARNING element 0 is damaged!\n",
      sOut);
}

}  // namespace
