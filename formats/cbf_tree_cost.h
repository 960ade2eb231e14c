// A model of the tree CBFlib's parser builds from a CBF file's CIF text, fed
// the text's tokens in order, that sums what building it costs CBFlib (see
// kCbfCifBudget in cbf_framing.h for the rules and the constants).
//
// CBFlib merges what a text repeats: a data block whose name an earlier
// block has is that block (it warns of a duplicate and adds to it), a save
// frame likewise within its block, a category within its block or frame, a
// column within its category, and a loop's rows are appended to its
// columns.  Its look-ups walk a node's children from the last one back,
// comparing names in any letter case, so its work grows with everything
// merged into a node, in whatever order the repeats come.  The model keeps
// each node that CBFlib would make, keyed by the name as CBFlib compares
// it, with the counts those look-ups and appends depend on: its memory
// grows with the names and tokens the text holds, never with what they
// claim.
//
// A data block that comes while a save frame is open is made inside that
// frame, and a save frame inside the block it is named in: text that
// leaves each frame open before the next block nests them one inside the
// other, as deep as it goes on.  At each data block CBFlib walks from
// where it stands up to the root of its tree, and its look-up of a data
// name after the parse and the release of the tree recurse through every
// level; the model follows the depth of each block and frame, charges the
// walks, and the framing check refuses a depth beyond kCbfDeepestNesting.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cbf_framing.h"

class CcbfTreeCost {
 public:
  CcbfTreeCost();
  CcbfTreeCost(const CcbfTreeCost&) = delete;
  CcbfTreeCost& operator=(const CcbfTreeCost&) = delete;
  ~CcbfTreeCost();

  // The tokens of the CIF text (the names as they stand in the text, of at
  // most some 80 bytes, NUL bytes dropped):
  // "data_NAME": the name after "data_" (empty for "data_" alone).
  void vDataBlock(const std::string& sName);
  // "save_NAME" with a name, and "save_" alone.
  void vSaveFrame(const std::string& sName);
  void vSaveFrameEnd();
  // "loop_".
  void vLoop();
  // A data name, "_category.column" or "_item", its "_" included.
  void vDataName(const std::string& sName);
  // A value: a word that is none of the above, a quoted string or a text
  // field.
  void vValue();
  // A byte of the text that CBFlib warns about (a control character, a
  // byte above 0x7e).
  void vInvalidByte();
  // A byte of the CIF text outside text fields (of a token, white space or
  // a comment), a byte of a text field, and bytes CBFlib reads past without
  // parsing them; each costs its time to CBFlib's reader and lexer.
  void vTextByte() { vAdd(kCbfCifByteCost); }
  void vFieldByte() { vAdd(kCbfCifFieldByteCost); }
  void vSkippedBytes(long long ll) { vAddProduct(kCbfCifSkipCost, ll); }
  // A binary section (in binary or in a text encoding) whose MIME header
  // CBFlib parses and whose value it keeps and releases; CBFlib warns of
  // one whose header gives no size, or 0.
  void vBinarySection(bool bSizeMissing) {
    vAdd(kCbfCifSectionCost);
    // "binary size missing, attempting recovery"
    if (bSizeMissing) vAdd(kCbfCifMessageCost);
  }
  // A line of a section's MIME header (its boundary line and the empty
  // line that ends it included), which CBFlib compares with the fields it
  // knows.
  void vHeaderLine() { vAdd(kCbfCifHeaderLineCost); }
  // The end of the text: CBFlib checks the category of the last element,
  // and walks up from where it stands to the root of its tree.
  void vEnd();

  // What the text so far costs CBFlib, in the units of kCbfCifBudget;
  // it stops growing at the largest long long.
  long long llCost() const { return m_llCost; }
  // The deepest data block or save frame so far: 1 for a block of the
  // file, 2 for a frame in it, 3 for a block in a frame left open, and so
  // on (see kCbfDeepestNesting).
  long long llDeepest() const { return m_llDeepest; }

  struct tCategory;
  struct tContainer;

 private:
  struct tColumn;
  void vAdd(long long ll);
  void vAddProduct(long long llA, long long llB);
  // CBFlib's look-up of a key among a node's children (or a category's
  // columns): the children it compares, from the last one back to the
  // match, and the letters it compares in each.
  template <class tMap>
  void vCostLookUp(const tMap& rmap, const std::string& sKey, long long llChildren,
                   long long llMatchAt);
  // The element before the token that comes ends: CBFlib checks its
  // category's columns.
  void vElementEnds();
  // The block the text's first element goes to when no "data_" came first.
  void vNeedBlock();
  tCategory* pCategoryIn(tContainer* pContainer, const std::string& sName);
  // The data block (bFrame false) or save frame of key sKey in pIn, found
  // as CBFlib finds it, or made.
  tContainer* pContainerIn(tContainer* pIn, const std::string& sKey, bool bFrame);
  tCategory* pNewItemCategory(tContainer* pContainer, const std::string& sItem);
  tColumn* pColumnIn(tCategory* pCategory, const std::string& sName);
  void vAddRow(tColumn* pColumn);
  // CBFlib's walk from where it stands up to the root of its tree.
  void vCostWalkToRoot();

  long long m_llCost = 0;
  long long m_llDeepest = 0;
  std::unique_ptr<tContainer> m_poRoot;
  std::vector<std::unique_ptr<tContainer>> m_vecContainers;
  std::vector<std::unique_ptr<tCategory>> m_vecCategories;
  std::vector<std::unique_ptr<tColumn>> m_vecColumns;
  // Where the parser stands: the data block and save frame it adds to
  // (none yet, or no frame), the category of the last data name, whether
  // an element is open that ends with the next one.
  tContainer* m_pBlock = nullptr;
  tContainer* m_pFrame = nullptr;
  tCategory* m_pCategory = nullptr;
  bool m_bElement = false;
  // A data name outside a loop waiting for its value.
  tColumn* m_pWaiting = nullptr;
  // The loop being read: its columns in the order named (a column named
  // twice stands twice), then the values given so far.
  enum eLoop { kNoLoop, kLoopNames, kLoopValues };
  eLoop m_eLoop = kNoLoop;
  std::vector<tColumn*> m_vecLoop;
  size_t m_nLoopNext = 0;
};
