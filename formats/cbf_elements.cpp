// The outcome texts of the CBF pixel decoders.
#include "cbf_elements.h"

// Returns string literals, which last for the whole program, so callers must not free them.
const char* pcCbfDecodeText(eCbfDecode eOutcome) {
  switch (eOutcome) {
    case eCbfDecode::kGood: return "no fault";
    case eCbfDecode::kShort: return "data cut short";
    case eCbfDecode::kLong: return "more data than elements";
    case eCbfDecode::kBadCode: return "a code the compression does not allow";
    case eCbfDecode::kBadCount: return "an element count other than the array's";
    case eCbfDecode::kOutOfRange: return "a value outside the element's range";
  }
  // Reached only when eOutcome holds none of the enumerators, such as a cast integer 6.
  return "an unknown fault";
}
