// CGonioMask box masks: goniometer parts modelled as quadrilaterals, moved
// with their stage for the start and end of the scan rotation, projected
// from the crystal onto the detector and filled toward one detector edge.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "CGonioMask.h"
#include "Cdetector.h"
#include "Cgoniometer.h"
#include "Cimage.h"
#include "Cimage_header.h"
#include "Cscan.h"
#include "Cspatial.h"
#include "pomrixvec.h"

namespace {

// One projected outline point: truncated pixel coordinates and whether it
// counts as on the detector (1) or outside it (0).
struct tOutlinePoint {
  int nX;
  int nY;
  int nFlag;
};

}  // namespace

int CGonioMask::nAddBox(itr<double>& afPosX, itr<double>& afPosY, itr<double>& afPosZ) {
  if (afPosX.size() != 4 || afPosY.size() != 4 || afPosZ.size() != 4) return 1;
  const int nBox = m_anStage.size();
  for (int c = 0; c < 4; c++) {
    m_a4anBoxX[c][nBox] = static_cast<int>(m_fScale * afPosX[c]);
    m_a4anBoxY[c][nBox] = static_cast<int>(m_fScale * afPosY[c]);
    m_a4anBoxZ[c][nBox] = static_cast<int>(m_fScale * afPosZ[c]);
  }
  m_anStage[nBox] = m_nStage;
  return 0;
}

int CGonioMask::nReadGonio(double fOmega, double fChi, double fPhi) {
  if (m_poCrysGonio == nullptr) {
    printf("ERROR:  Need to extract detector information from an actual image!\n");
    fflush(stdout);
    return 1;
  }
  const float a3fValues[3] = {static_cast<float>(fOmega), static_cast<float>(fChi),
                              static_cast<float>(fPhi)};
  m_poCrysGonio->nSetDatum(3, a3fValues);
  return 0;
}

int CGonioMask::nReadGonio(Cstring& sImageName) {
  Cimage_header oHeader(sImageName);
  return nReadGonio(oHeader);
}

int CGonioMask::nBuildMask() {
  // Needs the objects of a successful header read (each read replaces
  // them, and leaves the one it failed on unknown).
  if (m_poDetector == nullptr || m_poCrysGonio == nullptr || m_poScan == nullptr ||
      m_poDetector->m_eThe_State == eDetector_unknown_state ||
      m_poCrysGonio->m_eThe_State == eGoniometer_unknown_state || !m_poScan->bIsAvailable() ||
      m_poDetector->m_poSpatial == nullptr || m_poScan->m_poRotation == nullptr)
    return 1;
  const int nDim0 = m_poDetector->m_a2nDim[0];
  const int nDim1 = m_poDetector->m_a2nDim[1];
  if (nDim0 <= 0 || nDim1 <= 0) return 1;
  // One byte a detector pixel, made here where it is filled (the header
  // read deletes the array of an earlier detector).
  if (m_pcMask == nullptr) {
    m_pcMask = new (std::nothrow)
        unsigned char[static_cast<size_t>(static_cast<int64_t>(nDim0) * nDim1)];
    if (m_pcMask == nullptr) return 1;
  }
  Cspatial* poSpatial = m_poDetector->m_poSpatial;

  m_poDetector->vUpdateDDDN();
  double a9dDD[9], a3dDN[3], a9dInvDD[9];
  if (m_poDetector->nCalcGetDDDN(a9dDD, a3dDN) != 0) return 1;
  if (fInvMat3D(a9dDD, a9dInvDD) == 0.0) return 1;

  // The fill edge: the edge midpoint lying farthest along laboratory X.
  const int a4x2nMid[4][2] = {
      {nDim0 / 2, 0}, {nDim0 / 2, nDim1 - 1}, {nDim0 - 1, nDim1 / 2}, {0, nDim1 / 2}};
  int nEdge = -1;
  double dBest = 0.0;
  for (int e = 0; e < 4; e++) {
    float fX = 0.0f, fY = 0.0f, fZ = 0.0f;
    if (poSpatial->nPixeltoMM(static_cast<float>(a4x2nMid[e][0]),
                              static_cast<float>(a4x2nMid[e][1]), &fX, &fY, &fZ) != 0)
      continue;
    const double a3dV[3] = {fX, fY, fZ};
    double a3dLab[3];
    vMulMat3DVec3D(a9dDD, a3dV, a3dLab);
    if (nEdge < 0 || a3dLab[0] > dBest) {
      nEdge = e;
      dBest = a3dLab[0];
    }
  }
  if (nEdge < 0) return 1;
  // Edges 0 and 1 are rows: scan along x, fill along y; 2 and 3 columns.
  const bool bScanX = nEdge <= 1;
  const bool bFillTowardZero = (nEdge == 0 || nEdge == 3);
  const int nHDim = bScanX ? nDim0 : nDim1;
  const int nVDim = bScanX ? nDim1 : nDim0;

  const int64_t nPixels = static_cast<int64_t>(nDim0) * nDim1;
  for (int64_t i = 0; i < nPixels; i++) m_pcMask[i] = 0;
  m_bMaskBuilt = true;

  auto vFill = [&](int nH, int nV) {
    if (nV < 0) nV = 0;
    if (nV > nVDim - 1) nV = nVDim - 1;
    const int nStep = bFillTowardZero ? -1 : 1;
    for (int v = nV; v >= 0 && v < nVDim; v += nStep) {
      const int64_t n = bScanX ? static_cast<int64_t>(v) * nDim0 + nH
                               : static_cast<int64_t>(nH) * nDim0 + v;
      if (m_pcMask[n] == 1) break;
      m_pcMask[n] = 1;
    }
  };

  const Crotation& oRot = *m_poScan->m_poRotation;
  const int nBoxes = m_anStage.size();
  std::vector<tOutlinePoint> vecPoints;
  for (int nPass = 0; nPass < 2; nPass++) {
    float a3fDatum[3] = {0.0f, 0.0f, 0.0f};
    m_poCrysGonio->nGetDatum(3, a3fDatum);
    const Cstring sAxis = oRot.m_sName;
    const int nAxis = m_poCrysGonio->nGetNum(sAxis);
    if (nAxis < 0 || nAxis > 2) {
      printf("ERROR:  Could not find rotation axis '%s' for goniometer shadow masking!\n",
             sAxis.string());
      fflush(stdout);
      return 1;
    }
    a3fDatum[nAxis] += (nPass == 0) ? oRot.m_fStart : oRot.m_fEnd;
    double a3x9dStage[3][9];
    m_poCrysGonio->vCalcGetRotMatrix(a3x9dStage[0], -1, a3fDatum[0], 0.0, 0.0, 0.0);
    m_poCrysGonio->vCalcGetRotMatrix(a3x9dStage[1], -1, a3fDatum[0], a3fDatum[1], 0.0, 0.0);
    m_poCrysGonio->vCalcGetRotMatrix(a3x9dStage[2], -1, a3fDatum[0], a3fDatum[1],
                                     a3fDatum[2], 0.0);

    for (int b = 0; b < nBoxes; b++) {
      // A stage outside 0 to 2 is taken as the nearest one.
      int nStage = m_anStage[b];
      if (nStage < 0) nStage = 0;
      if (nStage > 2) nStage = 2;
      const double* pdMat = a3x9dStage[nStage];
      vecPoints.clear();
      bool bVisible = false;
      bool bHavePrevious = false;
      int nPrevX = 0, nPrevY = 0;

      // Projects one crystal-frame point and records it as an outline point
      // (a point that does not project repeats the previous one).
      auto vProject = [&](const double* pdPoint) {
        double a3dS[3], a3dTS[3], a3dV[3];
        vMulMat3DVec3D(pdMat, pdPoint, a3dS);
        bool bProjected = fNormVec3D(a3dS) > 0.0;
        float fPx0 = 0.0f, fPx1 = 0.0f;
        if (bProjected) bProjected = m_poDetector->nScaleSOnPlate(a3dS, a3dTS) == 0;
        if (bProjected) bProjected = fDot3D(a3dS, a3dTS) > 0.0;
        if (bProjected) {
          vMulMat3DVec3D(a9dInvDD, a3dTS, a3dV);
          bProjected = poSpatial->nMMtoPixel(static_cast<float>(a3dV[0]),
                                             static_cast<float>(a3dV[1]),
                                             static_cast<float>(a3dV[2]), &fPx0, &fPx1,
                                             false) == 0;
        }
        if (bProjected) bProjected = std::fabs(fPx0) < 1.0e9f && std::fabs(fPx1) < 1.0e9f;
        if (bProjected) {
          nPrevX = static_cast<int>(fPx0);
          nPrevY = static_cast<int>(fPx1);
          bHavePrevious = true;
          const int nFlag =
              (nPrevX >= 0 && nPrevX < nDim0 && nPrevY >= 0 && nPrevY < nDim1) ? 1 : 0;
          if (nFlag) bVisible = true;
          vecPoints.push_back({nPrevX, nPrevY, nFlag});
        } else if (bHavePrevious) {
          vecPoints.push_back({nPrevX, nPrevY, 1});
        }
        // A first point that does not project has no position to repeat and
        // is left out.
      };

      for (int c = 0; c < 4; c++) {
        const int d = (c + 1) % 4;
        const double a3dP0[3] = {static_cast<double>(m_a4anBoxX[c][b]),
                                 static_cast<double>(m_a4anBoxY[c][b]),
                                 static_cast<double>(m_a4anBoxZ[c][b])};
        double a3dDir[3] = {m_a4anBoxX[d][b] - a3dP0[0], m_a4anBoxY[d][b] - a3dP0[1],
                            m_a4anBoxZ[d][b] - a3dP0[2]};
        const double dLen = fNormVec3D(a3dDir);
        for (double t = 0.0; t < dLen + 1.0; t += 1.0) {
          const double dT = (t > dLen) ? dLen : t;
          const double a3dP[3] = {a3dP0[0] + dT * a3dDir[0], a3dP0[1] + dT * a3dDir[1],
                                  a3dP0[2] + dT * a3dDir[2]};
          vProject(a3dP);
        }
      }
      // A point near the centre of the box, jittered by up to half of
      // each corner coordinate.
      double a3dCentre[3] = {0.0, 0.0, 0.0};
      for (int c = 0; c < 4; c++) {
        const int a3nCorner[3] = {m_a4anBoxX[c][b], m_a4anBoxY[c][b], m_a4anBoxZ[c][b]};
        for (int k = 0; k < 3; k++) {
          const double dFactor = 1.0 + (rand() % 100 - 50) / 100.0;
          a3dCentre[k] += a3nCorner[k] * dFactor;
        }
      }
      for (int k = 0; k < 3; k++) a3dCentre[k] *= 0.25;
      vProject(a3dCentre);

      const int nPoints = static_cast<int>(vecPoints.size());
      if (!bVisible || nPoints <= 2) continue;
      for (int i = 0; i < nPoints; i++) {
        const tOutlinePoint& oA = vecPoints[static_cast<size_t>(i)];
        const tOutlinePoint& oB = vecPoints[static_cast<size_t>((i + 1) % nPoints)];
        if (oA.nFlag == 0 && oB.nFlag == 0) continue;
        const int nHA = bScanX ? oA.nX : oA.nY, nVA = bScanX ? oA.nY : oA.nX;
        const int nHB = bScanX ? oB.nX : oB.nY, nVB = bScanX ? oB.nY : oB.nX;
        if (nHA == nHB) {
          // Both ends share the scan coordinate: fill from each end.
          if (nHA >= 0 && nHA < nHDim) {
            vFill(nHA, nVA);
            vFill(nHA, nVB);
          }
          continue;
        }
        int nLo = nHA < nHB ? nHA : nHB;
        int nHi = nHA < nHB ? nHB : nHA;
        if (nLo < 0) nLo = 0;
        if (nHi > nHDim - 1) nHi = nHDim - 1;
        for (int h = nLo; h <= nHi; h++) {
          const double dV = nVA + static_cast<double>(nVB - nVA) * (h - nHA) /
                                      static_cast<double>(nHB - nHA);
          vFill(h, static_cast<int>(dV));
        }
      }
    }
  }
  return 0;
}

int CGonioMask::nApplyMask(Cimage& oImage) {
  if (m_poDetector == nullptr || m_pcMask == nullptr || !m_bMaskBuilt) return 1;
  const int nDim0 = m_poDetector->m_a2nDim[0];
  const int nDim1 = m_poDetector->m_a2nDim[1];
  for (int y = 0; y < nDim1; y++)
    for (int x = 0; x < nDim0; x++)
      if (m_pcMask[static_cast<int64_t>(y) * nDim0 + x] != 0)
        oImage.nSetPixel(x, y, static_cast<unsigned short>(0));
  return 0;
}

int CGonioMask::nWriteMask(Cstring& sNameOut, Cstring& sNameIn, int nMaskValue) {
  if (m_poDetector == nullptr || m_pcMask == nullptr || !m_bMaskBuilt) return 1;
  const int nDim0 = m_poDetector->m_a2nDim[0];
  const int nDim1 = m_poDetector->m_a2nDim[1];
  const bool bNew = sNameIn.length() == 0;
  Cimage* poImage = bNew ? new Cimage(nDim0, nDim1, eImage_uI2, Cstring(""))
                         : new Cimage(sNameIn);
  if ((bNew && poImage->m_The_Data.pv == nullptr) || (!bNew && !poImage->bIsAvailable())) {
    delete poImage;
    return 1;
  }
  for (int y = 0; y < nDim1; y++) {
    for (int x = 0; x < nDim0; x++) {
      const unsigned char c = m_pcMask[static_cast<int64_t>(y) * nDim0 + x];
      if (c == 0 && !bNew) continue;
      const int nValue = (nMaskValue < 0) ? c : nMaskValue;
      poImage->nSetPixel(x, y, static_cast<unsigned short>(nValue));
    }
  }
  const int nStat = poImage->nWrite(sNameOut);
  delete poImage;
  return nStat == 0 ? 0 : 1;
}

int CGonioMask::nWriteTestMask(Cstring& sInputImage, double fValue) {
  // The first "." of the file's own name: a dot in a directory name must
  // not redirect the output into another directory.
  const std::string sIn(sInputImage.string());
  const size_t nSlash = sIn.rfind('/');
  const size_t nDot = sIn.find('.', nSlash == std::string::npos ? 0 : nSlash + 1);
  std::string sOut;
  if (nDot == std::string::npos)
    sOut = sIn + "_masked.";
  else
    sOut = sIn.substr(0, nDot) + "_masked." + sIn.substr(nDot + 1);
  Cstring sNameOut(sOut.c_str());
  if (nReadGonio(sInputImage) != 0) return 1;
  if (nBuildMask() != 0) return 1;
  double dValue = fValue;
  if (!(dValue > -2147483648.0)) dValue = -2147483648.0;  // also NaN
  if (dValue > 2147483647.0) dValue = 2147483647.0;
  if (nWriteMask(sNameOut, sInputImage, static_cast<int>(dValue)) != 0) return 1;
  return 0;
}
