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
    assetsInlineLimit: 100_000_000,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/style-[hash][extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: { environment: 'node' },
});
