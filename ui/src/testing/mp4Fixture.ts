// 2.5 s of Opus in fragmented MP4, as GStreamer's muxer writes it with one-second fragments
// (made with audiotestsrc, opusenc and mp4mux fragment-duration=1000): ftyp, moov, then
// moof+mdat ending at 1 s, 2 s and 2.5 s, then mfra.
import fixture from './fragmented.mp4?inline'

export const fragmentedMp4 = Uint8Array.from(atob(fixture.slice(fixture.indexOf(',') + 1)), (c) => c.charCodeAt(0))

/** Where each top-level box of that type ends, in file order. */
export function boxEnds(type: string): number[] {
  const view = new DataView(fragmentedMp4.buffer)
  const found: number[] = []
  for (let at = 0; at + 8 <= fragmentedMp4.length; at += view.getUint32(at))
    if (String.fromCharCode(...fragmentedMp4.subarray(at + 4, at + 8)) === type) found.push(at + view.getUint32(at))
  return found
}
