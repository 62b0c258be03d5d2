import { readFileSync } from 'node:fs';
import { dirname, isAbsolute, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));

// The site settings are fixed at build time: the C++ build hands us its effective
// copy through DUSKVALE_SITE_JSON so that the pages, the browser allow-list and the
// frame-src of the content security policy always name the same origin.
interface SiteConfig {
  websiteDomain: string;
  websiteOrigin: string;
  discordInvite: string;
}

function read_https_url(value: unknown, key: string, file: string): URL {
  if (typeof value !== 'string' || value.trim() === '') {
    throw new Error(`${file}: "${key}" must be a non-empty string`);
  }
  let url: URL;
  try {
    url = new URL(value.trim());
  } catch {
    throw new Error(`${file}: "${key}" is not a valid address: ${value}`);
  }
  if (url.protocol !== 'https:') {
    throw new Error(`${file}: "${key}" must be an https address: ${value}`);
  }
  return url;
}

function load_site_config(): SiteConfig {
  const given = process.env.DUSKVALE_SITE_JSON;
  const file = given
    ? isAbsolute(given)
      ? given
      : resolve(process.cwd(), given)
    : resolve(here, '..', 'config', 'site.json');
  const raw = JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>;
  const origin = read_https_url(raw.websiteOrigin, 'websiteOrigin', file);
  if (origin.pathname !== '/' || origin.search !== '' || origin.hash !== '') {
    throw new Error(`${file}: "websiteOrigin" must be an origin without a path: ${String(raw.websiteOrigin)}`);
  }
  const discord = read_https_url(raw.discordInvite, 'discordInvite', file);
  const domain = raw.websiteDomain;
  if (typeof domain !== 'string' || domain.trim() === '') {
    throw new Error(`${file}: "websiteDomain" must be a non-empty string`);
  }
  return { websiteDomain: domain.trim(), websiteOrigin: origin.origin, discordInvite: discord.href };
}

const site = load_site_config();
const out_dir = process.env.DUSKVALE_WEB_OUT ? resolve(process.env.DUSKVALE_WEB_OUT) : resolve(here, 'dist');

export default defineConfig({
  root: here,
  // Relative asset addresses keep the bundle independent of the scheme and host it is served from.
  base: './',
  define: {
    __DUSKVALE_SITE__: JSON.stringify(site),
  },
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: out_dir,
    emptyOutDir: true,
    target: 'es2022',
    // The pages run under script-src 'self': nothing may be inlined into the HTML.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    rollupOptions: {
      input: {
        index: resolve(here, 'index.html'),
        overlay: resolve(here, 'overlay.html'),
        debug: resolve(here, 'debug.html'),
      },
    },
  },
});
