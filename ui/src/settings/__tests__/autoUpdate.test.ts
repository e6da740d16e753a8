import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { installFakeShell, type FakeShell } from '../../testing/fakeShell'
import { autoUpdate } from '../autoUpdate'

let shell: FakeShell

beforeEach(() => {
  shell = installFakeShell(true)
})

afterEach(() => {
  delete window.__MURMORA__
})

const reject = (text: string) => () => Promise.reject(text)
const UPDATE = { version: '0.2.0' }

describe('autoUpdate', () => {
  it.each([
    ['no update', { 'updater.check': null }, ['updater.check']],
    ['an update', { 'updater.check': UPDATE }, ['updater.check', 'updater.download_and_install', 'process.restart']],
    ['a failed check', { 'updater.check': reject('command updater.check not found') }, ['updater.check']],
    [
      'a failed installation',
      { 'updater.check': UPDATE, 'updater.download_and_install': reject('signature mismatch') },
      ['updater.check', 'updater.download_and_install'],
    ],
    [
      'a failed restart',
      { 'updater.check': UPDATE, 'process.restart': reject('not allowed') },
      ['updater.check', 'updater.download_and_install', 'process.restart'],
    ],
  ])('after %s it calls exactly what it needs and ends quietly', async (_, answers, calls) => {
    Object.assign(shell.answers, answers)
    await expect(autoUpdate()).resolves.toBeUndefined()
    expect(shell.commands()).toEqual(calls)
    for (const call of shell.invoke.mock.calls) expect(call[1]).toEqual({})
  })
})
