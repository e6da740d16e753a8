// The overlay's audio recorder: one object per dictation, started once, then either read
// back (flush / stopAndGetBase64) or cancelled. It records the microphone into pieces
// delivered every TIMESLICE_MS and hands the whole recording back as bare base64 text.

import { fragmentedSeconds } from './mp4Fragments'

export const MAX_RECORDING_MS = 120_000
export const TIMESLICE_MS = 250
export const STOP_FALLBACK_MS = 1_000
// The longest wait, at the stop of an MP4 recording, for the fragments that hold its end,
// how often the media recorder is asked for them meanwhile, and how much of the end they
// may leave out.
export const TAIL_WAIT_MS = 4_000
export const TAIL_POLL_MS = 50
export const TAIL_SLACK_MS = 100

// Tried in order; with none, the media recorder keeps the web view's own format. Web views
// on GStreamer older than 1.24.9 offer no WebM, and their default (AAC in MP4) records
// nothing at all there, while Opus in MP4 records fine.
const CONTAINERS = ['audio/webm;codecs=opus', 'audio/webm', 'audio/mp4;codecs=opus']

// The backend expects this label whatever container the web view actually produced.
const RECORDING_TYPE = 'audio/webm'

export class Recorder {
  mr: MediaRecorder | null = null
  stream: MediaStream | null = null
  chunks: Blob[] = []
  autoStopTimer: ReturnType<typeof setTimeout> | 0 = 0
  private startedAt = 0
  // Set by flush and cancel: a start still waiting for the microphone must then let go of it.
  private abandoned = false

  getStream(): MediaStream | null {
    return this.stream
  }

  async start(deviceId?: string): Promise<void> {
    const audio: MediaTrackConstraints = { echoCancellation: true, noiseSuppression: true }
    if (deviceId) audio.deviceId = { exact: deviceId }

    const stream = await navigator.mediaDevices.getUserMedia({ audio })
    if (this.abandoned) {
      for (const track of stream.getTracks()) track.stop()
      return
    }
    this.stream = stream

    const mimeType = CONTAINERS.find((t) => MediaRecorder.isTypeSupported(t))
    this.chunks = []
    const mr = mimeType ? new MediaRecorder(stream, { mimeType }) : new MediaRecorder(stream)
    this.mr = mr
    mr.addEventListener('dataavailable', (e) => {
      if (e.data.size > 0) this.chunks.push(e.data)
    })
    mr.start(TIMESLICE_MS)
    this.startedAt = performance.now()
    this.autoStopTimer = setTimeout(() => this.autoStop(), MAX_RECORDING_MS)
  }

  // The cap: capture ends and the microphone is released, but the media recorder and the
  // pieces stay so that the next read-back answers what was recorded up to here.
  private autoStop(): void {
    const mr = this.mr
    try {
      if (mr && mr.state !== 'inactive') {
        askForData(mr)
        mr.stop()
      }
    } finally {
      this.teardown()
    }
  }

  async flush(): Promise<string> {
    this.abandoned = true
    const mr = this.mr
    if (!mr) return ''

    // WebKit's MP4 recorder hands over whole fragments of a second, its muxer runs one to
    // two seconds behind the microphone, and its stop throws away what has not reached the
    // muxer yet (and now and then the fragment in progress too). So it is stopped only once
    // its fragments hold the audio up to this moment, asked for often meanwhile.
    if (mr.state !== 'inactive' && mr.mimeType?.startsWith('audio/mp4')) {
      const recorded = performance.now() - this.startedAt
      await recordedUpTo(mr, this.chunks, (recorded - TAIL_SLACK_MS) / 1000, TAIL_WAIT_MS)
    }

    let blob: Blob
    if (mr.state === 'inactive') {
      blob = new Blob(this.chunks, { type: RECORDING_TYPE })
    } else {
      // Armed before the stop so that a stop event delivered at once is not missed.
      const stopped = new Promise<Blob>((resolve) => {
        const done = () => {
          clearTimeout(fallback)
          mr.removeEventListener('stop', done)
          resolve(new Blob(this.chunks, { type: RECORDING_TYPE }))
        }
        const fallback = setTimeout(done, STOP_FALLBACK_MS)
        mr.addEventListener('stop', done)
      })
      askForData(mr)
      mr.stop()
      blob = await stopped
    }

    this.mr = null
    let text: string
    try {
      text = await blobToBase64(blob)
    } catch (e) {
      this.teardown()
      throw e
    }
    // The text goes on first: ending the microphone's track holds the page's thread for
    // about 50 ms for each of the media stack's consumers of it (the recorder and each
    // waveform), and the caller hands the text over before the next task runs.
    setTimeout(() => this.teardown(), 0)
    return text
  }

  stopAndGetBase64(): Promise<string> {
    return this.flush()
  }

  cancel(): void {
    this.abandoned = true
    this.teardown()
    const mr = this.mr
    if (mr && mr.state !== 'inactive') {
      try {
        mr.stop()
      } catch {
        // nothing is kept from a cancelled recording
      }
    }
    this.mr = null
  }

  teardown(): void {
    clearTimeout(this.autoStopTimer)
    this.autoStopTimer = 0
    if (this.stream) for (const track of this.stream.getTracks()) track.stop()
    this.stream = null
  }
}

// Asks the media recorder for what it holds; a refusal is harmless, as the stop that follows
// delivers it anyway.
function askForData(mr: MediaRecorder): void {
  try {
    mr.requestData()
  } catch {
    // delivered at the stop
  }
}

// Resolves once the MP4 fragments in `chunks` (which the recorder's own listener fills)
// hold `seconds` of audio, or after `limit` milliseconds.
function recordedUpTo(mr: MediaRecorder, chunks: Blob[], seconds: number, limit: number): Promise<void> {
  return new Promise((resolve) => {
    let ended = false
    const done = () => {
      ended = true
      clearTimeout(timer)
      clearInterval(poll)
      mr.removeEventListener('dataavailable', onPiece)
      resolve()
    }
    const check = async () => {
      const held = fragmentedSeconds(await blobBytes(new Blob(chunks)))
      if (!ended && held >= seconds) done()
    }
    const onPiece = (e: Event) => {
      if ((e as BlobEvent).data.size > 0) void check()
    }
    const timer = setTimeout(done, limit)
    const poll = setInterval(() => askForData(mr), TAIL_POLL_MS)
    mr.addEventListener('dataavailable', onPiece)
    void check()
  })
}

function blobBytes(blob: Blob): Promise<ArrayBuffer> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(reader.result as ArrayBuffer)
    reader.onerror = () => reject(reader.error)
    reader.readAsArrayBuffer(blob)
  })
}

export function blobToBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => {
      const url = String(reader.result)
      resolve(url.slice(url.indexOf(',') + 1))
    }
    reader.onerror = () => reject(reader.error)
    reader.readAsDataURL(blob)
  })
}

// The first recording of a page builds the media stack's recording pipeline (encoder,
// muxer), which takes seconds on this platform; a first dictation recorded meanwhile lost
// its audio after its first second. A short recording of a silent tone, made when the page
// loads, takes that cost away from it without opening the microphone.
const WARM_UP_MS = 500
let warming: Promise<void> | null = null

export function warmUpRecorder(): Promise<void> {
  warming ??= recordSilence(WARM_UP_MS)
  return warming
}

async function recordSilence(ms: number): Promise<void> {
  const context = new AudioContext()
  try {
    const output = context.createMediaStreamDestination()
    const gain = context.createGain()
    gain.gain.value = 0
    const tone = context.createOscillator()
    tone.connect(gain).connect(output)
    tone.start()
    const mimeType = CONTAINERS.find((t) => MediaRecorder.isTypeSupported(t))
    const mr = mimeType ? new MediaRecorder(output.stream, { mimeType }) : new MediaRecorder(output.stream)
    const stopped = new Promise((resolve) => mr.addEventListener('stop', resolve))
    mr.start(TIMESLICE_MS)
    await new Promise((resolve) => setTimeout(resolve, ms))
    mr.stop()
    await Promise.race([stopped, new Promise((resolve) => setTimeout(resolve, STOP_FALLBACK_MS))])
    tone.stop()
    for (const track of output.stream.getTracks()) track.stop()
  } finally {
    await context.close()
  }
}
