// Repair of the fragmented MP4 recordings that WebKit's GStreamer recorder hands the overlay
// page. Its sink delivers the first buffer after each (re)start twice, so the file carries
// its `ftyp` box twice and, after the flush that precedes the end of stream, its last `moof`
// box twice. A decoder then reads the first copy's samples out of the second copy's bytes:
// up to a second of noise in the transcribed audio.
#pragma once

#include <vector>

namespace mp4 {

// Drops each top-level `ftyp` or `moof` box that repeats, byte for byte, the box just before
// it. Anything that is not an MP4 file, and everything from a box it cannot read on, is left
// as it is.
void drop_repeated_boxes(std::vector<unsigned char>& bytes);

}  // namespace mp4
