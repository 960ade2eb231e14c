// The shape of a deflate stream as gunzip sees it.
//
// libdeflate inflates some streams that gunzip refuses as "invalid
// compressed data--format violated": length symbols 286 and 287 and
// distance symbols 30 and 31 of the fixed codes, dynamic headers that
// declare more than 286 literal/length or 30 distance codes, code lengths
// whose repeat runs past the codes declared, and the codewords that a code
// of one symbol (or of none) leaves unused. The walk below reads a stream's
// blocks and every codeword in them, without making any output, and says
// whether the stream is one that gunzip inflates as libdeflate does: every
// code complete, or (the literal/length and distance codes) of one symbol
// of one bit, or (the distance code) empty, and no codeword used that such
// a code leaves unused. Anything else (a stream libdeflate refuses too,
// among them) is left to gunzip to judge in its own words.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pomrix_unpack {

// True when the deflate stream that starts at pu[0] (the input having n
// bytes from there) has only shapes that gunzip takes, ending within the
// input; *pnUsed is then the bytes it takes (its last byte completed by
// padding). False as soon as *pbGiveUp is set (when given): the caller no
// longer needs the answer.
bool bGunzipTakesDeflate(const uint8_t* pu, size_t n, size_t* pnUsed,
                         const std::atomic<bool>* pbGiveUp = nullptr);

}  // namespace pomrix_unpack
