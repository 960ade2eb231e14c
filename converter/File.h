// Path queries, file-name splitting and joining, and a rename that works
// across file systems, on standard strings. Names are taken literally.
#pragma once

#include <ctime>
#include <string>

bool FileExists(const std::string& sPath);
bool IsDirectory(const std::string& sPath);
// Modification time in seconds since the epoch; 0 when the path cannot be examined.
time_t GetFileModificationTime(const std::string& sPath);
int GetPrefixLength(const std::string& sPath);
bool IsFileAbsolute(const std::string& sPath);
// Text after the last "/", "\" or "]"; the whole path when there is none.
std::string GetFileBaseName(const std::string& sPath);
// Text before the last "/", "\" or "]"; empty when there is none.
std::string GetFileDirectory(const std::string& sPath);
std::string BuildFileName(const std::string& sDirectory, const std::string& sFile);
void StandardizeFilename(std::string& sPath);

// Moves sFrom to sTo through a private copy in the target's directory: the
// copy is completed first, then renamed onto sTo, then sFrom is deleted.
// On failure sError describes the failing step and the result is false.
bool DoRename(const std::string& sFrom, const std::string& sTo, std::string& sError);
// As DoRename; an existing sTo is replaced only by the completed copy.
bool FileRename(const std::string& sFrom, const std::string& sTo, std::string& sError);
