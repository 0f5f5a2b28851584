import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { pretendardFont } from './build-tools/pretendardFont.ts';

export default defineConfig({
  plugins: [react(), pretendardFont()],
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: { outDir: 'dist', emptyOutDir: true, sourcemap: false },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/test/setup.ts'],
    testTimeout: 60_000,
  },
});
