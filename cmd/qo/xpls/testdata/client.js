// Drives `qo xpls serve` as an editor would, through vscode-jsonrpc's
// stream transport.
//
//   node client.js QO_BINARY SCRIPT.json
//
// The script is {"args": [...], "steps": [...]}: the server runs as
// QO_BINARY with args. Each step may send one message ("request" or
// "notify" with "params"), after removing the file "remove" when given, and then await the next diagnostics published
// for each URI in "await", in that order. A step with "raw" writes that
// text "repeat" times (once by default) to the server's input as it is,
// unframed, until the server stops reading. Every answer and awaited
// publication is printed as one JSON line, tagged with its step; at the end
// the registrations the server asked for and the server's exit status.
// A publication that does not come within "awaitMs" (default 30 s) is
// printed as {"step", "uri", "missing": true}, and the session ends there:
// the server's input is closed.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const rpc = require('vscode-jsonrpc/node');

async function main() {
  const [qo, scriptPath] = process.argv.slice(2);
  const script = JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
  const server = spawn(qo, script.args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  server.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
  let closed = false;
  server.stdin.on('error', () => { closed = true; });
  const conn = rpc.createMessageConnection(
    new rpc.StreamMessageReader(server.stdout), new rpc.StreamMessageWriter(server.stdin));

  const queues = new Map();   // uri -> publications not yet awaited
  const waiters = new Map();  // uri -> resolve of the one awaiting it
  conn.onNotification('textDocument/publishDiagnostics', (p) => {
    const w = waiters.get(p.uri);
    if (w) { waiters.delete(p.uri); w(p); return; }
    if (!queues.has(p.uri)) queues.set(p.uri, []);
    queues.get(p.uri).push(p);
  });
  const messages = [];
  conn.onNotification('window/showMessage', (p) => messages.push(p));
  const registrations = [];
  conn.onRequest('client/registerCapability', (p) => { registrations.push(p); return null; });
  conn.listen();

  const awaitMs = script.awaitMs || 30000;
  const next = (uri) => {
    const q = queues.get(uri);
    if (q && q.length > 0) return Promise.resolve(q.shift());
    return new Promise((resolve) => {
      const timer = setTimeout(() => { waiters.delete(uri); resolve(null); }, awaitMs);
      waiters.set(uri, (p) => { clearTimeout(timer); resolve(p); });
    });
  };
  const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

  steps: for (let i = 0; i < script.steps.length; i++) {
    const step = script.steps[i];
    if (step.remove) fs.rmSync(step.remove);
    if (step.raw !== undefined) {
      const chunk = Buffer.from(step.raw);
      for (let n = 0; n < (step.repeat || 1) && !closed; n++) {
        await new Promise((resolve) => server.stdin.write(chunk, () => resolve()));
      }
    } else if (step.request) {
      try {
        out({ step: i, result: await conn.sendRequest(step.request, step.params) });
      } catch (e) {
        out({ step: i, error: { code: e.code, message: e.message } });
      }
    } else if (step.notify) {
      await conn.sendNotification(step.notify, step.params);
    }
    for (const uri of step.await || []) {
      const p = await next(uri);
      if (!p) {
        out({ step: i, uri, missing: true });
        server.stdin.end();
        break steps;
      }
      out({ step: i, uri: p.uri, diagnostics: p.diagnostics });
    }
  }
  const code = await exited;
  conn.dispose();
  out({ registrations, messages, exit: code });
  if (script.stderr) out({ stderr });
}

main().catch((e) => { console.error(e); process.exit(2); });
