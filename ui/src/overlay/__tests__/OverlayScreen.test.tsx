import { StrictMode } from 'react'
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeShell, type FakeShell } from '../../testing/fakeShell'

// The collaborators that need a real media stack are replaced: the recorder by one whose
// opening and read-back the test settles, the waveform library by spies.
const fakes = vi.hoisted(() => {
  class FakeRecorder {
    static instances: FakeRecorder[] = []
    static openAtOnce = true
    static text = ''
    // The microphone the media stack opens, when not the one asked for.
    static opens: string | null = null
    settleOpening: { resolve: () => void; reject: (e: unknown) => void } = { resolve() {}, reject() {} }
    opening: Promise<void>
    startedWith: Array<string | undefined> = []
    readBack: (() => Promise<string>) | null = null
    // What the panel's status line said when the screen stopped this recorder.
    statusAtStop: string | null = null
    stream = {
      getTracks: () => [],
      getAudioTracks: () => [{ getSettings: () => ({ deviceId: FakeRecorder.opens ?? this.startedWith[0] }) }],
    }
    cancel = vi.fn()
    constructor() {
      this.opening = new Promise((resolve, reject) => (this.settleOpening = { resolve, reject }))
      if (FakeRecorder.openAtOnce) this.settleOpening.resolve()
      FakeRecorder.instances.push(this)
    }
    start(deviceId?: string) {
      this.startedWith.push(deviceId)
      return this.opening
    }
    getStream() {
      return this.stream
    }
    stopAndGetBase64() {
      this.statusAtStop = document.querySelector('[role="status"]')?.textContent ?? null
      return this.readBack ? this.readBack() : Promise.resolve(FakeRecorder.text)
    }
  }
  const live = { onDestroy: vi.fn() }
  return { FakeRecorder, live }
})

vi.mock('../recorder', () => ({ Recorder: fakes.FakeRecorder, warmUpRecorder: () => Promise.resolve() }))
vi.mock('wavesurfer.js', () => ({ default: { create: vi.fn(() => ({ destroy: vi.fn() })) } }))
vi.mock('wavesurfer.js/dist/plugins/record.esm.js', () => ({
  default: {
    create: vi.fn(() => ({ renderMicStream: vi.fn(() => ({ onDestroy: fakes.live.onDestroy, onEnd: vi.fn() })) })),
  },
}))

const { FakeRecorder } = fakes
const PAINT_WAIT_MS = 50
const TOO_SHORT = 'Trop court — maintiens le raccourci plus longtemps.'
let shell: FakeShell
let frames: FrameRequestCallback[] = []

// Each test is a fresh page load: a fresh module, and with it the once-per-load ready flag.
async function mountOverlay({ strict = false, confirm = true } = {}) {
  vi.resetModules()
  const { OverlayScreen } = await import('../OverlayScreen')
  render(strict ? <StrictMode><OverlayScreen /></StrictMode> : <OverlayScreen />)
  if (confirm) await act(async () => shell.confirmAll())
}

async function fire(event: string, payload: unknown = null) {
  await act(async () => shell.fire(event, payload))
}

async function advance(ms: number) {
  await act(async () => vi.advanceTimersByTimeAsync(ms))
}

// The stop, and the frame the screen waits for before it stops the recorder: none comes
// here, so the screen waits its longest.
async function stop() {
  await fire('stop-recording')
  await advance(PAINT_WAIT_MS)
}

const status = () => screen.getByRole('status')
const count = (cmd: string) => shell.commands().filter((c) => c === cmd).length
const logs = () =>
  shell.invoke.mock.calls.filter((c) => c[0] === 'overlay_log').map((c) => (c[1] as { msg: string }).msg)

// A dictation that recorded `ms` milliseconds and reads back `text`.
async function dictate(text: string, ms: number) {
  FakeRecorder.text = text
  await fire('start-recording')
  await advance(ms - PAINT_WAIT_MS)
  await stop()
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
  frames = []
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback))
  shell = installFakeShell()
  FakeRecorder.instances = []
  FakeRecorder.openAtOnce = true
  FakeRecorder.text = ''
  FakeRecorder.opens = null
})

afterEach(() => {
  cleanup()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  document.documentElement.className = ''
  document.body.className = ''
})

describe('OverlayScreen readiness', () => {
  it('issues the five subscriptions at once and reports ready once, after the fifth is confirmed', async () => {
    await mountOverlay({ strict: true, confirm: false })
    const order = ['start-recording', 'stop-recording', 'cancel-recording', 'transcription-done', 'transcription-error']
    // Strict mode mounts, unmounts and mounts again: two rounds of five, none confirmed yet.
    expect(shell.subscriptions.map((s) => s.event)).toEqual([...order, ...order])

    await act(async () => shell.subscriptions.slice(0, 9).forEach((s) => s.confirm()))
    expect(count('overlay_ready')).toBe(0)
    await act(async () => shell.subscriptions[9].confirm())
    expect(count('overlay_ready')).toBe(1)

    // The first mount's subscriptions end as soon as they are confirmed: one handler per event.
    expect(shell.subscriptions.slice(0, 5).some((s) => s.active)).toBe(false)
    await fire('stop-recording')
    expect(count('cancel_dictation')).toBe(1)
    expect(count('overlay_ready')).toBe(1)
  })

  it('reports ready once per page load, even when the screen mounts again', async () => {
    await mountOverlay()
    expect(count('overlay_ready')).toBe(1)
    const { OverlayScreen } = await import('../OverlayScreen')
    cleanup()
    render(<OverlayScreen />)
    await act(async () => shell.confirmAll())
    expect(shell.subscriptions).toHaveLength(10)
    expect(count('overlay_ready')).toBe(1)
  })

  it('never reports ready when the last subscription fails', async () => {
    await mountOverlay({ confirm: false })
    await act(async () => {
      shell.subscriptions.slice(0, 4).forEach((s) => s.confirm())
      shell.subscriptions[4].refuse('refused')
    })
    expect(count('overlay_ready')).toBe(0)
  })

  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', true],
    ['Mozilla/5.0 (X11; LINUX x86_64)', true],
    ['lInUx', true],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', false],
  ])('user agent %j sets overlay-linux on html and body: %s', async (agent, linux) => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(agent)
    await mountOverlay()
    expect(document.documentElement.classList.contains('overlay-linux')).toBe(linux)
    expect(document.body.classList.contains('overlay-linux')).toBe(linux)
  })
})

describe('OverlayScreen recording', () => {
  it.each([
    [{ mic_device_id: 'usb-mic' }, 'usb-mic'],
    [{ mic_device_id: null }, undefined],
  ])('starts the recorder with the settings %j', async (settings, device) => {
    shell.answers.get_settings = settings
    await mountOverlay()
    await fire('start-recording')
    expect(FakeRecorder.instances[0].startedWith).toEqual([device])
    expect(status().innerHTML).toBe('<strong>Dictée…</strong>')
  })

  it('draws two live waveforms, the right one mirrored, and ends them at the stop', async () => {
    const WaveSurfer = (await import('wavesurfer.js')).default
    const RecordPlugin = (await import('wavesurfer.js/dist/plugins/record.esm.js')).default
    await mountOverlay()
    await fire('start-recording')

    expect(RecordPlugin.create).toHaveBeenCalledTimes(2)
    expect(RecordPlugin.create).toHaveBeenCalledWith({
      scrollingWaveform: true,
      scrollingWaveformWindow: 1.2,
      renderRecordedAudio: false,
    })
    const options = vi.mocked(WaveSurfer.create).mock.calls.map((c) => c[0])
    const { container: left, plugins: _l, ...shared } = options[0]
    expect(shared).toEqual({
      height: 30, width: 50, waveColor: '#d52050', progressColor: '#d52050', barWidth: 3, barGap: 2,
      barRadius: 3, cursorWidth: 0, interact: false, barHeight: 1.8, normalize: true,
    })
    const right = options[1].container as HTMLElement
    expect((left as HTMLElement).className).toBe('overlay__wave overlay__wave--left')
    expect((left as HTMLElement).style.transform).toBe('')
    expect(right.className).toBe('overlay__wave overlay__wave--right')
    expect(right.style.transform).toBe('scaleX(-1)')

    await stop()
    expect(fakes.live.onDestroy).toHaveBeenCalledTimes(2)
    for (const r of vi.mocked(WaveSurfer.create).mock.results) expect(r.value.destroy).toHaveBeenCalledTimes(1)
  })

  it('shows "Micro inaccessible." and cancels at once when the microphone fails', async () => {
    FakeRecorder.openAtOnce = false
    await mountOverlay()
    await fire('start-recording')
    await act(async () => FakeRecorder.instances[0].settleOpening.reject(new DOMException('denied', 'NotAllowedError')))
    expect(status().textContent).toBe('Micro inaccessible.')
    expect(status().className).toBe('overlay__status overlay__status--err')
    expect(logs()).toEqual(['recorder failed: NotAllowedError: denied'])
    expect(count('cancel_dictation')).toBe(1)
  })
})

describe('OverlayScreen chosen microphone', () => {
  // The microphones the page sees.
  const plugged = (...ids: string[]) =>
    Object.defineProperty(navigator, 'mediaDevices', {
      configurable: true,
      value: { enumerateDevices: async () => ids.map((deviceId) => ({ deviceId, kind: 'audioinput', label: deviceId })) },
    })
  beforeEach(() => {
    shell.answers.get_settings = { mic_device_id: 'usb-mic' }
  })

  it('shows "Micro inaccessible." and cancels at once when another one opens', async () => {
    FakeRecorder.opens = 'default'
    await mountOverlay()
    await fire('start-recording')
    expect(status().textContent).toBe('Micro inaccessible.')
    expect(FakeRecorder.instances[0].cancel).toHaveBeenCalledTimes(1)
    expect(logs()).toEqual(['recorder failed: Error: another microphone than the chosen one was opened (default)'])
    expect(count('cancel_dictation')).toBe(1)
  })

  it.each([
    [['usb-mic', 'default'], true],
    [['default'], false],
  ])('with %j plugged at the stop, the recording is sent: %s', async (ids, sent) => {
    plugged(...ids)
    await mountOverlay()
    await dictate('A'.repeat(8000), 1000)
    expect(count('submit_audio')).toBe(sent ? 1 : 0)
    expect(status().textContent).toBe(sent ? 'Transcription…' : 'Micro inaccessible.')
    expect(count('cancel_dictation')).toBe(sent ? 0 : 1)
    if (!sent) expect(logs()).toEqual(['the chosen microphone went away during the recording'])
  })
})

describe('OverlayScreen stop', () => {
  it.each([
    [5333, 1000, true],
    [5334, 1000, false],
    [8000, 599, true],
    [8000, 600, false],
  ])('a read-back of %i characters after %i ms is too short: %s', async (length, ms, tooShort) => {
    await mountOverlay()
    const text = 'A'.repeat(length)
    await dictate(text, ms)
    if (tooShort) {
      expect(logs()).toEqual([`recording too short (${ms}ms, ${Math.floor((length * 3) / 4)}B), ignoring`])
      expect(status().textContent).toBe(TOO_SHORT)
      expect(count('submit_audio')).toBe(0)
      await advance(1799)
      expect(count('cancel_dictation')).toBe(0)
      await advance(1)
      expect(count('cancel_dictation')).toBe(1)
    } else {
      expect(shell.invoke).toHaveBeenCalledWith('submit_audio', { audioBase64: text })
      expect(status().textContent).toBe('Transcription…')
      await advance(5000)
      expect(count('cancel_dictation')).toBe(0)
    }
  })

  it('shows "Transcription…" before it stops the recorder, whose stop holds the page', async () => {
    await mountOverlay()
    await fire('start-recording')
    await advance(1000)
    await fire('stop-recording')
    expect(status().textContent).toBe('Transcription…')
    expect(FakeRecorder.instances[0].statusAtStop).toBeNull()
    await act(async () => frames.splice(0).forEach((draw) => draw(performance.now())))
    await advance(0)
    expect(FakeRecorder.instances[0].statusAtStop).toBe('Transcription…')
  })

  it('logs a failed submission and leaves the ending to the backend', async () => {
    shell.answers.submit_audio = () => Promise.reject('Clé API invalide')
    await mountOverlay()
    await dictate('A'.repeat(8000), 1000)
    expect(logs()).toEqual(['submit_audio threw: Clé API invalide'])
    expect(count('cancel_dictation')).toBe(0)
  })

  it('cancels at once when the read-back fails, still showing "Transcription…"', async () => {
    await mountOverlay()
    await fire('start-recording')
    FakeRecorder.instances[0].readBack = () => Promise.reject(new DOMException('unreadable', 'NotReadableError'))
    await stop()
    expect(logs()).toEqual(['stopAndGetBase64 threw: NotReadableError: unreadable'])
    expect(count('cancel_dictation')).toBe(1)
    expect(status().textContent).toBe('Transcription…')
  })

  it('cancels at once when no recorder is under way, phase unchanged', async () => {
    await mountOverlay()
    await fire('start-recording')
    await fire('cancel-recording')
    expect(FakeRecorder.instances[0].cancel).toHaveBeenCalledTimes(1)
    await fire('stop-recording')
    expect(count('cancel_dictation')).toBe(1)
    expect(status().innerHTML).toBe('<strong>Dictée…</strong>')
  })
})

describe('OverlayScreen transcription outcome', () => {
  it.each([
    ['Clé API invalide', 'Clé API invalide'],
    ['', 'Erreur de transcription.'],
    [null, 'Erreur de transcription.'],
  ])('error %j shows %j, then cancels after 2500 ms', async (payload, shown) => {
    await mountOverlay()
    await dictate('A'.repeat(8000), 1000)
    await fire('transcription-error', payload)
    expect(status().textContent).toBe(shown)
    await advance(2499)
    expect(count('cancel_dictation')).toBe(0)
    await advance(1)
    expect(count('cancel_dictation')).toBe(1)
  })

  it('returns to the recording look after "transcription-done"', async () => {
    await mountOverlay()
    await dictate('A'.repeat(8000), 1000)
    await fire('transcription-done', 'bonjour')
    expect(status().innerHTML).toBe('<strong>Dictée…</strong>')
  })
})

describe('OverlayScreen dictation generations', () => {
  it.each([
    ['too short', () => dictate('', 100), 1800],
    ['transcription error', () => fire('transcription-error', 'Délai dépassé'), 2500],
  ])('a delayed cancel after a %s does not end the next dictation', async (_case, fail, delay) => {
    await mountOverlay()
    await fail()
    await advance(delay - 500)
    await fire('start-recording')
    await advance(5000)
    expect(count('cancel_dictation')).toBe(0)
    expect(status().innerHTML).toBe('<strong>Dictée…</strong>')
  })

  it('a late microphone failure of an ended dictation does not end the next one', async () => {
    FakeRecorder.openAtOnce = false
    await mountOverlay()
    await fire('start-recording')
    await fire('cancel-recording')
    await fire('start-recording')
    await act(async () => FakeRecorder.instances[0].settleOpening.reject(new DOMException('gone', 'NotFoundError')))
    expect(logs()).toEqual(['recorder failed: NotFoundError: gone'])
    expect(count('cancel_dictation')).toBe(0)
    expect(status().innerHTML).toBe('<strong>Dictée…</strong>')
  })
})

describe('OverlayScreen outcome owners', () => {
  const TIMED_OUT = "délai d'injection dépassé (collez avec Ctrl+V)"
  // Each submit_audio waits until the test fails it, as the backend does: the error event first.
  let submissions: Array<(text: string) => Promise<void>> = []
  // The same calls, rejected with no error event before.
  let refusals: Array<(text: string) => void> = []
  beforeEach(() => {
    submissions = []
    refusals = []
    shell.answers.submit_audio = () =>
      new Promise((_, reject) => {
        submissions.push(async (text) => {
          shell.fire('transcription-error', text)
          reject(text)
        })
        refusals.push(reject)
      })
  })
  const fail = (n: number, text: string) => act(() => submissions[n](text))

  it('a late paste failure of the previous dictation is logged, neither shown nor cancelling', async () => {
    await mountOverlay()
    await dictate('A'.repeat(8000), 1000)
    await fire('transcription-done', 'bonjour')
    await fire('start-recording')
    await fail(0, TIMED_OUT)
    expect(status().innerHTML).toBe('<strong>Dictée…</strong>')
    expect(logs()).toEqual([`submit_audio threw: ${TIMED_OUT}`, `error of an earlier dictation, not shown: ${TIMED_OUT}`])
    await advance(5000)
    expect(count('cancel_dictation')).toBe(0)
  })

  it('each error goes to its own dictation while an older one is still pasting', async () => {
    await mountOverlay()
    await dictate('A'.repeat(8000), 1000)
    await fire('transcription-done', 'bonjour')
    await dictate('B'.repeat(8000), 1000)
    await fail(1, 'Groq 401 Unauthorized')
    expect(status().textContent).toBe('Groq 401 Unauthorized')
    await fail(0, TIMED_OUT)
    expect(status().textContent).toBe('Groq 401 Unauthorized')
    await advance(2500)
    expect(count('cancel_dictation')).toBe(1)
    await advance(5000)
    expect(count('cancel_dictation')).toBe(1)
  })

  it('a failure whose text matches no kept error takes none of them', async () => {
    await mountOverlay()
    await dictate('A'.repeat(8000), 1000)
    await fire('transcription-done', 'bonjour')
    await dictate('B'.repeat(8000), 1000)
    await fire('transcription-error', TIMED_OUT)
    await act(async () => refusals[1]('refusé'))
    expect(status().textContent).toBe('Transcription…')
    expect(logs()).toEqual(['submit_audio threw: refusé'])
    await act(async () => refusals[0](TIMED_OUT))
    expect(logs()).toEqual([
      'submit_audio threw: refusé',
      `submit_audio threw: ${TIMED_OUT}`,
      `error of an earlier dictation, not shown: ${TIMED_OUT}`,
    ])
    expect(status().textContent).toBe('Transcription…')
  })
})

describe('OverlayScreen Escape', () => {
  it.each([
    ['recording', async () => fire('start-recording'), /Dictée…/],
    ['transcribing', async () => dictate('A'.repeat(8000), 1000), /Transcription…/],
    ['error', async () => fire('transcription-error', 'Refusé'), /Refusé/],
  ])('cancels the dictation in the %s phase', async (_phase, reach, shown) => {
    await mountOverlay()
    await reach()
    expect(status().textContent).toMatch(shown)
    fireEvent.keyDown(window, { key: 'Enter' })
    expect(count('cancel_dictation')).toBe(0)
    fireEvent.keyDown(window, { key: 'Escape' })
    expect(count('cancel_dictation')).toBe(1)
  })
})
