import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeMediaRecorder, FakeStream, installFakeMedia, type FakeMedia } from '../../testing/fakeMedia'
import { boxEnds, fragmentedMp4 } from '../../testing/mp4Fixture'
import {
  MAX_RECORDING_MS,
  Recorder,
  STOP_FALLBACK_MS,
  TAIL_POLL_MS,
  TAIL_SLACK_MS,
  TAIL_WAIT_MS,
  TIMESLICE_MS,
} from '../recorder'

let media: FakeMedia

beforeEach(() => {
  media = installFakeMedia()
})

afterEach(() => {
  vi.useRealTimers()
})

const lastRecorder = () => FakeMediaRecorder.instances.at(-1)!
const track = (r: Recorder) => (r.getStream() as unknown as FakeStream).tracks[0]

// The blob types handed to the data-URL read, to see the label of the recording.
function readTypes(): string[] {
  const types: string[] = []
  const read = FileReader.prototype.readAsDataURL
  vi.spyOn(FileReader.prototype, 'readAsDataURL').mockImplementation(function (this: FileReader, blob: Blob) {
    types.push(blob.type)
    read.call(this, blob)
  })
  return types
}

describe('Recorder.start', () => {
  it.each([
    [undefined, { echoCancellation: true, noiseSuppression: true }],
    ['', { echoCancellation: true, noiseSuppression: true }],
    ['usb-mic', { echoCancellation: true, noiseSuppression: true, deviceId: { exact: 'usb-mic' } }],
  ])('opens the microphone for device %j with the capture constraints', async (device, audio) => {
    await new Recorder().start(device)
    expect(media.getUserMedia).toHaveBeenCalledWith({ audio })
  })

  it.each([
    [['audio/webm;codecs=opus', 'audio/webm'], { mimeType: 'audio/webm;codecs=opus' }],
    [['audio/webm'], { mimeType: 'audio/webm' }],
    [['audio/mp4;codecs=opus', 'audio/mp4'], { mimeType: 'audio/mp4;codecs=opus' }],
    [['audio/mp4'], undefined],
    [[], undefined],
  ])('with %j supported builds the media recorder with %j', async (supported, options) => {
    FakeMediaRecorder.supported = new Set(supported)
    await new Recorder().start()
    expect(lastRecorder().options).toEqual(options)
    expect(lastRecorder().state).toBe('recording')
    expect(lastRecorder().timeslice).toBe(TIMESLICE_MS)
  })

  it('fails with the media stack error and keeps nothing open', async () => {
    media = installFakeMedia(false)
    const rec = new Recorder()
    const started = rec.start()
    media.requests[0].reject(new DOMException('Permission denied', 'NotAllowedError'))
    await expect(started).rejects.toThrow('Permission denied')
    expect(rec.getStream()).toBeNull()
    expect(FakeMediaRecorder.instances).toHaveLength(0)
  })
})

describe('Recorder.flush', () => {
  it('answers the pieces as bare base64 labelled audio/webm, dropping empty pieces, then releases the microphone', async () => {
    const types = readTypes()
    const rec = new Recorder()
    await rec.start()
    const mic = track(rec)
    lastRecorder().deliver('hello ')
    lastRecorder().deliver('')
    lastRecorder().deliver('world')
    expect(rec.chunks.map((c) => c.size)).toEqual([6, 5])

    const text = await rec.stopAndGetBase64()
    expect(text).toBe(btoa('hello world'))
    expect(types).toEqual(['audio/webm'])
    expect(rec.mr).toBeNull()
    // The answer is handed on before the microphone's release holds the page.
    expect(mic.stop).not.toHaveBeenCalled()
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(mic.stop).toHaveBeenCalledTimes(1)
    expect(rec.getStream()).toBeNull()
  })

  it('labels the recording audio/webm without a supported WebM type', async () => {
    FakeMediaRecorder.supported = new Set()
    const types = readTypes()
    const rec = new Recorder()
    await rec.start()
    lastRecorder().deliver('mp4 bytes')
    expect(await rec.flush()).toBe(btoa('mp4 bytes'))
    expect(types).toEqual(['audio/webm'])
  })

  // An MP4 recording on the page's fake timers, and its media recorder's stop.
  async function startMp4() {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance'] })
    FakeMediaRecorder.supported = new Set(['audio/mp4;codecs=opus'])
    const rec = new Recorder()
    await rec.start()
    const mr = lastRecorder()
    return { rec, mr, stop: vi.spyOn(mr, 'stop') }
  }

  // The muxer runs behind the microphone: at a stop 1.5 s in, the fragments hold only the
  // first second. The stop waits for the fragment that holds the audio up to the press, and
  // a piece that does not (the second one, whatever its order) is not taken for it.
  it.each([
    ['the fragment holding the press comes', true, boxEnds('mdat')[1]],
    ['none within the limit', false, boxEnds('mdat')[0]],
  ])('stops an MP4 recording once its fragments hold the audio up to the stop: %s', async (_, fragmentComes, kept) => {
    const { rec, mr, stop } = await startMp4()
    const asked = vi.spyOn(mr, 'requestData')
    const [header, moof, first, second] = [boxEnds('moov')[0], boxEnds('moof')[0], boxEnds('mdat')[0], boxEnds('mdat')[1]]
    mr.deliver(fragmentedMp4.slice(0, header))
    await vi.advanceTimersByTimeAsync(1_500)
    const flushed = rec.flush()
    // Two pieces after the stop, the first fragment's box and its samples: a second of audio.
    mr.deliver(fragmentedMp4.slice(header, moof))
    await vi.advanceTimersByTimeAsync(TAIL_WAIT_MS / 4)
    mr.deliver(fragmentedMp4.slice(moof, first))
    await vi.advanceTimersByTimeAsync(TAIL_WAIT_MS / 4)
    expect(stop).not.toHaveBeenCalled()
    // Asked at once and every TAIL_POLL_MS since, so the fragment is not left waiting.
    expect(asked.mock.calls.length).toBeGreaterThanOrEqual(Math.floor(TAIL_WAIT_MS / 2 / TAIL_POLL_MS))
    if (fragmentComes) mr.deliver(fragmentedMp4.slice(first, second))
    else await vi.advanceTimersByTimeAsync(TAIL_WAIT_MS / 2)
    // The bytes are read back off the page's timers.
    await vi.waitFor(() => expect(stop).toHaveBeenCalledTimes(1), { interval: 1 })
    await vi.advanceTimersByTimeAsync(50) // the data-URL read runs on the page's timers too
    const text = atob(await flushed)
    expect(Uint8Array.from(text, (c) => c.charCodeAt(0))).toEqual(fragmentedMp4.slice(0, kept))
  })

  it('stops an MP4 recording at once when its fragments already hold the audio up to the stop', async () => {
    const { rec, mr, stop } = await startMp4()
    mr.deliver(fragmentedMp4.slice(0, boxEnds('mdat')[1]))
    await vi.advanceTimersByTimeAsync(2_000 + TAIL_SLACK_MS - 200)
    void rec.flush()
    await vi.waitFor(() => expect(stop).toHaveBeenCalledTimes(1), { interval: 1, timeout: 100 })
  })

  it('answers the empty text before the media recorder exists', async () => {
    expect(await new Recorder().stopAndGetBase64()).toBe('')
  })

  it('answers after the stop fallback with the pieces received by then', async () => {
    vi.useFakeTimers()
    const rec = new Recorder()
    await rec.start()
    const mr = lastRecorder()
    mr.reportsStop = false
    mr.deliver('early')
    let answer: string | undefined
    const flushed = rec.flush().then((t) => (answer = t))

    await vi.advanceTimersByTimeAsync(STOP_FALLBACK_MS - 1)
    expect(answer).toBeUndefined()
    mr.deliver('late')
    await vi.advanceTimersByTimeAsync(1)
    mr.deliver('too late')
    await vi.advanceTimersByTimeAsync(50) // the data-URL read runs on the page's timers too
    await flushed
    expect(answer).toBe(btoa('earlylate'))
  })

  it('fails with the read error after releasing the microphone', async () => {
    const failure = new DOMException('unreadable', 'NotReadableError')
    class FailingReader {
      error: DOMException | null = null
      onerror: (() => void) | null = null
      onload: (() => void) | null = null
      readAsDataURL() {
        queueMicrotask(() => {
          this.error = failure
          this.onerror?.()
        })
      }
    }
    const rec = new Recorder()
    await rec.start()
    const mic = track(rec)
    lastRecorder().deliver('x')
    vi.stubGlobal('FileReader', FailingReader)
    await expect(rec.flush()).rejects.toBe(failure)
    expect(mic.stop).toHaveBeenCalled()
    expect(rec.mr).toBeNull()
  })
})

describe('Recorder auto-stop', () => {
  it('ends the capture at 120 s and keeps what was recorded for the read-back', async () => {
    vi.useFakeTimers()
    const rec = new Recorder()
    await rec.start()
    const mr = lastRecorder()
    const mic = track(rec)
    mr.deliver('first two minutes')

    vi.advanceTimersByTime(MAX_RECORDING_MS - 1)
    expect(mr.state).toBe('recording')
    expect(mic.stop).not.toHaveBeenCalled()

    vi.advanceTimersByTime(1)
    expect(mr.state).toBe('inactive')
    expect(mic.stop).toHaveBeenCalledTimes(1)
    expect(rec.getStream()).toBeNull()
    mr.deliver(', last piece') // the media recorder's final piece comes after its stop

    vi.useRealTimers()
    expect(await rec.flush()).toBe(btoa('first two minutes, last piece'))
    expect(mic.stop).toHaveBeenCalledTimes(1)
  })
})

describe('Recorder.cancel and teardown', () => {
  it('cancel stops the recording and the microphone; repeating does nothing more', async () => {
    const rec = new Recorder()
    await rec.start()
    const mr = lastRecorder()
    const mic = track(rec)
    const stop = vi.spyOn(mr, 'stop')
    rec.cancel()
    expect(mr.state).toBe('inactive')
    expect(mic.stop).toHaveBeenCalledTimes(1)
    expect(rec.mr).toBeNull()
    rec.cancel()
    rec.teardown()
    expect(stop).toHaveBeenCalledTimes(1)
    expect(mic.stop).toHaveBeenCalledTimes(1)
  })

  it('cancel after flush does nothing more', async () => {
    const rec = new Recorder()
    await rec.start()
    const mic = track(rec)
    await rec.flush()
    rec.cancel()
    rec.teardown()
    expect(mic.stop).toHaveBeenCalledTimes(1)
  })

  it('clears the auto-stop timer', async () => {
    vi.useFakeTimers()
    const rec = new Recorder()
    await rec.start()
    const mr = lastRecorder()
    const requestData = vi.spyOn(mr, 'requestData')
    rec.cancel()
    vi.advanceTimersByTime(MAX_RECORDING_MS)
    expect(requestData).not.toHaveBeenCalled()
    expect(rec.autoStopTimer).toBe(0)
  })
})

describe('Recorder abandoned while the microphone opens', () => {
  it.each([
    ['stopAndGetBase64', (r: Recorder) => r.stopAndGetBase64()],
    ['cancel', (r: Recorder) => r.cancel()],
  ])('after %s releases the late stream and never records', async (name, abandon) => {
    media = installFakeMedia(false)
    const rec = new Recorder()
    const started = rec.start('usb-mic')
    expect(await abandon(rec)).toBe(name === 'cancel' ? undefined : '')

    const late = new FakeStream()
    media.requests[0].resolve(late)
    await started
    expect(late.tracks[0].stop).toHaveBeenCalledTimes(1)
    expect(FakeMediaRecorder.instances).toHaveLength(0)
    expect(rec.getStream()).toBeNull()
    expect(rec.autoStopTimer).toBe(0)
  })
})

describe('warmUpRecorder', () => {
  it('records half a second of a silent tone, never the microphone, once per page', async () => {
    vi.useFakeTimers()
    FakeMediaRecorder.supported = new Set(['audio/mp4;codecs=opus'])
    const output = { stream: new FakeStream() }
    const gain = { gain: { value: 1 }, connect: (node: unknown) => node }
    const tone = { connect: () => gain, start: vi.fn(), stop: vi.fn() }
    const close = vi.fn(async () => {})
    vi.stubGlobal(
      'AudioContext',
      class {
        createMediaStreamDestination = () => output
        createGain = () => gain
        createOscillator = () => tone
        close = close
      },
    )
    vi.resetModules()
    const { warmUpRecorder } = await import('../recorder')

    const warmed = warmUpRecorder()
    await vi.advanceTimersByTimeAsync(0)
    const mr = lastRecorder()
    expect(mr.stream).toBe(output.stream)
    expect(mr.options).toEqual({ mimeType: 'audio/mp4;codecs=opus' })
    expect(mr.state).toBe('recording')
    expect(gain.gain.value).toBe(0)
    await vi.advanceTimersByTimeAsync(499)
    expect(mr.state).toBe('recording')
    await vi.advanceTimersByTimeAsync(1)
    await warmed
    expect(mr.state).toBe('inactive')
    expect(output.stream.tracks[0].stop).toHaveBeenCalled()
    expect(close).toHaveBeenCalledTimes(1)

    await warmUpRecorder()
    expect(FakeMediaRecorder.instances).toHaveLength(1)
    expect(media.getUserMedia).not.toHaveBeenCalled()
    vi.unstubAllGlobals()
  })
})
