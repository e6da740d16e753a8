// Unpacks a WOFF (1.0) font into the plain TrueType/OpenType file it wraps, so that the
// logo renderer's text shaper can read the bundled Poppins. Usage: node woff-to-sfnt.mjs IN OUT
import { readFileSync, writeFileSync } from 'node:fs'
import { inflateSync } from 'node:zlib'

const [input, output] = process.argv.slice(2)
const woff = readFileSync(input)
if (woff.toString('latin1', 0, 4) !== 'wOFF') throw new Error(`${input} is not a WOFF font`)

const flavor = woff.readUInt32BE(4)
const count = woff.readUInt16BE(12)
const tables = []
for (let i = 0; i < count; i++) {
  const at = 44 + i * 20
  const offset = woff.readUInt32BE(at + 4)
  const packed = woff.readUInt32BE(at + 8)
  const length = woff.readUInt32BE(at + 12)
  const raw = woff.subarray(offset, offset + packed)
  tables.push({
    tag: woff.subarray(at, at + 4),
    checksum: woff.readUInt32BE(at + 16),
    data: packed < length ? inflateSync(raw) : raw,
  })
}

const pad = (n) => (n + 3) & ~3
let size = 12 + 16 * count
for (const t of tables) size += pad(t.data.length)
const out = Buffer.alloc(size)
const power = 2 ** Math.floor(Math.log2(count))
out.writeUInt32BE(flavor, 0)
out.writeUInt16BE(count, 4)
out.writeUInt16BE(power * 16, 6)
out.writeUInt16BE(Math.log2(power), 8)
out.writeUInt16BE(count * 16 - power * 16, 10)
let data = 12 + 16 * count
tables.forEach((t, i) => {
  const at = 12 + i * 16
  t.tag.copy(out, at)
  out.writeUInt32BE(t.checksum, at + 4)
  out.writeUInt32BE(data, at + 8)
  out.writeUInt32BE(t.data.length, at + 12)
  t.data.copy(out, data)
  data += pad(t.data.length)
})
writeFileSync(output, out)
