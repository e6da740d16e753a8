// How much audio the fragments of a fragmented MP4 recording hold so far, read from its
// boxes: the track's timescale in the header (moov: mdhd, trex), then each fragment's
// decode time and sample durations (moof: tfhd, tfdt, trun).

const HEADER = 8

interface Box {
  type: string
  start: number // of its content
  end: number
}

function boxes(view: DataView, from: number, to: number): Box[] {
  const found: Box[] = []
  for (let at = from; at + HEADER <= to; ) {
    let size = view.getUint32(at)
    let start = at + HEADER
    if (size === 1) {
      if (at + 16 > to) break
      size = Number(view.getBigUint64(at + 8))
      start = at + 16
    } else if (size === 0) {
      size = to - at
    }
    if (size < start - at || at + size > to) break
    const type = String.fromCharCode(...new Uint8Array(view.buffer, view.byteOffset + at + 4, 4))
    found.push({ type, start, end: at + size })
    at += size
  }
  return found
}

function child(view: DataView, box: Box, type: string): Box | undefined {
  return boxes(view, box.start, box.end).find((b) => b.type === type)
}

function path(view: DataView, box: Box | undefined, ...types: string[]): Box | undefined {
  for (const type of types) box = box && child(view, box, type)
  return box
}

interface Track {
  timescale: number
  defaultDuration: number
}

function track(view: DataView, moov: Box): Track | undefined {
  const mdhd = path(view, moov, 'trak', 'mdia', 'mdhd')
  if (!mdhd) return undefined
  const version = view.getUint8(mdhd.start)
  const timescale = view.getUint32(mdhd.start + (version === 1 ? 20 : 12))
  const trex = path(view, moov, 'mvex', 'trex')
  return { timescale, defaultDuration: trex ? view.getUint32(trex.start + 16) : 0 }
}

// The end of one fragment in the track's time units.
function fragmentEnd(view: DataView, moof: Box, t: Track): number | undefined {
  const traf = child(view, moof, 'traf')
  const tfhd = traf && child(view, traf, 'tfhd')
  const tfdt = traf && child(view, traf, 'tfdt')
  if (!traf || !tfhd || !tfdt) return undefined
  const base =
    view.getUint8(tfdt.start) === 1 ? Number(view.getBigUint64(tfdt.start + 4)) : view.getUint32(tfdt.start + 4)
  const tfhdFlags = view.getUint32(tfhd.start) & 0xffffff
  let at = tfhd.start + 8
  if (tfhdFlags & 0x01) at += 8 // base data offset
  if (tfhdFlags & 0x02) at += 4 // sample description index
  const defaultDuration = tfhdFlags & 0x08 ? view.getUint32(at) : t.defaultDuration
  let total = 0
  for (const trun of boxes(view, traf.start, traf.end).filter((b) => b.type === 'trun')) {
    const flags = view.getUint32(trun.start) & 0xffffff
    const count = view.getUint32(trun.start + 4)
    if (!(flags & 0x100)) {
      total += count * defaultDuration
      continue
    }
    let sample = trun.start + 8
    if (flags & 0x01) sample += 4 // data offset
    if (flags & 0x04) sample += 4 // first sample flags
    const stride = 4 * [0x100, 0x200, 0x400, 0x800].filter((f) => flags & f).length
    for (let i = 0; i < count && sample + 4 <= trun.end; i++, sample += stride) total += view.getUint32(sample)
  }
  return base + total
}

// Seconds of audio from the start of the track to the end of the last whole fragment in
// `bytes`; 0 when it holds none, or when the bytes are not fragmented MP4.
export function fragmentedSeconds(bytes: ArrayBuffer): number {
  const view = new DataView(bytes)
  let t: Track | undefined
  let end = 0
  const top = boxes(view, 0, bytes.byteLength)
  top.forEach((box, i) => {
    if (box.type === 'moov') t = track(view, box)
    // A fragment counts once its samples (the mdat after it) are in too.
    else if (box.type === 'moof' && t && top[i + 1]?.type === 'mdat')
      end = Math.max(end, fragmentEnd(view, box, t) ?? 0)
  })
  return t && t.timescale > 0 ? end / t.timescale : 0
}
