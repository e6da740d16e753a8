// The settings record as the backend stores it, and the fixed tables of the settings screen.

export type OutputMode = 'transcribe' | 'translate'

export interface Settings {
  shortcut: string
  mode: OutputMode
  language: string
  mic_device_id: string | null
  autostart: boolean
}

/** Shown until the backend has answered with the stored record. */
export const DEFAULT_SETTINGS: Settings = {
  shortcut: 'Ctrl+Alt+Space',
  mode: 'transcribe',
  language: 'fr',
  mic_device_id: null,
  autostart: true,
}

/** Spoken languages, in the order the list shows them. */
export const LANGUAGES: ReadonlyArray<{ code: string; name: string }> = [
  { code: 'fr', name: 'Français' },
  { code: 'en', name: 'English' },
  { code: 'es', name: 'Español' },
  { code: 'de', name: 'Deutsch' },
  { code: 'it', name: 'Italiano' },
]

/** How long "Enregistré." stays after a saved change. */
export const SAVED_NOTICE_MS = 1200

/** Read once, when the page loads: the GNOME keybinding block exists only on Linux. */
export const IS_LINUX = navigator.userAgent.includes('Linux')

/** The value of the output tile: what language the pasted text will be in. */
export function outputLabel(form: Pick<Settings, 'mode' | 'language'>): string {
  if (form.mode === 'translate') return 'Anglais'
  return LANGUAGES.find((l) => l.code === form.language)?.name ?? form.language
}

// A rejected call's text as the page shows it.
export function errorText(e: unknown): string {
  return typeof e === 'string' ? e : String(e)
}
