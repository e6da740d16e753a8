// The overlay's dictations without a screen: events in, the panel's states, the recorder and
// the backend calls out.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeShell, type FakeShell } from '../../testing/fakeShell'

// The recorder is replaced by one that opens at once and reads back `text`.
const fakes = vi.hoisted(() => {
  class FakeRecorder {
    static instances: FakeRecorder[] = []
    static text = ''
    started: Array<string | undefined> = []
    stopped = 0
    cancel = vi.fn()
    stream = { getTracks: () => [], getAudioTracks: () => [{ getSettings: () => ({ deviceId: this.started[0] }) }] }
    constructor() {
      FakeRecorder.instances.push(this)
    }
    async start(deviceId?: string) {
      this.started.push(deviceId)
    }
    getStream() {
      return this.stream
    }
    async stopAndGetBase64() {
      this.stopped++
      return FakeRecorder.text
    }
  }
  return { FakeRecorder, onDestroy: vi.fn() }
})

vi.mock('../recorder', () => ({ Recorder: fakes.FakeRecorder, warmUpRecorder: () => Promise.resolve() }))
vi.mock('wavesurfer.js', () => ({ default: { create: vi.fn(() => ({ destroy: vi.fn() })) } }))
vi.mock('wavesurfer.js/dist/plugins/record.esm.js', () => ({
  default: { create: vi.fn(() => ({ renderMicStream: vi.fn(() => ({ onDestroy: fakes.onDestroy })) })) },
}))

const { FakeRecorder } = fakes
const TOO_SHORT = 'Trop court — maintiens le raccourci plus longtemps.'
type Run = typeof import('../dictation')['runDictation']

let shell: FakeShell
let runDictation: Run
// The panel's states as the screen was handed them, with whether each was to be drawn at once.
let shown: Array<{ phase: string; message: string; now: boolean }>
let hosts: { left: HTMLElement | null; right: HTMLElement | null }

// A fresh page load: a fresh module.
async function run() {
  vi.resetModules()
  runDictation = (await import('../dictation')).runDictation
  const { invoke, listen } = await import('../../bridge')
  const dictation = runDictation({
    bridge: { invoke, listen },
    hosts: () => hosts,
    show: (panel, now) => shown.push({ ...panel, now }),
  })
  shell.confirmAll()
  await vi.advanceTimersByTimeAsync(0)
  return dictation
}

const count = (cmd: string) => shell.commands().filter((c) => c === cmd).length
async function fire(event: string, payload: unknown = null) {
  shell.fire(event, payload)
  await vi.advanceTimersByTimeAsync(0)
}
// A dictation of `ms` milliseconds that reads back `text`; no frame comes, so the stop waits
// its longest for one.
async function dictate(text: string, ms: number) {
  FakeRecorder.text = text
  await fire('start-recording')
  await vi.advanceTimersByTimeAsync(ms)
  await fire('stop-recording')
  await vi.advanceTimersByTimeAsync(50)
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
  vi.stubGlobal('requestAnimationFrame', () => 0)
  shell = installFakeShell()
  FakeRecorder.instances = []
  shown = []
  hosts = { left: document.createElement('div'), right: document.createElement('div') }
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('runDictation', () => {
  it('subscribes to the five events and says the page is ready once they are confirmed', async () => {
    await run()
    expect(shell.log.filter((l) => l.startsWith('listen '))).toEqual([
      'listen start-recording',
      'listen stop-recording',
      'listen cancel-recording',
      'listen transcription-done',
      'listen transcription-error',
    ])
    expect(count('overlay_ready')).toBe(1)
  })

  it('records on the start with the chosen microphone and draws both waveforms in the hosts', async () => {
    shell.answers.get_settings = { mic_device_id: 'usb-mic' }
    await run()
    await fire('start-recording')
    expect(shown).toEqual([{ phase: 'recording', message: '', now: false }])
    expect(FakeRecorder.instances[0].started).toEqual(['usb-mic'])
    const RecordPlugin = (await import('wavesurfer.js/dist/plugins/record.esm.js')).default
    expect(RecordPlugin.create).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['a recording long enough', 'A'.repeat(8000), [], 1, 0],
    ['a recording too short', '', [{ phase: 'error', message: TOO_SHORT, now: false }], 0, 1],
  ])('%s: the panels, then the submission or the cancel', async (_case, text, after, submits, cancels) => {
    await run()
    await dictate(text, 1000)
    // "Transcription…" is drawn before the recorder stops.
    expect(shown.slice(1)).toEqual([{ phase: 'transcribing', message: '', now: true }, ...after])
    expect(FakeRecorder.instances[0].stopped).toBe(1)
    expect(count('submit_audio')).toBe(submits)
    await vi.advanceTimersByTimeAsync(1800)
    expect(count('cancel_dictation')).toBe(cancels)
  })

  it('shows an error told by the backend, then cancels after 2500 ms', async () => {
    await run()
    await fire('transcription-error', 'Refusé')
    expect(shown).toEqual([{ phase: 'error', message: 'Refusé', now: false }])
    await vi.advanceTimersByTimeAsync(2499)
    expect(count('cancel_dictation')).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(count('cancel_dictation')).toBe(1)
  })

  it('cancels when asked, and gives up its subscriptions when disposed', async () => {
    const dictation = await run()
    dictation.cancel()
    expect(count('cancel_dictation')).toBe(1)
    dictation.dispose()
    expect(shell.log.filter((l) => l.startsWith('unlisten '))).toHaveLength(5)
    await fire('start-recording')
    expect(FakeRecorder.instances).toHaveLength(0)
  })
})
