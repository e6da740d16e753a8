import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { installFakeShell, type FakeShell } from '../../testing/fakeShell'
import { Titlebar } from '../Titlebar'

let shell: FakeShell

beforeEach(() => {
  shell = installFakeShell(true)
  render(<Titlebar />)
})

afterEach(cleanup)

const bar = () => screen.getByRole('banner')
const logo = () => screen.getByRole('img', { name: 'Murmora' })
const button = (name: string) => screen.getByRole('button', { name })

describe('Titlebar', () => {
  it.each([
    ['Réduire', 'window.minimize'],
    ['Fermer', 'window.close'],
  ])('%s sends %s, and its failure shows nothing', async (name, cmd) => {
    shell.answers[cmd] = () => Promise.reject('window gone')
    const before = document.body.innerHTML
    await act(async () => fireEvent.click(button(name)))
    expect(shell.commands()).toEqual([cmd])
    expect(document.body.innerHTML).toBe(before)
  })

  it('marks the bar and the logo as drag region, and nothing inside the controls', () => {
    expect(bar().getAttribute('data-drag-region')).toBe('self')
    expect(logo().getAttribute('data-drag-region')).toBe('self')
    expect(bar().querySelectorAll('[data-drag-region]')).toHaveLength(1)
    expect(button('Fermer').className).toBe('titlebar__btn titlebar__btn--close')
  })

  it.each([
    ['the bar, primary button', () => bar(), 0, ['window.start_dragging']],
    ['the logo, primary button', () => logo(), 0, ['window.start_dragging']],
    ['the bar, secondary button', () => bar(), 2, []],
    ['a title-bar button', () => button('Fermer'), 0, []],
    ['a glyph inside a button', () => button('Réduire').querySelector('svg')!, 0, []],
    ['the controls group', () => button('Réduire').parentElement!, 0, []],
  ])('a press on %s moves the window only where marked', (_, target, mouseButton, calls) => {
    fireEvent.mouseDown(target(), { button: mouseButton })
    expect(shell.commands()).toEqual(calls)
  })

  it.each([
    ['the bar', () => bar(), ['window.toggle_maximize']],
    ['the logo', () => logo(), ['window.toggle_maximize']],
    ['a title-bar button', () => button('Réduire'), []],
  ])('a double click on %s toggles maximisation only where marked', (_, target, calls) => {
    fireEvent.doubleClick(target())
    expect(shell.commands()).toEqual(calls)
  })
})
