// Typed access to the shell's page interface. The shell defines window.__MURMORA__ before
// any script of the page runs; every screen reaches the backend through these three calls.

export interface ShellEvent<T = unknown> {
  event: string
  payload: T
}

export type Unlisten = () => void

export interface ShellPageInterface {
  /** Resolves with the command's JSON answer; rejects with its error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>
  /** Resolves once the backend has confirmed the subscription. */
  listen(event: string, handler: (e: ShellEvent) => void): Promise<Unlisten>
  /** Sends the event to every listener, the backend's and the pages'. */
  emit(event: string, payload: unknown): Promise<void>
}

declare global {
  interface Window {
    __MURMORA__?: ShellPageInterface
  }
}

const MISSING = 'the shell page interface is not available'

function shell(): ShellPageInterface | undefined {
  return window.__MURMORA__
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const s = shell()
  if (!s) return Promise.reject(MISSING)
  return s.invoke(cmd, args) as Promise<T>
}

export function listen<T = unknown>(
  event: string,
  handler: (e: ShellEvent<T>) => void,
): Promise<Unlisten> {
  const s = shell()
  if (!s) return Promise.reject(MISSING)
  return s.listen(event, handler as (e: ShellEvent) => void)
}

export function emit(event: string, payload: unknown): Promise<void> {
  const s = shell()
  if (!s) return Promise.reject(MISSING)
  return s.emit(event, payload)
}
