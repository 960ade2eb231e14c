// The model of CBFlib's tree and of what building it costs.
#include "cbf_tree_cost.h"

#include <algorithm>
#include <limits>

#include "cbf_framing.h"

namespace {

// A name as CBFlib compares it: each byte through toupper() in the C locale.
std::string sKeyOf(const std::string& s, size_t nFrom = 0, size_t nTo = std::string::npos) {
  std::string sKey = s.substr(nFrom, nTo == std::string::npos ? nTo : nTo - nFrom);
  for (char& c : sKey)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return sKey;
}

// The bytes CBFlib compares of two keys before they differ.
long long llCommon(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return static_cast<long long>(i);
}

}  // namespace

struct CcbfTreeCost::tColumn {
  long long llRows = 0;
  tCategory* pCategory = nullptr;
};

// A category: its columns by key, in the order made, and what CBFlib's
// check of the category at the end of an element finds: its rows are
// complete when every column has as many as the longest.
struct CcbfTreeCost::tCategory {
  struct tEntry {
    tColumn* pColumn = nullptr;
    long long llAt = -1;  // its index among the category's columns
  };
  std::map<std::string, tEntry> mapColumns;
  long long llColumns = 0;
  long long llMostRows = 0;
  long long llColumnsAtMost = 0;  // the columns with llMostRows rows
};

// The root, a data block or a save frame: its children by key (the last
// one of each kind, as CBFlib's look-up finds the last), and their count
// with the nodes that have no key (an item's own category, made anew for
// each, is keyed as the last of its name; the block made for text before
// any "data_" has no name).
struct CcbfTreeCost::tContainer {
  struct tEntry {
    tCategory* pCategory = nullptr;
    long long llCategoryAt = -1;
    tContainer* pFrame = nullptr;
    long long llFrameAt = -1;
    tContainer* pBlock = nullptr;
    long long llBlockAt = -1;
  };
  std::map<std::string, tEntry> mapChildren;
  long long llChildren = 0;
  // The levels above it: 0 for the root, 1 for a block of the file.
  long long llDepth = 0;
};

CcbfTreeCost::CcbfTreeCost() : m_poRoot(new tContainer) {}
CcbfTreeCost::~CcbfTreeCost() = default;

void CcbfTreeCost::vAdd(long long ll) {
  const long long llMax = std::numeric_limits<long long>::max();
  m_llCost = ll > llMax - m_llCost ? llMax : m_llCost + ll;
}

void CcbfTreeCost::vAddProduct(long long llA, long long llB) {
  const long long llMax = std::numeric_limits<long long>::max();
  if (llA <= 0 || llB <= 0) return;
  vAdd(llA > llMax / llB ? llMax : llA * llB);
}

template <class tMap>
void CcbfTreeCost::vCostLookUp(const tMap& rmap, const std::string& sKey, long long llChildren,
                               long long llMatchAt) {
  // CBFlib compares the key with each child from the last one back to the
  // match (with all of them when there is none), letter by letter up to
  // the first that differs.  The keys nearest to it in order share the
  // longest start with it: no other child shares more.
  const long long llCompared = llMatchAt >= 0 ? llChildren - llMatchAt : llChildren;
  long long llShared = 0;
  auto it = rmap.lower_bound(sKey);
  const bool bSame = it != rmap.end() && it->first == sKey;
  auto itAfter = bSame ? std::next(it) : it;
  if (itAfter != rmap.end()) llShared = std::max(llShared, llCommon(itAfter->first, sKey));
  if (it != rmap.begin()) llShared = std::max(llShared, llCommon(std::prev(it)->first, sKey));
  vAddProduct(kCbfCifChildCost, llCompared);
  vAddProduct(kCbfCifLetterCost, llCompared);
  vAddProduct(kCbfCifLetterCost * llShared, llCompared);
  if (bSame) vAddProduct(kCbfCifLetterCost, static_cast<long long>(sKey.size()));
}

void CcbfTreeCost::vElementEnds() {
  if (!m_bElement) return;
  m_bElement = false;
  if (m_pCategory == nullptr) return;
  // CBFlib counts the rows of each column of the element's category and
  // warns when they differ ("incomplete row") or when there are none.
  vAddProduct(kCbfCifCheckCost, m_pCategory->llColumns);
  if (m_pCategory->llColumnsAtMost != m_pCategory->llColumns || m_pCategory->llMostRows == 0)
    vAdd(kCbfCifMessageCost);
}

void CcbfTreeCost::vCostWalkToRoot() {
  const tContainer* pAt = m_pFrame != nullptr ? m_pFrame : m_pBlock;
  if (pAt != nullptr) vAddProduct(kCbfCifDepthCost, pAt->llDepth);
}

void CcbfTreeCost::vNeedBlock() {
  if (m_pBlock != nullptr) return;
  // CBFlib makes a block without a name and warns that there is none.
  m_vecContainers.emplace_back(new tContainer);
  m_pBlock = m_vecContainers.back().get();
  m_pBlock->llDepth = 1;
  m_llDeepest = std::max(m_llDeepest, m_pBlock->llDepth);
  vAddProduct(kCbfCifChildCost, m_poRoot->llChildren);
  ++m_poRoot->llChildren;
  vAdd(kCbfCifNameCost + kCbfCifMessageCost);
}

CcbfTreeCost::tCategory* CcbfTreeCost::pCategoryIn(tContainer* pContainer,
                                                  const std::string& sName) {
  const std::string sKey = sKeyOf(sName);
  auto it = pContainer->mapChildren.find(sKey);
  const long long llAt = it == pContainer->mapChildren.end() ? -1 : it->second.llCategoryAt;
  vCostLookUp(pContainer->mapChildren, sKey, pContainer->llChildren, llAt);
  if (llAt >= 0) return it->second.pCategory;
  m_vecCategories.emplace_back(new tCategory);
  tContainer::tEntry& rEntry = pContainer->mapChildren[sKey];
  rEntry.pCategory = m_vecCategories.back().get();
  rEntry.llCategoryAt = pContainer->llChildren++;
  return rEntry.pCategory;
}

CcbfTreeCost::tContainer* CcbfTreeCost::pContainerIn(tContainer* pIn, const std::string& sKey,
                                                     bool bFrame) {
  auto it = pIn->mapChildren.find(sKey);
  long long llAt = -1;
  if (it != pIn->mapChildren.end()) llAt = bFrame ? it->second.llFrameAt : it->second.llBlockAt;
  vCostLookUp(pIn->mapChildren, sKey, pIn->llChildren, llAt);
  if (llAt >= 0) return bFrame ? it->second.pFrame : it->second.pBlock;
  m_vecContainers.emplace_back(new tContainer);
  tContainer* pNew = m_vecContainers.back().get();
  pNew->llDepth = pIn->llDepth + 1;
  m_llDeepest = std::max(m_llDeepest, pNew->llDepth);
  tContainer::tEntry& rEntry = pIn->mapChildren[sKey];
  (bFrame ? rEntry.pFrame : rEntry.pBlock) = pNew;
  (bFrame ? rEntry.llFrameAt : rEntry.llBlockAt) = pIn->llChildren++;
  return pNew;
}

CcbfTreeCost::tCategory* CcbfTreeCost::pNewItemCategory(tContainer* pContainer,
                                                       const std::string& sItem) {
  // An item without a category gets a category of its own name, made anew
  // each time without a look-up.
  m_vecCategories.emplace_back(new tCategory);
  tContainer::tEntry& rEntry = pContainer->mapChildren[sKeyOf(sItem)];
  rEntry.pCategory = m_vecCategories.back().get();
  rEntry.llCategoryAt = pContainer->llChildren++;
  return rEntry.pCategory;
}

CcbfTreeCost::tColumn* CcbfTreeCost::pColumnIn(tCategory* pCategory, const std::string& sName) {
  const std::string sKey = sKeyOf(sName);
  auto it = pCategory->mapColumns.find(sKey);
  vCostLookUp(pCategory->mapColumns, sKey, pCategory->llColumns,
              it == pCategory->mapColumns.end() ? -1 : it->second.llAt);
  if (it != pCategory->mapColumns.end()) return it->second.pColumn;
  m_vecColumns.emplace_back(new tColumn);
  tColumn* pColumn = m_vecColumns.back().get();
  pColumn->pCategory = pCategory;
  tCategory::tEntry& rEntry = pCategory->mapColumns[sKey];
  rEntry.pColumn = pColumn;
  rEntry.llAt = pCategory->llColumns++;
  // A new column has no rows: the category's rows stay complete only
  // while none has any.
  if (pCategory->llMostRows == 0) ++pCategory->llColumnsAtMost;
  return pColumn;
}

void CcbfTreeCost::vAddRow(tColumn* pColumn) {
  tCategory* p = pColumn->pCategory;
  const long long llRows = ++pColumn->llRows;
  if (llRows > p->llMostRows) {
    p->llMostRows = llRows;
    p->llColumnsAtMost = 1;
  } else if (llRows == p->llMostRows) {
    ++p->llColumnsAtMost;
  }
}

void CcbfTreeCost::vDataBlock(const std::string& sName) {
  vElementEnds();
  vAdd(kCbfCifTokenCost + kCbfCifNameCost);
  m_eLoop = kNoLoop;
  m_pWaiting = nullptr;
  if (sName.empty()) vAdd(kCbfCifMessageCost);  // "empty data block name"
  // CBFlib walks up to the root of its tree from the block or the frame it
  // stands in.  It looks the name up among the blocks of the file to warn
  // of a duplicate, then again to add to it or make it.  After a save
  // frame left open it warns, and makes the block in that frame (or finds
  // one of that name there), one level deeper.
  vCostWalkToRoot();
  const std::string sKey = sKeyOf(sName);
  auto it = m_poRoot->mapChildren.find(sKey);
  const long long llAt = it == m_poRoot->mapChildren.end() ? -1 : it->second.llBlockAt;
  vCostLookUp(m_poRoot->mapChildren, sKey, m_poRoot->llChildren, llAt);
  if (llAt >= 0) vAdd(kCbfCifMessageCost);  // "duplicate data block name"
  tContainer* pIn = m_poRoot.get();
  if (m_pFrame != nullptr) {
    vAdd(kCbfCifMessageCost);  // "prior save frame not terminated"
    if (m_pFrame->llChildren == 0) vAdd(3 * kCbfCifMessageCost);
    pIn = m_pFrame;
  }
  m_pBlock = pContainerIn(pIn, sKey, false);
  m_pFrame = nullptr;
  m_pCategory = nullptr;
}

void CcbfTreeCost::vSaveFrame(const std::string& sName) {
  vElementEnds();
  vAdd(kCbfCifTokenCost + kCbfCifNameCost);
  m_eLoop = kNoLoop;
  m_pWaiting = nullptr;
  vNeedBlock();
  if (m_pFrame != nullptr) {
    vAdd(kCbfCifMessageCost);  // "save frame not terminated"
    if (m_pFrame->llChildren == 0) vAdd(3 * kCbfCifMessageCost);
  }
  m_pFrame = pContainerIn(m_pBlock, sKeyOf(sName), true);
  m_pCategory = nullptr;
}

void CcbfTreeCost::vSaveFrameEnd() {
  vElementEnds();
  vAdd(kCbfCifTokenCost);
  m_eLoop = kNoLoop;
  m_pWaiting = nullptr;
  // An empty frame: "no categories in save frame", "save frame ... ends
  // with no content".
  if (m_pFrame != nullptr && m_pFrame->llChildren == 0) vAdd(3 * kCbfCifMessageCost);
  m_pFrame = nullptr;
  m_pCategory = nullptr;
}

void CcbfTreeCost::vLoop() {
  vElementEnds();
  vAdd(kCbfCifTokenCost);
  vNeedBlock();
  m_eLoop = kLoopNames;
  m_vecLoop.clear();
  m_nLoopNext = 0;
  m_pWaiting = nullptr;
}

void CcbfTreeCost::vDataName(const std::string& sName) {
  const bool bInLoop = m_eLoop == kLoopNames;
  if (!bInLoop) {
    if (m_pWaiting != nullptr) vAdd(kCbfCifMessageCost);  // "data name with no value"
    m_eLoop = kNoLoop;
    vElementEnds();
  }
  vAdd(kCbfCifTokenCost + kCbfCifNameCost);
  vNeedBlock();
  tContainer* pContainer = m_pFrame != nullptr ? m_pFrame : m_pBlock;
  // "_category.column" splits at its first "."; a name without one is an
  // item.  (The scan gives "_" alone and "_." as values, as CBFlib takes
  // them.)
  const size_t nDot = sName.find('.', 1);
  tColumn* pColumn = nullptr;
  if (nDot != std::string::npos) {
    m_pCategory = pCategoryIn(pContainer, sName.substr(1, nDot - 1));
    pColumn = pColumnIn(m_pCategory, sName.substr(nDot + 1));
  } else if (bInLoop && !m_vecLoop.empty() && m_pCategory != nullptr) {
    // A loop's item after its first name is a column of the category
    // named last.
    pColumn = pColumnIn(m_pCategory, sName);
  } else {
    m_pCategory = pNewItemCategory(pContainer, sName);
    pColumn = pColumnIn(m_pCategory, sName);
  }
  if (bInLoop) {
    m_vecLoop.push_back(pColumn);
    return;
  }
  m_pWaiting = pColumn;
}

void CcbfTreeCost::vValue() {
  vAdd(kCbfCifTokenCost);
  if (m_eLoop == kLoopNames && !m_vecLoop.empty()) {
    m_eLoop = kLoopValues;
    m_nLoopNext = 0;
  }
  if (m_eLoop == kLoopValues) {
    // CBFlib shifts the loop's list of columns by one and appends the value
    // to the column at its head, whose array it grows by copying.
    tColumn* pColumn = m_vecLoop[m_nLoopNext];
    m_nLoopNext = m_nLoopNext + 1 == m_vecLoop.size() ? 0 : m_nLoopNext + 1;
    vAddProduct(kCbfCifColumnCost, static_cast<long long>(m_vecLoop.size()));
    vAddProduct(kCbfCifRowCost, pColumn->llRows);
    vAddRow(pColumn);
    m_pCategory = pColumn->pCategory;
    m_bElement = true;
    return;
  }
  if (m_pWaiting != nullptr) {
    // A value takes the first row, or replaces what stands there.
    if (m_pWaiting->llRows == 0) vAddRow(m_pWaiting);
    m_pWaiting = nullptr;
    m_bElement = true;
    return;
  }
  vAdd(kCbfCifMessageCost);  // "value without tag"
}

void CcbfTreeCost::vInvalidByte() { vAdd(kCbfCifMessageCost); }

void CcbfTreeCost::vEnd() {
  vElementEnds();
  // The parse ends with a walk to the root, and the reader's look-up of
  // "_array_data.data" starts with another.
  vCostWalkToRoot();
  vCostWalkToRoot();
}
