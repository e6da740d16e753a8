// The settings window's screen. Every change is saved the moment it is made; the API key
// and the GNOME keybinding have their own buttons, whose errors show in their card.
import { useEffect, useId, useState, type ReactNode } from 'react'
import { emit, invoke, listen } from '../bridge'
import { ShortcutCapture } from '../controls/ShortcutCapture'
import { ZelkSelect, type SelectOption } from '../controls/ZelkSelect'
import { autoUpdate } from './autoUpdate'
import { loadSequence, type MicDevice } from './load'
import { DEFAULT_SETTINGS, IS_LINUX, LANGUAGES, SAVED_NOTICE_MS, errorText, outputLabel, type Settings } from './model'
import { Titlebar } from './Titlebar'

const KEYS_PAGE = 'https://console.groq.com/keys'
const KEY_PLACEHOLDER = 'gsk_...'

const LANGUAGE_OPTIONS: SelectOption[] = LANGUAGES.map((l) => ({ value: l.code, label: l.name }))

// The window is created once per program start and only hidden when closed, so the screen
// loads once per page load; strict mode's second mount must not load (or update) again.
let loadStarted = false

interface CardProps {
  title: string
  icon: string
  children: ReactNode
}

function Card({ title, icon, children }: CardProps) {
  const titleId = useId()
  return (
    <section className="settings__card" aria-labelledby={titleId}>
      <div className="settings__card-header">
        <img className="settings__card-header-icon" src={icon} alt="" />
        <h2 className="settings__card-title" id={titleId}>
          {title}
        </h2>
      </div>
      <div className="settings__card-body">{children}</div>
    </section>
  )
}

interface TileProps {
  modifier: string
  label: string
  value: string
  icon: string
}

function Tile({ modifier, label, value, icon }: TileProps) {
  return (
    <div className={`settings__kpi ${modifier}`}>
      <div className="settings__kpi-text">
        <div className="settings__kpi-label">{label}</div>
        <div className="settings__kpi-value">{value}</div>
      </div>
      <img className="settings__kpi-icon" src={icon} alt="" />
    </div>
  )
}

function Status({ text }: { text: string }) {
  return text ? <p className="settings__status">{text}</p> : null
}

export function SettingsScreen() {
  const [form, setForm] = useState<Settings>(DEFAULT_SETTINGS)
  const [keyInput, setKeyInput] = useState('')
  const [hasKey, setHasKey] = useState(false)
  const [keyStatus, setKeyStatus] = useState('')
  // The keyring failed or did not answer at load: whether a key is stored is not known.
  const [keyUnknown, setKeyUnknown] = useState(false)
  const [micDevices, setMicDevices] = useState<MicDevice[]>([])
  const [savedNotice, setSavedNotice] = useState(false)
  const [gnomeBinding, setGnomeBinding] = useState<string | null>(null)
  const [gnomeStatus, setGnomeStatus] = useState('')

  useEffect(() => {
    if (!loadStarted) {
      loadStarted = true
      void autoUpdate()
      const setKeyError = (text: string) => {
        setKeyUnknown(true)
        setKeyStatus(text)
      }
      void loadSequence({ setForm, setHasKey, setKeyError, setGnomeBinding, setMicDevices })
    }
    // Every "settings-changed" replaces the form, this screen's own included: the last
    // event received decides what is shown.
    let mounted = true
    const subscription = listen<Settings>('settings-changed', (e) => {
      if (mounted) setForm(e.payload)
    })
    subscription.catch(() => {})
    return () => {
      mounted = false
      subscription.then(
        (unlisten) => unlisten(),
        () => {},
      )
    }
  }, [])

  const saveSettings = async (next: Settings) => {
    setForm(next)
    try {
      await invoke('set_settings', { settings: next })
      await emit('settings-changed', next)
      const enabled = await invoke<boolean>('autostart.is_enabled')
      if (next.autostart && !enabled) await invoke('autostart.enable')
      else if (!next.autostart && enabled) await invoke('autostart.disable')
    } catch {
      return
    }
    setSavedNotice(true)
    setTimeout(() => setSavedNotice(false), SAVED_NOTICE_MS)
  }
  const change = <K extends keyof Settings>(field: K, value: Settings[K]) => {
    void saveSettings({ ...form, [field]: value })
  }

  const saveKey = async () => {
    try {
      await invoke('set_groq_key', { key: keyInput })
    } catch (e) {
      setKeyStatus(errorText(e))
      return
    }
    setKeyInput('')
    setHasKey(true)
    setKeyUnknown(false)
    setKeyStatus('Clé enregistrée.')
  }
  const testKey = () => {
    setKeyStatus(hasKey ? 'Clé présente (test réel à la 1re dictée).' : 'Aucune clé.')
  }
  const deleteKey = async () => {
    try {
      await invoke('clear_groq_key')
    } catch (e) {
      setKeyStatus(errorText(e))
      return
    }
    setHasKey(false)
    setKeyUnknown(false)
    setKeyStatus('Clé supprimée.')
  }

  const activateSystemShortcut = async () => {
    let binding: string | null
    try {
      await invoke('install_gnome_shortcut', { accelerator: form.shortcut })
      binding = await invoke<string | null>('gnome_shortcut_status')
    } catch (e) {
      setGnomeStatus(errorText(e))
      return
    }
    setGnomeBinding(binding)
    setGnomeStatus('Raccourci système activé.')
  }
  const deactivateSystemShortcut = async () => {
    try {
      await invoke('remove_gnome_shortcut')
    } catch (e) {
      setGnomeStatus(errorText(e))
      return
    }
    setGnomeBinding(null)
    setGnomeStatus('Raccourci système désactivé.')
  }
  const openKeyboardSettings = () => {
    invoke('open_keyboard_settings').catch(() => {})
  }

  const micOptions: SelectOption[] = [
    { value: '', label: 'Défaut système' },
    ...micDevices.map((d) => ({ value: d.deviceId, label: d.label || d.deviceId })),
  ]
  const translating = form.mode === 'translate'

  return (
    <div className="settings">
      <Titlebar />
      <main className="settings__body">
        <div className="settings__hero">
          <div className="settings__hero-content">
            <img className="settings__hero-icon" src="/icons/wand-magic-sparkles.svg" alt="" />
            <p className="settings__hero-text">
              Dictez n'importe où. Appuyez sur <strong>{form.shortcut}</strong> pour démarrer, ré-appuyez pour
              transcrire et coller au curseur.
            </p>
          </div>
        </div>

        <div className="settings__kpi-grid">
          <Tile
            modifier={hasKey ? 'settings__kpi--key' : 'settings__kpi--key is-unset'}
            label="Clé API"
            value={hasKey ? 'Active' : 'Absente'}
            icon={hasKey ? '/icons/circle-check.svg' : '/icons/key.svg'}
          />
          <Tile modifier="settings__kpi--mode" label="Sortie" value={outputLabel(form)} icon="/icons/language.svg" />
          <Tile modifier="settings__kpi--shortcut" label="Raccourci" value={form.shortcut} icon="/icons/keyboard.svg" />
        </div>

        <Card title="Clé API Groq" icon="/icons/key.svg">
          <p className="settings__hint">
            {hasKey ? 'Une clé est enregistrée dans le trousseau du système. ' : keyUnknown ? '' : 'Aucune clé enregistrée. '}
            <a href={KEYS_PAGE} target="_blank" rel="noreferrer">
              Obtenir une clé
            </a>
          </p>
          <input
            className="settings__input"
            type="password"
            aria-label="Clé API"
            placeholder={KEY_PLACEHOLDER}
            autoComplete="off"
            spellCheck={false}
            value={keyInput}
            onChange={(e) => setKeyInput(e.target.value)}
          />
          <div className="settings__row">
            <button type="button" className="btn btn--primary" disabled={keyInput.trim() === ''} onClick={saveKey}>
              Enregistrer
            </button>
            <button type="button" className="btn btn--ghost" onClick={testKey}>
              Tester
            </button>
            {hasKey && (
              <button type="button" className="btn btn--danger" onClick={deleteKey}>
                Supprimer
              </button>
            )}
          </div>
          <Status text={keyStatus} />
        </Card>

        <Card title="Raccourci" icon="/icons/keyboard.svg">
          <ShortcutCapture value={form.shortcut} onChange={(shortcut) => change('shortcut', shortcut)} />
          <p className="settings__field-hint">
            Cliquez puis appuyez sur la combinaison souhaitée. Un appui démarre la dictée, un second arrête et colle.
          </p>
          {IS_LINUX && (
            <div className="settings__wayland">
              <p className="settings__hint">
                Sous Wayland, le raccourci doit être enregistré au niveau du système.
                {gnomeBinding !== null ? (
                  <>
                    {' Raccourci système actif : '}
                    <code className="settings__code">{gnomeBinding}</code>
                  </>
                ) : (
                  ' Aucun raccourci système actif.'
                )}
              </p>
              <div className="settings__row">
                <button type="button" className="btn btn--primary" onClick={activateSystemShortcut}>
                  {gnomeBinding !== null ? 'Mettre à jour le raccourci système' : 'Activer le raccourci système'}
                </button>
                {gnomeBinding !== null && (
                  <button type="button" className="btn btn--danger" onClick={deactivateSystemShortcut}>
                    Désactiver
                  </button>
                )}
              </div>
              <Status text={gnomeStatus} />
              <p className="settings__field-hint">
                En cas d'échec, créez-le manuellement :{' '}
                <button type="button" className="settings__linkbtn" onClick={openKeyboardSettings}>
                  ouvrir les paramètres clavier
                </button>{' '}
                et pointer un raccourci personnalisé vers <code className="settings__code">murmora --toggle</code>.
              </p>
            </div>
          )}
        </Card>

        <Card title="Mode de sortie" icon="/icons/language.svg">
          <label className="settings__choice">
            <input
              type="radio"
              name="mode"
              checked={form.mode === 'transcribe'}
              onChange={() => change('mode', 'transcribe')}
            />
            Transcrire (langue parlée)
          </label>
          <label className="settings__choice">
            <input
              type="radio"
              name="mode"
              checked={form.mode === 'translate'}
              onChange={() => change('mode', 'translate')}
            />
            Traduire vers l'anglais
          </label>
          <ZelkSelect
            options={LANGUAGE_OPTIONS}
            value={form.language}
            disabled={translating}
            onChange={(language) => change('language', language)}
          />
          <p className="settings__field-hint">
            {translating ? 'Le mode traduction écrit toujours en anglais.' : 'Langue parlée pour la transcription.'}
          </p>
        </Card>

        <Card title="Microphone" icon="/icons/microphone-lines.svg">
          <ZelkSelect
            options={micOptions}
            value={form.mic_device_id ?? ''}
            onChange={(id) => change('mic_device_id', id === '' ? null : id)}
          />
        </Card>

        <Card title="Démarrage" icon="/icons/power-off.svg">
          <label className="settings__choice">
            <input type="checkbox" checked={form.autostart} onChange={(e) => change('autostart', e.target.checked)} />
            Lancer Murmora au démarrage du système
          </label>
        </Card>

        <p className="settings__saved" aria-live="polite">
          {savedNotice ? 'Enregistré.' : ''}
        </p>
      </main>
    </div>
  )
}
