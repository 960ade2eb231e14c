// The absorption-surface fit's own outlier limit: it is handed to the shared
// least-squares rejection factor for the fit and the factor is restored
// afterwards.
#include "CSphericalHarmonic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pomrixvec.h"

namespace {

TEST(CSphericalHarmonic, FitUsesItsOwnRejectionLimit) {
  // A surface of order 1 (no incident terms) seen at 60 directions with
  // alternating noise of 0.01 and one value too high by 0.5: about 20
  // standard deviations of the residuals, so the default limit of 50 keeps
  // it, a limit of 3 rejects it, and the least-squares factor is 3 again
  // after each fit.
  struct Case {
    double dLimit;
    bool bRejected;
  } const aCases[] = {{50.0, false}, {3.0, true}};
  for (const Case& c : aCases) {
    CSphericalHarmonic oH;
    oH.vSetHarmonics(1, 0);
    oH.vSetCentroSymmetric(0);
    oH.vSetScaleInfo(3.0, c.dLimit, 5, 0.005);
    itr<double> afPolar, afAzi, afRot, afValues, afSigma;
    itr<int> anUse;
    for (int i = 0; i < 60; i++) {
      afPolar + (10.0 + (i * 37) % 160);
      afAzi + static_cast<double>((i * 53) % 360);
      afRot + 0.0;
    }
    oH.m_afFit.setsize(oH.m_nTotalCoeffs);
    for (int n = 0; n < oH.m_nTotalCoeffs; n++) oH.m_afFit[n] = 1.0 + 0.25 * n;
    ASSERT_EQ(oH.nSimulate(afValues, afPolar, afAzi, afRot), 0);
    for (int i = 0; i < 60; i++) afValues[i] += (i % 2) ? 0.01 : -0.01;
    afValues[17] += 0.5;
    ASSERT_EQ(oH.nFit(afValues, afSigma, afPolar, afAzi, afRot, anUse), 0);
    ASSERT_EQ(oH.m_anOutlierReject.size(), 60);
    int nRejected = 0;
    for (int i = 0; i < 60; i++) nRejected += oH.m_anOutlierReject[i];
    EXPECT_EQ(oH.m_anOutlierReject[17], c.bRejected ? 1 : 0) << c.dLimit;
    EXPECT_EQ(nRejected, c.bRejected ? 1 : 0) << c.dLimit;
    EXPECT_EQ(ms_fLeastSquaresOutlierRejectIoverSig, 3.0);
  }
}

}  // namespace
