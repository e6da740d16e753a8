// Copies the settings screen's pictograms from the installed icon set into public/icons/.
// Run after upgrading the icon package; the copies are committed so a build needs nothing else.
import { copyFileSync, mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const ui = join(dirname(fileURLToPath(import.meta.url)), '..')
const from = join(ui, 'node_modules/@fortawesome/fontawesome-free/svgs/solid')
const to = join(ui, 'public/icons')
const names = [
  'circle-check', 'key', 'keyboard', 'language',
  'microphone-lines', 'power-off', 'wand-magic-sparkles',
]

mkdirSync(to, { recursive: true })
for (const name of names) copyFileSync(join(from, `${name}.svg`), join(to, `${name}.svg`))
console.log(`copied ${names.length} pictograms to public/icons/`)
