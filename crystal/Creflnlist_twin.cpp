// Reflection list: reciprocal lattice points of the observed spots, their
// indexing against every twin component and twin law of the crystal of an
// image header, and the listing of the per-component residuals.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "Ccrystal.h"
#include "Cdetector.h"
#include "Cgoniometer.h"
#include "Cimage_header.h"
#include "Creflnlist.h"
#include "Crotation.h"
#include "Csource.h"
#include "Cspacegroup.h"
#include "pomrixsys_cmdline.h"
#include "pomrixvec.h"

namespace {

// Twin components and laws (law 0 is the component itself) held per call.
const int nMAX_COMPONENTS = 20;
// Law numbers run from 0 to 3, so a component can have up to four entries.
const int nMAX_LAWS = 3;
// "CRYSTAL_RESID_INFO" holds 200 numbers: 20 records of 3 + 7 numbers.
const int nMAX_RESID_RECORDS = 20;
// The seven values keep one fixed order, in which nCalcRecipLatticePoints stores them and nList
// reads them back.
const int nRESID_VALUES = 7;
// Starting best index error of a reflection; no pair at or above it is taken.
const double dSTART_BEST = 10.0;
// Tolerance of the first pass of the reject-fraction mode.
const double dFIRST_PASS_TOL = dSTART_BEST;
// Search range of the integral axis of a twin law in the listing.
const int nMAX_HKL_TWIN_AXIS = 6;

const char* const s_pcWhere = "Creflnlist::nCalcRecipLatticePoints";

// One component with one of its laws: the law times the orientation matrix,
// its inverse, the law's reciprocal shift, the component's mosaicity, and
// the sums of the reflections assigned to the pair.
struct tTwinPair {
  // Takes integer indices to the crystal's reciprocal vector, with the law already applied; the
  // inverse takes a measured vector back to fractional indices.
  double a9dOrient[9];
  double a9dOrientInv[9];
  // A pair with a singular matrix is skipped during indexing but stays in its place, because its
  // position gives the component and law numbers.
  bool bInvertible;
  double a3dShift[3];
  double a3dMosaic[3];
  // Sum of squared distances in mm between observed and predicted spots. The rotation sum holds
  // squared degrees and the index sum squared index errors, so the roots of their means are RMS
  // values.
  double dSumMM;
  double dSumRot2;
  double dSumIndex;
  double dSumInt;
  double dSumIoverSig;
  // Counts only the reflections with a positive sigma. The two intensity sums must be divided by
  // this number, not by the number assigned.
  int nNumSig;
  int nNumAssigned;

  // Has to run before each pass, otherwise the second pass of the reject-fraction mode would add
  // to the sums of the first.
  void vClearSums() {
    dSumMM = dSumRot2 = dSumIndex = dSumInt = dSumIoverSig = 0.0;
    nNumSig = nNumAssigned = 0;
  }
};

// The experiment of the header and the twin pairs of its crystal.
struct tSetup {
  std::unique_ptr<Cgoniometer> poGonio;
  std::unique_ptr<Crotation> poRot;
  std::unique_ptr<Csource> poSource;
  // The detectors and the two matrix vectors share one index, so each detector must add exactly
  // one entry to all three.
  std::vector<std::unique_ptr<Cdetector>> vecDet;
  std::vector<std::vector<double>> vecDD;     // 9 values per detector
  std::vector<std::vector<double>> vecDDInv;  // 9 values, empty when DD is singular
  std::vector<std::vector<tTwinPair>> vecPairs;  // per component, per law
  // Copied from the goniometer because a pass overwrites the goniometer's own values with those of
  // single reflections.
  std::vector<float> vecHeaderDatum;             // goniometer datum values of the header
  int nHeaderRotAxis = -1;
  double a3dS0[3] = {0.0, 0.0, 1.0};
  int nTotalAssigned = 0;
  int nSkippedNoDetector = 0;
  int nSkippedOffDetector = 0;
};

// The fields a pass reads and writes (-1 when absent).
struct tFields {
  // Field indices used for the spot position: the observed ones when present, else the calculated
  // ones.
  int nPx0, nPx1, nRotMid;
  // The spot-shape check needs the observed rotation mid and width.
  int nObsRotMid, nObsRotWidth;
  // The first entry decides whether the pass sets the goniometer per reflection; the other axes
  // are optional one by one.
  int anGonio[5];
};

// Rounds to the nearest integer, halves upwards.
int nNearestHalfUp(double dF) {
  // 2.5 has equal distances to 3 and 2 and gives 3, while -2.5 gives -2. The caller must keep the
  // value within the range of an int.
  const double dCeil = std::ceil(dF);
  const double dFloor = std::floor(dF);
  return static_cast<int>((dCeil - dF <= dF - dFloor) ? dCeil : dFloor);
}

// Goniometer matrix G for axis nAxis with the current datum values, its
// inverse and the unit vector of the axis; false when the axis has no
// direction.
bool bGonioFrame(Cgoniometer& oGonio, int nAxis, double* pdG, double* pdGInv, double* pdE) {
  oGonio.vCalcGetRotMatrix(pdG, nAxis, -999.0, -999.0, -999.0, -999.0);
  // A zero result marks a matrix that cannot be inverted. The outputs may be partly written when
  // false is returned, so callers must not go on with them.
  if (fInvMat3D(pdG, pdGInv) == 0.0) return false;
  float a3fE[3];
  if (oGonio.nGetRotVector(nAxis, a3fE) != 0) return false;
  vCopyVec3D(a3fE, pdE);
  return fNormVec3D(pdE) > 0.0;
}

// Sets the zero reciprocal point of a reflection that has no usable spot.
void vMarkUnconverted(Creflnlist& oList, Crefln& oRefln, bool bIndex) {
  // Overwrites values of an earlier run, so an unusable spot does not keep an old position. When
  // indexing, it also gets the twin number 0 and a residual of 100, far above any that an indexed
  // reflection can have.
  oRefln.vSetField(oList.m_nFI_fRecipCoord0, 0.0f);
  oRefln.vSetField(oList.m_nFI_fRecipCoord1, 0.0f);
  oRefln.vSetField(oList.m_nFI_fRecipCoord2, 0.0f);
  if (bIndex) {
    if (oList.m_nFI_fHKLResid >= 0) oRefln.vSetField(oList.m_nFI_fHKLResid, 100.0f);
    if (oList.m_nFI_nTwinID >= 0) oRefln.vSetField(oList.m_nFI_nTwinID, 0);
  }
}

// Everything the indexing of one reflection needs from the pass.
struct tSpot {
  // Computed once per reflection in nOnePass and shared by the tests of the twin pairs.
  double a3dX[3];      // scattering vector in the laboratory at phi
  double a9dM[9];      // R(phi) G
  double a3dE[3];      // rotation axis
  double dPhi;         // degrees
  double dLorentz;
  double a2dObsMM[2];  // observed position on the plate
  double a2dObsPx[2];
  int nDet;
};

// Indexes one reflection against every pair; the best pair (if any) updates
// the reflection and its sums.  Returns the best index error (dSTART_BEST
// when no pair was taken).
double dIndexRefln(Creflnlist& oList, Crefln& oRefln, tSetup& oSet, const tFields& oF,
                   const tSpot& oSpot, double dTol) {
  // The transpose stands in for the inverse, which holds because a9dM is built from rotations. It
  // carries the measured vector back into the frame of the crystal, so each pair needs only one
  // more matrix product.
  double a9dMT[9];
  vCopyMat3D(oSpot.a9dM, a9dMT);
  vTranMat3D(a9dMT);
  double a3dV[3];
  vMulMat3DVec3D(a9dMT, oSpot.a3dX, a3dV);

  // Without both observed rotation fields no spot is predicted: the index error alone decides, and
  // the mm and rotation errors stay 0.
  const bool bShapeCheck = oF.nObsRotMid >= 0 && oF.nObsRotWidth >= 0;
  double a4dEllA[4], a2dEllB[2], dEllC = 0.0;
  // A result of 0 means the reflection has its ellipse; otherwise the shape test is left out for
  // this reflection.
  const bool bEllipseFields = oRefln.nPutGetEllipse(false, a4dEllA, a2dEllB, &dEllC) == 0;
  Cdetector& oDet = *oSet.vecDet[static_cast<size_t>(oSpot.nDet)];
  const std::vector<double>& vecDDInv = oSet.vecDDInv[static_cast<size_t>(oSpot.nDet)];
  const double dDStar2 = fDot3D(oSpot.a3dX, oSpot.a3dX);
  // With vectors in units of the inverse wavelength, sin(theta) is half the length d, so d*d -
  // d*d*d*d/4 is the square of d*cos(theta). For d = 1 it is 0.75, with root 0.866. Negative
  // values are set to 0 before the root.
  double dDStarCos = dDStar2 - dDStar2 * dDStar2 / 4.0;
  dDStarCos = (dDStarCos > 0.0) ? std::sqrt(dDStarCos) : 0.0;
  const double dRad = Gs_dRADIANS_PER_DEGREE;

  double dBest = dSTART_BEST;
  int nBestC = -1, nBestT = -1;
  int a3nBest[3] = {0, 0, 0};
  double a3dBestF[3] = {0.0, 0.0, 0.0};
  double dBestOffset = 0.0, dBestMM = 0.0;

  for (size_t c = 0; c < oSet.vecPairs.size(); c++) {
    for (size_t t = 0; t < oSet.vecPairs[c].size(); t++) {
      const tTwinPair& oPair = oSet.vecPairs[c][t];
      if (!oPair.bInvertible) continue;
      double a3dF[3];
      vMulMat3DVec3D(oPair.a9dOrientInv, a3dV, a3dF);
      bool bUsable = true;
      // Written as a negated comparison so that NaN fails too. Huge or undefined values would not
      // survive the conversion to int in the rounding.
      for (int i = 0; i < 3; i++)
        if (!(std::fabs(a3dF[i]) < 1.0e6)) bUsable = false;
      if (!bUsable) continue;
      int a3n[3];
      double dErr = 0.0;
      for (int i = 0; i < 3; i++) {
        a3n[i] = nNearestHalfUp(a3dF[i]);
        // The error is the squared distance to the nearest lattice point. Each index is at most
        // 0.5 away, so it cannot exceed 3 * 0.25 = 0.75.
        dErr += (a3dF[i] - a3n[i]) * (a3dF[i] - a3n[i]);
      }
      // Both tests are strict, so on equal errors the earlier component and law is kept.
      if (!(dErr < dTol && dErr < dBest)) continue;

      double dOffset = 0.0, dMMErr = 0.0;
      bool bEllipseInfo = false, bIntersects = false;
      if (bShapeCheck) {
        double a3dH[3] = {static_cast<double>(a3n[0]), static_cast<double>(a3n[1]),
                          static_cast<double>(a3n[2])};
        double a3dCrys[3], a3dP[3];
        // Places the ideal lattice point, with its integer indices, in the laboratory at the
        // observed rotation angle.
        vMulMat3DVec3D(oPair.a9dOrient, a3dH, a3dCrys);
        vMulMat3DVec3D(oSpot.a9dM, a3dCrys, a3dP);
        double a3dE[3], a3dS0[3];
        vCopyVec3D(oSpot.a3dE, a3dE);
        vCopyVec3D(oSet.a3dS0, a3dS0);
        dOffset = fCalcRotationOffset(a3dE, a3dS0, a3dP, nullptr);
        // A value below -999 means that no rotation brings the point to diffraction. The offset
        // then counts as 0 and the pair may still win by its index error.
        if (dOffset < -999.0) {
          dOffset = 0.0;
        } else {
          bEllipseInfo = bEllipseFields;
          double a9dRd[9], a9dRdM[9];
          // Turns the point by the remaining offset until it diffracts. Subtracting a3dS0 then
          // gives the direction of the diffracted beam, the reverse of the sum from which nOnePass
          // builds a3dX.
          vConvRotVec3DMat3D(dOffset, oSpot.a3dE, a9dRd);
          vMulMat3DMat3D(a9dRd, oSpot.a9dM, a9dRdM);
          double a3dPd[3], a3dS[3], a3dShift[3], a3dTS[3];
          vMulMat3DVec3D(a9dRd, a3dP, a3dPd);
          vSubVec3DVec3D(a3dPd, oSet.a3dS0, a3dS);
          // The shift belongs to the crystal: it turns with the lattice.
          vMulMat3DVec3D(a9dRdM, oPair.a3dShift, a3dShift);
          bool bPredicted = false;
          float fPx0 = 0.0f, fPx1 = 0.0f;
          // A prediction needs an invertible detector matrix and a beam that reaches the plate.
          // The inverse matrix turns the point on the plate into mm for comparison with the
          // observed spot.
          if (!vecDDInv.empty() && oDet.nScaleSOnPlateItr(a3dS, a3dTS, a3dShift) == 0) {
            double a3dMM[3];
            vMulMat3DVec3D(vecDDInv.data(), a3dTS, a3dMM);
            const double dDx = oSpot.a2dObsMM[0] - a3dMM[0];
            const double dDy = oSpot.a2dObsMM[1] - a3dMM[1];
            dMMErr = dDx * dDx + dDy * dDy;
            bPredicted = oDet.m_poSpatial != nullptr &&
                         oDet.m_poSpatial->nMMtoPixel(static_cast<float>(a3dMM[0]),
                                                      static_cast<float>(a3dMM[1]),
                                                      static_cast<float>(a3dMM[2]), &fPx0,
                                                      &fPx1) == 0;
          }
          if (bEllipseInfo && bPredicted) {
            // The ellipse is evaluated at the predicted position relative to the observed spot; a
            // value up to 1 lies inside or on it.
            const double dEval = fEvalEllipse(fPx0 - oSpot.a2dObsPx[0], fPx1 - oSpot.a2dObsPx[1],
                                              a4dEllA, a2dEllB, &dEllC);
            const double dObsMid = oRefln.fGetField(oF.nObsRotMid);
            const double dObsWidth = oRefln.fGetField(oF.nObsRotWidth);
            const double* pdMos = oPair.a3dMosaic;
            // Predicted rotation width in degrees. The sum is formed in radians, with the first
            // and third mosaicity values converted from degrees, and divided by dRad at the end. A
            // small Lorentz term widens the middle part.
            const double dCalcWidth =
                (pdMos[2] * dRad +
                 (dDStar2 / 2.0 * pdMos[1] + pdMos[0] * dRad * dDStarCos) / oSpot.dLorentz) /
                dRad;
            const double dCalcMid = oSpot.dPhi + dOffset;
            const double dLow = std::min(dObsMid - dObsWidth / 2.0, dCalcMid - dCalcWidth / 2.0);
            const double dHigh = std::max(dObsMid + dObsWidth / 2.0, dCalcMid + dCalcWidth / 2.0);
            // Two ranges overlap when their common span is shorter than the sum of their widths.
            // Observed 9.5 to 10.5 and predicted 10.3 to 11.3 span 1.8, less than 1 + 1, so they
            // overlap. Ranges that just touch do not count.
            bIntersects = dEval <= 1.0 && (dHigh - dLow) < dObsWidth + dCalcWidth;
          }
        }
      }
      // When the reflection has an ellipse and an offset was found, failing the test drops the
      // pair however small its index error. A spot that could not be predicted fails too.
      if (bEllipseInfo && !bIntersects) continue;
      dBest = dErr;
      nBestC = static_cast<int>(c);
      nBestT = static_cast<int>(t);
      for (int i = 0; i < 3; i++) {
        a3nBest[i] = a3n[i];
        a3dBestF[i] = a3dF[i];
      }
      dBestOffset = dOffset;
      dBestMM = dMMErr;
    }
  }

  // Without a pair only the twin number is reset; the indices and the residual field keep their
  // former values.
  if (nBestC < 0) {
    if (oList.m_nFI_nTwinID >= 0) oRefln.vSetField(oList.m_nFI_nTwinID, 0);
    return dSTART_BEST;
  }
  oRefln.vSetH(a3nBest[0]);
  oRefln.vSetK(a3nBest[1]);
  oRefln.vSetL(a3nBest[2]);
  // Comes after the three indices are set, because the packed value is made from the reflection
  // itself.
  if (oList.m_nFI_nPackedHKL >= 0) oRefln.vSetField(oList.m_nFI_nPackedHKL, oRefln.nPackHKL());
  const int anFloatHKL[3] = {oList.m_nFI_fFloatH, oList.m_nFI_fFloatK, oList.m_nFI_fFloatL};
  for (int i = 0; i < 3; i++)
    if (anFloatHKL[i] >= 0) oRefln.vSetField(anFloatHKL[i], static_cast<float>(a3dBestF[i]));
  if (oList.m_nFI_fHKLResid >= 0) oRefln.vSetField(oList.m_nFI_fHKLResid, static_cast<float>(dBest));

  tTwinPair& oPair = oSet.vecPairs[static_cast<size_t>(nBestC)][static_cast<size_t>(nBestT)];
  oPair.dSumMM += dBestMM;
  oPair.dSumRot2 += dBestOffset * dBestOffset;
  oPair.dSumIndex += dBest;
  oPair.nNumAssigned++;
  oSet.nTotalAssigned++;
  const double dSigma = oRefln.fGetSigmaI();
  // Intensities without a positive sigma are left out of the means.
  if (dSigma > 0.0) {
    const double dInt = oRefln.fGetIntensity();
    oPair.dSumInt += dInt;
    // Sigmas below 1 count as 1, so a tiny sigma cannot dominate the mean: intensity 50 with sigma
    // 0.5 adds 50, not 100.
    oPair.dSumIoverSig += dInt / std::max(dSigma, 1.0);
    oPair.nNumSig++;
  }
  // The component, counted from 1, is in the last three digits and the law in the thousands:
  // component 2 with law 1 gives 1002. Counting from 1 leaves 0 free for "not indexed".
  if (oList.m_nFI_nTwinID >= 0) oRefln.vSetField(oList.m_nFI_nTwinID, (nBestC + 1) + 1000 * nBestT);
  return dBest;
}

// One pass over the list.  pvecBest (optional) receives the best index
// error of every reflection that was indexed.  Returns 0, or 1 when the
// rotation axis is unknown or the last reflection that needed a goniometer
// rotation axis field lacked it.
int nOnePass(Creflnlist& oList, tSetup& oSet, const tFields& oF, bool bIndex, double dTol,
             std::vector<double>* pvecBest) {
  // Resetting the datum matters because the loop below changes it; otherwise a second pass would
  // begin with the values of the last reflection.
  Cgoniometer& oGonio = *oSet.poGonio;
  // Every pass starts from the goniometer of the header.
  if (!oSet.vecHeaderDatum.empty())
    oGonio.nSetDatum(static_cast<int>(oSet.vecHeaderDatum.size()), oSet.vecHeaderDatum.data());
  for (auto& vecLaws : oSet.vecPairs)
    for (auto& oPair : vecLaws) oPair.vClearSums();
  oSet.nTotalAssigned = 0;
  oSet.nSkippedNoDetector = 0;
  oSet.nSkippedOffDetector = 0;

  float a3fE[3];
  // A wrong axis name is caught here, before any reflection has been changed.
  if (oGonio.nGetRotVector(oSet.poRot->m_sName, a3fE) != 0) {
    std::printf("ERROR, check that ROTATION_AXIS_NAME value matches a CRYSTAL_GONIO_NAMES value!\n");
    return 1;
  }
  double a9dG[9], a9dGInv[9], a3dE[3];
  // Remembers the axis for which a9dG, its inverse and a3dE were computed, so they are renewed
  // only when needed.
  int nFrameAxis = oSet.nHeaderRotAxis;
  if (!bGonioFrame(oGonio, nFrameAxis, a9dG, a9dGInv, a3dE)) {
    std::printf("ERROR, check that ROTATION_AXIS_NAME value matches a CRYSTAL_GONIO_NAMES value!\n");
    return 1;
  }
  float a3fVec[3];
  vCopyVec3D(a3dE, a3fVec);
  oSet.poRot->vSetVector(a3fVec);

  const int nNumDet = static_cast<int>(oSet.vecDet.size());
  const int nNumAxes = oGonio.nGetNumValues();
  bool bLastFailed = false;
  for (int nRef = 0; nRef < oList.nGetNumReflns(); nRef++) {
    Crefln& oRefln = oList[nRef];
    // A list without a detector field is taken to belong to detector 0.
    const int nDet = (oList.m_nFI_nDetNum >= 0) ? oRefln.nGetField(oList.m_nFI_nDetNum) : 0;
    if (nDet < 0 || nDet >= nNumDet) {
      oSet.nSkippedNoDetector++;
      vMarkUnconverted(oList, oRefln, bIndex);
      continue;
    }

    if (oF.anGonio[0] >= 0) {
      if (oList.m_nFI_nGonioRotAxis < 0) {
        std::printf("ERROR:  Goniometer rotation axis field is missing.\n");
        bLastFailed = true;
        continue;
      }
      // The field counts axes from 1. Only the first four axes are accepted, so valid entries are
      // 1 to 4 at most, fewer on a goniometer with fewer values.
      const int nAxis = oRefln.nGetField(oList.m_nFI_nGonioRotAxis) - 1;
      if (nAxis < 0 || nAxis >= nNumAxes || nAxis > 3) {
        std::printf("ERROR:  Goniometer rotation axis field is out of range.\n");
        bLastFailed = true;
        continue;
      }
      // The frame is costly, so it is computed again only for another axis or a setting that moved
      // by more than 0.01. The comparison is with the value last applied, not with the previous
      // reflection, so slow drifts cannot add up unnoticed.
      bool bChanged = (nAxis != nFrameAxis);
      for (int k = 0; k < 5 && k < nNumAxes; k++) {
        if (oF.anGonio[k] < 0) continue;
        const float fValue = oRefln.fGetField(oF.anGonio[k]);
        if (std::fabs(fValue - oGonio.m_pfDatumValue[k]) > 0.01f) {
          oGonio.m_pfDatumValue[k] = fValue;
          bChanged = true;
        }
      }
      if (bChanged) {
        if (!bGonioFrame(oGonio, nAxis, a9dG, a9dGInv, a3dE)) {
          std::printf("ERROR:  Goniometer rotation axis field is out of range.\n");
          bLastFailed = true;
          nFrameAxis = -1;  // recompute for the next reflection
          continue;
        }
        nFrameAxis = nAxis;
        vCopyVec3D(a3dE, a3fVec);
        oSet.poRot->vSetVector(a3fVec);
      }
    }
    // A later good reflection clears the failure, so the return value tells of the last one only.
    // A reflection skipped for its detector number leaves the flag as it was.
    bLastFailed = false;

    Cdetector& oDet = *oSet.vecDet[static_cast<size_t>(nDet)];
    const float fPx0 = oRefln.fGetField(oF.nPx0);
    const float fPx1 = oRefln.fGetField(oF.nPx1);
    const double dPhi = oRefln.fGetField(oF.nRotMid);
    float fX = 0.0f, fY = 0.0f, fZ = 0.0f;
    // NaN and infinite positions are sorted out before the conversion to mm, which also refuses
    // pixels it cannot convert.
    if (!std::isfinite(fPx0) || !std::isfinite(fPx1) || !std::isfinite(dPhi) ||
        oDet.m_poSpatial == nullptr || oDet.m_poSpatial->nPixeltoMM(fPx0, fPx1, &fX, &fY, &fZ) != 0) {
      oSet.nSkippedOffDetector++;
      vMarkUnconverted(oList, oRefln, bIndex);
      continue;
    }

    tSpot oSpot;
    oSpot.nDet = nDet;
    oSpot.dPhi = dPhi;
    oSpot.a2dObsMM[0] = fX;
    oSpot.a2dObsMM[1] = fY;
    oSpot.a2dObsPx[0] = fPx0;
    oSpot.a2dObsPx[1] = fPx1;
    vCopyVec3D(a3dE, oSpot.a3dE);
    const double a3dMM[3] = {fX, fY, fZ};
    double a3dTS[3];
    // The detector matrix turns mm on the plate into a laboratory vector. Normalising leaves its
    // direction alone, and adding a3dS0 gives the scattering vector.
    vMulMat3DVec3D(oSet.vecDD[static_cast<size_t>(nDet)].data(), a3dMM, a3dTS);
    fNormVec3D(a3dTS);
    vAddVec3DVec3D(oSet.a3dS0, a3dTS, oSpot.a3dX);
    double a3dES0[3];
    vCross3D(a3dE, oSet.a3dS0, a3dES0);
    // The lower limit keeps this usable as a divisor for spots near the rotation axis, where it
    // approaches 0.
    oSpot.dLorentz = std::max(1.0e-10, std::fabs(fDot3D(a3dES0, oSpot.a3dX)));

    // Derivative with respect to the rotation angle (per radian).
    const double dXE = fDot3D(oSpot.a3dX, a3dE);
    double a3dPerp[3], a3dXd[3];
    // Removes the part along the axis, which does not move when the crystal turns; the cross
    // product with the axis then gives the rate of change.
    for (int i = 0; i < 3; i++) a3dPerp[i] = oSpot.a3dX[i] - dXE * a3dE[i];
    vCross3D(a3dE, a3dPerp, a3dXd);

    double a9dRm[9], a9dBack[9];
    // Undoes the motions in reverse order: first the rotation by phi, then the goniometer setting.
    // The result no longer depends on the orientation in which the spot was recorded.
    vConvRotVec3DMat3D(-dPhi, a3dE, a9dRm);
    vMulMat3DMat3D(a9dGInv, a9dRm, a9dBack);
    double a3dRecip[3];
    vMulMat3DVec3D(a9dBack, oSpot.a3dX, a3dRecip);
    oRefln.vSetField(oList.m_nFI_fRecipCoord0, static_cast<float>(a3dRecip[0]));
    oRefln.vSetField(oList.m_nFI_fRecipCoord1, static_cast<float>(a3dRecip[1]));
    oRefln.vSetField(oList.m_nFI_fRecipCoord2, static_cast<float>(a3dRecip[2]));
    // The derivatives are optional and are written only when the three fields are all present.
    if (oList.m_nFI_fRecipCoordD0 >= 0 && oList.m_nFI_fRecipCoordD1 >= 0 &&
        oList.m_nFI_fRecipCoordD2 >= 0) {
      double a3dD[3];
      vMulMat3DVec3D(a9dBack, a3dXd, a3dD);
      oRefln.vSetField(oList.m_nFI_fRecipCoordD0, static_cast<float>(a3dD[0]));
      oRefln.vSetField(oList.m_nFI_fRecipCoordD1, static_cast<float>(a3dD[1]));
      oRefln.vSetField(oList.m_nFI_fRecipCoordD2, static_cast<float>(a3dD[2]));
    }

    if (bIndex) {
      double a9dRp[9];
      vConvRotVec3DMat3D(dPhi, a3dE, a9dRp);
      // The forward counterpart of a9dBack: goniometer first, then the rotation by phi.
      vMulMat3DMat3D(a9dRp, a9dG, oSpot.a9dM);
      const double dBest = dIndexRefln(oList, oRefln, oSet, oF, oSpot, dTol);
      // Reflections without a pair are recorded with 10, so they count in the fraction to reject
      // and sort to the end.
      if (pvecBest) pvecBest->push_back(dBest);
    }
  }
  return bLastFailed ? 1 : 0;
}

// Builds the experiment of the header; 0, or 1 with the reason written.
int nBuildExperiment(Cimage_header& oHeader, tSetup& oSet) {
  oSet.poGonio.reset(new Cgoniometer(oHeader, Ccrystal::ms_sCrystalPrefix));
  oSet.poRot.reset(new Crotation(oHeader, ""));
  oSet.poSource.reset(new Csource(oHeader));
  // Stops here without a message when the goniometer, rotation or source cannot be built from the
  // header.
  if (!oSet.poGonio->bIsAvailable() || !oSet.poRot->bIsAvailable() ||
      !oSet.poSource->bIsAvailable())
    return 1;
  const int nAxes = oSet.poGonio->nGetNumValues();
  oSet.vecHeaderDatum.assign(oSet.poGonio->m_pfDatumValue, oSet.poGonio->m_pfDatumValue + nAxes);
  oSet.nHeaderRotAxis = oSet.poGonio->nGetNum(oSet.poRot->m_sName);
  oSet.poSource->vCalcGetS0(oSet.a3dS0);

  int nNumDet = 0;
  Cstring sNames;
  if (oHeader.nGetValue(Cdetector::ms_sDetectorNumber, &nNumDet) != 0 ||
      oHeader.nGetValue(Cdetector::ms_sDetectorNames, &sNames) != 0)
    return 1;
  // The names, as many as the value holds.
  std::vector<Cstring> vecNames;
  nTokenize(sNames, vecNames);
  // A number below 1 or above the count of names is refused, so the loop below cannot run past the
  // names. Surplus names are ignored.
  if (nNumDet < 1 || nNumDet > static_cast<int>(vecNames.size())) {
    std::printf("ERROR in %s: %s %d does not match the %d names of %s!\n", s_pcWhere,
                Cdetector::ms_sDetectorNumber.string(), nNumDet, static_cast<int>(vecNames.size()),
                Cdetector::ms_sDetectorNames.string());
    return 1;
  }
  for (int i = 0; i < nNumDet; i++) {
    std::unique_ptr<Cdetector> poDet(new Cdetector(oHeader, vecNames[static_cast<size_t>(i)], true, true));
    if (!poDet->bIsAvailable()) {
      std::printf("Could not load detector.\n");
      return 1;
    }
    poDet->vUpdateDDDN();
    std::vector<double> vecDD(9, 0.0), vecDN(3, 0.0), vecInv(9, 0.0);
    if (poDet->nCalcGetDDDN(vecDD.data(), vecDN.data()) != 0) {
      std::printf("Could not load detector.\n");
      return 1;
    }
    // The empty vector marks a singular matrix and keeps the vectors in step. Such a detector
    // still gives reciprocal points but no predicted spots.
    if (fInvMat3D(vecDD.data(), vecInv.data()) == 0.0) vecInv.clear();
    oSet.vecDD.push_back(vecDD);
    oSet.vecDDInv.push_back(vecInv);
    oSet.vecDet.push_back(std::move(poDet));
  }
  return 0;
}

// Loads the twin components and their laws; 0, or 1 with a message when
// the header asks for more than is held.
int nLoadTwins(Cimage_header& oHeader, tSetup& oSet) {
  const double dWavelength = oSet.poSource->fGetWavelength(0);
  int nRecords = 0;
  // Components are numbered from 1. The loop ends at the first one the header does not describe or
  // at the number the crystal itself gives; with no crystal at all the pairs stay empty and no
  // reflection is indexed.
  for (int c = 1;; c++) {
    Ccrystal oCrystal(oHeader, c);
    if (oCrystal.m_eThe_State == eCrystal_unknown_state) break;
    if (oCrystal.m_nTwins > nMAX_COMPONENTS) {
      std::printf("ERROR in %s: the header gives %d twin components, at most %d are handled!\n",
                  s_pcWhere, oCrystal.m_nTwins, nMAX_COMPONENTS);
      return 1;
    }
    // The crystal clamps its law count; the header's own count is checked.
    int nLaws = 0;
    if (oHeader.nGetValue(Ccrystal::ms_sCrystalXNumTwinLaws, &nLaws) != 0 || nLaws < 0) nLaws = 0;
    if (nLaws > nMAX_LAWS) {
      std::printf("ERROR in %s: twin component %d gives %d twin laws, at most %d are handled!\n",
                  s_pcWhere, c, nLaws, nMAX_LAWS);
      return 1;
    }
    nLaws = std::min(nLaws, oCrystal.m_nTwinLaws);
    // Each component needs one record for itself and one per law. Five components with three laws
    // take 5 * 4 = 20 and just fit.
    nRecords += nLaws + 1;
    if (nRecords > nMAX_RESID_RECORDS) {
      std::printf("ERROR in %s: the twin components and laws need more than the %d residual records "
                  "%s holds!\n",
                  s_pcWhere, nMAX_RESID_RECORDS, Ccrystal::ms_sCrystalResidInfo.string());
      return 1;
    }
    // Must come before the matrix is fetched. The wavelength brings the lattice to the same scale
    // as the measured vectors, which are built from unit vectors.
    oCrystal.nCalcOrientMatrix(dWavelength);
    double a9dOrient[9];
    oCrystal.vGetOrientMatrix(a9dOrient);
    std::vector<tTwinPair> vecLaws(static_cast<size_t>(nLaws + 1));
    for (int t = 0; t <= nLaws; t++) {
      tTwinPair& oPair = vecLaws[static_cast<size_t>(t)];
      double a9dLaw[9];
      oCrystal.nGetTwinLaw(t, a9dLaw, true);
      // The law acts after the orientation, so the product order matters.
      vMulMat3DMat3D(a9dLaw, a9dOrient, oPair.a9dOrient);
      for (int i = 0; i < 9; i++) oPair.a9dOrientInv[i] = 0.0;
      oPair.bInvertible = fInvMat3D(oPair.a9dOrient, oPair.a9dOrientInv) != 0.0;
      // Set to zero first, because the result of the next call is not checked.
      for (int i = 0; i < 3; i++) oPair.a3dShift[i] = 0.0;
      oCrystal.nGetRecipShift(t, oPair.a3dShift);
      oCrystal.vGetMosaicity(oPair.a3dMosaic);
      oPair.vClearSums();
    }
    oSet.vecPairs.push_back(vecLaws);
    if (c >= oCrystal.m_nTwins) break;
  }
  return 0;
}

}  // namespace

// Computes the reciprocal points and, depending on fUserInput, indexes them. At -1 or below no
// indexing is done. Between -1 and 0 the magnitude is the fraction to reject, and the tolerance
// found replaces it in the caller's variable. From 0 upwards it is the tolerance for the squared
// index error. Returns 0, or 1 on failure.
int Creflnlist::nCalcRecipLatticePoints(Cimage_header& oHeader, double& fUserInput) {
  tFields oF;
  oF.nPx0 = (m_nFI_fObsPx0 >= 0) ? m_nFI_fObsPx0 : m_nFI_fCalcPx0;
  oF.nPx1 = (m_nFI_fObsPx1 >= 0) ? m_nFI_fObsPx1 : m_nFI_fCalcPx1;
  oF.nRotMid = (m_nFI_fObsRotMid >= 0) ? m_nFI_fObsRotMid : m_nFI_fCalcRotMid;
  // Checked before the schema is touched, so a list without centroids is returned unchanged.
  if (oF.nPx0 < 0 || oF.nPx1 < 0 || oF.nRotMid < 0) {
    std::printf("ERROR, missing spot centroids from reflection list!\n");
    return 1;
  }

  const bool bIndex = fUserInput > -1.0;
  const bool bRejectFraction = bIndex && fUserInput < 0.0;
  // Adds the fields the results go into. Their indices are checked afterwards because the passes
  // write to them without further tests.
  nExpandGetField(ms_sfRecipCoord0);
  nExpandGetField(ms_sfRecipCoord1);
  nExpandGetField(ms_sfRecipCoord2);
  if (bIndex) nExpandGetField(ms_snTwinID);
  if (m_nFI_fRecipCoord0 < 0 || m_nFI_fRecipCoord1 < 0 || m_nFI_fRecipCoord2 < 0 ||
      (bIndex && m_nFI_nTwinID < 0)) {
    std::printf("ERROR in %s: cannot add the reciprocal lattice fields!\n", s_pcWhere);
    return 1;
  }
  // The schema may have grown: take the field indices again.
  oF.nPx0 = (m_nFI_fObsPx0 >= 0) ? m_nFI_fObsPx0 : m_nFI_fCalcPx0;
  oF.nPx1 = (m_nFI_fObsPx1 >= 0) ? m_nFI_fObsPx1 : m_nFI_fCalcPx1;
  oF.nRotMid = (m_nFI_fObsRotMid >= 0) ? m_nFI_fObsRotMid : m_nFI_fCalcRotMid;
  oF.nObsRotMid = m_nFI_fObsRotMid;
  oF.nObsRotWidth = m_nFI_fObsRotWidth;
  oF.anGonio[0] = m_nFI_fGonio1;
  oF.anGonio[1] = m_nFI_fGonio2;
  oF.anGonio[2] = m_nFI_fGonio3;
  oF.anGonio[3] = m_nFI_fGonio4;
  oF.anGonio[4] = m_nFI_fGonio5;

  tSetup oSet;
  if (nBuildExperiment(oHeader, oSet) != 0) return 1;
  if (bIndex && nLoadTwins(oHeader, oSet) != 0) return 1;

  // In the reject-fraction mode the first pass takes the widest tolerance, so that it collects the
  // errors undisturbed by a limit.
  double dTol = bRejectFraction ? dFIRST_PASS_TOL : fUserInput;
  std::vector<double> vecBest;
  int nStat = nOnePass(*this, oSet, oF, bIndex, dTol, bRejectFraction ? &vecBest : nullptr);
  if (nStat == 0 && bRejectFraction) {
    // The tolerance that rejects the asked fraction of the indexed spots.
    if (!vecBest.empty()) {
      std::sort(vecBest.begin(), vecBest.end());
      const double dFraction = -fUserInput;
      const int nNum = static_cast<int>(vecBest.size());
      // With 101 errors and a fraction of 0.1 the position is 0.9 * 100 = 90. The tolerance test
      // is strict, so the entry at that position and those above it are rejected in the second
      // pass.
      double dPos = (1.0 - dFraction) * (nNum - 1);
      int nPos = static_cast<int>(dPos);
      // Keeps the position inside the sorted errors whatever the fraction and the rounding.
      nPos = std::max(0, std::min(nNum - 1, nPos));
      dTol = vecBest[static_cast<size_t>(nPos)];
    }
    fUserInput = dTol;
    // Runs the whole pass again, so fields, sums and skip counts come from the final tolerance
    // alone.
    nStat = nOnePass(*this, oSet, oF, bIndex, dTol, nullptr);
  }
  if (oSet.nSkippedNoDetector > 0)
    std::printf("WARNING in %s: %d reflections skipped, their detector number names no detector.\n",
                s_pcWhere, oSet.nSkippedNoDetector);
  if (oSet.nSkippedOffDetector > 0)
    std::printf("WARNING in %s: %d reflections skipped, their spot lies off the detector.\n",
                s_pcWhere, oSet.nSkippedOffDetector);

  if (bIndex) {
    Ccrystal oResid;
    oResid.nGetSetResidValues(oHeader, 0, 0, nullptr, -1);
    for (size_t c = 0; c < oSet.vecPairs.size(); c++) {
      for (size_t t = 0; t < oSet.vecPairs[c].size(); t++) {
        const tTwinPair& oPair = oSet.vecPairs[c][t];
        // A pair without reflections divides its zero sums by 1 and reports zeros.
        const double dNum = std::max(1, oPair.nNumAssigned);
        const double dNumSig = std::max(1, oPair.nNumSig);
        double a7d[nRESID_VALUES];
        // Order of the record: RMS in mm, RMS index error, RMS rotation in degrees, number
        // assigned, share of the assigned reflections, mean intensity and mean I/sigma.
        a7d[0] = std::sqrt(oPair.dSumMM / dNum);
        a7d[1] = std::sqrt(oPair.dSumIndex / dNum);
        a7d[2] = std::sqrt(oPair.dSumRot2 / dNum);
        a7d[3] = oPair.nNumAssigned;
        a7d[4] = oPair.nNumAssigned / static_cast<double>(std::max(1, oSet.nTotalAssigned));
        a7d[5] = oPair.dSumInt / dNumSig;
        a7d[6] = oPair.dSumIoverSig / dNumSig;
        // Components are stored from 1 and laws from 0. A failure sets the return value, but the
        // remaining records are still tried.
        if (oResid.nGetSetResidValues(oHeader, static_cast<int>(c) + 1, static_cast<int>(t), a7d, 1) != 0) {
          std::printf("ERROR in %s: cannot store the residuals of twin component %d law %d!\n",
                      s_pcWhere, static_cast<int>(c) + 1, static_cast<int>(t));
          nStat = 1;
        }
      }
    }
  }
  return nStat;
}

// Indexes the list and prints three lines for each component and law. The header row is printed
// first, so a failure leaves the heading without a table and returns 1.
int Creflnlist::nList(Cimage_header& oHeader) {
  const Cstring sDashes('-', 75);
  std::printf("\nReflection listing\n%s\n", sDashes.string());
  std::printf(" Component Num Indexed   <MM-RMS>  Spgp/Latt         a         b         c \n");
  std::printf("  Rotation <Intensity>  <DEG-RMS>     Volume     alpha      beta     gamma \n");
  std::printf("    Vector     <I/sig>  <HKL-RMS>  Mosaicity      rot1      rot2      rot3 \n");
  std::printf("%s\n", sDashes.string());

  // No squared index error can exceed 0.75, so this tolerance turns nothing away: each usable spot
  // goes to its best pair unless the shape test refuses it.
  double dTol = 2.5;
  // Does more than prepare the listing: it changes the indices and twin numbers of the reflections
  // and stores the residuals in the header, from which they are read back below.
  if (nCalcRecipLatticePoints(oHeader, dTol) != 0) return 1;

  bool bFirst = true;
  for (int c = 1; c <= nMAX_COMPONENTS; c++) {
    Ccrystal oCrystal(oHeader, c);
    if (oCrystal.m_eThe_State == eCrystal_unknown_state) break;
    oCrystal.nCalcOrientMatrix(1.0);
    double a6dCell[6];
    oCrystal.vGetCell(a6dCell);
    // Without a space group the listing shows 0, 'u' and a blank instead.
    const int nSpace = oCrystal.m_poSpacegroup ? oCrystal.m_poSpacegroup->nGet() : 0;
    const char cClass = oCrystal.m_poSpacegroup ? oCrystal.m_poSpacegroup->cGetClass() : 'u';
    Cstring sSpaceName = oCrystal.m_poSpacegroup ? oCrystal.m_poSpacegroup->sGetName() : Cstring("");
    // The first letter of the space group name is its lattice centring.
    const char cCentring = (sSpaceName.length() > 0) ? sSpaceName.string()[0] : ' ';
    for (int t = 0; t <= oCrystal.m_nTwinLaws && t <= nMAX_LAWS; t++) {
      double a7d[nRESID_VALUES];
      oCrystal.nGetSetResidValues(oHeader, c, t, a7d, 0);
      // Law 0 is the component itself and has no rotation of its own, so both texts stay empty and
      // print as blanks that keep the columns aligned.
      char acRot[32] = "";
      char acAxis[32] = "";
      if (t > 0) {
        double dRot = 0.0, dRotErr = 0.0;
        int a3nHKL[3] = {0, 0, 0};
        oCrystal.nGetTwinLawRotAndVector(t, nMAX_HKL_TWIN_AXIS, &dRot, &dRotErr, nullptr, a3nHKL);
        std::snprintf(acRot, sizeof(acRot), "%9.2lf", dRot);
        // Two places per index and no separators: 1, 0, -1 prints as "[ 1 0-1]".
        std::snprintf(acAxis, sizeof(acAxis), "[%2d%2d%2d]", a3nHKL[0], a3nHKL[1], a3nHKL[2]);
      }
      double a9dRot[9], a9dLaw[9], a9dProd[9];
      oCrystal.vGetRotMatrix(a9dRot);
      oCrystal.nGetTwinLaw(t, a9dLaw, true);
      // The angles printed are those of the crystal's rotation with the law applied, so each law
      // shows its own orientation.
      vMulMat3DMat3D(a9dLaw, a9dRot, a9dProd);
      double a3dAngles[3] = {0.0, 0.0, 0.0};
      vDeconvMat3D3XYZ(a9dProd, &a3dAngles[0], &a3dAngles[1], &a3dAngles[2]);

      if (!bFirst) std::printf("\n");
      bFirst = false;
      // Laws are printed from 1, so the component itself appears as law 1, whereas the twin number
      // of a reflection counts it as 0.
      std::printf(" %2d law %2d %11d %10.2lf    %4d %c%c %9.4lf %9.4lf %9.4lf\n", c, t + 1,
                  static_cast<int>(a7d[3]), a7d[0], nSpace, cClass, cCentring, a6dCell[0],
                  a6dCell[1], a6dCell[2]);
      std::printf(" %9s %11.0lf %10.2lf  %9.0lf %9.4lf %9.4lf %9.4lf\n", acRot, a7d[5], a7d[2],
                  oCrystal.m_fVolume, a6dCell[3], a6dCell[4], a6dCell[5]);
      std::printf(" %9s %11.2lf %10.2lf  %9.1lf %9.1lf %9.1lf %9.1lf\n", acAxis, a7d[6], a7d[1],
                  oCrystal.fGetMosaicity(), a3dAngles[0], a3dAngles[1], a3dAngles[2]);
    }
    if (c >= oCrystal.m_nTwins) break;
  }
  std::printf("%s\n", sDashes.string());
  return 0;
}
