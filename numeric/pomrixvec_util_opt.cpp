// Reverse-communication optimisers: downhill simplex, multi-start driver and
// bisection.  None of them calls the function it works on; the caller
// evaluates the point handed out and calls again with its value.
#include "pomrixvec_util.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

// Runs a downhill simplex, a multi-start driver and a bisection one step per call, with their
// progress kept between calls. The first two hold it in the globals below, the bisection in
// function statics plus a state number owned by the caller, so each supports one run at a time. A
// simplex run first collects a value per vertex, then alternates between handing out a trial point
// and judging its value. The multi-start driver takes a setup call, then start solutions, then
// results, and turns the kept results of one trial into the starts of the next. A return of 0
// means carry on, 1 finished and 2 that the call could not proceed.
int m_nSimplexState1 = 0;
// While values are being collected (state 1 is 0) this is the index of the vertex whose value is
// due; while iterating (state 1 is 1) it holds the pending eTrial code.
int m_nSimplexState2 = 0;
int m_nSimplexPoints = 0;
// Flat storage with a stride of m_nSimplexPoints: with 3 parameters, vertex 2 occupies elements 6
// to 8.
itr<double> m_aafParamPointVectors;
itr<double> m_afParamPointValues;
// Per-coordinate sum over the N vertices in use. It must change whenever a vertex does, because
// trial points are derived from it.
itr<double> m_afParamPointSum;

int m_nMultiOptimizeBatchSize = 0;
int m_nMultiOptimizeBestToPickInBatch = 0;
int m_nMultiOptimizeNumTrials = 0;
int m_nMultiOptimizenNumInitialSolutions = 0;
int m_nMultiOptimizeNumParams = 0;
bool m_bMultiOptimizeMinimize = false;
bool m_bMultiOptimizePrint = false;
// Compared strictly, so at 0 no slot counts as near, not even one holding identical parameters.
double m_fMultiOptimizeMaxDist = 0.0;
bool m_bMultiOptimizeInitialized = false;
// Stays at -1 until the first point of a run is handed out, which tells the driver that there is
// no result to record yet. Afterwards it counts the results of the current trial.
int m_nMultiOptimizeCount = 0;
int m_nMultiOptimizeTrialCount = 0;
itr<double> m_afMultiOptimizeBestValues;
itr<double> m_afMultiOptimizeBestParams;
itr<double> m_afMultiOptimizeLastBestParams;
itr<double> m_afMultiOptimizeDistWeighting;
itr<double> m_afMultiOptimizeLastParamsOut;

// ---------------------------------------------------------------------------
// Downhill simplex
// ---------------------------------------------------------------------------

namespace {

// Pending trials of the iterating phase.
enum { eTrialNone = 0, eTrialReflect = 1, eTrialExpand = 2, eTrialContract = 3 };

void vSetPoint(itr<double>& afOut, int nN, const double* pfPoint) {
  afOut.clear();
  for (int j = 0; j < nN; j++) afOut.add(pfPoint[j]);
}

void vSetZeros(itr<double>& afOut, int nN) {
  afOut.clear();
  for (int j = 0; j < nN; j++) afOut.add(0.0);
}

double* pfVertex(int nVertex) {
  return m_aafParamPointVectors.d + static_cast<long>(nVertex) * m_nSimplexPoints;
}

}  // namespace

// Passing pafStep starts a run; later calls pass null. While iterating, afDelta must come back
// exactly as it was handed out, since an accepted trial is copied from it into the simplex.
int nSimplexRun(double fValue, itr<double>& afDelta, itr<double>* pafStep) {
  if (pafStep != nullptr) {
    // A new run: each coordinate of each vertex is a random sign times its
    // step.  N + 1 vertices are drawn; the first N are used.
    const itr<double> afStep = *pafStep;  // pafStep may be afDelta itself
    const int nN = afStep.size();
    m_nSimplexState1 = 0;
    m_nSimplexState2 = -1;
    m_nSimplexPoints = nN;
    m_aafParamPointVectors.clear();
    m_afParamPointValues.clear();
    m_afParamPointSum.clear();
    for (int i = 0; i <= nN; i++) {
      for (int j = 0; j < nN; j++)
        m_aafParamPointVectors.add((rand() % 2 * 2 - 1) * afStep.d[j]);
      m_afParamPointValues.add(0.0);
    }
    for (int j = 0; j < nN; j++) m_afParamPointSum.add(0.0);
    // A trial point divides by N - 1: one step size (or none) cannot run.
    if (nN < 2) {
      vSetZeros(afDelta, nN);
      return 2;
    }
    m_nSimplexState2 = 0;
  }
  const int nN = m_nSimplexPoints;
  if (nN < 2 || m_aafParamPointVectors.size() < nN * nN) {
    vSetZeros(afDelta, nN > 0 ? nN : 0);
    return 2;  // no run in progress
  }
  double* pfValues = m_afParamPointValues.d;
  double* pfSum = m_afParamPointSum.d;

  if (m_nSimplexState1 == 0) {
    // Collecting: the value passed belongs to the vertex expected (on the
    // starting call, vertex 0).
    if (m_nSimplexState2 < 0 || m_nSimplexState2 >= nN) {
      vSetZeros(afDelta, nN);
      return 2;
    }
    pfValues[m_nSimplexState2] = fValue;
    m_nSimplexState2++;
    if (m_nSimplexState2 < nN) {
      vSetPoint(afDelta, nN, pfVertex(m_nSimplexState2));
      return 0;
    }
    // The last value is in, so the same call goes straight on to the first reflection. The sums
    // are rebuilt from scratch because a shrink moves vertices without updating them.
    m_nSimplexState1 = 1;
    m_nSimplexState2 = eTrialNone;
    for (int j = 0; j < nN; j++) {
      pfSum[j] = 0.0;
      for (int i = 0; i < nN; i++) pfSum[j] += pfVertex(i)[j];
    }
  }

  // Replaces the worst vertex by the point handed out last.
  auto vReplace = [&](int nWorst) {
    double* pfWorst = pfVertex(nWorst);
    for (int j = 0; j < nN; j++) {
      const double d = afDelta[j];
      // Adding only the difference keeps the sum exact in meaning without visiting the other
      // vertices; it has to happen before the old coordinate is overwritten.
      pfSum[j] += d - pfWorst[j];
      pfWorst[j] = d;
    }
    pfValues[nWorst] = fValue;
  };

  for (;;) {
    // Best and worst are found anew on each pass, so the indices always match the values as they
    // stand after a replacement.
    int nBest = 0;
    for (int i = 1; i < nN; i++)
      if (pfValues[i] < pfValues[nBest]) nBest = i;
    int nWorst = 0, nSecond = 1;
    if (pfValues[1] > pfValues[0]) {
      nWorst = 1;
      nSecond = 0;
    }
    for (int i = 1; i < nN; i++) {
      if (pfValues[i] > pfValues[nWorst]) {
        nSecond = nWorst;
        nWorst = i;
      }
    }
    // When no vertex has a value below 1e10 (NaN fails the test as well) there is nothing to steer
    // by, and the run ends with a zero point.
    bool bAnyGood = false;
    for (int i = 0; i < nN; i++)
      if (pfValues[i] < 1e10) bAnyGood = true;
    if (!bAnyGood) {
      vSetZeros(afDelta, nN);
      return 2;
    }
    const double dWorst = pfValues[nWorst];
    const double dBest = pfValues[nBest];
    // The spread is measured relative to the sum of the magnitudes: 1001 against 1000 gives
    // 1/2001, about 0.0005, and stops, while 1003 against 1000 gives about 0.0015 and continues.
    if (std::fabs(dWorst - dBest) / (std::fabs(dWorst) + std::fabs(dBest)) < 0.001) {
      vSetPoint(afDelta, nN, pfVertex(0));
      return 1;
    }

    double dFactor;
    if (m_nSimplexState2 == eTrialReflect) {
      // Remembered before the replacement, because vReplace overwrites the value being compared.
      // nBest still refers to the best vertex from before this trial.
      const bool bReplaced = fValue < pfValues[nWorst];
      if (bReplaced) vReplace(nWorst);
      if (fValue < pfValues[nBest]) {
        m_nSimplexState2 = eTrialExpand;
        dFactor = -2.0;
      } else if (fValue > pfValues[nSecond]) {
        m_nSimplexState2 = eTrialContract;
        dFactor = 0.5;
      } else if (bReplaced) {
        m_nSimplexState2 = eTrialNone;
        continue;
      } else {
        // Reached when the value ties with both the worst and the nSecond value, or is NaN. No
        // further trial is chosen and afDelta stays as it was passed.
        return 2;
      }
    } else if (m_nSimplexState2 == eTrialExpand) {
      if (fValue < pfValues[nWorst]) vReplace(nWorst);
      m_nSimplexState2 = eTrialNone;
      continue;
    } else if (m_nSimplexState2 == eTrialContract) {
      if (fValue < pfValues[nWorst]) {
        vReplace(nWorst);
        m_nSimplexState2 = eTrialNone;
        continue;
      }
      // Shrink every vertex halfway toward the best and collect anew.
      const double* pfBest = pfVertex(nBest);
      for (int i = 0; i < nN; i++) {
        if (i == nBest) continue;
        double* pf = pfVertex(i);
        for (int j = 0; j < nN; j++) pf[j] = 0.5 * (pf[j] + pfBest[j]);
      }
      // The moved vertices have outdated values, so collection restarts at vertex 0. The best
      // vertex did not move but is evaluated again with the rest.
      m_nSimplexState1 = 0;
      m_nSimplexState2 = 0;
      vSetPoint(afDelta, nN, pfVertex(0));
      return 0;
    } else {
      m_nSimplexState2 = eTrialReflect;
      dFactor = -1.0;
    }

    // The trial point: the worst vertex moved by dFactor relative to the
    // centroid of the others.
    const double dF1 = (1.0 - dFactor) / (nN - 1);
    // With c the centroid of the other vertices, the result equals (1 - dFactor) * c + dFactor *
    // worst. For N = 3, a coordinate sum of 6 and a worst of 4, c is 1: factor -1 gives 6 * 1 - 4
    // * 2 = -2, the mirror image, and factor 0.5 gives 1.5 + 1 = 2.5, halfway.
    const double dF2 = dF1 - dFactor;
    const double* pfWorst = pfVertex(nWorst);
    afDelta.clear();
    for (int j = 0; j < nN; j++) afDelta.add(pfSum[j] * dF1 - pfWorst[j] * dF2);
    return 0;
  }
}

// ---------------------------------------------------------------------------
// Multi-start driver
// ---------------------------------------------------------------------------

namespace {

// Strict in both directions, so a tie or a NaN never displaces a result already kept.
bool bBetter(double dValue, double dThan) {
  return m_bMultiOptimizeMinimize ? dValue < dThan : dValue > dThan;
}

void vPrintSlot(int nSlot) {
  const int nP = m_nMultiOptimizeNumParams;
  printf("Trial [%d] Slot [%d] %8.2lf [", m_nMultiOptimizeTrialCount, nSlot,
         m_afMultiOptimizeBestValues.d[nSlot]);
  for (int j = 0; j < nP; j++)
    printf("%8.2lf ", m_afMultiOptimizeBestParams.d[static_cast<long>(nSlot) * nP + j]);
  printf("]\n");
}

void vCopyParams(itr<double>& afOut, const double* pf, int nP) {
  afOut.clear();
  for (int j = 0; j < nP; j++) afOut.add(pf[j]);
}

}  // namespace

// A positive nBatchSize makes this a setup call, in which afParams carries the distance weights
// instead of parameters. Later calls pass nBatchSize as 0 or less, and only fValue and afParams
// matter then.
int nMultiOptimize(double& fValue, itr<double>& afParams, bool bMinimize, int nBatchSize,
                   int nBestToPickInBatch, int nNumTrials, int nNumInitialSolutions) {
  if (nBatchSize > 0) {
    // Rejected before anything is stored, so a run in progress survives a bad setup call.
    if (nBestToPickInBatch > nBatchSize || nBestToPickInBatch <= 0) return 2;
    m_nMultiOptimizeBatchSize = nBatchSize;
    m_nMultiOptimizeBestToPickInBatch = nBestToPickInBatch;
    m_nMultiOptimizeNumTrials = nNumTrials;
    m_nMultiOptimizenNumInitialSolutions = nNumInitialSolutions;
    m_nMultiOptimizeCount = -1;
    m_nMultiOptimizeTrialCount = 0;
    m_afMultiOptimizeLastBestParams.clear();
    m_afMultiOptimizeBestValues.clear();
    m_afMultiOptimizeBestParams.clear();
    if (afParams.size() == 0)
      m_afMultiOptimizeDistWeighting.clear();
    else
      m_afMultiOptimizeDistWeighting.append(afParams);
    m_bMultiOptimizeMinimize = bMinimize;
    m_bMultiOptimizeInitialized = true;
    return 0;
  }

  if (!m_bMultiOptimizeInitialized || afParams.size() == 0) return 2;
  const int nSize = afParams.size();
  const int nBatch = m_nMultiOptimizeBatchSize;

  // Collection of the start solutions.
  const int nCollected = m_nMultiOptimizeNumParams > 0
                             ? m_afMultiOptimizeLastBestParams.size() / m_nMultiOptimizeNumParams
                             : 0;
  if (nCollected < m_nMultiOptimizenNumInitialSolutions) {
    // Every start solution has the size of the first.
    if (nCollected > 0 && nSize != m_nMultiOptimizeNumParams) return 2;
    m_afMultiOptimizeLastBestParams.append(afParams);
    m_nMultiOptimizeNumParams = nSize;
    // Without weights from the setup call each parameter gets 1, making the distance below plain
    // Euclidean.
    if (m_afMultiOptimizeDistWeighting.size() == 0)
      for (int j = 0; j < nSize; j++) m_afMultiOptimizeDistWeighting.add(1.0);
    return 0;
  }

  const int nP = m_nMultiOptimizeNumParams;
  if (m_nMultiOptimizeCount != -1) {
    // Recording the result of the parameters handed out last.
    if (nP < 1 || nSize % nP != 0 || m_afMultiOptimizeDistWeighting.size() % nP != 0 ||
        m_afMultiOptimizeDistWeighting.size() == 0)
      return 2;
    const int nSlots = m_afMultiOptimizeBestValues.size();
    const double* pfWeights = m_afMultiOptimizeDistWeighting.d;
    // Tracks the worst slot overall and the worst among those within the distance limit.
    // Differences are divided by their weight first, so a gap of 4 with weight 2 counts as 2.
    int nWorst = -1, nWorstNear = -1;
    for (int s = 0; s < nSlots; s++) {
      const double* pfSlot = m_afMultiOptimizeBestParams.d + static_cast<long>(s) * nP;
      double dSum = 0.0;
      for (int j = 0; j < nP; j++) {
        const double d = (afParams.d[j] - pfSlot[j]) / pfWeights[j];
        dSum += d * d;
      }
      const double dValue = m_afMultiOptimizeBestValues.d[s];
      if (nWorst < 0 || bBetter(m_afMultiOptimizeBestValues.d[nWorst], dValue)) nWorst = s;
      if (std::sqrt(dSum) < m_fMultiOptimizeMaxDist &&
          (nWorstNear < 0 || bBetter(m_afMultiOptimizeBestValues.d[nWorstNear], dValue)))
        nWorstNear = s;
    }
    int nChanged = -1;
    // A result near a kept one may only replace that neighbour, and only if better. This stops one
    // region from filling the slots that later supply different starts.
    if (nWorstNear >= 0) {
      if (bBetter(fValue, m_afMultiOptimizeBestValues.d[nWorstNear])) nChanged = nWorstNear;
    } else if (nSlots < m_nMultiOptimizeBestToPickInBatch) {
      m_afMultiOptimizeBestValues.add(0.0);
      for (int j = 0; j < nP; j++) m_afMultiOptimizeBestParams.add(0.0);
      nChanged = nSlots;
    } else if (nWorst >= 0 && bBetter(fValue, m_afMultiOptimizeBestValues.d[nWorst])) {
      nChanged = nWorst;
    }
    if (nChanged >= 0) {
      m_afMultiOptimizeBestValues.d[nChanged] = fValue;
      double* pfSlot = m_afMultiOptimizeBestParams.d + static_cast<long>(nChanged) * nP;
      for (int j = 0; j < nP; j++) pfSlot[j] = afParams.d[j];
      if (m_bMultiOptimizePrint) vPrintSlot(nChanged);
    }
  }
  m_nMultiOptimizeCount++;

  int nStarts = nP > 0 ? m_afMultiOptimizeLastBestParams.size() / nP : 0;
  if (nStarts < 1 || nBatch < 1) return 2;  // nothing to hand out
  // Each start is handed out nBatch times in a row. With 3 starts and a batch of 5, counts 0 to 4
  // use start 0, 5 to 9 start 1, 10 to 14 start 2, and 15 ends the trial.
  if (m_nMultiOptimizeCount > 0 &&
      m_nMultiOptimizeCount % (static_cast<long>(nStarts) * nBatch) == 0) {
    // The trial is over: its best results are the next trial's starts.
    m_afMultiOptimizeLastBestParams = m_afMultiOptimizeBestParams;
    m_nMultiOptimizeTrialCount++;
    // Tested after the increment, so a trial limit of 0 or less still runs one trial.
    if (m_nMultiOptimizeTrialCount >= m_nMultiOptimizeNumTrials) {
      // Slot 0 exists here: setup demands a positive pick count, and the first result recorded
      // always opens a slot.
      int nBest = 0;
      for (int s = 1; s < m_afMultiOptimizeBestValues.size(); s++)
        if (bBetter(m_afMultiOptimizeBestValues.d[s], m_afMultiOptimizeBestValues.d[nBest]))
          nBest = s;
      fValue = m_afMultiOptimizeBestValues[nBest];
      vCopyParams(afParams, m_afMultiOptimizeBestParams.d + static_cast<long>(nBest) * nP, nP);
      return 1;
    }
    m_nMultiOptimizeCount = 0;
    // The next trial may be shorter or longer, as it has one start per filled slot.
    nStarts = m_afMultiOptimizeLastBestParams.size() / nP;
  }
  const int nStart = m_nMultiOptimizeCount / nBatch;
  if (nStart >= nStarts) return 2;
  vCopyParams(afParams, m_afMultiOptimizeLastBestParams.d + static_cast<long>(nStart) * nP, nP);
  m_afMultiOptimizeLastParamsOut = afParams;
  return 0;
}

// ---------------------------------------------------------------------------
// Bisection
// ---------------------------------------------------------------------------

int nBisection(int& nState, double fMin, double fMax, double& fTest, double fTestResult,
               double fResultTarget, double fTestTol) {
  // The bound with the lower result first.
  static double afTestBounds[2] = {0.0, 0.0};
  // Being static, these belong to the latest search started. fMin and fMax are read only in state
  // 0; changing them in later calls has no effect.
  static double afTestResult[2] = {0.0, 0.0};
  if (nState < 0) return 2;
  if (nState == 0) {
    fTest = fMin;
    afTestBounds[0] = fMin;
    afTestBounds[1] = fMax;
    nState = 1;
    return 0;
  }
  if (nState == 1) {
    afTestResult[0] = fTestResult;
    fTest = afTestBounds[1];
    nState = 2;
    return 0;
  }
  if (nState == 2) {
    afTestResult[1] = fTestResult;
    // Ordering by result lets one rule serve rising and falling functions. Results 9 at 0 and 1 at
    // 10 become bounds {10, 0} with results {1, 9}, so the first bound can be the larger number.
    if (afTestResult[1] < afTestResult[0]) {
      std::swap(afTestBounds[0], afTestBounds[1]);
      std::swap(afTestResult[0], afTestResult[1]);
    }
    if (fResultTarget < afTestResult[0] || fResultTarget > afTestResult[1]) return 2;
    fTest = 0.5 * (afTestBounds[0] + afTestBounds[1]);
    nState = 3;
    return 0;
  }
  // Recomputed from the bounds, which gives the point handed out last even if the caller has
  // changed fTest since.
  const double dMid = 0.5 * (afTestBounds[0] + afTestBounds[1]);
  fTest = dMid;
  // Tests half the interval: from 0 to 10 with tolerance 1 the half-widths are 5, 2.5, 1.25 and
  // 0.625, so the fourth midpoint is returned.
  if (std::fabs(dMid - afTestBounds[0]) < fTestTol) return 1;
  if (fTestResult < fResultTarget) {
    afTestBounds[0] = dMid;
    afTestResult[0] = fTestResult;
  } else {
    afTestBounds[1] = dMid;
    afTestResult[1] = fTestResult;
  }
  fTest = 0.5 * (afTestBounds[0] + afTestBounds[1]);
  // Held at the largest int, because an overflow could turn the state negative, which is refused
  // on entry.
  if (nState < 2147483647) nState++;
  return 0;
}
