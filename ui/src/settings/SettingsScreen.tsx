// The settings window's screen. For now it carries only its frame: the title bar with the
// logo, above an empty body.
export function SettingsScreen() {
  return (
    <div className="settings">
      <header className="titlebar">
        <img className="titlebar__logo" src="/murmora-logo-horizontal.png" alt="Murmora" />
      </header>
      <main className="settings__body" />
    </div>
  )
}
