// Build of the front end that the program embeds: the main page and the recording preview page, their two
// module workers, hashed assets, no eval and no inline script so the pages run under the window's content
// security policy. `ORX_HOST_URL` lets `npm run dev` talk to
// a running program; without it the dev page answers from the built-in fixture.
import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

const hostUrl = process.env.ORX_HOST_URL;

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    // Inline module-preload polyfills would be an inline script; the web views we serve support preload.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      input: { index: resolve(import.meta.dirname, 'index.html'), mcap: resolve(import.meta.dirname, 'mcap.html') },
      output: {
        entryFileNames: (chunk) => (chunk.name === 'mcap' ? 'assets/mcap-[hash].js' : 'assets/corvel-[hash].js'),
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (asset) =>
          (asset.names ?? []).some((name) => name.startsWith('mcap'))
            ? 'assets/mcap-[hash][extname]'
            : 'assets/styles-[hash][extname]',
        // Libraries both pages use, the translation tables and the top-level error screen form the shared
        // chunk; three.js serves the main page only and stays in its module.
        codeSplitting: {
          groups: [{ name: 'styles', test: /node_modules[\\/](?!three[\\/])|[\\/]src[\\/]i18n[\\/]|ErrorBoundary/ }],
        },
      },
    },
  },
  worker: {
    format: 'es',
    rolldownOptions: {
      output: { entryFileNames: 'assets/[name]-[hash].js', chunkFileNames: 'assets/[name]-[hash].js' },
    },
  },
  define: {
    __ORX_DEV_HOST__: JSON.stringify(Boolean(hostUrl)),
  },
  server: {
    host: '127.0.0.1',
    port: 1425,
    strictPort: true,
    proxy: hostUrl
      ? Object.fromEntries(['/ipc', '/channel', '/orxframe'].map((p) => [p, { target: hostUrl, changeOrigin: true }]))
      : undefined,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test-setup.ts'],
    // Rendering tests wait on events; on a machine shared by many builds five seconds is not always enough.
    testTimeout: 20000,
  },
});
