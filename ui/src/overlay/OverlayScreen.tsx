// The overlay window's screen: turns the backend's dictation events into a recording, a
// small status panel and a submission. It never shows or hides its window; the backend does.
import { useEffect, useRef, useState } from 'react'
import { flushSync } from 'react-dom'
import { invoke, listen, type ShellEvent, type Unlisten } from '../bridge'
import { Recorder, warmUpRecorder } from './recorder'
import { createWaveform, type KeptWaveform } from './waveforms'
import { MicrophoneIcon, MicrophoneSlashIcon, SpinnerIcon } from './pictograms'

export type OverlayPhase = 'recording' | 'transcribing' | 'error'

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
// page load, even when the screen mounts twice (strict mode mounts, unmounts, remounts).
let readySent = false

interface MicSettings {
  mic_device_id?: string | null
}

function overlayLog(msg: string): void {
  invoke('overlay_log', { msg }).catch(() => {})
}

// Fire and forget: the backend answers with "cancel-recording" and hides the window.
function cancelDictation(): void {
  invoke('cancel_dictation').catch(() => {})
}

export function OverlayScreen() {
  const [phase, setPhase] = useState<OverlayPhase>('recording')
  const [message, setMessage] = useState('')
  const leftHost = useRef<HTMLDivElement>(null)
  const rightHost = useRef<HTMLDivElement>(null)

  useEffect(() => {
    if (navigator.userAgent.toLowerCase().includes('linux')) {
      document.documentElement.classList.add('overlay-linux')
      document.body.classList.add('overlay-linux')
    }

    let disposed = false
    const unlistens: Unlisten[] = []
    let recorder: Recorder | null = null
    let startTime = 0
    let waves: KeptWaveform[] = []
    // Counts the dictations this screen has started. A handler or timer of an older
    // dictation (still waiting on the microphone, the read-back or its cancel delay)
    // must not act on a newer one: the backend is idle again as soon as an error is
    // reported, so the user may already have started the next dictation.
    let generation = 0
    // An error event names no dictation. While submissions of this screen wait for their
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
        const left = leftHost.current
        const right = rightHost.current
        // The hosts exist only while the panel shows the recording phase.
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
      setMessage('')
      setPhase('recording')
      const rec = new Recorder()
      recorder = rec
      try {
        const settings = await invoke<MicSettings | null>('get_settings')
        await rec.start(settings?.mic_device_id ?? undefined)
      } catch (e) {
        overlayLog(`recorder failed: ${String(e)}`)
        if (gen !== generation) return
        setPhase('error')
        setMessage(MIC_UNAVAILABLE)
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
      // The panel first, as stopping the recorder holds the page for a moment; the
      // waveforms' audio analysis, whose end holds it too, ends once the text is on its way.
      flushSync(() => setPhase('transcribing'))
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

      const size = Math.floor((text.length * 3) / 4)
      const duration = performance.now() - startTime
      if (size < MIN_AUDIO_BYTES || duration < MIN_RECORDING_MS) {
        endWaveforms(ending)
        overlayLog(`recording too short (${Math.round(duration)}ms, ${size}B), ignoring`)
        setPhase('error')
        setMessage(TOO_SHORT)
        cancelLater(gen, TOO_SHORT_CANCEL_DELAY_MS)
        return
      }
      submitting++
      const submitted = invoke('submit_audio', { audioBase64: text })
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

    const onDone = () => setPhase('recording')

    const showError = (gen: number, message: string) => {
      clearWaveforms()
      setPhase('error')
      setMessage(message)
      cancelLater(gen, ERROR_CANCEL_DELAY_MS)
    }

    const claimError = (gen: number, text: string) => {
      const exact = unclaimed.findIndex((u) => u.text === text)
      const [error] = unclaimed.splice(Math.max(exact, 0), 1)
      if (!error) return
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
      listen(event, handler).then((unlisten) => {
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
      invoke('overlay_ready').catch(ignore)
      warmUpRecorder().catch(ignore)
    }, ignore)

    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') cancelDictation()
    }
    window.addEventListener('keydown', onKey)

    return () => {
      disposed = true
      for (const unlisten of unlistens.splice(0)) unlisten()
      window.removeEventListener('keydown', onKey)
      clearWaveforms()
    }
  }, [])

  return (
    <div className={`overlay overlay--${phase}`}>
      <div className="overlay__row">
        {phase === 'recording' && (
          <>
            <div ref={leftHost} className="overlay__wave overlay__wave--left" />
            <div className="overlay__mic-wrap">
              <MicrophoneIcon />
            </div>
            <div ref={rightHost} className="overlay__wave overlay__wave--right" />
          </>
        )}
        {phase === 'transcribing' && (
          <>
            <Dots side="left" />
            <div className="overlay__mic-wrap">
              <SpinnerIcon />
            </div>
            <Dots side="right" />
          </>
        )}
        {phase === 'error' && (
          <div className="overlay__mic-wrap">
            <MicrophoneSlashIcon />
          </div>
        )}
      </div>
      {phase === 'recording' && (
        <div className="overlay__status" role="status">
          <strong>Dictée…</strong>
        </div>
      )}
      {phase === 'transcribing' && (
        <div className="overlay__status" role="status">
          Transcription…
        </div>
      )}
      {phase === 'error' && (
        <div className="overlay__status overlay__status--err" role="status">
          {message}
        </div>
      )}
    </div>
  )
}

function Dots({ side }: { side: 'left' | 'right' }) {
  return (
    <div className={`overlay__dots overlay__dots--${side}`}>
      <span />
      <span />
      <span />
    </div>
  )
}
