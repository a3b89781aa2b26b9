import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// One script and one stylesheet under assets/, referred to relative to
// index.html; everything else (fonts, icons) is inlined into them.
export default defineConfig({
  base: './',
  plugins: [preact()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The browsers the page has always run in (Vite 5's default), not the
    // newer set later Vite versions assume.
    target: ['es2020', 'edge88', 'firefox78', 'chrome87', 'safari14'],
    assetsInlineLimit: 100_000_000,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/style-[hash][extname]',
        codeSplitting: false,
      },
    },
  },
  test: { environment: 'node' },
});
