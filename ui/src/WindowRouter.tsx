// Both windows load the same page; the address's "window" parameter picks the screen.
import { OverlayScreen } from './overlay/OverlayScreen'
import { SettingsScreen } from './settings/SettingsScreen'

export function WindowRouter() {
  const name = new URLSearchParams(window.location.search).get('window') ?? 'settings'
  return name === 'overlay' ? <OverlayScreen /> : <SettingsScreen />
}
