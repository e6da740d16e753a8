import { StrictMode } from 'react'
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, installFakeMedia, type FakeMedia } from '../../testing/fakeMedia'
import { installFakeShell, type FakeShell } from '../../testing/fakeShell'
import type { Settings } from '../model'

const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)'
const DEFAULTS: Settings = { shortcut: 'Ctrl+Alt+Space', mode: 'transcribe', language: 'fr', mic_device_id: null, autostart: true }
const STORED: Settings = { shortcut: 'Ctrl+Shift+K', mode: 'transcribe', language: 'en', mic_device_id: null, autostart: false }

let shell: FakeShell
let media: FakeMedia

// Each mount is a fresh page load: a fresh module, with its user agent and once-per-load
// load sequence.
async function mountSettings({ strict = false, ua = LINUX_UA } = {}) {
  vi.resetModules()
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(ua)
  const { SettingsScreen } = await import('../SettingsScreen')
  render(strict ? <StrictMode><SettingsScreen /></StrictMode> : <SettingsScreen />)
  await settle()
}

async function settle() {
  await act(async () => vi.advanceTimersByTimeAsync(0))
}

async function advance(ms: number) {
  await act(async () => vi.advanceTimersByTimeAsync(ms))
}

async function click(element: Element) {
  await act(async () => fireEvent.click(element))
  await settle()
}

const reject = (text: string) => () => Promise.reject(text)
const region = (name: string) => screen.getByRole('region', { name })
const button = (name: string) => screen.getByRole('button', { name })
const tile = (label: string) =>
  screen.getByText(label, { selector: '.settings__kpi-label' }).nextElementSibling?.textContent
const saved = () => document.querySelector('.settings__saved')?.textContent
const keyField = () => screen.getByPlaceholderText<HTMLInputElement>('gsk_...')
const argsOf = (cmd: string) => shell.invoke.mock.calls.filter((c) => c[0] === cmd).map((c) => c[1])
const afterLoad = () => shell.commands().slice(shell.commands().indexOf('has_groq_key') + 1)
const newCommands = (before: number) => shell.commands().slice(before)
const activeBinding = () =>
  within(region('Raccourci')).queryByText(/Raccourci système actif :/)?.querySelector('code')?.textContent ?? null

// The list of a card: opened, its option labels read.
async function optionsOf(card: string) {
  await click(within(region(card)).getByRole('button', { expanded: false }))
  return within(region(card)).getAllByRole('option').map((o) => o.textContent)
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  shell = installFakeShell(true)
  shell.answers.get_settings = STORED
  shell.answers.has_groq_key = false
  shell.answers['autostart.is_enabled'] = false
  media = installFakeMedia()
})

afterEach(() => {
  cleanup()
  vi.useRealTimers()
})

describe('loading the page', () => {
  it('asks in order, subscribes right after the settings request, and runs once under strict mode', async () => {
    shell = installFakeShell(false)
    const settings = deferred<Settings>()
    Object.assign(shell.answers, { get_settings: () => settings.promise, has_groq_key: true, gnome_shortcut_status: '<Alt>F1' })
    media.devices.push({ deviceId: 'mic-1', kind: 'audioinput', label: 'USB' })

    await mountSettings({ strict: true })
    // Strict mode mounts twice: the update and the load start once, the subscription twice.
    expect(shell.log).toEqual([
      'invoke updater.check',
      'invoke get_settings',
      'listen settings-changed',
      'listen settings-changed',
    ])
    expect(tile('Raccourci')).toBe(DEFAULTS.shortcut)

    await act(async () => settings.resolve(STORED))
    await settle()
    expect(shell.log.slice(4)).toEqual(['invoke has_groq_key', 'invoke gnome_shortcut_status'])
    expect(media.getUserMedia).toHaveBeenCalledExactlyOnceWith({ audio: true })
    const stream = await media.getUserMedia.mock.results[0].value
    const [listed, stopped] = [media.enumerateDevices, stream.tracks[0].stop]
    expect(listed).toHaveBeenCalledOnce()
    expect(stopped).toHaveBeenCalledOnce()
    const gnome = shell.invoke.mock.invocationCallOrder.at(-1)!
    expect(gnome).toBeLessThan(media.getUserMedia.mock.invocationCallOrder[0])
    expect(listed.mock.invocationCallOrder[0]).toBeLessThan(stopped.mock.invocationCallOrder[0])
    expect(tile('Raccourci')).toBe(STORED.shortcut)
    expect(tile('Clé API')).toBe('Active')
    expect(activeBinding()).toBe('<Alt>F1')
    expect(await optionsOf('Microphone')).toEqual(['Défaut système', 'USB'])

    // The first mount's subscription ends once it is established; the second one stays.
    await act(async () => shell.confirmAll())
    expect(shell.log.slice(6)).toEqual(['unlisten settings-changed'])
    await act(async () => shell.fire('settings-changed', { ...STORED, shortcut: 'F9' }))
    expect(tile('Raccourci')).toBe('F9')
    cleanup()
    await settle()
    expect(shell.log.slice(7)).toEqual(['unlisten settings-changed'])
  })

  type Failure = 'get_settings' | 'gnome_shortcut_status' | 'getUserMedia' | 'enumerateDevices'
  const ALL = ['updater.check', 'get_settings', 'has_groq_key', 'gnome_shortcut_status']
  const LISTED = ['getUserMedia', 'enumerateDevices']
  it.each<[Failure, string[], string, string[], string[]]>([
    ['get_settings', ALL.slice(0, 2), DEFAULTS.shortcut, [], []],
    ['gnome_shortcut_status', ALL, STORED.shortcut, LISTED, ['USB']],
    ['getUserMedia', ALL, STORED.shortcut, ['getUserMedia'], []],
    ['enumerateDevices', ALL, STORED.shortcut, LISTED, []],
  ])('a failed %s ends silently where it should', async (failure, commands, shortcut, mediaCalls, mics) => {
    const error = 'Trousseau indisponible.'
    media.devices.push({ deviceId: 'mic-1', kind: 'audioinput', label: 'USB' })
    if (failure === 'getUserMedia') media.getUserMedia.mockImplementation(() => Promise.reject(new Error(error)))
    else if (failure === 'enumerateDevices') media.enumerateDevices.mockImplementation(() => Promise.reject(new Error(error)))
    else shell.answers[failure] = reject(error)

    await mountSettings()
    expect(shell.commands()).toEqual(commands)
    expect(tile('Raccourci')).toBe(shortcut)
    const called = (['getUserMedia', 'enumerateDevices'] as const).filter((f) => media[f].mock.calls.length > 0)
    expect(called).toEqual(mediaCalls)
    if (failure === 'enumerateDevices') {
      const stream = await media.getUserMedia.mock.results[0].value
      expect(stream.tracks[0].stop).toHaveBeenCalledOnce()
    }
    expect(document.body.textContent).not.toContain(error)
    expect(within(region('Raccourci')).getByText(/Aucun raccourci système actif\./)).toBeTruthy()
    expect(await optionsOf('Microphone')).toEqual(['Défaut système', ...mics])
  })

  it('shows a keyring that fails at load in the key card, not as a missing key, and goes on', async () => {
    const error = 'le trousseau du système ne répond pas (délai de 20 s dépassé)'
    shell.answers.has_groq_key = reject(error)
    media.devices.push({ deviceId: 'mic-1', kind: 'audioinput', label: 'USB' })
    await mountSettings()
    const card = within(region('Clé API Groq'))
    expect(card.getByText(error)).toBeTruthy()
    expect(card.queryByText(/Aucune clé enregistrée/)).toBeNull()
    expect(shell.commands()).toEqual(ALL)
    expect(await optionsOf('Microphone')).toEqual(['Défaut système', 'USB'])

    fireEvent.change(keyField(), { target: { value: 'gsk_abc' } })
    await click(button('Enregistrer'))
    expect(card.getByText('Clé enregistrée.')).toBeTruthy()
    expect(card.getByText(/Une clé est enregistrée dans le trousseau du système\./)).toBeTruthy()
    await click(button('Supprimer'))
    expect(card.getByText(/Aucune clé enregistrée\./)).toBeTruthy()
  })

  it.each([
    [LINUX_UA, true],
    ['Mozilla/5.0 (X11; linux x86_64) AppleWebKit/605.1.15', false],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', false],
  ])('with the user agent %j the GNOME block shows: %s', async (ua, linux) => {
    await mountSettings({ ua })
    expect(shell.commands().includes('gnome_shortcut_status')).toBe(linux)
    expect(within(region('Raccourci')).queryByText(/^Sous Wayland/) !== null).toBe(linux)
    expect(media.enumerateDevices).toHaveBeenCalledOnce()
  })
})

describe('saving a change', () => {
  it('keeps a change whose saving was refused on screen, with nothing sent and no notice', async () => {
    shell.answers.set_settings = reject('Écriture impossible.')
    await mountSettings()
    const before = shell.commands().length
    await click(screen.getByRole('radio', { name: "Traduire vers l'anglais" }))
    expect(newCommands(before)).toEqual(['set_settings'])
    expect(screen.getByRole<HTMLInputElement>('radio', { name: "Traduire vers l'anglais" }).checked).toBe(true)
    expect(tile('Sortie')).toBe('Anglais')
    expect(shell.emit).not.toHaveBeenCalled()
    expect(saved()).toBe('')
    expect(document.body.textContent).not.toContain('Écriture impossible.')
  })

  type Fail = null | 'emit' | 'autostart.is_enabled' | 'autostart.enable' | 'autostart.disable'
  it.each<[boolean, boolean, Fail, string[], boolean]>([
    [true, false, null, ['set_settings', 'autostart.is_enabled', 'autostart.enable'], true],
    [true, true, null, ['set_settings', 'autostart.is_enabled'], true],
    [false, true, null, ['set_settings', 'autostart.is_enabled', 'autostart.disable'], true],
    [false, false, null, ['set_settings', 'autostart.is_enabled'], true],
    [true, false, 'emit', ['set_settings'], false],
    [true, false, 'autostart.is_enabled', ['set_settings', 'autostart.is_enabled'], false],
    [true, false, 'autostart.enable', ['set_settings', 'autostart.is_enabled', 'autostart.enable'], false],
    [false, true, 'autostart.disable', ['set_settings', 'autostart.is_enabled', 'autostart.disable'], false],
  ])('start-up %s with the entry enabled %s (failing: %s) calls %j; notice %s', async (wanted, enabled, fail, calls, notice) => {
    shell.answers.get_settings = { ...STORED, autostart: !wanted }
    shell.answers['autostart.is_enabled'] = enabled
    if (fail === 'emit') shell.emit.mockImplementationOnce(() => Promise.reject('no listener'))
    else if (fail) shell.answers[fail] = reject('refusé')
    await mountSettings()
    const before = shell.commands().length

    await click(screen.getByRole('checkbox', { name: 'Lancer Murmora au démarrage du système' }))
    const record = { ...STORED, autostart: wanted }
    expect(newCommands(before)).toEqual(calls)
    expect(argsOf('set_settings')).toEqual([{ settings: record }])
    expect(shell.emit).toHaveBeenCalledExactlyOnceWith('settings-changed', record)
    expect(screen.getByRole<HTMLInputElement>('checkbox').checked).toBe(wanted)
    expect(saved()).toBe(notice ? 'Enregistré.' : '')
    expect(document.body.textContent).not.toContain('refusé')
  })

  it('shows the notice for 1.2 s after each save, each save with its own timer', async () => {
    await mountSettings()
    expect(saved()).toBe('')
    await click(screen.getByRole('radio', { name: "Traduire vers l'anglais" }))
    expect(saved()).toBe('Enregistré.')
    await advance(1000)
    await click(screen.getByRole('radio', { name: 'Transcrire (langue parlée)' }))
    expect(saved()).toBe('Enregistré.')
    await advance(199)
    expect(saved()).toBe('Enregistré.')
    await advance(1)
    expect(saved()).toBe('')
    await advance(1000)
    expect(saved()).toBe('')
    expect(argsOf('set_settings')).toHaveLength(2)
  })

  it('saves a change made before the stored settings arrived on top of the defaults', async () => {
    const settings = deferred<Settings>()
    shell.answers.get_settings = () => settings.promise
    await mountSettings()
    await click(screen.getByRole('radio', { name: "Traduire vers l'anglais" }))
    expect(argsOf('set_settings')).toEqual([{ settings: { ...DEFAULTS, mode: 'translate' } }])
  })

  it('saves a list choice even when it is already selected, but not the selected radio', async () => {
    await mountSettings()
    await click(screen.getByRole('radio', { name: 'Transcrire (langue parlée)' }))
    expect(argsOf('set_settings')).toEqual([])
    await optionsOf('Mode de sortie')
    await click(screen.getByRole('option', { name: 'English' }))
    expect(argsOf('set_settings')).toEqual([{ settings: STORED }])
    expect(saved()).toBe('Enregistré.')
  })

  it('saves a captured shortcut without touching the GNOME keybinding', async () => {
    await mountSettings()
    const capture = within(region('Raccourci')).getByRole('button', { name: 'CtrlShiftK' })
    capture.focus()
    await click(capture)
    await act(async () => fireEvent.keyDown(capture, { code: 'F9', key: 'F9' }))
    await settle()
    expect(argsOf('set_settings')).toEqual([{ settings: { ...STORED, shortcut: 'F9' } }])
    expect(tile('Raccourci')).toBe('F9')
    expect(screen.getByText('F9', { selector: '.settings__hero-text strong' })).toBeTruthy()
    expect(shell.commands()).not.toContain('install_gnome_shortcut')
  })

  it('replaces the whole form with every "settings-changed" received', async () => {
    await mountSettings()
    const fire = (s: Settings) => act(async () => shell.fire('settings-changed', s))
    await fire({ ...STORED, mode: 'translate', shortcut: 'Super+Up', autostart: true })
    expect(screen.getByRole<HTMLInputElement>('radio', { name: "Traduire vers l'anglais" }).checked).toBe(true)
    expect(screen.getByRole<HTMLInputElement>('checkbox').checked).toBe(true)
    expect(tile('Sortie')).toBe('Anglais')
    expect(tile('Raccourci')).toBe('Super+Up')
    const language = within(region('Mode de sortie')).getByRole('button', { expanded: false })
    expect(language).toHaveProperty('disabled', true)
    expect(language.textContent).toBe('English')
    expect(within(region('Mode de sortie')).getByText('Le mode traduction écrit toujours en anglais.')).toBeTruthy()

    await fire(STORED)
    expect(language).toHaveProperty('disabled', false)
    expect(tile('Sortie')).toBe('English')
    expect(within(region('Mode de sortie')).getByText('Langue parlée pour la transcription.')).toBeTruthy()
    expect(argsOf('set_settings')).toEqual([])
  })
})

describe('lists and tiles', () => {
  it.each<[Settings['mode'], string]>([
    ['transcribe', 'pt'],
    ['translate', 'Anglais'],
  ])('a stored language outside the table in %s mode shows the placeholder and tile %s', async (mode, label) => {
    shell.answers.get_settings = { ...STORED, mode, language: 'pt' }
    await mountSettings()
    expect(within(region('Mode de sortie')).getByRole('button', { expanded: false }).textContent).toBe('Choisir…')
    expect(tile('Sortie')).toBe(label)
  })

  it('lists the microphones in order, by label or id, and stores the choice', async () => {
    shell.answers.get_settings = { ...STORED, mic_device_id: 'unplugged' }
    media.devices.push(
      { deviceId: 'mic-1', kind: 'audioinput', label: 'USB Mic' },
      { deviceId: 'cam-1', kind: 'videoinput', label: 'Webcam' },
      { deviceId: 'mic-2', kind: 'audioinput', label: '' },
      { deviceId: 'out-1', kind: 'audiooutput', label: 'Speakers' },
    )
    await mountSettings()
    const trigger = within(region('Microphone')).getByRole('button', { expanded: false })
    expect(trigger.textContent).toBe('Choisir…')
    expect(await optionsOf('Microphone')).toEqual(['Défaut système', 'USB Mic', 'mic-2'])
    await click(screen.getByRole('option', { name: 'mic-2' }))
    expect(trigger.textContent).toBe('mic-2')
    await optionsOf('Microphone')
    await click(screen.getByRole('option', { name: 'Défaut système' }))
    expect(argsOf('set_settings').map((a) => (a as { settings: Settings }).settings.mic_device_id)).toEqual(['mic-2', null])
    expect(trigger.textContent).toBe('Défaut système')
  })
})

describe('the key card', () => {
  it('offers the key page, a masked field and no delete button without a key', async () => {
    await mountSettings()
    const link = within(region('Clé API Groq')).getByRole('link', { name: 'Obtenir une clé' })
    expect([link.getAttribute('href'), link.getAttribute('target'), link.getAttribute('rel')]).toEqual([
      'https://console.groq.com/keys',
      '_blank',
      'noreferrer',
    ])
    expect(keyField().type).toBe('password')
    expect(within(region('Clé API Groq')).getByText(/^Aucune clé enregistrée\./)).toBeTruthy()
    expect(tile('Clé API')).toBe('Absente')
    expect(screen.queryByRole('button', { name: 'Supprimer' })).toBeNull()
    expect(document.querySelector('.settings__status')).toBeNull()
  })

  it.each([
    ['', true],
    ['  \t ', true],
    [' gsk_abc ', false],
  ])('with %j in the field "Enregistrer" is disabled: %s', async (text, disabled) => {
    await mountSettings()
    fireEvent.change(keyField(), { target: { value: text } })
    expect(button('Enregistrer')).toHaveProperty('disabled', disabled)
  })

  it('sends the key as typed, then shows it stored', async () => {
    await mountSettings()
    fireEvent.change(keyField(), { target: { value: ' gsk_abc ' } })
    await click(button('Enregistrer'))
    expect(argsOf('set_groq_key')).toEqual([{ key: ' gsk_abc ' }])
    expect(keyField().value).toBe('')
    expect(tile('Clé API')).toBe('Active')
    expect(within(region('Clé API Groq')).getByText(/^Une clé est enregistrée dans le trousseau du système\./)).toBeTruthy()
    expect(button('Supprimer')).toBeTruthy()
    expect(within(region('Clé API Groq')).getByText('Clé enregistrée.')).toBeTruthy()
  })

  it('shows a refused key\u2019s error text and keeps the field', async () => {
    shell.answers.set_groq_key = reject('Trousseau verrouillé : déverrouillez-le.')
    await mountSettings()
    fireEvent.change(keyField(), { target: { value: 'gsk_abc' } })
    await click(button('Enregistrer'))
    expect(within(region('Clé API Groq')).getByText('Trousseau verrouillé : déverrouillez-le.')).toBeTruthy()
    expect(keyField().value).toBe('gsk_abc')
    expect(tile('Clé API')).toBe('Absente')
  })

  it.each([
    [false, 'Aucune clé.'],
    [true, 'Clé présente (test réel à la 1re dictée).'],
  ])('"Tester" with a key %s says %s and calls nothing', async (hasKey, text) => {
    shell.answers.has_groq_key = hasKey
    await mountSettings()
    const before = shell.commands().length
    await click(button('Tester'))
    expect(within(region('Clé API Groq')).getByText(text)).toBeTruthy()
    expect(newCommands(before)).toEqual([])
  })

  it.each([
    [null, 'Clé supprimée.', 'Absente'],
    ['Suppression refusée par le trousseau.', 'Suppression refusée par le trousseau.', 'Active'],
  ])('"Supprimer" failing with %s says %s and leaves the key %s', async (error, text, state) => {
    shell.answers.has_groq_key = true
    if (error) shell.answers.clear_groq_key = reject(error)
    await mountSettings()
    await click(button('Supprimer'))
    expect(shell.commands()).toContain('clear_groq_key')
    expect(within(region('Clé API Groq')).getByText(text)).toBeTruthy()
    expect(tile('Clé API')).toBe(state)
    expect(screen.queryByRole('button', { name: 'Supprimer' }) !== null).toBe(state === 'Active')
  })
})

describe('the GNOME keybinding', () => {
  const gnome = () => within(region('Raccourci'))

  it('installs the current shortcut, then shows the binding the system reports', async () => {
    let installed: string | null = null
    shell.answers.install_gnome_shortcut = ({ accelerator }: { accelerator: string }) => {
      installed = `<Control><Shift>${accelerator.slice(-1).toLowerCase()}`
    }
    shell.answers.gnome_shortcut_status = () => installed
    await mountSettings()
    expect(gnome().getByText(/Aucun raccourci système actif\./)).toBeTruthy()
    expect(gnome().queryByRole('button', { name: 'Désactiver' })).toBeNull()

    await click(button('Activer le raccourci système'))
    expect(argsOf('install_gnome_shortcut')).toEqual([{ accelerator: 'Ctrl+Shift+K' }])
    expect(afterLoad()).toEqual(['gnome_shortcut_status', 'install_gnome_shortcut', 'gnome_shortcut_status'])
    expect(activeBinding()).toBe('<Control><Shift>k')
    expect(gnome().getByText('Raccourci système activé.')).toBeTruthy()
    expect(button('Mettre à jour le raccourci système')).toBeTruthy()

    await click(button('Désactiver'))
    expect(gnome().getByText('Raccourci système désactivé.')).toBeTruthy()
    expect(gnome().getByText(/Aucun raccourci système actif\./)).toBeTruthy()
    expect(activeBinding()).toBeNull()
  })

  it.each([
    ['install_gnome_shortcut', 'Combinaison invalide (touche principale manquante).'],
    ['gnome_shortcut_status', 'gsettings introuvable.'],
  ])('a failing %s shows its text and keeps the previous binding', async (cmd, error) => {
    let loaded = false
    shell.answers.gnome_shortcut_status = () => {
      if (loaded && cmd === 'gnome_shortcut_status') return Promise.reject(error)
      loaded = true
      return '<Alt>F1'
    }
    if (cmd === 'install_gnome_shortcut') shell.answers.install_gnome_shortcut = reject(error)
    await mountSettings()
    await click(button('Mettre à jour le raccourci système'))
    expect(gnome().getByText(error)).toBeTruthy()
    expect(activeBinding()).toBe('<Alt>F1')
  })

  it('shows a failed removal\u2019s text and keeps the binding', async () => {
    shell.answers.gnome_shortcut_status = '<Alt>F1'
    shell.answers.remove_gnome_shortcut = reject('dconf est injoignable.')
    await mountSettings()
    await click(button('Désactiver'))
    expect(gnome().getByText('dconf est injoignable.')).toBeTruthy()
    expect(activeBinding()).toBe('<Alt>F1')
  })

  it('opens the keyboard settings and never shows their failure', async () => {
    shell.answers.open_keyboard_settings = reject('gnome-control-center introuvable.')
    await mountSettings()
    const before = document.querySelector('.settings__body')!.innerHTML
    await click(button('ouvrir les paramètres clavier'))
    expect(shell.commands().at(-1)).toBe('open_keyboard_settings')
    expect(document.querySelector('.settings__body')!.innerHTML).toBe(before)
  })
})
