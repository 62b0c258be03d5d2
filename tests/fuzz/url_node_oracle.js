'use strict';
// Reference side of the url_node_diff fuzz target. Reads one input per line as hex, decodes the
// bytes as UTF-8 the way a browser does (invalid sequences become U+FFFD, a leading BOM is kept)
// and answers one JSON line {"node": ..., "reference": ...}: the reading of Node's URL class, and
// that of the whatwg-url package (the URL Standard's reference implementation), which the C++ side
// consults only when ours and Node's differ, since Node 20's URL class has a few faults of its own
// (it leaves ".." unresolved after a segment such as ".o", and it does not percent-encode "^" in
// paths).
//
// Both are brought in line with one detail of the URL test data that our parser follows: spaces
// that end an opaque path right before a query or fragment are dropped. Node keeps them and
// whatwg-url encodes the last one as "%20", so the input itself is cleaned of them first.
const path = require('node:path');
const readline = require('node:readline');

const whatwg = require(path.join(__dirname, '../../web/node_modules/whatwg-url'));

const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
const kSpecial = new Set(['ftp', 'file', 'http', 'https', 'ws', 'wss']);

function dropSpacesBeforeQueryOfOpaquePath(text) {
  const cleaned = text.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
  const match = /^([A-Za-z][A-Za-z0-9+.-]*):(.*)$/s.exec(cleaned);
  if (!match || kSpecial.has(match[1].toLowerCase()) || match[2].startsWith('/')) return text;
  const rest = match[2];
  const end = rest.search(/[?#]/);
  if (end < 0) return text;
  return `${match[1]}:${rest.slice(0, end).replace(/ +$/, '')}${rest.slice(end)}`;
}

function describe(url, encodeCaret) {
  const href = url.href;
  // Only the fragment may hold a raw "#", and only the query or fragment a raw "?", so the first
  // of each marks where the path ends; this also tells a null query or fragment from an empty one.
  const hashAt = href.indexOf('#');
  const hasFragment = hashAt >= 0;
  const beforeFragment = hasFragment ? href.slice(0, hashAt) : href;
  const queryAt = beforeFragment.indexOf('?');
  const hasQuery = queryAt >= 0;
  const pathEnd = hasQuery ? queryAt : beforeFragment.length;
  const pathStart = pathEnd - url.pathname.length;

  let pathname = url.pathname;
  const opaque = pathname !== '' && !pathname.startsWith('/');
  if (encodeCaret && !opaque) pathname = pathname.replaceAll('^', '%5E');
  return {
    ok: true,
    href: href.slice(0, pathStart) + pathname + href.slice(pathEnd),
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    host: url.host,
    hostname: url.hostname,
    port: url.port,
    pathname,
    search: url.search,
    hash: url.hash,
    hasQuery,
    hasFragment,
  };
}

function read(UrlClass, text, encodeCaret) {
  try {
    return describe(new UrlClass(text), encodeCaret);
  } catch {
    return { ok: false };
  }
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
  const text = dropSpacesBeforeQueryOfOpaquePath(decoder.decode(Buffer.from(line, 'hex')));
  const answer = { node: read(URL, text, true), reference: read(whatwg.URL, text, false) };
  process.stdout.write(JSON.stringify(answer) + '\n');
});
