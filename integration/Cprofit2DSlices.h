// Post-integration analysis of an integration run: the integrate list (one
// record per reflection), the partial list (one record per reflection and
// image slice, the slices of a reflection next to each other and in the
// order of the integrate list) and an optional scale list.  This part holds
// the data, the loading of the experiment header and the lists, and the
// groupings the analyses use: refine batches, resolution groups,
// overlapping profile batches and the link from each integrate reflection to
// its partials.
#pragma once

#include "Cstring.h"
#include "qmarray.h"

class Ccrystal;
class Cimage_header;
class Creflnlist;
class Csource;

class Cprofit2DSlices {
 public:
  static const int ms_nMaxResoGroups = 8;

  Creflnlist* m_poIntegrate;   // owned
  Creflnlist* m_poPartial;     // owned
  Creflnlist* m_poScaleList;   // owned
  Creflnlist* m_poAxialRefs;   // owned
  Csource* m_poSource;         // owned
  Ccrystal* m_poCrystal;       // owned
  Cstring m_sIntegrate;
  Cstring m_sPartial;
  Cstring m_sEllipsoid;
  int m_nIntRefs;
  itr<double> m_afPerReflnScale;
  itr<int> m_anPartialStart;
  itr<int> m_anPartialEnd;
  itr<int> m_anRefineBatchStart;
  itr<int> m_anRefineBatchEnd;
  itr<double> m_afRefineParamShift;
  double* m_pfRefineParamShift;
  itr<double> m_afRefineBatchChiSq;
  double* m_pfRefineBatchChiSq;
  itr<int> m_anRefineBatchContrib;
  int* m_pnRefineBatchContrib;
  itr<double> m_afRefineBatchObsShift;
  double* m_pfRefineBatchObsShift;
  itr<double> m_afRefineBatchContrib;
  double* m_pfRefineBatchContrib;
  itr<int> m_anProfileBatchContrib[ms_nMaxResoGroups];
  itr<int> m_anProfileBatchStart[ms_nMaxResoGroups];
  itr<int> m_anProfileBatchEnd[ms_nMaxResoGroups];
  itr<int> m_anProfileBatchIndex[ms_nMaxResoGroups];
  itr<double> m_afLorentz;
  double* m_pfLorentz;
  itr<double> m_afTheta;       // Bragg angle in radians
  double* m_pfTheta;
  itr<double> m_afDStar;       // lambda / d
  double* m_pfDStar;
  itr<int> m_a2anProfileBatch[2];
  int* m_a2pnProfileBatch[2];
  itr<int> m_anBestProfileBatchi;
  int* m_pnBestProfileBatchi;
  itr<int> m_anResoBatch;
  int* m_pnResoBatch;
  itr<double> m_afShellThetaGroupMin;
  itr<double> m_afShellThetaGroupMax;
  itr<double> m_afShellResoGroupMin;
  itr<double> m_afShellResoGroupMax;
  itr<double> m_afStandardProfileX;
  double* m_pfStandardProfileX;
  itr<double> m_afStandardProfileY;
  double* m_pfStandardProfileY;
  itr<double> m_afStandardProfileYNext;
  double* m_pfStandardProfileYNext;
  itr<double> m_afStandardProfileWidthY;
  double* m_pfStandardProfileWidthY;
  itr<int> m_anIntegrateFilePartStart;
  itr<int> m_anIntegrateFilePartEnd;
  itr<int> m_anPartialFilePartStart;
  itr<int> m_anPartialFilePartEnd;
  double m_fStandardProfileStep;
  double m_fStandardProfileMax;
  double m_fBroadening;
  double m_fGainEst;
  double m_fMaxIntensityToProfit;
  double m_fBestChiSq;
  int m_nMinRefsPerProfile;
  int m_nResoGroups;
  int m_nNumProfiles;
  int m_nProfilePoints;
  double m_fIntersectMax;
  int m_nTotalIntersections;

  Cprofit2DSlices();
  ~Cprofit2DSlices();
  Cprofit2DSlices(const Cprofit2DSlices&) = delete;
  Cprofit2DSlices& operator=(const Cprofit2DSlices&) = delete;

  int nLoadHeader(Cstring& sHeader);
  int nLoadHeader(Cimage_header& oHeader);
  int nLoad(Cstring& sIntegrateList, Cstring& sPartialList, Cstring& sScaleList, int nFilePart);
  int nLoadProfileBatches();
  int nSyncLists(bool bSyncWithHKL);

  // ---- rocking-curve model (nLoad and nSyncLists must have run) ----
  // Evaluates the model for every integrate reflection; the mean
  // chi-square, also kept in m_fBestChiSq.  The arrays receive, slice by
  // slice, the fitted and the observed intensity and the sigma.
  double fEvaluate(itr<double>& afCalcValues, itr<double>& afObsValues,
                   itr<double>& afSigmaValues);
  // bInit: rebuilds the abscissa and sets every profile to the initial
  // shape; otherwise the next estimate becomes the profiles.  0.
  int nBuildStandardProfile(bool bInit);
  // Every refine batch's shift to 0.  0.
  int nSuggest();
  int nRefineMosaicityModel();
  // Prints the widths of the refined profiles; nPart -1 for whole files.  0.
  int nPrintMosaicityModel(int nPart);

  // ---- analyses of the loaded lists: noise and gain, overlaps, widths from equivalents, file parts ----
  // Removes reflections with deviating positions, estimates the gain when
  // m_fGainEst is negative and re-sums every remaining reflection from its
  // in-range slices; totals kept over the parts.  1 without a partial list.
  int nCalcRemoveNoise(bool bFirstPart, bool bLastPart);
  // Marks as removed (selection 1) every reflection whose slices overlap a
  // neighbour's on the same image by more than m_fIntersectMax of its
  // intensity; the count goes to m_nTotalIntersections.  0.
  int nFindIntersections();
  // Reduces the integrate list with the crystal's space group, estimates per
  // resolution group the mosaicity at which equivalents agree best (plot
  // files "RmergevsResoPlot<g>.txt" in the working directory, and a table)
  // and sets or clears flag 16 of the slices against it, or against
  // fFixedMosaicity when that is not 0.  1 when the reduction fails, else 0.
  int nCalcWidthsHKL(double fFixedMosaicity);
  // Part ranges from the header's "VAZIREDE_CUTPOINTS" so that a part holds
  // about nMaxSize integrate reflections: the number of parts, or -1 when
  // the files are not to be split.
  int nSplitFileProcessSize(Cstring& sIntegrateHeader, int nMaxSize);
  int nSplitFileProcessSize(Cimage_header& oHeader, int nMaxSize);
  // The directory of sName, "Part", the number ("*" for -2) and "_" before
  // its base name; sName itself for -1.
  Cstring sCreatePartName(Cstring& sName, int nPart);
  // Writes the lists to the part files of nPart (-1: the full names); the
  // integrate and ellipsoid files hold only the reflections not removed.  0.
  int nWrite(int nPart, bool bWriteIntegrate, bool bWriteProfit, bool bWriteEllipsoid);
  // Merges the part files of each chosen kind into the full file and
  // deletes them; nothing with fewer than two parts.  0.
  int nWriteParts(bool bWriteIntegrate, bool bWritePartial, bool bWriteEllipsoid);
  // Adds the axial reflections (h00, 0k0, 00l) to m_poAxialRefs and, with
  // bPrint, prints them and writes them to the prefix's "axial.ref".  0.
  int nPrintAxial(bool bPrint);

 private:
  // Reads a whole list, or the part's bounds of it; null when not read.
  Creflnlist* poReadList(Cstring& sName, int nFilePart, itr<int>& anStart, itr<int>& anEnd);
};
