// The settings window has no frame: this bar carries the logo, moves the window and holds
// the minimise and close buttons. Close only hides the window (the backend keeps it).
import type { MouseEvent } from 'react'
import { invoke } from '../bridge'

function fireAndForget(cmd: string): void {
  invoke(cmd).catch(() => {})
}

// Only a press directly on a marked element moves the window; the buttons inside the bar
// carry no mark, so pressing them never starts a move.
function isOwnPress(e: MouseEvent<HTMLElement>): boolean {
  return e.target === e.currentTarget && e.currentTarget.dataset.dragRegion === 'self'
}

function onDragMouseDown(e: MouseEvent<HTMLElement>): void {
  if (e.button === 0 && isOwnPress(e)) fireAndForget('window.start_dragging')
}

function onDragDoubleClick(e: MouseEvent<HTMLElement>): void {
  if (isOwnPress(e)) fireAndForget('window.toggle_maximize')
}

const GLYPH = { width: 10, height: 10, viewBox: '0 0 10 10', 'aria-hidden': true } as const
const STROKE = { stroke: 'currentColor', strokeWidth: 1.2, strokeLinecap: 'round' } as const

export function Titlebar() {
  const drag = { 'data-drag-region': 'self', onMouseDown: onDragMouseDown, onDoubleClick: onDragDoubleClick }
  return (
    <header className="titlebar" {...drag}>
      <img className="titlebar__logo" src="/murmora-logo-horizontal.png" alt="Murmora" {...drag} />
      <div className="titlebar__controls">
        <button type="button" className="titlebar__btn" aria-label="Réduire" onClick={() => fireAndForget('window.minimize')}>
          <svg {...GLYPH}>
            <line x1="1" y1="5" x2="9" y2="5" {...STROKE} />
          </svg>
        </button>
        <button
          type="button"
          className="titlebar__btn titlebar__btn--close"
          aria-label="Fermer"
          onClick={() => fireAndForget('window.close')}
        >
          <svg {...GLYPH}>
            <line x1="1.5" y1="1.5" x2="8.5" y2="8.5" {...STROKE} />
            <line x1="8.5" y1="1.5" x2="1.5" y2="8.5" {...STROKE} />
          </svg>
        </button>
      </div>
    </header>
  )
}
