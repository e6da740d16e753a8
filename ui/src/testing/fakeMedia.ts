// Stand-ins for the web view's media stack: a microphone whose opening the test settles,
// and a media recorder whose pieces and stop event the test delivers.
import { vi } from 'vitest'

export class FakeTrack {
  stop = vi.fn()
}

export class FakeStream {
  tracks = [new FakeTrack()]
  getTracks() {
    return this.tracks
  }
}

export class FakeMediaRecorder extends EventTarget {
  static instances: FakeMediaRecorder[] = []
  static supported = new Set(['audio/webm;codecs=opus', 'audio/webm'])
  static isTypeSupported(type: string) {
    return FakeMediaRecorder.supported.has(type)
  }

  state: 'inactive' | 'recording' = 'inactive'
  timeslice: number | undefined
  // When true the recorder reports its stop right after stop(), as a real one eventually does.
  reportsStop = true
  readonly stream: FakeStream
  readonly options: MediaRecorderOptions | undefined
  readonly mimeType: string

  constructor(stream: FakeStream, options?: MediaRecorderOptions) {
    super()
    this.stream = stream
    this.options = options
    this.mimeType = options?.mimeType ?? ''
    FakeMediaRecorder.instances.push(this)
  }

  start(timeslice?: number) {
    this.timeslice = timeslice
    this.state = 'recording'
  }

  requestData = vi.fn()

  stop() {
    this.state = 'inactive'
    if (this.reportsStop) queueMicrotask(() => this.dispatchEvent(new Event('stop')))
  }

  /** Delivers one data piece of the given text or bytes. */
  deliver(data: string | Uint8Array<ArrayBuffer>) {
    const e = new Event('dataavailable') as Event & { data: Blob }
    e.data = new Blob([data])
    this.dispatchEvent(e)
  }
}

export interface Deferred<T> {
  promise: Promise<T>
  resolve: (value: T) => void
  reject: (error: unknown) => void
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export interface FakeMedia {
  getUserMedia: ReturnType<typeof vi.fn>
  /** Answers `devices`, the list a test may fill or replace. */
  enumerateDevices: ReturnType<typeof vi.fn>
  devices: Array<Pick<MediaDeviceInfo, 'deviceId' | 'kind' | 'label'>>
  /** The pending microphone requests, oldest first. */
  requests: Deferred<FakeStream>[]
}

// Installs the fakes; each getUserMedia call waits until the test settles its request,
// unless `openAtOnce` is set.
export function installFakeMedia(openAtOnce = true): FakeMedia {
  FakeMediaRecorder.instances = []
  FakeMediaRecorder.supported = new Set(['audio/webm;codecs=opus', 'audio/webm'])
  const requests: Deferred<FakeStream>[] = []
  const getUserMedia = vi.fn(() => {
    const d = deferred<FakeStream>()
    requests.push(d)
    if (openAtOnce) d.resolve(new FakeStream())
    return d.promise
  })
  const devices: FakeMedia['devices'] = []
  const enumerateDevices = vi.fn(async () => devices)
  vi.stubGlobal('MediaRecorder', FakeMediaRecorder)
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: { getUserMedia, enumerateDevices },
  })
  return { getUserMedia, enumerateDevices, devices, requests }
}
