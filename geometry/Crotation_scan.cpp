// Rotation of one image of a scan.
#include "Crotation.h"
#include "Cscan.h"

Crotation::Crotation(Cscan* poScan, int nSeqNum) {
  nInitValues();
  if (poScan && poScan->m_poRotation) *this = *poScan->m_poRotation;
  if (poScan) {
    m_fStart = poScan->fCalcGetRotStart(nSeqNum);
    m_fEnd = poScan->fCalcGetRotEnd(nSeqNum);
  }
  m_eThe_State = eRotation_available_state;
}
