// Builds the settings page into dist/: index.html, one script and one stylesheet under
// assets/ (content-hashed names), the logo and the licence texts of the bundled libraries.
// dist/ is what the desktop executable embeds.
import * as esbuild from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(root, 'dist');

fs.rmSync(dist, { recursive: true, force: true });
fs.mkdirSync(path.join(dist, 'assets'), { recursive: true });

const common = {
  absWorkingDir: root,
  bundle: true,
  minify: true,
  metafile: true,
  outdir: path.join(dist, 'assets'),
  entryNames: '[name]-[hash]',
  target: ['chrome110', 'safari16'],
  legalComments: 'eof',
  logLevel: 'warning',
};

// The script's own import of the stylesheet is dropped: the page links it as a separate file.
const ignoreCss = {
  name: 'separate-stylesheet',
  setup(build) {
    build.onResolve({ filter: /\.css$/ }, () => ({ path: 'css', namespace: 'separate-stylesheet' }));
    build.onLoad({ filter: /.*/, namespace: 'separate-stylesheet' }, () => ({ contents: '', loader: 'js' }));
  },
};

function outputOf(result, extension) {
  const outputs = Object.keys(result.metafile.outputs).filter((f) => f.endsWith(extension));
  if (outputs.length !== 1) throw new Error(`expected one ${extension} output, got ${outputs.length}`);
  return `/assets/${path.basename(outputs[0])}`;
}

const script = await esbuild.build({
  ...common,
  entryPoints: { index: 'src/main.js' },
  format: 'esm',
  platform: 'browser',
  plugins: [ignoreCss],
});
const stylesheet = await esbuild.build({
  ...common,
  entryPoints: { index: 'style.css' },
});

const scriptUrl = outputOf(script, '.js');
const styleUrl = outputOf(stylesheet, '.css');

let html = fs.readFileSync(path.join(root, 'index.html'), 'utf8');
const replaced = html
  .replace('<link rel="stylesheet" href="./style.css">', `<link rel="stylesheet" href="${styleUrl}">`)
  .replace('<script type="module" src="./src/main.js"></script>', `<script type="module" src="${scriptUrl}"></script>`);
if (replaced === html || !replaced.includes(scriptUrl) || !replaced.includes(styleUrl)) {
  throw new Error('index.html no longer has the stylesheet and script tags the build rewrites');
}
html = replaced;
fs.writeFileSync(path.join(dist, 'index.html'), html);

fs.copyFileSync(path.join(root, 'public', 'pordavix-logo.svg'), path.join(dist, 'pordavix-logo.svg'));

// Licence texts of the libraries that the script bundle carries, found from the bundle's own
// inputs: each package's licence file, or the page's copy in licenses/ for a package that ships
// none (budoux, Apache-2.0). A bundled package without a licence text stops the build.
const bundled = new Set(
  Object.keys(script.metafile.inputs)
    .map((input) => /node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input)?.[1])
    .filter(Boolean),
);
fs.mkdirSync(path.join(dist, 'licenses'));
for (const pkg of [...bundled].sort()) {
  const name = `${pkg.replace('/', '-')}-LICENSE.txt`;
  const dir = path.join(root, 'node_modules', pkg);
  const shipped = fs.readdirSync(dir).find((f) => /^licen[cs]e(\.(md|txt))?$/i.test(f));
  const source = shipped ? path.join(dir, shipped) : path.join(root, 'licenses', name);
  if (!fs.existsSync(source)) throw new Error(`${pkg} is in the script bundle, but no licence text was found for it`);
  fs.copyFileSync(source, path.join(dist, 'licenses', name));
}

console.log(`settings page built: ${scriptUrl} ${styleUrl}`);
