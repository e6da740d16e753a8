import { cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { ShortcutCapture } from '../ShortcutCapture'

afterEach(cleanup)

const keyCaps = () => screen.queryAllByText((_, el) => el?.tagName === 'KBD').map((k) => k.textContent)

function setup(value = 'Ctrl+Alt+Space') {
  const onChange = vi.fn()
  const view = render(<ShortcutCapture value={value} onChange={onChange} />)
  const button = screen.getByRole('button')
  return { onChange, button, view }
}

// A key press as the web view sends it: to the focused element, bubbling up to the window.
function press(code: string, init: KeyboardEventInit = {}) {
  const target = document.activeElement ?? document.body
  return fireEvent.keyDown(target, { code, key: code, ...init })
}

function startCapture(button: HTMLElement) {
  button.focus()
  fireEvent.click(button)
}

describe('ShortcutCapture', () => {
  it.each([
    ['Ctrl+Alt+Space', ['Ctrl', 'Alt', 'Space']],
    ['F9', ['F9']],
    ['Ctrl++K', ['Ctrl', 'K']],
    ['', []],
  ])('shows %j as key caps %j', (value, caps) => {
    const { button } = setup(value)
    expect(button).toHaveProperty('type', 'button')
    expect(button.className).toBe('shortcut-capture')
    expect(keyCaps()).toEqual(caps)
  })

  it('prompts while capturing and takes the combination at the press of its key', () => {
    const { button, onChange } = setup()
    startCapture(button)
    expect(button.className).toBe('shortcut-capture is-capturing')
    expect(button.textContent).toBe('Appuyez sur la combinaison…')
    expect(keyCaps()).toEqual([])

    press('ControlLeft', { ctrlKey: true })
    expect(button.textContent).toBe('Ajoutez une touche…')
    press('CapsLock', { ctrlKey: true })
    expect(button.textContent).toBe('Touche non prise en charge.')
    fireEvent.keyUp(button, { code: 'ControlLeft' })
    expect(button.textContent).toBe('Touche non prise en charge.')
    expect(onChange).not.toHaveBeenCalled()

    press('KeyK', { ctrlKey: true, key: 'k' })
    expect(onChange).toHaveBeenCalledExactlyOnceWith('Ctrl+K')
    expect(button.className).toBe('shortcut-capture')
    expect(document.activeElement).not.toBe(button)
    // The capture is over: a later press changes nothing.
    press('KeyJ', { ctrlKey: true })
    expect(onChange).toHaveBeenCalledTimes(1)
  })

  it('takes the physical key, not the character the layout produces', () => {
    const { button, onChange } = setup()
    startCapture(button)
    press('KeyQ', { key: 'a' })
    startCapture(button)
    press('Digit1', { key: '!', shiftKey: true })
    expect(onChange.mock.calls).toEqual([['Q'], ['Shift+1']])
  })

  // The logo key as this web engine reports it: its own code, and metaKey false.
  it('adds Super while a logo key is held, and only then', () => {
    const { button, onChange } = setup()
    startCapture(button)
    press('OSLeft')
    expect(button.textContent).toBe('Ajoutez une touche…')
    press('ArrowUp')
    startCapture(button)
    for (const code of ['ControlLeft', 'AltLeft', 'ShiftLeft', 'OSRight']) press(code)
    press('KeyA', { ctrlKey: true, altKey: true, shiftKey: true })
    fireEvent.keyUp(window, { code: 'OSLeft' })
    fireEvent.keyUp(window, { code: 'OSRight' })
    startCapture(button)
    press('ArrowUp')
    expect(onChange.mock.calls).toEqual([['Super+Up'], ['Ctrl+Alt+Shift+Super+A'], ['Up']])
  })

  // AltGr as this web engine reports it on a French layout: no modifier flag at all.
  it('refuses a key pressed with AltGr, and takes keys again once it is let go', () => {
    const { button, onChange } = setup()
    startCapture(button)
    press('AltRight', { key: 'AltGraph' })
    expect(button.textContent).toBe('Ajoutez une touche…')
    press('KeyE', { key: '€' })
    expect(button.textContent).toBe('Touche non prise en charge.')
    fireEvent.keyUp(window, { code: 'AltRight', key: 'AltGraph' })
    press('KeyE', { key: 'e', altKey: true })
    expect(onChange.mock.calls).toEqual([['Alt+E']])
  })

  // X keeps the press of Ctrl+Alt+NumpadAdd for a video mode switch: only its release comes.
  it('says so when only the release of a key comes after a modifier', () => {
    const { button, onChange } = setup()
    button.focus()
    press('Enter', { key: 'Enter' })
    fireEvent.click(button)
    fireEvent.keyUp(button, { code: 'Enter', key: 'Enter' })
    expect(button.textContent).toBe('Appuyez sur la combinaison…')
    press('ControlLeft', { ctrlKey: true })
    press('AltLeft', { ctrlKey: true, altKey: true })
    fireEvent.keyUp(button, { code: 'NumpadAdd', key: '+', ctrlKey: true, altKey: true })
    expect(button.textContent).toBe('Combinaison réservée par le serveur d’affichage.')
    expect(button.className).toBe('shortcut-capture is-capturing')
    expect(onChange).not.toHaveBeenCalled()
    // A key whose press did come is taken at its press, its release changes nothing.
    press('Numpad1', { ctrlKey: true, altKey: true })
    expect(onChange).toHaveBeenCalledExactlyOnceWith('Ctrl+Alt+Numpad1')
  })

  it('ends on Escape with any modifier held, keeping the value', () => {
    const { button, onChange } = setup('F9')
    startCapture(button)
    press('Escape', { ctrlKey: true })
    expect(onChange).not.toHaveBeenCalled()
    expect(button.className).toBe('shortcut-capture')
    expect(keyCaps()).toEqual(['F9'])
  })

  it('ends when the button loses the focus', () => {
    const { button, onChange } = setup()
    startCapture(button)
    fireEvent.blur(button)
    expect(button.className).toBe('shortcut-capture')
    press('KeyA')
    expect(onChange).not.toHaveBeenCalled()
  })

  it('restarts the prompt on a click while capturing', () => {
    const { button } = setup()
    startCapture(button)
    press('ShiftLeft', { shiftKey: true })
    fireEvent.click(button)
    expect(button.textContent).toBe('Appuyez sur la combinaison…')
  })

  it('hands over the current combination again when it is captured again', () => {
    const { button, onChange } = setup('Ctrl+Alt+Space')
    startCapture(button)
    press('Space', { ctrlKey: true, altKey: true })
    expect(onChange).toHaveBeenCalledExactlyOnceWith('Ctrl+Alt+Space')
  })

  it('keeps every key press from the rest of the page while capturing, and only then', () => {
    const { button } = setup()
    const pageHandler = vi.fn()
    document.addEventListener('keydown', pageHandler)
    startCapture(button)
    // Even a window listener of the capture phase added later sees nothing.
    window.addEventListener('keydown', pageHandler, true)
    try {
      // The last one completes the capture: Tab neither moves the focus nor reaches the page.
      for (const code of ['ControlLeft', 'CapsLock', 'Tab']) {
        expect(press(code), code).toBe(false) // default action cancelled
      }
      expect(pageHandler).not.toHaveBeenCalled()
      expect(press('KeyA')).toBe(true)
      expect(pageHandler).toHaveBeenCalledTimes(2)
    } finally {
      document.removeEventListener('keydown', pageHandler)
      window.removeEventListener('keydown', pageHandler, true)
    }
  })

  it('calls the latest onChange after a re-render during the capture', () => {
    const { button, onChange, view } = setup()
    startCapture(button)
    const later = vi.fn()
    view.rerender(<ShortcutCapture value="Ctrl+Alt+Space" onChange={later} />)
    press('F2')
    expect(later).toHaveBeenCalledExactlyOnceWith('F2')
    expect(onChange).not.toHaveBeenCalled()
  })
})
