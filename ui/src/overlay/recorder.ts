// The overlay's audio recorder: one object per dictation, started once, then either read
// back (flush / stopAndGetBase64) or cancelled. It records the microphone into pieces
// delivered every TIMESLICE_MS and hands the whole recording back as bare base64 text.

export const MAX_RECORDING_MS = 120_000
export const TIMESLICE_MS = 250
export const STOP_FALLBACK_MS = 1_000
// The longest wait, at the stop of an MP4 recording, for the fragment that holds its end,
// and how often the media recorder is asked for it meanwhile.
export const TAIL_WAIT_MS = 1_500
export const TAIL_POLL_MS = 50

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

    // WebKit's MP4 recorder hands over whole fragments of about a second, and its stop
    // now and then tears the pipeline down before the muxer has written the fragment in
    // progress: the last second of speech. The next fragment closed after this moment
    // holds it; it is asked for often so that it comes as soon as it is written.
    if (mr.state !== 'inactive' && mr.mimeType?.startsWith('audio/mp4')) await nextFragment(mr, TAIL_WAIT_MS)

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

// Resolves on the first piece closed after this moment, or after `limit`. The media
// recorder answers asks in order, and the first answer from now on holds what was closed
// before (whenever it comes): the piece wanted is the first one after it.
function nextFragment(mr: MediaRecorder, limit: number): Promise<void> {
  let answers = 0
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer)
      clearInterval(poll)
      mr.removeEventListener('dataavailable', onPiece)
      resolve()
    }
    const onPiece = (e: Event) => {
      if (answers++ > 0 && (e as BlobEvent).data.size > 0) done()
    }
    const timer = setTimeout(done, limit)
    const poll = setInterval(() => askForData(mr), TAIL_POLL_MS)
    mr.addEventListener('dataavailable', onPiece)
    askForData(mr)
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
