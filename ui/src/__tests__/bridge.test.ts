import { afterEach, describe, expect, it, vi } from 'vitest'
import { emit, invoke, listen } from '../bridge'
import type { ShellPageInterface } from '../bridge'

afterEach(() => {
  delete window.__MURMORA__
})

function fakeInterface(): ShellPageInterface {
  return {
    invoke: vi.fn(async (cmd: string) => (cmd === 'get_settings' ? { language: 'fr' } : Promise.reject('Clé absente'))),
    listen: vi.fn(async () => () => {}),
    emit: vi.fn(async () => {}),
  }
}

describe('page interface wrappers', () => {
  it('pass calls through, with no arguments as an empty object', async () => {
    const shell = fakeInterface()
    window.__MURMORA__ = shell
    await expect(invoke('get_settings')).resolves.toEqual({ language: 'fr' })
    expect(shell.invoke).toHaveBeenCalledWith('get_settings', {})
    await expect(invoke('set_groq_key', { key: 'gsk_x' })).rejects.toBe('Clé absente')
    expect(shell.invoke).toHaveBeenLastCalledWith('set_groq_key', { key: 'gsk_x' })

    const handler = vi.fn()
    const unlisten = await listen('settings-changed', handler)
    expect(shell.listen).toHaveBeenCalledWith('settings-changed', handler)
    expect(typeof unlisten).toBe('function')
    await emit('settings-changed', { mode: 'translate' })
    expect(shell.emit).toHaveBeenCalledWith('settings-changed', { mode: 'translate' })
  })

  it.each([
    ['invoke', () => invoke('get_settings')],
    ['listen', () => listen('start-recording', () => {})],
    ['emit', () => emit('settings-changed', null)],
  ])('%s rejects with a text outside the shell', async (_name, call) => {
    await expect(call()).rejects.toBe('the shell page interface is not available')
  })
})
