// The two live waveforms beside the microphone pictogram. They only draw the stream the
// recorder opened; the recording itself is the recorder's.
import WaveSurfer from 'wavesurfer.js'
import RecordPlugin from 'wavesurfer.js/dist/plugins/record.esm.js'

export const WAVE_COLOR = '#d52050'

export interface LiveWaveform {
  wavesurfer: WaveSurfer
  record: RecordPlugin
}

// Builds one waveform in the container; the Record plugin is what renders the live stream.
export function createWaveform(container: HTMLElement, mirrored: boolean): LiveWaveform {
  if (mirrored) container.style.transform = 'scaleX(-1)'
  const record = RecordPlugin.create({
    scrollingWaveform: true,
    scrollingWaveformWindow: 1.2,
    renderRecordedAudio: false,
  })
  const wavesurfer = WaveSurfer.create({
    container,
    height: 30,
    width: 50,
    waveColor: WAVE_COLOR,
    progressColor: WAVE_COLOR,
    barWidth: 3,
    barGap: 2,
    barRadius: 3,
    cursorWidth: 0,
    interact: false,
    barHeight: 1.8,
    normalize: true,
    plugins: [record],
  })
  return { wavesurfer, record }
}

// A waveform that draws the stream, with the call that ends its live rendering.
export interface KeptWaveform extends LiveWaveform {
  endRendering: () => void
}
