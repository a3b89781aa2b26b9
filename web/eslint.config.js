import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';

export default [
  { ignores: ['dist/'] },
  { files: ['**/*.{js,jsx,mjs}'], ...js.configs.recommended },
  {
    files: ['**/*.{js,jsx,mjs}'],
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      parserOptions: { ecmaFeatures: { jsx: true } },
      globals: globals.browser,
    },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
    },
  },
  // The page's requests go through api.js, one function per route.
  {
    files: ['src/**'],
    ignores: ['src/api.js'],
    rules: {
      'no-restricted-globals': [
        'error',
        { name: 'fetch', message: 'Call the route through its function in api.js.' },
        { name: 'XMLHttpRequest', message: 'Call the route through its function in api.js.' },
      ],
      'no-restricted-properties': [
        'error',
        { object: 'window', property: 'fetch', message: 'Call the route through its function in api.js.' },
        { object: 'globalThis', property: 'fetch', message: 'Call the route through its function in api.js.' },
      ],
    },
  },
  // Build configuration and tests run in Node; the browser tests also hand
  // functions to the page.
  {
    files: ['*.config.js', 'test/**'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
