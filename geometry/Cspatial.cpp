// Spatial distortion: the simple and cylindrical models, the header reader
// and writer, the table lookups and the listing.
#include "Cspatial.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Cgoniometer.h"
#include "ImagePool.h"
#include "pomrixint.h"
#include "pomrixsys_files.h"

// Converts detector pixels to millimetres and back, either with a linear model or by interpolating
// in calibration tables. Constructors fill the object from numbers, a fileset or an image header,
// and nInitValues() returns it to a flat, unavailable state first. Type, state and geometry are
// shared by everything here: nPixeltoMM() and nMMtoPixel() refuse work unless the state is
// available, then branch on the type, and the linear branch bends its second coordinate when the
// geometry is cylindrical. For tables, nSetBeamPosition() must run after the tables and their
// steps are in place, because it derives the millimetre origin by a lookup.
const Cstring Cspatial::ms_sSpatialKey("SPATIAL_DISTORTION_KEY");
const Cstring Cspatial::ms_sSpatialDistortionType("SPATIAL_DISTORTION_TYPE");
const Cstring Cspatial::ms_sSpatialDistortionInfo("SPATIAL_DISTORTION_INFO");
const Cstring Cspatial::ms_sSpatialDistortionVectors("SPATIAL_DISTORTION_VECTORS");
const Cstring Cspatial::ms_sSpatialBeamPosn("SPATIAL_BEAM_POSITION");
const Cstring Cspatial::ms_sSpatialTypeUnknown("Unknown");
const Cstring Cspatial::ms_sSpatialTypeSimple("Simple_spatial");
const Cstring Cspatial::ms_sSpatialTypeComplex("Complex_spatial");
const Cstring Cspatial::ms_sSpatialTypeNone("None");
const Cstring Cspatial::ms_sSpatialTypeInterp("Interp_spatial");

namespace {

const double s_dPi = 3.141592653589793;

// The last pixel index of nSize pixels, nSize - 1, computed wide: the
// lowest int (out-of-range text reads as it) stays itself, which is as
// invalid a last pixel as nSize - 1 would be.
int nLastPixel(int nSize) { return nClampToInt(static_cast<long long>(nSize) - 1); }

}  // namespace

// Gives an empty string when the keyword cannot be read, so callers then look up the "SPATIAL_"
// keywords without any prefix.
Cstring sFirstDetectorPrefix(Cimage_header& oHeader) {
  Cstring sName;
  if (oHeader.nGetValue(Cstring("DETECTOR_NAMES"), 1, &sName) != 0) return Cstring("");
  return sName;
}

// ------------------------------------------------------------ construction

Cspatial::Cspatial()
    : m_poCalpar(nullptr),
      m_poX_int(nullptr),
      m_poY_int(nullptr),
      m_poInv_x_int(nullptr),
      m_poInv_y_int(nullptr),
      m_fPxScale(1.0f),
      m_fPxSize(0.1f),
      m_n0Start(0),
      m_n1Start(0),
      m_n0InvStart(0),
      m_n1InvStart(0),
      m_n0Step(1),
      m_n1Step(1),
      m_n0InvStep(1),
      m_n1InvStep(1),
      m_n0ImageSize(0),
      m_n1ImageSize(0),
      m_fXCenter(0.0f),
      m_fYCenter(0.0f),
      m_nBadFlag(INT32_MIN),
      m_pImagePool(nullptr) {
  m_a2fMMOriginPx[0] = m_a2fMMOriginPx[1] = 0.0f;
  // nInitValues() releases the tables and deletes the parameter header, so the pointers must
  // already be null here, as the initialiser list makes them.
  nInitValues();
}

// A failed read does not throw: the object exists with an unknown state, and bIsAvailable() tells
// the caller.
Cspatial::Cspatial(const Cstring& sFileset) : Cspatial() { nRead(sFileset); }

Cspatial::Cspatial(float fBeam0, float fBeam1, float fPxSize0, float fPxSize1, int nDim0,
                   int nDim1, float fDir00, float fDir01, float fDir10, float fDir11)
    : Cspatial() {
  nInitValues(fBeam0, fBeam1, fPxSize0, fPxSize1, nDim0, nDim1, fDir00, fDir01, fDir10,
              fDir11);
}

Cspatial::~Cspatial() { vReleaseTables(); }

// Resets the model but not the table parameters such as steps, starts and scale, which nRead()
// sets along with the tables. The radius is taken from the environment again on each reset, with
// 127.4 as the default.
int Cspatial::nInitValues() {
  m_eThe_State = eSpatial_unknown_state;
  m_eThe_Type = eSpatial_unknown_type;
  m_eThe_Geometry = eSpatial_flat_geometry;
  m_a2fBeamPx[0] = m_a2fBeamPx[1] = 0.0f;
  m_a2fNominalPxSize[0] = m_a2fNominalPxSize[1] = 0.1f;
  m_a2fMaxPixel[0] = m_a2fMaxPixel[1] = 3071.0f;
  double dRadius = 0.0;
  m_fRadius = bGetEnv(Cstring("DETECTOR_CYLINDER_RADIUS"), dRadius)
                  ? static_cast<float>(dRadius)
                  : 127.4f;
  m_fCylindricalDetectorShift = 0.0f;
  m_a2x2fDirVec[0][0] = m_a2x2fDirVec[1][1] = 1.0f;
  m_a2x2fDirVec[0][1] = m_a2x2fDirVec[1][0] = 0.0f;
  m_a2x2fInvVec[0][0] = m_a2x2fInvVec[1][1] = 1.0f;
  m_a2x2fInvVec[0][1] = m_a2x2fInvVec[1][0] = 0.0f;
  m_sFileset_name = "distor";
  m_sDescription = "No spatial distortion information";
  // Tables from an earlier fileset go back here, so re-initialising an object that holds tables
  // does not leak them.
  vReleaseTables();
  m_nNumErrorOut = 0;
  m_nVerbose = 0;
  m_pImagePool = CImagePool::poGetInstance();
  return 0;
}

// Sets up the linear model. nDim0 and nDim1 are last pixel indices, not sizes. Pixel sizes that
// are not both positive leave the object unknown, since nMMtoPixel() divides by them.
int Cspatial::nInitValues(float fBeam0, float fBeam1, float fPxsize0, float fPxsize1,
                          int nDim0, int nDim1, float fDir00, float fDir01, float fDir10,
                          float fDir11) {
  nInitValues();
  m_a2x2fDirVec[0][0] = fDir00;
  m_a2x2fDirVec[0][1] = fDir01;
  m_a2x2fDirVec[1][0] = fDir10;
  m_a2x2fDirVec[1][1] = fDir11;
  // Must follow the four assignments above: the inverse used by nMMtoPixel() is computed once here
  // and not refreshed when the direction vectors change later.
  vInvert();
  if (fPxsize0 > 0.0f && fPxsize1 > 0.0f) {
    m_a2fBeamPx[0] = fBeam0;
    m_a2fBeamPx[1] = fBeam1;
    m_a2fNominalPxSize[0] = fPxsize0;
    m_a2fNominalPxSize[1] = fPxsize1;
    // A negative last pixel is refused by nSetMaxPixel(), in which case the default limits from
    // the reset stay.
    nSetMaxPixel(nDim0, nDim1);
    m_eThe_Type = eSpatial_simple_type;
    m_eThe_State = eSpatial_available_state;
    m_sDescription = "Simple pixel scaling spatial distortion";
  } else {
    m_eThe_Type = eSpatial_unknown_type;
    m_eThe_State = eSpatial_unknown_state;
  }
  return 0;
}

// Returns 0 even when nRead() fails; the state is what shows the outcome.
int Cspatial::nInitValues(const Cstring& sFileset) {
  std::printf("ERROR in Cspatial::nInitValues(const Cstring& sFileset)! DO NOT USE!\n");
  nRead(sFileset);
  return 0;
}

// Each failing step adds to nStat and the reading goes on, so one pass reports several problems.
// The total decides at the end between the model read and a plain fallback.
Cspatial::Cspatial(Cimage_header& oHeader, const Cstring& sPre) : Cspatial() {
  int nStat = 0;
  const Cstring sPrefix = (sPre.length() > 0) ? sPre : sFirstDetectorPrefix(oHeader);
  if (!oHeader.bIsAvailable()) {
    std::printf("Cspatial ERROR: image header is not valid.  Cannot construct spatial "
                "distortion object!\n");
    nStat = 1;
  } else if (oHeader.bKeywordExists(sPrefix + ms_sSpatialKey)) {
    std::printf("Cspatial ERROR: cannot use database key yet!\n");
    nStat = 2;
  }

  int nSize1 = 1, nSize2 = 1;
  nStat += oHeader.nGetValue(Cimage_header::ms_sSize1, &nSize1);
  nStat += oHeader.nGetValue(Cimage_header::ms_sSize2, &nSize2);
  // The limits are last indices because pixels count from 0: a size of 1024 gives 1023.
  const int nDim0 = nLastPixel(nSize1);
  const int nDim1 = nLastPixel(nSize2);

  float a4fDir[4] = {m_a2x2fDirVec[0][0], m_a2x2fDirVec[0][1], m_a2x2fDirVec[1][0],
                     m_a2x2fDirVec[1][1]};
  oHeader.nGetWholeArray(sPrefix + ms_sSpatialDistortionVectors, 4, a4fDir);
  m_a2x2fDirVec[0][0] = a4fDir[0];
  m_a2x2fDirVec[0][1] = a4fDir[1];
  m_a2x2fDirVec[1][0] = a4fDir[2];
  m_a2x2fDirVec[1][1] = a4fDir[3];
  // Inverted before the type is known because the table model uses the inverse too, and nRead()
  // does not compute it. The simple model inverts again inside nInitValues().
  vInvert();

  Cstring sType;
  if (oHeader.nGetValue(sPrefix + ms_sSpatialDistortionType, &sType) != 0) {
    std::printf("Cspatial ERROR: reading %s%s keyword!\n", sPrefix.string(),
                ms_sSpatialDistortionType.string());
    ++nStat;
  } else {
    sType = sTransSymbol(sType);
    if (sType == ms_sSpatialTypeUnknown) {
      ++nStat;
    } else if (sType == ms_sSpatialTypeSimple) {
      float a4fInfo[4];
      if (oHeader.nGetWholeArray(sPrefix + ms_sSpatialDistortionInfo, 4, a4fInfo) == 0) {
        // The vectors are passed on again because this call resets the object, which would
        // otherwise put the identity back.
        nInitValues(a4fInfo[0], a4fInfo[1], a4fInfo[2], a4fInfo[3], nDim0, nDim1, a4fDir[0],
                    a4fDir[1], a4fDir[2], a4fDir[3]);
      } else {
        std::printf("Cspatial: error reading simple spatial distortion from header!\n");
        ++nStat;
      }
    } else if (sType == ms_sSpatialTypeComplex) {
      std::printf("Cspatial: do not know how to create complex spatial  object!\n");
      ++nStat;
    } else if (sType == ms_sSpatialTypeInterp) {
      Cstring sFileset;
      if (oHeader.nGetValue(sPrefix + ms_sSpatialDistortionInfo, &sFileset) != 0) {
        std::printf("Cspatial: error reading spatial distortion fileset name from header!\n");
        ++nStat;
      } else if (nRead(sFileset) != 0) {
        std::printf("Cspatial: error reading spatial distortion file(s)!\n");
        ++nStat;
      }
    } else {
      std::printf("Cspatial: invalid %s%s keyword in header!\n", sPrefix.string(),
                  ms_sSpatialDistortionType.string());
      ++nStat;
    }
  }

  float a2fBeam[2];
  // Comes after the model is built, so this keyword overrides the beam position from the info
  // keyword or the fileset. For tables it also recomputes the millimetre origin, which needs the
  // tables loaded.
  if (oHeader.nGetWholeArray(sPrefix + ms_sSpatialBeamPosn, 2, a2fBeam) == 0)
    nSetBeamPosition(a2fBeam[0], a2fBeam[1]);

  if (nStat == 0) {
    m_eThe_State = eSpatial_available_state;
  } else {
    // Any failure ends in a usable linear model instead of an unavailable object: the beam in the
    // middle, 0.1 mm pixels and no rotation. With a last index of 1023 the beam is at 511.5. The
    // reset inside this call also releases tables already read.
    nInitValues(static_cast<float>(nDim0) * 0.5f, static_cast<float>(nDim1) * 0.5f, 0.1f, 0.1f,
                nDim0, nDim1, 1.0f, 0.0f, 0.0f, 1.0f);
  }

  Cstring sDetType;
  // Has to come last, because the nInitValues() calls above set the geometry back to flat and the
  // shift to 0.
  if (oHeader.nGetValue(Cstring("DETECTOR_TYPE"), &sDetType) == 0 &&
      sDetType.contains("KORVA-CS")) {
    Cgoniometer oGonio(oHeader, sFirstDetectorPrefix(oHeader));
    // The shift is how far the crystal distance exceeds the plate radius: a distance of 137.4 with
    // a radius of 127.4 gives 10. Without a usable goniometer it stays 0, which means a plate
    // centred on the rotation axis.
    if (oGonio.bIsAvailable())
      m_fCylindricalDetectorShift = oGonio.fGetDistance() - m_fRadius;
    m_eThe_Geometry = eSpatial_cylindrical_geometry;
  }
}

// ------------------------------------------------------------ beam, scale

int Cspatial::nSetBeamPosition(float fBeamPx0, float fBeamPx1) {
  // A linear model may have its beam off the detector, so negative positions are accepted there.
  // Table models look the beam up, so a negative position makes the object unavailable.
  if (m_eThe_Type != eSpatial_simple_type && (fBeamPx0 < 0.0f || fBeamPx1 < 0.0f)) {
    m_eThe_State = eSpatial_unknown_state;
    return -1;
  }
  m_a2fBeamPx[0] = fBeamPx0;
  m_a2fBeamPx[1] = fBeamPx1;
  if (m_eThe_Type != eSpatial_interp_table) return 0;

  // The centre must be zero during the lookup below, because nStantonPixeltoMM() subtracts it. The
  // raw result then becomes the new centre, so the beam pixel maps to (0, 0) from here on.
  m_fXCenter = m_fYCenter = 0.0f;
  m_a2fMMOriginPx[0] = fBeamPx0;
  m_a2fMMOriginPx[1] = fBeamPx1;
  float fX = 0.0f, fY = 0.0f;
  // The beam counts pixels from 1 here and the transforms count from 0, hence the subtraction. A
  // failed lookup returns with the centre at zero and the state as it was.
  int nStat = nStantonPixeltoMM(fBeamPx0 - 1.0f, fBeamPx1 - 1.0f, &fX, &fY);
  if (nStat != 0) return nStat;
  m_fXCenter = fX;
  m_fYCenter = fY;

  float fPx0 = 0.0f, fPx1 = 0.0f;
  // Checks the forward tables against the inverse ones: millimetre (0, 0) must come back to the
  // beam pixel within 0.05 pixel on both axes.
  nStat = nStantonMMtoPixel(0.0f, 0.0f, &fPx0, &fPx1);
  if (nStat == 0 && std::fabs(fPx0 - (fBeamPx0 - 1.0f)) <= 0.05f &&
      std::fabs(fPx1 - (fBeamPx1 - 1.0f)) <= 0.05f) {
    m_eThe_State = eSpatial_available_state;
  } else {
    m_eThe_State = eSpatial_unknown_state;
    std::printf("ERROR: Bad spatial distortion tables: PX -> MM -> PX operations are "
                "inconsistent!\n");
    const char* pcOverride = std::getenv("ZQ150_SPD_BADTABLE_OVERRIDE");
    if (pcOverride && *pcOverride) {
      std::printf("WARNING: You requested to override the ERROR!\n");
      m_eThe_State = eSpatial_available_state;
    }
  }
  // An inconsistent round trip whose lookups worked still returns 0 here, so callers must look at
  // the state as well, as nRead() does.
  return nStat;
}

int Cspatial::nGetBeamPosition(float* pfBeamPx0, float* pfBeamPx1) {
  *pfBeamPx0 = m_a2fBeamPx[0];
  *pfBeamPx1 = m_a2fBeamPx[1];
  return 0;
}

// The tables know a single pixel size for both axes, and it is taken from the first factor.
// Factors that are not both positive change no size but make the object unavailable.
int Cspatial::nSetScaleFactors(float fScalePx0, float fScalePx1) {
  if (fScalePx0 > 0.0f && fScalePx1 > 0.0f) {
    m_a2fNominalPxSize[0] = fScalePx0;
    m_a2fNominalPxSize[1] = fScalePx1;
    m_fPxSize = fScalePx0;
    return 0;
  }
  m_eThe_State = eSpatial_unknown_state;
  return 1;
}

// Takes last indices, which nPixeltoMM() accepts as valid positions; 0 therefore means one pixel.
// A negative value leaves both limits unchanged.
int Cspatial::nSetMaxPixel(int nMax0, int nMax1) {
  if (nMax0 < 0 || nMax1 < 0) return 1;
  m_a2fMaxPixel[0] = static_cast<float>(nMax0);
  m_a2fMaxPixel[1] = static_cast<float>(nMax1);
  return 0;
}

// Inverts the 2 x 2 matrix whose rows are the direction vectors. Vectors (0, 1) and (-1, 0) have
// determinant 1 and give the inverse rows (0, -1) and (1, 0). A determinant other than 1 or -1
// only warns, and the result is still divided by it; a determinant of 0 keeps the previous
// inverse.
void Cspatial::vInvert() {
  const float fDet = m_a2x2fDirVec[0][0] * m_a2x2fDirVec[1][1] -
                     m_a2x2fDirVec[0][1] * m_a2x2fDirVec[1][0];
  if (fDet != 1.0f && fDet != -1.0f)
    std::printf("Cspatial WARNING: problem with spatial distortion vectors!\n");
  if (fDet == 0.0f) {
    std::printf("Cspatial ERROR: problem with spatial distortion vectors!\n");
    return;
  }
  m_a2x2fInvVec[0][0] = m_a2x2fDirVec[1][1] / fDet;
  m_a2x2fInvVec[0][1] = -m_a2x2fDirVec[0][1] / fDet;
  m_a2x2fInvVec[1][0] = -m_a2x2fDirVec[1][0] / fDet;
  m_a2x2fInvVec[1][1] = m_a2x2fDirVec[0][0] / fDet;
}

// Moves the beam by the difference of the two arguments: 512 here, 515 added and 510 subtracted
// gives 517. Going through nSetBeamPosition() lets a table model recompute its millimetre origin.
int Cspatial::nDiff(Cspatial& oSpatialAdd, Cspatial& oSpatialSubtract) {
  nSetBeamPosition(m_a2fBeamPx[0] + oSpatialAdd.m_a2fBeamPx[0] - oSpatialSubtract.m_a2fBeamPx[0],
                   m_a2fBeamPx[1] + oSpatialAdd.m_a2fBeamPx[1] - oSpatialSubtract.m_a2fBeamPx[1]);
  return 0;
}

bool Cspatial::bChangeBinning(int nFastRatio, int nSlowRatio) {
  if (nFastRatio <= 0 || nSlowRatio <= 0) return false;
  if (m_eThe_Type == eSpatial_simple_type) {
    // Beam and pixel size change in opposite directions so that their product, the beam offset in
    // millimetres, is kept: a beam at 1024 with 0.05 mm pixels and ratio 2 becomes 512 with 0.1
    // mm.
    m_a2fBeamPx[0] /= static_cast<float>(nFastRatio);
    m_a2fBeamPx[1] /= static_cast<float>(nSlowRatio);
    m_a2fNominalPxSize[0] *= static_cast<float>(nFastRatio);
    m_a2fNominalPxSize[1] *= static_cast<float>(nSlowRatio);
    return true;
  }
  // Tables carry one scale and one pixel size for both axes, so unequal ratios cannot be expressed
  // and return false with nothing changed.
  if (m_eThe_Type == eSpatial_interp_table && nFastRatio == nSlowRatio) {
    const float fRatio = static_cast<float>(nFastRatio);
    m_a2fBeamPx[0] /= fRatio;
    m_a2fBeamPx[1] /= fRatio;
    m_fPxScale /= fRatio;
    m_fPxSize *= fRatio;
    return true;
  }
  return false;
}

// ------------------------------------------------------------ transforms

void Cspatial::vNotAvailable(const char* pcWhere) {
  // Caps the output at 100 messages per object, since the transforms may be called once per pixel
  // or reflection. nInitValues() starts the count again.
  if (m_nNumErrorOut < 100) {
    std::printf("     Error in Cspatial::%s, spatial distortion info not available!\n",
                pcWhere);
    ++m_nNumErrorOut;
  }
}

// Returns 0 on success, 1 when unavailable or outside the pixel limits or table, and 2 for an
// unsupported type. The outputs are set before any check, so they are defined even on failure.
int Cspatial::nPixeltoMM(float fPx0, float fPx1, float* pfXmm, float* pfYmm,
                         float* pfZRelativeCoordinate) {
  *pfXmm = *pfYmm = *pfZRelativeCoordinate = 0.1f;
  if (m_eThe_State != eSpatial_available_state) {
    vNotAvailable("nPixeltoMM");
    return 1;
  }
  if (fPx0 < 0.0f || fPx1 < 0.0f || fPx0 > m_a2fMaxPixel[0] || fPx1 > m_a2fMaxPixel[1])
    return 1;
  if (m_eThe_Type == eSpatial_simple_type) {
    const float f0 = (fPx0 - m_a2fBeamPx[0]) * m_a2fNominalPxSize[0];
    const float f1 = (fPx1 - m_a2fBeamPx[1]) * m_a2fNominalPxSize[1];
    // The direction vectors are rows, so the offsets multiply from the left: each output mixes one
    // column. nMMtoPixel() uses the inverse in the same arrangement.
    float fX = m_a2x2fDirVec[0][0] * f0 + m_a2x2fDirVec[1][0] * f1;
    float fY = m_a2x2fDirVec[0][1] * f0 + m_a2x2fDirVec[1][1] * f1;
    float fZ = 1.0f;
    // On the plate the linear result is an arc length, so dividing by the radius gives the angle.
    // With radius 127.4, an arc of 200.12 is a quarter turn and gives y of about 127.4 and
    // relative z of about 0.
    if (m_eThe_Geometry == eSpatial_cylindrical_geometry) {
      const double dR = m_fRadius;
      const double dA = fY / dR;
      fY = static_cast<float>(dR * std::sin(dA));
      if (m_fCylindricalDetectorShift == 0.0f) {
        fZ = static_cast<float>(std::cos(dA));
      } else {
        const double dShift = m_fCylindricalDetectorShift;
        // The square root below loses the sign of the cosine, so it is restored here for points
        // beyond a quarter turn. With shift 10 and half a turn, z is (10 - 127.4) / 137.4, about
        // -0.854.
        const double dS = (std::fabs(dA) <= s_dPi * 0.5) ? 1.0 : -1.0;
        // Rounding y to float can push its square just above the radius squared; the guard below
        // then takes 0 rather than the root of a negative number.
        const double dQ = dR * dR - static_cast<double>(fY) * fY;
        fZ = static_cast<float>((dShift + dS * std::sqrt(dQ > 0.0 ? dQ : 0.0)) /
                                (dR + dShift));
      }
    }
    *pfXmm = fX;
    *pfYmm = fY;
    *pfZRelativeCoordinate = fZ;
    return 0;
  }
  if (m_eThe_Type == eSpatial_interp_table) {
    *pfZRelativeCoordinate = 1.0f;
    return nStantonPixeltoMM(fPx0, fPx1, pfXmm, pfYmm);
  }
  std::printf("     Error in Cspatial::nPixeltoMM, unsupported spd type\n");
  return 2;
}

int Cspatial::nMMtoPixel(float fXmm, float fYmm, float fZRelativeCoordinate, float* pfPx0,
                         float* pfPx1, bool bTruncateOutOfBounds) {
  *pfPx0 = *pfPx1 = 0.0f;
  if (m_eThe_State != eSpatial_available_state) {
    vNotAvailable("nMMtoPixel");
    return 1;
  }
  // Tables ignore the relative z and the truncation flag: an out-of-range result comes back as
  // status 2, not clamped to an edge.
  if (m_eThe_Type == eSpatial_interp_table) return nStantonMMtoPixel(fXmm, fYmm, pfPx0, pfPx1);
  if (m_eThe_Type != eSpatial_simple_type) {
    std::printf("     Error in Cspatial::nMMtoPixel, unsupported spd type\n");
    return 2;
  }
  float fX = fXmm, fY = fYmm;
  if (m_eThe_Geometry == eSpatial_cylindrical_geometry) {
    const double dR = m_fRadius;
    double dAngle;
    if (m_fCylindricalDetectorShift == 0.0f) {
      // Clamped because acos() gives no number outside -1 to 1, which rounding in the caller's z
      // can reach. acos() yields only 0 to half a turn, so the sign of y picks the side further
      // down.
      double dZ = fZRelativeCoordinate;
      if (dZ > 1.0) dZ = 1.0;
      if (dZ < -1.0) dZ = -1.0;
      dAngle = std::acos(dZ);
    } else {
      const double dShift = m_fCylindricalDetectorShift;
      double dQ = std::fabs(static_cast<double>(fYmm)) / dR;
      if (dQ > 1.0) dQ = 1.0;
      dAngle = std::asin(dQ);
      // asin() covers only the first quarter turn. The threshold is the relative z exactly at a
      // quarter turn, so a smaller z means the point lies beyond it: with shift 10 and radius
      // 127.4 the limit is 10 / 137.4, about 0.073.
      if (fZRelativeCoordinate < dShift / (dR + dShift)) dAngle = s_dPi - dAngle;
    }
    fY = static_cast<float>(dR * dAngle);
    if (fYmm <= 0.0f) fY = -fY;
  }
  // Reverses the linear step of nPixeltoMM(): undo the directions, divide by the pixel size, add
  // the beam. With identity vectors, 10 mm at 0.1 mm per pixel and a beam at 512 gives 612.
  float fP0 = (fX * m_a2x2fInvVec[0][0] + fY * m_a2x2fInvVec[1][0]) / m_a2fNominalPxSize[0] +
              m_a2fBeamPx[0];
  float fP1 = (fX * m_a2x2fInvVec[0][1] + fY * m_a2x2fInvVec[1][1]) / m_a2fNominalPxSize[1] +
              m_a2fBeamPx[1];
  int nStat = 0;
  // Clamping still delivers the nearest edge pixel, with status 1 as the sign that it was moved.
  // Without the flag an outside position is returned as computed, with status 0.
  if (bTruncateOutOfBounds) {
    if (fP0 < 0.0f) { fP0 = 0.0f; nStat = 1; }
    if (fP0 > m_a2fMaxPixel[0]) { fP0 = m_a2fMaxPixel[0]; nStat = 1; }
    if (fP1 < 0.0f) { fP1 = 0.0f; nStat = 1; }
    if (fP1 > m_a2fMaxPixel[1]) { fP1 = m_a2fMaxPixel[1]; nStat = 1; }
  }
  *pfPx0 = fP0;
  *pfPx1 = fP1;
  return nStat;
}

// ------------------------------------------------------------ table lookups

bool Cspatial::bTableCell(Cimage* poTable, int n0, int n1, float* pfValue) const {
  if (!poTable || !poTable->m_The_Data.pv ||
      (poTable->m_eData_type != eImage_I4 && poTable->m_eData_type != eImage_uI4))
    return false;
  const int nDim0 = poTable->m_nDim[0];
  const int nDim1 = poTable->m_nDim[1];
  if (n0 < 0 || n1 < 0 || n0 >= nDim0 || n1 >= nDim1) return false;
  // Widened to 64 bits before multiplying, so large dimensions cannot overflow. The byte check
  // below counts the whole cell: the last cell of a 56 x 56 table has index 3135 and needs 12544
  // bytes.
  const int64_t nIndex = static_cast<int64_t>(n1) * nDim0 + n0;
  if ((nIndex + 1) * 4 > poTable->m_nBytesAllocated) return false;
  const int32_t nValue = poTable->m_The_Data.pn[nIndex];
  if (nValue == m_nBadFlag) return false;
  *pfValue = static_cast<float>(nValue);
  return true;
}

// All four surrounding cells must be readable, so one bad cell spoils every position that touches
// it, and on an axis of 56 cells positions stop just short of 55. The negated comparisons also
// refuse NaN. Corners 100, 110, 120 and 140 at fractions 0.5 and 0.5 give 117.5.
bool Cspatial::bTableValue(Cimage* poTable, float fPos0, float fPos1, float* pfValue) const {
  // Positions far outside any table are refused before converting to int.
  if (!(std::fabs(fPos0) < 1e9f) || !(std::fabs(fPos1) < 1e9f)) return false;
  const int n0 = static_cast<int>(fPos0);
  const int n1 = static_cast<int>(fPos1);
  const float fT0 = fPos0 - static_cast<float>(n0);
  const float fT1 = fPos1 - static_cast<float>(n1);
  float fA, fB, fC, fD;
  if (!bTableCell(poTable, n0, n1, &fA) || !bTableCell(poTable, n0 + 1, n1, &fB) ||
      !bTableCell(poTable, n0, n1 + 1, &fC) || !bTableCell(poTable, n0 + 1, n1 + 1, &fD))
    return false;
  *pfValue = fA + (fB - fA) * fT0 + (fC - fA) * fT1 + (fA + fD - fB - fC) * fT0 * fT1;
  return true;
}

int Cspatial::nStantonPixeltoMM(float fPx0, float fPx1, float* pfXmm, float* pfYmm) {
  *pfXmm = *pfYmm = 0.0f;
  if (m_n0Step == 0 || m_n1Step == 0) return 1;
  // Adding 1 moves the pixel into the table frame, then start and step turn it into a fractional
  // cell. With start -20 and step 10, pixel 99 becomes (100 + 20) / 10 = 12.
  const float fPos0 = (fPx0 + 1.0f - static_cast<float>(m_n0Start)) / static_cast<float>(m_n0Step);
  const float fPos1 = (fPx1 + 1.0f - static_cast<float>(m_n1Start)) / static_cast<float>(m_n1Step);
  float fXv = 0.0f, fYv = 0.0f;
  if (!bTableValue(m_poX_int, fPos0, fPos1, &fXv)) return 1;
  if (!bTableValue(m_poY_int, fPos0, fPos1, &fYv)) return 1;
  // Table integers are scaled to pixels and then to millimetres: 100000 with scale 0.001 and pixel
  // size 0.122 gives 12.2 mm. The centre is subtracted after the direction vectors, so it is in
  // output coordinates.
  const float fScale = m_fPxScale * m_fPxSize;
  const float fX =
      (m_a2x2fDirVec[1][0] * fYv + m_a2x2fDirVec[0][0] * fXv) * fScale - m_fXCenter;
  const float fY =
      (m_a2x2fDirVec[1][1] * fYv + m_a2x2fDirVec[0][1] * fXv) * fScale - m_fYCenter;
  if (m_nVerbose > 2)
    std::cout << "Px in:  " << fPx0 << ", " << fPx1 << "\nInt vl: " << fXv << ", " << fYv
              << "\nMM out: " << fX << ", " << fY << std::endl;
  *pfXmm = fX;
  *pfYmm = fY;
  return 0;
}

int Cspatial::nStantonMMtoPixel(float fXmm, float fYmm, float* pfPx0, float* pfPx1) {
  *pfPx0 = *pfPx1 = 0.0f;
  if (m_n0InvStep == 0 || m_n1InvStep == 0 || m_fPxSize == 0.0f) return 1;
  // Adds the centre back before undoing the directions, the reverse of the order in
  // nStantonPixeltoMM().
  const float fX = fXmm + m_fXCenter;
  const float fY = fYmm + m_fYCenter;
  const float fPos0 =
      ((fX * m_a2x2fInvVec[0][0] + fY * m_a2x2fInvVec[1][0]) / m_fPxSize -
       static_cast<float>(m_n0InvStart)) / static_cast<float>(m_n0InvStep);
  const float fPos1 =
      ((fX * m_a2x2fInvVec[0][1] + fY * m_a2x2fInvVec[1][1]) / m_fPxSize -
       static_cast<float>(m_n1InvStart)) / static_cast<float>(m_n1InvStep);
  float fV0 = 0.0f, fV1 = 0.0f;
  if (!bTableValue(m_poInv_x_int, fPos0, fPos1, &fV0)) return 1;
  if (!bTableValue(m_poInv_y_int, fPos0, fPos1, &fV1)) return 1;
  *pfPx0 = fV0 * m_fPxScale - 1.0f;
  *pfPx1 = fV1 * m_fPxScale - 1.0f;
  // Status 2 means the lookup worked but the pixel lies outside the image; the computed values
  // stay in the outputs. Status 1 leaves them at 0.
  if (*pfPx0 < 0.0f || *pfPx0 >= static_cast<float>(m_n0ImageSize) || *pfPx1 < 0.0f ||
      *pfPx1 >= static_cast<float>(m_n1ImageSize))
    return 2;
  return 0;
}

// ------------------------------------------------------------ listing, header

int Cspatial::nList() {
  // Printed before the state check, so after a failed nRead() the listing still names the fileset
  // that was tried.
  std::cout << "    Spatial distortion descriptive text:\n    " << m_sDescription.string()
            << std::endl;
  if (m_eThe_State != eSpatial_available_state) {
    std::cout << "     Error in Cspatial::nList, spatial distortion info not available!\n"
              << std::flush;
    return 1;
  }
  if (m_eThe_Type != eSpatial_simple_type && m_eThe_Type != eSpatial_interp_table) {
    std::cout << "     Error in Cspatial::nList, unsupported spd type\n" << std::flush;
    return 2;
  }
  std::cout << "    Simple spatial distortion:\n"
            << "    Center of primary beam: " << m_a2fBeamPx[0] << ", " << m_a2fBeamPx[1]
            << std::endl
            << "           Pixel size (mm): " << m_a2fNominalPxSize[0] << ", "
            << m_a2fNominalPxSize[1] << std::endl;
  if (m_eThe_Type == eSpatial_interp_table)
    std::cout << " Interp Table Px size (mm): " << m_fPxSize
              << "\nInterp Table Px scale:      " << m_fPxScale << std::endl;
  std::cout << "         Direction vectors: " << m_a2x2fDirVec[0][0] << ", "
            << m_a2x2fDirVec[0][1] << ", " << m_a2x2fDirVec[1][0] << ", "
            << m_a2x2fDirVec[1][1] << std::endl;
  return 0;
}

// Writes the keywords that the header constructor reads back. A table model stores only its
// fileset name, so the files must still be reachable when the header is used again.
int Cspatial::nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre) {
  if (!poHeader) return -1;
  const Cstring sPrefix = (sPre.length() > 0) ? sPre : sFirstDetectorPrefix(*poHeader);
  poHeader->nReplaceValue(sPrefix + ms_sSpatialBeamPosn, 2, m_a2fBeamPx, 2);
  const Cstring sTypeKey = sPrefix + ms_sSpatialDistortionType;
  const Cstring sInfoKey = sPrefix + ms_sSpatialDistortionInfo;
  if (m_eThe_Type == eSpatial_simple_type) {
    const float a4fInfo[4] = {m_a2fBeamPx[0], m_a2fBeamPx[1], m_a2fNominalPxSize[0],
                              m_a2fNominalPxSize[1]};
    poHeader->nReplaceValue(sTypeKey, ms_sSpatialTypeSimple);
    poHeader->nReplaceValue(sInfoKey, 4, a4fInfo, 5);
  } else if (m_eThe_Type == eSpatial_interp_table) {
    poHeader->nReplaceValue(sTypeKey, ms_sSpatialTypeInterp);
    poHeader->nReplaceValue(sInfoKey, m_sFileset_name);
  } else if (m_eThe_Type == eSpatial_complex_type) {
    poHeader->nReplaceValue(sTypeKey, ms_sSpatialTypeComplex);
    poHeader->nReplaceValue(sInfoKey, Cstring("Undefined"));
  } else {
    // Reading this type back counts as an error in the header constructor, which then falls back
    // to a centred linear model.
    poHeader->nReplaceValue(sTypeKey, ms_sSpatialTypeUnknown);
    poHeader->nReplaceValue(sInfoKey, ms_sSpatialTypeNone);
  }
  return 0;
}
