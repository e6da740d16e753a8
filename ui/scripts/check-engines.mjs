// Fails when a locked package does not admit the Node.js and npm of Debian 12, the oldest
// system the pages are built on from source. npm only warns about such a package, and the
// build then breaks somewhere inside the tool.
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import semver from 'semver'

export const OLDEST = { node: '18.20.4', npm: '9.2.0' }

// One line per package and engine it excludes, in the order of the lock file.
export function excluded(lock, oldest = OLDEST) {
  return Object.entries(lock.packages ?? {}).flatMap(([path, entry]) =>
    Object.entries(oldest)
      .filter(([engine, version]) => {
        const range = entry.engines?.[engine]
        return typeof range === 'string' && !semver.satisfies(version, range, { loose: true })
      })
      .map(([engine, version]) =>
        `${path} ${entry.version}: engines.${engine} "${entry.engines[engine]}" excludes ${version}`),
  )
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const file = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '../package-lock.json')
  const lines = excluded(JSON.parse(readFileSync(file, 'utf8')))
  for (const line of lines) console.error(line)
  if (lines.length) {
    console.error(`${lines.length} locked engine(s) exclude Node.js ${OLDEST.node} or npm ${OLDEST.npm}`)
    process.exit(1)
  }
  console.log(`every locked package admits Node.js ${OLDEST.node} and npm ${OLDEST.npm}`)
}
