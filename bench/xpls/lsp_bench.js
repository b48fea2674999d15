// Times a language server on a generated project: the first diagnostics of
// every document after initialize, and the republish after one edit.
//
//   node lsp_bench.js DIR COUNT COMMAND [ARGS...]
//
// DIR holds COUNT documents doc-N.yaml, each with one wrong field type, and
// bucket.schema.json (the JSON schema yaml-language-server is given for
// them). Prints one JSON line: {"first_ms": ..., "republish_ms": ...}.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { pathToFileURL } = require('url');
const rpc = require('vscode-jsonrpc/node');

async function main() {
  const [dir, countText, command, ...args] = process.argv.slice(2);
  const count = Number(countText);
  const server = spawn(command, args, { stdio: ['pipe', 'pipe', 'ignore'] });
  const conn = rpc.createMessageConnection(
    new rpc.StreamMessageReader(server.stdout), new rpc.StreamMessageWriter(server.stdin));
  const root = pathToFileURL(dir).href;
  const schema = pathToFileURL(path.join(dir, 'bucket.schema.json')).href;
  const settings = { yaml: { validate: true, schemas: { [schema]: 'doc-*.yaml' }, schemaStore: { enable: false } } };
  conn.onRequest('workspace/configuration', (p) => p.items.map((i) => (i.section ? settings[i.section] : settings)));
  conn.onRequest('client/registerCapability', () => null);
  conn.onRequest('window/workDoneProgress/create', () => null);

  const uris = [];
  for (let i = 0; i < count; i++) uris.push(pathToFileURL(path.join(dir, `doc-${i}.yaml`)).href);
  let pending = new Set(uris);
  let done;
  let fixed = null;
  let fixedDone;
  conn.onNotification('textDocument/publishDiagnostics', (p) => {
    if (fixed === p.uri && p.diagnostics.length === 0) { fixedDone(); return; }
    if (p.diagnostics.length > 0 && pending.delete(p.uri) && pending.size === 0) done();
  });
  conn.listen();

  const t0 = process.hrtime.bigint();
  await conn.sendRequest('initialize', {
    processId: process.pid, rootUri: root, capabilities: { workspace: { configuration: true } },
    workspaceFolders: [{ uri: root, name: 'bench' }],
  });
  const tInit = process.hrtime.bigint();
  conn.sendNotification('initialized', {});
  conn.sendNotification('workspace/didChangeConfiguration', { settings });
  const all = new Promise((resolve) => { done = resolve; });
  for (const uri of uris) {
    const text = fs.readFileSync(new URL(uri), 'utf8');
    conn.sendNotification('textDocument/didOpen', { textDocument: { uri, languageId: 'yaml', version: 1, text } });
  }
  await all;
  const t1 = process.hrtime.bigint();

  // Fix the wrong type of the first document: "size: big" becomes "size: 3".
  fixed = uris[0];
  const republished = new Promise((resolve) => { fixedDone = resolve; });
  const text = fs.readFileSync(new URL(fixed), 'utf8');
  const lines = text.split('\n');
  const line = lines.findIndex((l) => l.includes('size: big'));
  const character = lines[line].indexOf('big');
  const t2 = process.hrtime.bigint();
  conn.sendNotification('textDocument/didChange', {
    textDocument: { uri: fixed, version: 2 },
    contentChanges: [{ range: { start: { line, character }, end: { line, character: character + 3 } }, text: '3' }],
  });
  await republished;
  const t3 = process.hrtime.bigint();
  await conn.sendRequest('shutdown');
  conn.sendNotification('exit');
  process.stdout.write(JSON.stringify({
    first_ms: Number(t1 - t0) / 1e6, initialize_ms: Number(tInit - t0) / 1e6, republish_ms: Number(t3 - t2) / 1e6,
  }) + '\n');
  setTimeout(() => { server.kill(); process.exit(0); }, 200).unref();
}

main().catch((e) => { console.error(e); process.exit(2); });
