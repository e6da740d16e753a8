// The quiet update at each program start: when the updater finds a newer version it is
// downloaded, installed, and the program restarts into it. Nothing of it is ever shown;
// an update that cannot be checked or installed waits for the next start.
import { invoke } from '../bridge'

export async function autoUpdate(): Promise<void> {
  try {
    const update = await invoke<unknown>('updater.check')
    if (update === null || update === undefined) return
    await invoke('updater.download_and_install')
    await invoke('process.restart')
  } catch {
    // silent by design
  }
}
