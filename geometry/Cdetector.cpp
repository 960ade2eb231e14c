// Detector: header reading, the detector matrix and normal, scaling onto
// the plate and the pixel/laboratory conversions.
#include "Cdetector.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "pomrixvec.h"

// Builds a detector's geometry from image-header keywords and uses it to move between pixels,
// plate millimetres and laboratory vectors. nUpdateFromHeader creates the goniometer, spatial and
// nonuniformity objects. The goniometer's rotation and translation then turn the two pixel vectors
// into the matrix DD and the normal DN. A laboratory direction is stretched onto the plate by
// nScaleSOnPlate, taken to millimetres by the inverse of DD, and to pixels by the spatial object;
// fCalcGetResolution goes the other way. DD and DN are cached members: nCalcDetCoords refreshes
// them itself, but fCalcGetResolution and nCalcGetPixelFromThetaChi use them as they stand, so
// vUpdateDDDN must run after a goniometer change.
const Cstring Cdetector::ms_sDetectorNames("DETECTOR_NAMES");
const Cstring Cdetector::ms_sDetectorNumber("DETECTOR_NUMBER");
const Cstring Cdetector::ms_sDetectorKey("DETECTOR_KEY");
const Cstring Cdetector::ms_sDetectorDescription("DETECTOR_DESCRIPTION");
const Cstring Cdetector::ms_sDetectorVectors("DETECTOR_VECTORS");
const Cstring Cdetector::ms_sDetectorDimensions("DETECTOR_DIMENSIONS");
const Cstring Cdetector::ms_sDetectorSize("DETECTOR_SIZE");

namespace {

const double s_dPi = 3.141592653589793;

// Dimensions a detector may have: each 0 or more, and a grid of at most
// Cdetector::ms_llMaxPixels pixels, none of them longer than that either
// (a walk along one edge costs its length even when the other is 0).
bool bPixelGrid(int nDim0, int nDim1) {
  // The limit and the product are long long because two legal ints can overflow an int when
  // multiplied: 50000 by 50000 is 2,500,000,000.
  const long long llMax = Cdetector::ms_llMaxPixels;
  if (nDim0 < 0 || nDim1 < 0 || nDim0 > llMax || nDim1 > llMax) return false;
  return static_cast<long long>(nDim0) * nDim1 <= llMax;
}

void vIdentity3(float (*a3x3f)[3]) {
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) a3x3f[j][i] = (i == j) ? 1.0f : 0.0f;
}

}  // namespace

// ------------------------------------------------------------ construction

Cdetector::Cdetector()
    : m_poGoniometer(nullptr),
      m_poSpatial(nullptr),
      m_poNonunf(nullptr),
      m_pfPixelShiftArray(nullptr),
      m_pfProfileArray(nullptr) {
  // Must be set before nInitValues, whose call to vFreeOwned reads this flag and deletes the
  // pointers nulled above.
  m_bNewGonio = false;
  nInitValues();
}

Cdetector::Cdetector(Cimage_header& oHeader, const Cstring& sPre, bool bSpatial, bool bNonunf)
    : Cdetector() {
  // The status is dropped here, so a caller learns of a failed read from m_eThe_State, which then
  // stays eDetector_unknown_state.
  nUpdateFromHeader(oHeader, sPre, bSpatial, bNonunf);
}

// Each pointer is nulled after its delete, so a second call does nothing; both the reset and the
// destructor rely on this.
void Cdetector::vFreeOwned() {
  // The goniometer is the one member that may belong to someone else, so it is deleted only when
  // m_bNewGonio says it was created here.
  if (m_bNewGonio) delete m_poGoniometer;
  m_bNewGonio = false;
  m_poGoniometer = nullptr;
  delete m_poNonunf;
  m_poNonunf = nullptr;
  delete m_poSpatial;
  m_poSpatial = nullptr;
  delete[] m_pfPixelShiftArray;
  m_pfPixelShiftArray = nullptr;
  delete[] m_pfProfileArray;
  m_pfProfileArray = nullptr;
}

Cdetector::~Cdetector() {
  m_eThe_State = eDetector_unknown_state;
  vFreeOwned();
}

int Cdetector::nInitValues() {
  // A reset of a detector already in use releases what it owns.
  vFreeOwned();
  m_eThe_State = eDetector_unknown_state;
  m_eThe_Type = eDetector_other_type;
  m_sDescription = "UNKNOWN";
  m_sDetector_key = "";
  m_sPrefix = "";
  m_a2nDim[0] = m_a2nDim[1] = 0;
  m_a2fSize[0] = m_a2fSize[1] = 0.0f;
  // The default fast vector is x and the default slow vector is y, which leaves z as the plate's
  // normal before rotation.
  for (int i = 0; i < 3; ++i) {
    m_a2x3fVector[0][i] = (i == 0) ? 1.0f : 0.0f;
    m_a2x3fVector[1][i] = (i == 1) ? 1.0f : 0.0f;
    m_a3fDN[i] = m_a3fLocalDN[i] = m_a3fS[i] = 0.0f;
  }
  vIdentity3(m_a3x3fDD);
  vIdentity3(m_a3x3fDDRot);
  m_a2nPixelShiftArrayDiv[0] = m_a2nPixelShiftArrayDiv[1] = 0;
  m_a2nProfileArrayDiv[0] = m_a2nProfileArrayDiv[1] = 0;
  return 0;
}

int Cdetector::nInitValues(Cimage_header& oHeader, const Cstring& sPre, bool bSpatial,
                           bool bNonunf) {
  // The reset discards the spatial and nonuniformity objects, so they are rebuilt from the header.
  // Calling nUpdateFromHeader alone keeps existing ones.
  nInitValues();
  return nUpdateFromHeader(oHeader, sPre, bSpatial, bNonunf);
}

int Cdetector::nUpdateFromHeader(Cimage_header& roHeader, const Cstring& rsPre, bool bSpatial,
                                 bool bNonunf) {
  int nStat = 0;
  // The prefix is settled before the header is checked, so m_sPrefix changes even when the update
  // then fails.
  m_sPrefix = (rsPre.length() > 0) ? rsPre : sFirstDetectorPrefix(roHeader);
  if (!roHeader.bIsAvailable()) {
    std::printf("Cdetector ERROR: image header is not valid.  Cannot update detector!\n");
    nStat = 1;
  } else if (roHeader.bKeywordExists(m_sPrefix + ms_sDetectorKey)) {
    std::printf("Cdetector ERROR: cannot use database key yet!\n");
    nStat = 2;
  } else {
    // The goniometer is replaced on each update. One that is not owned is let go without being
    // deleted, and from here on the detector owns the new one.
    if (m_bNewGonio) delete m_poGoniometer;
    m_poGoniometer = new Cgoniometer(roHeader, m_sPrefix);
    m_bNewGonio = true;
    if (!m_poGoniometer->bIsAvailable()) ++nStat;

    // An existing spatial object is kept and only its beam position is renewed. A missing keyword
    // gives 0, 0 and is not counted as an error.
    if (m_poSpatial) {
      float a2fBeam[2] = {0.0f, 0.0f};
      if (roHeader.nGetWholeArray(m_sPrefix + Cspatial::ms_sSpatialBeamPosn, 2, a2fBeam) != 0)
        a2fBeam[0] = a2fBeam[1] = 0.0f;
      m_poSpatial->nSetBeamPosition(a2fBeam[0], a2fBeam[1]);
    } else if (bSpatial) {
      m_poSpatial = new Cspatial(roHeader, m_sPrefix);
      if (!m_poSpatial->bIsAvailable()) ++nStat;
    } else {
      // A default object is still created, so m_poSpatial is never null when the dimensions are
      // handled below.
      m_poSpatial = new Cspatial();
    }

    if (!m_poNonunf) {
      if (bNonunf) {
        m_poNonunf = new Cnonunf(roHeader, m_sPrefix);
        if (m_poNonunf->m_eThe_State == eNonunf_unknown_state) ++nStat;
      } else {
        m_poNonunf = new Cnonunf();
      }
    }

    // Read into a local first, so a missing or rejected pair leaves the earlier m_a2nDim in place.
    int a2nDim[2];
    if (roHeader.nGetWholeArray(m_sPrefix + ms_sDetectorDimensions, 2, a2nDim) != 0) {
      std::printf("Cdetector WARNING no: %s%s keyword!\n", m_sPrefix.string(),
                  ms_sDetectorDimensions.string());
      ++nStat;
    } else if (!bPixelGrid(a2nDim[0], a2nDim[1])) {
      // Out-of-range text reads as the int's extremes: no detector has
      // such a grid, and its last pixel (dimension - 1) would not fit.
      std::printf("Cdetector WARNING: %s%s %d by %d is not a pixel grid of at most %lld "
                  "pixels!\n",
                  m_sPrefix.string(), ms_sDetectorDimensions.string(), a2nDim[0], a2nDim[1],
                  ms_llMaxPixels);
      ++nStat;
    } else {
      m_a2nDim[0] = a2nDim[0];
      m_a2nDim[1] = a2nDim[1];
      // Pixels count from 0, so a 1024 by 1024 detector has 1023, 1023 as its last pixel.
      if (m_poSpatial->bIsAvailable()) m_poSpatial->nSetMaxPixel(a2nDim[0] - 1, a2nDim[1] - 1);
    }
    float a2fSize[2];
    if (roHeader.nGetWholeArray(m_sPrefix + ms_sDetectorSize, 2, a2fSize) != 0) {
      std::printf("Cdetector WARNING: no %s%s keyword!\n", m_sPrefix.string(),
                  ms_sDetectorSize.string());
      ++nStat;
    } else {
      m_a2fSize[0] = a2fSize[0];
      m_a2fSize[1] = a2fSize[1];
    }
    // The description is optional: without it the old text stays and the status is unaffected.
    Cstring sDesc;
    if (roHeader.nGetValue(m_sPrefix + ms_sDetectorDescription, &sDesc) == 0)
      m_sDescription = sDesc;
  }
  // Problems are counted rather than returned at once, so one call reports them all. Whatever was
  // read before or after a problem stays stored, yet the state becomes unknown and every failure
  // is returned as 1.
  if (nStat == 0) {
    m_eThe_State = eDetector_notrefined_state;
    return 0;
  }
  m_eThe_State = eDetector_unknown_state;
  return 1;
}

int Cdetector::nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre) {
  // Only the goniometer's values are written back; dimensions, size and description are not. An
  // empty sPre falls back to the prefix used for reading.
  if (!poHeader || !m_poGoniometer) return -1;
  const Cstring sPrefix = (sPre.length() > 0) ? sPre : m_sPrefix;
  return m_poGoniometer->nUpdateHeader(poHeader, sPrefix);
}

int Cdetector::nList(int nFlag) {
  std::fflush(stdout);
  std::cout << "\n" << m_sPrefix.string() << "Detector listing: \n\n"
            << "   Pixel dimensions:     " << m_a2nDim[0] << ", " << m_a2nDim[1] << std::endl
            << " Nominal size in mm:     " << m_a2fSize[0] << ", " << m_a2fSize[1] << std::endl
            << "        Description:     " << m_sDescription.string() << std::endl;
  // The pixel vectors are listed for a flag of 0 or less; a positive flag leaves them out.
  if (nFlag <= 0) {
    for (int n = 0; n < 2; ++n)
      std::cout << (n == 0 ? "  Fast pixel vector: " : "  Slow pixel vector: ")
                << m_a2x3fVector[n][0] << ", " << m_a2x3fVector[n][1] << ", "
                << m_a2x3fVector[n][2] << std::endl;
  }
  if (m_poSpatial) m_poSpatial->nList();
  std::cout << std::flush;
  if (m_poGoniometer) m_poGoniometer->nList(nFlag);
  return 0;
}

// ------------------------------------------------------------ DD and DN

namespace {

// The first three datum values and axis vectors; missing axes turn by 0.
template <typename T>
bool bGonioAxes(Cgoniometer* poGonio, T* pt3Angles, T (*pt3x3Vec)[3]) {
  if (!poGonio || !poGonio->bIsAvailable()) return false;
  float a3fDatum[3] = {0.0f, 0.0f, 0.0f};
  // Missing axes default to x, y and z. With two goniometer values, the third rotation is 0
  // degrees about z and changes nothing; values past the third are ignored.
  float a9fVec[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const int nNum = poGonio->nGetNumValues();
  for (int i = 0; i < 3 && i < nNum; ++i) {
    a3fDatum[i] = poGonio->m_pfDatumValue[i];
    for (int k = 0; k < 3; ++k) a9fVec[3 * i + k] = poGonio->m_pfVector[3 * i + k];
  }
  // Copying element by element converts to T, which lets the float and double callers share this
  // helper. On failure the outputs are untouched.
  for (int i = 0; i < 3; ++i) {
    pt3Angles[i] = a3fDatum[i];
    for (int k = 0; k < 3; ++k) pt3x3Vec[i][k] = a9fVec[3 * i + k];
  }
  return true;
}

}  // namespace

int Cdetector::nCalcDDDNRotMat(float* pfRotMat, float* pfRotMatDeriv0, float* pfRotMatDeriv1,
                               float* pfRotMatDeriv2) {
  float a3fAngles[3], a3x3fVec[3][3];
  if (!bGonioAxes(m_poGoniometer, a3fAngles, a3x3fVec)) return 1;
  vConv3Rot3Vec3DMat3D(a3fAngles[0], a3fAngles[1], a3fAngles[2], a3x3fVec[0], a3x3fVec[1],
                       a3x3fVec[2], pfRotMat, pfRotMatDeriv0, pfRotMatDeriv1, pfRotMatDeriv2);
  return 0;
}

int Cdetector::nCalcDDDNRotMat(double* pfRotMat, double* pfRotMatDeriv0,
                               double* pfRotMatDeriv1, double* pfRotMatDeriv2) {
  double a3dAngles[3], a3x3dVec[3][3];
  if (!bGonioAxes(m_poGoniometer, a3dAngles, a3x3dVec)) return 1;
  vConv3Rot3Vec3DMat3D(a3dAngles[0], a3dAngles[1], a3dAngles[2], a3x3dVec[0], a3x3dVec[1],
                       a3x3dVec[2], pfRotMat, pfRotMatDeriv0, pfRotMatDeriv1, pfRotMatDeriv2);
  // The double overload also caches the rotation in m_a3x3fDDRot, which the unshifted cylindrical
  // case of nScaleSOnPlate reads; the float overload does not touch it. Element 5, for example,
  // goes to [1][2]. pfRotMat must therefore not be null.
  for (int i = 0; i < 9; ++i) m_a3x3fDDRot[i / 3][i % 3] = static_cast<float>(pfRotMat[i]);
  return 0;
}

int Cdetector::nCalcGetDDDN(float* pfDD, float* pfDN) {
  float a9fRot[9];
  if (nCalcDDDNRotMat(a9fRot) != 0) return 1;
  float a3fT[3] = {0.0f, 0.0f, 0.0f};
  // The goniometer is known to exist here, since nCalcDDDNRotMat fails without one.
  m_poGoniometer->nCalcGetTransVector(a3fT);
  // pfDD receives three vectors in a row: rotated fast, rotated slow and rotated translation.
  // Multiplying by its inverse therefore expresses a laboratory point in those three.
  vMulMat3DVec3D(a9fRot, m_a2x3fVector[0], pfDD);
  vMulMat3DVec3D(a9fRot, m_a2x3fVector[1], pfDD + 3);
  vMulMat3DVec3D(a9fRot, a3fT, pfDD + 6);
  // Shifts within the plate do not alter its normal, so only the z translation is kept. A rotation
  // preserves length, so DN is as long as that z translation.
  const float a3fTz[3] = {0.0f, 0.0f, a3fT[2]};
  vMulMat3DVec3D(a9fRot, a3fTz, pfDN);
  return 0;
}

int Cdetector::nCalcGetDDDN(double* pfDD, double* pfDN) {
  double a9dRot[9];
  if (nCalcDDDNRotMat(a9dRot) != 0) return 1;
  // The translation is fetched as float and then widened, so this overload gains precision in the
  // rotation but not in the translation.
  float a3fT[3] = {0.0f, 0.0f, 0.0f};
  m_poGoniometer->nCalcGetTransVector(a3fT);
  double a3dFast[3], a3dSlow[3], a3dT[3];
  vCopyVec3D(m_a2x3fVector[0], a3dFast);
  vCopyVec3D(m_a2x3fVector[1], a3dSlow);
  vCopyVec3D(a3fT, a3dT);
  vMulMat3DVec3D(a9dRot, a3dFast, pfDD);
  vMulMat3DVec3D(a9dRot, a3dSlow, pfDD + 3);
  vMulMat3DVec3D(a9dRot, a3dT, pfDD + 6);
  const double a3dTz[3] = {0.0, 0.0, a3dT[2]};
  vMulMat3DVec3D(a9dRot, a3dTz, pfDN);
  return 0;
}

void Cdetector::vUpdateDDDN() {
  // Without a usable goniometer, DD becomes the identity and DN zero. A flat-plate nScaleSOnPlate
  // then finds a dot product of 0 and returns 1, rather than using old geometry.
  if (nCalcGetDDDN(&m_a3x3fDD[0][0], m_a3fDN) != 0) {
    vIdentity3(m_a3x3fDD);
    m_a3fDN[0] = m_a3fDN[1] = m_a3fDN[2] = 0.0f;
  }
}

// ------------------------------------------------------------ the plate

int Cdetector::nScaleSOnPlate(const float* fS, float* fTS) {
  if (!m_poGoniometer) return 1;
  const float fD = m_poGoniometer->fGetDistance();
  const eSpatial_geo_types eGeo =
      m_poSpatial ? m_poSpatial->eSpatialType() : eSpatial_flat_geometry;
  float fFactor = 0.0f;
  if (eGeo == eSpatial_flat_geometry) {
    const float fA = fDot3D(fS, m_a3fDN);
    vCopyVec3D(m_a3fDN, m_a3fLocalDN);
    if (fA == 0.0f) return 1;
    // DN has the length of the distance, hence the square. With fD = 100, DN = (0, 0, 100) and fS
    // = (0.6, 0, 0.8), fA is 80 and the factor 125, giving (75, 0, 100).
    fFactor = fD * fD / fA;
  } else if (eGeo == eSpatial_cylindrical_geometry) {
    const float fShift = m_poSpatial->fGetCylindricalDetectorShift();
    if (fShift == 0.0f) {
      float a3fSp[3];
      float a9fRotT[9];
      // The transpose of a rotation is its inverse, so this takes fS into the detector's own
      // frame, where the cylinder's axis lies along x and only y and z set the distance from it.
      vCopyMat3D(m_a3x3fDDRot, a9fRotT);
      vTranMat3D(a9fRotT);
      vMulMat3DVec3D(a9fRotT, fS, a3fSp);
      const float fR = std::sqrt(a3fSp[1] * a3fSp[1] + a3fSp[2] * a3fSp[2]);
      if (fR == 0.0f) return 1;
      m_a3fLocalDN[0] = 0.0f;
      m_a3fLocalDN[1] = a3fSp[1];
      m_a3fLocalDN[2] = a3fSp[2];
      fFactor = fD / fR;
    } else {
      const double dE = fShift;
      const double dRad = m_poSpatial->fGetCylindricalDetectorRadius();
      const double dQ = static_cast<double>(fS[1]) * fS[1] + static_cast<double>(fS[2]) * fS[2];
      if (dQ == 0.0) return 1;
      // Solves for t where t times (y, z) of fS, moved by dE along z, lies at dRad from the axis;
      // the larger root is taken. With dRad = 100, dE = 20 and fS = (0, 0, 1), dDisc is 10000 and
      // the factor 100 - 20 = 80.
      const double dDisc = (dRad * dRad - dE * dE) * dQ + (dE * fS[2]) * (dE * fS[2]);
      // A negative value means the line never meets the cylinder.
      if (dDisc < 0.0) return 1;
      fFactor = static_cast<float>((std::sqrt(dDisc) - dE * fS[2]) / dQ);
      // The factor divides dE just below, so 0 has to be refused first.
      if (fFactor == 0.0f) return 1;
      m_a3fLocalDN[0] = 0.0f;
      m_a3fLocalDN[1] = fS[1];
      m_a3fLocalDN[2] = static_cast<float>(fS[2] + dE / fFactor);
    }
  } else {
    return 1;
  }
  vMulVec3DScalar(fS, fFactor, fTS);
  return 0;
}

int Cdetector::nScaleSOnPlate(const double* fS, double* fTS) {
  // The work is done in float, so the double overload gives single precision only.
  float a3fS[3], a3fTS[3];
  vCopyVec3D(fS, a3fS);
  const int nStat = nScaleSOnPlate(a3fS, a3fTS);
  if (nStat == 0) vCopyVec3D(a3fTS, fTS);
  return nStat;
}

int Cdetector::nScaleSOnPlateItr(float* fS, float* fTS, const float* fShift) {
  int nStat = nScaleSOnPlate(fS, fTS);
  if (nStat != 0) return nStat;
  // Corrects the direction for a source displaced by fShift. The new vector keeps its component
  // along the local normal: with normal (0, 0, 100), fTS = (75, 0, 100) and fShift = (0, 0, 1), fK
  // is 0.01 and fS becomes (75.75, 0, 100). That is exact on a flat plate and a tangent-plane step
  // on a cylinder.
  const float fDen = fDot3D(m_a3fLocalDN, fTS);
  if (fDen == 0.0f) return 1;
  const float fK = fDot3D(m_a3fLocalDN, fShift) / fDen;
  for (int i = 0; i < 3; ++i) fS[i] = (1.0f + fK) * fTS[i] - fShift[i];
  // fS is both input and output: the caller gets back the corrected unit direction, even if the
  // second scaling fails.
  fNormVec3D(fS);
  return nScaleSOnPlate(fS, fTS);
}

int Cdetector::nScaleSOnPlateItr(double* fS, double* fTS, const double* fShift) {
  float a3fS[3], a3fTS[3], a3fShift[3];
  vCopyVec3D(fS, a3fS);
  vCopyVec3D(fShift, a3fShift);
  const int nStat = nScaleSOnPlateItr(a3fS, a3fTS, a3fShift);
  vCopyVec3D(a3fS, fS);
  if (nStat == 0) vCopyVec3D(a3fTS, fTS);
  return nStat;
}

// ------------------------------------------------------------ conversions

int Cdetector::nCalcDetCoords(const float* fXR, const float* fS0, float* pfXmm, float* pfYmm,
                              float* pfPx0, float* pfPx1) {
  vUpdateDDDN();
  float a9fInv[9];
  // Returns 2 when DD cannot be inverted, as when the translation is zero, which sets it apart
  // from the 1 of a ray that misses.
  if (fInvMat3D(&m_a3x3fDD[0][0], a9fInv) == 0.0f) return 2;
  const eSpatial_geo_types eGeo =
      m_poSpatial ? m_poSpatial->eSpatialType() : eSpatial_flat_geometry;
  // This is the sign of (fXR - fS0) along DN. A ray heading away from a flat plate would otherwise
  // get a negative factor and land on the plate mirrored through the origin.
  if (eGeo == eSpatial_flat_geometry && fDot3D(fS0, m_a3fDN) > fDot3D(fXR, m_a3fDN)) return 1;
  float a3fS[3], a3fTS[3], a3fV[3];
  vSubVec3DVec3D(fXR, fS0, a3fS);
  const int nStat = nScaleSOnPlate(a3fS, a3fTS);
  if (nStat != 0) return nStat;
  // The first two components are the millimetres along the fast and slow vectors. They are handed
  // back before the pixel step, so they are set even if that step fails.
  vMulMat3DVec3D(a9fInv, a3fTS, a3fV);
  *pfXmm = a3fV[0];
  *pfYmm = a3fV[1];
  if (!m_poSpatial) return 1;
  return m_poSpatial->nMMtoPixel(a3fV[0], a3fV[1], a3fV[2], pfPx0, pfPx1, true);
}

double Cdetector::fCalcGetResolution(double fPx0, double fPx1, const float* fS0, double* pfX,
                                     double* pfChi) {
  double a3dS0[3];
  vCopyVec3D(fS0, a3dS0);
  const double dL = fLenVec3D(a3dS0);
  float fX = 0.0f, fY = 0.0f, fZ = 0.0f;
  // A pixel that has no millimetre position gives -1, which no real resolution can equal.
  if (!m_poSpatial || m_poSpatial->nPixeltoMM(static_cast<float>(fPx0), static_cast<float>(fPx1),
                                              &fX, &fY, &fZ) != 0)
    return -1.0;
  const double a3dV[3] = {fX, fY, fZ};
  double a9dDD[9], a3dS[3];
  vCopyMat3D(m_a3x3fDD, a9dDD);
  vMulMat3DVec3D(a9dDD, a3dV, a3dS);
  fNormVec3D(a3dS);
  // The unit direction to the pixel is also left in m_a3fS.
  vCopyVec3D(a3dS, m_a3fS);

  if (pfChi) {
    double a3dB[3], a3dP[3] = {0.0, 1.0, 0.0}, a3dQ[3], a3dT[3];
    vCopyVec3D(a3dS0, a3dB);
    fNormVec3D(a3dB);
    // Chi is measured around the beam from the part of y perpendicular to it, towards a3dB x a3dP.
    // fS0 must not be parallel to y, or no reference direction remains.
    const double dPB = fDot3D(a3dP, a3dB);
    for (int i = 0; i < 3; ++i) a3dP[i] -= dPB * a3dB[i];
    fNormVec3D(a3dP);
    vCross3D(a3dB, a3dP, a3dQ);
    const double dSB = fDot3D(a3dS, a3dB);
    for (int i = 0; i < 3; ++i) a3dT[i] = a3dS[i] - dSB * a3dB[i];
    const double dLenT = fLenVec3D(a3dT);
    // The floor avoids dividing by 0 when the pixel lies on the beam; dC is then 0 and chi comes
    // out as pi/2.
    const double dC = fDot3D(a3dT, a3dP) / (dLenT > 1e-20 ? dLenT : 1e-20);
    double dChi;
    // Rounding can push dC just past 1 or -1, where acos would return NaN.
    if (dC >= 1.0)
      dChi = 0.0;
    else if (dC <= -1.0)
      dChi = s_dPi;
    else
      dChi = std::acos(dC);
    // acos covers only 0 to pi, so the sign along a3dQ picks the half: pi/2 on the negative side
    // becomes 3 pi/2.
    if (fDot3D(a3dT, a3dQ) < 0.0) dChi = 2.0 * s_dPi - dChi;
    *pfChi = dChi;
  }
  double a3dX[3];
  // The direction is given the length of fS0 before adding. With fS0 = (0, 0, -1) and a3dS = (0,
  // 0.6, 0.8), the sum is (0, 0.6, -0.2), of length 0.632, so the result is 1.58. At the direct
  // beam the sum is 0 and 999.99 stands for infinity.
  for (int i = 0; i < 3; ++i) a3dX[i] = dL * a3dS[i] + a3dS0[i];
  if (pfX) vCopyVec3D(a3dX, pfX);
  const double dLenX = fLenVec3D(a3dX);
  return (dLenX == 0.0) ? 999.99 : 1.0 / dLenX;
}

int Cdetector::nCalcGetPixelFromThetaChi(double f2Theta, double fChi, double& fPix0,
                                         double& fPix1, const float* fS0,
                                         bool bTruncateOutOfBounds) {
  double a3dB[3], a3dP[3] = {0.0, 1.0, 0.0}, a3dQ[3], a3dS[3];
  vCopyVec3D(fS0, a3dB);
  fNormVec3D(a3dB);
  const double dPB = fDot3D(a3dP, a3dB);
  for (int i = 0; i < 3; ++i) a3dP[i] -= dPB * a3dB[i];
  vCross3D(a3dB, a3dP, a3dQ);
  // Angles are in radians. The direct beam runs along -a3dB, so angles of pi/2 and beyond are
  // built from +a3dB with the supplement: 135 degrees uses tan 45 = 1.
  const bool bForward = f2Theta < s_dPi / 2.0;
  double dT = std::fabs(std::tan(bForward ? f2Theta : s_dPi - f2Theta));
  // The tangent explodes near pi/2. The negated test catches NaN as well as large values.
  if (!(dT <= 1e20)) dT = 1e20;
  const double dC = dT * std::cos(fChi), dSn = dT * std::sin(fChi);
  for (int i = 0; i < 3; ++i)
    a3dS[i] = dC * a3dP[i] + dSn * a3dQ[i] + (bForward ? -a3dB[i] : a3dB[i]);
  double a3dTS[3];
  if (nScaleSOnPlate(a3dS, a3dTS) != 0) return 1;
  double a9dDD[9], a9dInv[9], a3dV[3];
  vCopyMat3D(m_a3x3fDD, a9dDD);
  if (fInvMat3D(a9dDD, a9dInv) == 0.0) return 1;
  vMulMat3DVec3D(a9dInv, a3dTS, a3dV);
  float fP0 = 0.0f, fP1 = 0.0f;
  if (!m_poSpatial ||
      m_poSpatial->nMMtoPixel(static_cast<float>(a3dV[0]), static_cast<float>(a3dV[1]),
                              static_cast<float>(a3dV[2]), &fP0, &fP1,
                              bTruncateOutOfBounds) != 0)
    return 1;
  // The outputs are set only after every step has succeeded, so a failure leaves the caller's
  // values alone.
  fPix0 = fP0;
  fPix1 = fP1;
  return 0;
}

float Cdetector::fGetPixelDistance(float fPxA0, float fPxA1, float fPxB0, float fPxB1) {
  if (!m_poSpatial || !m_poSpatial->bIsAvailable()) return -1.0f;
  float fAx = 0.0f, fAy = 0.0f, fBx = 0.0f, fBy = 0.0f, fZ = 0.0f;
  // A negative fPxA0 means that B is an offset from a reference pixel chosen here, not a position.
  if (fPxA0 >= 0.0f) {
    if (m_poSpatial->nPixeltoMM(fPxA0, fPxA1, &fAx, &fAy, &fZ) != 0) return -1.0f;
  } else {
    // The search starts at 40 percent of each dimension and walks down the first one until a pixel
    // maps: 1000 by 1000 tries 400, 400, then 399, 400, and gives up after a try at 0 or below.
    float fRef0 = static_cast<float>(m_a2nDim[0]) * 0.4f;
    const float fRef1 = static_cast<float>(m_a2nDim[1]) * 0.4f;
    bool bFound = false;
    for (;;) {
      if (m_poSpatial->nPixeltoMM(fRef0, fRef1, &fAx, &fAy, &fZ) == 0) {
        bFound = true;
        break;
      }
      if (fRef0 <= 0.0f) break;
      fRef0 -= 1.0f;
    }
    if (!bFound) return -1.0f;
    // The offset becomes a position: (10, 0) from reference 400, 400 is pixel 410, 400.
    fPxB0 += fRef0;
    fPxB1 += fRef1;
  }
  if (m_poSpatial->nPixeltoMM(fPxB0, fPxB1, &fBx, &fBy, &fZ) != 0) return -1.0f;
  // Only the x and y millimetres count; z is ignored.
  return static_cast<float>(std::sqrt((static_cast<double>(fAx) - fBx) * (fAx - fBx) +
                                      (static_cast<double>(fAy) - fBy) * (fAy - fBy)));
}

int Cdetector::nDiff(Cdetector& oDetectorAdd, Cdetector& oDetectorSubtract) {
  if (!m_poGoniometer || !m_poSpatial || !oDetectorAdd.m_poGoniometer ||
      !oDetectorAdd.m_poSpatial || !oDetectorSubtract.m_poGoniometer ||
      !oDetectorSubtract.m_poSpatial)
    return 1;
  // The two statuses are added, so the goniometers are still differenced when the spatial step
  // reports a problem.
  int nStat = m_poSpatial->nDiff(*oDetectorAdd.m_poSpatial, *oDetectorSubtract.m_poSpatial);
  nStat += m_poGoniometer->nDiff(*oDetectorAdd.m_poGoniometer,
                                 *oDetectorSubtract.m_poGoniometer);
  return nStat;
}
