import { describe, expect, it } from 'vitest'
import { eventToShortcut, keyCodeToName, MODIFIER_CODES, type KeyPress } from '../accelerator'

describe('keyCodeToName', () => {
  it.each([
    ['KeyA', 'A'],
    ['KeyQ', 'Q'],
    ['KeyZ', 'Z'],
    ['Digit0', '0'],
    ['Digit9', '9'],
    ['Numpad0', 'Numpad0'],
    ['Numpad7', 'Numpad7'],
    ['NumpadAdd', 'NumpadAdd'],
    ['NumpadSubtract', 'NumpadSubtract'],
    ['NumpadMultiply', 'NumpadMultiply'],
    ['NumpadDivide', 'NumpadDivide'],
    ['NumpadDecimal', 'NumpadDecimal'],
    ['NumpadEnter', 'NumpadEnter'],
    ['NumpadEqual', null],
    ['NumpadComma', null],
    ['NumpadParenLeft', null],
    ['F1', 'F1'],
    ['F13', 'F13'],
    ['F24', 'F24'],
    ['Fn', null],
    ['FnLock', null],
    ['Space', 'Space'],
    ['Enter', 'Enter'],
    ['Tab', 'Tab'],
    ['Backspace', 'Backspace'],
    ['Minus', 'Minus'],
    ['Equal', 'Equal'],
    ['BracketLeft', 'BracketLeft'],
    ['BracketRight', 'BracketRight'],
    ['Backslash', 'Backslash'],
    ['Semicolon', 'Semicolon'],
    ['Quote', 'Quote'],
    ['Backquote', 'Backquote'],
    ['Comma', 'Comma'],
    ['Period', 'Period'],
    ['Slash', 'Slash'],
    ['Home', 'Home'],
    ['End', 'End'],
    ['PageUp', 'PageUp'],
    ['PageDown', 'PageDown'],
    ['Insert', 'Insert'],
    ['Delete', 'Delete'],
    ['ArrowUp', 'Up'],
    ['ArrowDown', 'Down'],
    ['ArrowLeft', 'Left'],
    ['ArrowRight', 'Right'],
    ['Escape', null],
    ['CapsLock', null],
    ['NumLock', null],
    ['ScrollLock', null],
    ['PrintScreen', null],
    ['Pause', null],
    ['ContextMenu', null],
    ['IntlBackslash', null],
    ['MediaPlayPause', null],
    ['AudioVolumeUp', null],
    ['ControlLeft', null],
    ['ShiftRight', null],
    ['MetaLeft', null],
    ['OSLeft', null],
    ['AltRight', null],
    ['', null],
  ])('%s gives %s', (code, name) => {
    expect(keyCodeToName(code)).toBe(name)
  })

  it('knows the modifier keys, the logo keys under both of their names, and no other', () => {
    expect([...MODIFIER_CODES].sort()).toEqual([
      'AltLeft', 'AltRight', 'ControlLeft', 'ControlRight', 'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight',
      'ShiftLeft', 'ShiftRight',
    ])
  })
})

const press = (code: string, held = ''): KeyPress => ({
  code,
  ctrlKey: held.includes('c'),
  altKey: held.includes('a'),
  shiftKey: held.includes('s'),
  metaKey: held.includes('m'),
})

describe('eventToShortcut', () => {
  // held: c = Control, a = Alt, s = Shift, m = Meta (the logo key)
  it.each([
    ['Space', 'ca', 'Ctrl+Alt+Space'],
    ['Space', 'ac', 'Ctrl+Alt+Space'],
    ['KeyA', 'sc', 'Ctrl+Shift+A'],
    ['KeyA', 'msac', 'Ctrl+Alt+Shift+Super+A'],
    ['Digit1', 's', 'Shift+1'],
    ['F5', 's', 'Shift+F5'],
    ['ArrowUp', 'm', 'Super+Up'],
    ['NumpadAdd', 'ca', 'Ctrl+Alt+NumpadAdd'],
    ['F9', '', 'F9'],
    ['KeyK', 'c', 'Ctrl+K'],
    ['NumpadEnter', '', 'NumpadEnter'],
    ['CapsLock', 'c', null],
    ['ControlLeft', 'c', null],
    ['Escape', '', null],
    ['NumpadEqual', 's', null],
  ])('%s with %s held gives %s', (code, held, expected) => {
    expect(eventToShortcut(press(code, held))).toBe(expected)
  })

  it.each([
    ['ArrowUp', '', 'Super+Up'],
    ['KeyA', 'sac', 'Ctrl+Alt+Shift+Super+A'],
    ['KeyA', 'm', 'Super+A'],
  ])('%s with %s held and a logo key down gives %s', (code, held, expected) => {
    expect(eventToShortcut(press(code, held), true)).toBe(expected)
  })
})
