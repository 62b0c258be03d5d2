// The built bundle as the launcher embeds it: three pages at the top, hashed assets, and
// nothing that the pages' policy (script-src 'self', no eval) would refuse.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { dist_dir, web_root } from './support/harness.mjs';

const pages = ['index.html', 'overlay.html', 'debug.html'];

function read_page(name) {
  return readFileSync(join(dist_dir, name), 'utf8');
}

function asset_references(html) {
  return [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((match) => match[1]);
}

describe('built pages', () => {
  test('the output folder holds the three pages and an assets folder', () => {
    const top = readdirSync(dist_dir).sort();
    assert.deepEqual(top, ['assets', 'debug.html', 'index.html', 'overlay.html']);
  });

  for (const name of pages) {
    test(`${name} has no inline script, handler or script address`, () => {
      const html = read_page(name);
      const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
      assert.ok(scripts.length > 0);
      for (const [, attributes, body] of scripts) {
        assert.match(attributes, /\bsrc="\.\/assets\/[^"]+\.js"/);
        assert.equal(body.trim(), '');
      }
      assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
      assert.doesNotMatch(html, /javascript:/i);
    });

    test(`${name} refers only to hashed files that exist`, () => {
      for (const reference of asset_references(read_page(name))) {
        assert.match(reference, /^\.\/assets\/[\w.-]+-[\w-]{8}\.\w+$/, reference);
        assert.ok(existsSync(join(dist_dir, reference)), reference);
      }
    });
  }

  test('no script uses eval or the Function constructor', () => {
    for (const file of readdirSync(join(dist_dir, 'assets')).filter((entry) => entry.endsWith('.js'))) {
      const source = readFileSync(join(dist_dir, 'assets', file), 'utf8');
      assert.doesNotMatch(source, /\beval\s*\(|new\s+Function\s*\(/, file);
    }
  });

  test('the debug page loads its own script only, without the shared module', () => {
    const html = read_page('debug.html');
    const scripts = asset_references(html).filter((reference) => reference.endsWith('.js'));
    assert.equal(scripts.length, 1);
    const source = readFileSync(join(dist_dir, scripts[0]), 'utf8');
    assert.doesNotMatch(source, /\bimport\b[^;]*from|\bimport\s*["']/);
  });
});

describe('site settings at build time', () => {
  const scratch = mkdtempSync(join(tmpdir(), 'duskvale-web-build-'));
  after(() => rmSync(scratch, { recursive: true, force: true }));

  function build(site) {
    const site_file = join(scratch, `site-${Math.random().toString(16).slice(2)}.json`);
    writeFileSync(site_file, JSON.stringify(site));
    const out = join(scratch, 'out');
    const result = spawnSync(process.execPath, [join(web_root, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--logLevel', 'error'], {
      cwd: web_root,
      env: { ...process.env, DUSKVALE_SITE_JSON: site_file, DUSKVALE_WEB_OUT: out },
      encoding: 'utf8',
    });
    return { status: result.status, output: `${result.stdout}${result.stderr}`, out };
  }

  test('the file named by DUSKVALE_SITE_JSON gives the links and the domain', () => {
    const result = build({
      websiteDomain: 'example-realm.test',
      websiteOrigin: 'https://www.example-realm.test',
      discordInvite: 'https://discord.gg/example-realm',
    });
    assert.equal(result.status, 0, result.output);
    const scripts = readdirSync(join(result.out, 'assets'))
      .filter((entry) => entry.endsWith('.js'))
      .map((entry) => readFileSync(join(result.out, 'assets', entry), 'utf8'))
      .join('\n');
    assert.match(scripts, /https:\/\/www\.example-realm\.test/);
    assert.match(scripts, /https:\/\/discord\.gg\/example-realm/);
    assert.match(scripts, /example-realm\.test/);
    assert.doesNotMatch(scripts, /duskvale\.gg/);
  });

  const refused = [
    { name: 'an http website origin', site: { websiteDomain: 'a.test', websiteOrigin: 'http://a.test', discordInvite: 'https://discord.gg/a' }, message: /websiteOrigin" must be an https address/ },
    { name: 'an origin with a path', site: { websiteDomain: 'a.test', websiteOrigin: 'https://a.test/site', discordInvite: 'https://discord.gg/a' }, message: /origin without a path/ },
    { name: 'a missing Discord invitation', site: { websiteDomain: 'a.test', websiteOrigin: 'https://a.test' }, message: /discordInvite" must be a non-empty string/ },
    { name: 'a missing domain', site: { websiteOrigin: 'https://a.test', discordInvite: 'https://discord.gg/a' }, message: /websiteDomain" must be a non-empty string/ },
  ];
  for (const c of refused) {
    test(`the build refuses ${c.name}`, () => {
      const result = build(c.site);
      assert.notEqual(result.status, 0);
      assert.match(result.output, c.message);
    });
  }
});
