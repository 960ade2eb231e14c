// A closed interval of two doubles.
#pragma once

class CSegment {
 public:
  double m_dBeg = 0.0;  // beginning of the interval
  double m_dEnd = 0.0;  // end of the interval

  CSegment() = default;
  CSegment(double dA, double dB) { vSet(dA, dB); }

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
};
