// A button that records the next key combination pressed and hands it over as accelerator
// text. While it listens, it swallows every key press of the page.
import { useEffect, useRef, useState } from 'react'
import { eventToShortcut, keyCodeToName, LOGO_CODES, MODIFIER_CODES } from './accelerator'

const PRESS_PROMPT = 'Appuyez sur la combinaison…'
const ADD_KEY_PROMPT = 'Ajoutez une touche…'
const UNSUPPORTED_PROMPT = 'Touche non prise en charge.'
const KEPT_BY_DISPLAY_PROMPT = 'Combinaison réservée par le serveur d’affichage.'
// The key value of the AltGr key on layouts that have one (French, German…).
const ALT_GRAPH = 'AltGraph'

export interface ShortcutCaptureProps {
  value: string
  onChange: (shortcut: string) => void
}

export function ShortcutCapture({ value, onChange }: ShortcutCaptureProps) {
  const [capturing, setCapturing] = useState(false)
  const [prompt, setPrompt] = useState('')
  const button = useRef<HTMLButtonElement>(null)
  // The window listener lives as long as the capture; it must call the latest onChange.
  const onChangeRef = useRef(onChange)
  useEffect(() => {
    onChangeRef.current = onChange
  })

  useEffect(() => {
    if (!capturing) return
    const stop = () => {
      setCapturing(false)
      setPrompt('')
    }
    // The logo keys and AltGr keys held since the capture began, by their codes.
    const logos = new Set<string>()
    const altGraphs = new Set<string>()
    // The keys whose press reached the page since the capture began, and whether a modifier's
    // did. The display server keeps some combinations for itself (X binds Ctrl+Alt+NumpadAdd
    // to a video mode switch): the page sees only the key's release. A key already down when
    // the capture began (the Enter that started it) is released unseen too, before any modifier.
    const pressed = new Set<string>()
    let modifierPressed = false
    // Window, capture phase: the first listener of every key press, ahead of the page's own.
    const onKeyDown = (e: KeyboardEvent) => {
      e.preventDefault()
      e.stopImmediatePropagation()
      if (e.code === 'Escape') return stop()
      pressed.add(e.code)
      if (LOGO_CODES.has(e.code)) logos.add(e.code)
      if (e.key === ALT_GRAPH) altGraphs.add(e.code)
      if (MODIFIER_CODES.has(e.code) || e.key === ALT_GRAPH) {
        modifierPressed = true
        return setPrompt(ADD_KEY_PROMPT)
      }
      // AltGr reports no modifier flag; taken as a plain key, the combination would grab the
      // bare key for the whole desktop. Accelerator text has no name for it.
      const shortcut = altGraphs.size > 0 ? null : eventToShortcut(e, logos.size > 0)
      if (shortcut === null) return setPrompt(UNSUPPORTED_PROMPT)
      onChangeRef.current(shortcut)
      stop()
      button.current?.blur()
    }
    const onKeyUp = (e: KeyboardEvent) => {
      logos.delete(e.code)
      altGraphs.delete(e.code)
      if (!pressed.delete(e.code) && modifierPressed && keyCodeToName(e.code) !== null)
        setPrompt(KEPT_BY_DISPLAY_PROMPT)
    }
    window.addEventListener('keydown', onKeyDown, true)
    window.addEventListener('keyup', onKeyUp, true)
    return () => {
      window.removeEventListener('keydown', onKeyDown, true)
      window.removeEventListener('keyup', onKeyUp, true)
    }
  }, [capturing])

  const start = () => {
    setCapturing(true)
    setPrompt(PRESS_PROMPT)
  }
  const cancel = () => {
    setCapturing(false)
    setPrompt('')
  }

  return (
    <button
      ref={button}
      type="button"
      className={capturing ? 'shortcut-capture is-capturing' : 'shortcut-capture'}
      onClick={start}
      onBlur={cancel}
    >
      {capturing ? (
        <span className="shortcut-capture__prompt">{prompt || PRESS_PROMPT}</span>
      ) : (
        <span className="shortcut-capture__keys">
          {value
            .split('+')
            .filter((part) => part !== '')
            .map((part, i) => (
              <kbd key={i} className="shortcut-capture__key">
                {part}
              </kbd>
            ))}
        </span>
      )}
    </button>
  )
}
