// One overlay's dictations, without the screen: the backend's events in; the recorder, the
// waveforms, the calls to the backend and the panel's state out. The screen draws the panel
// and owns the waveforms' hosts.
import type { ShellEvent, Unlisten } from '../bridge'
import { Recorder, warmUpRecorder } from './recorder'
import { createWaveform, type KeptWaveform } from './waveforms'

export type OverlayPhase = 'recording' | 'transcribing' | 'error'

export interface Panel {
  phase: OverlayPhase
  message: string
}

export const MIN_AUDIO_BYTES = 4000
export const MIN_RECORDING_MS = 600
export const TOO_SHORT_CANCEL_DELAY_MS = 1800
export const ERROR_CANCEL_DELAY_MS = 2500

const MIC_UNAVAILABLE = 'Micro inaccessible.'
const TOO_SHORT = 'Trop court — maintiens le raccourci plus longtemps.'
const TRANSCRIPTION_FAILED = 'Erreur de transcription.'

// The longest wait for a frame before the recorder is stopped: a window that is not drawn
// gives none.
const PAINT_WAIT_MS = 50

// Resolves once the page has drawn its current state, or after PAINT_WAIT_MS. The media
// recorder's stop holds the page's thread while the recording pipeline drains; the panel
// must show the new phase before that.
function afterNextPaint(): Promise<void> {
  return new Promise((resolve) => {
    const fallback = setTimeout(resolve, PAINT_WAIT_MS)
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(fallback)
        resolve()
      }, 0),
    )
  })
}

// The backend waits for overlay_ready before each start signal, and it must come once per
// page load, even when the overlay runs twice (strict mode mounts, unmounts, remounts).
let readySent = false

interface MicSettings {
  mic_device_id?: string | null
}

// Whether the page still sees that microphone; when it cannot tell, it takes it as there.
async function stillPlugged(deviceId: string): Promise<boolean> {
  try {
    const devices = await navigator.mediaDevices.enumerateDevices()
    return devices.some((d) => d.kind === 'audioinput' && d.deviceId === deviceId)
  } catch {
    return true
  }
}

export interface DictationBridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>
  listen(event: string, handler: (e: ShellEvent) => void): Promise<Unlisten>
}

export interface DictationHost {
  bridge: DictationBridge
  // Where the two waveforms draw; they exist while the panel shows the recording phase.
  hosts: () => { left: HTMLElement | null; right: HTMLElement | null }
  // The panel's new state; with `now`, drawn before this returns.
  show: (panel: Panel, now: boolean) => void
}

export interface Dictation {
  // As Escape does: the backend answers with "cancel-recording" and hides the window.
  cancel: () => void
  // Gives up the subscriptions and the waveforms.
  dispose: () => void
}

// Subscribes to the backend's dictation events at once, and tells it the page is ready once
// they are all confirmed.
export function runDictation({ bridge, hosts, show: showPanel }: DictationHost): Dictation {
  let panel: Panel = { phase: 'recording', message: '' }
  const show = (change: Partial<Panel>, now = false) => {
    panel = { ...panel, ...change }
    showPanel(panel, now)
  }
  const overlayLog = (msg: string) => {
    bridge.invoke('overlay_log', { msg }).catch(() => {})
  }
  // Fire and forget: the backend answers with "cancel-recording" and hides the window.
  const cancelDictation = () => {
    bridge.invoke('cancel_dictation').catch(() => {})
  }

  let disposed = false
  const unlistens: Unlisten[] = []
  let recorder: Recorder | null = null
  let startTime = 0
  // The microphone the current recording was opened on, when one was chosen.
  let device: string | undefined
  let waves: KeptWaveform[] = []
  // Counts the dictations this overlay has started. A handler or timer of an older
  // dictation (still waiting on the microphone, the read-back or its cancel delay)
  // must not act on a newer one: the backend is idle again as soon as an error is
  // reported, so the user may already have started the next dictation.
  let generation = 0
  // An error event names no dictation. While submissions of this overlay wait for their
  // answer, an error is kept until one of them fails with its text (the backend tells the
  // page before it answers the call): it then belongs to that submission's dictation. So
  // the late paste failure of an older dictation neither shows on the current one nor
  // cancels it.
  let submitting = 0
  const unclaimed: { text: string; message: string }[] = []

  const endWaveforms = (ending: KeptWaveform[]) => {
    for (const wave of ending) {
      try {
        wave.endRendering()
      } catch {
        // already ended
      }
      try {
        wave.wavesurfer.destroy()
      } catch {
        // already destroyed
      }
    }
  }
  const clearWaveforms = () => {
    const ending = waves
    waves = []
    endWaveforms(ending)
  }

  const showWaveforms = (stream: MediaStream) => {
    clearWaveforms()
    try {
      // The hosts exist only while the panel shows the recording phase.
      const { left, right } = hosts()
      if (!left || !right) throw new Error('no wave hosts')
      for (const [host, mirrored] of [
        [left, false],
        [right, true],
      ] as const) {
        const wave: KeptWaveform = { ...createWaveform(host, mirrored), endRendering: () => {} }
        waves.push(wave)
        wave.endRendering = wave.record.renderMicStream(stream).onDestroy
      }
    } catch {
      clearWaveforms()
    }
  }

  const cancelLater = (gen: number, delay: number) => {
    setTimeout(() => {
      if (gen === generation) cancelDictation()
    }, delay)
  }

  const onStart = async () => {
    const gen = ++generation
    show({ phase: 'recording', message: '' })
    const rec = new Recorder()
    recorder = rec
    device = undefined
    try {
      const settings = await bridge.invoke<MicSettings | null>('get_settings')
      const asked = settings?.mic_device_id || undefined
      await rec.start(asked)
      if (gen === generation) device = asked
      const opened = asked && rec.getStream()?.getAudioTracks()[0]?.getSettings().deviceId
      if (opened && opened !== asked) {
        rec.cancel()
        throw new Error(`another microphone than the chosen one was opened (${opened})`)
      }
    } catch (e) {
      overlayLog(`recorder failed: ${String(e)}`)
      if (gen !== generation) return
      show({ phase: 'error', message: MIC_UNAVAILABLE })
      cancelDictation()
      return
    }
    if (gen !== generation) return
    startTime = performance.now()
    const stream = rec.getStream()
    if (stream) showWaveforms(stream)
  }

  const onStop = async () => {
    const rec = recorder
    if (!rec) {
      clearWaveforms()
      cancelDictation()
      return
    }
    const gen = generation
    const asked = device
    // The panel first, as stopping the recorder holds the page for a moment; the
    // waveforms' audio analysis, whose end holds it too, ends once the text is on its way.
    show({ phase: 'transcribing' }, true)
    const ending = waves
    waves = []
    let text: string
    try {
      await afterNextPaint()
      text = await rec.stopAndGetBase64()
    } catch (e) {
      endWaveforms(ending)
      overlayLog(`stopAndGetBase64 threw: ${String(e)}`)
      if (gen === generation) cancelDictation()
      return
    }
    if (recorder === rec) recorder = null
    if (gen !== generation) {
      endWaveforms(ending)
      return
    }

    // The sound server moves a recording whose microphone went away onto the default one,
    // and the page's track goes on as if nothing happened.
    if (asked && !(await stillPlugged(asked))) {
      endWaveforms(ending)
      overlayLog('the chosen microphone went away during the recording')
      if (gen !== generation) return
      show({ phase: 'error', message: MIC_UNAVAILABLE })
      cancelDictation()
      return
    }

    const size = Math.floor((text.length * 3) / 4)
    const duration = performance.now() - startTime
    if (size < MIN_AUDIO_BYTES || duration < MIN_RECORDING_MS) {
      endWaveforms(ending)
      overlayLog(`recording too short (${Math.round(duration)}ms, ${size}B), ignoring`)
      show({ phase: 'error', message: TOO_SHORT })
      cancelLater(gen, TOO_SHORT_CANCEL_DELAY_MS)
      return
    }
    submitting++
    const submitted = bridge.invoke('submit_audio', { audioBase64: text })
    endWaveforms(ending)
    try {
      await submitted
    } catch (e) {
      // The backend has already reported the failure with "transcription-error".
      overlayLog(`submit_audio threw: ${String(e)}`)
      claimError(gen, String(e))
    } finally {
      // An error no submission claimed came from none of them.
      if (--submitting === 0) unclaimed.length = 0
    }
  }

  const onCancel = () => {
    clearWaveforms()
    recorder?.cancel()
    recorder = null
  }

  const onDone = () => show({ phase: 'recording' })

  const showError = (gen: number, message: string) => {
    clearWaveforms()
    show({ phase: 'error', message })
    cancelLater(gen, ERROR_CANCEL_DELAY_MS)
  }

  // Only the error of the same text: another one is some other submission's.
  const claimError = (gen: number, text: string) => {
    const exact = unclaimed.findIndex((u) => u.text === text)
    if (exact < 0) return
    const [error] = unclaimed.splice(exact, 1)
    if (gen === generation) showError(gen, error.message)
    else overlayLog(`error of an earlier dictation, not shown: ${error.message}`)
  }

  const onError = (e: ShellEvent) => {
    const text = typeof e.payload === 'string' ? e.payload : ''
    const message = text !== '' ? text : TRANSCRIPTION_FAILED
    if (submitting === 0) showError(generation, message)
    else unclaimed.push({ text, message })
  }

  const subscribe = (event: string, handler: (e: ShellEvent) => void) =>
    bridge.listen(event, handler).then((unlisten) => {
      if (disposed) unlisten()
      else unlistens.push(unlisten)
    })

  // Issued together; the backend confirms them in order, the last one last.
  const ignore = () => {}
  subscribe('start-recording', onStart).catch(ignore)
  subscribe('stop-recording', onStop).catch(ignore)
  subscribe('cancel-recording', onCancel).catch(ignore)
  subscribe('transcription-done', onDone).catch(ignore)
  subscribe('transcription-error', onError).then(() => {
    if (disposed || readySent) return
    readySent = true
    bridge.invoke('overlay_ready').catch(ignore)
    warmUpRecorder().catch(ignore)
  }, ignore)

  return {
    cancel: cancelDictation,
    dispose: () => {
      disposed = true
      for (const unlisten of unlistens.splice(0)) unlisten()
      clearWaveforms()
    },
  }
}
