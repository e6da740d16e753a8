import react from '@vitejs/plugin-react'
import { defineConfig } from 'vitest/config'

// The built folder is embedded file by file into the program, so its layout is fixed:
// one script, one style sheet, the fonts under assets/ with their own names, and the
// files of public/. Nothing is inlined (the fonts stay separate files the web view
// fetches per subset) and no source maps are written.
export default defineConfig({
  plugins: [react()],
  server: { port: 1420, strictPort: true },
  build: {
    // Only a recent WebKit loads the pages: modern syntax is shipped as written.
    target: ['chrome107', 'edge107', 'firefox104', 'safari16'],
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['src/testing/initialDisplay.ts'],
    clearMocks: true,
    restoreMocks: true,
    unstubGlobals: true,
  },
})
