import { useState } from 'react'
import { cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { ShortcutCapture } from '../ShortcutCapture'
import { ZelkSelect, type SelectOption } from '../ZelkSelect'

afterEach(cleanup)

const OPTIONS: SelectOption[] = [
  { value: 'fr', label: 'Français' },
  { value: 'en', label: 'English' },
  { value: 'de', label: 'Deutsch' },
]

type Extra = { disabled?: boolean; placeholder?: string }

function setup(value = 'en', extra: Extra = {}) {
  const onChange = vi.fn()
  const page = (more: Extra) => (
    <div>
      <button type="button">Ailleurs</button>
      <ZelkSelect options={OPTIONS} value={value} onChange={onChange} {...more} />
    </div>
  )
  const view = render(page(extra))
  const rerender = (more: Extra) => view.rerender(page(more))
  const trigger = screen.getByRole('button', { expanded: false })
  const root = trigger.parentElement!
  return { onChange, trigger, root, view, rerender }
}

const listbox = () => screen.queryByRole('listbox')

describe('ZelkSelect', () => {
  it('shows the selected label and lists the options in order, the selected one marked', () => {
    const { trigger, root } = setup('en')
    expect(trigger).toHaveProperty('type', 'button')
    expect(trigger.querySelector('.zelk-select__value')?.textContent).toBe('English')
    expect(listbox()).toBeNull()
    expect(root.className).toBe('zelk-select')

    fireEvent.click(trigger)
    expect(root.className).toBe('zelk-select is-open')
    expect(trigger.getAttribute('aria-expanded')).toBe('true')
    const options = screen.getAllByRole('option')
    expect(options.map((o) => o.textContent)).toEqual(['Français', 'English', 'Deutsch'])
    expect(options.map((o) => o.getAttribute('aria-selected'))).toEqual(['false', 'true', 'false'])
    expect(options.map((o) => o.className)).toEqual([
      'zelk-select__option',
      'zelk-select__option is-selected',
      'zelk-select__option',
    ])
    expect(options.every((o) => o.getAttribute('type') === 'button')).toBe(true)

    fireEvent.click(trigger)
    expect(listbox()).toBeNull()
  })

  it.each([
    [{}, 'Choisir…'],
    [{ placeholder: 'Aucun' }, 'Aucun'],
  ])('shows the placeholder and marks nothing when no option matches (%j)', (extra, text) => {
    const { trigger } = setup('it', extra)
    expect(trigger.textContent).toBe(text)
    fireEvent.click(trigger)
    expect(screen.getAllByRole('option').some((o) => o.getAttribute('aria-selected') === 'true')).toBe(false)
  })

  it.each([['Deutsch', 'de'], ['English', 'en']])('choosing %s hands over %s and closes', (label, value) => {
    const { trigger, onChange } = setup('en')
    fireEvent.click(trigger)
    fireEvent.click(screen.getByRole('option', { name: label }))
    expect(onChange).toHaveBeenCalledExactlyOnceWith(value)
    expect(listbox()).toBeNull()
  })

  it('closes on a press outside, not on a press inside', () => {
    const { trigger } = setup()
    fireEvent.click(trigger)
    fireEvent.mouseDown(screen.getByRole('option', { name: 'Deutsch' }))
    expect(listbox()).not.toBeNull()
    fireEvent.mouseDown(screen.getByRole('button', { name: 'Ailleurs' }))
    expect(listbox()).toBeNull()
  })

  it('closes on Escape pressed anywhere', () => {
    const { trigger } = setup()
    fireEvent.click(trigger)
    fireEvent.keyDown(document.body, { key: 'Escape', code: 'Escape' })
    expect(listbox()).toBeNull()
  })

  it('never opens while disabled, and stays open when disabled while open', () => {
    const { trigger, root, rerender } = setup('en', { disabled: true })
    expect(trigger).toHaveProperty('disabled', true)
    expect(root.className).toBe('zelk-select is-disabled')
    fireEvent.click(trigger)
    expect(listbox()).toBeNull()

    rerender({})
    fireEvent.click(trigger)
    rerender({ disabled: true })
    expect(listbox()).not.toBeNull()
    expect(root.className).toBe('zelk-select is-open is-disabled')
  })

  it('removes its document listeners when unmounted', () => {
    const remove = vi.spyOn(document, 'removeEventListener')
    const { view } = setup()
    view.unmount()
    expect(remove.mock.calls.map((c) => c[0]).sort()).toEqual(['keydown', 'mousedown'])
  })

  it('lets a running shortcut capture keep its Escape', () => {
    function Both() {
      const [shortcut, setShortcut] = useState('F9')
      return (
        <>
          <ShortcutCapture value={shortcut} onChange={setShortcut} />
          <ZelkSelect options={OPTIONS} value="fr" onChange={() => {}} />
        </>
      )
    }
    render(<Both />)
    fireEvent.click(screen.getByRole('button', { expanded: false }))
    const capture = screen.getByRole('button', { name: 'F9' })
    capture.focus()
    fireEvent.click(capture)
    fireEvent.keyDown(capture, { key: 'Escape', code: 'Escape' })
    expect(capture.className).toBe('shortcut-capture')
    expect(listbox()).not.toBeNull()
  })
})
