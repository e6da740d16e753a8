// Accelerator text, the shortcut format of the whole program: zero to four modifiers in
// the fixed order Ctrl, Alt, Shift, Super, then one key name, joined by "+". The key name
// comes from the physical key (KeyboardEvent.code), never from the character the layout
// produces, so a shortcut means the same keys on every layout.

const NAMED_KEYS = new Set([
  'Space', 'Enter', 'Tab', 'Backspace', 'Minus', 'Equal', 'BracketLeft', 'BracketRight',
  'Backslash', 'Semicolon', 'Quote', 'Backquote', 'Comma', 'Period', 'Slash',
  'Home', 'End', 'PageUp', 'PageDown', 'Insert', 'Delete',
])

const NUMPAD_KEYS = new Set([
  'NumpadAdd', 'NumpadSubtract', 'NumpadMultiply', 'NumpadDivide', 'NumpadDecimal', 'NumpadEnter',
])

const ARROWS: Record<string, string> = {
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
}

/** The logo keys. WebKitGTK names them "OSLeft" and "OSRight" and leaves metaKey false
 *  while they are held, so whoever reads key presses tracks them by their own codes. */
export const LOGO_CODES: ReadonlySet<string> = new Set(['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight'])

/** Key codes that on their own only prompt for a further key. */
export const MODIFIER_CODES: ReadonlySet<string> = new Set([
  'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'ShiftLeft', 'ShiftRight', ...LOGO_CODES,
])

/** The key name of a physical key code, or null when the key cannot be part of a shortcut. */
export function keyCodeToName(code: string): string | null {
  const letter = /^Key([A-Z])$/.exec(code)
  if (letter) return letter[1]
  const digit = /^Digit([0-9])$/.exec(code)
  if (digit) return digit[1]
  if (/^Numpad[0-9]$/.test(code) || NUMPAD_KEYS.has(code)) return code
  if (code.startsWith('Numpad')) return null
  if (/^F[0-9]{1,2}$/.test(code)) return code
  if (NAMED_KEYS.has(code)) return code
  return ARROWS[code] ?? null
}

export type KeyPress = Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>

/** The accelerator text of one key press with the modifiers it reports, or null.
 *  `logoHeld`: a logo key is down, whatever metaKey says (see LOGO_CODES). */
export function eventToShortcut(e: KeyPress, logoHeld = false): string | null {
  const key = keyCodeToName(e.code)
  if (key === null) return null
  const parts: string[] = []
  if (e.ctrlKey) parts.push('Ctrl')
  if (e.altKey) parts.push('Alt')
  if (e.shiftKey) parts.push('Shift')
  if (e.metaKey || logoHeld) parts.push('Super')
  parts.push(key)
  return parts.join('+')
}
