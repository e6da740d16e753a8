import { cleanup, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { installFakeShell } from '../testing/fakeShell'
import { WindowRouter } from '../WindowRouter'

beforeEach(() => {
  installFakeShell(true)
})

afterEach(() => {
  cleanup()
  window.history.replaceState(null, '', '/')
})

describe('WindowRouter', () => {
  it.each([
    ['/?window=overlay', 'overlay'],
    ['/?window=Overlay', 'settings'],
    ['/?window=settings', 'settings'],
    ['/index.html', 'settings'],
    ['/?window=overlay2', 'settings'],
    ['/?window=', 'settings'],
  ])('%s shows the %s screen', (address, expected) => {
    window.history.replaceState(null, '', address)
    render(<WindowRouter />)
    const overlay = screen.queryByRole('status')
    const logo = screen.queryByRole('img', { name: 'Murmora' })
    if (expected === 'overlay') {
      expect(overlay).toHaveProperty('textContent', 'Dictée…')
      expect(logo).toBeNull()
    } else {
      expect(logo).not.toBeNull()
      expect(overlay).toBeNull()
    }
  })
})
