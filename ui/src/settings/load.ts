// What the settings screen reads when the page loads: the stored settings, whether a key
// exists, the GNOME keybinding, and the microphones. A failure of the settings ends the
// sequence; a keyring that fails or does not answer is shown, as it is not a keyring without
// a key; every other failure is silent.
import { invoke } from '../bridge'
import { IS_LINUX, errorText, type Settings } from './model'

export interface MicDevice {
  deviceId: string
  label: string
}

export interface LoadSink {
  setForm: (form: Settings) => void
  setHasKey: (hasKey: boolean) => void
  setKeyError: (text: string) => void
  setGnomeBinding: (binding: string | null) => void
  setMicDevices: (devices: MicDevice[]) => void
}

// The labels of the devices are revealed only while a microphone stream is open, so one is
// opened just for the listing and closed right after.
async function listMicrophones(): Promise<MicDevice[] | null> {
  let stream: MediaStream | undefined
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true })
    const devices = await navigator.mediaDevices.enumerateDevices()
    return devices.filter((d) => d.kind === 'audioinput').map((d) => ({ deviceId: d.deviceId, label: d.label }))
  } catch {
    return null
  } finally {
    stream?.getTracks().forEach((t) => t.stop())
  }
}

export async function loadSequence(sink: LoadSink): Promise<void> {
  try {
    sink.setForm(await invoke<Settings>('get_settings'))
  } catch {
    return
  }
  try {
    sink.setHasKey(await invoke<boolean>('has_groq_key'))
  } catch (e) {
    sink.setKeyError(errorText(e))
  }
  if (IS_LINUX) {
    try {
      sink.setGnomeBinding(await invoke<string | null>('gnome_shortcut_status'))
    } catch {
      // no binding known: the block offers to install one
    }
  }
  const devices = await listMicrophones()
  if (devices) sink.setMicDevices(devices)
}
