// @vitest-environment node
// The built folder is embedded into the program file by file, and the shell serves exactly
// these paths. Builds the pages into a scratch folder and checks what came out.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'

const ui = fileURLToPath(new URL('../..', import.meta.url))
let out = ''
let files: string[] = []

function walk(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? walk(path) : ['/' + relative(out, path)]
  })
}

beforeAll(() => {
  out = mkdtempSync(join(tmpdir(), 'murmora-dist-'))
  execFileSync(
    process.execPath,
    [join(ui, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', out, '--emptyOutDir', '--logLevel', 'error'],
    { cwd: ui, env: { ...process.env, NODE_ENV: 'production' }, stdio: 'inherit' },
  )
  files = walk(out).sort()
}, 120_000)

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true })
})

const ICONS: Record<string, string> = {
  'circle-check': '0 0 512 512',
  key: '0 0 512 512',
  keyboard: '0 0 576 512',
  language: '0 0 640 512',
  'microphone-lines': '0 0 384 512',
  'power-off': '0 0 512 512',
  'wand-magic-sparkles': '0 0 576 512',
}

const WEIGHTS = ['400', '500', '600', '700']
const INTER = ['cyrillic-ext', 'cyrillic', 'greek-ext', 'greek', 'vietnamese', 'latin-ext', 'latin']
const POPPINS = ['devanagari', 'latin-ext', 'latin']

// Every face in the order the style sheet must declare it.
const FACES = [
  ...WEIGHTS.flatMap((w) => INTER.map((s) => ({ family: 'Inter', subset: s, weight: w }))),
  ...WEIGHTS.flatMap((w) => POPPINS.map((s) => ({ family: 'Poppins', subset: s, weight: w }))),
]

const RANGES: Record<string, string> = {
  'cyrillic-ext': 'U+0460-052F,U+1C80-1C8A,U+20B4,U+2DE0-2DFF,U+A640-A69F,U+FE2E-FE2F',
  cyrillic: 'U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116',
  'greek-ext': 'U+1F00-1FFF',
  greek: 'U+0370-0377,U+037A-037F,U+0384-038A,U+038C,U+038E-03A1,U+03A3-03FF',
  vietnamese:
    'U+0102-0103,U+0110-0111,U+0128-0129,U+0168-0169,U+01A0-01A1,U+01AF-01B0,U+0300-0301,U+0303-0304,U+0308-0309,U+0323,U+0329,U+1EA0-1EF9,U+20AB',
  'latin-ext':
    'U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+0304,U+0308,U+0329,U+1D00-1DBF,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF',
  latin:
    'U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD',
  devanagari:
    'U+0900-097F,U+1CD0-1CF9,U+200C-200D,U+20A8,U+20B9,U+20F0,U+25CC,U+A830-A839,U+A8E0-A8FF,U+11B00-11B09',
}

const HASH = '[A-Za-z0-9_-]+'
const fontFile = (f: (typeof FACES)[number], ext: string) =>
  new RegExp(`^/assets/${f.family.toLowerCase()}-${f.subset}-${f.weight}-normal-${HASH}\\.${ext}$`)

const only = (pattern: RegExp) => {
  const hits = files.filter((f) => pattern.test(f))
  expect(hits, String(pattern)).toHaveLength(1)
  return hits[0]
}

// The minifier rewrites ranges (U+0460 as U+460, U+1F00-1FFF as U+1F??): compare them
// as pairs of code points.
const ranges = (text: string) =>
  text
    .replace(/\s/g, '')
    .split(',')
    .map((r) => {
      const [lo, hi = lo] = r.replace(/^U\+/i, '').split('-')
      return [parseInt(lo.replace(/\?/g, '0'), 16), parseInt(hi.replace(/\?/g, 'F'), 16)]
    })

const read = (path: string) => readFileSync(join(out, path))

describe('built pages', () => {
  it('holds exactly the 91 embedded files', () => {
    const expected = [
      '/index.html',
      '/murmora-logo-horizontal.png',
      ...Object.keys(ICONS).map((n) => `/icons/${n}.svg`),
    ]
    for (const path of expected) expect(files).toContain(path)
    const patterns = [
      new RegExp(`^/assets/index-${HASH}\\.js$`),
      new RegExp(`^/assets/index-${HASH}\\.css$`),
      ...FACES.flatMap((f) => [fontFile(f, 'woff2'), fontFile(f, 'woff')]),
    ]
    for (const p of patterns) only(p)
    expect(files).toHaveLength(expected.length + patterns.length)
    expect(files).toHaveLength(91)
  })

  it('has the page exactly as the shell serves it', () => {
    const js = only(new RegExp(`^/assets/index-${HASH}\\.js$`))
    const css = only(new RegExp(`^/assets/index-${HASH}\\.css$`))
    const html = read('/index.html').toString().replace(/\s+/g, ' ').trim()
    expect(html).toBe(
      '<!doctype html> <html lang="fr"> <head> <meta charset="UTF-8" /> ' +
        '<meta name="viewport" content="width=device-width, initial-scale=1.0" /> ' +
        '<title>Murmora</title> ' +
        `<script type="module" crossorigin src="${js}"></script> ` +
        `<link rel="stylesheet" crossorigin href="${css}"> ` +
        '</head> <body> <div id="root"></div> </body> </html>',
    )
  })

  it('declares the 40 font faces in order, woff2 before woff, none inlined', () => {
    const sheet = read(only(new RegExp(`^/assets/index-${HASH}\\.css$`))).toString()
    expect(sheet).not.toContain('data:')
    const faces = [...sheet.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => m[1])
    expect(faces).toHaveLength(FACES.length)
    faces.forEach((face, i) => {
      const want = FACES[i]
      const prop = (name: string) => new RegExp(`${name}:\\s*([^;]+)`).exec(face)?.[1].trim()
      expect(prop('font-family')?.replace(/["']/g, '')).toBe(want.family)
      expect(prop('font-weight')).toBe(want.weight)
      expect(prop('font-style')).toBe('normal')
      expect(prop('font-display')).toBe('swap')
      expect(ranges(prop('unicode-range') ?? '')).toEqual(ranges(RANGES[want.subset]))
      const urls = [...face.matchAll(/url\(["']?([^)"']+)["']?\)\s*format\(["']?(\w+)["']?\)/g)]
      expect(urls.map((u) => u[2])).toEqual(['woff2', 'woff'])
      expect(urls[0][1]).toMatch(fontFile(want, 'woff2'))
      expect(urls[1][1]).toMatch(fontFile(want, 'woff'))
      expect(files).toContain(urls[0][1])
      expect(files).toContain(urls[1][1])
    })
  })

  it('ships the logo as a 280 x 64 8-bit RGBA PNG', () => {
    const png = read('/murmora-logo-horizontal.png')
    expect(png.subarray(1, 4).toString()).toBe('PNG')
    expect(png.subarray(12, 16).toString()).toBe('IHDR')
    expect([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]]).toEqual([280, 64, 8, 6])
  })

  it.each(Object.entries(ICONS))('ships the %s pictogram as one colourless path', (name, viewBox) => {
    const svg = read(`/icons/${name}.svg`).toString()
    expect(svg).toContain(`viewBox="${viewBox}"`)
    expect(svg.match(/<path\b/g)).toHaveLength(1)
    expect(svg).not.toMatch(/\b(fill|stroke|style)=/)
  })
})
