// Messages that a read may give once for each element of a file: the
// first printed, the repeats counted and told once when the read ends.
#include "pomrixsys_repeats.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct tRepeatedMessage {
  const char* pcFormat;    // what tells the message apart
  std::string sFirstLine;  // of its first occurrence, as printed
  long long llRepeats;     // occurrences after the first
};

struct tReadMessages {
  int nDepth = 0;
  std::vector<tRepeatedMessage> vecMessages;
};

thread_local tReadMessages t_oRead;

std::string sFormatted(const char* pcFormat, va_list tArgs) {
  va_list tCopy;
  va_copy(tCopy, tArgs);
  char acSmall[256];
  const int nLen = std::vsnprintf(acSmall, sizeof acSmall, pcFormat, tCopy);
  va_end(tCopy);
  if (nLen < 0) return std::string();
  if (static_cast<size_t>(nLen) < sizeof acSmall) return std::string(acSmall, nLen);
  std::string s(static_cast<size_t>(nLen) + 1, '\0');
  std::vsnprintf(&s[0], s.size(), pcFormat, tArgs);
  s.resize(static_cast<size_t>(nLen));
  return s;
}

// The first line that holds more than blanks, without its leading blanks:
// messages may begin with an empty line or an indent.
std::string sFirstLine(const std::string& sText) {
  size_t nStart = 0;
  for (;;) {
    nStart = sText.find_first_not_of(" \t\r", nStart);
    if (nStart == std::string::npos) return std::string();
    if (sText[nStart] != '\n') break;
    ++nStart;
  }
  size_t nEnd = sText.find('\n', nStart);
  if (nEnd == std::string::npos) nEnd = sText.size();
  return sText.substr(nStart, nEnd - nStart);
}

}  // namespace

CrepeatScope::CrepeatScope() { ++t_oRead.nDepth; }

CrepeatScope::~CrepeatScope() {
  tReadMessages& rRead = t_oRead;
  if (--rRead.nDepth > 0) return;
  bool bPrinted = false;
  for (const tRepeatedMessage& rMessage : rRead.vecMessages) {
    if (rMessage.llRepeats == 0) continue;
    std::printf("... and %lld more like it: %s\n", rMessage.llRepeats,
                rMessage.sFirstLine.c_str());
    bPrinted = true;
  }
  rRead.vecMessages.clear();
  if (bPrinted) std::fflush(stdout);
}

void vPrintRepeatable(const char* pcFormat, ...) {
  tReadMessages& rRead = t_oRead;
  if (rRead.nDepth > 0) {
    for (tRepeatedMessage& rMessage : rRead.vecMessages) {
      if (rMessage.pcFormat == pcFormat || std::strcmp(rMessage.pcFormat, pcFormat) == 0) {
        ++rMessage.llRepeats;
        return;
      }
    }
  }
  va_list tArgs;
  va_start(tArgs, pcFormat);
  const std::string sText = sFormatted(pcFormat, tArgs);
  va_end(tArgs);
  std::fwrite(sText.data(), 1, sText.size(), stdout);
  std::fflush(stdout);
  if (rRead.nDepth > 0) rRead.vecMessages.push_back({pcFormat, sFirstLine(sText), 0});
}
