// A closed interval [beg, end] of doubles (rotation ranges, goniometer
// limits).  vSet orders its two ends; an interval whose end lies below its
// beginning (after vSetBeg/vSetEnd or an intersection of disjoint intervals)
// is empty.
#pragma once

#include <cmath>

class CSegment {
 public:
  double m_dBeg = 0.0;  // beginning of the interval
  double m_dEnd = 0.0;  // end of the interval

  CSegment() = default;
  CSegment(double dA, double dB) { vSet(dA, dB); }
  virtual ~CSegment() = default;
  CSegment(const CSegment&) = default;
  CSegment& operator=(const CSegment&) = default;

  // Sets the interval from two ends given in either order.
  void vSet(double dA, double dB) {
    if (dA <= dB) {
      m_dBeg = dA;
      m_dEnd = dB;
    } else {
      m_dBeg = dB;
      m_dEnd = dA;
    }
  }
  void vSetBeg(double d) { m_dBeg = d; }
  void vSetEnd(double d) { m_dEnd = d; }
  double dGetBeg() const { return m_dBeg; }
  double dGetEnd() const { return m_dEnd; }
  double dGetWidth() const { return m_dEnd - m_dBeg; }
  bool bIsEmpty() const { return m_dEnd < m_dBeg; }
  // beg <= d <= end.
  bool bIsIn(double d) const { return m_dBeg <= d && d <= m_dEnd; }
  // beg <= d < end.
  bool bIsInLeft(double d) const { return m_dBeg <= d && d < m_dEnd; }
  // Brings d into the interval.
  void vClamp(double& d) const {
    if (d < m_dBeg) d = m_dBeg;
    if (d > m_dEnd) d = m_dEnd;
  }
  // Moves both ends towards the centre onto multiples of dStep (> 0); false
  // when no multiple lies inside, the interval then being empty.
  bool bRoundOffTowardCenter(double dStep) {
    if (!(dStep > 0.0)) return !bIsEmpty();
    m_dBeg = std::ceil(m_dBeg / dStep) * dStep;
    m_dEnd = std::floor(m_dEnd / dStep) * dStep;
    return !bIsEmpty();
  }
  // The intersection of two intervals (empty when they are disjoint).
  CSegment operator&(const CSegment& oOther) const {
    CSegment o;
    o.m_dBeg = (m_dBeg > oOther.m_dBeg) ? m_dBeg : oOther.m_dBeg;
    o.m_dEnd = (m_dEnd < oOther.m_dEnd) ? m_dEnd : oOther.m_dEnd;
    return o;
  }
};
