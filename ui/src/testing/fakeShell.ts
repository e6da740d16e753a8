// A stand-in for the shell's page interface: records every call, lets a test confirm
// subscriptions when it chooses, and delivers events to the pages' handlers.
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
  const answers: Record<string, unknown> = { get_settings: { mic_device_id: null } }
  const invoke = vi.fn<ShellPageInterface['invoke']>(async (cmd, args) => {
    const answer = answers[cmd]
    if (typeof answer === 'function') return answer(args)
    return answer ?? null
  })
  const shell: ShellPageInterface = {
    invoke,
    listen: (event, handler) =>
      new Promise((resolve, reject) => {
        const sub: Subscription = {
          event,
          handler,
          active: false,
          confirm: () => {
            sub.active = true
            resolve(() => {
              sub.active = false
            })
          },
          refuse: reject,
        }
        subscriptions.push(sub)
        if (confirmAtOnce) sub.confirm()
      }),
    emit: async () => {},
  }
  window.__MURMORA__ = shell
  return {
    subscriptions,
    invoke,
    answers,
    commands: () => invoke.mock.calls.map((c) => c[0]),
    confirmAll: () => subscriptions.forEach((s) => s.confirm()),
    fire: (event, payload = null) => {
      for (const s of subscriptions) if (s.active && s.event === event) s.handler({ event, payload })
    },
  }
}
