// Singular value decomposition and dense linear solvers.
//
// Two storage forms:
// - Flat matrices (every solver): an N x N matrix is N x N values in
//   column-major order, element (i, j) at index i + N j.
// - 1-based storage (svdcmp, svbksb, gaussj and the allocators): a vector
//   with index range [nl..nh] is a pointer offset so that element nl is its
//   first element; a matrix with ranges [nrl..nrh][ncl..nch] is an array of
//   row pointers, indexed from nrl, each row offset the same way.  Element
//   (i, j) of a flat matrix is element [i+1][j+1] of the 1-based one.  All
//   allocations are zero-filled.
//
// The solvers keep grow-only work arrays in function-local statics, so they
// are not reentrant.  Every solver returns 0 on success and 1 on failure;
// outputs are complete only on success.
#pragma once

#include "pomrixvec.h"

// ---------------------------------------------------------------------------
// 1-based allocators.  When memory cannot be obtained they write a message
// to standard error and end the process with exit status 1.
// ---------------------------------------------------------------------------

double* vectorQM(int nl, int nh);
int* ivector(int nl, int nh);
double** matrix(int nrl, int nrh, int ncl, int nch);
void free_vector(double* v, int nl, int nh);
void free_ivector(int* v, int nl, int nh);
void free_matrix(double** m, int nrl, int nrh, int ncl, int nch);

// sqrt(a^2 + b^2) without destructive overflow or underflow; 0 when both
// are 0.
double pythag(double a, double b);

// |a| when b is not negative, -|a| when b < 0 (so -0.0 counts as not
// negative).  Named apart from the C library's copysign family, which
// overloads would otherwise shadow or be shadowed by.
double fCopySign(double a, double b);

// ---------------------------------------------------------------------------
// Decomposition and elimination on 1-based double matrices
// ---------------------------------------------------------------------------

// a (m x n) = U diag(w) V': U replaces a, the n singular values go to
// w[1..n] (non-negative, unsorted), V to v[1..n][1..n].  0, or 1 when a
// singular value does not converge within 200 iterations (a, w and v are
// then partly transformed).  Convergence is judged in double precision,
// so the decomposition reconstructs a to rounding level.
int svdcmp(double** a, int m, int n, double* w, double** v);

// x = V diag(1/w) U' b; a singular value exactly 0 contributes nothing.
void svbksb(double** u, double* w, double** v, int m, int n, double* b, double* x);

// Gauss-Jordan elimination with full pivoting on a[1..n][1..n] and the m
// right-hand-side columns b[1..n][1..m]: a is replaced by its inverse and b
// by the solutions.  0, or 1 for a singular matrix (a pivot at most n
// times the double epsilon of the largest entry counts as zero), with
// "Singular matrix-1 in gaussj()\n" or
// "Singular matrix-2 in gaussj(): icol %d\n" on standard error.
int gaussj(double** a, int n, double** b, int m);

// ---------------------------------------------------------------------------
// Solvers on flat matrices.  An order nN below 1 fails with status 1.
//
// Rank: a singular value counts as zero when it is at most nN times the
// machine epsilon of the precision the matrix is given in (double or float)
// times the largest singular value; a matrix with such a value (an all-zero
// matrix included) is rank-deficient and the solvers fail on it.
// ---------------------------------------------------------------------------

// Solves A x = b for the nN x nN matrix A by SVD (A and b unchanged); the
// float form computes in double.  Status 1 (x untouched) when the
// decomposition does not converge or A is rank-deficient.
int nSolveAxB_svd(int nN, double* fANxN, double* fXN, double* fBN);
int nSolveAxB_svd(int nN, float* fANxN, float* fXN, float* fBN);

// fANxNInv = A^-1 (A unchanged).  Orders 1 to 3 use closed forms unless an
// optional output is requested.  The optional outputs (each may be null)
// receive the singular values of A in the order the decomposition leaves
// them, and as columns of fANxNEigenVecs the matching unit singular vectors
// (the eigenvalues and eigenvectors when A is symmetric and positive
// semi-definite).  Status 1 for nN < 1 ("WARNING in nInvMATND_svd, nN is
// 0!\n"), a singular value that counts as zero ("WARNING in nInvMatND_svd,
// divide by 0 fVecW[nx]!\n"), a rank-deficient matrix of order 1 to 3 on
// the closed-form route (no message; a determinant too small to tell is
// decided by the decomposition) and a decomposition that does not converge.
// Messages go to standard output.
int nInvMatND_svd(int nN, double* fANxN, double* fANxNInv,
                  double* fANxNEigenVecs = nullptr, double* fANEigenValues = nullptr);
int nInvMatND_svd(int nN, float* fANxN, float* fANxNInv);

// Solves A x = b by Gauss-Jordan elimination (A and b unchanged); status 1
// for a singular matrix.
int nSolveAxB_gauss(int nN, float* fANxN, float* fXN, float* fBN);

// 1 / mean of the absolute values of the nN x nM entries (1 when they are
// all 0); with bApply every entry is divided by that mean (an all-zero
// matrix is left as it is).
double fScaleMatMN(int nN, int nM, double* fANxN, bool bApply);
float fScaleMatMN(int nN, int nM, float* fANxN, bool bApply);

// 1 when a row of the scratch matrix, scanned from nrh down to nrl, has no
// storage ("NULL pointer found in a scratch matrix." on standard output);
// else 0.
int bCheck_matrix(double** m, int nrl, int nrh, int ncl, int nch);

// Self-test on a random nDim x nDim system: prints the right-hand side, the
// products A x for the SVD and the Gauss-Jordan solutions and their summed
// absolute residuals on standard output; returns 0.
int test_svd(int nDim);
