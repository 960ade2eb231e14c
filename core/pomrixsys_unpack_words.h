// The words and exit statuses of the decompressor programs (gunzip -c and
// bunzip2 -c) for every outcome that the unpacked copy gives as theirs,
// whether it is decoded here or the input could not even be read: each
// the text the program writes on standard error (sName being the input's
// name as the program says it) and the status it exits with.
#pragma once

#include <string>

#include "pomrixsys_unpack_decode.h"

namespace pomrix_unpack {

// gunzip
tDecoded tGunzipCannotOpen(const std::string& sName, int nErrno);
tDecoded tGunzipIsDirectory(const std::string& sName);
tDecoded tGunzipReadFailed(const std::string& sName, int nErrno);
tDecoded tGunzipEnds(const std::string& sName);
tDecoded tGunzipNotGzip(const std::string& sName);
tDecoded tGunzipTrailingGarbage(const std::string& sName);
tDecoded tGunzipUnknownMethod(const std::string& sName, int nMethod);
tDecoded tGunzipEncrypted(const std::string& sName);
tDecoded tGunzipFlags(const std::string& sName, int nFlags);
tDecoded tGunzipHeaderCrc(const std::string& sName, unsigned uStored, unsigned uComputed);
// A member whose trailer does not match its data: the CRC, the length or
// both.
tDecoded tGunzipTrailerWrong(const std::string& sName, bool bCrc, bool bLength);

// bunzip2
tDecoded tBunzip2CannotOpen(const std::string& sName, int nErrno);
tDecoded tBunzip2IsDirectory(const std::string& sName);
tDecoded tBunzip2ReadFailed(const std::string& sName, int nErrno);
tDecoded tBunzip2NotBzip2(const std::string& sName);
tDecoded tBunzip2TrailingGarbage(const std::string& sName);
tDecoded tBunzip2Damaged(const std::string& sName);
tDecoded tBunzip2Ends(const std::string& sName);
tDecoded tBunzip2NoMemory(const std::string& sName);

}  // namespace pomrix_unpack
