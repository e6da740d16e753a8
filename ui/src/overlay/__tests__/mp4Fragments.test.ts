import { describe, expect, it } from 'vitest'
import { boxEnds, fragmentedMp4 as file } from '../../testing/mp4Fixture'
import { fragmentedSeconds } from '../mp4Fragments'

const bytes = (from: number, to: number) => file.slice(from, to).buffer

describe('fragmentedSeconds', () => {
  it.each([
    ['the whole file', () => file.length, 2.5],
    ['the header alone', () => boxEnds('moov')[0], 0],
    ['a fragment without its samples yet', () => boxEnds('moof')[0], 0],
    ['up to the first samples', () => boxEnds('mdat')[0], 1],
    ['the second samples cut short', () => boxEnds('mdat')[1] - 1, 1],
    ['up to the second samples', () => boxEnds('mdat')[1], 2],
  ])('reads %s as its seconds of audio', (_, length, seconds) => {
    // To within the encoder's lead-in (312 samples, 6.5 ms), which the track leaves out.
    expect(Math.abs(fragmentedSeconds(bytes(0, length())) - seconds)).toBeLessThan(0.007)
  })

  it.each([
    ['nothing', new ArrayBuffer(0)],
    ['bytes of another container', new Uint8Array([0x1a, 0x45, 0xdf, 0xa3, 0x9f, 0x42, 0x86, 0x81, 1, 0, 0, 0]).buffer],
    ['fragments without their header', bytes(boxEnds('moov')[0], file.length)],
  ])('reads %s as none', (_, input) => {
    expect(fragmentedSeconds(input)).toBe(0)
  })
})
