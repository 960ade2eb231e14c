// One reflection: its spot ellipse converted to axes, tilt and centre.

#include "Crefln.h"
#include "Creflnlist.h"
#include "pomrixvec.h"

int Crefln::nConvertToAxialEllipse(double* pfMaxSize, double* pfMinSize) {
  const bool bOwnFields = (pfMaxSize == NULL && pfMinSize == NULL);
  if (!bEllipsoidAvailable(bOwnFields)) return 1;
  const Creflnlist* po = m_poReflnlist;
  double adA[4], adb[2], dc;
  nPutGetEllipse(false, adA, adb, &dc, static_cast<double*>(NULL));
  double adOffset[2], adAxes[2], dAngle;
  if (nGetEllipsoidTiltAngleCenter(adA, adb, dc, adOffset, adAxes, &dAngle) != 0) return 1;
  if (!bOwnFields) {
    if (pfMaxSize != NULL) *pfMaxSize = 2.0 * adAxes[0];
    if (pfMinSize != NULL) *pfMinSize = 2.0 * adAxes[1];
    return 0;
  }
  vSetField(po->m_nFI_fEllipseMajorAxis, static_cast<float>(adAxes[0]));
  vSetField(po->m_nFI_fEllipseMinorAxis, static_cast<float>(adAxes[1]));
  vSetField(po->m_nFI_fEllipseAxisMajorOffset, static_cast<float>(dAngle));
  // The observed centre moves to the ellipse's centre; a list with only
  // calculated positions keeps them as they are.
  if (po->m_nFI_fObsPx0 >= 0 && po->m_nFI_fObsPx1 >= 0) {
    vSetField(po->m_nFI_fObsPx0,
              static_cast<float>(fGetField(po->m_nFI_fObsPx0) + 0.5 + adOffset[0]));
    vSetField(po->m_nFI_fObsPx1,
              static_cast<float>(fGetField(po->m_nFI_fObsPx1) + 0.5 + adOffset[1]));
  }
  return 0;
}
