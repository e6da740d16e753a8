// @vitest-environment node
import { describe, expect, it } from 'vitest'
// @ts-expect-error the check is a plain script without type declarations
import { excluded } from '../check-engines.mjs'

const lock = (engines: object | undefined) => ({
  lockfileVersion: 3,
  packages: { '': { name: 'murmora-ui' }, 'node_modules/tool': { version: '1.2.3', engines } },
})

describe('locked engines', () => {
  it.each([
    ['no engines', undefined, []],
    ['an open range', { node: '>=18' }, []],
    ['alternatives with 18', { node: '^18.0.0 || ^20.0.0 || >=22.0.0' }, []],
    ['a legacy list', ['node >= 0.8'], []],
    ['npm 9 admitted', { node: '>=14', npm: '>=8' }, []],
    ['Node.js 20.19 only', { node: '^20.19.0 || >=22.12.0' },
      ['node_modules/tool 1.2.3: engines.node "^20.19.0 || >=22.12.0" excludes 18.20.4']],
    ['a later Node.js 18', { node: '>=18.21' },
      ['node_modules/tool 1.2.3: engines.node ">=18.21" excludes 18.20.4']],
    ['npm 10 only', { npm: '>=10' }, ['node_modules/tool 1.2.3: engines.npm ">=10" excludes 9.2.0']],
  ])('%s', (_, engines, want) => {
    expect(excluded(lock(engines))).toEqual(want)
  })
})
