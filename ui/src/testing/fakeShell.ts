// A stand-in for the shell's page interface: records every call, lets a test confirm
// subscriptions when it chooses, and delivers events to the pages' handlers. Like the
// real shell, an emitted event also reaches the page's own active handlers.
import { vi } from 'vitest'
import type { ShellEvent, ShellPageInterface } from '../bridge'

type Handler = (e: ShellEvent) => void

interface Subscription {
  event: string
  handler: Handler
  active: boolean
  confirm: () => void
  refuse: (error: string) => void
}

export interface FakeShell {
  subscriptions: Subscription[]
  invoke: ReturnType<typeof vi.fn<ShellPageInterface['invoke']>>
  emit: ReturnType<typeof vi.fn<ShellPageInterface['emit']>>
  /** Every request in the order it left: "invoke <cmd>", "listen <event>", "unlisten <event>"
   *  and "emit <event>". */
  log: string[]
  /** Names of the commands invoked, in order. */
  commands: () => string[]
  confirmAll: () => void
  /** Delivers an event to every active handler of that name. */
  fire: (event: string, payload?: unknown) => void
  /** Answers for commands; a function is called with the arguments. */
  answers: Record<string, unknown>
}

export function installFakeShell(confirmAtOnce = false): FakeShell {
  const subscriptions: Subscription[] = []
  const log: string[] = []
  const answers: Record<string, unknown> = {
    get_settings: { shortcut: 'Ctrl+Alt+Space', mode: 'transcribe', language: 'fr', mic_device_id: null, autostart: true },
  }
  const fire = (event: string, payload: unknown = null) => {
    for (const s of subscriptions) if (s.active && s.event === event) s.handler({ event, payload })
  }
  const invoke = vi.fn<ShellPageInterface['invoke']>(async (cmd, args) => {
    log.push(`invoke ${cmd}`)
    const answer = answers[cmd]
    if (typeof answer === 'function') return answer(args)
    return answer ?? null
  })
  const shell: ShellPageInterface = {
    invoke,
    listen: (event, handler) =>
      new Promise((resolve, reject) => {
        log.push(`listen ${event}`)
        const sub: Subscription = {
          event,
          handler,
          active: false,
          confirm: () => {
            sub.active = true
            resolve(() => {
              log.push(`unlisten ${event}`)
              sub.active = false
            })
          },
          refuse: reject,
        }
        subscriptions.push(sub)
        if (confirmAtOnce) sub.confirm()
      }),
    emit: vi.fn<ShellPageInterface['emit']>(async (event, payload) => {
      log.push(`emit ${event}`)
      fire(event, payload)
    }),
  }
  window.__MURMORA__ = shell
  return {
    subscriptions,
    invoke,
    emit: shell.emit as FakeShell['emit'],
    log,
    answers,
    commands: () => invoke.mock.calls.map((c) => c[0]),
    confirmAll: () => subscriptions.forEach((s) => s.confirm()),
    fire,
  }
}
