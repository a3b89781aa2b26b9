import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// `npm run dev` serves the page's sources with live reload and passes every
// route the page calls to a running node: CORVEL_NODE (default
// http://127.0.0.1:9000). The node takes changes only from its own page, so
// the proxy names the node itself in Host and Origin, as its compiled-in
// page would.
const node = new URL(process.env.CORVEL_NODE || 'http://127.0.0.1:9000');
const nodeRoutes = [
  '/status',
  '/update',
  '/install',
  '/uninstall',
  '/autostart',
  '/carrier',
  '/theme',
  '/library',
  '/task',
  '/schedule',
];
const toNode = {
  target: node.origin,
  changeOrigin: true,
  configure: (proxy) => {
    proxy.on('proxyReq', (req) => {
      if (req.getHeader('origin')) req.setHeader('origin', node.origin);
    });
  },
};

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
  server: { proxy: Object.fromEntries(nodeRoutes.map((route) => [route, toNode])) },
  test: { environment: 'node' },
});
