// The overlay window's screen: draws the status panel of its dictations (./dictation) and
// hosts their waveforms. It never shows or hides its window; the backend does.
import { useEffect, useRef, useState } from 'react'
import { flushSync } from 'react-dom'
import { invoke, listen } from '../bridge'
import { runDictation, type Panel } from './dictation'
import { MicrophoneIcon, MicrophoneSlashIcon, SpinnerIcon } from './pictograms'

export function OverlayScreen() {
  const [{ phase, message }, setPanel] = useState<Panel>({ phase: 'recording', message: '' })
  const leftHost = useRef<HTMLDivElement>(null)
  const rightHost = useRef<HTMLDivElement>(null)

  useEffect(() => {
    if (navigator.userAgent.toLowerCase().includes('linux')) {
      document.documentElement.classList.add('overlay-linux')
      document.body.classList.add('overlay-linux')
    }

    const dictation = runDictation({
      bridge: { invoke, listen },
      hosts: () => ({ left: leftHost.current, right: rightHost.current }),
      show: (panel, now) => (now ? flushSync(() => setPanel(panel)) : setPanel(panel)),
    })

    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') dictation.cancel()
    }
    window.addEventListener('keydown', onKey)

    return () => {
      window.removeEventListener('keydown', onKey)
      dictation.dispose()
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
