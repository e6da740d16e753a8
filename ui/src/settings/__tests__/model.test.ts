import { describe, expect, it } from 'vitest'
import { outputLabel, type OutputMode } from '../model'

describe('outputLabel', () => {
  it.each<[OutputMode, string, string]>([
    ['transcribe', 'fr', 'Français'],
    ['transcribe', 'en', 'English'],
    ['transcribe', 'es', 'Español'],
    ['transcribe', 'de', 'Deutsch'],
    ['transcribe', 'it', 'Italiano'],
    ['transcribe', 'pt', 'pt'],
    ['transcribe', 'FR', 'FR'],
    ['translate', 'fr', 'Anglais'],
    ['translate', 'pt', 'Anglais'],
  ])('%s in %s reads %s', (mode, language, label) => {
    expect(outputLabel({ mode, language })).toBe(label)
  })
})
