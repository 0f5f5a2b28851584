// Serves the Pretendard variable font and its licence from the npm `pretendard`
// package under /fonts, so the page never loads a font from another host and the
// repository holds no copy of the binary. The dev server answers the two paths from
// the package; a production build writes them into the output next to the page.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import type { Plugin } from 'vite';

interface FontFile {
  url: string;
  source: string;
  type: string;
}

const fontFiles: readonly FontFile[] = [
  {
    url: '/fonts/PretendardVariable.woff2',
    source: 'dist/web/variable/woff2/PretendardVariable.woff2',
    type: 'font/woff2',
  },
  { url: '/fonts/Pretendard-LICENSE.txt', source: 'dist/LICENSE.txt', type: 'text/plain; charset=utf-8' },
];

function packageRoot(): string {
  const require = createRequire(import.meta.url);
  return dirname(require.resolve('pretendard/package.json'));
}

export function pretendardFont(): Plugin {
  const root = packageRoot();
  const read = (file: FontFile) => readFileSync(join(root, file.source));
  return {
    name: 'nivra-pretendard-font',
    // The style sheet names the font by its served path, which stays a runtime
    // address: the file is written by this plugin, not resolved as a module.
    config() {
      return { build: { rolldownOptions: { external: fontFiles.map((f) => f.url) } } };
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const file = fontFiles.find((f) => f.url === req.url);
        if (!file) return next();
        res.setHeader('Content-Type', file.type);
        res.end(read(file));
      });
    },
    generateBundle() {
      for (const file of fontFiles) {
        this.emitFile({ type: 'asset', fileName: file.url.slice(1), source: read(file) });
      }
    },
  };
}
